// Loading: the file is read whole and decoded by hand over the defaults.
// yaml-cpp itself is lenient (unknown and duplicate keys pass, as<uint8_t>
// reads a character), so every section lists the keys it allows and every
// value is range-checked against its field's type here.
//
// Secrets (platform.token, platform.bootstrap_token, platform.mqtt.password,
// manufacturing_test.control_token) are text fields, and no text-field
// message prints the value; parser messages that would quote a piece of a
// scalar are cut before it.
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/base/atomic_file.h"
#include "internal/base/quote.h"
#include "internal/config/config.h"

namespace pylar::config {
namespace {

using base::Error;
using base::Fail;
using base::Quote;
using base::Status;

// yaml-cpp marks count from 0; people count from 1.
std::string Position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

Error At(const YAML::Node& node, std::string_view text) {
  return Error::New(Position(node.Mark()) + std::string(text));
}

std::string_view KindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return "a scalar";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Null: return "null";
    default: return "nothing";
  }
}

// Plain scalars carry the non-specific tag "?", quoted ones "!". A number or
// a bool must be written plainly (or with its own core tag), as "5" in quotes
// is text.
bool IsPlainOr(const YAML::Node& node, std::string_view core_tag) {
  return node.Tag() == "?" || node.Tag() == core_tag;
}

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// A field decoder gets the value (never null) and the dotted key path.
using Decoder = std::function<Status(const YAML::Node&, const std::string&)>;

struct Field {
  std::string_view key;
  Decoder decode;
};

template <class T, class Read>
Decoder Into(T& out, Read read) {
  return [&out, read](const YAML::Node& value, const std::string& path) {
    return read(value, path, out);
  };
}

Status DecodeMapping(const YAML::Node& node, const std::string& path,
                     const std::vector<Field>& fields) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) {
    return Fail(At(node, fmt::format("{} must be a mapping, got {}",
                                     path.empty() ? "the configuration" : path, KindOf(node))));
  }
  const std::string where = path.empty() ? "at the top level" : "in " + path;
  // yaml-cpp keeps every entry of a mapping, repeated keys included.
  std::set<std::string> seen;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    const YAML::Node& value = entry.second;
    if (!key.IsScalar()) {
      return Fail(At(key, fmt::format("keys {} must be text, got {}", where, KindOf(key))));
    }
    const std::string& name = key.Scalar();
    if (!seen.insert(name).second) {
      return Fail(At(key, fmt::format("duplicate key {} {}", Quote(name), where)));
    }
    const Field* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == name) field = &f;
    }
    if (field == nullptr) return Fail(At(key, fmt::format("unknown key {} {}", Quote(name), where)));
    // An explicit null ("key:" or "key: ~") keeps the default, exactly as an
    // absent key does; there is no way to spell "unset" in the file.
    if (value.IsNull()) continue;
    if (auto s = field->decode(value, path.empty() ? name : path + "." + name); !s) return s;
  }
  return {};
}

Status ReadText(const YAML::Node& v, const std::string& path, std::string& out) {
  // The value is never quoted back: secrets are text fields.
  if (!v.IsScalar()) return Fail(At(v, fmt::format("{} must be text, got {}", path, KindOf(v))));
  out = v.Scalar();
  return {};
}

Status ReadBool(const YAML::Node& v, const std::string& path, bool& out) {
  if (!v.IsScalar()) return Fail(At(v, fmt::format("{} must be true or false, got {}", path, KindOf(v))));
  bool b = false;
  if (!IsPlainOr(v, kBoolTag) || !YAML::convert<bool>::decode(v, b)) {
    return Fail(At(v, fmt::format("{}: cannot read {} as true or false", path, Quote(v.Scalar()))));
  }
  out = b;
  return {};
}

// The YAML integer forms: decimal with an optional sign, 0x, 0o and 0b.
// `overflow` is set when the magnitude needs more than 64 bits.
bool ParseInteger(std::string_view s, bool& negative, std::uint64_t& magnitude, bool& overflow) {
  negative = false;
  overflow = false;
  magnitude = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  for (char c : s) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return false;
    auto b = static_cast<std::uint64_t>(base);
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(digit)) / b) {
      overflow = true;
    } else {
      magnitude = magnitude * b + static_cast<std::uint64_t>(digit);
    }
  }
  return true;
}

