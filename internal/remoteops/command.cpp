/*
 * Reads remote-operation commands from JSON into Command records, checks them against the
 * acceptance rules, and writes commands and failure reports back out. DecodeCommand first runs
 * ParseJSON, which refuses deep nesting before the parser runs and strips input text from parser
 * errors. It then runs CommandFromJSON, whose per-field readers leave a field at its zero value
 * when it is null or absent. Validate is a separate call. For the two capture types it ends in
 * ValidateUpload, which checks the expiries, the descriptor and the URL, reading the URL both as
 * plain text and through libcurl. Type errors name the field and the JSON kind, never the value.
 */
#include "internal/remoteops/command.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace pylar::remoteops {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using Json = nlohmann::json;

// Names the JSON kind for a type error. Every kind other than string, bool, array and object is
// reported as number, whether it is an integer or a float.
std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// The message carries the JSON kind and the quoted field path but not the value, so a wrong-typed
// URL or header value never reaches the error text.
Error TypeError(const Json& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindName(v),
                base::Quote(field), want);
}

// Each reader leaves `out` alone for JSON null, as the platform's own
// encoder means by it.
base::Status ReadString(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

base::Status ReadInt(const Json& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return {};
  // nlohmann keeps non-negative integers as unsigned, so they take this branch. A value one above
  // the int64 maximum, 9223372036854775808, is refused here rather than wrapping negative in the
  // cast below.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(TypeError(v, field, "int64"));
    }
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  // Floats fail here even when they are whole, such as 1.5 or 2.0, because only integer-typed
  // values pass.
  if (!v.is_number_integer()) return Fail(TypeError(v, field, "int64"));
  out = v.get<std::int64_t>();
  return {};
}

base::Status ReadUint(const Json& v, std::string_view field, std::uint64_t& out) {
  if (v.is_null()) return {};
  // A negative integer is stored as signed, so -1 fails this test and is reported as a type error
  // instead of becoming a huge revision.
  if (!v.is_number_unsigned()) return Fail(TypeError(v, field, "uint64"));
  out = v.get<std::uint64_t>();
  return {};
}

// A well-formed time the clock cannot hold (after 2262-04-11 or before
// 1677-09-21) as the latest or earliest time it holds: a lease until
// 9999-12-31 still runs, it is not a malformed command. The year is swapped
// for one in range of the same leap kind, so every other rule still applies.
std::optional<base::Time> Saturated(std::string_view text) {
  int year = 0;
  // Fewer than four characters cannot hold a year, so the original parse error stands.
  if (text.size() < 4) return std::nullopt;
  for (char ch : text.substr(0, 4)) {
    // Any non-digit among the first four characters, as in "yesterday", also leaves the original
    // parse error.
    if (ch < '0' || ch > '9') return std::nullopt;
    year = year * 10 + (ch - '0');
  }
  // Years strictly between the two limits lie inside the clock's range, so a failed parse there is
  // a real format error. The limit years themselves go on to the probe.
  if (year > 1677 && year < 2262) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  std::string probe(text);
  // Example: "9996-02-29T00:00:00+01:00" becomes "2000-02-29T00:00:00+01:00", which parses, so the
  // result is max. "9999-02-29" becomes "2001-02-29", which does not parse, so it stays an error.
  // A five-digit year such as 99999 keeps a stray digit after the swap and fails.
  probe.replace(0, 4, leap ? "2000" : "2001");
  if (!base::ParseRFC3339(probe)) return std::nullopt;
  // The end is chosen by the year alone: 2262 and later give max, 1677 and earlier give min.
  return year >= 2262 ? base::Time::max() : base::Time::min();
}

base::Status ReadTime(const Json& v, std::string_view field, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, field, "time"));
  const std::string& text = v.get_ref<const std::string&>();
  auto t = base::ParseRFC3339(text);
  if (!t) {
    auto saturated = Saturated(text);
    // The caller sees the parser's own error, never anything from the saturation attempt.
    if (!saturated) return Fail(t.error());
    t = *saturated;
  }
  out = *t;
  return {};
}

base::Status ReadObjectStart(const Json& v, std::string_view field) {
  if (!v.is_object()) return Fail(TypeError(v, field, "object"));
  return {};
}

