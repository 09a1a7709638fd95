/*
 * Checks that LogTransport reports the name "log" and that Send always returns a value. An empty
 * batch writes no log line. A non-empty batch writes one INFO line per message through the
 * component logger, naming the component and giving the kind, seq and alert count of that message.
 */
#include "internal/platform/log_transport.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/test_util.h"

namespace pylar::platform {
namespace {

using testing::Heartbeat;

TEST(LogTransportTest, LogsEachMessageAndNeverFails) {
  auto writer = std::make_shared<base::MemoryLogWriter>();
  LogTransport t(base::Logger(writer, {}).Component("platform"));
  EXPECT_EQ(t.Name(), "log");
  EXPECT_TRUE(t.Send(base::Context::Background(), {}).has_value());
  EXPECT_TRUE(writer->Lines().empty());

  // The second message is turned into an event carrying two alerts, so the two lines differ in
  // kind, seq and alert count (alerts=0 against alerts=2).
  std::vector<Message> batch = {Heartbeat("someone-else", 1), Heartbeat("someone-else", 2)};
  batch[1].Kind = std::string(kEvent);
  batch[1].Alerts = {{"warning", "a", "1", "open", "x"}, {"info", "b", "2", "cleared", "y"}};
  EXPECT_TRUE(t.Send(base::Context::Background(), batch).has_value());
  auto lines = writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"platform message (not sent: no endpoint configured)\" "
                          "component=platform kind=heartbeat seq=1 alerts=0"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("kind=event seq=2 alerts=2"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace pylar::platform
