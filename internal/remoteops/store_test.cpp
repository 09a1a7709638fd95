#include "internal/remoteops/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "internal/base/atomic_file.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/power_cut_fs.h"

namespace pylar::remoteops {
namespace {

using namespace std::chrono_literals;

base::Time T(std::string_view s) { return base::ParseRFC3339(s).value(); }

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

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class StoreTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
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
  const Case cases[] = {
      {"not JSON", "{", true, "decode pending operation: "},
      {"empty", " ", true, "decode pending operation: "},
      {"wrong type", R"({"width": "wide"})", true, "decode pending operation: "},
      {"bad command", R"({"command": {"id": 3}})", true, "decode pending operation: "},
      {"bad time", R"({"captured_at": "noon"})", true, "decode pending capture time: "},
      {"too deep", std::string(100000, '[') + std::string(100000, ']'), true,
       "decode pending operation: JSON nests deeper than 64 levels"},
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

    auto moved = store_.MoveAside("t1");
    ASSERT_TRUE(moved) << c.name;
    EXPECT_EQ(*moved, store_.JSONPath() + ".unreadable-t1");
    EXPECT_TRUE(std::filesystem::exists(*moved));
    EXPECT_FALSE(*store_.Load()) << c.name;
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
  const auto fifo = [](const std::string& path) {
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  const auto link_to_zero = [](const std::string& path) {
    std::filesystem::remove(path);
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
  p.Capture.PNG = std::string(kMaxUploadBytes, 'p');
  ASSERT_TRUE(store_.Save(p));
  auto record = store_.LoadRecord();
  ASSERT_TRUE(record && *record);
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
  std::filesystem::create_directories(other.JSONPath() + "/x");
  auto committed = other.Save(Sample());
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().Message().starts_with("commit pending.json: "))
      << committed.error().Message();
  EXPECT_FALSE(std::filesystem::exists(other.JSONPath() + ".tmp"));
}

TEST_F(StoreTest, ClearRemovesBothAndToleratesMissingFiles) {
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
  ASSERT_TRUE(store_.Save(p));
  disk.PowerCut();
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, p);
}

}  // namespace
}  // namespace pylar::remoteops
