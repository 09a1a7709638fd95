// Loading: the file is read whole and decoded by hand over the defaults,
// every section listing the keys it allows (yaml_decode.h).
//
// Secrets (platform.token, platform.bootstrap_token, platform.mqtt.password,
// manufacturing_test.control_token) are text fields, and no text-field
// message prints the value.
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

#include "internal/base/bounded_file.h"
#include "internal/config/config.h"
#include "internal/config/yaml_decode.h"

namespace pylar::config {
namespace {

using base::Fail;
using base::Status;
using strict::DecodeMapping;
using strict::Into;
using strict::List;
using strict::ReadBool;
using strict::ReadDuration;
using strict::ReadFloat;
using strict::ReadInt;
using strict::ReadOptionalInt;
using strict::ReadText;

// Each reader here has the same shape. DecodeMapping walks the mapping at `v`, refuses any key not
// listed and any key given twice, and hands each value to its reader with `path` extended by the
// key. For example, "board" under the first card becomes
// novastar.controllers[0].receiving_cards[0].board. The integer type given to ReadInt sets the
// accepted range, so a board of 65536 fails as out of range 0 to 65535.
Status ReadReceivingCard(const YAML::Node& v, const std::string& path, NovaStarReceivingCardConfig& c) {
  return DecodeMapping(v, path, {
      {"output", Into(c.Output, ReadInt<std::uint8_t>)},
      {"board", Into(c.Board, ReadInt<std::uint16_t>)},
  });
}

// Each entry is decoded under "novastar.controllers[i]", so a stray key such as "ports" is
// reported with that path. receiving_expected goes through ReadOptionalInt, so a missing key
// leaves the optional empty while "receiving_expected: 0" stores 0. In this section the key
// usb_serial fills USBSerial.
Status ReadController(const YAML::Node& v, const std::string& path, NovaStarControllerConfig& c) {
  return DecodeMapping(v, path, {
      {"id", Into(c.ID, ReadText)},
      {"model", Into(c.Model, ReadText)},
      {"port", Into(c.Port, ReadText)},
      {"usb_vid", Into(c.USBVID, ReadText)},
      {"usb_pid", Into(c.USBPID, ReadText)},
      {"usb_serial", Into(c.USBSerial, ReadText)},
      {"usb_ordinal", Into(c.USBOrdinal, ReadInt<std::int64_t>)},
      {"required", Into(c.Required, ReadBool)},
      {"output", Into(c.Output, ReadInt<std::uint8_t>)},
      {"board", Into(c.Board, ReadInt<std::uint16_t>)},
      {"receiving_expected", Into(c.ReceivingExpected, ReadOptionalInt)},
      {"receiving_cards", List(c.ReceivingCards, ReadReceivingCard)},
  });
}

// A key that is absent or null leaves its field untouched, so "log:" with no value keeps both
// defaults. A new field also needs its key listed here; until then the key is refused as unknown.
Status ReadLog(const YAML::Node& v, const std::string& path, LogConfig& c) {
  return DecodeMapping(v, path, {
      {"level", Into(c.Level, ReadText)},
      {"format", Into(c.Format, ReadText)},
  });
}

// A one-key section still goes through DecodeMapping, so any other key under api is refused.
Status ReadAPI(const YAML::Node& v, const std::string& path, APIConfig& c) {
  return DecodeMapping(v, path, {{"listen", Into(c.Listen, ReadText)}});
}

// mode is read as free text, so any string decodes at this point. The key usb_serial fills
// USBSerialNumber here, unlike the NovaStar and relay-board sections. The three durations accept
// forms such as "150ms" or "1.5s" but refuse a bare "30".
Status ReadMC300(const YAML::Node& v, const std::string& path, MC300Config& c) {
  return DecodeMapping(v, path, {
      {"mode", Into(c.Mode, ReadText)},
      {"port", Into(c.Port, ReadText)},
      {"usb_vid", Into(c.USBVID, ReadText)},
      {"usb_pid", Into(c.USBPID, ReadText)},
      {"usb_serial", Into(c.USBSerialNumber, ReadText)},
      {"baud", Into(c.Baud, ReadInt<std::int64_t>)},
      {"data_bits", Into(c.DataBits, ReadInt<std::int64_t>)},
      {"parity", Into(c.Parity, ReadText)},
      {"stop_bits", Into(c.StopBits, ReadText)},
      {"flow_control", Into(c.FlowControl, ReadText)},
      {"address", Into(c.Address, ReadInt<std::int32_t>)},
      {"read_timeout", Into(c.ReadTimeout, ReadDuration)},
      {"timeout", Into(c.Timeout, ReadDuration)},
      {"reconnect_delay", Into(c.ReconnectDelay, ReadDuration)},
  });
}

// ModulePresenceInterval has no initialiser in NovaStarConfig, so leaving out
// module_presence_interval keeps it at zero. A given controllers list becomes the whole list.
Status ReadNovaStar(const YAML::Node& v, const std::string& path, NovaStarConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"expected_controllers", Into(c.ExpectedControllers, ReadInt<std::int64_t>)},
      {"interval", Into(c.Interval, ReadDuration)},
      {"timeout", Into(c.Timeout, ReadDuration)},
      {"module_presence_interval", Into(c.ModulePresenceInterval, ReadDuration)},
      {"controllers", List(c.Controllers, ReadController)},
  });
}

