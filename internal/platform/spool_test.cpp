#include "internal/platform/spool.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/platform/test_util.h"
#include "internal/testutil/power_cut_fs.h"

namespace pylar::platform {
namespace {

namespace fs = std::filesystem;
using testing::Heartbeat;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

void WriteFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::WriteFileAtomic(path, data).has_value()) << path;
}

class SpoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Spool> Open(std::int64_t max = 100) {
    auto s = NewSpool(dir_, max);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  // Takes a number and stores a heartbeat under it.
  std::uint64_t AddOne(Spool& s) {
    std::uint64_t seq = s.NextSeq();
    EXPECT_TRUE(s.Add(Heartbeat("cab-1", seq)).has_value());
    return seq;
  }
  std::vector<std::uint64_t> Seqs(Spool& s, std::int64_t n = 0) {
    auto entries = s.Pending(n);
    EXPECT_TRUE(entries.has_value());
    std::vector<std::uint64_t> out;
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.Seq);
    }
    return out;
  }

  testing::TempDir tmp_;
  const std::string dir_ = tmp_.Join("state/spool");
};

TEST_F(SpoolTest, FirstMessageInNewDirectory) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(s->NextSeq(), 1u);
  Message m = Heartbeat("cab-1", 1);
  ASSERT_TRUE(s->Add(m).has_value());

  const std::string path = dir_ + "/00000000000000000001.json";
  EXPECT_EQ(base::ReadFile(path).value(), EncodeMessage(m));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(base::ReadFile(dir_ + "/.sequence").value(), "1");
  EXPECT_EQ(ModeOf(dir_ + "/.sequence"), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto entries = s->Pending(0);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Seq, 1u);
  EXPECT_EQ((*entries)[0].Path, path);
  EXPECT_EQ((*entries)[0].Msg, m);
  EXPECT_EQ(s->Len().value(), 1);
}

TEST_F(SpoolTest, CounterRecovery) {
  struct Case {
    const char* name;
    std::optional<std::string> sequence;  // content of .sequence, none: no file
    std::uint64_t highest_entry;          // 0: no entries
    std::uint64_t want_next;
  };
  const Case cases[] = {
      {"empty", std::nullopt, 0, 1},
      {"newline after number", "41\n", 0, 42},
      {"sequence above entries", "100", 17, 101},
      {"unreadable sequence", "garbage", 17, 18},
      {"entries above sequence", "5", 17, 18},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    if (c.sequence) WriteFile(tmp.Join(".sequence"), *c.sequence);
    for (std::uint64_t seq = 1; seq <= c.highest_entry; ++seq) {
      WriteFile(tmp.Join(EntryName(seq)), EncodeMessage(Heartbeat("cab-1", seq)));
    }
    auto s = NewSpool(tmp.path(), 0);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ((*s)->NextSeq(), c.want_next) << c.name;
  }
}

TEST_F(SpoolTest, RestartResumesAboveEverythingStored) {
  {
    auto s = Open();
    for (int i = 0; i < 3; ++i) AddOne(*s);
    auto first = s->Pending(1).value();
    ASSERT_TRUE(s->Ack(first).has_value());
  }
  fs::remove(dir_ + "/.sequence");
  auto s = Open();
  EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(s->NextSeq(), 4u);
}

TEST_F(SpoolTest, PrunesOldestAboveMax) {
  auto s = Open(3);
  for (int i = 0; i < 4; ++i) AddOne(*s);
  EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_FALSE(fs::exists(dir_ + "/" + EntryName(1)));

  EXPECT_EQ(Open(0)->Max(), 5000);
  EXPECT_EQ(Open(-3)->Max(), 5000);
}

