/*
 * Keeps at most one capture on its way out as two files, a JSON record and a PNG, plus a bounded
 * list of ended commands in "finished.json". Save checks the record's size and depth first, then
 * creates the private directory and writes the PNG before the record, each through WriteFile. Load
 * runs LoadRecord and then ReadPNG. Any failure that can never succeed carries
 * UnreadablePendingError, so the caller can move the pair aside with MoveAside. Remember and
 * FinishedOf read the whole finished list and, for Remember, rewrite it.
 */
#include "internal/remoteops/store.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/atomic_file.h"
#include "internal/base/bounded_file.h"
#include "internal/base/json.h"

#include <fmt/format.h>

namespace pylar::remoteops {
namespace {

using base::Error;
using base::Fail;
using Json = nlohmann::json;

// "write NAME: ..." or, when only the rename failed, "commit NAME: ...".
base::Status WriteFile(base::FileSystem* fs, const base::Logger& log, const std::string& dir,
                       const std::string& name, std::string_view data) {
  base::AtomicWriteOptions options;
  options.mode = 0600;
  options.sync = true;
  options.fs = fs;
  options.log = &log;
  auto written = base::WriteFileAtomic(dir + "/" + name, data, options);
  if (written) return {};
  // For a PathError only its errno is kept, so the message names the short file name (for example
  // "write pending.png: ...") instead of the temporary path. Any other error is wrapped whole.
  const auto* path_error = written.error().As<base::PathError>();
  const Error cause = path_error != nullptr ? base::FromErrno(path_error->Code()) : written.error();
  // A failed rename means the data was written but never moved into place. That case is reported
  // as "commit".
  const bool commit = path_error != nullptr && path_error->Op() == "rename";
  return Fail(cause.Wrap((commit ? "commit " : "write ") + name));
}

// Creates the directory and its parents, and makes the directory itself
// 0700 also when it was there before.
base::Status MakeDir(base::FileSystem* fs, const std::string& dir) {
  if (auto made = base::MkdirAll(dir, 0700, fs); !made) {
    const auto* path_error = made.error().As<base::PathError>();
    const Error cause = path_error != nullptr ? base::FromErrno(path_error->Code()) : made.error();
    return Fail(cause.Wrap("create operation store"));
  }
  // The chmod goes straight to the system and not through fs, so an injected file system never
  // sees this step.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(base::FromErrno(errno).Wrap("create operation store"));
  }
  return {};
}

// ENOENT counts as success, so Clear works on an empty store or a missing directory and can be
// repeated.
base::Status RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(base::PathErrorFromErrno("remove", path, errno).Wrap("clear pending operation"));
  }
  return {};
}

// A missing or null key leaves out unchanged, so the field keeps its default. Floats, strings and
// unsigned values above INT64_MAX are rejected. For example 9223372036854775808 fails instead of
// wrapping to a negative number.
base::Status ReadInt(const Json& doc, const char* key, std::int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() &&
       it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return Fail(base::Errorf("json: cannot unmarshal into field \"{}\" of type int", key));
  }
  out = it->get<std::int64_t>();
  return {};
}

}  // namespace

// The PNG is not part of the record. camera_id is written only when non-empty. captured_at is UTC
// with fractional seconds, so 12:00:00.5 encodes as "2026-05-01T12:00:00.5Z".
std::string EncodePending(const Pending& p) {
  base::json::Value v = base::json::Value::object();
  v["command"] = CommandToJSON(p.Command);
  v["display"] = p.Capture.Display;
  v["width"] = p.Capture.Width;
  v["height"] = p.Capture.Height;
  v["captured_at"] = base::FormatRFC3339NanoUTC(p.Capture.CapturedAt);
  v["uploaded"] = p.Uploaded;
  if (!p.Capture.CameraID.empty()) v["camera_id"] = p.Capture.CameraID;
  return base::json::Indented(v);
}

