// The mc300 subcommands end to end: command line, configuration, the real
// serial transport against a fake controller on a pseudo-terminal, traces
// and the printed documents.
#include "cmd/pylar-agent/mc300_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/mc300_diagnostic.h"
#include "internal/base/atomic_file.h"
#include "internal/base/flags.h"
#include "internal/base/time_format.h"
#include "internal/mc300/fake_controller.h"
#include "internal/mc300/pids.h"
#include "proto/mc300/mc300.pb.h"

namespace pylar::agent {
namespace {

namespace fs = std::filesystem;
namespace pb = ::com::protobuf::gen;
using mc300::testing::FakeController;
using mc300::testing::EmptyReply;
using mc300::testing::ReplyTo;
using Bytes = FakeController::Bytes;

// Directory of kept traces (header_only, status_exchange, probe_exchange, write_failed), fixed at
// build time through the PYLAR_MC300_TESTDATA macro.
const std::string kTestdata = PYLAR_MC300_TESTDATA;

// The status and everything printed, so each case can check both that an error came back and that
// nothing reached the output.
struct Outcome {
  base::Status st;
  std::string out;

  // Gives "<no error>" on success, so an unexpected success shows up in an EXPECT_EQ message
  // instead of reading error() from a success.
  std::string Err() const { return st ? std::string("<no error>") : st.error().Message(); }
};

// Each call prints into a fresh stream, so no output carries over between runs.
Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out;
  Outcome r;
  r.st = runMC300Command(args, out);
  r.out = out.str();
  return r;
}

// The two moments a run cannot repeat, replaced after checking their form:
// captured_at in UTC, ReadAt in any zone.
std::string maskTimes(const std::string& doc) {
  // Group 1 is the key and group 2 the quoted value; static, so the pattern is compiled once for
  // all calls.
  static const std::regex kTime(R"re("(captured_at|ReadAt)": "([^"]*)")re");
  std::string out;
  auto last = doc.cbegin();
  for (std::sregex_iterator it(doc.begin(), doc.end(), kTime), end; it != end; ++it) {
    const auto& m = *it;
    const std::string key = m[1];
    const std::string value = m[2];
    // Each value must parse as RFC 3339 before it is hidden, so masking never covers a malformed
    // time.
    EXPECT_TRUE(base::ParseRFC3339(value)) << key << " " << value;
    if (key == "captured_at") {
      // captured_at must be in UTC; ReadAt is checked only for form.
      EXPECT_TRUE(value.ends_with("Z")) << value;
    }
    // Copies the text between the previous match and this one, then the placeholder; for example
    // "ReadAt": "..." becomes "ReadAt": "<ReadAt>".
    out.append(last, m[0].first);
    out += "\"" + key + "\": \"<" + key + ">\"";
    last = m[0].second;
  }
  // The tail after the last match, or the whole document when nothing matched.
  out.append(last, doc.cend());
  return out;
}

class MC300CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mc300cmd-XXXXXX";
    // mkdtemp fills in the six X's in place, which is why tmpl is a writable array; a failed
    // ASSERT here skips the test body.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes every config and trace a test wrote.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(std::string_view name) const { return (fs::path(dir_) / name).string(); }

  std::string Write(std::string_view name, std::string_view content) const {
    const std::string p = Path(name);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is returned.
    std::ofstream(p) << content;
    return p;
  }

  // A serial configuration for `port`; the line is opened only by a probe.
  // The default time-out is for controllers that answer: it is never
  // reached, however slowly the fake gets to run.
  std::string SerialConfig(const std::string& port, std::string_view timeout = "10s",
                           int address = 5) const {
    // Every call writes agent.yaml, so a later call replaces the earlier configuration; the short
    // read_timeout and reconnect_delay keep failing runs quick.
    return Write("agent.yaml", fmt::format("mc300:\n"
                                           "  mode: serial\n"
                                           "  port: {}\n"
                                           "  address: {}\n"
                                           "  read_timeout: 5ms\n"
                                           "  timeout: {}\n"
                                           "  reconnect_delay: 20ms\n",
                                           port, address, timeout));
  }

  std::string dir_;
};

TEST_F(MC300CommandTest, CommandLineErrors) {
  // The port names no file, so a case that got as far as opening the line would fail with a
  // different message than the one it expects.
  const std::string serial = SerialConfig(Path("no-such-tty"));
  const std::string mock = Write("mock.yaml", "mc300:\n  mode: mock\n");
  const std::string bad = Write("bad.yaml", "mc300:\n  mode: serial\n");
  const std::string existing = Write("existing.jsonl", "keep me");
  const std::string missing = Path("missing.yaml");
  const std::string empty = Write("empty.jsonl", "");
  const std::string trace = Path("new.jsonl");
  // Capture and scan share this message: both refuse an existing output file the same way.
  const std::string exists = fmt::format(
      "create capture {0} (existing files are never overwritten): open {0}: file exists", existing);

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each row is the arguments and the exact error expected; "Probe" shows that subcommand names
  // are case-sensitive.
  const std::vector<Case> cases = {
      {{}, "mc300 diagnostic command required: probe, capture, or replay"},
      {{"status"},
       R"(unknown mc300 diagnostic command "status": use probe, capture, scan, or replay)"},
      {{"Probe"},
       R"(unknown mc300 diagnostic command "Probe": use probe, capture, scan, or replay)"},
      {{"probe"}, "-config is required"},
      {{"capture", "-out", trace}, "-config is required"},
      {{"probe", "-config", missing},
       fmt::format("diagnostic config {0}: stat {0}: no such file or directory", missing)},
      {{"probe", "-config", mock},
       R"(mc300.mode must be "serial" for a live diagnostic, got "mock")"},
      {{"probe", "-config", bad},
       R"(mc300.port or a USB selector is required when mc300.mode is "serial")"},
      {{"probe", "-config", serial, "-out", trace}, "-out is only valid for mc300 capture"},
      {{"capture", "-config", serial}, "-out is required for mc300 capture"},
      {{"capture", "-config", serial, "-out", existing}, exists},
      {{"probe", "-config", serial, "extra"}, "unexpected arguments: [extra]"},
      {{"capture", "-config", serial, "a", "-out", trace},
       "unexpected arguments: [a -out " + trace + "]"},
      {{"scan"}, "-config and -out are required"},
      {{"scan", "-config", serial}, "-config and -out are required"},
      {{"scan", "-out", trace}, "-config and -out are required"},
      {{"scan", "-config", missing, "-out", trace},
       R"(mc300.mode must be "serial" for a live diagnostic)"},
      {{"scan", "-config", mock, "-out", trace},
       R"(mc300.mode must be "serial" for a live diagnostic)"},
      {{"scan", "-config", serial, "-out", existing}, exists},
      {{"scan", "-config", serial, "-out", trace, "--", "x"}, "unexpected arguments: [x]"},
      {{"replay"}, "-in is required for mc300 replay"},
      {{"replay", "-in", missing},
       fmt::format("open replay {0}: open {0}: no such file or directory", missing)},
      {{"replay", "-in", empty}, "read trace header: EOF"},
      {{"replay", "-in", dir_}, fmt::format("read trace header: read {}: is a directory", dir_)},
      {{"replay", "-in", kTestdata + "/header_only.jsonl"}, "MC300 trace contains no I/O records"},
      {{"replay", "-in", kTestdata + "/status_exchange.jsonl", "again"},
       "unexpected arguments: [again]"},
  };
  // Every case must fail with exactly its message and print nothing.
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    ASSERT_FALSE(r.st) << line;
    EXPECT_EQ(r.Err(), c.want) << line;
    EXPECT_EQ(r.out, "") << line;
  }
  // Refusing an existing output leaves its content as it was.
  EXPECT_EQ(*base::ReadFile(existing), "keep me");
  EXPECT_FALSE(fs::exists(trace)) << "no trace before every check passed";
}

TEST_F(MC300CommandTest, FlagParserErrorsAreReturnedWithoutUsage) {
  // Unknown flags, a flag without its value, flags of another subcommand, and three spellings of
  // help.
  const std::vector<std::vector<std::string>> cases = {
      {"probe", "-nope"}, {"capture", "-config"}, {"scan", "-in", "x"}, {"replay", "-out", "x"},
      {"probe", "-h"},    {"replay", "-help"},    {"scan", "--h"},
  };
  // Stderr is captured over all cases and must stay empty: the parser reports through the returned
  // error and prints no usage.
  testing::internal::CaptureStderr();
  for (const auto& args : cases) {
    const Outcome r = run(args);
    ASSERT_FALSE(r.st) << args[1];
    EXPECT_NE(r.Err(), "") << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    // Only -h, -help and --h end in "h" or "help"; "-nope" ends in "e", so it must not carry
    // ErrHelp.
    const bool help = args[1].ends_with("h") || args[1].ends_with("help");
    EXPECT_EQ(r.st.error().Is(base::ErrHelp()), help) << args[1] << ": " << r.Err();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The whole document of a replayed status read whose three other reads
// find the trace at its end.
TEST_F(MC300CommandTest, ReplayOfAStatusOnlyTrace) {
  const Outcome r = run({"replay", "-in", kTestdata + "/status_exchange.jsonl"});
  ASSERT_TRUE(r.st) << r.Err();
  // The three failed reads have no key of their own, only an entry under errors, listed in key
  // order. Empty sensor lists print as [] while the other status fields print as null.
  EXPECT_EQ(maskTimes(r.out), R"({
  "captured_at": "<captured_at>",
  "status": {
    "ReadAt": "<ReadAt>",
    "Temperature": [
      {
        "Value": 21.5,
        "Valid": true
      }
    ],
    "Humidity": [],
    "Luminance": [],
    "Brightness": [],
    "FanSpeed": [],
    "Vibration": [],
    "Door": [],
    "Glass": [],
    "ExternControl": [],
    "Smoke": null,
    "Rain": null,
    "RelayDrive": null,
    "LuminancePWM": null,
    "FanPWM": null
  },
  "errors": {
    "power_supply": "write PID 103: replay expected no request at operation 4",
    "system_info": "write PID 47: replay expected no request at operation 4",
    "user_parameters": "write PID 21: replay expected no request at operation 4"
  }
}
)");
}

TEST_F(MC300CommandTest, ReplayOfAFullProbe) {
  const Outcome r = run({"replay", "-in", kTestdata + "/probe_exchange.jsonl"});
  ASSERT_TRUE(r.st) << r.Err();
  EXPECT_EQ(maskTimes(r.out), R"({
  "captured_at": "<captured_at>",
  "system_info": {
    "DeviceName": "MC300 \u003cbench\u003e \u0026 co",
    "DeviceID": "AQIDBA==",
    "Version": 13,
    "CompiledDate": "Sep 14 2026",
    "CompiledTime": "08:15:02"
  },
  "user_parameters": {
    "FanStartTemperature": 40,
    "FanMaxSpeedTemperature": 55,
    "HeaterHumidityMax": 85,
    "HeaterTemperatureMin": 5,
    "BreakerHumidityMax": 95,
    "BreakerTemperatureMax": 65,
    "Relay0Closed": true,
    "Relay1Closed": false
  },
  "power_supply": {
    "WorkedDuration": 259200000000000,
    "PowerConsumption": 1234.5,
    "MainVoltage": 12.1,
    "MainCurrent": 0.35,
    "MainPower": 0,
    "SubVoltage": 0,
    "SubCurrent": 0,
    "SubPower": 0
  },
  "status": {
    "ReadAt": "<ReadAt>",
    "Temperature": [
      {
        "Value": 21.5,
        "Valid": true
      },
      {
        "Value": 22,
        "Valid": false
      }
    ],
    "Humidity": [
      {
        "Value": 0.45,
        "Valid": true
      }
    ],
    "Luminance": [],
    "Brightness": [],
    "FanSpeed": [],
    "Vibration": [],
    "Door": [
      {
        "Value": 1,
        "Valid": true
      }
    ],
    "Glass": [],
    "ExternControl": [],
    "Smoke": null,
    "Rain": null,
    "RelayDrive": [
      0,
      1
    ],
    "LuminancePWM": null,
    "FanPWM": [
      0.5
    ]
  }
}
)");
}

TEST_F(MC300CommandTest, ReplayFailuresPrintNothing) {
  const Outcome r = run({"replay", "-in", kTestdata + "/write_failed.jsonl"});
  ASSERT_FALSE(r.st);
  // A replayed write error carries the "replay: " prefix, which a live capture's error does not.
  EXPECT_EQ(r.Err(), "replay: probe status: write PID 67: write /dev/ttyUSB0: input/output error");
  EXPECT_EQ(r.out, "");

  std::ostringstream broken;
  // With badbit set, every write fails, so the failure to print must come back as an error rather
  // than be dropped.
  broken.setstate(std::ios::badbit);
  auto st = runMC300Command({"replay", "-in", kTestdata + "/probe_exchange.jsonl"}, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write probe result: write failed");
}

// ---- against a fake controller ---------------------------------------------

pb::GetControlCardStatusResponse statusReply(float temperature0) {
  // The Valid flags in the expected full-probe document are the opposite of the ones set here
  // (temperature false, true prints as true, false; humidity and door false print as true). The
  // capture test ties this reply to that document.
  pb::GetControlCardStatusResponse s;
  for (float v : {temperature0, 22.0f}) s.add_temperature_sensor(v);
  for (bool f : {false, true}) s.add_temperature_valid(f);
  s.add_hummidy_sensor(0.45f);
  s.add_hummidy_valid(false);
  s.add_door_sensor(1);
  s.add_door_valid(false);
  s.add_relay_drive(0);
  s.add_relay_drive(1);
  s.add_fan_pwm_drive(0.5f);
  return s;
}

// The four reads of a probe; power supply stays silent unless asked.
FakeController::Handler probeHandler(bool power, float temperature0 = 21.5f) {
  // Captured by value, so the handler keeps power and temperature0 after probeHandler returns.
  return [=](const pb::Mc30UserProWrapper& req) -> Bytes {
    switch (req.cmd()) {
      case mc300::kPidGetControlCardStatus:
        return ReplyTo(req, statusReply(temperature0));
      case mc300::kPidGetSystemConfig: {
        pb::GetSystemConfigResponse r;
        r.set_device_name("MC300 <bench> & co");
        r.set_device_uuid(std::string("\x01\x02\x03\x04", 4));
        r.set_param_version(13);
        r.set_compiled_date("Sep 14 2026");
        r.set_compiled_time("08:15:02");
        return ReplyTo(req, r);
      }
      case mc300::kPidGetUserParameter: {
        pb::GetUserParameterResponse r;
        r.set_heater_humidity_max(85);
        r.set_relay1_status(false);
        return ReplyTo(req, r);
      }
      case mc300::kPidGetPowerSupply: {
        // An empty Bytes sends nothing, so this read waits out the client's time-out.
        if (!power) return {};
        pb::GetPowerSupplyResponse r;
        r.set_result(true);
        r.set_worked_duration(259200.5f);
        r.set_power_consumption(1234.5f);
        r.set_main_voltage(12.1f);
        r.set_main_current(0.35f);
        return ReplyTo(req, r);
      }
    }
    // Any other PID gets an empty reply.
    return EmptyReply(req);
  };
}

TEST_F(MC300CommandTest, CaptureRecordsATraceThatReplaysToTheSameReadings) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  fc.SetHandler(probeHandler(/*power=*/true));
  // Address 3 differs from the default 5, so both the request wrapper and the trace metadata are
  // shown to use the configured address.
  const std::string config = SerialConfig(fc.Path(), "10s", 3);
  const std::string trace = Path("bench.jsonl");

  // A probe and then a capture against the same fake, so its request log holds both runs.
  const Outcome probe = run({"probe", "-config", config});
  ASSERT_TRUE(probe.st) << probe.Err();
  const Outcome capture = run({"capture", "-config", config, "-out", trace});
  ASSERT_TRUE(capture.st) << capture.Err();
  EXPECT_EQ(maskTimes(capture.out), maskTimes(probe.out));
  EXPECT_EQ(nlohmann::json::parse(capture.out).count("errors"), 0u) << capture.out;

  struct stat sb {};
  ASSERT_EQ(::stat(trace.c_str(), &sb), 0);
  // The trace is created with mode 0600.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  const std::string recorded = *base::ReadFile(trace);
  EXPECT_NE(recorded.find(R"("metadata":{"address":3})"), std::string::npos) << recorded;

  const auto reqs = fc.Requests();
  // Two runs of four reads each. Status (PID 67) comes first, then system info (47), user
  // parameters (21) and power supply (103), matching the PIDs in the replay errors.
  ASSERT_EQ(reqs.size(), 8u);
  const std::vector<int> order = {67, 47, 21, 103};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].cmd(), order[i % 4]);
    // For example, i = 5 must be PID 47 with request ID 2, because the count restarts at 1 for the
    // second run.
    EXPECT_EQ(reqs[i].reqid(), static_cast<int>(i % 4) + 1) << "each run starts a fresh client";
    EXPECT_EQ(reqs[i].address(), 3);
  }

  const Outcome replay = run({"replay", "-in", trace});
  ASSERT_TRUE(replay.st) << replay.Err();
  // Replaying the trace just written must give the document the capture printed.
  EXPECT_EQ(maskTimes(replay.out), maskTimes(capture.out));
  // The same document is kept next to the trace tests, taken from a capture.
  const Outcome kept = run({"replay", "-in", kTestdata + "/probe_exchange.jsonl"});
  EXPECT_EQ(maskTimes(kept.out), maskTimes(capture.out));
}

