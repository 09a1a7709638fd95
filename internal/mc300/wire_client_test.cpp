/*
 * Exercises WireClient over a ScriptedTransport whose OnWrite hook queues replies to each written
 * frame. The tests cover exact request bytes, request fields, mapping of replies, skipping of
 * noise and unrelated frames, pacing of the frame warnings under a flood, deadlines, transport
 * failures, wrap-around of request ids, concurrent callers, defaults and the optional roles.
 * Fixture ties one client to one scripted transport and one in-memory log. AnswerWith answers
 * every write with a chosen message under the written request's id and PID + 1.
 */
#include "internal/mc300/wire_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/mc300/pids.h"
#include "internal/mc300/test_util.h"

namespace pylar::mc300 {
namespace {

namespace pb = ::com::protobuf::gen;
using testing::Bytes;
using testing::Hex;
using testing::RequestOf;
using testing::ScriptedTransport;
using testing::WrapperFrame;

// Exchanges whose answer is queued get a generous limit, which they never
// reach however slowly the test runs; only those meant to run out of time,
// with nothing queued, get a short one.
constexpr auto kAnswered = std::chrono::seconds(10);
// Long enough to be a real wait, short enough to keep the deadline tests quick.
constexpr auto kShort = std::chrono::milliseconds(40);

struct Fixture {
  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();
  std::unique_ptr<Client> client;

  // The default limit is the generous one, since most tests queue their answer before reading.
  explicit Fixture(std::int32_t address = 0, base::Duration timeout = kAnswered) {
    base::Logger log = testing::DebugLogger(logs);
    client = New(t, {.Address = address, .Timeout = timeout, .Logger = log});
  }
  // The static_cast holds because New always returns a WireClient.
  WireClient& wire() { return static_cast<WireClient&>(*client); }

  // Answers every request with `reply` under the request's id and PID + 1.
  void AnswerWith(const google::protobuf::MessageLite& reply) {
    // The partial serializer also accepts replies lacking required fields, which the
    // undecodable-reply tests rely on.
    std::string bytes = reply.SerializePartialAsString();
    // The reply's id and PID are taken from each frame the client writes, so the answer follows
    // whatever id the client used. A later AnswerWith replaces this hook.
    t->OnWrite = [this, bytes](const Bytes& frame) {
      pb::Mc30UserProWrapper req = RequestOf(frame);
      pb::Mc30UserProWrapper w;
      w.set_cmd(req.cmd() + 1);
      w.set_reqid(req.reqid());
      w.set_payload(bytes);
      t->Queue(testing::Frame(testing::ToBytes(w.SerializePartialAsString())));
    };
  }

