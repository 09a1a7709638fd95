/*
 * Exercises the platform client end to end against a real spool in a temporary directory opened
 * over a filesystem layer that tests can make fail, full or read-only. Each test builds a client
 * with NewClient, runs Run on its own thread with a cancellable context, and stops it by canceling
 * and joining, which TearDown repeats so that an early assertion still ends the thread. Transports
 * stand in for the platform in different ways: a scripted one that records each call and can hold
 * or fail it, one that reports link state, one that times out above a capacity, and the HTTP
 * transport aimed at a fake platform, directly or through a slow link. Results are read from what
 * a transport recorded, the spool's entries, the parsed request bodies and the captured log lines.
 * Because sampling and delivery run on separate tasks, most checks poll with Eventually instead of
 * sleeping a fixed time.
 */
#include "internal/platform/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/platform/fake_platform.h"
#include "internal/platform/http_transport.h"
#include "internal/platform/slow_link.h"
#include "internal/platform/test_util.h"

namespace pylar::platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Heartbeat;

// Used as the store's id, the options' PylarID and the HTTP transport's device, so messages
// spooled under it are accepted; the refusal test spools some under another id.
constexpr char kDevice[] = "dev-1";

// Polls `pred` until it holds or `bound` passes.
bool Eventually(const std::function<bool()>& pred, milliseconds bound = seconds(5)) {
  // Measured on the steady clock, so a change of the wall clock neither shortens nor stretches the
  // bound.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // One last check after the bound, so a predicate that turned true during the final 1 ms sleep
  // still counts as met.
  return pred();
}

// A transport whose answers the test scripts, call by call.
class ScriptedTransport : public Transport {
 public:
  // One record per Send: the batch's sequence numbers, the context's deadline and whether the
  // context had already ended on entry, which the shutdown test uses to show the final flush gets
  // a fresh limit.
  struct Call {
    std::vector<std::uint64_t> seqs;
    std::optional<base::Context::Clock::time_point> deadline;
    bool ctx_done = false;
  };
  using Answer = std::function<base::Status(const std::vector<Message>&)>;

  std::string Name() const override { return "scripted"; }

  // Records the call, then while held polls every 1 ms until Release or the end of ctx; a held
  // call cut by ctx consumes no scripted answer. Otherwise the oldest queued answer decides the
  // result; with none, FailAll gives an error and the default is success. The answer runs after
  // the lock is released, so an answer may touch the spool or the transport without deadlocking on
  // mu_.
  base::Status Send(const base::Context& ctx, const std::vector<Message>& messages) override {
    Answer answer;
    {
      std::unique_lock lock(mu_);
      Call c;
      for (const auto& m : messages) c.seqs.push_back(m.Seq);
      // Taken before any hold, so the recorded deadline is the one the client set for this
      // exchange.
      c.deadline = ctx.Deadline();
      c.ctx_done = ctx.Done();
      calls_.push_back(std::move(c));
      cv_.notify_all();
      while (held_ && !ctx.Done()) cv_.wait_for(lock, milliseconds(1));
      // Cut while held, as a real exchange would be.
      if (held_) return base::Fail(ctx.Err().value_or(base::Canceled()));
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
      // FailAll only covers calls without a scripted answer; a queued answer still wins.
      if (!answer && fail_all_) return base::Fail(base::Error::New("platform unreachable"));
    }
    // An empty status tells the client every message of the batch was delivered.
    return answer ? answer(messages) : base::Status{};
  }

  // Fails every call that has no scripted answer: messages stay spooled.
  void FailAll(bool on) {
    std::lock_guard lock(mu_);
    fail_all_ = on;
  }

  // Answers are used first in, first out, one per call that is not held, so scripted outcomes
  // apply to calls in the order they arrive.
  void Then(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  // Makes Send block until Release.
  void Hold() {
    // Later calls, and one already waiting, stay in Send until Release or until their own context
    // ends.
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Returns a copy, so the test can inspect calls while the client keeps sending.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t CallCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::deque<Answer> answers_;
  bool held_ = false;
  bool fail_all_ = false;
};

// A transport that tells its link state, as MQTT does; Send fails while
// the link is down.
class LinkTransport : public Transport, public LinkState {
 public:
  std::string Name() const override { return "linked"; }
  // Counts every attempt, including those refused while disconnected, so a test can prove the
  // client sent nothing while the link was down.
  base::Status Send(const base::Context&, const std::vector<Message>& messages) override {
    std::lock_guard lock(mu_);
    ++sends_;
    if (!connected_) return base::Fail(base::Error::New("not connected"));
    delivered_ += messages.size();
    return {};
  }
  bool Connected() const override {
    std::lock_guard lock(mu_);
    return connected_;
  }
  // Counts each wait and blocks until connected or ctx ends; returns false only when ctx ended
  // first.
  bool WaitConnected(const base::Context& ctx) override {
    // The hook takes mu_ before notifying, so the end of ctx cannot fall between the predicate
    // check and the wait and be missed.
    base::DoneHook wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Counted before blocking, with a notify, so a test sees the client settle into exactly one
    // wait across many flush ticks.
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return connected_ || ctx.Done(); });
    return connected_;
  }
  // Wakes a client blocked in WaitConnected, which is how a reconnection delivers without another
  // flush tick.
  void SetConnected(bool on) {
    std::lock_guard lock(mu_);
    connected_ = on;
    cv_.notify_all();
  }
  std::size_t Sends() const {
    std::lock_guard lock(mu_);
    return sends_;
  }
  std::size_t Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::size_t Delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Starts down, so the first flush already finds the link down.
  bool connected_ = false;
  std::size_t sends_ = 0, waits_ = 0, delivered_ = 0;
};

// A link that carries at most `capacity` messages within the exchange
// limit: a larger batch runs out of time, as on a slow uplink.
class NarrowTransport : public Transport {
 public:
  explicit NarrowTransport(std::size_t capacity) : capacity_(capacity) {}
  std::string Name() const override { return "narrow"; }
  // Records each batch size; a batch above capacity fails with DeadlineExceeded as its cause and
  // delivers nothing. With capacity 10 the sizes 100, 50, 25 and 12 fail and 6 passes, the halving
  // the timeout test expects.
  base::Status Send(const base::Context&, const std::vector<Message>& messages) override {
    std::lock_guard lock(mu_);
    sizes_.push_back(messages.size());
    if (messages.size() > capacity_) {
      return base::Fail(base::Error::WithCause("post to platform: operation timed out",
                                               base::DeadlineExceeded()));
    }
    // Only a batch within capacity counts as delivered, so Delivered shows order and duplicates
    // across retries.
    for (const auto& m : messages) delivered_.push_back(m.Seq);
    return {};
  }
  // Returns the number of calls made before the change.
  std::size_t SetCapacity(std::size_t c) {
    // Returning the count of calls so far lets the test slice off the sizes sent after the change.
    std::lock_guard lock(mu_);
    capacity_ = c;
    return sizes_.size();
  }
  std::vector<std::size_t> Sizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::vector<std::uint64_t> Delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::vector<std::size_t> sizes_;
  std::vector<std::uint64_t> delivered_;
};

