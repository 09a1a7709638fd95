/*
 * Exercises the pending-capture store against a real temporary directory: save and load round
 * trips with private modes, the exact record text, and failures that must come back as
 * UnreadablePendingError and then clear with MoveAside. It also covers Save's refusals and error
 * prefixes, behaviour on failing and power-cut file systems, the clean-up of set-aside pairs, and
 * the bounds of the finished list. Each test gets a fresh StoreTest fixture whose Dir sits two
 * levels under the temporary root, so Save must create parents.
 */
#include "internal/remoteops/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>

#include "internal/base/atomic_file.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/failing_fs.h"
#include "internal/testutil/power_cut_fs.h"

namespace pylar::remoteops {
namespace {

using namespace std::chrono_literals;

base::Time T(std::string_view s) { return base::ParseRFC3339(s).value(); }

// Every field is set, including CameraID so that camera_id is written, and a half-second capture
// time so the fractional seconds survive encoding.
Pending Sample() {
  Pending p;
  p.Command.ID = "cmd-1";
  p.Command.Type = std::string(kCameraScreenshot);
  p.Command.ExpiresAt = T("2026-05-01T12:10:00Z");
  p.Command.LeaseExpiresAt = T("2026-05-01T12:01:00Z");
  p.Command.Parameters.CameraID = "front";
  p.Command.Parameters.Format = "png";
  p.Command.Upload = {"PUT", "https://s.example/o?sig=1", {{"Content-Type", "image/png"}}, 99,
                      T("2026-05-01T12:05:00Z")};
  p.Capture = {"\x89PNG-bytes", 0, 640, 480, T("2026-05-01T12:00:00.5Z"), "front"};
  return p;
}

// Only the permission bits are compared, not the file type.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

void WriteText(const std::string& path, std::string_view text) {
  // The file is opened in binary mode and truncated, replacing whatever Save wrote.
  std::ofstream(path, std::ios::binary) << text;
}

class StoreTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  // Fs is null and Log is default, so the system file system is used.
  Store store_{tmp_.Join("ops/artifacts")};
};

TEST_F(StoreTest, SavesAndLoadsWithPrivateModes) {
  const Pending p = Sample();
  ASSERT_TRUE(store_.Save(p));
  EXPECT_EQ(ModeOf(store_.Dir), 0700u);
  EXPECT_EQ(ModeOf(store_.JSONPath()), 0600u);
  EXPECT_EQ(ModeOf(store_.PNGPath()), 0600u);
  EXPECT_EQ(base::ReadFile(store_.PNGPath()).value(), p.Capture.PNG);
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(*loaded);
  // The equality includes the PNG bytes, which Load reads from their own file.
  EXPECT_EQ(**loaded, p);
}

TEST_F(StoreTest, ExistingDirectoryBecomesPrivate) {
  std::filesystem::create_directories(store_.Dir);
  ::chmod(store_.Dir.c_str(), 0755);
  ASSERT_TRUE(store_.Save(Sample()));
  EXPECT_EQ(ModeOf(store_.Dir), 0700u);
}

TEST_F(StoreTest, RecordFormat) {
  Pending p = Sample();
  // A default command still encodes every key, with zero times as "0001-01-01T00:00:00Z".
  // camera_id is absent because it is empty.
  p.Command = {};
  p.Command.ID = "c";
  p.Capture.CameraID.clear();
  p.Capture.Display = 1;
  p.Uploaded = true;
  EXPECT_EQ(EncodePending(p), R"({
  "command": {
    "id": "c",
    "type": "",
    "expires_at": "0001-01-01T00:00:00Z",
    "lease_expires_at": "0001-01-01T00:00:00Z",
    "parameters": {},
    "upload": {
      "method": "",
      "url": "",
      "headers": {},
      "max_bytes": 0,
      "expires_at": "0001-01-01T00:00:00Z"
    }
  },
  "display": 1,
  "width": 640,
  "height": 480,
  "captured_at": "2026-05-01T12:00:00.5Z",
  "uploaded": true
}
)");
}