base::Status ReadParameters(const Json& v, Parameters& p) {
  if (v.is_null()) return {};
  if (auto s = ReadObjectStart(v, "parameters"); !s) return s;
  // Keys other than the six below leave s at its default and are skipped.
  for (const auto& [key, value] : v.items()) {
    base::Status s;
    if (key == "display") {
      s = ReadInt(value, "parameters.display", p.Display);
    } else if (key == "camera_id") {
      s = ReadString(value, "parameters.camera_id", p.CameraID);
    } else if (key == "format") {
      s = ReadString(value, "parameters.format", p.Format);
    } else if (key == "config_revision") {
      s = ReadUint(value, "parameters.config_revision", p.ConfigRevision);
    } else if (key == "config") {
      // Config keeps the whole object, checked only for being an object. Null clears an earlier
      // value, so only an explicit object, even an empty {}, counts as given.
      if (value.is_null()) {
        p.Config.reset();
      } else if (value.is_object()) {
        p.Config = value;
      } else {
        s = Fail(TypeError(value, "parameters.config", "object"));
      }
    } else if (key == "action") {
      s = ReadString(value, "parameters.action", p.Action);
    }
    // The first failing key stops the read and leaves the fields already read in p.
    if (!s) return s;
  }
  return {};
}

base::Status ReadUpload(const Json& v, Upload& u) {
  if (v.is_null()) return {};
  if (auto s = ReadObjectStart(v, "upload"); !s) return s;
  for (const auto& [key, value] : v.items()) {
    base::Status s;
    if (key == "method") {
      s = ReadString(value, "upload.method", u.Method);
    } else if (key == "url") {
      s = ReadString(value, "upload.url", u.URL);
    } else if (key == "headers") {
      // Null headers skip the whole block and leave the map as it was.
      if (value.is_null()) continue;
      if (s = ReadObjectStart(value, "upload.headers"); !s) return s;
      // Each value must be a string. A null value goes through ReadString untouched and stores an
      // empty string under its name. Entries are merged into the existing map rather than
      // replacing it.
      for (const auto& [name, header] : value.items()) {
        std::string text;
        if (s = ReadString(header, "upload.headers", text); !s) return s;
        u.Headers[name] = std::move(text);
      }
    } else if (key == "max_bytes") {
      s = ReadInt(value, "upload.max_bytes", u.MaxBytes);
    } else if (key == "expires_at") {
      s = ReadTime(value, "upload.expires_at", u.ExpiresAt);
    }
    if (!s) return s;
  }
  return {};
}

// Letters, digits and the listed punctuation only, so a space, colon or other separator fails; "X
// Bad" is refused.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Only a is lowered, so b must be passed in lower case, as every caller here does.
bool EqualFold(std::string_view a, std::string_view b) { return base::ToLower(a) == b; }

// The scheme and host name (port and IPv6 brackets removed) of a URL.
struct URLParts {
  std::string scheme;
  std::string host;
};

// The host as the URL's own text names it: the authority after "//",
// without user info, port or IPv6 brackets.
std::optional<URLParts> SplitURL(std::string_view url) {
  auto sep = url.find("://");
  // A missing "://" or an empty scheme, as in "://x", is not a URL for this check.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts parts{base::ToLower(url.substr(0, sep)), ""};
  std::string_view authority = url.substr(sep + 3);
  // The authority ends at the first path, query or fragment character.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A bracketed IPv6 host loses its brackets, so "[::1]:9000" gives "::1". An unclosed bracket
  // refuses the URL.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
  } else {
    parts.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

// The URL as libcurl, which makes the PUT, reads it; nothing when it
// refuses it.
std::optional<URLParts> CurlURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME lets libcurl split URLs whose scheme it would not fetch, so those
  // fail on the scheme rule in AllowedUploadURL rather than here.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  URLParts parts;
  // Copies one part out of the handle and releases libcurl's string with curl_free. A part libcurl
  // cannot give counts as failure.
  auto part = [&u](CURLUPart which, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return false;
    out = text;
    curl_free(text);
    return true;
  };
  if (!part(CURLUPART_SCHEME, parts.scheme) || !part(CURLUPART_HOST, parts.host)) {
    return std::nullopt;
  }
  parts.scheme = base::ToLower(parts.scheme);
  return parts;
}