TEST_F(MC300CommandTest, SilentPowerSupplyIsTheOnlyError) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  fc.SetHandler(probeHandler(/*power=*/false));
  // One time-out for all reads: long enough for the answered ones on a
  // loaded machine, and waited out once, for the silent one.
  const Outcome r = run({"probe", "-config", SerialConfig(fc.Path(), "1s")});
  ASSERT_TRUE(r.st) << r.Err();
  const auto doc = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The failed read leaves power_supply out, and errors comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"captured_at", "system_info", "user_parameters",
                                            "status", "errors"}));
  EXPECT_EQ(doc["errors"], nlohmann::ordered_json(
                               {{"power_supply", "awaiting PID 104: context deadline exceeded"}}));
}

TEST_F(MC300CommandTest, SilentControllerFailsTheProbeAndKeepsTheTrace) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  const std::string trace = Path("silent.jsonl");
  // No handler is set, so the fake never answers; a 30 ms time-out keeps the failure short.
  const Outcome r = run({"capture", "-config", SerialConfig(fc.Path(), "30ms"), "-out", trace});
  ASSERT_FALSE(r.st);
  // The status read fails first and ends the probe, so nothing is printed.
  EXPECT_EQ(r.Err(), "probe status: awaiting PID 68: context deadline exceeded");
  EXPECT_EQ(r.out, "");
  // The trace stays on disk with its header and the sent request, even though the command failed.
  const std::string recorded = *base::ReadFile(trace);
  EXPECT_NE(recorded.find(R"("type":"header")"), std::string::npos);
  EXPECT_NE(recorded.find(R"("direction":"tx")"), std::string::npos);
}

