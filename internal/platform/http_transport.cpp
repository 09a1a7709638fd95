/*
 * Sends batches of messages to the platform over HTTP and judges its answers. Send checks that
 * every message belongs to the device and that sequence numbers rise, then encodes them and, under
 * a mutex, hands them to Deliver. Deliver posts one envelope, or splits an oversized one into
 * consecutive chunks posted in turn. Post builds the exchange with headers that carry the bearer
 * token only to the configured origin. It then maps the final status to an acknowledgement check
 * or to an error that quotes the redacted body.
 */
#include "internal/platform/http_transport.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/redact.h"
#include "internal/platform/batch.h"
#include "internal/platform/curl_request.h"
#include "internal/platform/http_exchange.h"

namespace pylar::platform {
namespace {

using base::Errorf;
using base::Fail;

// Judges a 200 answer's body as the durable acknowledgement.
base::Status CheckAck(const std::string& body, const std::string& device_id) {
  using Json = nlohmann::json;
  const auto invalid = [] {
    return Fail(base::Error::New("platform returned 200 without a valid durable acknowledgement"));
  };
  // Deep nesting is refused before parsing. The parse runs with exceptions off, so malformed JSON
  // gives a discarded value instead of throwing.
  if (base::json::NestsDeeperThan(body)) return invalid();
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return invalid();
  bool ok = false;
  std::string acked_id;
  // A JSON null body leaves ok false, so it fails as ok=false. The same happens when "ok" is
  // missing or null.
  if (!doc.is_null()) {
    if (!doc.is_object()) return invalid();
    if (auto it = doc.find("ok"); it != doc.end() && !it->is_null()) {
      if (!it->is_boolean()) return invalid();
      ok = it->get<bool>();
    }
    // A missing, null or empty device_id is accepted; only a present id that differs from the
    // device fails.
    if (auto it = doc.find("device_id"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return invalid();
      acked_id = it->get<std::string>();
    }
  }
  if (!ok) return Fail(base::Error::New("platform returned 200 with ok=false"));
  if (!acked_id.empty() && acked_id != device_id) {
    return Fail(Errorf("platform acknowledgement device_id {} does not match device {}",
                       base::Quote(acked_id), base::Quote(device_id)));
  }
  return {};
}

}  // namespace

struct HTTPTransport::Connections {
  // Owns the multi handle that every Post reuses, so connections persist between batches.
  curl::Multi multi;
};

HTTPTransport::HTTPTransport(std::string url, std::string device_id, std::string token,
                             HTTPClient client)
    : url_(std::move(url)),
      device_id_(std::move(device_id)),
      token_(std::move(token)),
      client_(std::move(client)),
      conns_(std::make_unique<Connections>()) {}

HTTPTransport::~HTTPTransport() = default;

base::Result<std::shared_ptr<HTTPTransport>> NewHTTPTransport(std::string url,
                                                              std::string device_id,
                                                              std::string token,
                                                              HTTPClient client) {
  auto t = std::make_shared<HTTPTransport>(std::move(url), std::move(device_id), std::move(token),
                                           std::move(client));
  // The multi handle is made in the constructor. When it is null there, no transport is returned.
  if (t->conns_->multi.m == nullptr) return Fail(base::Error::New("create HTTP client: out of memory"));
  return t;
}

std::string HTTPTransport::Redact(std::string text) const {
  // Hides both the token and the configured URL's password in any text quoted from the platform or
  // libcurl.
  return base::Redact(text, {token_, curl::URLPassword(url_)});
}

base::Status HTTPTransport::Send(const base::Context& ctx, const std::vector<Message>& messages) {
  if (messages.empty() || messages.size() > kMaxBatchMessages) {
    return Fail(Errorf("collector batch must contain 1 to 100 messages, got {}", messages.size()));
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].PylarID != device_id_) {
      // Such a message fails here at every attempt; name all of them so that
      // the caller can drop them and deliver the rest.
      std::vector<std::uint64_t> refused;
      for (const auto& m : messages) {
        if (m.PylarID != device_id_) refused.push_back(m.Seq);
      }
      return Fail(base::Error::Make<RefusedError>(
          fmt::format("message {} pylar_id {} does not match device {}", i,
                      base::Quote(messages[i].PylarID), base::Quote(device_id_)),
          std::move(refused)));
    }
    // The sequences must rise strictly, so equal neighbours such as 4, 5, 5 fail as well.
    if (i > 0 && messages[i].Seq <= messages[i - 1].Seq) {
      return Fail(base::Error::New("message sequences must be strictly increasing"));
    }
  }
  std::vector<std::string> encoded;
  encoded.reserve(messages.size());
  for (const auto& m : messages) encoded.push_back(EncodeMessage(m));
  // The lock serialises deliveries, so the shared multi handle serves one exchange at a time.
  std::lock_guard lock(mu_);
  return Deliver(ctx, messages, encoded);
}