template <class T>
Status ReadInt(const YAML::Node& v, const std::string& path, T& out) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using Limits = std::numeric_limits<T>;
  if (!v.IsScalar()) return Fail(At(v, fmt::format("{} must be an integer, got {}", path, KindOf(v))));
  const std::string& text = v.Scalar();
  bool negative = false, overflow = false;
  std::uint64_t magnitude = 0;
  if (!IsPlainOr(v, kIntTag)) {
    return Fail(At(v, fmt::format("{}: quoted text {} is not an integer", path, Quote(text))));
  }
  if (!ParseInteger(text, negative, magnitude, overflow)) {
    return Fail(At(v, fmt::format("{}: cannot read {} as an integer", path, Quote(text))));
  }
  bool fits = !overflow;
  if constexpr (std::is_unsigned_v<T>) {
    fits = fits && (!negative || magnitude == 0) && magnitude <= Limits::max();
    if (fits) out = static_cast<T>(magnitude);
  } else {
    auto max = static_cast<std::uint64_t>(Limits::max());
    fits = fits && magnitude <= (negative ? max + 1 : max);
    if (fits) {
      // Two's-complement negation of a magnitude that fits, Limits::min() included.
      out = negative ? static_cast<T>(static_cast<std::int64_t>(0 - magnitude)) : static_cast<T>(magnitude);
    }
  }
  if (!fits) {
    return Fail(At(v, fmt::format("{}: {} is out of range {} to {}", path, text,
                                  static_cast<std::int64_t>(Limits::min()), Limits::max())));
  }
  return {};
}

Status ReadOptionalInt(const YAML::Node& v, const std::string& path, std::optional<std::int64_t>& out) {
  std::int64_t n = 0;
  if (auto s = ReadInt(v, path, n); !s) return s;
  out = n;
  return {};
}

bool IsFloatText(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == exp_start) return false;
  }
  return i == s.size();
}

Status ReadFloat(const YAML::Node& v, const std::string& path, double& out) {
  if (!v.IsScalar()) return Fail(At(v, fmt::format("{} must be a number, got {}", path, KindOf(v))));
  const std::string& text = v.Scalar();
  auto bad = [&] { return Fail(At(v, fmt::format("{}: cannot read {} as a number", path, Quote(text)))); };
  if (!IsPlainOr(v, kFloatTag) && v.Tag() != kIntTag) return bad();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  if (!IsFloatText(text)) return bad();
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double d = 0;
  if (s.starts_with('.') && (s == ".inf" || s == ".Inf" || s == ".INF")) {
    d = std::numeric_limits<double>::infinity();
  } else {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || end != s.data() + s.size()) {
      return Fail(At(v, fmt::format("{}: {} is out of range for a number", path, text)));
    }
  }
  out = negative ? -d : d;
  return {};
}

// A duration is the value's text in the duration notation, whatever its YAML
// type: a bare 30 is the text "30" and fails for want of a unit, 0 passes.
Status ReadDuration(const YAML::Node& v, const std::string& path, Duration& out) {
  if (!v.IsScalar()) {
    return Fail(At(v, fmt::format("{} must be a duration such as 1.5s, got {}", path, KindOf(v))));
  }
  auto d = base::ParseDuration(v.Scalar());
  // The cause is "invalid duration %q: <reason>" itself, so that the text
  // after "parse config <path>: " is that and nothing else.
  if (!d) return Fail(base::Wrapf(d.error(), "invalid duration {}", Quote(v.Scalar())));
  out = *d;
  return {};
}