// A NovaStar controller that must answer and never did: one alert
// "novastar_never_reached" with instance "novastar:<id>", whatever the time.
core::NovaStarControllerState Unreached(std::string id) {
  core::NovaStarControllerState c;
  c.ID = std::move(id);
  // Only Required and LastError are set; the tests rely on this giving one open alert per
  // controller, its instance carrying the id.
  c.Required = true;
  c.LastError = "no answer";
  return c;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spool runs over disk_, so tests can make its writes, syncs or deletions fail; the same
    // directory is reopened later in some tests.
    auto s = NewSpool(tmp_.Join("spool"), 10000, {}, &disk_);
    ASSERT_TRUE(s.has_value());
    spool_ = *s;
  }
  // Stop cancels and joins; a std::thread still joinable at destruction would terminate the
  // process.
  void TearDown() override { Stop(); }

  // Hour-long timers mean that after the start heartbeat and start flush nothing fires unless a
  // test shortens that interval.
  Options Quiet() {
    Options o;
    o.PylarID = kDevice;
    o.AgentVersion = "20260914-v1";
    o.HeartbeatInterval = hours(1);
    o.TelemetryInterval = hours(1);
    o.FlushInterval = hours(1);
    o.AlertCheckInterval = hours(1);
    // The logger writes to the current log_, so a test that replaces log_ before calling Quiet
    // captures the new client's lines there.
    o.Log = base::Logger(log_, {});
    return o;
  }

  // The context is copied into the thread; cancel_ is kept for Stop. Assigning run_ while a
  // previous thread is still joinable would terminate, so a second Start must follow a Stop.
  void Start(std::shared_ptr<Transport> tx, Options o) {
    client_ = NewClient(store_, spool_, std::move(tx), std::move(o));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { client_->Run(ctx); });
  }
  void Stop() {
    // Safe to call more than once: canceling again has no effect on an ended run and the join is
    // skipped once done.
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
  }

  // Writes a heartbeat straight into the spool with the spool's next number, bypassing the client,
  // to build a backlog or add a message mid-run.
  std::uint64_t Store(const std::string& id) {
    Message m = Heartbeat(id, spool_->NextSeq());
    EXPECT_TRUE(spool_->Add(m).has_value());
    return m.Seq;
  }
  // An error is recorded as a failed expectation and an empty list is returned, so callers inside
  // Eventually keep polling.
  std::vector<Entry> Pending() {
    auto p = spool_->Pending(0);
    EXPECT_TRUE(p.has_value());
    return p ? *p : std::vector<Entry>{};
  }
  std::vector<Entry> Events() {
    std::vector<Entry> out;
    for (auto& e : Pending()) {
      if (e.Msg.Kind == kEvent) out.push_back(std::move(e));
    }
    return out;
  }
  // A line counts once however often the needle occurs in it; needles include key=value pairs to
  // pin the exact fields.
  std::size_t Lines(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : log_->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Replaces the whole controller list, so the next alert check compares against exactly these
  // controllers.
  void SetControllers(std::vector<core::NovaStarControllerState> cs) {
    store_->Update([&](core::Snapshot& s) {
      s.NovaStar.Enabled = true;
      s.NovaStar.Controllers = core::SharedList(std::move(cs));
    });
  }

  // Declared first so that it outlives the client and its connections.
  FakePlatform fake_;
  testing::TempDir tmp_;
  // Works as the system's until a test makes calls fail.
  testutil::FailingFileSystem disk_;
  // Shared with the logger; a test may swap in a fresh writer between runs.
  std::shared_ptr<base::MemoryLogWriter> log_ = std::make_shared<base::MemoryLogWriter>();
  std::shared_ptr<core::Store> store_ = core::NewStore(kDevice);
  std::shared_ptr<Spool> spool_;
  std::shared_ptr<Client> client_;
  // Empty until Start, which Stop checks before calling it.
  base::CancelFunc cancel_;
  std::thread run_;
};

// The sequence numbers of each request the fake received, in order.
std::vector<std::vector<std::uint64_t>> RequestSeqs(const FakePlatform& fake) {
  // Each request body is parsed as JSON and the "seq" of each entry under "messages" is read, in
  // request order.
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& r : fake.Requests()) {
    auto doc = nlohmann::json::parse(r.body);
    std::vector<std::uint64_t> seqs;
    for (const auto& m : doc["messages"]) seqs.push_back(m["seq"].get<std::uint64_t>());
    out.push_back(std::move(seqs));
  }
  return out;
}

// Inclusive at both ends: Range(1, 4) is {1, 2, 3, 4}; a `to` below `from` gives an empty list.
std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto s = from; s <= to; ++s) out.push_back(s);
  return out;
}

