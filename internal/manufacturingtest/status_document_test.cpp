/*
 * Tests StatusDocument against a real temporary directory. The fixture opens documents on a clock
 * that advances one second per call. StoreRun plants state.json files, and Stored reads back what
 * was persisted through readState, so each test can compare the copy from Status() with the file
 * on disk. The cases cover opening (fresh, unusable, finished, broken and hostile state files),
 * recovery of an interrupted run and its ending, row and phase changes, the photo list's cap and
 * order, finishing with a report, silent failed writes, and a power cut on a file system that
 * takes every write.
 */
#include "internal/manufacturingtest/status_document.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/base/sha256.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/power_cut_fs.h"

namespace pylar::manufacturingtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns only the permission bits, since 07777 masks off the file-type bits, or 0 when stat
// fails, so a missing path never matches an expected mode such as 0750.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class StatusDocumentTest : public ::testing::Test {
 protected:
  // Every call moves the clock one second on, so each change is visible.
  StatusDocument::Clock Clock() {
    // ticks_ is post-incremented, so every call returns a strictly later second, and updated_at
    // visibly moves on each change; the lambda captures this, so the clock must not outlive the
    // fixture.
    return [this] { return base::Time(std::chrono::seconds(1'700'000'000 + ticks_++)); };
  }
  std::unique_ptr<StatusDocument> Open() {
    // Uses the real file system because fs defaults to null; a failed Open records a test failure
    // and returns nullptr rather than ending the test.
    auto doc = StatusDocument::Open(state_dir_, Clock());
    EXPECT_TRUE(doc.has_value()) << doc.error().Message();
    return doc ? std::move(*doc) : nullptr;
  }
  Status Stored() {
    auto s = readState(state_dir_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : Status{};
  }
  // Plants run 1700000000000000000 with row 3 (rpi in the default order) passed and ended_at at
  // 2s, so recovery can be seen keeping stored rows and times; `running` decides whether Open
  // treats the run as interrupted.
  void StoreRun(bool running) {
    Status s = startStatus("1700000000000000000", LoadedProfile{DefaultProfile(), std::string(64, 'e')},
                           base::Time(1s));
    s.Running = running;
    s.Rows[3].State = "PASS";
    s.EndedAt = base::Time(2s);
    ASSERT_TRUE(base::MkdirAll(state_dir_, 0750).has_value());
    ASSERT_TRUE(writeStatusFile(state_dir_ + "/state.json", s).has_value());
  }
  // Returns one shared empty Row for an unknown id, so a missing row fails the field checks
  // instead of crashing.
  const Row& RowOf(const Status& s, std::string_view id) {
    for (const auto& row : s.Rows) {
      if (row.ID == id) return row;
    }
    static Row none;
    return none;
  }

  testutil::TempDir tmp_;
  std::string state_dir_ = tmp_.Join("state/manufacturing-tests");
  std::atomic<int> ticks_{0};
};

// Open creates the directory with mode 0750 but writes no state.json when there is nothing to
// recover; the idle document has 19 pending rows and zero start and end times.
TEST_F(StatusDocumentTest, FreshStartIsIdleAndWritesNothing) {
  auto doc = Open();
  ASSERT_TRUE(doc);
  EXPECT_EQ(ModeOf(state_dir_), 0750u);
  EXPECT_FALSE(fs::exists(state_dir_ + "/state.json"));
  Status s = doc->Status();
  EXPECT_EQ(s.SchemaVersion, 1);
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_FALSE(s.Running);
  EXPECT_TRUE(s.Result.empty());
  EXPECT_TRUE(base::IsZero(s.StartedAt));
  EXPECT_TRUE(base::IsZero(s.EndedAt));
  EXPECT_EQ(s.Rows.size(), 19u);
  EXPECT_FALSE(doc->interrupted());
}

// A regular file on the path makes MkdirAll fail; Open passes on the file system's message
// unchanged, naming the component that is not a directory.
TEST_F(StatusDocumentTest, UnusableStateDirectoryFailsOpen) {
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("file"), "x").has_value());
  auto doc = StatusDocument::Open(tmp_.Join("file/sub"), Clock());
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(), "mkdir " + tmp_.Join("file") + ": not a directory");
}