TEST_F(SpoolTest, PendingLimitsAndDropsUndecodableEntries) {
  auto s = Open();
  for (int i = 0; i < 3; ++i) AddOne(*s);
  WriteFile(dir_ + "/" + EntryName(1), "{broken");
  EXPECT_EQ(Seqs(*s, 2), (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(fs::exists(dir_ + "/" + EntryName(1)));
  EXPECT_EQ(Seqs(*s, 0), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(Seqs(*s, -1), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(Seqs(*s, 10), (std::vector<std::uint64_t>{2, 3}));
}

// What is not a small regular file is no message: it is deleted and
// logged once with its name, never read through, and the messages after it
// still come out.
TEST_F(SpoolTest, EntriesThatAreNoFilesAreDropped) {
  auto logs = std::make_shared<base::MemoryLogWriter>();
  fs::create_directories(dir_);
  const std::string target = tmp_.Join("outside.json");
  WriteFile(target, EncodeMessage(Heartbeat("cab-1", 1)));
  ASSERT_EQ(::symlink("/dev/zero", (dir_ + "/.sequence").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/" + EntryName(1)).c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir_ + "/" + EntryName(2)).c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/" + EntryName(3)).c_str()), 0);
  WriteFile(dir_ + "/" + EntryName(4), std::string((1 << 20) + 70 * 1024, ' '));
  WriteFile(dir_ + "/" + EntryName(5), EncodeMessage(Heartbeat("cab-1", 5)));

  auto s = NewSpool(dir_, 100, base::Logger(logs, {}));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->NextSeq(), 6u);  // the linked ".sequence" reads as 0
  EXPECT_EQ(Seqs(**s), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(Seqs(**s), (std::vector<std::uint64_t>{5}));
  for (int seq = 1; seq <= 4; ++seq) {
    const std::string name = EntryName(seq);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/" + name))) << name;
    std::size_t lines = 0;
    for (const std::string& line : logs->Lines()) {
      lines += line.find("deleted undecodable spool entry") != std::string::npos &&
               line.find(name) != std::string::npos;
    }
    EXPECT_EQ(lines, 1u) << name;
  }
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(SpoolTest, OrderIsByNumberNotByName) {
  auto s = Open();
  // Hand-written names without the leading zeros still count as entries.
  WriteFile(dir_ + "/10.json", EncodeMessage(Heartbeat("cab-1", 10)));
  WriteFile(dir_ + "/9.json", EncodeMessage(Heartbeat("cab-1", 9)));
  WriteFile(dir_ + "/" + EntryName(11), EncodeMessage(Heartbeat("cab-1", 11)));
  EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{9, 10, 11}));
}

TEST_F(SpoolTest, ForeignNamesAreNeverTouched) {
  auto s = Open(1);
  const std::vector<std::string> foreign = {"abc.json", "7.json.tmp", ".json", "-1.json",
                                            "+2.json", "18446744073709551616.json", "notes.txt"};
  for (const auto& name : foreign) WriteFile(dir_ + "/" + name, "{}");
  fs::create_directory(dir_ + "/5.json");
  for (int i = 0; i < 3; ++i) AddOne(*s);  // prunes down to one entry

  EXPECT_EQ(s->Len().value(), 1);
  auto entries = s->Pending(0).value();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(s->Ack(entries).has_value());
  EXPECT_EQ(s->Len().value(), 0);
  for (const auto& name : foreign) EXPECT_TRUE(fs::exists(dir_ + "/" + name)) << name;
  EXPECT_TRUE(fs::is_directory(dir_ + "/5.json"));
  EXPECT_TRUE(fs::exists(dir_ + "/.sequence"));
}

TEST_F(SpoolTest, OpenRemovesTemporariesLeftByACrash) {
  fs::create_directories(dir_);
  // What a process killed in the middle of Add or NextSeq leaves behind.
  WriteFile(dir_ + "/" + EntryName(41) + ".tmp", "{\"pylar_id\":");
  WriteFile(dir_ + "/.sequence.tmp", "4");
  WriteFile(dir_ + "/.sequence", "42");
  WriteFile(dir_ + "/7.json.tmp", "{}");  // not a name the spool writes
  fs::create_directory(dir_ + "/" + EntryName(9) + ".tmp");

  auto s = Open();
  EXPECT_FALSE(fs::exists(dir_ + "/" + EntryName(41) + ".tmp"));
  EXPECT_FALSE(fs::exists(dir_ + "/.sequence.tmp"));
  EXPECT_TRUE(fs::exists(dir_ + "/7.json.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/" + EntryName(9) + ".tmp"));
  EXPECT_EQ(s->NextSeq(), 43u);
  EXPECT_EQ(s->Len().value(), 0);
}

TEST_F(SpoolTest, AckToleratesMissingFilesAndStopsAtFirstFailure) {
  auto s = Open();
  for (int i = 0; i < 3; ++i) AddOne(*s);
  auto entries = s->Pending(0).value();
  fs::remove(entries[0].Path);
  // The second entry's file cannot be removed: it became a directory.
  fs::remove(entries[1].Path);
  fs::create_directories(entries[1].Path + "/x");
  auto acked = s->Ack(entries);
  ASSERT_FALSE(acked.has_value());
  EXPECT_EQ(acked.error().Message().rfind("ack spool entry: remove " + entries[1].Path + ": ", 0),
            0u)
      << acked.error().Message();
  EXPECT_TRUE(fs::exists(entries[2].Path));

  fs::remove_all(entries[1].Path);
  EXPECT_TRUE(s->Ack(entries).has_value());
  EXPECT_EQ(s->Len().value(), 0);
}

TEST_F(SpoolTest, NullCardListReadsBackAsEmptyList) {
  auto s = Open();
  WriteFile(dir_ + "/" + EntryName(1),
            R"({"pylar_id":"cab-1","seq":1,"kind":"telemetry","at":"2026-03-01T12:30:05Z",)"
            R"("agent_version":"v","readings":{"mode":"serial","healthy":false,)"
            R"("read_at":"2026-03-01T12:30:05Z","serial_number":null,"led_controllers":[{)"
            R"("id":"n","model":"","required":false,"healthy":false,)"
            R"("receiving_cards":{"expected":2,"cards":null}}]}})");
  auto entries = s->Pending(0).value();
  ASSERT_EQ(entries.size(), 1u);
  const auto& rc = entries[0].Msg.Readings->LEDControllers[0].ReceivingCards;
  ASSERT_TRUE(rc.has_value());
  EXPECT_TRUE(rc->Cards.empty());
  EXPECT_NE(EncodeMessage(entries[0].Msg).find(R"("cards":[])"), std::string::npos);
}

TEST_F(SpoolTest, WriteFailuresNameTheStep) {
  auto s = Open();
  // A directory in the way of the temporary name stops the write.
  fs::create_directory(dir_ + "/" + EntryName(1) + ".tmp");
  auto added = s->Add(Heartbeat("cab-1", 1));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Message().rfind("write spool entry: open ", 0), 0u)
      << added.error().Message();

  // A non-empty directory in the way of the final name stops the rename.
  fs::create_directories(dir_ + "/" + EntryName(2) + "/x");
  added = s->Add(Heartbeat("cab-1", 2));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Message().rfind("commit spool entry: rename ", 0), 0u)
      << added.error().Message();
  EXPECT_FALSE(fs::exists(dir_ + "/" + EntryName(2) + ".tmp"));
}