base::Status HTTPTransport::Deliver(const base::Context& ctx,
                                    const std::vector<Message>& messages,
                                    const std::vector<std::string>& encoded) {
  // When client_.Now is set it replaces the system clock for the sent_at of every envelope.
  const auto clock = [this] {
    return client_.Now ? client_.Now() : std::chrono::system_clock::now();
  };
  const base::Time now = clock();
  const std::string body = EncodeBatchOf(encoded, now);
  // The common path, where the whole batch goes as one envelope.
  if (body.size() <= kMaxBatchBytes) return Post(ctx, body, messages.size());

  const std::string too_large =
      fmt::format("collector batch is {} bytes, exceeds 1 MiB", body.size());
  // The envelope's head varies only in the fraction digits of sent_at.
  const std::size_t min_head =
      BatchHead(std::chrono::floor<std::chrono::seconds>(now)).size();
  const std::size_t max_head = min_head + 10;  // ".123456789"
  constexpr std::size_t kTail = 2;             // "]}"

  // A message that would exceed the limit even alone, with the shortest head, can never be sent.
  // All such messages are named together so the caller can drop them.
  std::vector<std::uint64_t> refused;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (min_head + encoded[i].size() + kTail > kMaxBatchBytes) refused.push_back(messages[i].Seq);
  }
  if (!refused.empty()) {
    return Fail(base::Error::Make<RefusedError>(too_large, std::move(refused)));
  }

  // Consecutive runs that fit whatever the sending moment.
  std::vector<std::pair<std::size_t, std::size_t>> chunks;  // [begin, end)
  // Each chunk starts at the longest head plus the tail, and each later message adds its length
  // plus one comma. With a limit of 900, a head and tail of 60, and three messages of 400, the
  // sizes run 460, then 861, then 1262. That overflows, so [0,2) closes and [2,3) starts again at
  // 460.
  std::size_t begin = 0;
  std::size_t size = max_head + kTail;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    std::size_t add = encoded[i].size() + (i > begin ? 1 : 0);
    if (i > begin && size + add > kMaxBatchBytes) {
      chunks.emplace_back(begin, i);
      begin = i;
      size = max_head + kTail;
      add = encoded[i].size();
    }
    size += add;
  }
  chunks.emplace_back(begin, encoded.size());

  // Holds the sequences of the chunks already accepted. A failure after at least one of them is
  // reported as a PartialDeliveryError that names them.
  std::vector<std::uint64_t> delivered;
  for (const auto& [b, e] : chunks) {
    std::vector<std::string> part(encoded.begin() + b, encoded.begin() + e);
    const std::string part_body = EncodeBatchOf(part, clock());
    // Each chunk gets a fresh sent_at, and a lone message that fit with the shortest head may
    // still overflow with fraction digits, so the size is checked again here.
    base::Status sent =
        part_body.size() <= kMaxBatchBytes
            ? Post(ctx, part_body, part.size())
            : Fail(Errorf("collector batch is {} bytes, exceeds 1 MiB", part_body.size()));
    if (!sent) {
      if (delivered.empty()) return sent;
      return Fail(base::Error::Make<PartialDeliveryError>(std::move(delivered), sent.error()));
    }
    for (std::size_t i = b; i < e; ++i) delivered.push_back(messages[i].Seq);
  }
  return {};
}

base::Status ValidateCredentials(std::string_view device_id, std::string_view token) {
  // A CR, LF or NUL in either value could split the header line it is sent in.
  if (!curl::ValidHeaderValue(device_id)) {
    return Fail(base::Error::New("invalid header field value for \"X-Device-ID\""));
  }
  if (!curl::ValidHeaderValue(token)) {
    return Fail(base::Error::New("invalid header field value for \"Authorization\""));
  }
  return {};
}

base::Status HTTPTransport::Post(const base::Context& ctx, const std::string& body,
                                 std::size_t count) {
  // Checked on every post, before any header is built.
  if (auto ok = ValidateCredentials(device_id_, token_); !ok) {
    return Fail(ok.error().Wrap("post to platform"));
  }
  // The token goes only to the configured origin.
  const auto origin = curl::OriginOf(url_);
  HTTPExchange req{
      .URL = url_,
      .Body = body,
      .Failure = "post to platform",
      .BuildFailure = "build request",
      .MaxAnswerBytes = kMaxAnswerBytes,
      .Timeout = client_.Timeout,
      .MaxRedirects = client_.MaxRedirects,
      .RedirectProtocols = client_.RedirectProtocols,
      .CAFile = client_.CAFile,
      .Multi = conns_->multi.m,
      .Headers =
          [&](curl::Headers& headers, const std::string& url, bool) {
            // Compared on each hop, so a redirect to another origin gets the same headers without
            // Authorization. If the configured URL has no parsable origin, no hop is authorized.
            // The empty "Expect:" removes the Expect header libcurl would add to a POST.
            const bool authorize = origin && curl::OriginOf(url) == origin;
            return headers.Add("Content-Type: application/json") &&
                   // "Name;" sends the header with an empty value; "Name:" would drop it.
                   headers.Add(device_id_.empty() ? "X-Device-ID;"
                                                  : "X-Device-ID: " + device_id_) &&
                   headers.Add("Expect:") &&
                   (!authorize || token_.empty() ||
                    headers.Add("Authorization: Bearer " + token_));
          },
      .CheckRedirect = {},
      .Redact = [this](std::string text) { return Redact(std::move(text)); },
  };
  // Timeouts, refused redirects and transfer failures come back as errors here. Otherwise the
  // answer is that of the final hop.
  auto got = Exchange(ctx, req);
  if (!got) return Fail(got.error());
  const HTTPAnswer& answer = *got;

  const long status = answer.status;
  // Only a 200 with a valid acknowledgement counts as delivered.
  if (status == 200) return CheckAck(answer.body, device_id_);
  // The body is redacted before any error quotes it.
  const std::string text = Redact(answer.body);
  if (status == 413) {
    return Fail(Errorf("platform rejected batch of {} as too large (reduce batch_size): {}", count,
                       text));
  }
  if (status == 401 || status == 403) {
    return Fail(Errorf("platform rejected credentials ({}): {}", status, text));
  }
  return Fail(Errorf("platform returned {}: {}", status, text));
}

}  // namespace pylar::platform
