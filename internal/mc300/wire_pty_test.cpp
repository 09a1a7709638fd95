// The real wire client over the real serial transport, against a fake
// controller on a pseudo-terminal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/base/log.h"
#include "internal/mc300/fake_controller.h"
#include "internal/mc300/serial_transport.h"
#include "internal/mc300/test_util.h"
#include "internal/mc300/trace.h"
#include "internal/mc300/wire_client.h"
#include "internal/testutil/running.h"

namespace pylar::mc300 {
namespace {

namespace pb = ::com::protobuf::gen;
using testing::Bytes;
using testing::FakeController;
using testing::EmptyReply;
using testing::ReplyTo;

// Builds a status reply with three temperature readings, one humidity reading, one door reading
// and two relay values; ProbeReadsEverything checks the client's decoding against these numbers.
pb::GetControlCardStatusResponse StatusReply() {
  pb::GetControlCardStatusResponse s;
  for (float v : {21.5f, 22.0f, 23.5f}) s.add_temperature_sensor(v);
  for (bool f : {false, false, false}) s.add_temperature_valid(f);
  s.add_hummidy_sensor(0.45f);
  s.add_hummidy_valid(false);
  s.add_door_sensor(1);
  s.add_door_valid(false);
  s.add_relay_drive(0);
  s.add_relay_drive(1);
  return s;
}

// Answers the four reads of a probe.
Bytes Probe(const pb::Mc30UserProWrapper& req) {
  // Each case answers one of the four reads by its command number; the Status read is case 67, and
  // the client awaits its reply as PID 68 (see SilenceEndsInTheDeadline).
  switch (req.cmd()) {
    case 67:
      return ReplyTo(req, StatusReply());
    case 47: {
      pb::GetSystemConfigResponse r;
      r.set_device_name("MC300 <bench> & co");
      r.set_device_uuid(std::string("\x01\x02\x03\x04", 4));
      r.set_param_version(13);
      return ReplyTo(req, r);
    }
    case 21: {
      pb::GetUserParameterResponse r;
      r.set_heater_humidity_max(85);
      return ReplyTo(req, r);
    }
    case 103: {
      pb::GetPowerSupplyResponse r;
      r.set_result(true);
      r.set_worked_duration(259200.5f);
      r.set_main_voltage(12.1f);
      return ReplyTo(req, r);
    }
  }
  // Any other command gets an empty reply rather than silence.
  return EmptyReply(req);
}

// Opens a real serial transport on the fake controller's port and builds a client on it, capturing
// every log line in memory so that tests can count connects, disconnects and discarded frames.
struct Link {
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();
  std::shared_ptr<SerialTransport> serial;
  std::unique_ptr<Client> client;

  Link(const std::string& port, base::Duration timeout,
       std::function<std::shared_ptr<Transport>(std::shared_ptr<Transport>)> wrap = {}) {
    base::Logger log = testing::DebugLogger(logs);
    auto t = NewSerialTransport({.Port = port,
                                 .BaudRate = 115200,
                                 .DataBits = 8,
                                 .Parity = "none",
                                 .StopBits = "1",
                                 .ReadTimeout = std::chrono::milliseconds(5),
                                 .ReconnectDelay = std::chrono::milliseconds(30),
                                 .Logger = log});
    // A constructor cannot use ASSERT_*, so a failed open is only recorded here.
    EXPECT_TRUE(t) << t.error().Message();
    serial = std::move(*t);
    // `serial` keeps the bare transport even when `wrap` puts another transport in front of it, so
    // a test can build a second client on the same open port.
    std::shared_ptr<Transport> top = serial;
    if (wrap) top = wrap(serial);
    client = New(top, {.Address = 0, .Timeout = timeout, .Logger = log});
  }
  // Closing the client here ends the exchange before the fake controller, declared earlier in each
  // test, is destroyed.
  ~Link() { (void)client->Close(); }

