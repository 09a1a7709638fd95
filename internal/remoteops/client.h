// The REST implementation of OperationClient: claims, completions and
// failures as JSON POSTs under BaseURL, artefact uploads as a PUT to the
// command's presigned URL.
//
// Secrets: the token travels only in the Authorization header of requests
// under BaseURL. The PUT carries the descriptor's headers and nothing of
// ours. Neither the token nor the upload URL, its query or the upload
// header values appear in an error text.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/redact.h"
#include "internal/base/time_format.h"
#include "internal/remoteops/operation_client.h"

namespace pylar::remoteops {

inline constexpr std::size_t kMaxPlatformAnswerBytes = 65536;
inline constexpr std::size_t kMaxStorageAnswerBytes = 8192;
// The wait when the platform names none (or none that can be read).
inline constexpr base::Duration kDefaultClaimWait = std::chrono::seconds(10);
// The longest wait a platform may ask for; a longer one waits this long.
inline constexpr base::Duration kMaxClaimWait = std::chrono::hours(1);

// A non-2xx answer of the platform to a claim or report: "platform
// operation returned %d: %s" with the first 512 bytes of the body (or
// without ": %s" when the body is empty).
class PlatformStatusError : public base::ErrorDetail {
 public:
  // `body`: trimmed, the token already removed.
  PlatformStatusError(long status, std::string body)
      : status_(status), body_(std::move(body)) {}
  long Status() const { return status_; }
  // The body as read (at most kMaxPlatformAnswerBytes), for a caller that
  // has more secrets to remove before it is quoted.
  const std::string& Body() const { return body_; }
  std::string Message() const override;

 private:
  long status_;
  std::string body_;
};

// A non-2xx answer of the upload store to a PUT: "upload screenshot
// returned %d (storage code %s)", or without the code when the answer
// names none.
class UploadStatusError : public base::ErrorDetail {
 public:
  // `code`: the storage's Code, already cut and cleaned of secrets.
  UploadStatusError(long status, std::string code) : status_(status), code_(std::move(code)) {}
  long Status() const { return status_; }
  const std::string& Code() const { return code_; }
  std::string Message() const override;

 private:
  long status_;
  std::string code_;
};

// No mutable state: safe for concurrent use. Redirects are never followed;
// a redirect answer is an error like any other non-2xx status.
class Client : public OperationClient {
 public:
  std::string BaseURL;  // without trailing "/"
  std::string DeviceID;
  std::string Token;
  base::Duration Timeout = std::chrono::seconds(30);  // one whole exchange
  // The clock commands are validated against; empty means the system clock.
  std::function<base::Time()> Now;

  // POST /api/v1/device-commands/claim. 204 is no command; another 2xx
  // body is decoded ("decode platform operation: ...") and validated (the
  // validation error is returned, nothing is reported). The wait comes from
  // "Retry-After" on every outcome (10 s without a usable one).
  ClaimResult Claim(const base::Context& ctx) override;
  // POST /api/v1/device-commands/<id>/complete with `result` as the body.
  base::Status Complete(const base::Context& ctx, const std::string& id,
                        const base::json::Value& result) override;
  // POST /api/v1/device-commands/<id>/failure with {"code", "message"}.
  base::Status Fail(const base::Context& ctx, const std::string& id,
                    const Failure& failure) override;
  // PUT of `png` to upload.URL with the descriptor's headers (names in
  // canonical form). "upload screenshot: ..." for a transfer that failed,
  // an UploadStatusError for an answer other than 2xx.
  base::Status Put(const base::Context& ctx, const Upload& upload, std::string_view png) override;
};

// A client for `base_url` (every trailing "/" removed) with a limit of
// `timeout` for one whole exchange.
Client NewClient(std::string base_url, std::string device_id, std::string token,
                 base::Duration timeout);

// The wait a "Retry-After" value asks for: a decimal number of seconds of
// at least 1 (surrounding white space ignored), at most kMaxClaimWait
// however large the number; anything else gives 10 s.
base::Duration RetryAfter(std::string_view value);

// The command path for `id` and `action` ("complete", "failure"): the id
// escaped as one path segment, "." and ".." included.
std::string CommandPath(std::string_view id, std::string_view action);

// "Content-type" -> "Content-Type", "x-amz-acl" -> "X-Amz-Acl".
std::string CanonicalHeaderName(std::string_view name);

// The text of a `Code` element directly under the root element of an XML
// error body, or empty.
std::string StorageErrorCode(std::string_view body);

// What of each of `uploads` grants access to its store, as one redactor:
// the URL, its path on, its password, its query and the value of each query
// parameter (each as written, percent-decoded and as our encoder writes it
// into JSON), and the value of each header. A store or a platform may
// quote any of them.
base::Redactor UploadRedactor(std::initializer_list<std::reference_wrapper<const Upload>> uploads);

// `text` through the redactor of `upload`.
std::string RedactUpload(std::string_view text, const Upload& upload);

}  // namespace pylar::remoteops