TEST_F(SpoolTest, CreateDirFailure) {
  WriteFile(tmp_.Join("file"), "x");
  auto s = NewSpool(tmp_.Join("file/spool"), 10);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "create spool dir: mkdir " + tmp_.Join("file") + ": not a directory");
}

// Removal fails for chosen paths, as on a file system that refuses it.
class StubbornSpool : public Spool {
 public:
  StubbornSpool(std::string dir, std::int64_t max, base::Logger log)
      : Spool(std::move(dir), max, std::move(log)) {}
  using Spool::Open;
  std::set<std::string> stuck;

 protected:
  int RemoveFile(const std::string& path) override {
    if (stuck.count(path) > 0) return EPERM;
    return Spool::RemoveFile(path);
  }
};

TEST_F(SpoolTest, CommittedEntryIsASuccessEvenWhenPruningFails) {
  fs::create_directories(dir_);
  auto writer = std::make_shared<base::MemoryLogWriter>();
  StubbornSpool s(dir_, 2, base::Logger(writer, {}));
  ASSERT_TRUE(s.Open().has_value());
  AddOne(s);
  AddOne(s);
  s.stuck.insert(dir_ + "/" + EntryName(1));

  std::uint64_t seq = s.NextSeq();
  auto added = s.Add(Heartbeat("cab-1", seq));
  EXPECT_TRUE(added.has_value());  // the message is stored; do not store it again
  EXPECT_EQ(Seqs(s), (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_EQ(writer->Lines().size(), 1u);
  const std::string line = writer->Lines()[0];
  EXPECT_NE(line.find("level=ERROR msg=\"failed to prune spool\""), std::string::npos) << line;
  EXPECT_NE(line.find("prune spool: remove " + dir_ + "/" + EntryName(1) +
                      ": operation not permitted"),
            std::string::npos)
      << line;

  // Once removal works again the next Add catches up.
  s.stuck.clear();
  AddOne(s);
  EXPECT_EQ(Seqs(s), (std::vector<std::uint64_t>{3, 4}));
}

// A spool whose warning limit runs on a clock the test moves.
class ClockedSpool : public Spool {
 public:
  ClockedSpool(std::string dir, std::int64_t max, base::Logger log)
      : Spool(std::move(dir), max, std::move(log)) {}
  using Spool::Open;
  base::RateLimitedLog::Clock::time_point now{};

 protected:
  base::RateLimitedLog::Clock::time_point Now() const override { return now; }
};

TEST_F(SpoolTest, FullSpoolWarnsOfWhatItDropsAFewTimesAMinuteWithTheCount) {
  fs::create_directories(dir_);
  auto writer = std::make_shared<base::MemoryLogWriter>();
  ClockedSpool s(dir_, 3, base::Logger(writer, {}));
  ASSERT_TRUE(s.Open().has_value());
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& l : writer->Lines()) {
      if (l.find("msg=\"spool full, dropped oldest undelivered messages\"") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  };
  for (int i = 0; i < 3; ++i) AddOne(s);
  EXPECT_TRUE(warnings().empty());  // full, nothing dropped yet

  // One message dropped per Add: the first lines pass, the rest are counted.
  for (int i = 0; i < 3 + 4; ++i) AddOne(s);
  auto lines = warnings();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSpoolFullWarningBurst));
  for (const auto& l : lines) {
    EXPECT_NE(l.find("level=WARN "), std::string::npos) << l;
    EXPECT_NE(l.find("count=1 max=3"), std::string::npos) << l;
  }
  EXPECT_EQ(Seqs(s), (std::vector<std::uint64_t>{8, 9, 10}));

  // A period later the next line carries every message dropped meanwhile.
  s.now += kSpoolFullWarningPeriod;
  AddOne(s);
  lines = warnings();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSpoolFullWarningBurst) + 1);
  EXPECT_NE(lines.back().find("count=5 max=3"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("dropped=4"), std::string::npos) << lines.back();

  // Several at once: a spool reopened with a lower maximum.
  auto writer2 = std::make_shared<base::MemoryLogWriter>();
  ClockedSpool smaller(dir_, 1, base::Logger(writer2, {}));
  ASSERT_TRUE(smaller.Open().has_value());
  AddOne(smaller);
  ASSERT_EQ(writer2->Lines().size(), 1u);
  EXPECT_NE(writer2->Lines()[0].find("count=3 max=1"), std::string::npos) << writer2->Lines()[0];
}