// A stored run with running false needs no recovery, so Open keeps the idle document and leaves
// the file byte for byte; the truncated JSON written next fails decoding and is ignored the same
// way.
TEST_F(StatusDocumentTest, FinishedOrBrokenStateFilesAreLeftAlone) {
  StoreRun(false);
  const std::string before = base::ReadFile(state_dir_ + "/state.json").value();
  auto doc = Open();
  EXPECT_EQ(doc->Status().Phase, "idle");
  EXPECT_EQ(base::ReadFile(state_dir_ + "/state.json").value(), before);

  ASSERT_TRUE(base::WriteFileAtomic(state_dir_ + "/state.json", "{\"running\": tru").has_value());
  auto broken = Open();
  EXPECT_EQ(broken->Status().Phase, "idle");
  EXPECT_FALSE(broken->interrupted());
}

// A state file that is not one of ours counts as no earlier run, as a
// corrupt one does, and Open never waits on it.
TEST_F(StatusDocumentTest, HostileStateFilesCountAsNoEarlierRun) {
  // Each case replaces state.json with something that is not a document. A fifo with no writer
  // would block a plain open, so these cases pass only because readState refuses non-regular files
  // without waiting. The padded case goes past kMaxStateBytes (1 << 20) through its padding alone.
  const std::string path = state_dir_ + "/state.json";
  StoreRun(true);
  const std::string running = base::ReadFile(path).value();
  struct Case {
    std::string_view name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0640), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }},
      {"link to a fifo",
       [&] {
         ASSERT_EQ(::mkfifo(tmp_.Join("fifo").c_str(), 0640), 0);
         fs::create_symlink(tmp_.Join("fifo"), path);
       }},
      {"running document padded past 1 MiB",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(path, running + std::string(1 << 20, ' ')).has_value()); }},
      {"running document nested 65 deep",
       [&] {
         // The 64 arrays plus the enclosing object make 65 levels, one past the decoder's limit,
         // although the member itself is unknown and would otherwise be ignored.
         std::string deep = running;
         deep.insert(1, "\"future\": " + std::string(64, '[') + std::string(64, ']') + ",");
         ASSERT_TRUE(base::WriteFileAtomic(path, deep).has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove deletes a symlink itself rather than its target, and returns without error when
    // the path is absent, so every case starts from an empty slot.
    fs::remove(path);
    fs::remove(tmp_.Join("fifo"));
    c.plant();
    auto doc = Open();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Status().Phase, "idle");
    EXPECT_FALSE(doc->interrupted());
  }
}

// The stored running run becomes ABORTED in phase recovering with the interrupted error, keeps its
// rows and ended_at, and is persisted before Open returns. A matching endRecovery then sets phase
// aborted and appends the restoration error. No report.json appears, because only finish writes
// one.
TEST_F(StatusDocumentTest, InterruptedRunIsAbortedThenRestored) {
  StoreRun(true);
  auto doc = Open();
  ASSERT_TRUE(doc->interrupted());
  Status s = doc->Status();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Result, "ABORTED");
  EXPECT_EQ(s.Phase, "recovering");
  EXPECT_EQ(s.Error, "previous test was interrupted; safe outputs are being restored");
  EXPECT_EQ(RowOf(s, "rpi").State, "PASS") << "rows keep their states";
  EXPECT_EQ(s.EndedAt, base::Time(2s)) << "times stay as stored";
  EXPECT_EQ(Stored(), s) << "written at once";

  doc->endRecovery("1700000000000000000", base::Error::New("relay board unavailable"));
  s = doc->Status();
  EXPECT_EQ(s.Phase, "aborted");
  EXPECT_EQ(s.Error,
            "previous test was interrupted; safe outputs are being restored; restoration: relay board unavailable");
  EXPECT_EQ(Stored(), s);
  EXPECT_FALSE(fs::exists(state_dir_ + "/runs/1700000000000000000/report.json")) << "no report for it";
}

// Replace installs run 1800000000000000000, so endRecovery for the old id finds another LocalRunID
// and returns without touching the phase or the file.
TEST_F(StatusDocumentTest, RestorationAfterANewStartChangesNothing) {
  StoreRun(true);
  auto doc = Open();
  doc->Replace(startStatus("1800000000000000000", LoadedProfile{DefaultProfile(), "x"}, base::Time(9s)));
  doc->endRecovery("1700000000000000000", std::nullopt);
  EXPECT_EQ(doc->Status().Phase, "starting");
  EXPECT_EQ(Stored().LocalRunID, "1800000000000000000");
}