// https anywhere, plain http only to 127.0.0.1 or localhost; the URL's text
// and libcurl must agree on the scheme, and for plain http on the host, so
// that the check holds for the connection the PUT makes.
bool AllowedUploadURL(const std::string& url) {
  auto text = SplitURL(url);
  auto curl = CurlURL(url);
  // Both readings must accept the URL and report the same scheme.
  if (!text || !curl || curl->scheme != text->scheme) return false;
  // For https the host is not compared, so any host passes.
  if (text->scheme == "https") return true;
  // Only these two exact names pass, so "127.1" and "[::1]" are refused. libcurl must also report
  // the same host, so a URL the two parsers read differently cannot pass.
  return text->scheme == "http" && (text->host == "127.0.0.1" || text->host == "localhost") &&
         curl->host == text->host;
}

base::Status ValidateUpload(const Command& c, base::Time now) {
  // Both expiries are compared with <=, so a time equal to now has already expired, and an unset
  // zero time fails as well.
  if (c.ExpiresAt <= now || c.Upload.ExpiresAt <= now) {
    return Fail(Error::New("screenshot command or upload has expired"));
  }
  // Every entry must pass ValidUploadHeader; an empty map passes.
  bool headers_ok = std::all_of(c.Upload.Headers.begin(), c.Upload.Headers.end(),
                                [](const auto& h) { return ValidUploadHeader(h.first, h.second); });
  // The method is compared exactly, so "put" fails. MaxBytes must lie between 1 and
  // kMaxUploadBytes inclusive. None of these errors names the value that failed.
  if (c.Upload.Method != "PUT" || c.Upload.MaxBytes < 1 || c.Upload.MaxBytes > kMaxUploadBytes ||
      !headers_ok) {
    return Fail(Error::New("invalid screenshot upload descriptor"));
  }
  if (!AllowedUploadURL(c.Upload.URL)) {
    return Fail(
        Error::New("screenshot upload URL must use HTTPS (loopback HTTP is allowed in tests)"));
  }
  return {};
}

std::string TimeText(base::Time t) { return base::FormatRFC3339NanoUTC(t); }

}  // namespace

