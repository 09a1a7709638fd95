#include "internal/mqtttransport/tls.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mqtttransport/client.h"
#include "internal/mqtttransport/client_fixture.h"
#include "internal/mqtttransport/test_broker.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::mqtttransport {
namespace {

using namespace std::chrono_literals;
// The fixtures and the broker, peer and proxy of the tests.
using namespace testing;
using ::testing::HasSubstr;

// Certificates made at run time (see MakeCertificates).
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::MakeCertificates(tmp_.path())); }

  std::unique_ptr<Mosquitto> Broker(const std::string& name) {
    const std::string d = tmp_.path();
    const std::string dir = d + "/broker-" + name;
    std::filesystem::create_directories(dir);
    return std::make_unique<Mosquitto>(
        dir, Mosquitto::Config{.password_file = "",
                               .cafile = d + "/ca.pem", .certfile = d + "/" + name + ".pem",
                               .keyfile = d + "/" + name + ".key", .plain_port = 0});
  }

  testutil::TempDir tmp_;
};

// Only the certificate that names the address the agent dialled passes:
// the host name is checked, not only the chain.
TEST_F(TLSTest, VerifiesTheChainAndTheHostName) {
  const std::string ca = tmp_.Join("ca.pem");
  auto good = Broker("ip");
  ASSERT_TRUE(good->running()) << good->Log();
  auto ok = New(good->URL("mqtts"), "agent-1", "", "", ca, kRoot, kDevice, 1s, Quick());
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(Up(*ok));
  ASSERT_TRUE((*ok)->Send(base::Context::Background(), Batch(1, 1)).error().Message().starts_with(
      "timed out waiting for"));

  auto other = Broker("other");
  ASSERT_TRUE(other->running()) << other->Log();
  // Without the CA the chain is unknown; with it, the name is wrong.
  const std::pair<std::string, std::string> refused[] = {{good->URL("ssl"), ""},
                                                         {other->URL("mqtts"), ca}};
  for (const auto& [url, ca_file] : refused) {
    SCOPED_TRACE(url);
    auto logs = std::make_shared<base::MemoryLogWriter>();
    Options o = Quick();
    o.Log = base::Logger(logs, {});
    auto c = New(url, "agent-2", "", "", ca_file, kRoot, kDevice, 1s, o);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] {
      return logs->Text().find("TLS certificate verification failed") != std::string::npos;
    }, 10s)) << logs->Text();
    EXPECT_FALSE((*c)->Connected());
  }
}

// A refused certificate is named in the log with the verification's
// reason, at start and at every reconnection alike.
TEST_F(TLSTest, RefusalsNameTheReason) {
  const std::string ca = tmp_.Join("ca.pem");
  struct Case {
    std::string cert, ca, reason;
  };
  const Case cases[] = {
      {"expired", ca, "TLS certificate verification failed: certificate has expired"},
      {"future", ca, "TLS certificate verification failed: certificate is not yet valid"},
      {"self", ca, "TLS certificate verification failed: self-signed certificate\""},
      // The broker sends its CA along, which nothing here trusts.
      {"ip", "", "TLS certificate verification failed: self-signed certificate in certificate chain"},
      {"other", ca, "TLS certificate verification failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    auto broker = Broker(c.cert);
    ASSERT_TRUE(broker->running()) << broker->Log();
    auto logs = std::make_shared<base::MemoryLogWriter>();
    Options o = Quick();
    o.Log = base::Logger(logs, {});
    auto got = New(broker->URL("mqtts"), "agent-1", "", "", c.ca, kRoot, kDevice, 1s, o);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] { return logs->Text().find(c.reason) != std::string::npos; }, 10s))
        << logs->Text();
    EXPECT_THAT(logs->Text(), HasSubstr("MQTT connection failed"));
    EXPECT_FALSE((*got)->Connected());
  }
}

}  // namespace
}  // namespace pylar::mqtttransport