base::Result<Pending> DecodePending(std::string_view text) {
  const auto decode_error = [](const Error& e) { return Fail(e.Wrap("decode pending operation")); };
  // The depth limit is one level above the command limit, because the record wraps the command.
  auto doc = ParseJSON(text, kMaxRecordDepth);
  if (!doc) return decode_error(doc.error());
  if (!doc->is_object()) {
    return decode_error(Error::New("json: cannot unmarshal non-object into pending operation"));
  }
  Pending p;
  // A missing command leaves a default Command. A present one must pass CommandFromJSON.
  if (auto it = doc->find("command"); it != doc->end()) {
    auto command = CommandFromJSON(*it);
    if (!command) return decode_error(command.error());
    p.Command = std::move(*command);
  }
  // Each pair holds a key and a pointer to its int64 field. The first field that fails stops
  // decoding.
  for (auto [key, field] : {std::pair{"display", &p.Capture.Display},
                            std::pair{"width", &p.Capture.Width},
                            std::pair{"height", &p.Capture.Height}}) {
    if (auto s = ReadInt(*doc, key, *field); !s) return decode_error(s.error());
  }
  if (auto it = doc->find("uploaded"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return decode_error(Error::New("json: cannot unmarshal into field \"uploaded\" of type bool"));
    }
    p.Uploaded = it->get<bool>();
  }
  if (auto it = doc->find("camera_id"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) {
      return decode_error(
          Error::New("json: cannot unmarshal into field \"camera_id\" of type string"));
    }
    p.Capture.CameraID = it->get<std::string>();
  }
  std::string captured_at;
  if (auto it = doc->find("captured_at"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) {
      return decode_error(
          Error::New("json: cannot unmarshal into field \"captured_at\" of type string"));
    }
    captured_at = it->get<std::string>();
  }
  // The time is parsed even when the key is absent or null. Its error is wrapped as "decode
  // pending capture time" rather than "decode pending operation".
  auto t = base::ParseRFC3339(captured_at);
  if (!t) return Fail(t.error().Wrap("decode pending capture time"));
  p.Capture.CapturedAt = *t;
  return p;
}

base::Status Store::Save(const Pending& p) const {
  // This check runs before anything touches the disk, so a refused record creates no directory.
  if (p.Command.ID.empty() || p.Capture.PNG.empty()) {
    return Fail(Error::New("pending operation requires command and PNG"));
  }
  // Refused here rather than found unreadable after the first failed upload.
  const std::string record = EncodePending(p);
  if (record.size() > kMaxRecordBytes) {
    return Fail(Error::Make<UnstorablePendingError>(
        fmt::format("pending operation is {} bytes; at most {} can be kept", record.size(),
                    kMaxRecordBytes)));
  }
  // The check runs on the encoded text, which is one level deeper than the command. A command at
  // the command limit therefore still fits kMaxRecordDepth.
  if (base::json::NestsDeeperThan(record, kMaxRecordDepth)) {
    return Fail(Error::Make<UnstorablePendingError>(
        fmt::format("pending operation nests deeper than {} levels", kMaxRecordDepth)));
  }
  if (auto s = MakeDir(Fs, Dir); !s) return s;
  // The PNG goes first. A crash between the two writes leaves only a PNG, and LoadRecord reports
  // nothing pending without a record.
  if (auto s = WriteFile(Fs, Log, Dir, "pending.png", p.Capture.PNG); !s) return s;
  return WriteFile(Fs, Log, Dir, "pending.json", record);
}

namespace {

// A file that exists but can never be read as one: a FIFO, a device, a
// socket or a link to one, or a file beyond its limit. Such files are
// opened without blocking and refused, never waited on.
bool Refused(const Error& e) {
  // Errors that are not PathErrors (the bounded reader's "not a regular file" or "larger than"
  // refusals) count as refused, as does ENXIO. Other path errors, such as a permission error, are
  // returned without UnreadablePendingError.
  const auto* path_error = e.As<base::PathError>();
  return path_error == nullptr || path_error->Code() == ENXIO;
}

}  // namespace

