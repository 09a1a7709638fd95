/*
 * Builds and sends the one provisioning request and judges its answer, keeping the bootstrap token
 * out of every error text. Provision escapes the token into a path segment and posts the JSON body
 * through Exchange, with a redirect check and a redactor. It then hands a 2xx body to
 * ParseProvisionAnswer. Parsing checks nesting depth before the JSON parser runs, finds the device
 * ID and token with FirstString under several accepted paths, and settles the MQTT identity last.
 */
#include "internal/platform/provision.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/redact.h"
#include "internal/platform/curl_request.h"
#include "internal/platform/http_exchange.h"

namespace pylar::platform {
namespace {

using base::Errorf;
using base::Fail;
using Json = nlohmann::json;

// Keeps the bootstrap token, raw or escaped, out of every text we return.
class Redactor {
 public:
  // The base redactor gets both spellings, so text echoing the request path is masked as well as
  // text echoing the raw token.
  explicit Redactor(const std::string& token)
      : raw_(token), escaped_(EscapePathSegment(token)), redact_({raw_, escaped_}) {}
  std::string operator()(std::string_view text) const { return redact_(text); }
  // Whether an address carries the token in any spelling.
  bool Carries(const std::string& url) const {
    // An empty token would match every address, so it never causes a refusal here.
    if (raw_.empty()) return false;
    if (url.find(raw_) != std::string::npos || url.find(escaped_) != std::string::npos) {
      return true;
    }
    // A server may escape the path differently, for example with lower-case hex, so the whole
    // address is percent-decoded once and searched for the raw token again.
    int len = 0;
    char* decoded = curl_easy_unescape(nullptr, url.c_str(), static_cast<int>(url.size()), &len);
    // An address that cannot be decoded counts as carrying the token, so the redirect is refused.
    if (decoded == nullptr) return true;  // cannot tell: assume it does
    const bool found = std::string_view(decoded, static_cast<std::size_t>(len)).find(raw_) !=
                       std::string_view::npos;
    curl_free(decoded);
    return found;
  }

 private:
  const std::string raw_;
  const std::string escaped_;
  const base::Redactor redact_;
};

// Null for a missing member or a non-object, so path walks end at strings, numbers and arrays
// without throwing.
const Json* Member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Children are pushed before their parent's own path, and arrays are never entered; the caller
// sorts afterwards.
void CollectPaths(const Json& obj, const std::string& prefix, std::vector<std::string>& out) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object()) CollectPaths(*it, path, out);
    out.push_back(std::move(path));
  }
}