bool ValidUploadHeader(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
  // The name is lowered before comparing, so "host", "Content-Length" and "TRANSFER-ENCODING" are
  // all refused.
  if (EqualFold(name, "host") || EqualFold(name, "content-length") ||
      EqualFold(name, "transfer-encoding")) {
    return false;
  }
  // The explicit length 3 matters: built from the literal alone, the view would stop at the NUL
  // and never test for it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

base::Status Command::Validate(base::Time now) const {
  if (ID.empty()) return Fail(Error::New("command id is required"));
  // The lease is checked before the type, so an expired lease is reported even for an unknown
  // type. A zero lease counts as expired.
  if (LeaseExpiresAt <= now) return Fail(Error::New("command lease has expired"));
  if (Type == kScreenshot) {
    // The format must be exactly lower-case "png". Any display index of 0 or above passes.
    if (Parameters.Format != "png" || Parameters.Display < 0) {
      return Fail(Error::New("invalid screenshot command"));
    }
    return ValidateUpload(*this, now);
  }
  if (Type == kCameraScreenshot) {
    // A camera id made only of blanks counts as missing.
    if (Parameters.Format != "png" || base::TrimSpace(Parameters.CameraID).empty()) {
      return Fail(Error::New("invalid camera screenshot command"));
    }
    return ValidateUpload(*this, now);
  }
  if (Type == kConfiguration) {
    // Configuration checks neither expiry nor upload. An empty object {} is a valid patch, but
    // revision 0 is not.
    if (Parameters.ConfigRevision == 0 || !Parameters.Config) {
      return Fail(Error::New("invalid configuration command"));
    }
    return {};
  }
  if (Type == kSystemAction) {
    // Only names in kPlatformActions pass, so an action the agent keeps for itself is refused.
    if (std::find(kPlatformActions.begin(), kPlatformActions.end(), Parameters.Action) ==
        kPlatformActions.end()) {
      return Fail(Errorf("invalid system action {}", base::Quote(Parameters.Action)));
    }
    return {};
  }
  // Type is compared exactly against each constant, so a different letter case is unsupported.
  return Fail(Errorf("unsupported command type {}", base::Quote(Type)));
}

base::Result<Command> CommandFromJSON(const Json& v) {
  Command c;
  // JSON null yields the zero Command, which Validate then refuses for its empty id.
  if (v.is_null()) return c;
  if (!v.is_object()) return Fail(TypeError(v, "command", "object"));
  // Unknown keys are skipped, and the first error ends the read.
  for (const auto& [key, value] : v.items()) {
    base::Status s;
    if (key == "id") {
      s = ReadString(value, "id", c.ID);
    } else if (key == "type") {
      s = ReadString(value, "type", c.Type);
    } else if (key == "expires_at") {
      s = ReadTime(value, "expires_at", c.ExpiresAt);
    } else if (key == "lease_expires_at") {
      s = ReadTime(value, "lease_expires_at", c.LeaseExpiresAt);
    } else if (key == "parameters") {
      s = ReadParameters(value, c.Parameters);
    } else if (key == "upload") {
      s = ReadUpload(value, c.Upload);
    }
    if (!s) return Fail(s.error());
  }
  return c;
}

base::Result<Json> ParseJSON(std::string_view text, std::size_t depth) {
  // The parser, copies and the destructor recurse once per level.
  if (base::json::NestsDeeperThan(text, depth)) {
    return Fail(Errorf("JSON nests deeper than {} levels", depth));
  }
  try {
    // Json::parse demands exactly one value, so empty text, blank text or trailing text all throw
    // and are turned into errors below.
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the reason
    // without the library's tag.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    // "; last read: '...'" quotes the input, which may hold an upload URL.
    if (auto quoted = what.find("; last read:"); quoted != std::string_view::npos) {
      what = what.substr(0, quoted);
    }
    return Fail(Error::New(std::string(what)));
  }
}

base::Result<Command> DecodeCommand(std::string_view text) {
  // Uses ParseJSON's default depth, base::json::kMaxDepth.
  auto v = ParseJSON(text);
  if (!v) return Fail(v.error());
  return CommandFromJSON(*v);
}

base::json::Value CommandToJSON(const Command& c) {
  base::json::Value params = base::json::Value::object();
  const Parameters& p = c.Parameters;
  // Zero and empty parameters are left out. Reading them back leaves the same zero values, so the
  // round trip still holds.
  if (p.Display != 0) params["display"] = p.Display;
  if (!p.CameraID.empty()) params["camera_id"] = p.CameraID;
  if (!p.Format.empty()) params["format"] = p.Format;
  if (p.ConfigRevision != 0) params["config_revision"] = p.ConfigRevision;
  if (p.Config) params["config"] = base::json::Value(*p.Config);
  if (!p.Action.empty()) params["action"] = p.Action;

  // The upload and all three times are always written. A command without an upload therefore
  // carries an empty method and URL and a max_bytes of 0.
  base::json::Value upload = base::json::Value::object();
  upload["method"] = c.Upload.Method;
  upload["url"] = c.Upload.URL;
  base::json::Value headers = base::json::Value::object();
  for (const auto& [name, value] : c.Upload.Headers) headers[name] = value;
  upload["headers"] = std::move(headers);
  upload["max_bytes"] = c.Upload.MaxBytes;
  // Times go out as UTC text with nanoseconds, so sub-second times survive the round trip.
  upload["expires_at"] = TimeText(c.Upload.ExpiresAt);

  base::json::Value v = base::json::Value::object();
  v["id"] = c.ID;
  v["type"] = c.Type;
  v["expires_at"] = TimeText(c.ExpiresAt);
  v["lease_expires_at"] = TimeText(c.LeaseExpiresAt);
  v["parameters"] = std::move(params);
  v["upload"] = std::move(upload);
  return v;
}

base::json::Value FailureToJSON(const Failure& f) {
  base::json::Value v = base::json::Value::object();
  v["code"] = f.Code;
  if (!f.Message.empty()) v["message"] = f.Message;
  return v;
}

std::optional<Failure> FailureFromJSON(const base::json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto code = v.find("code");
  const auto message = v.find("message");
  // Refused when code is missing or not a string, or when message is present but not a string.
  // Other keys are ignored, and an empty code is accepted.
  if (code == v.end() || !code->is_string() || (message != v.end() && !message->is_string())) {
    return std::nullopt;
  }
  return Failure{code->get<std::string>(), message == v.end() ? "" : message->get<std::string>()};
}

}  // namespace pylar::remoteops