// Both sending_power_* phases activate the sending_power row and light_covered activates light,
// through RowOfPhase's prefix mapping; the other phases name their row directly. One document is
// reused, so rows activated by earlier cases stay ACTIVE.
TEST_F(StatusDocumentTest, PhasesNameTheirRows) {
  auto doc = Open();
  struct Case {
    std::string_view phase, prompt, row;
  };
  const Case cases[] = {
      {"door", "OPEN DOOR", "door"},
      {"fans", "FAN 100%", "fans"},
      {"sending_power_mc300", "POWER SCREEN OFF (MC30)", "sending_power"},
      {"sending_power_relay", "POWER SCREEN OFF (RELAY BOARD)", "sending_power"},
      {"light_covered", "COVER LIGHT SENSORS", "light"},
      {"vibration", "HIT PYLAR", "vibration"},
  };
  for (const auto& c : cases) {
    doc->setPhase(c.phase, c.prompt);
    Status s = doc->Status();
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.Prompt, c.prompt);
    const Row& row = RowOf(s, c.row);
    EXPECT_EQ(row.State, "ACTIVE") << c.phase;
    EXPECT_EQ(row.Detail, c.prompt) << c.phase;
    EXPECT_TRUE(row.Active) << c.phase;
    EXPECT_EQ(Stored(), s) << "every change is written";
  }
  // A phase without a row changes only phase and prompt.
  Status before = doc->Status();
  // No row has the id "starting", so only phase and prompt change, and the rows left ACTIVE above
  // stay equal.
  doc->setPhase("starting", "");
  Status after = doc->Status();
  EXPECT_EQ(after.Rows, before.Rows);
  EXPECT_EQ(after.Phase, "starting");
}

// setRow with an unknown id changes no row but still stamps and writes; the one-second clock makes
// the new updated_at strictly greater than the previous one.
TEST_F(StatusDocumentTest, RowsStepsAndSerial) {
  auto doc = Open();
  doc->setRow("fans", "FAIL", "no RPM", false);
  base::Time stamp = doc->Status().UpdatedAt;
  doc->setRow("no-such-row", "PASS", "x", true);
  Status s = doc->Status();
  EXPECT_GT(s.UpdatedAt, stamp) << "an unknown id still stamps";
  EXPECT_EQ(Stored(), s);
  EXPECT_EQ(RowOf(s, "fans").State, "FAIL");

  doc->record(StepRecord{"rpi", base::Time(1s), base::Time(2s), true, false, "", {{"cpu_percent", 3.0}}});
  doc->recordSerial("12345678");
  s = doc->Status();
  ASSERT_EQ(s.Steps.size(), 1u);
  EXPECT_EQ(s.Serial, "12345678");
  EXPECT_EQ(RowOf(s, "serial").State, "PASS");
  EXPECT_EQ(RowOf(s, "serial").Detail, "SN 12345678");
}

// Sixty-one frames are added in order. Once the list passes kMaxPhotos (60), the oldest are cut
// from the front, which leaves frames 1 to 60.
TEST_F(StatusDocumentTest, PhotosKeepTheNewestSixtyAndMoveRepeatsToTheEnd) {
  auto doc = Open();
  doc->Replace(startStatus("42", LoadedProfile{DefaultProfile(), "x"}, base::Time(1s)));
  const std::string photos = doc->photosDir();
  EXPECT_EQ(photos, state_dir_ + "/runs/42/photos");
  EXPECT_EQ(ModeOf(photos), 0750u);
  auto frame = [&](int i) { return photos + "/frame-" + std::to_string(i) + ".jpg"; };
  for (int i = 0; i < 61; ++i) {
    std::ofstream(frame(i)) << "jpeg " << i;
    doc->addPhoto(frame(i));
  }
  Status s = doc->Status();
  ASSERT_EQ(s.Photos.size(), 60u);
  EXPECT_EQ(s.Photos.front().Path, frame(1));
  EXPECT_EQ(s.Photos.back().Path, frame(60));
  EXPECT_EQ(s.Photos.back().SHA256, base::Sha256Hex("jpeg 60"));

  // Adding a known path again erases its old record and appends a new one with the new hash: 59
  // plus 1 keeps 60 records, with frame 5 last and present only once. An unreadable path is
  // dropped before the lock and changes nothing.
  std::ofstream(frame(5)) << "rewritten";
  doc->addPhoto(frame(5));
  doc->addPhoto(photos + "/missing.jpg");
  s = doc->Status();
  ASSERT_EQ(s.Photos.size(), 60u);
  EXPECT_EQ(s.Photos.back().Path, frame(5));
  EXPECT_EQ(s.Photos.back().SHA256, base::Sha256Hex("rewritten"));
  EXPECT_EQ(std::count_if(s.Photos.begin(), s.Photos.end(), [&](const auto& p) { return p.Path == frame(5); }), 1);
}

