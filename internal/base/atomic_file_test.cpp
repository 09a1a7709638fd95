/*
 * Exercises the atomic writer in a real directory that mkdtemp makes for each test and that is
 * removed afterwards, and through two test file systems: one that fails a chosen call and one that
 * simulates a power cut. The checks cover content, mode, leftover temporaries, the text of error
 * messages, and which failures make WriteFileAtomic return an error.
 */
#include "internal/base/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <vector>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/testutil/failing_fs.h"
#include "internal/testutil/power_cut_fs.h"

namespace pylar::base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so `tmpl` holds the created directory's name
    // afterwards.
    char tmpl[] = "/tmp/pylar-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AtomicFileTest, ReplacesWholeFileWithModeAndNoTemporaryLeft) {
  const std::string path = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old").has_value());
  // The second write also changes the mode to 0600, showing that the mode comes from the new
  // temporary file, not from the file it replaces.
  ASSERT_TRUE(WriteFileAtomic(path, "new", {.mode = 0600, .sync = true}).has_value());
  EXPECT_EQ(ReadFile(path).value(), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(AtomicFileTest, FailureLeavesOldFileAndNoTemporary) {
  const std::string path = dir_ + "/target";
  fs::create_directory(path);  // renaming a file over a directory fails
  auto st = WriteFileAtomic(path, "data");
  ASSERT_FALSE(st.has_value());
  // The error names the temporary, since the rename is reported with its source path.
  EXPECT_NE(st.error().Message().find("rename " + path + ".tmp"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(AtomicFileTest, FreshTemporaryNeverWritesThroughAPlantedLink) {
  const std::string target = dir_ + "/target";
  ASSERT_TRUE(WriteFileAtomic(target, "untouched").has_value());
  const std::string path = dir_ + "/screen.svg";
  // Links planted under the file's name and under its usual temporary name.
  fs::create_symlink(target, path);
  fs::create_symlink(target, path + ".tmp");
  // The rename replaces the link at `path` itself rather than writing through it, and the fresh
  // name keeps the planted .tmp link from being opened, so `target` keeps "untouched".
  ASSERT_TRUE(WriteFileAtomic(path, "new", {.mode = 0640, .fresh_temp = true}).has_value());
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(ReadFile(target).value(), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing is left beside the file but the planted temporary link.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Exactly three names: the random temporary was renamed away, so no name with a random suffix
  // remains.
  EXPECT_EQ(names, (std::vector<std::string>{"screen.svg", "screen.svg.tmp", "target"}));
}

TEST_F(AtomicFileTest, FreshFilesHaveNamesOfTheirOwn) {
  auto a = CreateFreshFile(dir_ + "/x.tmp-", 0644);
  auto b = CreateFreshFile(dir_ + "/x.tmp-", 0644);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->path, b->path);
  // rfind from position 0 tests for a prefix: it returns 0 only when the path starts with it.
  EXPECT_EQ(a->path.rfind(dir_ + "/x.tmp-", 0), 0u);
  ::close(a->fd);
  ::close(b->fd);
  // The parent does not exist, so open fails with ENOENT, which is not EEXIST and is returned
  // without a retry.
  auto missing = CreateFreshFile(dir_ + "/no/such/x-", 0644);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);
}

TEST_F(AtomicFileTest, ReadFileReportsMissingFile) {
  auto r = ReadFile(dir_ + "/missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/missing: no such file or directory");
}

}  // namespace
}  // namespace pylar::base

namespace pylar::base {
namespace {

TEST_F(AtomicFileTest, MkdirAllMakesParentsAndRefusesAFile) {
  // The trailing slash checks that MkdirAll trims it before recursing.
  const std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(MkdirAll(deep, 0750).has_value());
  ASSERT_TRUE(MkdirAll(deep, 0750).has_value()) << "an existing directory is fine";
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the bits for others are checked, since the umask can clear bits but never add any.
  EXPECT_EQ(st.st_mode & 0007, 0u) << "others get nothing with 0750";

  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x").has_value());
  auto s = MkdirAll(dir_ + "/file/sub", 0750);
  ASSERT_FALSE(s.has_value());
  // The error names the first component that is not a directory, found by the stat in the
  // recursion on the parent, not the requested path.
  EXPECT_EQ(s.error().Message(), "mkdir " + dir_ + "/file: not a directory");
}

// What a power cut leaves of a write depends on what was synchronised:
// only a synced write, in a synced new directory, is sure to survive.
TEST_F(AtomicFileTest, PowerCutKeepsWhatWasSynced) {
  struct Case {
    const char* name;
    AtomicWriteOptions options;
    const char* survives;  // the content after the cut
  };
  // Both cases first write "old" with sync, so what survives depends only on the options of the
  // second write.
  const std::vector<Case> cases = {
      {"synced", {.sync = true}, "new"},
      {"unsynced", {}, "old"},
  };
  for (const auto& c : cases) {
    const std::string root = dir_ + "/" + c.name;
    // The root is made with the real file system; only the directories below it go through `disk`,
    // so their creation and syncs are what the power cut judges.
    ASSERT_TRUE(MkdirAll(root, 0755).has_value());
    testutil::PowerCutFileSystem disk(root);
    const std::string dir = root + "/a/b";
    ASSERT_TRUE(MkdirAll(dir, 0750, &disk).has_value());
    AtomicWriteOptions options = c.options;
    options.fs = &disk;
    ASSERT_TRUE(WriteFileAtomic(dir + "/state", "old", {.sync = true, .fs = &disk}).has_value());
    ASSERT_TRUE(WriteFileAtomic(dir + "/state", "new", options).has_value());
    disk.PowerCut();
    // value_or yields "missing" if the cut took the file entirely, which neither case expects.
    EXPECT_EQ(ReadFile(dir + "/state").value_or("missing"), c.survives) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << c.name;
  }
}


// Once the rename has put the new file in place every reader sees it, so a
// failing directory sync after it may not turn the write into a failure
// that makes the caller write it again or roll back; steps before the
// rename still fail the write and leave the old file.
TEST_F(AtomicFileTest, OnlyStepsBeforeTheRenameFailTheWrite) {
  struct Case {
    const char* name;
    testutil::FsCall call;
    bool ok;
    const char* content;
  };
  // Each case makes one kind of call fail with EIO; only the directory sync comes after the
  // rename.
  const std::vector<Case> cases = {
      {"directory sync", testutil::FsCall::kSyncDir, true, "new"},
      {"rename", testutil::FsCall::kRename, false, "old"},
      {"file sync", testutil::FsCall::kSync, false, "old"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/state";
    // Each iteration first restores "old" through the real file system, so no case sees the
    // previous case's write.
    ASSERT_TRUE(WriteFileAtomic(path, "old").has_value());
    testutil::FailingFileSystem disk;
    disk.Fail(c.call, EIO);
    auto writer = std::make_shared<MemoryLogWriter>();
    const Logger log(writer, {});
    auto st = WriteFileAtomic(path, "new", {.sync = true, .fs = &disk, .log = &log});
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    EXPECT_EQ(ReadFile(path).value(), c.content) << c.name;
    EXPECT_FALSE(fs::exists(path + ".tmp")) << c.name;
    // One counted failure confirms the failing step was actually reached.
    EXPECT_EQ(disk.Failures(c.call), 1) << c.name;
    const std::string logged = writer->Text();
    if (c.ok) {
      EXPECT_NE(logged.find("sync of directory after rename failed"), std::string::npos) << logged;
      // The logged error names dir_, which DirOf derived from `path`, with EIO rendered as
      // "input/output error".
      EXPECT_NE(logged.find("sync " + dir_ + ": input/output error"), std::string::npos) << logged;
    } else {
      // A failure returned to the caller is not logged as well.
      EXPECT_EQ(logged, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace pylar::base
