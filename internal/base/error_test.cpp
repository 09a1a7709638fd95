/*
 * Tests of the error chain: wrapping builds the text outward while Is (identity) and As (type)
 * still reach the innermost cause, and errno-based errors print lower-case system texts. CodeError
 * is a minimal typed detail for exercising As.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

class CodeError : public ErrorDetail {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Message() const override { return fmt::format("code {}", code); }
  int code;
};

TEST(ErrorTest, WrapChainsTextAndKeepsCauseRecognisable) {
  // A sentinel is compared by its detail pointer, so it is made once and reused.
  static const Error kSentinel = Error::New("port closed");
  // The formatted prefix goes on first and "mc300 status" second, so the last wrap appears first
  // in the text.
  Error e = Wrapf(kSentinel, "open serial port {}", "/dev/ttyUSB0").Wrap("mc300 status");
  EXPECT_EQ(e.Message(), "mc300 status: open serial port /dev/ttyUSB0: port closed");
  EXPECT_TRUE(e.Is(kSentinel));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(e.Is(Error::New("port closed")));
}

TEST(ErrorTest, AsFindsTypedDetailAlongTheChain) {
  Error e = Error::Make<CodeError>(7).Wrap("read");
  ASSERT_NE(e.As<CodeError>(), nullptr);
  EXPECT_EQ(e.As<CodeError>()->code, 7);
  // As gives nullptr when no detail in the chain has the type.
  EXPECT_EQ(e.As<PathError>(), nullptr);
  EXPECT_EQ(e.Message(), "read: code 7");
}

TEST(ErrorTest, WithCauseKeepsFreeFormText) {
  Error cause = Error::New("missing unit");
  Error e = Error::WithCause("invalid duration \"30\": missing unit", cause);
  EXPECT_EQ(e.Message(), "invalid duration \"30\": missing unit");
  EXPECT_TRUE(e.Is(cause));
}

TEST(ErrorTest, ErrnoTextsAreLowerCase) {
  Error e = PathErrorFromErrno("open", "/nope", ENOENT);
  EXPECT_EQ(e.Message(), "open /nope: no such file or directory");
  // The ENOENT sits below a wrapper and a PathError, yet IsNotExist still finds it.
  EXPECT_TRUE(IsNotExist(e.Wrap("read config /nope")));
  EXPECT_FALSE(IsNotExist(FromErrno(EACCES)));
  EXPECT_EQ(FromErrno(EACCES, "bind").Message(), "bind: permission denied");
}

}  // namespace
}  // namespace pylar::base