  int CountLogs(std::string_view msg) const {
    int n = 0;
    // Counts lines that contain `msg` anywhere; a line with several matches still counts once.
    for (const auto& line : logs->Lines()) n += line.find(msg) != std::string::npos;
    return n;
  }
};

constexpr auto kTimeout = std::chrono::seconds(10);  // only reached on failure
// The deadline for exchanges that are meant to go unanswered, so that those tests end in
// milliseconds.
constexpr auto kSilence = std::chrono::milliseconds(40);

TEST(WirePtyTest, ProbeReadsEverything) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  fc.SetHandler(Probe);
  Link link(fc.Path(), kTimeout);
  auto ctx = base::Context::Background();

  auto st = link.client->Status(ctx);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Temperature, (std::vector<Reading>{{21.5f, true}, {22.0f, false}, {23.5f, true}}));
  EXPECT_EQ(st->Humidity, (std::vector<Reading>{{0.45f, true}}));
  EXPECT_TRUE(st->DoorOpen(0).On);
  EXPECT_EQ(st->RelayDrive, (std::vector<float>{0, 1}));

  auto info = link.client->SystemInfo(ctx);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->DeviceName, "MC300 <bench> & co");
  EXPECT_EQ(info->DeviceID, (std::vector<std::uint8_t>{1, 2, 3, 4}));

  auto params = link.client->UserParameters(ctx);
  ASSERT_TRUE(params) << params.error().Message();
  EXPECT_EQ(params->HeaterHumidityMax, 85);
  // The reply never sets a fan start temperature, yet the client is expected to report 40 for it.
  EXPECT_EQ(params->FanStartTemperature, 40);

  auto power = link.client->PowerSupply(ctx);
  ASSERT_TRUE(power) << power.error().Message();
  // The reply gives 259200.5 s, and 72 h is 259200 s, so this equality holds only if the half
  // second is dropped.
  EXPECT_EQ(power->WorkedDuration, std::chrono::hours(72));

  auto reqs = fc.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Request ids are handed out from 1 in call order, one per exchange.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reqs[static_cast<std::size_t>(i)].reqid(), i + 1);
  // One connect line for four exchanges: the port is opened once and kept.
  EXPECT_EQ(link.CountLogs("msg=\"mc300 serial connected\" port=" + fc.Path()), 1);
}

// All five frames come in one burst; the client must discard the corrupted one (1 bad frame), skip
// the echo, the wrong request id and the wrong PID (3 unrelated frames), and take the last.
TEST(WirePtyTest, BadChecksumAndUnrelatedRepliesBeforeTheRightOne) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  fc.SetHandler([](const pb::Mc30UserProWrapper& req) {
    return testing::Concat({
        testing::Corrupted(ReplyTo(req, StatusReply())),
        ReplyTo(req, StatusReply(), /*pid_offset=*/0),  // the echo
        ReplyTo(req, StatusReply(), /*pid_offset=*/1, /*reqid_offset=*/7),
        ReplyTo(req, pb::GetPowerSupplyResponse(), 37),  // PID 104
        ReplyTo(req, StatusReply()),
    });
  });
  Link link(fc.Path(), kTimeout);
  auto st = link.client->Status(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Temperature.size(), 3u);
  EXPECT_EQ(link.CountLogs("mc300: discarding bad frame"), 1);
  EXPECT_EQ(link.CountLogs("mc300: ignoring unrelated frame"), 3);
}

TEST(WirePtyTest, SplitReads) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  fc.SetHandler(Probe);
  // Replies reach the client split into small pieces with pauses, so a frame has to be assembled
  // across several reads; three exchanges in a row show no leftover bytes spoil the next one.
  fc.SetChunking(3, std::chrono::milliseconds(1));
  Link link(fc.Path(), kTimeout);
  for (int i = 0; i < 3; ++i) {
    auto st = link.client->Status(base::Context::Background());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->Temperature.size(), 3u);
  }
}