TEST_F(SpoolTest, RemovedDirectoryIsMadeAgainAtTheNextAdd) {
  auto writer = std::make_shared<base::MemoryLogWriter>();
  auto s = NewSpool(dir_, 100, base::Logger(writer, {})).value();
  AddOne(*s);
  fs::remove_all(tmp_.Join("state"));

  const std::uint64_t seq = AddOne(*s);
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(ModeOf(dir_), 0755u);
  EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(base::ReadFile(dir_ + "/.sequence").value(), "2");
  ASSERT_EQ(writer->Lines().size(), 1u);
  EXPECT_NE(writer->Lines()[0].find("spool directory was gone; made it again"), std::string::npos);
  // A restart goes on from there.
  s.reset();
  EXPECT_EQ(Open()->NextSeq(), 3u);
}

// The power goes at chosen moments; the file system keeps only what was
// synchronised.
class SpoolPowerCutTest : public SpoolTest {
 protected:
  std::shared_ptr<Spool> OpenCut() {
    auto s = NewSpool(dir_, 100, {}, &disk_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  void Deliver(Spool& s, std::int64_t n) {
    auto batch = s.Pending(n);
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE(s.Ack(*batch).has_value());
  }

  testutil::PowerCutFileSystem disk_{tmp_.path()};
};

TEST_F(SpoolPowerCutTest, EveryStoredEntryComesBackWhole) {
  std::vector<Message> stored;
  {
    auto s = OpenCut();
    for (int i = 0; i < 6; ++i) {
      const std::uint64_t seq = AddOne(*s);
      stored.push_back(Heartbeat("cab-1", seq));
    }
    Deliver(*s, 2);
    (void)s->NextSeq();  // taken for a message the power cut stopped
  }
  disk_.PowerCut();

  auto s = OpenCut();
  auto entries = s->Pending(0);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::uint64_t> seqs;
  for (const auto& e : *entries) {
    seqs.push_back(e.Seq);
    EXPECT_EQ(e.Msg, stored[e.Seq - 1]);
  }
  // Deleting is not synchronised: a delivered entry may come back, to be
  // delivered again; every undelivered one is there.
  ASSERT_GE(seqs.size(), 4u);
  EXPECT_EQ(std::vector<std::uint64_t>(seqs.end() - 4, seqs.end()),
            (std::vector<std::uint64_t>{3, 4, 5, 6}));
  EXPECT_GT(s->NextSeq(), 6u);
}

TEST_F(SpoolPowerCutTest, NoNumberIsHandedOutTwice) {
  std::uint64_t last = 0;
  {
    auto s = OpenCut();
    for (int i = 0; i < 3; ++i) last = AddOne(*s);
    Deliver(*s, 0);
    // The file system writes the directory's metadata on its own (as a
    // journal commit does): the deletions are kept, so only ".sequence"
    // remembers the numbers.
    ASSERT_EQ(disk_.SyncDir(dir_), 0);
  }
  disk_.PowerCut();
  auto s = OpenCut();
  EXPECT_EQ(s->Len().value(), 0);
  EXPECT_EQ(s->NextSeq(), last + 1);
}

TEST_F(SpoolPowerCutTest, RemadeDirectorySurvives) {
  {
    auto s = OpenCut();
    AddOne(*s);
    fs::remove_all(dir_);
    AddOne(*s);
  }
  disk_.PowerCut();
  auto s = OpenCut();
  EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(s->NextSeq(), 3u);
}

// The disk is full, read-only or failing for chosen calls.
class SpoolFailingDiskTest : public SpoolTest {
 protected:
  std::shared_ptr<Spool> OpenOnDisk() {
    auto s = NewSpool(dir_, 100, base::Logger(logs_, {}), &disk_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  void DeliverAll(Spool& s) {
    auto batch = s.Pending(0);
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE(s.Ack(*batch).has_value());
  }

  testutil::FailingFileSystem disk_;
  std::shared_ptr<base::MemoryLogWriter> logs_ = std::make_shared<base::MemoryLogWriter>();
};

// A number that was stored, delivered and deleted is never handed out
// again after a restart, whatever ".sequence" could not be told in time.
TEST_F(SpoolFailingDiskTest, NoDeliveredNumberIsHandedOutAgain) {
  struct Case {
    const char* name;
    std::optional<std::string> sequence;  // ".sequence" before the start
    std::uint64_t stored = 0;             // entries 1 to this before the start
    // Stores messages on the open spool; returns the last number stored.
    std::function<std::uint64_t(Spool&)> store;
  };
  const Case cases[] = {
      {"counter write failed, space back for the entry", std::nullopt, 0,
       [this](Spool& s) {
         AddOne(s);
         testing::FillDisk(disk_);
         const std::uint64_t seq = s.NextSeq();
         disk_.Clear();  // a delivery freed some space
         EXPECT_TRUE(s.Add(Heartbeat("cab-1", seq)).has_value());
         return seq;
       }},
      {"counter behind the stored entries at the start", "5", 17,
       [](Spool&) { return std::uint64_t{17}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.sequence) WriteFile(dir_ + "/.sequence", *c.sequence);
    for (std::uint64_t seq = 1; seq <= c.stored; ++seq) {
      WriteFile(dir_ + "/" + EntryName(seq), EncodeMessage(Heartbeat("cab-1", seq)));
    }
    std::uint64_t last = 0;
    {
      auto s = OpenOnDisk();
      ASSERT_TRUE(s);
      last = c.store(*s);
      DeliverAll(*s);
      EXPECT_EQ(s->Len().value(), 0);
    }
    EXPECT_EQ(base::ReadFile(dir_ + "/.sequence").value_or(""), std::to_string(last));
    EXPECT_EQ(OpenOnDisk()->NextSeq(), last + 1);
  }
}

// The counter cannot be brought up to the entry's number: the entry is not
// stored either, so its number never leaves the cabinet.
TEST_F(SpoolFailingDiskTest, EntryWaitsForItsCounter) {
  auto s = OpenOnDisk();
  testing::FillDisk(disk_);
  const std::uint64_t seq = s->NextSeq();
  disk_.Clear();
  disk_.Fail(testutil::FsCall::kRename, EIO, ".sequence");  // it cannot take its new number
  auto added = s->Add(Heartbeat("cab-1", seq));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Message().rfind("write spool entry: rename " + dir_ + "/.sequence.tmp", 0),
            0u)
      << added.error().Message();
  EXPECT_EQ(s->Len().value(), 0);

  disk_.Pass(testutil::FsCall::kRename);
  ASSERT_TRUE(s->Add(Heartbeat("cab-1", seq)).has_value());
  EXPECT_EQ(base::ReadFile(dir_ + "/.sequence").value_or(""), std::to_string(seq));
}

// Once the entry has its name, a directory sync that fails does not make
// it lost: the write is a success and the entry is there.
TEST_F(SpoolFailingDiskTest, FailedDirectorySyncAfterTheRenameStoresTheEntry) {
  auto s = OpenOnDisk();
  disk_.Fail(testutil::FsCall::kSyncDir, EIO);
  const std::uint64_t seq = s->NextSeq();
  auto added = s->Add(Heartbeat("cab-1", seq));
  EXPECT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_GE(disk_.Failures(testutil::FsCall::kSyncDir), 1);
  EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{seq}));
  EXPECT_NE(logs_->Text().find("level=WARN msg=\"sync of directory after rename failed\" path=" +
                               dir_ + "/" + EntryName(seq)),
            std::string::npos)
      << logs_->Text();
}

// ".sequence" behind the stored entries at the start (lost, damaged or
// left behind) on a full disk: the delivered entries below the highest go
// and free their space, the highest waits until the counter can be written,
// and no delivered number is handed out again, across restarts too.
TEST_F(SpoolFailingDiskTest, FullDiskWithTheCounterBehindFreesTheLowerEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> sequence;  // ".sequence" before the start
  };
  const Case cases[] = {
      {"counter behind", "2"},
      {"counter removed", std::nullopt},
      {"counter damaged", "garbage"},
  };
  const std::string counter = dir_ + "/.sequence";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.Clear();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.sequence) WriteFile(counter, *c.sequence);
    for (std::uint64_t seq = 3; seq <= 17; ++seq) {
      WriteFile(dir_ + "/" + EntryName(seq), EncodeMessage(Heartbeat("cab-1", seq)));
    }
    std::vector<Entry> delivered;
    {
      auto s = OpenOnDisk();
      ASSERT_TRUE(s);
      testing::FillDisk(disk_);
      delivered = s->Pending(0).value();
      ASSERT_EQ(delivered.size(), 15u);
      auto acked = s->Ack(delivered);
      ASSERT_FALSE(acked.has_value());
      EXPECT_NE(acked.error().Message().find(".sequence"), std::string::npos)
          << acked.error().Message();
      EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{17}));
      // Still full: nothing new is stored, and no number is given twice.
      const std::uint64_t seq = s->NextSeq();
      EXPECT_EQ(seq, 18u);
      EXPECT_FALSE(s->Add(Heartbeat("cab-1", seq)).has_value());
      EXPECT_FALSE(s->Ack(delivered).has_value());
    }
    // A restart on the disk that is still full: the highest entry keeps
    // the numbers below it used.
    std::uint64_t last = 0;
    {
      auto s = OpenOnDisk();
      ASSERT_TRUE(s);
      EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{17}));
      EXPECT_EQ(s->NextSeq(), 18u);
      disk_.Clear();  // space is back
      last = AddOne(*s);
      EXPECT_EQ(last, 19u);
      EXPECT_EQ(base::ReadFile(counter).value_or(""), "19");
      ASSERT_TRUE(s->Ack(delivered).has_value());  // the highest goes now
      EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{19}));
      DeliverAll(*s);
      EXPECT_EQ(s->Len().value(), 0);
    }
    EXPECT_EQ(OpenOnDisk()->NextSeq(), last + 1);
  }
}

