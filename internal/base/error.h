// Error values shared by every package.
//
// An Error is an immutable, cheaply copied handle to a detail object. Errors
// chain: Wrap puts a lower-case context prefix in front of a cause and prints
// as "prefix: cause", while the cause stays reachable, so a caller can still
// recognise it:
//   - sentinel errors (made once with New) are compared by identity with Is;
//   - typed errors (a Detail subclass) are inspected with As<T>.
//
// Functions return Result<T> (a value or an Error) or Status (nothing or an
// Error). Library exceptions are caught at the edge and turned into Errors.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pylar::base {

class Error;

// The payload of an Error. Subclass it for typed errors that callers inspect.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // The full text of this error, its causes included.
  virtual std::string Message() const = 0;
  // The next error in the chain, or nullptr.
  virtual const Error* Cause() const { return nullptr; }
};

class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorDetail> detail);

  // A new error with a fixed text. Keep the result to use it as a sentinel.
  static Error New(std::string message);
  // An error whose full text is `message` and whose cause is `cause`; for
  // formats where the cause does not simply follow "prefix: ".
  static Error WithCause(std::string message, Error cause);
  // Makes a typed error.
  template <class D, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const D>(std::forward<Args>(args)...));
  }

  std::string Message() const { return detail_->Message(); }
  // "prefix: <this message>", with this error as the cause.
  Error Wrap(std::string_view prefix) const;
  const Error* Cause() const { return detail_->Cause(); }

  // True when this error or any of its causes is `target` (same identity).
  bool Is(const Error& target) const;
  // The first detail of type D along the chain, or nullptr.
  template <class D>
  const D* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* d = dynamic_cast<const D*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

  const ErrorDetail& Detail() const { return *detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf("bad value {}", v): a new error with a formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "open serial port {}", path): "open serial port /dev/x: <cause>".
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.Wrap(fmt::format(f, std::forward<Args>(args)...));
}

// An operating-system error number, printed as the lower-case text of
// strerror ("no such file or directory").
class ErrnoError : public ErrorDetail {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Message() const override;

 private:
  int code_;
};

// An operation on a path that failed with an errno: "open /x: permission denied".
class PathError : public ErrorDetail {
 public:
  PathError(std::string op, std::string path, int code);
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Code() const { return errno_.Code(); }
  std::string Message() const override;
  const Error* Cause() const override { return &cause_; }

 private:
  std::string op_;
  std::string path_;
  ErrnoError errno_;
  Error cause_;
};

Error FromErrno(int code);
Error FromErrno(int code, std::string_view prefix);
Error PathErrorFromErrno(std::string op, std::string path, int code);
// True when the chain holds an errno of ENOENT.
bool IsNotExist(const Error& e);
// The first errno in the chain, or 0.
int ErrnoOf(const Error& e);

}  // namespace pylar::base

template <>
struct fmt::formatter<pylar::base::Error> : fmt::formatter<std::string_view> {
  auto format(const pylar::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