TEST_F(StoreTest, NothingPendingWithoutTheRecord) {
  std::filesystem::create_directories(store_.Dir);
  // A PNG without a record is not a pending capture.
  WriteText(store_.PNGPath(), "png");
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(StoreTest, UnreadableFiles) {
  struct Case {
    const char* name;
    std::string json;  // empty: written from Sample()
    bool png;
    std::string want;
  };
  // Each case starts from a full Save. An empty json keeps that record. The 100000-bracket case
  // exceeds kMaxRecordDepth, which the message shows as 65.
  const Case cases[] = {
      {"not JSON", "{", true, "decode pending operation: "},
      {"empty", " ", true, "decode pending operation: "},
      {"wrong type", R"({"width": "wide"})", true, "decode pending operation: "},
      {"bad command", R"({"command": {"id": 3}})", true, "decode pending operation: "},
      {"bad time", R"({"captured_at": "noon"})", true, "decode pending capture time: "},
      {"too deep", std::string(100000, '[') + std::string(100000, ']'), true,
       "decode pending operation: JSON nests deeper than 65 levels"},
      {"missing png", "", false, "read pending screenshot: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_.Save(Sample()));
    if (!c.json.empty()) WriteText(store_.JSONPath(), c.json);
    if (!c.png) std::filesystem::remove(store_.PNGPath());
    auto loaded = store_.Load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(loaded.error().Message().starts_with(c.want)) << c.name << ": "
                                                               << loaded.error().Message();
    EXPECT_NE(loaded.error().As<UnreadablePendingError>(), nullptr) << c.name;

    // After MoveAside a second Load must find nothing pending, so the runner can go on.
    auto moved = store_.MoveAside("t1");
    ASSERT_TRUE(moved) << c.name;
    EXPECT_EQ(*moved, store_.JSONPath() + ".unreadable-t1");
    EXPECT_TRUE(std::filesystem::exists(*moved));
    EXPECT_FALSE(*store_.Load()) << c.name;
    // The whole directory is removed so that the next case starts from an empty store.
    std::filesystem::remove_all(store_.Dir);
  }
}

// Files that are no files to read, or too large to be ours, count as
// unreadable at once: the store never waits on them.
TEST_F(StoreTest, SpecialAndOversizedFilesAreUnreadable) {
  struct Case {
    const char* name;
    std::function<void(const Store&)> plant;
    std::string want;
  };
  // With no writer, reading a FIFO would block. Load must return at once instead.
  const auto fifo = [](const std::string& path) {
    std::filesystem::remove(path);
    // An ASSERT inside the lambda returns only from the lambda.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  const auto link_to_zero = [](const std::string& path) {
    std::filesystem::remove(path);
    // /dev/zero never ends, so it must be refused as not a regular file rather than read.
    std::filesystem::create_symlink("/dev/zero", path);
  };
  const Case cases[] = {
      {"record a FIFO", [&](const Store& s) { fifo(s.JSONPath()); },
       "read pending operation: not a regular file"},
      {"record a link to /dev/zero", [&](const Store& s) { link_to_zero(s.JSONPath()); },
       "read pending operation: not a regular file"},
      {"record over 1 MiB",
       [](const Store& s) { WriteText(s.JSONPath(), std::string((1 << 20) + 1, ' ')); },
       "read pending operation: larger than 1 MiB"},
      {"PNG a FIFO", [&](const Store& s) { fifo(s.PNGPath()); },
       "read pending screenshot: not a regular file"},
      {"PNG a link to /dev/zero", [&](const Store& s) { link_to_zero(s.PNGPath()); },
       "read pending screenshot: not a regular file"},
      {"PNG over 20 MiB",
       [](const Store& s) { std::filesystem::resize_file(s.PNGPath(), kMaxUploadBytes + 1); },
       "read pending screenshot: larger than 20 MiB"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_.Save(Sample()));
    c.plant(store_);
    auto loaded = store_.Load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().Message(), c.want) << c.name;
    EXPECT_NE(loaded.error().As<UnreadablePendingError>(), nullptr) << c.name;
    ASSERT_TRUE(store_.MoveAside("t1")) << c.name;
    EXPECT_FALSE(*store_.Load()) << c.name;
    std::filesystem::remove_all(store_.Dir);
  }
}

// A PNG of exactly the upload limit is still a capture.
TEST_F(StoreTest, PNGUpToTheUploadLimitLoads) {
  Pending p = Sample();
  // The read limit is inclusive, so exactly kMaxUploadBytes loads.
  p.Capture.PNG = std::string(kMaxUploadBytes, 'p');
  ASSERT_TRUE(store_.Save(p));
  auto record = store_.LoadRecord();
  ASSERT_TRUE(record && *record);
  // LoadRecord leaves Capture.PNG empty even though the file exists.
  EXPECT_TRUE((*record)->Capture.PNG.empty());
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().Message());
  EXPECT_EQ(**loaded, p);
}

TEST_F(StoreTest, SaveRefusesAnIncompleteRecord) {
  Pending p = Sample();
  p.Capture.PNG.clear();
  EXPECT_EQ(store_.Save(p).error().Message(), "pending operation requires command and PNG");
  p = Sample();
  p.Command.ID.clear();
  EXPECT_EQ(store_.Save(p).error().Message(), "pending operation requires command and PNG");
  // Both refusals happen before the directory would be made.
  EXPECT_FALSE(std::filesystem::exists(store_.Dir));
}

