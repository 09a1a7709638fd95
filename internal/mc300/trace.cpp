/*
 * Records and replays the byte traffic of an MC300 transport as a trace of JSON values, one per
 * line. NewCaptureTransport writes a header line with type, format, creation time and metadata
 * address, after which CaptureTransport appends one io line per read or write of the wrapped
 * transport, with the bytes in lowercase hex. LoadReplay reads that text back with ValueReader and
 * decodeEntry, checks the header, and turns each io line into a replayOperation. ReplayTransport
 * serves these operations in order, matching writes against recorded tx bytes and feeding recorded
 * rx bytes to reads. TraceFile writes trace text to a descriptor that CreateCaptureFile opens
 * without overwriting.
 */
#include "internal/mc300/trace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/quote.h"

namespace pylar::mc300 {
namespace {

// Returns the value of one hex digit of either case, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs left to right and stops at the first bad digit. The odd-length check comes last,
// so "abc" reports odd length while "abz" reports the bad "z". An empty string gives an empty
// vector.
base::Result<std::vector<std::uint8_t>> hexDecode(std::string_view s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? s[i] : s[i + 1];
      return base::Fail(
          base::Errorf("invalid hex digit {}", base::Quote(std::string_view(&bad, 1))));
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  if (s.size() % 2 != 0) {
    if (hexValue(s.back()) < 0) {
      return base::Fail(
          base::Errorf("invalid hex digit {}", base::Quote(std::string_view(&s.back(), 1))));
    }
    return base::Fail(base::Error::New("odd length hex string"));
  }
  return out;
}

// The in-memory form of one trace line; empty texts stand for absent keys.
struct traceEntry {
  std::string Type;
  std::string Format;
  std::string CreatedAt;                 // not interpreted
  std::optional<std::int32_t> Metadata;  // the metadata's address
  std::string Direction;
  std::string At;  // not interpreted
  std::string DataHex;
  std::string Error;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits consecutive JSON values. Only finds where one value ends; the JSON
// parser then judges the text, so a malformed value still fails there.
class ValueReader {
 public:
  // data must outlive the reader, because Next returns views into it.
  explicit ValueReader(std::string_view data) : data_(data) {}

  // The next value's text, or nullopt at the end of the input.
  std::optional<std::string_view> Next() {
    while (pos_ < data_.size() && isSpace(data_[pos_])) ++pos_;
    if (pos_ >= data_.size()) return std::nullopt;
    const std::size_t start = pos_;
    pos_ = end(start);
    return data_.substr(start, pos_ - start);
  }