std::shared_ptr<HTTPTransport> HTTPTo(const FakePlatform& fake) {
  // A 10 s timeout, longer than any exchange these tests expect, so only the fake's answers decide
  // failures.
  HTTPClient c;
  c.Timeout = seconds(10);
  auto t = NewHTTPTransport(fake.URL(), kDevice, "tok", c);
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(ClientOptionsTest, ZeroValuesTakeDefaultsOthersStay) {
  // The directory is never touched, since NewClient does no input or output.
  auto spool = std::make_shared<Spool>("/nonexistent", 1, base::Logger{});
  auto c = NewClient(core::NewStore("x"), spool, std::make_shared<ScriptedTransport>(), {});
  const Options& d = c->InitialOptions();
  EXPECT_EQ(d.HeartbeatInterval, seconds(60));
  EXPECT_EQ(d.TelemetryInterval, seconds(60));
  EXPECT_EQ(d.FlushInterval, seconds(15));
  EXPECT_EQ(d.BatchSize, 100);
  EXPECT_EQ(d.StaleAfter, seconds(30));
  EXPECT_EQ(d.AlertCheckInterval, seconds(1));
  EXPECT_TRUE(d.Log.has_value());

  // Nonzero values are kept as given; AlertCheckInterval and StopLimit stay zero here and are not
  // checked.
  Options o;
  o.HeartbeatInterval = seconds(5);
  o.TelemetryInterval = seconds(7);
  o.FlushInterval = seconds(3);
  o.BatchSize = 9;
  o.StaleAfter = seconds(11);
  auto k = NewClient(core::NewStore("x"), spool, std::make_shared<ScriptedTransport>(), o);
  EXPECT_EQ(k->InitialOptions().HeartbeatInterval, seconds(5));
  EXPECT_EQ(k->InitialOptions().TelemetryInterval, seconds(7));
  EXPECT_EQ(k->InitialOptions().FlushInterval, seconds(3));
  EXPECT_EQ(k->InitialOptions().BatchSize, 9);
  EXPECT_EQ(k->InitialOptions().StaleAfter, seconds(11));
}

// ---- Delivery.

TEST_F(ClientTest, StartFlushSendsBacklogInFullBatchesOldestFirst) {
  // 250 stored plus the start heartbeat make 251: two full batches of 100 and one of 51, oldest
  // first.
  for (int i = 0; i < 250; ++i) Store(kDevice);
  Start(HTTPTo(fake_), Quiet());
  // The start heartbeat is number 251.
  ASSERT_TRUE(Eventually([&] { return fake_.Count() >= 3 && spool_->Len().value_or(-1) == 0; }));
  Stop();
  const auto seqs = RequestSeqs(fake_);
  // Exactly three: the shutdown flush finds an empty spool and sends no request.
  ASSERT_EQ(seqs.size(), 3u);
  EXPECT_EQ(seqs[0], Range(1, 100));
  EXPECT_EQ(seqs[1], Range(101, 200));
  EXPECT_EQ(seqs[2], Range(201, 251));
  EXPECT_EQ(Lines("platform delivery failing"), 0u);
}

TEST_F(ClientTest, FlushStopsAfterPartialBatch) {
  // The third batch of 50 is short of the batch size of 100, which ends the flush instead of
  // asking for another read.
  for (int i = 0; i < 249; ++i) Store(kDevice);  // 250 with the start heartbeat
  auto tx = std::make_shared<ScriptedTransport>();
  Start(tx, Quiet());
  ASSERT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0; }));
  Stop();
  const auto calls = tx->Calls();
  // 100, 100, 50; the shutdown flush finds nothing and sends nothing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].seqs, Range(1, 100));
  EXPECT_EQ(calls[1].seqs, Range(101, 200));
  EXPECT_EQ(calls[2].seqs, Range(201, 250));
}

TEST_F(ClientTest, OutageIsLoggedOnceAndEverythingArrivesAfterRecovery) {
  for (int i = 0; i < 5; ++i) Store(kDevice);
  // Three failing answers, then the fake accepts; with a 5 ms flush the fourth attempt succeeds.
  fake_.Script({{503, "down", ""}, {503, "down", ""}, {502, "gateway", ""}});
  Options o = Quiet();
  o.FlushInterval = milliseconds(5);
  Start(HTTPTo(fake_), o);
  ASSERT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0; }));
  Stop();

  const auto seqs = RequestSeqs(fake_);
  ASSERT_EQ(seqs.size(), 4u);
  // Nothing is acknowledged on failure, so each retry reads the same six entries from the oldest.
  for (const auto& s : seqs) EXPECT_EQ(s, Range(1, 6));  // tried again from the oldest
  // The warning appears once for the whole outage and the recovery once, with the backlog it
  // cleared.
  EXPECT_EQ(Lines("level=WARN msg=\"platform delivery failing, buffering to disk\""), 1u);
  EXPECT_EQ(Lines("err=\"platform returned 503: down\" transport=https"), 1u);
  EXPECT_EQ(Lines("msg=\"platform delivery recovered\" pending=6"), 1u);
}

TEST_F(ClientTest, RefusedEntriesLeaveTheSpoolAndNewerOnesAreDelivered) {
  // Stored under an identity the device no longer has.
  for (int i = 0; i < 3; ++i) Store("old-id");
  // Number 4 under the device's id; the start heartbeat becomes 5.
  Store(kDevice);
  Start(HTTPTo(fake_), Quiet());
  ASSERT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0 && fake_.Count() == 1; }));
  Stop();
  // The fake saw a single request, so 1 to 3 were refused by the transport without reaching it and
  // then dropped from the spool.
  EXPECT_EQ(RequestSeqs(fake_), (std::vector<std::vector<std::uint64_t>>{{4, 5}}));
  for (int seq = 1; seq <= 3; ++seq) {
    EXPECT_EQ(Lines(fmt::format("level=ERROR msg=\"dropping message refused by transport\" seq={} ",
                                seq)),
              1u)
        << seq;
  }
  EXPECT_EQ(Lines("platform delivery failing"), 0u);
}

TEST_F(ClientTest, RefusalNamingNothingOfTheBatchIsAnOrdinaryFailure) {
  Store(kDevice);
  auto tx = std::make_shared<ScriptedTransport>();
  // The refusal names 99, outside the batch {1, 2}, so nothing can be dropped and it counts as an
  // ordinary failure.
  tx->Then([](const std::vector<Message>&) {
    return base::Fail(base::Error::Make<RefusedError>("refused", std::vector<std::uint64_t>{99}));
  });
  Start(tx, Quiet());
  ASSERT_TRUE(Eventually([&] { return Lines("platform delivery failing") == 1; }));
  EXPECT_EQ(tx->CallCount(), 1u);  // no spinning
  // Both entries stay, and with the hour-long flush interval no retry follows.
  EXPECT_EQ(spool_->Len().value_or(-1), 2);
}

TEST_F(ClientTest, PartialDeliveryAcksTheDeliveredAndKeepsTheRest) {
  for (int i = 0; i < 3; ++i) Store(kDevice);
  auto tx = std::make_shared<ScriptedTransport>();
  // The first call reports 1 and 2 delivered and then a 500; later calls get the default success.
  tx->Then([](const std::vector<Message>&) {
    return base::Fail(base::Error::Make<PartialDeliveryError>(
        std::vector<std::uint64_t>{1, 2}, base::Error::New("platform returned 500")));
  });
  Options o = Quiet();
  o.FlushInterval = milliseconds(5);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() >= 2; }));
  ASSERT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0; }));
  Stop();
  const auto calls = tx->Calls();
  // Three stored plus the start heartbeat: the first batch is 1 to 4, and after acknowledging 1
  // and 2 the next flush sends only 3 and 4.
  EXPECT_EQ(calls[0].seqs, Range(1, 4));
  EXPECT_EQ(calls[1].seqs, Range(3, 4));
  EXPECT_EQ(
      Lines("msg=\"platform delivery failing, buffering to disk\" err=\"platform returned 500\""),
      1u);
  // Recovery reports the two that were still pending after the partial delivery.
  EXPECT_EQ(Lines("msg=\"platform delivery recovered\" pending=2"), 1u);
}

