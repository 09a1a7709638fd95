#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/loopback.h"
#include "internal/base/quote.h"
#include "internal/config/config.h"

namespace pylar::config {
namespace {

using base::Errorf;
using base::Fail;
using base::Quote;
using base::Status;
using base::ToLower;
using base::TrimSpace;
using namespace std::chrono_literals;

bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

bool IsTrimmed(std::string_view s) { return TrimSpace(s) == s; }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The characters a URL host may hold unescaped (as Go's net/url accepts them).
bool IsHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// Whether `text` is an absolute URL with a non-empty host and one of
// `schemes` (compared without regard to case).
template <std::size_t N>
bool IsURLWithHost(std::string_view text, const std::array<std::string_view, N>& schemes) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return false;
  std::string_view scheme = text.substr(0, colon);
  for (char c : scheme) {
    if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  bool known = false;
  for (auto s : schemes) known = known || EqualFold(scheme, s);
  if (!known) return false;

  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return false;

  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    if (auto c = authority.rfind(':'); c != std::string_view::npos) port = authority.substr(c + 1);
    for (char c : authority) {
      if (!IsHostChar(c)) return false;
    }
  }
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 2> kHTTPSchemes = {"http", "https"};
constexpr std::array<std::string_view, 4> kMQTTSchemes = {"mqtt", "mqtts", "tcp", "ssl"};

// A USB id as the port selection compares it: lower case, one leading "0x"
// dropped.
std::string NormalUSBID(std::string_view id) {
  std::string s = ToLower(id);
  if (s.starts_with("0x")) s.erase(0, 2);
  return s;
}

bool IsAutoPort(std::string_view port) { return EqualFold(port, "auto"); }

Status ValidateIdentityAndLog(const Config& cfg) {
  if (TrimSpace(cfg.PylarID).empty()) {
    return Fail(Errorf("pylar_id must be set: it identifies this pylar to the platform"));
  }
  if (!IsTrimmed(cfg.PylarID)) {
    return Fail(Errorf("pylar_id must not have leading or trailing whitespace"));
  }
  const auto& level = cfg.Log.Level;
  if (level != "debug" && level != "info" && level != "warn" && level != "error") {
    return Fail(Errorf(R"(log.level {} is not one of "debug", "info", "warn", "error")",
                       Quote(level)));
  }
  const auto& format = cfg.Log.Format;
  if (format != "text" && format != "json") {
    return Fail(Errorf(R"(log.format {} is not one of "text", "json")", Quote(format)));
  }
  return {};
}

Status ValidateMC300(const MC300Config& m) {
  if (m.Mode == kModeMock || m.Mode == kModeDisabled) return {};
  if (m.Mode != kModeSerial) {
    return Fail(Errorf("mc300.mode {} is not one of {}, {}, {}", Quote(m.Mode), Quote(kModeMock),
                       Quote(kModeSerial), Quote(kModeDisabled)));
  }
  bool any_usb = !m.USBVID.empty() || !m.USBPID.empty() || !m.USBSerialNumber.empty();
  if (m.Port.empty() && !any_usb) {
    return Fail(Errorf("mc300.port or a USB selector is required when mc300.mode is {}",
                       Quote(kModeSerial)));
  }
  if (IsAutoPort(m.Port) && !any_usb) {
    return Fail(Errorf(R"(mc300.port "auto" requires usb_vid, usb_pid, or usb_serial)"));
  }
  if (auto s = validateUSBID("mc300.usb_vid", m.USBVID); !s) return s;
  if (auto s = validateUSBID("mc300.usb_pid", m.USBPID); !s) return s;
  if (m.Baud < 1) return Fail(Errorf("mc300.baud must be positive, got {}", m.Baud));
  if (m.Timeout.D() <= 0s) return Fail(Errorf("mc300.timeout must be positive"));
  if (m.ReadTimeout.D() <= 0s) return Fail(Errorf("mc300.read_timeout must be positive"));
  if (m.ReadTimeout.D() > m.Timeout.D()) {
    return Fail(Errorf("mc300.read_timeout must not exceed mc300.timeout"));
  }
  if (m.ReconnectDelay.D() <= 0s) return Fail(Errorf("mc300.reconnect_delay must be positive"));
  if (m.DataBits < 5 || m.DataBits > 8) {
    return Fail(Errorf("mc300.data_bits must be between 5 and 8, got {}", m.DataBits));
  }
  if (m.Parity != "none" && m.Parity != "odd" && m.Parity != "even") {
    return Fail(
        Errorf(R"(mc300.parity {} is not one of "none", "odd", "even")", Quote(m.Parity)));
  }
  if (m.StopBits != "1" && m.StopBits != "1.5" && m.StopBits != "2") {
    return Fail(
        Errorf(R"(mc300.stop_bits {} is not one of "1", "1.5", "2")", Quote(m.StopBits)));
  }
  if (m.FlowControl != "none") {
    return Fail(Errorf(R"(mc300.flow_control {} is not supported; only "none" is currently supported)",
                       Quote(m.FlowControl)));
  }
  if (m.Address < 0) return Fail(Errorf("mc300.address must not be negative"));
  return {};
}

// The device a controller's port selector opens. Explicit ports are keyed by
// the path alone (the USB fields play no part in opening them), automatic
// ones by the normalised USB identity and ordinal, so that two entries that
// would open the same device can never both pass, whatever else differs.
std::string PortSelectorKey(const NovaStarControllerConfig& c) {
  std::string_view port = TrimSpace(c.Port);
  if (IsAutoPort(port)) {
    return fmt::format("auto|{}|{}|{}|{}", NormalUSBID(c.USBVID), NormalUSBID(c.USBPID),
                       ToLower(c.USBSerial), c.USBOrdinal);
  }
  return "path|" + ToLower(port);
}

Status ValidateNovaStar(const NovaStarConfig& n) {
  if (!n.Enabled) return {};
  if (n.Controllers.empty()) return Fail(Errorf("novastar.controllers must not be empty when enabled"));
  if (n.ExpectedControllers < 1 ||
      n.ExpectedControllers > static_cast<std::int64_t>(n.Controllers.size())) {
    return Fail(Errorf("novastar.expected_controllers must be between 1 and configured controller count"));
  }
  if (n.Interval.D() < 1s || n.Timeout.D() <= 0s) {
    return Fail(Errorf("novastar interval must be at least 1s and timeout positive"));
  }
  auto presence = n.ModulePresenceInterval.D();
  if (presence != 0s && presence < 5min) {
    return Fail(Errorf("novastar module_presence_interval must be 0 or at least 5m"));
  }
  std::set<std::string> ids;
  std::set<std::string> selectors;
  for (std::size_t i = 0; i < n.Controllers.size(); ++i) {
    const auto& c = n.Controllers[i];
    if (TrimSpace(c.ID).empty() || !IsTrimmed(c.ID)) {
      return Fail(Errorf("novastar.controllers[{}].id must be set without surrounding whitespace", i));
    }
    const std::string id = Quote(c.ID);
    if (!ids.insert(c.ID).second) return Fail(Errorf("duplicate novastar controller id {}", id));
    if (c.Model != "mctrl300" && c.Model != "mctrl500" && c.Model != "mctrl600") {
      return Fail(Errorf("novastar controller {} has unsupported model {}", id, Quote(c.Model)));
    }
    if (c.Port.empty()) return Fail(Errorf("novastar controller {} requires a port", id));
    if (!selectors.insert(PortSelectorKey(c)).second) {
      return Fail(Errorf("novastar controller {} requires a unique port selector", id));
    }
    if (IsAutoPort(c.Port) && c.USBVID.empty() && c.USBPID.empty() && c.USBSerial.empty()) {
      return Fail(Errorf("novastar controller {} automatic port requires a USB selector", id));
    }
    if (c.USBOrdinal < 0) {
      return Fail(Errorf("novastar controller {} usb_ordinal must not be negative", id));
    }
    if (c.ReceivingExpected && *c.ReceivingExpected < 0) {
      return Fail(Errorf("novastar controller {} receiving_expected must not be negative", id));
    }
    std::set<std::string> cards;
    for (const auto& card : c.ReceivingCards) {
      std::string address = fmt::format("{}:{}", card.Output, card.Board);
      if (!cards.insert(address).second) {
        return Fail(Errorf("novastar controller {} has duplicate receiving card {}", id, address));
      }
    }
  }
  return {};
}

Status ValidateHost(const HostConfig& h) {
  if (!h.Enabled) return {};
  if (h.Interval.D() <= 0s) return Fail(Errorf("host.interval must be positive"));
  if (!h.DiskPath.empty() && !h.DiskPath.starts_with('/')) {
    return Fail(Errorf("host.disk_path must be absolute when set"));
  }
  if (h.DiskWarnFreeBytes == 0) return Fail(Errorf("host.disk_warn_free_bytes must be positive"));
  // Written as "not inside" so that NaN is refused as well.
  if (!(h.DiskWarnFreePercent > 0 && h.DiskWarnFreePercent <= 100)) {
    return Fail(Errorf("host.disk_warn_free_percent must be greater than 0 and at most 100"));
  }
  if (!(h.SpoolWarnPercent > 0 && h.SpoolWarnPercent <= 100)) {
    return Fail(Errorf("host.spool_warn_percent must be greater than 0 and at most 100"));
  }
  if (h.AgentMemoryWarnBytes == 0) return Fail(Errorf("host.agent_memory_warn_bytes must be positive"));
  for (const auto& name : h.ProcessNames) {
    if (TrimSpace(name).empty() || !IsTrimmed(name) ||
        name.find_first_of("/\\") != std::string::npos) {
      return Fail(Errorf("host.process_names entries must be executable basenames without surrounding whitespace"));
    }
  }
  std::set<std::string> seen;
  for (const auto& name : h.ProcessNames) {
    if (!seen.insert(ToLower(name)).second) {
      return Fail(Errorf("host.process_names contains duplicate {}", Quote(name)));
    }
  }
  return {};
}

Status ValidatePollAndAPI(const Config& cfg) {
  if (cfg.Poll.Status.D() <= 0s) return Fail(Errorf("poll.status must be positive"));
  if (cfg.Poll.Slow.D() <= 0s) return Fail(Errorf("poll.slow must be positive"));
  if (cfg.API.Listen.empty()) return Fail(Errorf("api.listen must be set"));
  if (!isLoopback(cfg.API.Listen)) {
    return Fail(Errorf("api.listen {} is not a loopback address: the API exposes device state and "
                       "accepts control commands, and must not be reachable from the network",
                       Quote(cfg.API.Listen)));
  }
  return {};
}

Status ValidateHTTPS(const PlatformConfig& p) {
  if (p.URL.empty()) return Fail(Errorf(R"(platform.url is required when platform.transport is "https")"));
  if (!IsURLWithHost(p.URL, kHTTPSchemes)) {
    return Fail(Errorf("platform.url {} must be an http(s) URL", Quote(p.URL)));
  }
  bool has_device = !p.DeviceID.empty(), has_token = !p.Token.empty();
  bool has_provision = !p.ProvisionURL.empty(), has_bootstrap = !p.BootstrapToken.empty();
  if (has_device != has_token) {
    return Fail(Errorf("platform.device_id and platform.token must be set together"));
  }
  if (has_provision != has_bootstrap) {
    return Fail(Errorf("platform.provision_url and platform.bootstrap_token must be set together"));
  }
  if (!(has_device && has_token) && !(has_provision && has_bootstrap)) {
    return Fail(Errorf("platform https requires device_id and token, or provision_url and bootstrap_token"));
  }
  if (p.IdentityFile.empty()) return Fail(Errorf("platform.identity_file must be set"));
  if (has_provision && has_bootstrap && !IsURLWithHost(p.ProvisionURL, kHTTPSchemes)) {
    return Fail(Errorf("platform.provision_url {} must be an http(s) URL", Quote(p.ProvisionURL)));
  }
  return {};
}

Status ValidateMQTT(const PlatformConfig& p) {
  const auto& m = p.MQTT;
  bool credentials = !p.DeviceID.empty() && !m.BrokerURL.empty() && !m.ClientID.empty() &&
                     !m.Username.empty() && !m.Password.empty();
  bool has_provision = !p.ProvisionURL.empty(), has_bootstrap = !p.BootstrapToken.empty();
  if (!credentials && !(has_provision && has_bootstrap)) {
    return Fail(Errorf("platform mqtt requires device and MQTT credentials, or provision_url and bootstrap_token"));
  }
  if (has_provision != has_bootstrap) {
    return Fail(Errorf("platform.provision_url and platform.bootstrap_token must be set together"));
  }
  if (p.IdentityFile.empty()) return Fail(Errorf("platform.identity_file must be set"));
  if (credentials && !IsURLWithHost(m.BrokerURL, kMQTTSchemes)) {
    return Fail(Errorf("platform.mqtt.broker_url {} must be an mqtt(s) or tcp/ssl URL",
                       Quote(base::RedactURLPassword(m.BrokerURL))));
  }
  std::string_view root = m.TopicRoot;
  while (root.starts_with('/')) root.remove_prefix(1);
  while (root.ends_with('/')) root.remove_suffix(1);
  if (root.empty()) return Fail(Errorf("platform.mqtt.topic_root must be set"));
  if (m.ACKTimeout.D() <= 0s) return Fail(Errorf("platform.mqtt.ack_timeout must be positive"));
  return {};
}

Status ValidatePlatform(const PlatformConfig& p) {
  if (p.Transport == "https") {
    if (auto s = ValidateHTTPS(p); !s) return s;
  } else if (p.Transport == "mqtt") {
    if (auto s = ValidateMQTT(p); !s) return s;
  } else if (p.Transport != "log") {
    return Fail(Errorf(R"(platform.transport {} is not one of "log", "https", "mqtt")",
                       Quote(p.Transport)));
  }

  if (p.Heartbeat.D() <= 0s) {
    return Fail(Errorf("platform.heartbeat must be positive: it is the only signal that detects a "
                       "dead PC, a crashed agent or a severed network"));
  }
  if (p.Telemetry.D() <= 0s) return Fail(Errorf("platform.telemetry must be positive"));
  if (p.Flush.D() <= 0s) return Fail(Errorf("platform.flush must be positive"));
  if (TrimSpace(p.SpoolDir).empty()) return Fail(Errorf("platform.spool_dir must be set"));
  if (p.SpoolMax < 1) return Fail(Errorf("platform.spool_max must be positive"));
  if (p.BatchSize < 1) return Fail(Errorf("platform.batch_size must be positive"));
  if (p.BatchSize > 100) return Fail(Errorf("platform.batch_size must not exceed collector limit 100"));

  const auto& r = p.RemoteOperations;
  if (!r.Enabled) return {};
  if (p.Transport != "https" && p.Transport != "mqtt") {
    return Fail(Errorf(R"(platform.remote_operations requires platform.transport "https" or "mqtt")"));
  }
  if (p.Transport == "https" && !IsURLWithHost(r.URL, kHTTPSchemes)) {
    return Fail(Errorf("platform.remote_operations.url must be an http(s) platform base URL"));
  }
  if (r.PollInterval.D() < 1s) {
    return Fail(Errorf("platform.remote_operations.poll_interval must be at least 1s"));
  }
  if (TrimSpace(r.ArtifactsDir).empty()) {
    return Fail(Errorf("platform.remote_operations.artifacts_dir must be set"));
  }
  const auto& cam = r.Camera;
  if (!cam.Enabled) return {};
  if (TrimSpace(cam.ID).empty() || !IsTrimmed(cam.ID)) {
    return Fail(Errorf("platform.remote_operations.camera.id must be set without surrounding whitespace"));
  }
  if (!cam.Device.starts_with('/')) {
    return Fail(Errorf("platform.remote_operations.camera.device must be an absolute path"));
  }
  if (cam.Width < 1 || cam.Width > 7680 || cam.Height < 1 || cam.Height > 4320) {
    return Fail(Errorf("platform.remote_operations.camera dimensions are invalid"));
  }
  if (cam.FrameRate < 1 || cam.FrameRate > 240) {
    return Fail(Errorf("platform.remote_operations.camera.frame_rate must be between 1 and 240"));
  }
  if (cam.WarmupFrames < 0 || cam.WarmupFrames > 300) {
    return Fail(Errorf("platform.remote_operations.camera.warmup_frames must be between 0 and 300"));
  }
  if (cam.Timeout.D() <= 0s || TrimSpace(cam.FFmpegPath).empty()) {
    return Fail(Errorf("platform.remote_operations.camera timeout and ffmpeg_path must be set"));
  }
  return {};
}

Status ValidateRelayBoard(const RelayBoardConfig& r) {
  if (!r.Enabled) return {};
  if (r.Interval.D() <= 0s) return Fail(Errorf("relay_board.interval must be positive"));
  if (TrimSpace(r.Port).empty()) return Fail(Errorf("relay_board.port must be set when enabled"));
  if (IsAutoPort(r.Port) && r.USBVID.empty() && r.USBPID.empty() && r.USBSerial.empty()) {
    return Fail(Errorf("relay_board.port auto requires a USB selector"));
  }
  if (r.Baud != 4800 && r.Baud != 9600 && r.Baud != 19200) {
    return Fail(Errorf("relay_board.baud must be 4800, 9600, or 19200"));
  }
  if (r.Address == 0) return Fail(Errorf("relay_board.address must be between 1 and 255"));
  if (r.Timeout.D() <= 0s) return Fail(Errorf("relay_board.timeout must be positive"));

  std::map<std::int64_t, std::string> holders;
  auto assign = [&](std::int64_t relay, const std::string& name) -> Status {
    if (relay < 1 || relay > 4) return Fail(Errorf("{} must be between 1 and 4", name));
    auto [it, fresh] = holders.emplace(relay, name);
    if (!fresh) {
      return Fail(Errorf("relay {} is assigned to both {} and {}", relay, it->second, name));
    }
    return {};
  };
  if (auto s = assign(r.SendingPowerRelay, "relay_board.sending_power_relay"); !s) return s;
  for (std::size_t i = 0; i < r.AudibleRelays.size(); ++i) {
    if (auto s = assign(r.AudibleRelays[i], fmt::format("relay_board.audible_relays[{}]", i)); !s) {
      return s;
    }
  }
  for (std::size_t i = 0; i < r.ReservedRelays.size(); ++i) {
    if (auto s = assign(r.ReservedRelays[i], fmt::format("relay_board.reserved_relays[{}]", i)); !s) {
      return s;
    }
  }

  const auto& a = r.Aging;
  if (!a.Enabled) return {};
  // The aging relays are checked only against the sending-power relay and
  // each other: they may share numbers with the audible and reserved roles.
  std::map<std::int64_t, std::string_view> aging;
  const std::pair<std::string_view, std::int64_t> roles[] = {
      {"pc_relay", a.PCRelay}, {"router_relay", a.RouterRelay}, {"cycle_relay", a.CycleRelay}};
  for (const auto& [name, relay] : roles) {
    if (relay < 1 || relay > 4) return Fail(Errorf("relay_board.aging.{} must be between 1 and 4", name));
    if (relay == r.SendingPowerRelay) {
      return Fail(Errorf("relay_board.aging.{} must not use sending_power_relay {}", name,
                         r.SendingPowerRelay));
    }
    auto [it, fresh] = aging.emplace(relay, name);
    if (!fresh) {
      return Fail(Errorf("relay_board.aging relay {} is assigned to both {} and {}", relay,
                         it->second, name));
    }
  }
  if (a.CycleInterval.D() < 250ms) {
    return Fail(Errorf("relay_board.aging.cycle_interval must be at least 250ms"));
  }
  if (a.LeaseTimeout.D() < 2 * a.CycleInterval.D()) {
    return Fail(Errorf("relay_board.aging.lease_timeout must be at least twice cycle_interval"));
  }
  return {};
}

Status ValidateCarrier(const CarrierConfig& c) {
  if (!c.Enabled) return {};
  if (!c.I2CDevice.starts_with('/')) return Fail(Errorf("carrier.i2c_device must be an absolute path"));
  if (c.EEPROMAddress == 0) return Fail(Errorf("carrier.eeprom_address must be non-zero"));
  if (!c.Watchdog.Enabled) return {};
  if (c.Watchdog.Address == 0) return Fail(Errorf("carrier.watchdog.address must be non-zero"));
  if (c.Watchdog.RefreshInterval.D() < 1s) {
    return Fail(Errorf("carrier.watchdog.refresh_interval must be at least 1s"));
  }
  return {};
}

Status ValidateManufacturingTest(const Config& cfg) {
  const auto& m = cfg.ManufacturingTest;
  if (!m.Enabled) return {};
  if (!m.Profile.starts_with('/')) {
    return Fail(Errorf("manufacturing_test.profile must be absolute when enabled"));
  }
  if (TrimSpace(m.StateDir).empty()) {
    return Fail(Errorf("manufacturing_test.state_dir must be set when enabled"));
  }
  if (TrimSpace(m.CommissioningStatus).empty()) {
    return Fail(Errorf("manufacturing_test.commissioning_status must be set when enabled"));
  }
  // The carrier board and the camera are optional for the test.
  if (!(cfg.RelayBoard.Enabled && cfg.MC300.Mode == kModeSerial && cfg.NovaStar.Enabled)) {
    return Fail(Errorf("manufacturing_test requires relay_board, serial MC300, and NovaStar hardware enabled"));
  }
  return {};
}

}  // namespace

Status validateUSBID(std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  std::string rest = ToLower(value);
  if (rest.size() >= 2 && rest.starts_with("0x")) rest.erase(0, 2);
  bool ok = !rest.empty() && rest.size() <= 4;
  for (char c : rest) ok = ok && (IsDigit(c) || (c >= 'a' && c <= 'f'));
  if (!ok) return Fail(Errorf("{} {} must be one to four hexadecimal digits", key, Quote(value)));
  return {};
}

bool isLoopback(std::string_view listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return false;
  return base::IsLoopbackHost(listen.substr(0, colon));
}

Status validateManufacturingHardware(const Config& cfg) {
  if (auto s = ValidateRelayBoard(cfg.RelayBoard); !s) return s;
  if (auto s = ValidateCarrier(cfg.Carrier); !s) return s;
  return ValidateManufacturingTest(cfg);
}

Status Validate(const Config& cfg) {
  if (auto s = ValidateIdentityAndLog(cfg); !s) return s;
  if (auto s = ValidateMC300(cfg.MC300); !s) return s;
  if (auto s = ValidateNovaStar(cfg.NovaStar); !s) return s;
  if (auto s = ValidateHost(cfg.Host); !s) return s;
  if (auto s = ValidatePollAndAPI(cfg); !s) return s;
  if (auto s = ValidatePlatform(cfg.Platform); !s) return s;
  return validateManufacturingHardware(cfg);
}

}  // namespace pylar::config
