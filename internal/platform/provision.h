// Provisioning: the one-time request by which a device trades its bootstrap
// token for a device id, a device token and, optionally, MQTT credentials.
//
//   POST <provision_url without trailing "/">/<bootstrap token, escaped>
//   Content-Type: application/json
//   {"device_type":"pylar-monitor","serial_number":"<installation id>"}
//
// Secrets: the bootstrap token travels only in the path of that request.
// Redirects (at most ten) are followed within the same scheme, host and
// port, and elsewhere only to the allowed schemes (https), never from https
// down to http, and never to another origin while the new address still
// carries the token. Error texts never contain the bootstrap token, and the
// answer's values (the device token among them) never enter an error except
// as the body of a refusal, which the platform wrote for us.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::platform {

inline constexpr std::size_t kMaxProvisionAnswerBytes = 65536;

struct MQTTIdentity {
  std::string BrokerURL;
  std::string ClientID;
  std::string Username;
  std::string Password;
  std::string TopicRoot;

  friend bool operator==(const MQTTIdentity&, const MQTTIdentity&) = default;
};

// How the provisioning exchange is made.
struct ProvisionClient {
  // Limit of the whole exchange, redirects included; the context bounds it
  // too.
  base::Duration Timeout = std::chrono::seconds(30);
  int MaxRedirects = 10;
  // The schemes a redirect to another origin may lead to, comma-separated
  // ("https", or "http,https" for tests against loopback).
  std::string RedirectProtocols = "https";
};

// What a successful answer gave.
struct ProvisionAnswer {
  std::string DeviceID;
  std::string Token;
  std::optional<MQTTIdentity> MQTT;
};

// Provisions the device `installation_id`. `stored_mqtt` is kept when the
// answer has no "mqtt" object. Errors: "build provisioning request: ...",
// "provision device: ...", "provision device returned %d: %s", and those of
// ParseProvisionAnswer.
base::Result<ProvisionAnswer> Provision(const base::Context& ctx, const std::string& provision_url,
                                        const std::string& bootstrap_token,
                                        const std::string& installation_id,
                                        const std::optional<MQTTIdentity>& stored_mqtt,
                                        const ProvisionClient& client);

// The request address: the URL without trailing "/", "/" and the token as
// one escaped path segment.
std::string ProvisionAddress(std::string_view provision_url, std::string_view bootstrap_token);

// Escapes one path segment: ASCII letters, digits and - _ . ~ $ & + = : @
// stay; every other byte becomes "%" and two upper-case hex digits. The
// segments "." and ".." are escaped whole, so that no server resolves them.
std::string EscapePathSegment(std::string_view segment);

// The request body for `installation_id`.
std::string ProvisionRequestBody(std::string_view installation_id);

// Judges a 2xx answer's body. Errors: "decode provisioning response: ...",
// "provisioning response omitted recognizable device ID or token
// (status=%d content_type=%q fields=[...])".
base::Result<ProvisionAnswer> ParseProvisionAnswer(int status, std::string_view content_type,
                                                   std::string_view body,
                                                   const std::optional<MQTTIdentity>& stored_mqtt);

// The first of the dotted member paths that leads through objects to a
// non-empty string, or "".
std::string FirstString(const nlohmann::json& doc, const std::vector<std::string_view>& paths);

// Every member path of every object at every depth ("b", "b.c"), objects
// inside lists not entered, in ascending byte order.
std::vector<std::string> JSONFieldPaths(const nlohmann::json& doc);

}  // namespace pylar::platform