TEST_F(ClientTest, FailedAckIsTriedAgainWithoutSendingTheEntriesAgain) {
  Store(kDevice);
  auto tx = std::make_shared<ScriptedTransport>();
  Options o = Quiet();
  o.FlushInterval = milliseconds(5);
  // Once the batch is read, a non-empty directory takes the place of entry
  // 1, so the Ack that follows cannot remove it (permissions would not stop
  // a test that runs as root); entry 2 stays behind it.
  const std::string blocked = spool_->Dir() + "/" + EntryName(1);
  // Runs inside the first Send, after the batch was read and before it is acknowledged.
  tx->Then([&](const std::vector<Message>&) {
    std::filesystem::remove(blocked);
    std::filesystem::create_directories(blocked + "/x");
    return base::Status{};
  });
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return Lines("failed to ack spool entries") == 1; }));
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1; }));
  // Stored while the ack keeps failing; it is sent alone, showing the failed entries are not sent
  // again.
  Store(kDevice);  // newer messages still go
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 2; }));
  EXPECT_EQ(spool_->Len().value_or(-1), 1);  // entry 2, delivered, waits for its deletion

  // With the block gone, the next 5 ms flush retries the remembered deletions and logs their
  // recovery with the count of two.
  std::filesystem::remove_all(blocked);
  ASSERT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0; }));
  ASSERT_TRUE(Eventually([&] { return Lines("msg=\"spool ack recovered\" count=2") == 1; }));
  Stop();
  const auto calls = tx->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].seqs, Range(1, 2));
  EXPECT_EQ(calls[1].seqs, std::vector<std::uint64_t>{3});
  // The failure is logged once although each flush in between retried and failed the deletion.
  EXPECT_EQ(Lines("failed to ack spool entries"), 1u);  // once for the whole outage
}

TEST_F(ClientTest, ShutdownFlushesUnderItsOwnFiveSecondLimitThenLogsStopped) {
  auto tx = std::make_shared<ScriptedTransport>();
  Options o = Quiet();
  // Telemetry every 2 ms fills the spool while the flush timer stays at an hour.
  o.TelemetryInterval = milliseconds(2);
  Start(tx, o);
  // The start flush runs on the delivery task; it comes first.
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1 && spool_->Len().value_or(0) >= 3; }));
  const auto before = base::Context::Clock::now();
  Stop();
  const auto calls = tx->Calls();
  ASSERT_EQ(calls.size(), 2u);  // the start flush and the final one
  const auto& last = calls.back();
  EXPECT_FALSE(last.ctx_done);
  ASSERT_TRUE(last.deadline.has_value());
  // The deadline lies about 5 s after the stop, so the limit starts at the stop rather than at the
  // start of Run, and the context is still live on entry.
  EXPECT_GT(*last.deadline, before + milliseconds(4500));
  EXPECT_LE(*last.deadline, base::Context::Clock::now() + seconds(5));
  EXPECT_EQ(spool_->Len().value_or(-1), 0);
  const auto lines = log_->Lines();
  ASSERT_FALSE(lines.empty());
  // The stop message is the last line, after the final flush.
  EXPECT_NE(lines.back().find("msg=\"platform client stopped\""), std::string::npos);
}

TEST_F(ClientTest, StartLogsIntervalsAndSpoolsHeartbeatsAndTelemetry) {
  auto tx = std::make_shared<ScriptedTransport>();
  Options o = Quiet();
  o.HeartbeatInterval = milliseconds(3);
  o.TelemetryInterval = milliseconds(4);
  // Holding the start flush keeps its call open while the timers add heartbeats and telemetry
  // behind it.
  tx->Hold();  // the start flush waits, so that messages stay in the spool
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1; }));
  // Intervals are printed in duration form: 3ms and 4ms here.
  EXPECT_EQ(Lines("msg=\"platform client started\" transport=scripted heartbeat=3ms "
                  "telemetry=4ms"),
            1u);
  tx->Release();
  ASSERT_TRUE(Eventually([&] {
    bool hb = false, tel = false;
    for (const auto& e : Pending()) {
      // A heartbeat numbered above 1 comes from the timer, not from the start.
      hb = hb || (e.Msg.Kind == kHeartbeat && e.Seq > 1);
      tel = tel || e.Msg.Kind == kTelemetry;
    }
    return hb && tel;
  }));
  Stop();
  for (const auto& c : tx->Calls()) {
    // Each batch goes out in ascending sequence order.
    EXPECT_TRUE(std::is_sorted(c.seqs.begin(), c.seqs.end()));
  }
}

TEST_F(ClientTest, TelemetryCarriesReadingsAndOpenAlertsHeartbeatNone) {
  SetControllers({Unreached("ns1")});
  auto tx = std::make_shared<ScriptedTransport>();
  // Every send fails, so the entries stay in the spool for inspection in the order they were
  // written.
  tx->FailAll(true);
  Options o = Quiet();
  o.TelemetryInterval = milliseconds(2);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return Pending().size() >= 2; }));
  const auto entries = Pending();
  Stop();
  ASSERT_GE(entries.size(), 2u);
  // Entry 0 is the start heartbeat: no readings, no alerts, but the device id and agent version.
  EXPECT_EQ(entries[0].Msg.Kind, kHeartbeat);
  EXPECT_FALSE(entries[0].Msg.Readings.has_value());
  EXPECT_TRUE(entries[0].Msg.Alerts.empty());
  EXPECT_EQ(entries[0].Msg.PylarID, kDevice);
  EXPECT_EQ(entries[0].Msg.AgentVersion, "20260914-v1");
  const Message& tel = entries[1].Msg;
  EXPECT_EQ(tel.Kind, kTelemetry);
  ASSERT_TRUE(tel.Readings.has_value());
  ASSERT_EQ(tel.Readings->LEDControllers.size(), 1u);
  // The telemetry carries the one open alert of the unreached controller; it is not an event
  // because alerts present at start are seeded as known.
  ASSERT_EQ(tel.Alerts.size(), 1u);
  EXPECT_EQ(tel.Alerts[0].Code, "novastar_never_reached");
  EXPECT_EQ(tel.Alerts[0].State, "open");
}

// ---- Alert transitions.