TEST_F(MC300CommandTest, ANonFiniteReadingFailsTheWholeDocument) {
  // Each value gets a fresh fake, so requests from earlier iterations do not affect the next.
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    FakeController fc;
    ASSERT_TRUE(fc.ok());
    fc.SetHandler(probeHandler(/*power=*/true, bad));
    const Outcome r = run({"probe", "-config", SerialConfig(fc.Path())});
    ASSERT_FALSE(r.st);
    // NaN prints as "NaN"; infinities print with their sign, for example -INFINITY as "-Inf".
    const std::string text = std::isnan(bad) ? "NaN" : (bad > 0 ? "+Inf" : "-Inf");
    // One non-finite temperature fails the whole document, although every other reading is finite.
    EXPECT_EQ(r.Err(), "write probe result: json: unsupported value: " + text);
    EXPECT_EQ(r.out, "");
  }
}

// ---- scan -------------------------------------------------------------------

TEST(ReadOnlyScanSpecsTest, TableFollowsTheAllowlist) {
  const auto& specs = readOnlyScanSpecs();
  ASSERT_EQ(specs.size(), mc300::kReadOnlyDiagnosticPids.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // The table keeps the allowlist's order.
    EXPECT_EQ(specs[i].pid, mc300::kReadOnlyDiagnosticPids[i]) << specs[i].name;
    // Every request can be encoded: its required fields are set.
    EXPECT_TRUE(specs[i].request()->IsInitialized()) << specs[i].name;
    // The response factory gives an empty message, so no decode inherits fields from an earlier
    // reply.
    EXPECT_EQ(specs[i].response()->ByteSizeLong(), 0u) << specs[i].name;
  }
}