// A list that is given replaces the default list whole.
template <class T, class Read>
Decoder List(std::vector<T>& out, Read read) {
  return [&out, read](const YAML::Node& v, const std::string& path) -> Status {
    if (!v.IsSequence()) return Fail(At(v, fmt::format("{} must be a list, got {}", path, KindOf(v))));
    std::vector<T> items;
    items.reserve(v.size());
    std::size_t i = 0;
    for (const auto& element : v) {
      T item{};
      if (auto s = read(element, fmt::format("{}[{}]", path, i++), item); !s) return s;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  };
}

Status ReadReceivingCard(const YAML::Node& v, const std::string& path, NovaStarReceivingCardConfig& c) {
  return DecodeMapping(v, path, {
      {"output", Into(c.Output, ReadInt<std::uint8_t>)},
      {"board", Into(c.Board, ReadInt<std::uint16_t>)},
  });
}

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

Status ReadLog(const YAML::Node& v, const std::string& path, LogConfig& c) {
  return DecodeMapping(v, path, {
      {"level", Into(c.Level, ReadText)},
      {"format", Into(c.Format, ReadText)},
  });
}

Status ReadAPI(const YAML::Node& v, const std::string& path, APIConfig& c) {
  return DecodeMapping(v, path, {{"listen", Into(c.Listen, ReadText)}});
}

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

Status ReadPoll(const YAML::Node& v, const std::string& path, PollConfig& c) {
  return DecodeMapping(v, path, {
      {"status", Into(c.Status, ReadDuration)},
      {"slow", Into(c.Slow, ReadDuration)},
      {"power_supply", Into(c.PowerSupply, ReadBool)},
  });
}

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

Status ReadRemoteOperations(const YAML::Node& v, const std::string& path, RemoteOperationsConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"url", Into(c.URL, ReadText)},
      {"poll_interval", Into(c.PollInterval, ReadDuration)},
      {"artifacts_dir", Into(c.ArtifactsDir, ReadText)},
      {"camera", Into(c.Camera, ReadCamera)},
  });
}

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

Status ReadWatchdog(const YAML::Node& v, const std::string& path, CarrierWatchdogConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"address", Into(c.Address, ReadInt<std::uint8_t>)},
      {"refresh_interval", Into(c.RefreshInterval, ReadDuration)},
  });
}

Status ReadCarrier(const YAML::Node& v, const std::string& path, CarrierConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"i2c_device", Into(c.I2CDevice, ReadText)},
      {"eeprom_address", Into(c.EEPROMAddress, ReadInt<std::uint8_t>)},
      {"watchdog", Into(c.Watchdog, ReadWatchdog)},
  });
}

Status ReadManufacturingTest(const YAML::Node& v, const std::string& path, ManufacturingTestConfig& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"profile", Into(c.Profile, ReadText)},
      {"state_dir", Into(c.StateDir, ReadText)},
      {"control_token", Into(c.ControlToken, ReadText)},
      {"commissioning_status", Into(c.CommissioningStatus, ReadText)},
  });
}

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

// yaml-cpp's own text, with its position in our form. The two messages that
// append a piece of the offending scalar are cut before it, because that
// scalar may be a secret.
Error FromYAML(const YAML::Exception& e) {
  std::string msg = e.msg;
  for (std::string_view prefix : {YAML::ErrorMsg::INVALID_ESCAPE, YAML::ErrorMsg::INVALID_UNICODE}) {
    if (std::string_view(msg).starts_with(prefix)) {
      msg = std::string(prefix.substr(0, prefix.find_last_not_of(": ") + 1));
    }
  }
  return Error::New(Position(e.mark) + msg);
}

Status Decode(const std::string& text, Config& cfg) {
  try {
    // Load reads the first document only; later ones are not looked at.
    YAML::Node root = YAML::Load(text);
    // Only a text without any document (empty, or comments only) yields a
    // node without a position; an explicit "---" or "~" document has one and
    // keeps the defaults like an empty mapping.
    if (root.Mark().is_null()) return Fail(Error::New("end of input: the file holds no YAML document"));
    return ReadConfig(root, cfg);
  } catch (const YAML::Exception& e) {
    return Fail(FromYAML(e));
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  } catch (...) {
    return Fail(Error::New("unexpected failure while reading YAML"));
  }
}

}  // namespace

base::Result<Config> Load(const std::string& path, LoadInfo* info) {
  if (info != nullptr) *info = LoadInfo{};
  Config cfg = Default();
  if (path.empty()) return cfg;
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) {
      if (info != nullptr) info->missing = true;
      return cfg;
    }
    return Fail(base::Wrapf(text.error(), "read config {}", path));
  }
  if (auto s = Decode(*text, cfg); !s) return Fail(base::Wrapf(s.error(), "parse config {}", path));
  if (auto s = Validate(cfg); !s) return Fail(s.error());
  return cfg;
}

}  // namespace pylar::config