std::string StringMember(const Json& obj, std::string_view name) {
  const Json* v = Member(obj, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  // "." and ".." would name this directory or its parent.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  static constexpr std::string_view kKeep = "-_.~$&+=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low: '/' is 0x2F, giving "%2F". Because c is unsigned char, a byte like
      // 0xC3 indexes kHex with 12 and 3.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string ProvisionAddress(std::string_view provision_url, std::string_view bootstrap_token) {
  while (!provision_url.empty() && provision_url.back() == '/') provision_url.remove_suffix(1);
  return std::string(provision_url) + "/" + EscapePathSegment(bootstrap_token);
}

std::string ProvisionRequestBody(std::string_view installation_id) {
  base::json::Value body = base::json::Value::object();
  body["device_type"] = "pylar-monitor";
  body["serial_number"] = std::string(installation_id);
  return base::json::Compact(body);
}

std::string FirstString(const Json& doc, const std::vector<std::string_view>& paths) {
  for (std::string_view path : paths) {
    const Json* cur = &doc;
    // For "c.d.x" where "c.d" is a string, Member returns null at "x" and the next path is tried.
    // Empty strings and non-strings are skipped the same way below.
    while (cur != nullptr) {
      const auto dot = path.find('.');
      cur = Member(*cur, path.substr(0, dot));
      if (dot == std::string_view::npos) break;
      path.remove_prefix(dot + 1);
    }
    if (cur != nullptr && cur->is_string() && !cur->get_ref<const std::string&>().empty()) {
      return cur->get<std::string>();
    }
  }
  return "";
}

std::vector<std::string> JSONFieldPaths(const Json& doc) {
  std::vector<std::string> out;
  if (doc.is_object()) CollectPaths(doc, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<ProvisionAnswer> ParseProvisionAnswer(int status, std::string_view content_type,
                                                   std::string_view body,
                                                   const std::optional<MQTTIdentity>& stored_mqtt) {
  // Checked on the raw bytes, so a body of 100000 "[" is refused before the recursive parser
  // descends into it.
  if (base::json::NestsDeeperThan(body)) {
    return Fail(Errorf("decode provisioning response: {}", base::json::kTooDeep));
  }
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::parse_error& e) {
    // The parser's own text quotes the bytes it read, and those may be
    // secrets: only the position goes into the error.
    return Fail(Errorf("decode provisioning response: invalid JSON at byte {}", e.byte));
  } catch (const Json::exception&) {
    // A number beyond double range, such as 1e400, throws an exception other than parse_error,
    // which is caught first. Neither exception's own message is used.
    return Fail(Errorf("decode provisioning response: {}", base::json::kNumberOutOfRange));
  }
  // A body of "null" becomes an empty object and so fails below with an empty field list.
  if (doc.is_null()) doc = Json::object();
  if (!doc.is_object()) {
    return Fail(base::Error::New("decode provisioning response: not a JSON object"));
  }

  ProvisionAnswer out;
  out.DeviceID = FirstString(doc, {"device_id", "device_uuid", "uuid", "device.device_id",
                                   "device.device_uuid", "device.uuid"});
  out.Token = FirstString(doc, {"token", "auth_token", "device_token", "access_token", "api_token",
                                "credentials.token", "credentials.device_token",
                                "credentials.access_token", "device.token", "device.device_token"});
  if (out.DeviceID.empty() || out.Token.empty()) {
    // Only paths are listed, never values, so a token under an unrecognized name is named but not
    // shown.
    const auto paths = JSONFieldPaths(doc);
    return Fail(
        Errorf("provisioning response omitted recognizable device ID or token (status={} "
               "content_type={} fields=[{}])",
               status, base::Quote(content_type), fmt::join(paths, " ")));
  }

  // The stored identity stands unless the answer has an "mqtt" object. Such an object replaces it,
  // and gives nullopt when any of the four required members is missing or empty.
  out.MQTT = stored_mqtt;
  if (const Json* m = Member(doc, "mqtt"); m != nullptr && m->is_object()) {
    MQTTIdentity id{StringMember(*m, "broker_url"), StringMember(*m, "client_id"),
                    StringMember(*m, "username"), StringMember(*m, "password"),
                    StringMember(*m, "topic_root")};
    const bool usable = !id.BrokerURL.empty() && !id.ClientID.empty() && !id.Username.empty() &&
                        !id.Password.empty();
    out.MQTT = usable ? std::optional<MQTTIdentity>(std::move(id)) : std::nullopt;
  }
  return out;
}

base::Result<ProvisionAnswer> Provision(const base::Context& ctx, const std::string& provision_url,
                                        const std::string& bootstrap_token,
                                        const std::string& installation_id,
                                        const std::optional<MQTTIdentity>& stored_mqtt,
                                        const ProvisionClient& client) {
  curl::GlobalInit();
  const Redactor redact(bootstrap_token);
  const std::string url = ProvisionAddress(provision_url, bootstrap_token);
  // The token belongs to the provisioning host alone.
  const auto origin = curl::OriginOf(url);
  // Each redirect target's origin is compared with this one. A URL whose origin cannot be taken
  // ends the call before anything is sent.
  if (!origin) return Fail(base::Error::New("build provisioning request: invalid URL"));

  const std::string request_body = ProvisionRequestBody(installation_id);
  HTTPExchange req{
      .URL = url,
      .Body = request_body,
      .Failure = "provision device",
      .BuildFailure = "build provisioning request",
      .MaxAnswerBytes = kMaxProvisionAnswerBytes,
      .Timeout = client.Timeout,
      .MaxRedirects = client.MaxRedirects,
      .RedirectProtocols = client.RedirectProtocols,
      .CAFile = {},
      .Multi = nullptr,
      .Headers =
          [](curl::Headers& headers, const std::string&, bool post) {
            // Headers are added only to a POST; after a 302 turns the request into a GET, none are
            // added. The empty "Expect:" keeps libcurl from sending Expect: 100-continue.
            return !post ||
                   (headers.Add("Content-Type: application/json") && headers.Add("Expect:"));
          },
      .CheckRedirect =
          [&](const curl::Origin& next, const std::string& location) -> base::Status {
            // On the same origin the token may travel on. Another origin is refused only when the
            // new address carries the token in some spelling.
            if (!(next == *origin) && redact.Carries(location)) {
              return Fail(base::Error::New(
                  "provision device: redirect to another host with the bootstrap token refused"));
            }
            return {};
          },
      .Redact = [&redact](std::string text) { return redact(std::move(text)); },
  };
  auto got = Exchange(ctx, req);
  if (!got) return Fail(got.error());
  const HTTPAnswer& hop = *got;

  if (hop.status < 200 || hop.status > 299) {
    // The whole body is redacted before Excerpt cuts it at 512 bytes. So 505 bytes before the
    // token give "...[redact", with no fragment of the token.
    return Fail(
        Errorf("provision device returned {}: {}", hop.status, curl::Excerpt(redact(hop.body))));
  }
  return ParseProvisionAnswer(static_cast<int>(hop.status), hop.content_type, hop.body,
                              stored_mqtt);
}

}  // namespace pylar::platform