  int CountLogs(std::string_view msg) const {
    int n = 0;
    // Counts lines containing `msg`, not occurrences within a line.
    for (const auto& line : logs->Lines()) n += line.find(msg) != std::string::npos;
    return n;
  }
};

// One temperature and one door entry, which the mapping and frame tests check for.
pb::GetControlCardStatusResponse SampleStatus() {
  pb::GetControlCardStatusResponse s;
  s.add_temperature_sensor(21.5f);
  s.add_temperature_valid(false);
  s.add_door_sensor(0);
  s.add_door_valid(false);
  return s;
}

// Compared whole, byte for byte: any change to wrapper fields, their order or the framing of a
// first status request at address 0 shows here.
TEST(WireClientTest, StatusRequestBytesAreTheWorkedExample) {
  Fixture f;
  f.AnswerWith(SampleStatus());
  auto st = f.client->Status(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(f.t->Writes().size(), 1u);
  EXPECT_EQ(f.t->Writes()[0], Hex("D5 03 00 0A 08 43 18 01 22 00 28 01 30 00 00 DF"));
}

TEST(WireClientTest, FanRequestBytesAreTheWorkedExample) {
  Fixture f(/*address=*/1);
  pb::DebugSetFanSpeedResponse ok;
  f.AnswerWith(ok);
  // The status call uses id 1, so the fan request under test is the second written frame, with id
  // 2.
  ASSERT_TRUE(f.client->Status(base::Context::Background()));  // request id 1
  auto* fan = As<ManufacturingController>(*f.client);
  ASSERT_NE(fan, nullptr);
  ASSERT_TRUE(fan->SetFanDebugSpeed(base::Context::Background(), 1, 50));
  EXPECT_EQ(f.t->Writes()[1], Hex("D5 03 00 0E 08 13 18 02 22 04 08 01 10 32 28 01 30 01 01 00"));
}

// Two fresh clients make the same calls; replies are ignored and only the written bytes are
// compared, which is the determinism the header promises.
TEST(WireClientTest, SameCallsGiveSameBytes) {
  auto run = [] {
    Fixture f(7);
    f.AnswerWith(pb::GetSlaveShareResponse());
    auto ctx = base::Context::Background();
    (void)f.client->Status(ctx);
    (void)f.client->SystemInfo(ctx);
    (void)As<AuxiliarySensorsReader>(*f.client)->AuxiliarySensors(ctx);
    (void)As<BenchController>(*f.client)->SetPowerRelay(ctx, true, false);
    return f.t->Writes();
  };
  EXPECT_EQ(run(), run());
}

TEST(WireClientTest, RequestsCarryTheirFields) {
  Fixture f(/*address=*/5);
  auto ctx = base::Context::Background();
  pb::SetHeaterRelayDriveStatusResponse yes;  // the same encoding as the power relay's
  yes.set_result(true);
  f.AnswerWith(yes);
  auto* bench = As<BenchController>(*f.client);
  ASSERT_NE(bench, nullptr);
  ASSERT_TRUE(bench->SetHeaterRelay(ctx, true, true));
  ASSERT_TRUE(bench->SetPowerRelay(ctx, false, false));
  // Replacing the answer between calls is safe because each exchange completes before the next
  // write.
  f.AnswerWith(pb::GetSlaveShareResponse());
  ASSERT_TRUE(As<SmokeReader>(*f.client)->Smoke(ctx));
  f.AnswerWith(pb::GetUserParameterResponse());
  ASSERT_TRUE(f.client->UserParameters(ctx));

  auto w = f.t->Writes();
  ASSERT_EQ(w.size(), 4u);
  struct Want {
    std::int32_t pid;
    Bytes payload;
  } want[] = {
      {kPidSetHeaterRelayDriveStatus, Hex("08 01 10 01")},
      {kPidSetPowerRelayDriveStatus, Hex("08 00 10 00")},
      {kPidGetSlaveShare, Hex("08 05")},  // the configured address
      {kPidGetUserParameter, Hex("08 00")},
  };
  // The four requests must carry ids 1 to 4 in order, address 5 in every wrapper, has_response
  // present, no status field, and the expected body bytes.
  for (std::size_t i = 0; i < w.size(); ++i) {
    pb::Mc30UserProWrapper req = RequestOf(w[i]);
    EXPECT_EQ(req.cmd(), want[i].pid);
    EXPECT_EQ(req.reqid(), static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(req.address(), 5);
    EXPECT_TRUE(req.has_has_response());
    EXPECT_FALSE(req.has_status());
    EXPECT_EQ(testing::ToBytes(req.payload()), want[i].payload) << want[i].pid;
  }
}

TEST(WireClientTest, MapsReplies) {
  Fixture f;
  auto ctx = base::Context::Background();

  f.AnswerWith(SampleStatus());
  const auto before = std::chrono::system_clock::now();
  auto st = f.client->Status(ctx);
  ASSERT_TRUE(st) << st.error().Message();
  // ReadAt must fall between the clock readings taken before and after the call.
  EXPECT_GE(st->ReadAt, before);
  EXPECT_LE(st->ReadAt, std::chrono::system_clock::now());
  EXPECT_EQ(st->Temperature, (std::vector<Reading>{{21.5f, true}}));
  EXPECT_EQ(st->Door, (std::vector<Reading>{{0, true}}));

  pb::GetPowerSupplyResponse power;
  power.set_result(true);
  power.set_worked_duration(3599.9f);
  f.AnswerWith(power);
  auto ps = f.client->PowerSupply(ctx);
  ASSERT_TRUE(ps) << ps.error().Message();
  // The reply's 3599.9 seconds come out as 3599 whole seconds.
  EXPECT_EQ(ps->WorkedDuration, std::chrono::seconds(3599));

  pb::GetSystemConfigResponse cfg;
  cfg.set_device_name("cab-7");
  cfg.set_param_version(13);
  f.AnswerWith(cfg);
  auto info = f.client->SystemInfo(ctx);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->DeviceName, "cab-7");
  EXPECT_EQ(info->Version, 13);
  // A device id that the reply leaves unset stays empty rather than becoming zero.
  EXPECT_EQ(info->DeviceID, std::nullopt);

  pb::GetSlaveShareResponse share;
  share.add_smog(2);
  share.add_rain(0);
  share.add_rain(1);
  f.AnswerWith(share);
  auto aux = As<AuxiliarySensorsReader>(*f.client)->AuxiliarySensors(ctx);
  ASSERT_TRUE(aux) << aux.error().Message();
  EXPECT_EQ(aux->Smoke, (std::vector<Reading>{{2, true}}));
  EXPECT_EQ(aux->Rain, (std::vector<Reading>{{0, true}, {1, true}}));
}

TEST(WireClientTest, SkipsBadFramesUnrelatedRepliesAndUndecodableWrappers) {
  Fixture f;
  f.t->OnWrite = [&](const Bytes& frame) {
    pb::Mc30UserProWrapper req = RequestOf(frame);
    Bytes good = WrapperFrame(68, req.reqid(), SampleStatus());
    // After the noise and the corrupted frame only one "bad frame" line is expected, because each
    // kind of warning is written once per exchange.
    f.t->Queue(testing::Concat({
        Hex("00 11 22"),                                    // noise
        testing::Corrupted(good),                           // bad checksum
        Hex("D5 03 00 00 00 00"),                           // wrapper without cmd
        WrapperFrame(67, req.reqid(), SampleStatus()),      // an echo of the request
        WrapperFrame(68, req.reqid() + 1, SampleStatus()),  // another request's reply
        good,
    }));
  };
  auto st = f.client->Status(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Temperature.size(), 1u);
  EXPECT_EQ(f.CountLogs("mc300: discarding bad frame"), 1);
  EXPECT_EQ(f.CountLogs("mc300: undecodable wrapper, ignoring"), 1);
  // The wrapper without cmd is the undecodable one, and its log line reports an empty payload.
  EXPECT_EQ(f.CountLogs("bytes=0"), 1);
  EXPECT_EQ(f.CountLogs("mc300: ignoring unrelated frame"), 2);
  // The echo's line names the PID it got and the one wanted, both with request id 1.
  EXPECT_EQ(f.CountLogs("got_pid=67 want_pid=68 got_reqid=1 want_reqid=1"), 1);
}

// A controller line full of garbage for a minute at 115200 baud (about
// 11.5 kB/s), polled every 3 s: each exchange reads 3 s worth of bad frames
// until the line gives out. Of the ~100,000 bad frames only a few lines a
// minute reach the log, and the counts they carry add up to all of them.
TEST(WireClientTest, ABadFrameFloodLogsAFewLinesAMinuteAndCountsTheRest) {
  // Captured by reference, so the client's paced log follows `clock` as the loop advances it.
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto logs = std::make_shared<base::MemoryLogWriter>();
  auto t = std::make_shared<ScriptedTransport>();
  auto client = New(t, {.Timeout = std::chrono::seconds(5),
                        .Logger = testing::DebugLogger(logs),
                        .Now = [&] { return clock; }});

  const Bytes unit = testing::Concat({
      Hex("D5 03 FF FF"),                                   // implausible length
      testing::Corrupted(testing::Frame(Hex("08 43"))),     // wrong checksum
      testing::Frame(Hex("FF FF FF")),                      // well summed, not a wrapper
  });
  // 3 × 11520 = 34560 bytes per exchange; `units` is how many whole copies of `unit` fit in that.
  constexpr std::size_t kPerExchange = 3 * 11520;  // bytes in 3 s at 115200 baud
  const std::size_t units = kPerExchange / unit.size();
  Bytes flood;
  for (std::size_t i = 0; i < units; ++i) flood.insert(flood.end(), unit.begin(), unit.end());

  std::uint64_t badFrames = 0;
  std::uint64_t undecodable = 0;
  // Each exchange queues its bytes and then EndOfStream, so Status reads the whole batch and fails
  // with EOF. `bad` and `notWrappers` are how many frames of each kind the batch holds: each unit
  // yields two bad frames and one non-wrapper.
  auto exchange = [&](const Bytes& bytes, std::uint64_t bad, std::uint64_t notWrappers) {
    t->OnWrite = [&, bytes](const Bytes&) {
      t->Queue(bytes);
      t->Queue({}, EndOfStream());
    };
    auto st = client->Status(base::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "awaiting PID 68: EOF");
    badFrames += bad;
    undecodable += notWrappers;
  };
  // Twenty exchanges three seconds apart span exactly one minute of the fake clock.
  for (int i = 0; i < 20; ++i, clock += std::chrono::seconds(3)) {
    ASSERT_NO_FATAL_FAILURE(exchange(flood, 2 * units, units));
  }
  ASSERT_EQ(clock - (std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
            std::chrono::minutes(1));
  const auto lines = logs->Lines();
  EXPECT_LT(lines.size(), 100u);
  // Within that minute each of the two kinds writes only its burst of 3, so 6 lines in all.
  EXPECT_EQ(lines.size(), 2u * kFrameWarningBurst) << logs->Text();

  // The next minute's first line of each kind counts what was held back.
  ASSERT_NO_FATAL_FAILURE(
      exchange(testing::Concat({Hex("D5 03 FF FF"), testing::Frame(Hex("FF FF FF"))}), 1, 1));
  std::uint64_t seenBad = 0;
  std::uint64_t seenUndecodable = 0;
  const std::regex dropped(R"( dropped=(\d+))");
  for (const std::string& line : logs->Lines()) {
    std::smatch m;
    // Each line stands for its own frame plus any dropped count; the sums must match every frame
    // fed in.
    const std::uint64_t n = 1 + (std::regex_search(line, m, dropped) ? std::stoull(m[1]) : 0);
    if (line.find("mc300: discarding bad frame") != std::string::npos) {
      seenBad += n;
    } else if (line.find("mc300: undecodable wrapper, ignoring") != std::string::npos) {
      seenUndecodable += n;
    } else {
      ADD_FAILURE() << line;
    }
  }
  // The burst lines plus the two lines of the next minute: 6 + 2 = 8.
  EXPECT_EQ(logs->Lines().size(), 2u * kFrameWarningBurst + 2);
  EXPECT_EQ(seenBad, badFrames);
  EXPECT_EQ(seenUndecodable, undecodable);
}

TEST(WireClientTest, ReplyArrivingInPiecesIsAssembled) {
  Fixture f;
  f.t->OnWrite = [&](const Bytes& frame) {
    Bytes reply = WrapperFrame(68, RequestOf(frame).reqid(), SampleStatus());
    // One byte per queued read, so readFrame must keep buffering through incomplete frames until
    // the reply is whole.
    for (std::uint8_t b : reply) f.t->Queue({b});
  };
  auto st = f.client->Status(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Temperature.size(), 1u);
}

TEST(WireClientTest, AnEchoAloneEndsInTheDeadline) {
  Fixture f(0, kShort);
  f.t->OnWrite = [&](const Bytes& frame) {
    // Only an echo of the request (PID 67) ever arrives, so the client waits out its short limit
    // and reports a wrapped DeadlineExceeded.
    f.t->Queue(WrapperFrame(67, RequestOf(frame).reqid(), SampleStatus()));
  };
  auto st = f.client->Status(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "awaiting PID 68: context deadline exceeded");
  EXPECT_TRUE(st.error().Is(base::DeadlineExceeded()));
}

TEST(WireClientTest, CancelledContextStillWritesThenFails) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the call, yet the request is still written, since the context
  // is only checked while awaiting the reply.
  cancel();
  auto st = f.client->Status(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "awaiting PID 68: context canceled");
  EXPECT_EQ(f.t->Writes().size(), 1u);
}

TEST(WireClientTest, TransportFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTransport&)> setup;
    std::string want;
  } cases[] = {
      {"write error",
       [](ScriptedTransport& t) {
         t.WriteResult = IoResult{.n = 0, .err = base::Error::New("boom")};
       },
       "write PID 67: boom"},
      {"short write", [](ScriptedTransport& t) { t.WriteResult = IoResult{.n = 3, .err = {}}; },
       "write PID 67: wrote 3 of 16 bytes: short write"},
      {"end of stream", [](ScriptedTransport& t) { t.Queue({}, EndOfStream()); },
       "awaiting PID 68: EOF"},
      {"read error", [](ScriptedTransport& t) { t.Queue({}, base::Error::New("unplugged")); },
       "awaiting PID 68: read: unplugged"},
      {"transport deferral",
       [](ScriptedTransport& t) {
         t.WriteResult =
             IoResult{.n = 0, .err = base::Error::New("serial reconnect deferred until x")};
       },
       "write PID 67: serial reconnect deferred until x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.setup(*f.t);
    auto st = f.client->Status(base::Context::Background());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
  // After an end of stream the same client must still work: the next call, with nothing queued,
  // runs into its short deadline.
  Fixture f(0, kShort);
  f.t->Queue({}, EndOfStream());
  auto st = f.client->Status(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(EndOfStream()));
  EXPECT_TRUE(f.client->Status(base::Context::Background()).error().Is(base::DeadlineExceeded()))
      << "the client stays usable after a failure";
}

TEST(WireClientTest, BytesThatComeWithAnErrorAreKept) {
  Fixture f;
  f.t->OnWrite = [&](const Bytes& frame) {
    // The reply and an error arrive in one read; the bytes must still be decoded and answer the
    // call.
    f.t->Queue(WrapperFrame(68, RequestOf(frame).reqid(), SampleStatus()),
               base::Error::New("late error"));
  };
  auto st = f.client->Status(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
}

TEST(WireClientTest, LeftoverBytesOfAnEarlierExchangeAreDropped) {
  Fixture f;
  // The first exchange's reply arrives twice; the second copy is read
  // together with the first and must not answer the next request.
  bool answered = false;
  f.t->OnWrite = [&](const Bytes& frame) {
    // Only the first request is answered; every later write gets nothing.
    if (std::exchange(answered, true)) return;
    pb::Mc30UserProWrapper req = RequestOf(frame);
    Bytes reply = WrapperFrame(68, req.reqid(), SampleStatus());
    // Id 2 is exactly the next request's id, so only the buffer clearing in roundTrip keeps this
    // stale copy from answering it.
    Bytes stale = WrapperFrame(68, 2, pb::GetControlCardStatusResponse());
    f.t->Queue(testing::Concat({reply, stale}));
  };
  ASSERT_TRUE(f.client->Status(base::Context::Background()));
  // Nothing more comes: a short deadline of the caller's runs out.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShort);
  auto second = f.client->Status(ctx);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "awaiting PID 68: context deadline exceeded");
}

TEST(WireClientTest, UndecodableMatchingReplyEndsTheExchange) {
  Fixture f;
  pb::GetPowerSupplyResponse noResult;
  // A voltage but no required result: the matching reply fails to parse, and the exchange ends at
  // once rather than running to its deadline.
  noResult.set_main_voltage(12);
  f.AnswerWith(noResult);
  auto st = f.client->PowerSupply(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unmarshal PID 104 payload: missing required fields: result");
}

TEST(WireClientTest, Rejections) {
  auto ctx = base::Context::Background();
  {
    Fixture f;
    pb::DebugSetFanSpeedResponse no;
    no.set_result(false);
    f.AnswerWith(no);
    auto st = As<BenchController>(*f.client)->SetFanDebugSpeed(ctx, 0, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "MC300 rejected fan debug-speed command");
    // A rejection is a fresh error with no cause underneath it.
    EXPECT_EQ(st.error().Cause(), nullptr);
  }
  {
    Fixture f;
    pb::SetHeaterRelayDriveStatusResponse no;
    no.set_result(false);
    f.AnswerWith(no);
    auto st = As<BenchController>(*f.client)->SetHeaterRelay(ctx, true, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "MC300 rejected HEATER relay command");
  }
  {
    Fixture f;
    pb::SetPowerRelayDriveStatusResponse no;
    no.set_result(false);
    f.AnswerWith(no);
    auto st = As<BenchController>(*f.client)->SetPowerRelay(ctx, true, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "MC300 rejected POWER relay command");
  }
  {
    // A relay reply without its required result is undecodable, not a yes.
    Fixture f;
    // An empty relay reply lacks its required result, so it fails to parse rather than reading as
    // a yes.
    f.AnswerWith(pb::SetPowerRelayDriveStatusResponse());
    auto st = As<BenchController>(*f.client)->SetPowerRelay(ctx, true, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unmarshal PID 70 payload: missing required fields: result");
  }
}

TEST(WireClientTest, FanArgumentsAreCheckedBeforeSending) {
  struct Case {
    std::int32_t channel, percent;
    std::string want;  // empty: accepted
  } cases[] = {
      {-1, 50, "fan channel -1 is outside 0..1"},
      {2, 50, "fan channel 2 is outside 0..1"},
      {2, 101, "fan channel 2 is outside 0..1"},  // the channel is checked first
      {0, -1, "fan speed -1 is outside 0..100 percent"},
      {1, 101, "fan speed 101 is outside 0..100 percent"},
      {1, 100, ""},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // An empty fan reply has no result field, which the client takes as accepted.
    f.AnswerWith(pb::DebugSetFanSpeedResponse());
    auto st = As<BenchController>(*f.client)->SetFanDebugSpeed(base::Context::Background(),
                                                               c.channel, c.percent);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.channel << "," << c.percent << ": " << st.error().Message();
      EXPECT_EQ(f.t->Writes().size(), 1u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_TRUE(f.t->Writes().empty()) << c.want;
    }
  }
}

TEST(WireClientTest, DiagnosticReadKeepsToTheAllowlist) {
  auto ctx = base::Context::Background();
  Fixture f;
  auto* diag = As<ReadOnlyDiagnosticCaller>(*f.client);
  ASSERT_NE(diag, nullptr);
  pb::DebugSetFanSpeedRequest write;
  write.set_ch(0);
  pb::DebugSetFanSpeedResponse writeResp;
  // None of these PIDs is in the allowlist; each must fail without writing anything.
  for (std::int32_t pid : {19, 69, 71, 0, 2, 1026}) {
    auto st = diag->DiagnosticRead(ctx, pid, write, &writeResp);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "PID " + std::to_string(pid) + " is not in the read-only diagnostic allowlist");
  }
  EXPECT_TRUE(f.t->Writes().empty());

  pb::GetIapInfoResponse iap;
  iap.set_device_name("boot");
  f.AnswerWith(iap);
  pb::GetIapInfoRequest req;
  pb::GetIapInfoResponse got;
  // An allowed PID goes out unchanged as the wrapper's command and its reply fills `got`.
  ASSERT_TRUE(diag->DiagnosticRead(ctx, kPidGetIapInfo, req, &got));
  EXPECT_EQ(got.device_name(), "boot");
  EXPECT_EQ(RequestOf(f.t->Writes()[0]).cmd(), 1162);

  // The allowlist holds 28 PIDs, and every one of them must pass the membership check.
  EXPECT_EQ(kReadOnlyDiagnosticPids.size(), 28u);
  for (std::int32_t pid : kReadOnlyDiagnosticPids) EXPECT_TRUE(IsReadOnlyDiagnosticPid(pid));
}

TEST(WireClientTest, DiagnosticReadLeavesNoHalfReadReply) {
  // The reply is queued at once; the time-out only has to outlast a busy
  // machine, as a timed-out read would leave `got` untouched too.
  Fixture f(0, std::chrono::seconds(10));
  pb::GetLogStatusInfoResponse partial;  // lacks the required result
  partial.set_item_size(9);
  f.AnswerWith(partial);
  pb::GetLogStatusInfoRequest req;
  pb::GetLogStatusInfoResponse got;
  // `got` starts with a field set; after the failed parse neither that field nor the reply's field
  // remains, so no half-read reply is left behind.
  got.set_record_items(3);
  auto st = As<ReadOnlyDiagnosticCaller>(*f.client)->DiagnosticRead(
      base::Context::Background(), kPidGetLogStatusInfo, req, &got);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("missing required fields"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(got.has_item_size());
  EXPECT_FALSE(got.has_record_items());
}

// Boundaries of the counter and wire id: 0 and UINT32_MAX both step to 1, and wire ids keep only
// the low 15 bits, so 32768 maps to 0.
TEST(RequestCounterTest, WireIdsWrapAt15Bits) {
  EXPECT_EQ(NextRequestCounter(0), 1u);
  EXPECT_EQ(NextRequestCounter(4294967295u), 1u);
  EXPECT_EQ(WireRequestID(32767), 32767);
  EXPECT_EQ(WireRequestID(32768), 0);
  EXPECT_EQ(WireRequestID(32769), 1);
  EXPECT_EQ(WireRequestID(4294967295u), 32767);
}

TEST(RequestCounterTest, The32768thRequestCarriesIdZero) {
  Fixture f;
  std::vector<std::int32_t> ids;
  f.t->OnWrite = [&](const Bytes& frame) {
    const std::int32_t id = RequestOf(frame).reqid();
    ids.push_back(id);
    // Reply PID 48 answers the system-config request under whatever id was written.
    f.t->Queue(WrapperFrame(48, id, pb::GetSystemConfigResponse()));
  };
  // 32769 calls carry the counter past 32768: the call at index 32767 sends id 0 and the next one
  // sends 1.
  for (int i = 0; i < 32769; ++i) {
    auto info = f.client->SystemInfo(base::Context::Background());
    ASSERT_TRUE(info) << i << ": " << info.error().Message();
  }
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[32766], 32767);
  EXPECT_EQ(ids[32767], 0);
  EXPECT_EQ(ids[32768], 1);
}

TEST(WireClientTest, ConcurrentCallersGetTheirOwnReplies) {
  Fixture f;
  // Each reply carries its request id as the temperature, so a reply taken
  // by the wrong caller would show.
  f.t->OnWrite = [&](const Bytes& frame) {
    const std::int32_t id = RequestOf(frame).reqid();
    pb::GetControlCardStatusResponse s;
    // The temperature carries the request id; the validity flag is not what this test checks.
    s.add_temperature_sensor(static_cast<float>(id));
    s.add_temperature_valid(false);
    f.t->Queue(WrapperFrame(68, id, s));
  };
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      float last = 0;
      for (int j = 0; j < 50; ++j) {
        auto st = f.client->Status(base::Context::Background());
        // Ids are issued under the exchange lock and stay below 32768 across these 200 calls, so
        // one caller's values must strictly grow; a reply taken by the wrong caller could break
        // that.
        if (!st || st->Temperature.size() != 1 || st->Temperature[0].Value <= last) return;
        last = st->Temperature[0].Value;  // ids only grow
      }
      ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  // 4 threads × 50 calls gives one write per exchange.
  EXPECT_EQ(f.t->Writes().size(), 200u);
}

TEST(WireClientTest, DefaultsAndRoles) {
  auto t = std::make_shared<ScriptedTransport>();
  auto client = New(t);
  auto& wire = static_cast<WireClient&>(*client);
  // With no options given, New supplies the 2 s limit and a logger.
  EXPECT_EQ(wire.options().Timeout, std::chrono::seconds(2));
  EXPECT_TRUE(wire.options().Logger.has_value());
  EXPECT_NE(As<AuxiliarySensorsReader>(*client), nullptr);
  EXPECT_NE(As<SmokeReader>(*client), nullptr);
  EXPECT_NE(As<ManufacturingController>(*client), nullptr);
  EXPECT_NE(As<BenchController>(*client), nullptr);
  EXPECT_NE(As<ReadOnlyDiagnosticCaller>(*client), nullptr);
  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(t->Closed());
}

}  // namespace
}  // namespace pylar::mc300
