/*
 * Concrete error details and the operations that walk a chain. New makes a plain text detail. Wrap
 * and WithCause put a WrappedError in front that holds the cause. Is and As follow Cause() links
 * from the outermost error inward. PathError prints the operation and path but exposes an
 * ErrnoError as its cause, so ErrnoOf and IsNotExist reach the code however deeply it is wrapped.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace pylar::base {
namespace {

// A leaf detail: it keeps the base Cause(), so a chain walk ends here.
class TextError : public ErrorDetail {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError : public ErrorDetail {
 public:
  WrappedError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  // Points into this detail, which stays alive as long as any Error sharing it does.
  const Error* Cause() const override { return &cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error::Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

Error Error::New(std::string message) { return Make<TextError>(std::move(message)); }

Error Error::WithCause(std::string message, Error cause) {
  return Make<WrappedError>(std::move(message), std::move(cause));
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += Message();
  // The cause is a copy of this handle sharing the same detail, so Is still matches the original
  // after wrapping; New("port closed").Wrap("open") prints "open: port closed".
  return WithCause(std::move(text), *this);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Identity is the detail pointer, not the text: errors from two New calls with equal text
    // never match.
    if (e->detail_ == target.detail_) return true;
  }
  return false;
}

std::string ErrnoError::Message() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = ::strerror_r(code_, buf, sizeof buf);
  // Only the first byte is lowered, so a capitalised system text reads mid-sentence after a
  // prefix; an empty text is left as it is.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

PathError::PathError(std::string op, std::string path, int code)
    : op_(std::move(op)),
      path_(std::move(path)),
      errno_(code),
      cause_(Error::Make<ErrnoError>(code)) {}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + errno_.Message(); }

Error FromErrno(int code) { return Error::Make<ErrnoError>(code); }

Error FromErrno(int code, std::string_view prefix) { return FromErrno(code).Wrap(prefix); }

Error PathErrorFromErrno(std::string op, std::string path, int code) {
  return Error::Make<PathError>(std::move(op), std::move(path), code);
}

int ErrnoOf(const Error& e) {
  // PathError is tried first. Because As walks the chain, either detail is found below any number
  // of wrappers, and 0 means neither is present.
  if (auto* p = e.As<PathError>()) return p->Code();
  if (auto* n = e.As<ErrnoError>()) return n->Code();
  return 0;
}

bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

}  // namespace pylar::base