// A GetAutoRunEntry reply with enable true, trigger_type 99 and
// condition_type 42 (values neither enum has) and drive_type relay.
std::string unknownEnumValues() { return std::string("\x08\x01\x20\x63\x10\x2a\x38\x02", 8); }

TEST(ProtoJSONTest, CanonicalMappingInOurEncoding) {
  pb::GetSystemConfigResponse r;
  r.set_device_name("<a&b>");
  r.set_log_mask(4294967295u);
  r.set_device_uuid(std::string("\xff\x00", 2));
  r.set_auto_enable(false);
  auto v = protoJSON(r);
  ASSERT_TRUE(v) << v.error().Message();
  // Keys do not follow the order of the setters: device_uuid was set before auto_enable but prints
  // after it. An explicitly set false is kept, the largest uint32 stays a number, and bytes print
  // as base64.
  EXPECT_EQ(
      base::json::Compact(*v),
      R"({"device_name":"\u003ca\u0026b\u003e","log_mask":4294967295,"auto_enable":false,"device_uuid":"/wA="})");

  pb::GetMesterShareResponse m;
  m.set_temperature_max(std::nanf(""));
  m.set_humidity_max(INFINITY);
  m.set_fanspeed_max(0.35f);
  m.set_sync_drive(false);
  m.add_relay(-INFINITY);
  v = protoJSON(m);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(
      base::json::Compact(*v),
      R"({"temperature_max":"NaN","humidity_max":"Infinity","fanSpeed_max":0.35,"sync_drive":false,"relay":["-Infinity"]})");

  pb::GetAutoRunEntryResponse a;
  a.set_condition_type(pb::AUTO_CONDITIN_HUMIDITY);
  v = protoJSON(a);
  ASSERT_TRUE(v);
  // Enums print by their value name.
  EXPECT_EQ(base::json::Compact(*v), R"({"condition_type":"AUTO_CONDITIN_HUMIDITY"})");

  // Values the schema's enums do not have were skipped by the decoder and
  // stay out, also in a repeated field; fields it knows are kept.
  pb::GetAutoRunEntryResponse unknown;
  // ParsePartial, because the reply may lack required fields.
  ASSERT_TRUE(unknown.ParsePartialFromString(unknownEnumValues()));
  v = protoJSON(unknown);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(base::json::Compact(*v), R"({"enable":true,"drive_type":"AUTO_DRIVE_RELAY"})");
}

