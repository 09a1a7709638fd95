/*
 * Exercises Load end to end on YAML files written into a fresh temporary directory per test. Each
 * test writes text with Write, calls Load, and compares either the whole Config with Default()
 * plus expected edits, or the exact error message. The messages checked take three forms: "read
 * config <path>: ..." for files that cannot be read, "parse config <path>: ..." for decoding
 * failures, and Validate's own unprefixed text. Between them the tests pin down how files merge
 * over the defaults, what strict decoding refuses, and which integer, bool and duration forms are
 * accepted.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/config/config.h"

namespace pylar::config {
namespace {

using namespace std::chrono_literals;

// The fixture gives each test its own directory, so file names such as agent.yaml never collide
// between tests. TearDown removes it together with any FIFO a test made.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "config-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which works because std::string::data() is
    // writable. `templ` then holds the real directory name.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Failure is only an EXPECT, so the path is still returned. A failed write then also shows up as
  // a failed or unexpected Load.
  std::string Write(std::string_view text, std::string_view name = "agent.yaml") {
    std::string path = dir_ + "/" + std::string(name);
    EXPECT_TRUE(base::WriteFileAtomic(path, text).has_value());
    return path;
  }

  std::string dir_;
};

// One LoadInfo is reused across three calls to show that the flag is set only by a missing file
// and cleared by the next call.
TEST_F(LoadTest, NoPathOrMissingFileGivesDefaults) {
  LoadInfo info;
  auto none = Load("", &info);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Default());
  EXPECT_FALSE(info.missing);

  auto missing = Load(dir_ + "/absent.yaml", &info);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Default());
  EXPECT_TRUE(info.missing);

  // A present file clears what an earlier call reported.
  ASSERT_TRUE(Load(Write("pylar_id: x\n"), &info).has_value());
  EXPECT_FALSE(info.missing);
}

// No LoadInfo is passed, so this also shows that a null `info` is accepted on the missing-file
// path.
TEST_F(LoadTest, MissingFileIsNotValidated) {
  // The defaults are used as they are; only a file that exists is checked.
  auto got = Load(dir_ + "/absent.yaml");
  ASSERT_TRUE(got.has_value());
}

// Only a regular file of at most 1 MiB is read; a FIFO without a writer
// is refused at once instead of blocking the start.
TEST_F(LoadTest, ReadFailureNamesThePath) {
  const std::string fifo = dir_ + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The file is 12 bytes of YAML plus 1,048,576 '#' characters, 1,048,588 bytes in all. The rest
  // is a YAML comment, so only the size can make it fail.
  const std::string big = Write("pylar_id: x\n" + std::string(1 << 20, '#'), "big.yaml");
  struct Case {
    std::string path;
    std::string detail;
  };
  // dir_ is the directory itself, and /dev/zero is a device that would never end if read; both
  // must be refused before reading.
  const Case cases[] = {
      {dir_, "not a regular file"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {big, "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    auto got = Load(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Message(), "read config " + c.path + ": " + c.detail);
  }
}

// Aliases are followed when counting, so a small file that fans out to
// billions of nodes is refused after the first hundred thousand.
TEST_F(LoadTest, AliasExpansionIsBounded) {
  // a0 holds 10 scalars, and each of a1 to a9 holds 10 aliases of the level below. a9 therefore
  // expands to 10^10 scalars, far beyond the 100000-node bound.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The first element omits the comma, so each line reads like "a1: &a1 [*a0, *a0, ...]".
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  const std::string path = Write(bomb);
  auto got = Load(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "parse config " + path + ": the document expands to more than 100000 nodes");

  // Aliases within the bound decode as usual.
  auto small = Load(Write("host:\n  process_names: &names [a, b]\nx: *names\n"));
  ASSERT_FALSE(small.has_value());
  EXPECT_NE(small.error().Message().find("x"), std::string::npos);  // unknown key, not the bound
  EXPECT_EQ(small.error().Message().find("nodes"), std::string::npos);
}

// Only pylar_id differs, so the whole-Config comparison proves that every other field kept its
// default.
TEST_F(LoadTest, OnlyIdKeepsEveryOtherDefault) {
  auto got = Load(Write("pylar_id: cabinet-7\n"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Config want = Default();
  want.PylarID = "cabinet-7";
  EXPECT_EQ(*got, want);
}

// Keys three levels deep change only their own field; the siblings in host, mqtt and camera keep
// their defaults.
TEST_F(LoadTest, PartialSectionsKeepTheirOtherDefaults) {
  auto got = Load(Write(
      "host:\n"
      "  interval: 45s\n"
      "platform:\n"
      "  mqtt:\n"
      "    client_id: c1\n"
      "  remote_operations:\n"
      "    camera:\n"
      "      width: 640\n"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Config want = Default();
  want.Host.Interval = 45s;
  want.Platform.MQTT.ClientID = "c1";
  want.Platform.RemoteOperations.Camera.Width = 640;
  EXPECT_EQ(*got, want);
}

// An empty list clears the default and a one-element list replaces {3, 4}, so lists are never
// merged with the defaults.
TEST_F(LoadTest, ListsReplaceDefaultsWhole) {
  auto got = Load(Write(
      "relay_board:\n"
      "  audible_relays: [4]\n"
      "  reserved_relays: []\n"
      "host:\n"
      "  process_names: [pylar-modes, mpv]\n"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->RelayBoard.AudibleRelays, (std::vector<std::int64_t>{4}));
  EXPECT_TRUE(got->RelayBoard.ReservedRelays.empty());
  EXPECT_EQ(got->Host.ProcessNames, (std::vector<std::string>{"pylar-modes", "mpv"}));
}

// An empty value, "~" and "null" all count as null, at section, scalar and list level alike, and
// the result equals Default().
TEST_F(LoadTest, ExplicitNullKeepsTheDefault) {
  auto got = Load(Write(
      "log:\n"
      "host:\n"
      "  interval:\n"
      "  disk_warn_free_bytes: ~\n"
      "relay_board:\n"
      "  audible_relays: null\n"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Default());
}

// The text after "---" is broken YAML, yet the load succeeds, so the later document is never
// decoded into the configuration.
TEST_F(LoadTest, OnlyTheFirstDocumentIsRead) {
  auto got = Load(Write("pylar_id: first\n---\npylar_id: [broken\n"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->PylarID, "first");
}

// A zero interval decodes; Validate rejects it only while host monitoring is enabled, as the
// second load shows.
TEST_F(LoadTest, ZeroDurationDecodesAndIsThenValidated) {
  auto on = Load(Write("host:\n  interval: 0\n"));
  ASSERT_FALSE(on.has_value());
  EXPECT_EQ(on.error().Message(), "host.interval must be positive");

  auto off = Load(Write("host:\n  enabled: false\n  interval: 0\n"));
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  EXPECT_EQ(off->Host.Interval.D(), 0s);
}

// 101 is one above the batch-size limit, and the message carries no "parse config" or path prefix.
TEST_F(LoadTest, ValidationMessageIsNotPrefixed) {
  auto got = Load(Write("platform:\n  batch_size: 101\n"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "platform.batch_size must not exceed collector limit 100");
}

// The outer message adds the path, while the wrapped cause keeps the duration parser's own text.
TEST_F(LoadTest, BadDurationKeepsItsCause) {
  std::string path = Write("host:\n  interval: 30\n");
  auto got = Load(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "parse config " + path + R"(: invalid duration "30": missing unit)");
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Message(), R"(invalid duration "30": missing unit)");
}

// Each text is refused while decoding; `cause` follows "parse config <path>: ".
TEST_F(LoadTest, StrictDecodingRefusals) {
  struct Row {
    std::string_view name, text, cause;
  };
  const Row rows[] = {
      {"empty file", "", "end of input: the file holds no YAML document"},
      {"comments only", "# nothing here\n\n", "end of input: the file holds no YAML document"},
      {"unknown top-level key", "pylar_id: a\nplatfrom: {}\n",
       R"(line 2, column 1: unknown key "platfrom" at the top level)"},
      {"unknown nested key", "host:\n  enabled: true\n  intervall: 30s\n",
       R"(line 3, column 3: unknown key "intervall" in host)"},
      {"unknown key in a list entry", "novastar:\n  controllers:\n    - id: a\n      ports: x\n",
       R"(line 4, column 7: unknown key "ports" in novastar.controllers[0])"},
      {"duplicate key", "host:\n  enabled: true\n  enabled: false\n",
       R"(line 3, column 3: duplicate key "enabled" in host)"},
      {"duplicate section", "log: {}\napi: {}\nlog: {}\n",
       R"(line 3, column 1: duplicate key "log" at the top level)"},
      {"bare number duration", "poll:\n  slow: 30\n", R"(invalid duration "30": missing unit)"},
      {"duration unit", "poll:\n  slow: 3 sec\n", R"(invalid duration "3 sec": unknown unit " sec")"},
      {"top level not a mapping", "just text\n",
       "line 1, column 1: the configuration must be a mapping, got a scalar"},
      {"section not a mapping", "novastar: [a]\n",
       "line 1, column 11: novastar must be a mapping, got a sequence"},
      {"text given a list", "pylar_id: [a]\n", "line 1, column 11: pylar_id must be text, got a sequence"},
      {"bool word", "host:\n  enabled: maybe\n",
       R"(line 2, column 12: host.enabled: cannot read "maybe" as true or false)"},
      {"quoted bool", "host:\n  enabled: \"true\"\n",
       R"(line 2, column 12: host.enabled: cannot read "true" as true or false)"},
      {"integer word", "platform:\n  spool_max: lots\n",
       R"(line 2, column 14: platform.spool_max: cannot read "lots" as an integer)"},
      {"quoted integer", "platform:\n  spool_max: \"5\"\n",
       R"(line 2, column 14: platform.spool_max: quoted text "5" is not an integer)"},
      {"8-bit as a character", "relay_board:\n  address: U\n",
       R"(line 2, column 12: relay_board.address: cannot read "U" as an integer)"},
      {"8-bit 256", "relay_board:\n  address: 256\n",
       "line 2, column 12: relay_board.address: 256 is out of range 0 to 255"},
      {"8-bit negative", "carrier:\n  eeprom_address: -1\n",
       "line 2, column 19: carrier.eeprom_address: -1 is out of range 0 to 255"},
      {"16-bit 70000", "novastar:\n  controllers:\n    - board: 70000\n",
       "line 3, column 14: novastar.controllers[0].board: 70000 is out of range 0 to 65535"},
      {"16-bit in a card", "novastar:\n  controllers:\n    - receiving_cards: [{output: 1, board: 65536}]\n",
       "line 3, column 44: novastar.controllers[0].receiving_cards[0].board: 65536 is out of range 0 to 65535"},
      {"unsigned 64-bit negative", "host:\n  disk_warn_free_bytes: -1\n",
       "line 2, column 25: host.disk_warn_free_bytes: -1 is out of range 0 to 18446744073709551615"},
      {"32-bit", "mc300:\n  address: 2147483648\n",
       "line 2, column 12: mc300.address: 2147483648 is out of range -2147483648 to 2147483647"},
      {"64-bit overflow", "platform:\n  spool_max: 99999999999999999999\n",
       "line 2, column 14: platform.spool_max: 99999999999999999999 is out of range "
       "-9223372036854775808 to 9223372036854775807"},
      {"decimal word", "host:\n  spool_warn_percent: high\n",
       R"(line 2, column 23: host.spool_warn_percent: cannot read "high" as a number)"},
      {"list given a scalar", "relay_board:\n  audible_relays: 3\n",
       "line 2, column 19: relay_board.audible_relays must be a list, got a scalar"},
      {"list element", "relay_board:\n  audible_relays: [3, x]\n",
       R"(line 2, column 23: relay_board.audible_relays[1]: cannot read "x" as an integer)"},
      {"yaml syntax", "host: [1\n", "line 2, column 1: end of sequence flow not found"},
  };
  for (const auto& r : rows) {
    std::string path = Write(r.text);
    auto got = Load(path);
    // A row that unexpectedly decodes is reported by name and skipped, so one bad row does not
    // hide the rest.
    if (got) {
      ADD_FAILURE() << r.name << ": decoded";
      continue;
    }
    EXPECT_EQ(got.error().Message(), "parse config " + path + ": " + std::string(r.cause)) << r.name;
  }
}

// The expected values show the forms accepted: 0x2A gives 42, 0o17 gives 15, -0 gives 0, "no" and
// "False" give false, and 18446744073709551615 is the largest unsigned 64-bit value.
TEST_F(LoadTest, IntegerAndBoolForms) {
  auto got = Load(Write(
      "relay_board:\n"
      "  address: 0x2A\n"
      "  coil_on_cuts_sending_power: no\n"
      "carrier:\n"
      "  eeprom_address: 255\n"
      "  enabled: False\n"
      "mc300:\n"
      "  address: -0\n"
      "host:\n"
      "  disk_warn_free_bytes: 18446744073709551615\n"
      "  disk_warn_free_percent: 12.5\n"
      "  spool_warn_percent: 90\n"
      "novastar:\n"
      "  controllers:\n"
      "    - output: 0o17\n"
      "      board: 65535\n"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->RelayBoard.Address, 42);
  EXPECT_FALSE(got->RelayBoard.CoilOnCutsSendingPower);
  EXPECT_EQ(got->Carrier.EEPROMAddress, 255);
  EXPECT_EQ(got->MC300.Address, 0);
  EXPECT_EQ(got->Host.DiskWarnFreeBytes, 18446744073709551615ULL);
  EXPECT_EQ(got->Host.DiskWarnFreePercent, 12.5);
  EXPECT_EQ(got->Host.SpoolWarnPercent, 90);
  ASSERT_EQ(got->NovaStar.Controllers.size(), 1u);
  EXPECT_EQ(got->NovaStar.Controllers[0].Output, 15);
  EXPECT_EQ(got->NovaStar.Controllers[0].Board, 65535);
}

// The last two rows are double-quoted scalars with bad escapes (\q and \x4G), which fail in the
// YAML parser rather than in a field reader.
TEST_F(LoadTest, SecretsStayOutOfErrors) {
  struct Row {
    std::string_view text, secret;
  };
  const Row rows[] = {
      {"platform:\n  token: [s3cret-token]\n", "s3cret"},
      {"platform:\n  bootstrap_token: {s3cret-boot: 1}\n", "s3cret"},
      {"platform:\n  mqtt:\n    password: [s3cret-pass]\n", "s3cret"},
      {"manufacturing_test:\n  control_token: \"s3cr\\qet\"\n", "q"},
      {"manufacturing_test:\n  control_token: \"s3cr\\x4Get\"\n", "4G"},
  };
  for (const auto& r : rows) {
    std::string path = Write(r.text);
    auto got = Load(path);
    ASSERT_FALSE(got.has_value()) << r.text;
    // The "parse config <path>" prefix is cut off first because the random temporary path could
    // itself contain a character such as "q".
    std::string msg = got.error().Message().substr(("parse config " + path).size());
    EXPECT_EQ(msg.find(r.secret), std::string::npos) << msg;
  }
}

// Every key of every section is given a non-default value, so a key that Load reads into the wrong
// field, or does not read at all, breaks the single equality check.
TEST_F(LoadTest, FullFileFillsEveryField) {
  auto got = Load(Write(R"(pylar_id: cabinet-42
log:
  level: debug
  format: json
api:
  listen: "[::1]:9100"
mc300:
  mode: serial
  port: auto
  usb_vid: "0x1A86"
  usb_pid: "7523"
  usb_serial: MC-1
  baud: 57600
  data_bits: 7
  parity: even
  stop_bits: "2"
  flow_control: none
  address: 3
  read_timeout: 150ms
  timeout: 1.5s
  reconnect_delay: 2s
novastar:
  enabled: true
  expected_controllers: 2
  interval: 15s
  timeout: 4s
  module_presence_interval: 1h
  controllers:
    - id: left
      model: mctrl600
      port: /dev/ttyUSB1
      required: true
      output: 1
      board: 2
      receiving_expected: 0
      receiving_cards:
        - {output: 0, board: 0}
        - {output: 0, board: 1}
    - id: right
      model: mctrl500
      port: AUTO
      usb_vid: 10c4
      usb_pid: ea60
      usb_serial: NS-2
      usb_ordinal: 1
host:
  enabled: true
  alerts_enabled: false
  interval: 1m
  disk_path: /var/lib/pylar
  disk_warn_free_bytes: 1073741824
  disk_warn_free_percent: 5
  spool_warn_percent: 75.5
  agent_memory_warn_bytes: 268435456
  process_names: [pylar-modes]
poll:
  status: 5s
  slow: 2m
  power_supply: true
platform:
  transport: mqtt
  url: https://platform.example
  device_id: dev-42
  token: tok
  provision_url: https://platform.example/provision
  bootstrap_token: boot
  identity_file: /var/lib/pylar/identity.json
  mqtt:
    broker_url: mqtts://broker.example:8883
    client_id: client-42
    username: user-42
    password: pass-42
    ca_file: /etc/pylar/ca.pem
    topic_root: /fleet/v2/
    ack_timeout: 10s
  heartbeat: 30s
  telemetry: 2m
  flush: 5s
  spool_dir: /var/spool/pylar
  spool_max: 20000
  batch_size: 50
  remote_operations:
    enabled: true
    url: https://ops.example
    poll_interval: 20s
    artifacts_dir: /var/lib/pylar/ops
    camera:
      enabled: true
      id: door
      device: /dev/video2
      width: 1920
      height: 1080
      frame_rate: 30
      warmup_frames: 0
      timeout: 20s
      ffmpeg_path: /usr/local/bin/ffmpeg
relay_board:
  enabled: true
  interval: 2s
  port: auto
  usb_vid: "1a86"
  usb_pid: "55d3"
  usb_serial: RB-1
  baud: 19200
  address: 0x10
  timeout: 500ms
  sending_power_relay: 4
  coil_on_cuts_sending_power: false
  audible_relays: [1]
  reserved_relays: [2, 3]
  aging:
    enabled: true
    pc_relay: 1
    router_relay: 2
    cycle_relay: 3
    cut_led_power: true
    coil_on_cuts_power: false
    cycle_interval: 500ms
    lease_timeout: 1s
carrier:
  enabled: true
  i2c_device: /dev/i2c-3
  eeprom_address: 0x51
  watchdog:
    enabled: true
    address: 0x56
    refresh_interval: 5s
manufacturing_test:
  enabled: true
  profile: /etc/pylar/profile.yaml
  state_dir: /var/lib/pylar/tests
  control_token: ctl
  commissioning_status: /var/lib/pylar/commissioning.json
)"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  Config w;
  w.PylarID = "cabinet-42";
  w.Log = {"debug", "json"};
  w.API.Listen = "[::1]:9100";
  // Positional initialisation follows the field order of MC300Config, so reordering fields in
  // config.h breaks this line. "1.5s" is expected as 1500ms.
  w.MC300 = {"serial", "auto", "0x1A86", "7523", "MC-1", 57600, 7, "even", "2", "none", 3,
             150ms, 1500ms, 2s};
  w.NovaStar.Enabled = true;
  w.NovaStar.ExpectedControllers = 2;
  w.NovaStar.Interval = 15s;
  w.NovaStar.Timeout = 4s;
  w.NovaStar.ModulePresenceInterval = 1h;
  w.NovaStar.Controllers = {
      {"left", "mctrl600", "/dev/ttyUSB1", "", "", "", 0, true, 1, 2, 0, {{0, 0}, {0, 1}}},
      {"right", "mctrl500", "AUTO", "10c4", "ea60", "NS-2", 1, false, 0, 0, std::nullopt, {}},
  };
  // Positional order follows HostConfig, so 1min, 5 and 75.5 land in Interval, DiskWarnFreePercent
  // and SpoolWarnPercent.
  w.Host = {true, false, 1min, "/var/lib/pylar", 1073741824, 5, 75.5, 268435456, {"pylar-modes"}};
  w.Poll = {5s, 2min, true};
  auto& p = w.Platform;
  p.Transport = "mqtt";
  p.URL = "https://platform.example";
  p.DeviceID = "dev-42";
  p.Token = "tok";
  p.ProvisionURL = "https://platform.example/provision";
  p.BootstrapToken = "boot";
  p.IdentityFile = "/var/lib/pylar/identity.json";
  p.MQTT = {"mqtts://broker.example:8883", "client-42", "user-42", "pass-42", "/etc/pylar/ca.pem",
            "/fleet/v2/", 10s};
  p.Heartbeat = 30s;
  p.Telemetry = 2min;
  p.Flush = 5s;
  p.SpoolDir = "/var/spool/pylar";
  p.SpoolMax = 20000;
  p.BatchSize = 50;
  p.RemoteOperations = {true, "https://ops.example", 20s, "/var/lib/pylar/ops",
                        {true, "door", "/dev/video2", 1920, 1080, 30, 0, 20s, "/usr/local/bin/ffmpeg"}};
  // The nested braces fill Aging in field order: enabled, the three relay numbers, the two bools,
  // then the two durations.
  w.RelayBoard = {true, 2s, "auto", "1a86", "55d3", "RB-1", 19200, 0x10, 500ms, 4, false, {1}, {2, 3},
                  {true, 1, 2, 3, true, false, 500ms, 1s}};
  w.Carrier = {true, "/dev/i2c-3", 0x51, {true, 0x56, 5s}};
  w.ManufacturingTest = {true, "/etc/pylar/profile.yaml", "/var/lib/pylar/tests", "ctl",
                         "/var/lib/pylar/commissioning.json"};
  EXPECT_EQ(*got, w);
  // Absent and 0 stay apart for the optional count.
  EXPECT_EQ(got->NovaStar.Controllers[0].ReceivingExpected, std::optional<std::int64_t>(0));
  EXPECT_FALSE(got->NovaStar.Controllers[1].ReceivingExpected.has_value());
}

}  // namespace
}  // namespace pylar::config