 private:
  // Returns one past the end of the value that starts at i. Objects and arrays are matched by
  // bracket depth, skipping brackets inside strings and any character after a backslash. An
  // unterminated value runs to the end of the input, so the parser is the one that reports it.
  std::size_t end(std::size_t i) const {
    const std::size_t n = data_.size();
    const char c = data_[i];
    if (c == '{' || c == '[') {
      int depth = 0;
      bool inString = false;
      for (; i < n; ++i) {
        const char ch = data_[i];
        if (inString) {
          if (ch == '\\') {
            ++i;
          } else if (ch == '"') {
            inString = false;
          }
        } else if (ch == '"') {
          inString = true;
        } else if (ch == '{' || ch == '[') {
          ++depth;
        } else if ((ch == '}' || ch == ']') && --depth == 0) {
          return i + 1;
        }
      }
      return n;
    }
    if (c == '"') {
      for (++i; i < n; ++i) {
        if (data_[i] == '\\') {
          ++i;
        } else if (data_[i] == '"') {
          return i + 1;
        }
      }
      return n;
    }
    // Anything else, such as numbers, literals or stray text, runs up to the next space or
    // structural character.
    const std::size_t start = i;
    while (i < n && !isSpace(data_[i]) &&
           std::string_view("{}[],:\"").find(data_[i]) == std::string_view::npos) {
      ++i;
    }
    // A lone structural character such as "," or "}" comes back as a one-character value. This
    // guarantees Next always advances, and the parser then rejects the character.
    return i == start ? start + 1 : i;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

// An absent or null key reads as an empty string; any other non-string type is an error that names
// the key.
base::Result<std::string> textField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(base::Errorf("{} is not a string", base::Quote(key)));
  return it->get<std::string>();
}

// There are three outcomes: no metadata gives nullopt, metadata without an address gives 0, and
// otherwise the address must be an integer within int32. The parser stores non-negative integers
// as unsigned, so both integer kinds are range-checked, and a value such as 1.5 is refused.
base::Result<std::optional<std::int32_t>> metadataField(const nlohmann::json& obj) {
  auto it = obj.find("metadata");
  if (it == obj.end() || it->is_null()) return std::optional<std::int32_t>();
  if (!it->is_object()) return base::Fail(base::Error::New("\"metadata\" is not an object"));
  auto addr = it->find("address");
  if (addr == it->end() || addr->is_null()) return std::optional<std::int32_t>(0);
  const auto bad = [] { return base::Error::New("\"address\" is not a 32-bit integer"); };
  if (addr->is_number_unsigned()) {
    const auto v = addr->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return base::Fail(bad());
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
  }
  if (addr->is_number_integer()) {
    const auto v = addr->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      return base::Fail(bad());
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
  }
  return base::Fail(bad());
}

// One value read as a record; the errors carry no context of their own.
base::Result<traceEntry> decodeEntry(std::string_view text) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The library's message starts with its own "[json.exception...] " tag.
    std::string_view msg = e.what();
    if (auto pos = msg.find("] "); msg.starts_with("[json.exception") && pos != msg.npos) {
      msg.remove_prefix(pos + 2);
    }
    return base::Fail(base::Error::New(std::string(msg)));
  }
  traceEntry e;
  // A bare null yields an entry with every text empty; the callers then reject it by its empty
  // type.
  if (v.is_null()) return e;
  if (!v.is_object()) return base::Fail(base::Error::New("trace record is not a JSON object"));
  // The keys are checked in this fixed order, so the first mistyped one is the one reported.
  for (auto [key, field] :
       {std::pair{"type", &e.Type}, std::pair{"format", &e.Format},
        std::pair{"created_at", &e.CreatedAt}, std::pair{"direction", &e.Direction},
        std::pair{"at", &e.At}, std::pair{"data_hex", &e.DataHex}, std::pair{"error", &e.Error}}) {
    auto s = textField(v, key);
    if (!s) return base::Fail(s.error());
    *field = std::move(*s);
  }
  auto md = metadataField(v);
  if (!md) return base::Fail(md.error());
  e.Metadata = *md;
  return e;
}

}  // namespace

// ---- trace file ----------------------------------------------------------

TraceFile::~TraceFile() { (void)Close(); }

// ::write may take fewer bytes than asked, so the loop resumes after the written part, retries on
// EINTR and stops with the path named on any other error. Holding mu_ for the whole loop keeps two
// callers' lines from interleaving.
base::Status TraceFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail(base::PathErrorFromErrno("write", path_, EBADF));
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErrorFromErrno("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status TraceFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  // fd_ is cleared before ::close, so a later Close, including the destructor's, returns success
  // without closing again, even when this close fails.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::Fail(base::PathErrorFromErrno("close", path_, errno));
  return {};
}

// Mode 0600 leaves the new file readable and writable by its owner only, and O_CLOEXEC keeps the
// descriptor from passing into programs started with exec.
base::Result<std::unique_ptr<TraceFile>> CreateCaptureFile(const std::string& path) {
  // O_EXCL with O_CREAT also refuses a symbolic link at the path, dangling
  // or not, so nothing outside the new file can be written through it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(base::Wrapf(base::PathErrorFromErrno("open", path, errno),
                                  "create capture {} (existing files are never overwritten)",
                                  path));
  }
  return std::make_unique<TraceFile>(fd, path);
}