base::Result<std::optional<Pending>> Store::LoadRecord() const {
  auto text = base::ReadBoundedFile(JSONPath(), {.max_bytes = kMaxRecordBytes});
  if (!text) {
    // A missing record means nothing is pending. This is not an error.
    if (base::IsNotExist(text.error())) return std::optional<Pending>();
    Error e = text.error().Wrap("read pending operation");
    if (Refused(text.error())) return Fail(Error::Make<UnreadablePendingError>(std::move(e)));
    return Fail(e);
  }
  auto p = DecodePending(*text);
  // Every decode failure is unreadable. It keeps the "decode ..." message without the "read
  // pending operation" prefix.
  if (!p) return Fail(Error::Make<UnreadablePendingError>(p.error()));
  return std::optional<Pending>(std::move(*p));
}

base::Result<std::string> Store::ReadPNG() const {
  auto png = base::ReadBoundedFile(PNGPath(), {.max_bytes = kMaxUploadBytes});
  if (!png) {
    Error e = png.error().Wrap("read pending screenshot");
    // Unlike the record, a missing PNG is unreadable, because it is only asked for once a record
    // exists.
    if (base::IsNotExist(png.error()) || Refused(png.error())) {
      return Fail(Error::Make<UnreadablePendingError>(std::move(e)));
    }
    return Fail(e);
  }
  return png;
}

base::Result<std::optional<Pending>> Store::Load() const {
  auto p = LoadRecord();
  // An error, or nothing pending, is passed through, and the PNG is not read.
  if (!p || !*p) return p;
  auto png = ReadPNG();
  if (!png) return Fail(png.error());
  (*p)->Capture.PNG = std::move(*png);
  return p;
}

base::Status Store::Clear() const {
  // The record goes first. If removing the PNG then fails, nothing counts as pending any more.
  if (auto s = RemoveIfPresent(JSONPath()); !s) return s;
  return RemoveIfPresent(PNGPath());
}

base::Result<std::string> Store::MoveAside(std::string_view tag) const {
  // Each pair may be as large as a capture: only the last is kept. Only
  // room is won here, so what cannot be removed (a directory under such a
  // name) is left where it is.
  {
    // The error code keeps a missing Dir from throwing. The iterator is then empty and the
    // clean-up is skipped.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("pending.json.unreadable-") ||
          name.starts_with("pending.png.unreadable-")) {
        const std::string path = e.path().string();
        // A directory under such a name makes unlink fail. The error is logged and the loop goes
        // on.
        const int err = ::unlink(path.c_str()) == 0 ? 0 : errno;
        if (err != 0 && err != ENOENT) {
          Log.Warn("set-aside remote operation file not removed",
                   {{"err", base::PathErrorFromErrno("remove", path, err)}});
        }
      }
    }
  }
  // The tag is appended exactly as given. Reusing a tag makes the renames replace the earlier
  // pair.
  const std::string suffix = ".unreadable-" + std::string(tag);
  const std::string json_to = JSONPath() + suffix;
  // The record first: without it nothing counts as pending any more.
  if (::rename(JSONPath().c_str(), json_to.c_str()) != 0 && errno != ENOENT) {
    return Fail(base::PathErrorFromErrno("rename", JSONPath(), errno)
                    .Wrap("move unreadable pending operation aside"));
  }
  const std::string png_to = PNGPath() + suffix;
  if (::rename(PNGPath().c_str(), png_to.c_str()) != 0 && errno != ENOENT) {
    return Fail(base::PathErrorFromErrno("rename", PNGPath(), errno)
                    .Wrap("move unreadable pending operation aside"));
  }
  // The name is returned even when there was no record to rename.
  return json_to;
}