TEST_F(ClientTest, AlertsAtStartAreKnownAndChangesGiveOneOrderedEvent) {
  // Alerts come out in controller order: b before a.
  SetControllers({Unreached("b"), Unreached("a")});
  auto tx = std::make_shared<ScriptedTransport>();
  tx->FailAll(true);  // keep everything in the spool
  Options o = Quiet();
  o.AlertCheckInterval = milliseconds(2);
  Start(tx, o);
  // The start flush has run; its failure leaves everything spooled.
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1; }));
  // Several 2 ms checks pass; alerts seeded at start give no event.
  std::this_thread::sleep_for(milliseconds(20));  // several checks
  EXPECT_TRUE(Events().empty());

  // Both controllers go, the relay board appears, unreached.
  store_->Update([](core::Snapshot& s) {
    s.NovaStar.Controllers = {};
    s.RelayBoard.Enabled = true;
    s.RelayBoard.LastError = "timeout";
  });
  ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
  std::this_thread::sleep_for(milliseconds(20));
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const Message& ev = events[0].Msg;
  // Number 2, right after the start heartbeat.
  EXPECT_EQ(ev.Seq, 2u);
  EXPECT_EQ(ev.PylarID, kDevice);
  EXPECT_TRUE(ev.Readings.has_value());
  ASSERT_EQ(ev.Alerts.size(), 3u);
  EXPECT_EQ(ev.Alerts[0].Code, "relay_board_never_reached");
  EXPECT_EQ(ev.Alerts[0].State, "open");
  EXPECT_EQ(ev.Alerts[0].Severity, "warning");
  const Alert cleared_a{"info", "novastar_never_reached", "novastar:a", "cleared",
                        "condition cleared"};
  const Alert cleared_b{"info", "novastar_never_reached", "novastar:b", "cleared",
                        "condition cleared"};
  // The opening comes first; the clearings follow in key order, a before b, unlike the controller
  // order.
  EXPECT_EQ(ev.Alerts[1], cleared_a);
  EXPECT_EQ(ev.Alerts[2], cleared_b);
  // The transition line gives the count of alerts in the event and its sequence number.
  EXPECT_EQ(Lines("msg=\"alert transition\" count=3 seq=2"), 1u);
}

TEST_F(ClientTest, InstancesOfOneCodeAreSeparateTransitions) {
  SetControllers({Unreached("a")});
  auto tx = std::make_shared<ScriptedTransport>();
  tx->FailAll(true);
  Options o = Quiet();
  o.AlertCheckInterval = milliseconds(2);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1; }));
  SetControllers({Unreached("a"), Unreached("b")});
  ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
  const auto ev = Events()[0].Msg;
  ASSERT_EQ(ev.Alerts.size(), 1u);
  // The unchanged alert for a is not repeated; only b's opening is reported.
  EXPECT_EQ(ev.Alerts[0].Instance, "novastar:b");
}

TEST_F(ClientTest, EventTheSpoolRefusesStaysPendingWithItsNumber) {
  auto tx = std::make_shared<ScriptedTransport>();
  tx->FailAll(true);
  Options o = Quiet();
  o.AlertCheckInterval = milliseconds(2);
  // The event will be number 2 (after the start heartbeat); a directory in
  // the way of its temporary file makes the spool refuse it.
  const std::string blocker = spool_->Dir() + "/" + EntryName(2) + ".tmp";
  // The directory blocks the temporary file of entry 2, so the spool refuses the event.
  ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1; }));

  SetControllers({Unreached("x")});
  ASSERT_TRUE(Eventually([&] { return Lines("failed to spool event") == 1; }));
  // Another change while the event waits.
  SetControllers({Unreached("x"), Unreached("y")});
  // Retries during these checks fail without more log lines, and no transition is logged until the
  // event is stored.
  std::this_thread::sleep_for(milliseconds(20));  // silent retries
  EXPECT_EQ(Lines("failed to spool event"), 1u);
  EXPECT_EQ(Lines("alert transition"), 0u);
  // With the block removed, the pending event is stored first, as number 2 with only x, and a
  // fresh comparison then gives y's event as number 3.
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);

  // The transition is logged after its event is spooled: wait for both.
  ASSERT_TRUE(Eventually([&] { return Events().size() == 2 && Lines("alert transition") == 2; }));
  const auto events = Events();
  EXPECT_EQ(events[0].Seq, 2u);
  ASSERT_EQ(events[0].Msg.Alerts.size(), 1u);
  EXPECT_EQ(events[0].Msg.Alerts[0].Instance, "novastar:x");
  EXPECT_EQ(events[1].Seq, 3u);
  ASSERT_EQ(events[1].Msg.Alerts.size(), 1u);
  EXPECT_EQ(events[1].Msg.Alerts[0].Instance, "novastar:y");
  EXPECT_EQ(events[1].Msg.Alerts[0].State, "open");
  EXPECT_EQ(Lines("msg=\"alert transition\" count=1 seq=2"), 1u);
  EXPECT_EQ(Lines("msg=\"alert transition\" count=1 seq=3"), 1u);
  // The log line of the pending event comes before the newer one.
  const auto lines = log_->Lines();
  auto at = [&](std::string_view s) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  // Both iterators point at the first line containing the text, so this checks which event was
  // logged first.
  EXPECT_LT(at("seq=2"), at("seq=3"));
}

TEST_F(ClientTest, HeartbeatTheSpoolRefusesIsDroppedAndItsNumberSkipped) {
  auto tx = std::make_shared<ScriptedTransport>();
  const std::string blocker = spool_->Dir() + "/" + EntryName(1) + ".tmp";
  // The start heartbeat's temporary file is blocked, so its write fails.
  ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
  Options o = Quiet();
  o.HeartbeatInterval = milliseconds(3);
  tx->FailAll(true);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return !Pending().empty(); }));
  EXPECT_EQ(
      Lines("level=ERROR msg=\"failed to spool message\" kind=heartbeat err=\"write spool entry"),
      1u);
  // The failed heartbeat is dropped and its number 1 is not reused; the next heartbeat is 2,
  // unlike a pending event which keeps its number.
  EXPECT_EQ(Pending()[0].Seq, 2u);
}

// ---- Interval updates.

TEST_F(ClientTest, IntervalUpdateRestartsTimersBeforeReturning) {
  auto tx = std::make_shared<ScriptedTransport>();
  Start(tx, Quiet());  // flushes only at its start
  // The start heartbeat has gone (the delivery runs on a task of its own).
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1 && spool_->Len().value_or(-1) == 0; }));

  // Taken on the system clock because message times are compared against it.
  const base::Time before = std::chrono::system_clock::now();
  // Returns only once the timers run with the new values, so the 40 ms heartbeat is counted from
  // no earlier than `before`; without a restart it would wait an hour.
  ASSERT_TRUE(client_->UpdateIntervals(base::Context::Background(), milliseconds(40), hours(2))
                  .has_value());
  // Logged just after the hand-over completes.
  EXPECT_TRUE(Eventually([&] {
    return Lines("msg=\"platform intervals updated\" heartbeat=40ms telemetry=2h0m0s") == 1;
  }));
  ASSERT_TRUE(Eventually([&] { return !Pending().empty(); }));
  const auto next = Pending()[0].Msg;
  EXPECT_EQ(next.Kind, kHeartbeat);
  // At least 40 ms and well under 3 s after the update.
  EXPECT_GE(next.At - before, milliseconds(40));
  EXPECT_LT(next.At - before, seconds(3));
}