// The two byte thresholds are unsigned 64-bit, so -1 fails as out of range 0 to
// 18446744073709551615. The percentages go through ReadFloat and take 90 as well as 12.5. A given
// process_names list replaces the default list instead of adding to it.
Status ReadHost(const YAML::Node& v, const std::string& path, HostConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"alerts_enabled", Into(c.AlertsEnabled, ReadBool)},
      {"interval", Into(c.Interval, ReadDuration)},
      {"disk_path", Into(c.DiskPath, ReadText)},
      {"disk_warn_free_bytes", Into(c.DiskWarnFreeBytes, ReadInt<std::uint64_t>)},
      {"disk_warn_free_percent", Into(c.DiskWarnFreePercent, ReadFloat)},
      {"spool_warn_percent", Into(c.SpoolWarnPercent, ReadFloat)},
      {"agent_memory_warn_bytes", Into(c.AgentMemoryWarnBytes, ReadInt<std::uint64_t>)},
      {"process_names", List(c.ProcessNames, ReadText)},
  });
}

// Both poll periods need a unit: "slow: 30" fails with "missing unit", while "2m" reads as two
// minutes.
Status ReadPoll(const YAML::Node& v, const std::string& path, PollConfig& c) {
  return DecodeMapping(v, path, {
      {"status", Into(c.Status, ReadDuration)},
      {"slow", Into(c.Slow, ReadDuration)},
      {"power_supply", Into(c.PowerSupply, ReadBool)},
  });
}

// password is read like the other text keys. A list or mapping in its place fails with a message
// that names platform.mqtt.password but not the content.
Status ReadMQTT(const YAML::Node& v, const std::string& path, MQTTConfig& c) {
  return DecodeMapping(v, path, {
      {"broker_url", Into(c.BrokerURL, ReadText)},
      {"client_id", Into(c.ClientID, ReadText)},
      {"username", Into(c.Username, ReadText)},
      {"password", Into(c.Password, ReadText)},
      {"ca_file", Into(c.CAFile, ReadText)},
      {"topic_root", Into(c.TopicRoot, ReadText)},
      {"ack_timeout", Into(c.ACKTimeout, ReadDuration)},
  });
}

// Camera defaults apply key by key, so "width: 640" alone keeps height 720, 25 frames per second
// and the other defaults.
Status ReadCamera(const YAML::Node& v, const std::string& path, CameraConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"id", Into(c.ID, ReadText)},
      {"device", Into(c.Device, ReadText)},
      {"width", Into(c.Width, ReadInt<std::int64_t>)},
      {"height", Into(c.Height, ReadInt<std::int64_t>)},
      {"frame_rate", Into(c.FrameRate, ReadInt<std::int64_t>)},
      {"warmup_frames", Into(c.WarmupFrames, ReadInt<std::int64_t>)},
      {"timeout", Into(c.Timeout, ReadDuration)},
      {"ffmpeg_path", Into(c.FFmpegPath, ReadText)},
  });
}