TEST(WirePtyTest, SilenceEndsInTheDeadline) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  // No handler is set, so the first request goes unanswered and only the 40 ms deadline ends the
  // wait.
  Link link(fc.Path(), kSilence);
  const auto start = std::chrono::steady_clock::now();
  auto st = link.client->Status(base::Context::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "awaiting PID 68: context deadline exceeded");
  EXPECT_GE(took, kSilence);
  EXPECT_LT(took, kTimeout) << "the deadline ends the wait";

  // The line stays usable: the next exchange gets its answer, in a time
  // that an answering controller never reaches.
  fc.SetHandler(Probe);
  // A second client on the same transport, with the long timeout: it succeeds only if the port is
  // still open and nothing from the failed exchange is left in the way.
  auto patient = New(link.serial, {.Address = 0, .Timeout = kTimeout, .Logger = base::Logger()});
  auto next = patient->Status(base::Context::Background());
  EXPECT_TRUE(next) << next.error().Message();
  // The controller has read all that came before its answer.
  EXPECT_EQ(fc.Requests().size(), 2u) << "no retries";
}

TEST(WirePtyTest, UnpluggedControllerDisconnectsAndDefers) {
  auto fc = std::make_unique<FakeController>();
  ASSERT_TRUE(fc->ok());
  fc->SetHandler(Probe);
  Link link(fc->Path(), kTimeout);
  ASSERT_TRUE(link.client->Status(base::Context::Background()));

  // The controller goes away while the client waits for its answer.
  fc->SetHandler([](const pb::Mc30UserProWrapper&) { return Bytes{}; });
  std::thread unplug([&] {
    // Once the request is in, the client is waiting for the answer.
    testutil::Eventually([&] { return fc->Requests().size() == 2; });
    fc->Unplug();
  });
  auto st = link.client->Status(base::Context::Background());
  unplug.join();
  ASSERT_FALSE(st);
  // A hung-up line reads as the end of the stream.
  EXPECT_EQ(st.error().Message(), "awaiting PID 68: EOF");
  EXPECT_EQ(link.CountLogs("msg=\"mc300 serial disconnected\" port=" + fc->Path() +
                           " operation=read err=EOF"),
            1);

  // Right after the disconnect the transport refuses to reopen until its reconnect delay has
  // passed, so this call fails at the write with no read attempted.
  st = link.client->Status(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("write PID 67: serial reconnect deferred until "))
      << st.error().Message();
}