// Replies that exercise the mapping; an empty payload for everything else,
// which fails for replies with required fields; GetIapInfo stays silent.
Bytes scanHandler(const pb::Mc30UserProWrapper& req) {
  switch (req.cmd()) {
    case mc300::kPidGetTemperature: {
      pb::GetTemperatureResponse r;
      r.set_temperature(21);
      r.set_is_valid(true);
      return ReplyTo(req, r);
    }
    case mc300::kPidGetSensorAttribute: {
      pb::GetSensorAttributeResponse r;
      r.set_name("<t>&");
      r.set_maximum(std::nanf(""));
      return ReplyTo(req, r);
    }
    case mc300::kPidGetSystemConfig: {
      pb::GetSystemConfigResponse r;
      r.set_device_uuid(std::string("\x01\x02\x03\x04", 4));
      return ReplyTo(req, r);
    }
    case mc300::kPidGetAutoRunEntry: {
      pb::GetAutoRunEntryResponse r;
      (void)r.ParsePartialFromString(unknownEnumValues());
      return ReplyTo(req, r);
    }
    case mc300::kPidGetIapInfo:
      return {};
  }
  // The fallback sends an empty payload, so replies with required fields fail to decode.
  return ReplyTo(req, pb::GetSlaveListRequest());
}

TEST_F(MC300CommandTest, ScanSendsEveryReadOnceAndReportsEachReply) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  fc.SetHandler(scanHandler);
  const std::string trace = Path("scan.jsonl");
  // One time-out for all reads: long enough for the answered ones on a
  // loaded machine, and waited out once, for the silent one.
  const Outcome r = run({"scan", "-config", SerialConfig(fc.Path(), "1s", 9), "-out", trace});
  ASSERT_TRUE(r.st) << r.Err();
  EXPECT_TRUE(r.out.ends_with("}\n"));
  // The raw output escapes <, > and &; after parsing the name reads "<t>&".
  EXPECT_NE(r.out.find(R"("name": "\u003ct\u003e\u0026")"), std::string::npos) << r.out;

  const auto doc = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"captured_at", "read_only", "results"}));
  EXPECT_EQ(doc["read_only"], true);
  const auto& results = doc["results"];
  const auto& specs = readOnlyScanSpecs();
  ASSERT_EQ(results.size(), 28u);

  // Request PIDs whose replies have required fields, so the empty fallback payload fails to
  // decode.
  const std::set<int> required = {25, 35, 97, 99, 103, 105, 107};
  for (std::size_t i = 0; i < 28; ++i) {
    const auto& res = results[i];
    const int pid = specs[i].pid;
    SCOPED_TRACE(specs[i].name);
    EXPECT_EQ(res["request_pid"], pid);
    EXPECT_EQ(res["response_pid"], pid + 1);
    EXPECT_EQ(res["name"], specs[i].name);
    EXPECT_TRUE(res["elapsed_ms"].is_number_integer());
    std::vector<std::string> rkeys;
    for (const auto& [k, v] : res.items()) rkeys.push_back(k);
    // IapInfo is silent, so its row waits the full 1 s time-out; 1163 is its request PID plus one.
    if (pid == mc300::kPidGetIapInfo) {
      EXPECT_EQ(res["supported"], false);
      EXPECT_EQ(res["error"], "awaiting PID 1163: context deadline exceeded");
      EXPECT_GE(res["elapsed_ms"].get<int>(), 1000);
    } else if (required.count(pid) != 0) {
      EXPECT_EQ(res["supported"], false);
      EXPECT_TRUE(res["error"].get<std::string>().starts_with(
          fmt::format("unmarshal PID {} payload: missing required fields", pid + 1)))
          << res["error"];
    } else {
      EXPECT_EQ(res["supported"], true);
      EXPECT_EQ(rkeys, (std::vector<std::string>{"request_pid", "response_pid", "name", "supported",
                                                 "elapsed_ms", "response"}));
    }
    // A failed row has an error and no response, with its keys in this fixed order.
    if (res["supported"] == false) {
      EXPECT_EQ(rkeys, (std::vector<std::string>{"request_pid", "response_pid", "name", "supported",
                                                 "elapsed_ms", "error"}));
    }
  }
  // Rows are matched by their position in the table: 0 temperature, 9 sensor attribute, 11 system
  // config, 12 auto-run entry.
  EXPECT_EQ(results[0]["response"],
            nlohmann::ordered_json::parse(R"({"temperature":21,"is_valid":true})"));
  EXPECT_EQ(results[9]["response"],
            nlohmann::ordered_json::parse(R"({"name":"<t>&","maximum":"NaN"})"));
  EXPECT_EQ(results[11]["response"],
            nlohmann::ordered_json::parse(R"({"device_uuid":"AQIDBA=="})"));
  EXPECT_EQ(results[12]["response"],
            nlohmann::ordered_json::parse(R"({"enable":true,"drive_type":"AUTO_DRIVE_RELAY"})"));
  // An empty reply that has no required fields maps to an empty object.
  EXPECT_EQ(results[13]["response"], nlohmann::ordered_json::object());

  // The controller saw each read once, in table order, with the configured
  // address in the wrapper and the row's own fields in the request.
  const auto reqs = fc.Requests();
  ASSERT_EQ(reqs.size(), 28u);
  for (std::size_t i = 0; i < 28; ++i) {
    EXPECT_EQ(reqs[i].cmd(), specs[i].pid);
    EXPECT_EQ(reqs[i].reqid(), static_cast<int>(i) + 1);
    EXPECT_EQ(reqs[i].address(), 9);
  }
  pb::GetMesterShareRequest mester;
  // The row sets address explicitly, even to 0, so the field is present on the wire.
  ASSERT_TRUE(mester.ParseFromString(reqs[16].payload()));
  EXPECT_TRUE(mester.has_address());
  EXPECT_EQ(mester.address(), 0);
  pb::GetLogItemDataRequest log;
  ASSERT_TRUE(log.ParseFromString(reqs[21].payload()));
  EXPECT_TRUE(log.has_offset() && log.has_length());
  EXPECT_EQ(log.length(), 64);
  pb::GetDateTimeRequest date;
  ASSERT_TRUE(date.ParseFromString(reqs[6].payload()));
  // Fields a row leaves unset stay absent from the request.
  EXPECT_FALSE(date.has_reserve());

  const std::string recorded = *base::ReadFile(trace);
  // The trace's first line is the header, written in the mc300-trace-v1 format.
  EXPECT_TRUE(recorded.starts_with(R"({"type":"header","format":"mc300-trace-v1",)")) << recorded;
  EXPECT_NE(recorded.find(R"("metadata":{"address":9})"), std::string::npos);
}

TEST_F(MC300CommandTest, ScanOfASilentControllerReportsEveryRequestUnsupported) {
  FakeController fc;
  ASSERT_TRUE(fc.ok());
  const Outcome r =
      run({"scan", "-config", SerialConfig(fc.Path(), "10ms"), "-out", Path("s.jsonl")});
  // The scan succeeds even when every request fails; with a 10 ms time-out, all 28 rows finish
  // quickly.
  ASSERT_TRUE(r.st) << r.Err();
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["results"].size(), 28u);
  for (const auto& res : doc["results"]) {
    EXPECT_EQ(res["supported"], false);
    // Each error names the reply PID that was awaited.
    EXPECT_EQ(res["error"], fmt::format("awaiting PID {}: context deadline exceeded",
                                        res["response_pid"].get<int>()));
    EXPECT_FALSE(res.contains("response"));
  }
}

}  // namespace
}  // namespace pylar::agent