// ---- time ----------------------------------------------------------------

std::string FormatTraceTime(base::Time t) {
  using namespace std::chrono;
  // Splits the time into date fields from the epoch day count and a time of day at nanosecond
  // precision.
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fraction is printed as nine digits with trailing zeros removed, and left out when it is
  // zero. For example, 120000000 ns gives ".12", and a whole second gives no dot.
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

// ---- capture -------------------------------------------------------------

CaptureTransport::CaptureTransport(std::shared_ptr<Transport> inner,
                                   std::shared_ptr<TraceOutput> out,
                                   std::function<base::Time()> now)
    : t_(std::move(inner)), out_(std::move(out)), now_(std::move(now)) {}

// Builds and writes each line under mu_, so concurrent reads and writes produce whole lines. Empty
// data and an empty error text are left out of the line rather than written as empty strings.
base::Status CaptureTransport::record(std::string_view direction,
                                      std::span<const std::uint8_t> data,
                                      const std::optional<base::Error>& err) {
  std::lock_guard lock(mu_);
  base::json::Value v = base::json::Value::object();
  v["type"] = "io";
  v["direction"] = direction;
  v["at"] = FormatTraceTime(now_());
  if (!data.empty()) v["data_hex"] = base::HexLower(data);
  if (err) {
    std::string text = err->Message();
    if (!text.empty()) v["error"] = std::move(text);
  }
  return out_->Write(base::json::Compact(v) + "\n");
}

// Only reads that returned bytes or an error are logged, so idle time-outs add no lines, and the
// span is clamped to buf. If the trace cannot be written, the caller still gets the byte count,
// but with the capture error in place of the inner one.
IoResult CaptureTransport::Read(std::span<std::uint8_t> buf) {
  IoResult r = t_->Read(buf);
  if (r.n > 0 || r.err) {
    if (auto st = record("rx", buf.first(std::min(r.n, buf.size())), r.err); !st) {
      return {.n = r.n, .err = st.error().Wrap("write MC300 capture")};
    }
  }
  return r;
}

// Logs only the part of data that the inner transport accepted, so a short write records just its
// prefix.
IoResult CaptureTransport::Write(std::span<const std::uint8_t> data) {
  IoResult r = t_->Write(data);
  if (r.n > 0 || r.err) {
    if (auto st = record("tx", data.first(std::min(r.n, data.size())), r.err); !st) {
      return {.n = r.n, .err = st.error().Wrap("write MC300 capture")};
    }
  }
  return r;
}

base::Status CaptureTransport::Close() { return t_->Close(); }

base::Result<std::unique_ptr<CaptureTransport>> NewCaptureTransport(
    std::shared_ptr<Transport> inner, std::shared_ptr<TraceOutput> out, std::int32_t address,
    std::function<base::Time()> now) {
  if (!inner || !out) {
    return base::Fail(base::Error::New("capture transport and output are required"));
  }
  // The same clock is used for the header and for every record.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  base::json::Value header = base::json::Value::object();
  header["type"] = "header";
  header["format"] = kTraceFormat;
  header["created_at"] = FormatTraceTime(now());
  header["metadata"] = base::json::Value::object();
  header["metadata"]["address"] = address;
  // The header is written before the transport is built, so a capture whose output fails never
  // carries any traffic.
  if (auto st = out->Write(base::json::Compact(header) + "\n"); !st) {
    return base::Fail(st.error().Wrap("write capture header"));
  }
  return std::make_unique<CaptureTransport>(std::move(inner), std::move(out), std::move(now));
}

// ---- replay --------------------------------------------------------------

IoResult ReplayTransport::Write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (closed_) return {.err = TransportClosed()};
  // A write is accepted only at the start of a recorded tx operation; a nonzero offset_ means a
  // response is still partly unread. Operation numbers count io records from 1, so operation 1 is
  // the trace's second value.
  if (offset_ != 0 || index_ >= ops_.size() || !ops_[index_].tx) {
    return {.err = base::Errorf("replay expected no request at operation {}", index_ + 1)};
  }
  const replayOperation& op = ops_[index_];
  const std::span<const std::uint8_t> want(op.data);
  // Without a recorded error the bytes must match exactly. With one, the recorded data is what
  // went out before the failure, so the request only has to begin with it, and the write reports
  // that many bytes plus the recorded error.
  if (op.error.empty()) {
    if (std::ranges::equal(data, want)) {
      ++index_;
      return {.n = data.size()};
    }
  } else if (data.size() >= want.size() && std::ranges::equal(data.first(want.size()), want)) {
    ++index_;
    return {.n = want.size(), .err = base::Error::New(op.error)};
  }
  return {.err = base::Errorf("replay request mismatch at operation {}", index_ + 1)};
}

