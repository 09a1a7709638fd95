/*
 * Checks MQTT connection settings before any connection is made: the broker URL, the topic names
 * built from the root and the device id, the client id and the credentials. Where the mosquitto
 * library has its own validators, they are used. NormalizeBrokerURL maps the mqtt/mqtts aliases to
 * tcp/ssl and confirms the result with ParseEndpoint, which yields host, port and TLS flag.
 * InitLibrary must run before any library check and runs mosquitto_lib_init once per process.
 */
#include "internal/mqtttransport/settings.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace pylar::mqtttransport {

using base::Error;
using base::Errorf;

namespace {

// The longest string MQTT carries, topics included.
constexpr std::size_t kMaxTopicBytes = 65535;

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The host of an absolute URL, or nothing when the text does not parse as
// one (control characters, a bad scheme, a port that is not a number, an
// unclosed "[").
std::optional<std::string_view> URLHost(std::string_view text, std::string_view& scheme) {
  // Any ASCII control character or DEL rejects the whole text before any splitting.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  scheme = text.substr(0, colon);
  // A scheme must start with a letter and continue with letters, digits, "+", "-" or ".".
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return std::nullopt;
  }
  for (char c : scheme) {
    if (!IsSchemeChar(c)) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  // Text without "//" after the scheme parses but gives an empty host, which NormalizeBrokerURL
  // rejects.
  if (!rest.starts_with("//")) return std::string_view();  // opaque: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo is cut at the last "@", so a password containing "@" stays out of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // A bracketed host keeps its brackets here, and only a port introduced by "]:" is accepted.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return host;
}

}  // namespace

using detail::InitLibrary;
using detail::ParseEndpoint;
using detail::TopicName;
using detail::TrimmedRoot;

base::Result<std::string> NormalizeBrokerURL(std::string_view url) {
  std::string_view scheme;
  auto host = URLHost(url, scheme);
  if (!host || host->empty()) {
    return base::Fail(Errorf("invalid MQTT broker URL {}", base::Quote(base::RedactURLPassword(url))));
  }
  const std::string lower = base::ToLower(scheme);
  std::string normal;
  if (lower == "tcp" || lower == "mqtt") {
    normal = "tcp";
  } else if (lower == "ssl" || lower == "mqtts") {
    normal = "ssl";
  } else {
    return base::Fail(Errorf("unsupported MQTT broker scheme {}", base::Quote(scheme)));
  }
  normal += url.substr(scheme.size());
  // ParseEndpoint adds the checks URLHost lacks: an empty bracketed host and a port outside 1 to
  // 65535.
  if (!ParseEndpoint(normal)) {
    return base::Fail(Errorf("invalid MQTT broker URL {}", base::Quote(base::RedactURLPassword(url))));
  }
  return normal;
}

base::Status ValidateTopicNames(std::string_view device_id, std::string_view topic_root) {
  // Wildcards or a level separator in the device id would subscribe to
  // other devices' commands or shift the topic levels; a NUL would cut the
  // topic short.
  if (device_id.find_first_of(std::string_view("/+#\0", 4)) != std::string_view::npos) {
    return base::Fail(Errorf("MQTT device id {} must not contain \"/\", \"+\", \"#\" or NUL",
                             base::Quote(device_id)));
  }
  if (topic_root.find_first_of("+#") != std::string_view::npos) {
    return base::Fail(
        Errorf("MQTT topic root {} must not contain \"+\" or \"#\"", base::Quote(topic_root)));
  }
  // The library refuses at every publish and subscribe a topic that holds a
  // control character, a non-character or malformed UTF-8, or one longer
  // than MQTT allows.
  InitLibrary();
  const std::string_view root = TrimmedRoot(topic_root);
  // Each topic is checked as it will be used: acks and commands as subscription filters, uplink
  // and command-results as publication names.
  for (const auto& [suffix, subscribed] : {std::pair{"uplink", false}, {"acks", true},
                                           {"commands", true}, {"command-results", false}}) {
    const std::string topic = TopicName(root, device_id, suffix);
    // The length counts the whole joined topic, root and device id included.
    if (topic.size() > kMaxTopicBytes) {
      return base::Fail(Errorf("MQTT topic for {} is {} bytes, more than {}", base::Quote(suffix),
                               topic.size(), kMaxTopicBytes));
    }
    if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS ||
        (subscribed ? mosquitto_sub_topic_check2(topic.data(), topic.size())
                    : mosquitto_pub_topic_check2(topic.data(), topic.size())) != MOSQ_ERR_SUCCESS) {
      return base::Fail(Errorf(
          "MQTT topic {} holds malformed UTF-8, a control character or a non-character",
          base::Quote(topic)));
    }
  }
  return {};
}