// camera is a nested section reached only through platform.remote_operations, which gives paths
// such as platform.remote_operations.camera.width.
Status ReadRemoteOperations(const YAML::Node& v, const std::string& path, RemoteOperationsConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"url", Into(c.URL, ReadText)},
      {"poll_interval", Into(c.PollInterval, ReadDuration)},
      {"artifacts_dir", Into(c.ArtifactsDir, ReadText)},
      {"camera", Into(c.Camera, ReadCamera)},
  });
}

// Nested sections receive their own struct inside `c`, so a partial mqtt or remote_operations
// block keeps its sibling defaults. spool_max and batch_size decode any 64-bit integer; the
// batch_size limit of 100 is applied later by Validate.
Status ReadPlatform(const YAML::Node& v, const std::string& path, PlatformConfig& c) {
  return DecodeMapping(v, path, {
      {"transport", Into(c.Transport, ReadText)},
      {"url", Into(c.URL, ReadText)},
      {"device_id", Into(c.DeviceID, ReadText)},
      {"token", Into(c.Token, ReadText)},
      {"provision_url", Into(c.ProvisionURL, ReadText)},
      {"bootstrap_token", Into(c.BootstrapToken, ReadText)},
      {"identity_file", Into(c.IdentityFile, ReadText)},
      {"mqtt", Into(c.MQTT, ReadMQTT)},
      {"heartbeat", Into(c.Heartbeat, ReadDuration)},
      {"telemetry", Into(c.Telemetry, ReadDuration)},
      {"flush", Into(c.Flush, ReadDuration)},
      {"spool_dir", Into(c.SpoolDir, ReadText)},
      {"spool_max", Into(c.SpoolMax, ReadInt<std::int64_t>)},
      {"batch_size", Into(c.BatchSize, ReadInt<std::int64_t>)},
      {"remote_operations", Into(c.RemoteOperations, ReadRemoteOperations)},
  });
}

// Aging is reached only through relay_board.aging. The relay numbers are plain 64-bit integers at
// this stage.
Status ReadAging(const YAML::Node& v, const std::string& path, AgingRelayConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"pc_relay", Into(c.PCRelay, ReadInt<std::int64_t>)},
      {"router_relay", Into(c.RouterRelay, ReadInt<std::int64_t>)},
      {"cycle_relay", Into(c.CycleRelay, ReadInt<std::int64_t>)},
      {"cut_led_power", Into(c.CutLEDPower, ReadBool)},
      {"coil_on_cuts_power", Into(c.CoilOnCutsPower, ReadBool)},
      {"cycle_interval", Into(c.CycleInterval, ReadDuration)},
      {"lease_timeout", Into(c.LeaseTimeout, ReadDuration)},
  });
}

// address is 8-bit, so "0x2A" reads as 42 while "U" and 256 are refused. The relay lists replace
// the defaults {3, 4} and {2} whole: "reserved_relays: []" leaves none, while "audible_relays:
// null" keeps {3, 4}.
Status ReadRelayBoard(const YAML::Node& v, const std::string& path, RelayBoardConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"interval", Into(c.Interval, ReadDuration)},
      {"port", Into(c.Port, ReadText)},
      {"usb_vid", Into(c.USBVID, ReadText)},
      {"usb_pid", Into(c.USBPID, ReadText)},
      {"usb_serial", Into(c.USBSerial, ReadText)},
      {"baud", Into(c.Baud, ReadInt<std::int64_t>)},
      {"address", Into(c.Address, ReadInt<std::uint8_t>)},
      {"timeout", Into(c.Timeout, ReadDuration)},
      {"sending_power_relay", Into(c.SendingPowerRelay, ReadInt<std::int64_t>)},
      {"coil_on_cuts_sending_power", Into(c.CoilOnCutsSendingPower, ReadBool)},
      {"audible_relays", List(c.AudibleRelays, ReadInt<std::int64_t>)},
      {"reserved_relays", List(c.ReservedRelays, ReadInt<std::int64_t>)},
      {"aging", Into(c.Aging, ReadAging)},
  });
}