TEST_F(ClientTest, IntervalUpdateBeforeRunStartsEndsWithTheContext) {
  client_ = NewClient(store_, spool_, std::make_shared<ScriptedTransport>(), Quiet());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(30));
  // Run is not serving yet, so the hand-over waits until the 30 ms deadline.
  auto got = client_->UpdateIntervals(ctx, milliseconds(1), milliseconds(1));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::DeadlineExceeded()));
  cancel();

  auto [run_ctx, run_cancel] = base::WithCancel(base::Context::Background());
  cancel_ = run_cancel;
  run_ = std::thread([this, c = run_ctx] { client_->Run(c); });
  ASSERT_TRUE(Eventually([&] { return Lines("platform client started") == 1; }));
  // The withdrawn offer is not applied later: the client starts with its hour-long intervals and
  // logs no update.
  EXPECT_EQ(Lines("heartbeat=1h0m0s telemetry=1h0m0s"), 1u);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(Lines("platform intervals updated"), 0u);
}

TEST_F(ClientTest, IntervalUpdateCanceledByItsCaller) {
  client_ = NewClient(store_, spool_, std::make_shared<ScriptedTransport>(), Quiet());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels from another thread while UpdateIntervals waits, so the result is Canceled rather than
  // a deadline error.
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    c();
  });
  auto got = client_->UpdateIntervals(ctx, milliseconds(1), milliseconds(1));
  later.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::Canceled()));
}

// ---- Sampling and delivery apart.

TEST_F(ClientTest, SamplingGoesOnWhileADeliveryWaits) {
  auto tx = std::make_shared<ScriptedTransport>();
  // The start flush's Send never returns until Release, tying up the delivery task.
  tx->Hold();  // the start flush never gets its answer
  Options o = Quiet();
  o.HeartbeatInterval = milliseconds(5);
  o.TelemetryInterval = milliseconds(7);
  o.AlertCheckInterval = milliseconds(2);
  o.FlushInterval = milliseconds(3);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1; }));

  const auto count = [&](std::string_view kind) {
    std::size_t n = 0;
    for (const auto& e : Pending()) n += e.Msg.Kind == kind;
    return n;
  };
  // Heartbeats and telemetry keep being spooled while the delivery waits.
  EXPECT_TRUE(Eventually([&] { return count(kHeartbeat) >= 5 && count(kTelemetry) >= 3; }));
  SetControllers({Unreached("late")});
  // Alert checks also continue: the change becomes an event in the spool.
  EXPECT_TRUE(Eventually([&] { return count(kEvent) == 1; }));
  // An interval update is applied at once, not after the delivery.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(5));
  // Returns while the delivery still waits, since the hand-over goes through the sampling loop
  // only.
  EXPECT_TRUE(client_->UpdateIntervals(ctx, hours(3), hours(4)).has_value());
  cancel();
  EXPECT_TRUE(Eventually([&] {
    return Lines("msg=\"platform intervals updated\" heartbeat=3h0m0s telemetry=4h0m0s") == 1;
  }));
  // The 3 ms flush ticks only ask again; the asks stand as one while the delivery is busy, so Send
  // is not called again.
  EXPECT_EQ(tx->CallCount(), 1u);  // the flush timer asks no second delivery meanwhile

  tx->Release();
  // After the release the standing ask drains everything spooled meanwhile.
  EXPECT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0; }));
}

TEST_F(ClientTest, StopLetsTheBatchInFlightFinishAndSendsNothingTwice) {
  for (int i = 0; i < 3; ++i) Store(kDevice);
  auto tx = std::make_shared<ScriptedTransport>();
  tx->Hold();
  Start(tx, Quiet());
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1; }));
  // Only cancels; the run thread keeps going, so the held batch can still be answered.
  cancel_();
  // Cut by the stop, the batch would go out again at once.
  std::this_thread::sleep_for(milliseconds(50));
  // The stop did not cut the batch and resend it during these 50 ms.
  EXPECT_EQ(tx->CallCount(), 1u);
  tx->Release();  // the acknowledgement comes within the stop limit
  // The batch was acknowledged and the final flush found nothing, so one call in all.
  Stop();
  const auto calls = tx->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].seqs, Range(1, 4));
  EXPECT_EQ(spool_->Len().value_or(-1), 0);
  EXPECT_EQ(Lines("platform delivery failing"), 0u);
  EXPECT_EQ(Lines("platform client stopped"), 1u);
}

TEST_F(ClientTest, StopLimitCutsTheBatchInFlightAndLeavesItSpooled) {
  for (int i = 0; i < 3; ++i) Store(kDevice);
  auto tx = std::make_shared<ScriptedTransport>();
  tx->Hold();  // never answered
  Options o = Quiet();
  // The held batch is cut once 100 ms pass after the stop.
  o.StopLimit = milliseconds(100);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  Stop();
  // Well under 3 s: the stop limit bounds the wait for a platform that never answers.
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(3));
  EXPECT_EQ(tx->CallCount(), 1u);  // not sent again in the time left
  // The cut batch is not acknowledged: all four entries stay spooled for the next run.
  EXPECT_EQ(spool_->Len().value_or(-1), 4);
  EXPECT_EQ(Lines("platform client stopped"), 1u);
}

TEST_F(ClientTest, ADownLinkIsWaitedForInsteadOfTriedAtEveryFlush) {
  for (int i = 0; i < 3; ++i) Store(kDevice);
  auto tx = std::make_shared<LinkTransport>();
  Options o = Quiet();
  o.FlushInterval = milliseconds(1);
  Start(tx, o);
  // The transport starts down, so the first flush settles into a wait.
  ASSERT_TRUE(Eventually([&] { return tx->Waits() >= 1; }));
  std::this_thread::sleep_for(milliseconds(30));  // some thirty flushes
  EXPECT_EQ(tx->Sends(), 0u);
  // One wait across some thirty 1 ms ticks and no send attempts.
  EXPECT_EQ(tx->Waits(), 1u);
  EXPECT_EQ(spool_->Len().value_or(-1), 4);

  tx->SetConnected(true);  // delivered on reconnection, without a further tick
  ASSERT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0; }));
  EXPECT_EQ(tx->Delivered(), 4u);

  // A stop while the link is down neither waits for it nor tries to send.
  tx->SetConnected(false);
  Store(kDevice);
  // A second wait shows delivery went back to waiting once the link dropped.
  ASSERT_TRUE(Eventually([&] { return tx->Waits() >= 2; }));
  const std::size_t sends = tx->Sends();
  const auto before = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(3));
  // Cancelling ends the wait without a send attempt, and the new entry stays spooled.
  EXPECT_EQ(tx->Sends(), sends);
  EXPECT_EQ(spool_->Len().value_or(-1), 1);
}