TEST_F(StoreTest, SaveFailures) {
  // The directory cannot be made under a file.
  WriteText(tmp_.Join("ops"), "");
  auto s = store_.Save(Sample());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("create operation store: ")) << s.error().Message();

  // A directory where the record goes: the write works, the rename does not.
  Store other{tmp_.Join("other")};
  // A non-empty directory at the record's path lets the temporary write succeed but makes the
  // rename fail.
  std::filesystem::create_directories(other.JSONPath() + "/x");
  auto committed = other.Save(Sample());
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().Message().starts_with("commit pending.json: "))
      << committed.error().Message();
  // This checks that no temporary file named pending.json.tmp is left behind.
  EXPECT_FALSE(std::filesystem::exists(other.JSONPath() + ".tmp"));
}

// A record renamed into place is saved, also when the directory sync after
// it fails: the capture must not be taken for lost and taken again.
TEST_F(StoreTest, RecordInPlaceIsSavedWhenOnlyTheDirectorySyncFails) {
  testutil::FailingFileSystem disk;
  disk.Fail(testutil::FsCall::kSyncDir, EIO);
  auto lines = std::make_shared<base::MemoryLogWriter>();
  Store store{.Dir = tmp_.Join("ops/artifacts"), .Fs = &disk, .Log = base::Logger(lines, {})};
  ASSERT_TRUE(store.Save(Sample()));
  auto loaded = store.Load();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "nothing pending" : loaded.error().Message());
  EXPECT_EQ((*loaded)->Command.ID, "cmd-1");
  // At least two failed syncs are expected, one for each of the two files written.
  EXPECT_GE(disk.Failures(testutil::FsCall::kSyncDir), 2);
  EXPECT_NE(lines->Text().find("sync of directory after rename failed"), std::string::npos)
      << lines->Text();
}

TEST_F(StoreTest, ClearRemovesBothAndToleratesMissingFiles) {
  // Clear succeeds even before the directory exists.
  EXPECT_TRUE(store_.Clear());
  ASSERT_TRUE(store_.Save(Sample()));
  ASSERT_TRUE(store_.Clear());
  EXPECT_FALSE(std::filesystem::exists(store_.JSONPath()));
  EXPECT_FALSE(std::filesystem::exists(store_.PNGPath()));
  EXPECT_TRUE(store_.Clear());
}

TEST_F(StoreTest, PendingCaptureSurvivesAPowerCut) {
  testutil::PowerCutFileSystem disk(tmp_.path());
  store_.Fs = &disk;
  const Pending p = Sample();
  // Load after PowerCut must return the same capture, which depends on the syncs Save requests.
  ASSERT_TRUE(store_.Save(p));
  disk.PowerCut();
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, p);
}

// A command's JSON text nesting `levels` deep: the command, its parameters
// and a configuration of levels - 2.
std::string NestedCommand(int levels) {
  // For levels 64 there are 61 wrappers around {}, so config nests 62 deep, parameters 63 and the
  // command 64.
  std::string config = "{}";
  for (int i = 0; i < levels - 3; ++i) config = R"({"a":)" + config + "}";
  return R"({"id":"cmd-1","type":"screenshot/v1","parameters":{"format":"png","config":)" +
         config + "}}";
}

// Whatever a claim accepts is read back, though the record wraps the
// command one level deeper; a record that could not be read back is
// refused by Save, which then writes nothing.
TEST_F(StoreTest, ReadsBackWhatItSavesAndRefusesWhatItCouldNot) {
  const std::string deepest = NestedCommand(64);
  // 64 levels is within the default limit, but deeper than 63.
  ASSERT_FALSE(base::json::NestsDeeperThan(deepest));
  ASSERT_TRUE(base::json::NestsDeeperThan(deepest, 63));
  Pending p = Sample();
  p.Command = DecodeCommand(deepest).value();
  // The saved record nests 65 deep, exactly kMaxRecordDepth, so it reads back.
  ASSERT_TRUE(store_.Save(p));
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, p);

  struct Case {
    const char* name;
    std::string command;
    std::string want;
  };
  // Every "<" is written again as "\u003c": six bytes from one.
  const std::string escaped = R"({"id":"cmd-1","type":"screenshot/v1","parameters":{"config":{"s":")" +
                              std::string(200000, '<') + R"("}}})";
  const Case cases[] = {
      {"over 1 MiB once written", escaped, "pending operation is 1200"},
      {"deeper than the record is read", NestedCommand(65),
       "pending operation nests deeper than 65 levels"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_.Clear());
    Pending big = Sample();
    // Built past the claim's own limit, for the deeper case.
    big.Command = CommandFromJSON(nlohmann::json::parse(c.command)).value();
    auto saved = store_.Save(big);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(saved.error().Message().starts_with(c.want)) << c.name << ": " << saved.error().Message();
    EXPECT_NE(saved.error().As<UnstorablePendingError>(), nullptr) << c.name;
    // A refused Save writes neither file.
    EXPECT_FALSE(std::filesystem::exists(store_.JSONPath())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(store_.PNGPath())) << c.name;
  }
}