TEST(WirePtyTest, CloseDuringAWaitEndsIt) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  // A 5 s timeout, yet the wait must end in under 1 s: only Close can end it.
  Link link(fc.Path(), std::chrono::seconds(5));
  std::thread closer([&] {
    testutil::Eventually([&] { return fc.Requests().size() == 1; });
    (void)link.client->Close();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = link.client->Status(base::Context::Background());
  closer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "awaiting PID 68: read: mc300 serial transport closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// An exchange its caller gives up on is no failure of the line: the port
// stays open (no disconnect, no deferral, no reopening), and the answer
// that comes after the stop is not taken for the next exchange's.
TEST(WirePtyTest, ACancelledExchangeKeepsTheLine) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  Link link(fc.Path(), kTimeout);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> seen{0};
  // The first request cancels the caller's context and then answers with a stale status whose door
  // value is 0; later requests get Probe's status, whose door value is 1.
  fc.SetHandler([&, cancel = cancel](const pb::Mc30UserProWrapper& req) {
    if (seen++ == 0) {
      cancel();
      pb::GetControlCardStatusResponse stale;
      stale.add_door_sensor(0);
      stale.add_door_valid(false);
      return ReplyTo(req, stale);
    }
    return Probe(req);
  });
  auto st = link.client->Status(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "awaiting PID 68: context canceled");

  const auto start = std::chrono::steady_clock::now();
  auto next = link.client->Status(base::Context::Background());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout);
  ASSERT_EQ(next->Door.size(), 1u);
  // A value of 1 shows the late answer to the cancelled request was not taken for this exchange's
  // answer.
  EXPECT_EQ(next->Door[0].Value, 1) << "the answer to this request, not the late one";
  EXPECT_EQ(link.CountLogs("mc300 serial connected"), 1);
  EXPECT_EQ(link.CountLogs("mc300 serial disconnected"), 0);
  EXPECT_EQ(link.CountLogs("mc300 serial reconnected"), 0);
  // Every request the fake read was answered, so the late answer was indeed written.
  EXPECT_EQ(fc.Unanswered(), 0u);
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/mc300-pty-XXXXXX";
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory; the destructor
    // removes it with everything inside.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// What a probe reads, for comparing a capture with its replay.
struct ProbeResult {
  // Status is held plain because RunProbe fails as a whole without it; the other three stay
  // Results so a failed read can be compared too.
  mc300::Status status;
  base::Result<mc300::SystemInfo> info;
  base::Result<mc300::UserParameters> params;
  base::Result<mc300::PowerSupply> power;
};

// The power-supply read has its own limit: the live controller leaves it
// unanswered.
base::Result<ProbeResult> RunProbe(Client& c, base::Duration power_limit) {
  auto ctx = base::Context::Background();
  auto st = c.Status(ctx);
  if (!st) return base::Fail(st.error());
  auto info = c.SystemInfo(ctx);
  auto params = c.UserParameters(ctx);
  // `cancel` stays in scope until the return, so the timeout context lives through the PowerSupply
  // call.
  auto [power_ctx, cancel] = base::WithTimeout(ctx, power_limit);
  return ProbeResult{*st, std::move(info), std::move(params), c.PowerSupply(power_ctx)};
}

TEST(WirePtyTest, CaptureThenReplay) {
  TempDir dir;
  const std::string path = dir.path + "/probe.jsonl";
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  // Power supply is left unanswered, so the capture also holds a failure.
  fc.SetHandler(
      [](const pb::Mc30UserProWrapper& req) { return req.cmd() == 103 ? Bytes{} : Probe(req); });
  // Chunked replies, with no pause between pieces, put several separate reads into the capture.
  fc.SetChunking(7, std::chrono::milliseconds(0));

  std::shared_ptr<TraceFile> file;
  {
    auto created = CreateCaptureFile(path);
    ASSERT_TRUE(created) << created.error().Message();
    file = std::move(*created);
  }
  base::Result<ProbeResult> live = base::Fail(base::Error::New("not run"));
  {
    // The capture transport sits between the client and the serial port and records each operation
    // into `file`.
    Link link(fc.Path(), kTimeout, [&](std::shared_ptr<Transport> serial) {
      auto cap = NewCaptureTransport(serial, file, 0);
      EXPECT_TRUE(cap) << cap.error().Message();
      return std::shared_ptr<Transport>(std::move(*cap));
    });
    // Power supply gets only 40 ms, since it is left unanswered on purpose.
    live = RunProbe(*link.client, kSilence);
  }
  ASSERT_TRUE(file->Close());
  ASSERT_TRUE(live) << live.error().Message();
  ASSERT_TRUE(live->info && live->params);
  ASSERT_FALSE(live->power);

  std::ifstream in(path);
  auto loaded = LoadReplay(in);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // The replay client uses the address recorded in the trace, not a fixed one.
  auto replayClient = New(std::move(loaded->transport),
                          {.Address = loaded->address, .Timeout = kTimeout, .Logger = base::Logger()});
  // A long limit: the replayed power read must fail on the trace's end, not on a deadline.
  auto replayed = RunProbe(*replayClient, kTimeout);
  ASSERT_TRUE(replayed) << replayed.error().Message();

  auto same = [](mc300::Status a, mc300::Status b) {
    // Read times differ between capture and replay, so both are cleared before comparing.
    a.ReadAt = b.ReadAt = {};
    return a == b;
  };
  EXPECT_TRUE(same(replayed->status, live->status));
  EXPECT_EQ(*replayed->info, *live->info);
  EXPECT_EQ(*replayed->params, *live->params);
  ASSERT_FALSE(replayed->power);
  // Timing is not replayed: the unanswered request now meets the end of
  // the trace instead of the deadline.
  std::ifstream again(path);
  const std::string trace((std::istreambuf_iterator<char>(again)),
                          std::istreambuf_iterator<char>());
  // The expected operation number in the error equals the trace's line count.
  const auto lines = std::count(trace.begin(), trace.end(), '\n');
  EXPECT_EQ(
      replayed->power.error().Message(),
      "awaiting PID 104: read: replay expected no response at operation " + std::to_string(lines));
}

}  // namespace
}  // namespace pylar::mc300