TEST_F(ClientTest, TimedOutBatchesHalveAndGrowBackAfterSuccesses) {
  for (int i = 0; i < 149; ++i) Store(kDevice);  // 150 with the start heartbeat
  // Ten messages pass per exchange; larger batches time out.
  auto tx = std::make_shared<NarrowTransport>(10);
  Options o = Quiet();
  o.FlushInterval = milliseconds(1);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0; }));
  const auto sizes = tx->Sizes();
  ASSERT_GE(sizes.size(), 8u);
  // Halved down to what passes, then a quarter more after each success.
  EXPECT_EQ(std::vector<std::size_t>(sizes.begin(), sizes.begin() + 8),
            (std::vector<std::size_t>{100, 50, 25, 12, 6, 8, 11, 5}));
  EXPECT_EQ(tx->Delivered(), Range(1, 150));  // in order, each once

  // Stalled while a backlog builds up, the batches come down to one message;
  // once the link carries everything they grow back to full size.
  tx->SetCapacity(0);
  for (int i = 0; i < 550; ++i) Store(kDevice);
  ASSERT_TRUE(Eventually([&] {
    const auto s = tx->Sizes();
    // Two batches of one in a row show halving has reached its floor of one message.
    return s.size() >= 3 && s[s.size() - 1] == 1 && s[s.size() - 2] == 1;
  }));
  // The returned count marks where the sizes after the change begin.
  const std::size_t mark = tx->SetCapacity(100);
  ASSERT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0; }));
  Stop();
  const auto later = tx->Sizes();
  ASSERT_GE(later.size(), mark + 17);
  EXPECT_EQ(std::vector<std::size_t>(later.begin() + mark, later.begin() + mark + 17),
            (std::vector<std::size_t>{1, 2, 3, 4, 6, 8, 11, 14, 18, 23, 29, 37, 47, 59, 74, 93, 100}));
  // Every message of both phases arrives once and in order despite all the timeouts.
  EXPECT_EQ(tx->Delivered(), Range(1, 700));
}

TEST_F(ClientTest, SlowLinkMovesTheBacklogInSmallerBatches) {
  // About 2.5 KB within the exchange limit: some twenty heartbeats, not a
  // hundred.
  fake_.Accept(kDevice);
  testing::SlowLink link(fake_.Port(), 5000);
  ASSERT_NE(link.Port(), 0);
  HTTPClient c;
  // The 500 ms timeout, at the link's pace, lets a full batch time out but a much smaller one
  // pass.
  c.Timeout = milliseconds(500);
  auto tx = NewHTTPTransport("http://127.0.0.1:" + std::to_string(link.Port()) + "/v1/ingest",
                             kDevice, "tok", c);
  ASSERT_TRUE(tx.has_value());
  for (int i = 0; i < 99; ++i) Store(kDevice);  // a full batch with the start heartbeat
  Options o = Quiet();
  o.FlushInterval = milliseconds(10);
  Start(*tx, o);
  ASSERT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0; }, seconds(30)))
      << fake_.Count() << " requests, " << spool_->Len().value_or(-1) << " left";
  Stop();
  std::vector<std::uint64_t> delivered;
  for (const auto& seqs : RequestSeqs(fake_)) {
    // No request reached the fake with a full batch, so each that arrived had been shrunk.
    EXPECT_LT(seqs.size(), 100u);
    delivered.insert(delivered.end(), seqs.begin(), seqs.end());
  }
  std::sort(delivered.begin(), delivered.end());
  // Duplicates are removed first: a request that timed out may still have reached the fake, and
  // at-least-once delivery then sends it again.
  delivered.erase(std::unique(delivered.begin(), delivered.end()), delivered.end());
  EXPECT_EQ(delivered, Range(1, 100));
  EXPECT_GE(Lines("platform delivery failing"), 1u);
}

// ---- A full, read-only or failing disk.

TEST_F(ClientTest, EventStoredOnceTheDiskHasSpaceKeepsItsNumberAfterARestart) {
  auto tx = std::make_shared<ScriptedTransport>();
  Options o = Quiet();
  o.AlertCheckInterval = milliseconds(2);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 1 && spool_->Len().value_or(-1) == 0; }));
  // The disk fills after the start heartbeat has gone.
  testing::FillDisk(disk_);
  SetControllers({Unreached("x")});
  ASSERT_TRUE(Eventually([&] { return Lines("failed to spool event") == 1; }));
  disk_.Clear();
  // Once space returns, a regular retry stores the event as number 2.
  ASSERT_TRUE(Eventually([&] { return Lines("msg=\"alert transition\" count=1 seq=2") == 1; }));
  Stop();  // the final flush delivers the event
  EXPECT_EQ(tx->Calls().back().seqs, std::vector<std::uint64_t>{2});
  EXPECT_EQ(spool_->Len().value_or(-1), 0);
  // The counter file holds the last number issued.
  EXPECT_EQ(base::ReadFile(spool_->Dir() + "/.sequence").value_or(""), "2");
  // Reopened without the failing layer, the spool resumes after the stored counter.
  auto restarted = NewSpool(spool_->Dir(), 10000);
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ((*restarted)->NextSeq(), 3u);
}

// Remounted read-only after errors: what the platform acknowledged cannot
// be deleted, and is not sent again while the rest of the backlog moves.
TEST_F(ClientTest, ReadOnlySpoolDeliversItsWholeBacklogOnce) {
  for (int i = 0; i < 250; ++i) Store(kDevice);
  // The backlog was written before; from here on the start heartbeat and every deletion fail.
  testing::MakeReadOnly(disk_);
  Options o = Quiet();
  o.FlushInterval = milliseconds(20);
  Start(HTTPTo(fake_), o);
  const auto received = [&] {
    std::map<std::uint64_t, int> n;
    for (const auto& seqs : RequestSeqs(fake_)) {
      for (const auto seq : seqs) ++n[seq];
    }
    return n;
  };
  // 250, not 251: the start heartbeat could not be spooled.
  ASSERT_TRUE(Eventually([&] { return received().size() == 250; }, seconds(10)))
      << received().size() << " of 250 received in " << fake_.Count() << " requests";
  std::this_thread::sleep_for(milliseconds(200));  // some ten flushes more
  for (const auto& [seq, n] : received()) EXPECT_EQ(n, 1) << "seq " << seq;
  // Three requests, 100, 100 and 50, and no more during the extra flushes: the undeletable entries
  // are not sent again.
  EXPECT_EQ(fake_.Count(), 3u);
  EXPECT_EQ(Lines("level=ERROR msg=\"failed to ack spool entries\""), 1u);
  // All 250 are still on disk after their delivery.
  EXPECT_EQ(spool_->Len().value_or(-1), 250);

  disk_.Clear();  // the deletions are tried again at each flush
  ASSERT_TRUE(Eventually([&] { return spool_->Len().value_or(-1) == 0; }));
  Stop();
  // The deletions succeeded without any new request.
  EXPECT_EQ(fake_.Count(), 3u);
}