// A recorded rx operation is handed out over as many reads as the buffer size needs, with offset_
// tracking the position. The operation advances, with its recorded error if any, only on the read
// that delivers the last byte; for example, 10 bytes read into a 4-byte buffer come out as 4, 4
// and 2.
IoResult ReplayTransport::Read(std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return {.err = TransportClosed()};
  if (index_ >= ops_.size() || ops_[index_].tx) {
    return {.err = base::Errorf("replay expected no response at operation {}", index_ + 1)};
  }
  const replayOperation& op = ops_[index_];
  const std::size_t n = std::min(buf.size(), op.data.size() - offset_);
  std::copy_n(op.data.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
  offset_ += n;
  if (offset_ < op.data.size()) return {.n = n};
  ++index_;
  offset_ = 0;
  if (!op.error.empty()) return {.n = n, .err = base::Error::New(op.error)};
  return {.n = n};
}

// Only marks the transport closed, after which reads and writes return TransportClosed.
base::Status ReplayTransport::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

// The first value must be a header of kTraceFormat with metadata present; an address missing
// inside the metadata counts as 0. Record numbers start at 2 because the header is record 1, and a
// trace with no io records is rejected.
base::Result<LoadedReplay> LoadReplay(std::string_view data) {
  ValueReader reader(data);
  auto first = reader.Next();
  if (!first) return base::Fail(EndOfStream().Wrap("read trace header"));
  auto header = decodeEntry(*first);
  if (!header) return base::Fail(header.error().Wrap("read trace header"));
  if (header->Type != "header" || header->Format != kTraceFormat || !header->Metadata) {
    return base::Fail(base::Error::New("unsupported MC300 trace header"));
  }
  std::vector<replayOperation> ops;
  for (std::size_t number = 2;; ++number) {
    auto text = reader.Next();
    if (!text) break;
    auto rec = decodeEntry(*text);
    if (!rec) return base::Fail(base::Wrapf(rec.error(), "decode trace record {}", number));
    if (rec->Type != "io" || (rec->Direction != "tx" && rec->Direction != "rx")) {
      return base::Fail(base::Errorf("invalid trace record {}", number));
    }
    auto bytes = hexDecode(rec->DataHex);
    if (!bytes)
      return base::Fail(base::Wrapf(bytes.error(), "decode trace record {} bytes", number));
    // The error text is kept as recorded, and an empty one means the operation succeeded.
    ops.push_back({.tx = rec->Direction == "tx", .data = std::move(*bytes), .error = rec->Error});
  }
  if (ops.empty()) return base::Fail(base::Error::New("MC300 trace contains no I/O records"));
  return LoadedReplay{.address = *header->Metadata,
                      .transport = std::make_unique<ReplayTransport>(std::move(ops))};
}

base::Result<LoadedReplay> LoadReplay(std::istream& in) {
  // The string holds the whole text for the duration of the parse, because ValueReader keeps only
  // views into it.
  std::string data(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return base::Fail(base::Error::New("read trace header: input error"));
  return LoadReplay(std::string_view(data));
}

}  // namespace pylar::mc300