// finish sets the phase to the result and keeps the prompt, the rows and, when no error is given,
// the earlier error text. report.json is the same encoding as state.json, both have mode 0640, and
// no .tmp file remains.
TEST_F(StatusDocumentTest, FinishWritesStateAndAWholeReport) {
  auto doc = Open();
  doc->Replace(startStatus("77", LoadedProfile{DefaultProfile(), "x"}, base::Time(1s)));
  doc->setPhase("fans", "FAN 100%");
  doc->finish("FAIL", base::Error::New("fans did not reach required PWM/RPM"));
  Status s = doc->Status();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Result, "FAIL");
  EXPECT_EQ(s.Phase, "FAIL");
  EXPECT_EQ(s.Prompt, "FAN 100%") << "a prompt is never cleared";
  EXPECT_EQ(s.Error, "fans did not reach required PWM/RPM");
  EXPECT_EQ(RowOf(s, "fans").State, "ACTIVE") << "shows where the run stopped";
  EXPECT_FALSE(base::IsZero(s.EndedAt));
  EXPECT_EQ(Stored(), s);

  const std::string report = state_dir_ + "/runs/77/report.json";
  EXPECT_EQ(base::ReadFile(report).value(), EncodeStatus(s));
  EXPECT_EQ(ModeOf(report), 0640u);
  EXPECT_EQ(ModeOf(state_dir_ + "/state.json"), 0640u);
  EXPECT_FALSE(fs::exists(report + ".tmp"));
  EXPECT_FALSE(fs::exists(state_dir_ + "/state.json.tmp"));

  // Without an error the earlier text stays.
  doc->finish("ABORTED", std::nullopt);
  EXPECT_EQ(doc->Status().Error, "fans did not reach required PWM/RPM");
}

// A directory at state.json.tmp makes the atomic write fail. setRow neither reports nor keeps the
// failure, and the next change writes the whole document, including the earlier rpi row.
TEST_F(StatusDocumentTest, FailedWritesAreSilentAndRetriedByTheNextChange) {
  auto doc = Open();
  // A directory in the way of the temporary name makes every write fail.
  fs::create_directory(state_dir_ + "/state.json.tmp");
  doc->setRow("rpi", "PASS", "", false);
  EXPECT_FALSE(fs::exists(state_dir_ + "/state.json"));
  fs::remove(state_dir_ + "/state.json.tmp");
  doc->setRow("network", "PASS", "", false);
  EXPECT_EQ(RowOf(Stored(), "rpi").State, "PASS");
}

// Status() returns a value, so later changes to the document never reach a copy taken before them.
TEST_F(StatusDocumentTest, CopiesShareNothing) {
  auto doc = Open();
  Status copy = doc->Status();
  doc->setRow("rpi", "PASS", "x", false);
  EXPECT_EQ(RowOf(copy, "rpi").State, "PENDING");
}

// Every write goes through disk. The document is destroyed before disk.PowerCut(), and afterwards
// state.json, an identical report.json and the photos directory must all still be readable.
TEST_F(StatusDocumentTest, StateAndReportSurviveAPowerCut) {
  testutil::PowerCutFileSystem disk(tmp_.path());
  std::string run_id;
  {
    // value() on a failed Open throws, which ends the test.
    auto doc = StatusDocument::Open(state_dir_, Clock(), &disk).value();
    doc->Replace(startStatus("1700000000000000000",
                             LoadedProfile{DefaultProfile(), std::string(64, 'e')}, base::Time(1s)));
    doc->setRow("serial", "PASS", "SN 1", false);
    doc->finish("PASS", std::nullopt);
    run_id = doc->Status().LocalRunID;
    (void)doc->photosDir();
  }
  disk.PowerCut();

  const Status s = Stored();
  EXPECT_EQ(s.Result, "PASS");
  EXPECT_EQ(RowOf(s, "serial").State, "PASS");
  auto report = base::ReadFile(state_dir_ + "/runs/" + run_id + "/report.json");
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_EQ(*report, base::ReadFile(state_dir_ + "/state.json").value());
  EXPECT_TRUE(fs::is_directory(state_dir_ + "/runs/" + run_id + "/photos"));
}

}  // namespace
}  // namespace pylar::manufacturingtest