// A full disk and ".sequence" behind the backlog at the start: the
// delivered entries below the highest are deleted at once, the highest
// once the counter can be written, none is sent twice, and the numbers
// after it stay unused ones.
TEST_F(ClientTest, FullDiskWithTheCounterBehindDeletesItsDeliveredBacklog) {
  for (int i = 0; i < 5; ++i) Store(kDevice);
  // Removing the counter and reopening makes the spool start with its counter behind the five
  // entries.
  std::filesystem::remove(spool_->Dir() + "/.sequence");
  // Reopened over disk_, so filling the disk affects this spool too.
  auto reopened = NewSpool(spool_->Dir(), 10000, {}, &disk_);
  ASSERT_TRUE(reopened.has_value());
  spool_ = *reopened;
  testing::FillDisk(disk_);
  auto tx = std::make_shared<ScriptedTransport>();
  Options o = Quiet();
  o.FlushInterval = milliseconds(5);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return Lines("failed to ack spool entries") == 1; }));
  EXPECT_EQ(spool_->Len().value_or(-1), 1);  // the highest waits for its counter
  // The start heartbeat, number 6, could not be written; its number is not reused.
  EXPECT_EQ(Lines("failed to spool message"), 1u);  // the heartbeat of the start, number 6

  disk_.Clear();
  ASSERT_TRUE(Eventually([&] { return Lines("msg=\"spool ack recovered\" count=5") == 1; }));
  EXPECT_EQ(spool_->Len().value_or(-1), 0);
  const std::uint64_t next = Store(kDevice);
  // Number 7 follows the skipped 6.
  EXPECT_EQ(next, 7u);
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() == 2; }));
  Stop();
  const auto calls = tx->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].seqs, Range(1, 5));
  // The second call carries only 7; 5 is not sent again although its deletion had waited.
  EXPECT_EQ(calls[1].seqs, std::vector<std::uint64_t>{next});
  auto restarted = NewSpool(spool_->Dir(), 10000);
  ASSERT_TRUE(restarted.has_value());
  // The counter on disk ends at 7, so a restart continues with 8.
  EXPECT_EQ((*restarted)->NextSeq(), next + 1);
}

TEST_F(ClientTest, EventIsStoredAndDeliveredOnceWhenOnlyTheDirectorySyncFails) {
  // Every directory sync fails with EIO while writes and renames still work.
  disk_.Fail(testutil::FsCall::kSyncDir, EIO);
  auto tx = std::make_shared<ScriptedTransport>();
  Options o = Quiet();
  o.AlertCheckInterval = milliseconds(2);
  o.FlushInterval = milliseconds(5);
  Start(tx, o);
  ASSERT_TRUE(Eventually([&] { return tx->CallCount() >= 1; }));
  SetControllers({Unreached("x")});
  const auto sends_of = [&](std::uint64_t seq) {
    std::size_t n = 0;
    for (const auto& c : tx->Calls()) n += std::count(c.seqs.begin(), c.seqs.end(), seq);
    return n;
  };
  // The event is 2 after the start heartbeat; wait until it is sent and the spool is empty.
  ASSERT_TRUE(Eventually([&] { return sends_of(2) >= 1 && spool_->Len().value_or(-1) == 0; }));
  std::this_thread::sleep_for(milliseconds(100));  // some twenty flushes and fifty checks
  Stop();
  EXPECT_EQ(sends_of(1), 1u);
  // Through about twenty flushes and fifty checks each message went out once, and no spool failure
  // was logged.
  EXPECT_EQ(sends_of(2), 1u) << tx->CallCount() << " sends";
  EXPECT_EQ(Lines("failed to spool"), 0u);
  EXPECT_EQ(Lines("msg=\"alert transition\" count=1 seq=2"), 1u);
  // At least two failing syncs show the fault was really reached.
  EXPECT_GE(disk_.Failures(testutil::FsCall::kSyncDir), 2);
}

// An event still waiting for space at a stop gets one last try; when that
// fails too, the stop says which event is lost.
TEST_F(ClientTest, StopWithAPendingEventStoresItOrSaysSo) {
  // Each pass uses a fresh store, log writer and spool directory; Start after the previous pass's
  // Stop replaces the client and thread.
  for (const bool space_back : {true, false}) {
    SCOPED_TRACE(space_back ? "space back at the stop" : "still full at the stop");
    disk_.Clear();
    store_ = core::NewStore(kDevice);
    log_ = std::make_shared<base::MemoryLogWriter>();
    // Assigned before Start, so the new client gets this spool; Quiet then picks up the new log_.
    spool_ = NewSpool(tmp_.Join(space_back ? "back" : "full"), 100, {}, &disk_).value();
    auto tx = std::make_shared<ScriptedTransport>();
    Options o = Quiet();
    o.AlertCheckInterval = milliseconds(2);
    Start(tx, o);
    ASSERT_TRUE(
        Eventually([&] { return tx->CallCount() == 1 && spool_->Len().value_or(-1) == 0; }));
    testing::FillDisk(disk_);
    SetControllers({Unreached("x")});
    ASSERT_TRUE(Eventually([&] { return Lines("failed to spool event") == 1; }));
    // Space comes back just before the stop, not after it: the stop's last
    // try may come at once. A regular retry in between stores the event
    // the same way.
    if (space_back) disk_.Clear();
    // Cancelled before Stop so that Clear, when done, happens before the stop's last try.
    cancel_();
    Stop();

    const auto calls = tx->Calls();
    if (space_back) {
      // The stop's last try stored the event as 2 and the final flush sent it.
      EXPECT_EQ(calls.back().seqs, std::vector<std::uint64_t>{2});  // the final flush
      EXPECT_EQ(Lines("msg=\"alert transition\" count=1 seq=2"), 1u);
      EXPECT_EQ(Lines("level=WARN"), 0u);
    } else {
      // Only the start flush: the lost event left nothing for the final flush.
      EXPECT_EQ(calls.size(), 1u);
      // The warning names the event's number, its alert count, each alert as key and state, and
      // the write error.
      EXPECT_EQ(Lines("level=WARN msg=\"alert event lost at stop\" seq=2 count=1 "
                      "alerts=\"novastar_never_reached|novastar:x open\" err=\"write spool entry"),
                1u)
          << log_->Text();
    }
    ASSERT_FALSE(log_->Lines().empty());
    // In both passes the stop message is the last line.
    EXPECT_NE(log_->Lines().back().find("msg=\"platform client stopped\""), std::string::npos);
  }
  // Leaves the filesystem layer working for the fixture's teardown.
  disk_.Clear();
}

}  // namespace
}  // namespace pylar::platform