base::Status ValidateSettings(const std::string& broker_url, const std::string& client_id,
                              const std::string& username, const std::string& password,
                              std::string_view topic_root, std::string_view device_id) {
  // The URL is checked first, so its error is the one reported when several settings are bad.
  if (auto url = NormalizeBrokerURL(broker_url); !url) return base::Fail(url.error());
  if (auto st = ValidateTopicNames(device_id, topic_root); !st) return st;
  InitLibrary();
  // The library refuses such an id only at the CONNECT it cannot build.
  if (client_id.empty() ||
      mosquitto_validate_utf8(client_id.c_str(), static_cast<int>(client_id.size())) != MOSQ_ERR_SUCCESS) {
    return base::Fail(Error::New("connect to MQTT broker: invalid client id"));
  }
  // The library's own judgement, on a handle that never connects.
  std::unique_ptr<mosquitto, void (*)(mosquitto*)> probe(mosquitto_new(client_id.c_str(), false, nullptr),
                                                         mosquitto_destroy);
  if (probe == nullptr) {
    // mosquitto_new reports through errno. EINVAL is read as a bad client id; any other value is
    // passed on as its system message.
    return base::Fail(Errorf("connect to MQTT broker: {}", errno == EINVAL ? "invalid client id" : std::strerror(errno)));
  }
  // Without a user name nothing is sent. The library takes C strings: a NUL
  // would cut what the broker gets.
  if (!username.empty()) {
    mosquitto_int_option(probe.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (mosquitto_validate_utf8(username.c_str(), static_cast<int>(username.size())) != MOSQ_ERR_SUCCESS ||
        password.find('\0') != std::string::npos ||
        mosquitto_username_pw_set(probe.get(), username.c_str(), password.c_str()) != MOSQ_ERR_SUCCESS) {
      return base::Fail(Error::New("connect to MQTT broker: invalid user name or password"));
    }
  }
  return {};
}

namespace detail {

std::optional<Endpoint> ParseEndpoint(std::string_view url) {
  Endpoint e;
  // The TLS flag comes only from the literal "ssl:" prefix, so it expects a URL already normalized
  // by NormalizeBrokerURL.
  e.tls = url.starts_with("ssl:");
  const auto start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    // The port starts two characters after "]", skipping the ":". Under NormalizeBrokerURL,
    // URLHost has already rejected anything else in that place.
    if (close + 1 < authority.size()) port = authority.substr(close + 2);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  e.host = std::string(host);
  if (port.empty()) {
    // With no port given, the standard MQTT ports apply: 8883 for TLS and 1883 otherwise.
    e.port = e.tls ? 8883 : 1883;
    return e;
  }
  for (char c : port) {
    // Testing e.port > 65535 before each step keeps long digit runs from overflowing: for
    // "99999999" the value reaches 99999 after five digits, and the sixth returns nothing.
    if (c < '0' || c > '9' || e.port > 65535) return std::nullopt;
    e.port = e.port * 10 + (c - '0');
  }
  // Catches a five-digit value above 65535, such as 70000, and port 0.
  if (e.port < 1 || e.port > 65535) return std::nullopt;
  return e;
}

void InitLibrary() {
  static std::once_flag once;
  // Concurrent first callers wait until the single mosquitto_lib_init returns.
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string_view TrimmedRoot(std::string_view root) {
  while (root.starts_with('/')) root.remove_prefix(1);
  while (root.ends_with('/')) root.remove_suffix(1);
  return root;
}

std::string TopicName(std::string_view root, std::string_view device_id, std::string_view suffix) {
  // With an empty root the name starts with "/", since TrimmedRoot of "/" gives "": for example
  // "/dev-1/acks".
  return fmt::format("{}/{}/{}", root, device_id, suffix);
}

}  // namespace detail

}  // namespace pylar::mqtttransport
