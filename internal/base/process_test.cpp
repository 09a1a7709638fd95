#include "internal/base/process.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(int fd) {
  std::string out;
  while (ReadSome(fd, out, 5s)) {
  }
  return out;
}

TEST(ProcessTest, RunsWithoutAShellAndCapturesOutput) {
  // A shell would expand the variable; a fixed argument list passes it as is.
  auto p = Process::Start({"echo", "$HOME;", "two"}, {.capture_stdout = true});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(ReadAll((*p)->StdoutFd()), "$HOME; two\n");
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

TEST(ProcessTest, MissingProgramIsAnErrorNotAChild) {
  auto p = Process::Start({"/nonexistent/program"});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "start /nonexistent/program: no such file or directory");
}

TEST(ProcessTest, SignalsAndWaitsWithALimit) {
  auto p = Process::Start({"sleep", "30"}, {.dir = "/", .env_add = {"PYLAR_TEST=1"}});
  ASSERT_TRUE(p.has_value());
  auto early = (*p)->WaitFor(20ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE((*p)->Signal(SIGTERM).has_value());
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st));
  EXPECT_EQ(WTERMSIG(*st), SIGTERM);
}

}  // namespace
}  // namespace pylar::base