// The watchdog address is range-checked to 0 to 255, like the relay-board address.
Status ReadWatchdog(const YAML::Node& v, const std::string& path, CarrierWatchdogConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"address", Into(c.Address, ReadInt<std::uint8_t>)},
      {"refresh_interval", Into(c.RefreshInterval, ReadDuration)},
  });
}

// eeprom_address accepts 255 and refuses -1, both by the uint8_t range.
Status ReadCarrier(const YAML::Node& v, const std::string& path, CarrierConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"i2c_device", Into(c.I2CDevice, ReadText)},
      {"eeprom_address", Into(c.EEPROMAddress, ReadInt<std::uint8_t>)},
      {"watchdog", Into(c.Watchdog, ReadWatchdog)},
  });
}

// control_token is text. A value that does not decode is reported by path without echoing what was
// written.
Status ReadManufacturingTest(const YAML::Node& v, const std::string& path, ManufacturingTestConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"profile", Into(c.Profile, ReadText)},
      {"state_dir", Into(c.StateDir, ReadText)},
      {"control_token", Into(c.ControlToken, ReadText)},
      {"commissioning_status", Into(c.CommissioningStatus, ReadText)},
  });
}

// The root gets an empty path, which is why top-level errors read "unknown key ... at the top
// level" and name keys bare, as in "pylar_id must be text". A root that is not a mapping fails
// with "the configuration must be a mapping".
Status ReadConfig(const YAML::Node& v, Config& c) {
  return DecodeMapping(v, "", {
      {"pylar_id", Into(c.PylarID, ReadText)},
      {"log", Into(c.Log, ReadLog)},
      {"api", Into(c.API, ReadAPI)},
      {"mc300", Into(c.MC300, ReadMC300)},
      {"novastar", Into(c.NovaStar, ReadNovaStar)},
      {"host", Into(c.Host, ReadHost)},
      {"poll", Into(c.Poll, ReadPoll)},
      {"platform", Into(c.Platform, ReadPlatform)},
      {"relay_board", Into(c.RelayBoard, ReadRelayBoard)},
      {"carrier", Into(c.Carrier, ReadCarrier)},
      {"manufacturing_test", Into(c.ManufacturingTest, ReadManufacturingTest)},
  });
}

}  // namespace

base::Result<Config> Load(const std::string& path, LoadInfo* info) {
  // The flag is reset first, so a caller reusing one LoadInfo never sees "missing" left over from
  // an earlier call.
  if (info != nullptr) *info = LoadInfo{};
  // Starting from the defaults lets decoding overwrite only the keys the file names.
  Config cfg = Default();
  // An empty path returns the defaults without reading or validating anything.
  if (path.empty()) return cfg;
  // Opened without blocking and read only when a regular file of at most
  // 1 MiB: a FIFO or a device as the configuration ends start-up at once.
  auto text = base::ReadBoundedFile(path, {.max_bytes = strict::kMaxDocumentBytes});
  if (!text) {
    // Only a path that does not exist counts as missing. A directory, FIFO, device or oversized
    // file falls through to the "read config <path>" error.
    if (base::IsNotExist(text.error())) {
      if (info != nullptr) info->missing = true;
      return cfg;
    }
    return Fail(base::Wrapf(text.error(), "read config {}", path));
  }
  // The lambda decodes into `cfg` by reference. On failure `cfg` may be half filled, but it is
  // dropped because only the error is returned.
  auto decoded = strict::DecodeDocument(*text, [&cfg](const YAML::Node& root) { return ReadConfig(root, cfg); });
  // The decoding error is kept as the cause, so Cause()->Message() holds the bare text, for
  // example: invalid duration "30": missing unit.
  if (!decoded) return Fail(base::Wrapf(decoded.error(), "parse config {}", path));
  // Validate's error is returned as is, without the path prefix. This keeps messages such as
  // "platform.batch_size must not exceed collector limit 100" identical to calling Validate
  // directly.
  if (auto s = Validate(cfg); !s) return Fail(s.error());
  return cfg;
}

}  // namespace pylar::config
