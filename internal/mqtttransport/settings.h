// The settings a client is made with, judged before any connection: the
// broker URL and the endpoint it names, the topics of a device id under a
// topic root, the client id and the credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pylar::mqtttransport {

// Normalises the broker URL for the library: a URL that does not parse or
// has no host, or whose port is not 1 to 65535, gives "invalid MQTT broker
// URL %q" (its password redacted);
// the scheme, read without regard to case, must be "tcp" or "ssl", or
// "mqtt" (becomes "tcp") or "mqtts" (becomes "ssl"), else "unsupported MQTT
// broker scheme %q". The rest stays as written; no port is added.
base::Result<std::string> NormalizeBrokerURL(std::string_view url);

// Whether the topics of `device_id` under `topic_root` are usable: the
// device id may not hold "/", "+", "#" or NUL, nor the root "+" or "#"
// (either would subscribe to other devices' topics or shift the topic
// levels): "MQTT device id %q must not contain \"/\", \"+\", \"#\" or NUL",
// "MQTT topic root %q must not contain \"+\" or \"#\"". Each full topic must
// then pass the library's own checks, which it makes at every publish and
// subscription: "MQTT topic for %q is %d bytes, more than 65535" (the
// suffix), "MQTT topic %q holds malformed UTF-8, a control character or a
// non-character". New refuses the same.
base::Status ValidateTopicNames(std::string_view device_id, std::string_view topic_root);

// Whether New takes these settings: the broker URL (NormalizeBrokerURL),
// the topics (ValidateTopicNames), a client id the library takes
// ("connect to MQTT broker: invalid client id") and, with a user name,
// credentials it sends whole ("connect to MQTT broker: invalid user name
// or password"). Only the CA file is left to New. No value of the client
// id or the credentials enters the error.
base::Status ValidateSettings(const std::string& broker_url, const std::string& client_id,
                              const std::string& username, const std::string& password,
                              std::string_view topic_root, std::string_view device_id);

// The package's own: New takes these apart as the checks above do.
namespace detail {

// Where a normalised broker URL ("tcp://host:port/...") points.
struct Endpoint {
  std::string host;  // without the brackets of an IPv6 address
  int port = 0;
  bool tls = false;
};

// The default ports are those of the protocol: 1883, and 8883 with TLS.
std::optional<Endpoint> ParseEndpoint(std::string_view url);

// The topic root without its leading and trailing "/".
std::string_view TrimmedRoot(std::string_view root);

// `root` already trimmed.
std::string TopicName(std::string_view root, std::string_view device_id, std::string_view suffix);

// Initialises libmosquitto once for the process.
void InitLibrary();

}  // namespace detail
}  // namespace pylar::mqtttransport