// The counter write that the deletion of the highest entry waits for fails
// at each of its steps: the entry stays, and goes once the write works.
TEST_F(SpoolFailingDiskTest, HighestEntryWaitsForEachStepOfItsCounterWrite) {
  const testutil::FsCall steps[] = {testutil::FsCall::kOpen, testutil::FsCall::kWrite,
                                    testutil::FsCall::kSync, testutil::FsCall::kRename};
  for (const auto step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    disk_.Clear();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteFile(dir_ + "/.sequence", "1");
    for (std::uint64_t seq = 2; seq <= 4; ++seq) {
      WriteFile(dir_ + "/" + EntryName(seq), EncodeMessage(Heartbeat("cab-1", seq)));
    }
    {
      auto s = OpenOnDisk();
      ASSERT_TRUE(s);
      disk_.Fail(step, ENOSPC, ".sequence");
      const auto delivered = s->Pending(0).value();
      EXPECT_FALSE(s->Ack(delivered).has_value());
      EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{4}));
      EXPECT_GE(disk_.Failures(step), 1);
    }
    EXPECT_EQ(OpenOnDisk()->NextSeq(), 5u);
    disk_.Clear();
    {
      auto s = OpenOnDisk();
      DeliverAll(*s);
      EXPECT_EQ(s->Len().value(), 0);
      EXPECT_EQ(base::ReadFile(dir_ + "/.sequence").value_or(""), "4");
    }
    EXPECT_EQ(OpenOnDisk()->NextSeq(), 5u);
  }
}