namespace {

// "finished.json": {"finished": [{"id", "until", "status", "result"}, ...]},
// oldest first. Each entry is small but for its id, which the record of
// its pending capture held: twice that record's limit holds the newest.
constexpr std::size_t kMaxFinishedFileBytes = 2 * kMaxRecordBytes + 4096;

// Entries are written in the order given, which Remember keeps oldest first.
std::string EncodeFinished(const std::vector<Finished>& all) {
  base::json::Value list = base::json::Value::array();
  for (const Finished& f : all) {
    base::json::Value v = base::json::Value::object();
    v["id"] = f.ID;
    v["until"] = base::FormatRFC3339NanoUTC(f.Until);
    v["status"] = f.Status;
    v["result"] = f.Result;
    list.push_back(std::move(v));
  }
  base::json::Value doc = base::json::Value::object();
  doc["finished"] = std::move(list);
  return base::json::Indented(doc);
}

// Whether the report of `f` is one that could be sent again: a completion
// body is an object, a failure reads as one.
bool ReportFits(const Finished& f) {
  if (f.Status == "complete") return f.Result.is_object();
  if (f.Status == "failure") return FailureFromJSON(f.Result).has_value();
  // Any other status, including an empty one, needs no body check.
  return true;
}

base::Result<std::vector<Finished>> DecodeFinished(std::string_view text) {
  const auto bad = [] {
    return Fail(Error::New("json: cannot unmarshal finished operations"));
  };
  // In the order written: a report answered again is sent as it went.
  if (base::json::NestsDeeperThan(text)) return Fail(Error::New(std::string(base::json::kTooDeep)));
  // Without exceptions, unparsable text yields a discarded value that is not an object, so it
  // falls to bad().
  const base::json::Value doc = base::json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return bad();
  auto list = doc.find("finished");
  if (list == doc.end() || !list->is_array()) return bad();
  std::vector<Finished> out;
  for (const base::json::Value& v : *list) {
    if (!v.is_object()) return bad();
    const auto id = v.find("id");
    const auto until = v.find("until");
    const auto status = v.find("status");
    const auto result = v.find("result");
    // result must be present but may be any JSON value, null included.
    if (id == v.end() || !id->is_string() || until == v.end() || !until->is_string() ||
        status == v.end() || !status->is_string() || result == v.end()) {
      return bad();
    }
    auto t = base::ParseRFC3339(until->get<std::string>());
    if (!t) return Fail(t.error());
    Finished f{id->get<std::string>(), *t, status->get<std::string>(), *result};
    // A report that could not be resent is blanked. The entry itself stays, so its id still blocks
    // a second run.
    if (!ReportFits(f)) {
      // Still a command that ended: a copy is dropped, neither run again
      // nor answered with what it would not hold.
      f.Status.clear();
      f.Result = nullptr;
    }
    out.push_back(std::move(f));
  }
  return out;
}

base::Result<std::vector<Finished>> ReadFinished(const std::string& path) {
  auto text = base::ReadBoundedFile(path, {.max_bytes = kMaxFinishedFileBytes});
  if (!text) {
    // A missing file is an empty list, as before the first Remember.
    if (base::IsNotExist(text.error())) return std::vector<Finished>();
    return Fail(text.error().Wrap("read finished operations"));
  }
  auto all = DecodeFinished(*text);
  if (!all) return Fail(all.error().Wrap("decode finished operations"));
  return all;
}

}  // namespace

base::Status Store::Remember(const Finished& f, base::Time now) const {
  // What cannot be read is only a memory of answers: it starts again.
  std::vector<Finished> all = ReadFinished(FinishedPath()).value_or(std::vector<Finished>());
  // Removing the entry with the same id keeps ids unique. Entries whose Until is at or before now
  // are dropped, matching FinishedOf's strict comparison.
  std::erase_if(all, [&](const Finished& e) { return e.ID == f.ID || e.Until <= now; });
  all.push_back(f);
  // This keeps the newest kMaxFinished. For example, 70 entries lose their first 6.
  if (all.size() > kMaxFinished) all.erase(all.begin(), all.end() - kMaxFinished);
  std::string text = EncodeFinished(all);
  // The oldest entries go until the text fits. A single entry is kept even when it alone exceeds
  // the limit, which is why the read limit is larger.
  while (text.size() > kMaxRecordBytes && all.size() > 1) {
    all.erase(all.begin());
    text = EncodeFinished(all);
  }
  if (auto s = MakeDir(Fs, Dir); !s) return s;
  return WriteFile(Fs, Log, Dir, "finished.json", text);
}

base::Result<std::optional<Finished>> Store::FinishedOf(std::string_view id,
                                                        base::Time now) const {
  // Unlike Remember, a file that cannot be read or decoded is an error here.
  auto all = ReadFinished(FinishedPath());
  if (!all) return Fail(all.error());
  for (Finished& f : *all) {
    if (f.ID == id && f.Until > now) return std::optional<Finished>(std::move(f));
  }
  return std::optional<Finished>();
}

}  // namespace pylar::remoteops