// Each pair moved aside may be as large as a capture: only the last stays.
TEST_F(StoreTest, OnlyTheLastUnreadablePairIsKept) {
  // Each round's MoveAside removes the pair set aside in the round before, then renames the
  // current one.
  for (const char* tag : {"t1", "t2", "t3"}) {
    ASSERT_TRUE(store_.Save(Sample()));
    WriteText(store_.JSONPath(), "{not json");
    ASSERT_TRUE(store_.MoveAside(tag));
  }
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(store_.Dir)) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"pending.json.unreadable-t3", "pending.png.unreadable-t3"}));
}

TEST_F(StoreTest, FinishedCommandsAreRememberedWithinBounds) {
  const base::Time now = T("2026-05-01T12:00:00Z");
  const auto finished = [&](std::string_view id, base::Time at) {
    auto f = store_.FinishedOf(id, at);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : std::nullopt;
  };
  // Without "finished.json" the lookup succeeds and finds nothing.
  EXPECT_FALSE(finished("cmd-1", now));  // no file yet
  const Finished done{"cmd-1", now + 10min, "complete",
                      base::json::Value{{"sha256", "ab"}, {"size_bytes", 7}}};
  ASSERT_TRUE(store_.Remember(done, now));
  EXPECT_EQ(ModeOf(store_.FinishedPath()), 0600u);
  EXPECT_EQ(finished("cmd-1", now), done);
  // Kept while a copy of the command could still be valid.
  EXPECT_FALSE(finished("cmd-1", now + 10min));

  // The oldest go first beyond the count.
  for (std::size_t i = 0; i < kMaxFinished + 5; ++i) {
    // cmd-1 plus 69 entries make 70, so the 6 oldest go: cmd-1 and id-0 through id-4. That leaves
    // id-5 through id-68.
    ASSERT_TRUE(store_.Remember({"id-" + std::to_string(i), now + 10min, "", nullptr}, now));
  }
  EXPECT_FALSE(finished("cmd-1", now));
  EXPECT_FALSE(finished("id-4", now));
  EXPECT_TRUE(finished("id-5", now));
  EXPECT_TRUE(finished("id-" + std::to_string(kMaxFinished + 4), now));

  // Those expired go when the next is written.
  ASSERT_TRUE(store_.Remember({"late", now + 30min, "", nullptr}, now + 10min));
  EXPECT_LT(std::filesystem::file_size(store_.FinishedPath()), 200u);

  // And the oldest beyond the size: ids are the platform's, of any length.
  for (int i = 0; i < 20; ++i) {
    // Each id is about 100 KiB, so only about the ten newest fit in kMaxRecordBytes. "19..." stays
    // and "0..." goes.
    ASSERT_TRUE(store_.Remember({std::to_string(i) + std::string(100 * 1024, 'i'), now + 10min, "",
                                 nullptr},
                                now));
  }
  EXPECT_LE(std::filesystem::file_size(store_.FinishedPath()), kMaxRecordBytes);
  EXPECT_TRUE(finished("19" + std::string(100 * 1024, 'i'), now));
  EXPECT_FALSE(finished("0" + std::string(100 * 1024, 'i'), now));

  // An unreadable file is an error to look up, and started afresh.
  WriteText(store_.FinishedPath(), "{not json");
  // FinishedOf reports the decode error, while the next Remember below starts the file afresh.
  auto unreadable = store_.FinishedOf("late", now);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Message().starts_with("decode finished operations: "))
      << unreadable.error().Message();
  ASSERT_TRUE(store_.Remember(done, now));
  EXPECT_EQ(finished("cmd-1", now), done);
}

TEST_F(StoreTest, FinishedCommandSurvivesAPowerCut) {
  testutil::PowerCutFileSystem disk(tmp_.path());
  store_.Fs = &disk;
  const base::Time now = T("2026-05-01T12:00:00Z");
  // The equality after reload shows this failure body passed ReportFits and was not blanked.
  const Finished done{"cmd-1", now + 10min, "failure",
                      base::json::Value{{"code", "CAPTURE_FAILED"}}};
  ASSERT_TRUE(store_.Remember(done, now));
  disk.PowerCut();
  auto f = store_.FinishedOf("cmd-1", now);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(*f, done);
}

}  // namespace
}  // namespace pylar::remoteops