// An undecodable entry that is the highest on disk, above a counter that
// is behind, keeps the delivered numbers below it used: it is deleted only
// once the counter covers it.
TEST_F(SpoolFailingDiskTest, UndecodableHighestEntryWaitsForTheCounter) {
  fs::create_directories(dir_);
  WriteFile(dir_ + "/.sequence", "1");
  for (std::uint64_t seq = 2; seq <= 4; ++seq) {
    WriteFile(dir_ + "/" + EntryName(seq), EncodeMessage(Heartbeat("cab-1", seq)));
  }
  ASSERT_EQ(::mkfifo((dir_ + "/" + EntryName(9)).c_str(), 0600), 0);
  {
    auto s = OpenOnDisk();
    ASSERT_TRUE(s);
    testing::FillDisk(disk_);
    const auto delivered = s->Pending(0).value();
    ASSERT_EQ(delivered.size(), 3u);
    ASSERT_TRUE(s->Ack(delivered).has_value());  // below the highest on disk
    EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{}));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ + "/" + EntryName(9))));
  }
  EXPECT_EQ(OpenOnDisk()->NextSeq(), 10u);
  disk_.Clear();
  {
    auto s = OpenOnDisk();
    EXPECT_EQ(Seqs(*s), (std::vector<std::uint64_t>{}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/" + EntryName(9))));
    EXPECT_EQ(base::ReadFile(dir_ + "/.sequence").value_or(""), "9");
  }
  EXPECT_EQ(OpenOnDisk()->NextSeq(), 10u);
}

TEST_F(SpoolTest, PendingPassesOverTheNumbersToSkip) {
  auto s = Open();
  for (int i = 0; i < 5; ++i) AddOne(*s);
  auto entries = s->Pending(2, {1, 2, 4});
  ASSERT_TRUE(entries.has_value());
  std::vector<std::uint64_t> seqs;
  for (const auto& e : *entries) seqs.push_back(e.Seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(s->Len().value(), 5);
}

}  // namespace
}  // namespace pylar::platform
