#include "internal/mqtttransport/settings.h"

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <mosquitto.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/mqtttransport/client.h"
#include "internal/mqtttransport/client_fixture.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::mqtttransport {
namespace {

using namespace std::chrono_literals;
// The fixtures and the broker, peer and proxy of the tests.
using namespace testing;

TEST(NormalizeBrokerURLTest, SchemesAndRefusals) {
  struct Case {
    std::string_view in, want, err;
  };
  const Case cases[] = {
      {"mqtt://broker:1883", "tcp://broker:1883", ""},
      {"MQTTS://broker:8883/x?y", "ssl://broker:8883/x?y", ""},
      {"tcp://10.0.0.5", "tcp://10.0.0.5", ""},  // no port added
      {"SSL://[::1]:8883", "ssl://[::1]:8883", ""},
      {"ws://broker:80", "", R"(unsupported MQTT broker scheme "ws")"},
      {"mqtt://", "", R"(invalid MQTT broker URL "mqtt://")"},
      {"mqtt:broker", "", R"(invalid MQTT broker URL "mqtt:broker")"},
      {"broker:1883", "", R"(invalid MQTT broker URL "broker:1883")"},
      {"mqtt://broker:port", "", R"(invalid MQTT broker URL "mqtt://broker:port")"},
      {"mqtt://bro\nker", "", R"(invalid MQTT broker URL "mqtt://bro\nker")"},
      {"mqtt://user:s3cret@:1883", "", R"(invalid MQTT broker URL "mqtt://user:[redacted]@:1883")"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeBrokerURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

// Refused before any connection is tried.
TEST(NewTest, RefusesBeforeConnecting) {
  testutil::TempDir tmp;
  const std::string empty_ca = tmp.Join("empty.pem");
  { std::ofstream(empty_ca) << "not a certificate\n"; }
  struct Case {
    std::string name, url, root, device, ca, err;
  };
  const Case cases[] = {
      {"scheme", "http://127.0.0.1:1", kRoot, kDevice, "", R"(unsupported MQTT broker scheme "http")"},
      {"slash in id", "tcp://127.0.0.1:1", kRoot, "a/b", "",
       R"(MQTT device id "a/b" must not contain "/", "+", "#" or NUL)"},
      {"plus in id", "tcp://127.0.0.1:1", kRoot, "+", "",
       R"(MQTT device id "+" must not contain "/", "+", "#" or NUL)"},
      {"hash in id", "tcp://127.0.0.1:1", kRoot, "#", "",
       R"(MQTT device id "#" must not contain "/", "+", "#" or NUL)"},
      {"nul in id", "tcp://127.0.0.1:1", kRoot, std::string("a\0b", 3), "",
       R"(MQTT device id "a\x00b" must not contain "/", "+", "#" or NUL)"},
      {"wildcard root", "tcp://127.0.0.1:1", "fleet/+", kDevice, "",
       R"(MQTT topic root "fleet/+" must not contain "+" or "#")"},
      {"missing CA", "ssl://127.0.0.1:1", kRoot, kDevice, tmp.Join("none.pem"),
       "read MQTT CA: open " + tmp.Join("none.pem") + ": no such file or directory"},
      {"empty CA", "mqtts://127.0.0.1:1", kRoot, kDevice, empty_ca,
       "MQTT CA file contains no certificates"},
  };
  for (const auto& c : cases) {
    auto got = New(c.url, "c", "u", "p", c.ca, c.root, c.device, 1s, Quick());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
  for (const std::string id : {"", "bad\xff"}) {
    auto got = New("tcp://127.0.0.1:1", id, "u", "p", "", kRoot, kDevice, 1s, Quick());
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().Message(), "connect to MQTT broker: invalid client id");
  }
  // A CA file is ignored for a plain broker, and a broker that is not there
  // is no error: the client is made and tries in the background.
  auto plain = New("tcp://127.0.0.1:1", "c", "u", "p", tmp.Join("none.pem"), kRoot, kDevice, 1s, Quick());
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE((*plain)->Connected());
}

// What New refuses of the settings, judged apart for a provisioned
// identity: the two agree, and no secret enters the reason.
TEST(ValidateSettingsTest, RefusesWhatNewRefuses) {
  struct Case {
    std::string name, url, client_id, username, password, err;
  };
  const Case cases[] = {
      {"usable", "mqtts://127.0.0.1:1", "c", "u", "s3cret", ""},
      {"no user name", "tcp://127.0.0.1:1", "c", "", "", ""},
      {"wss", "wss://broker.example:443/mqtt", "c", "u", "s3cret",
       R"(unsupported MQTT broker scheme "wss")"},
      {"no host", "mqtt://:1883", "c", "u", "s3cret", R"(invalid MQTT broker URL "mqtt://:1883")"},
      {"port 0", "mqtt://broker:0", "c", "u", "s3cret", R"(invalid MQTT broker URL "mqtt://broker:0")"},
      {"port 65536", "mqtt://u:s3cret@broker:65536", "c", "u", "s3cret",
       R"(invalid MQTT broker URL "mqtt://u:[redacted]@broker:65536")"},
      {"NUL in client id", "tcp://127.0.0.1:1", std::string("c\0d", 3), "u", "s3cret",
       "connect to MQTT broker: invalid client id"},
      {"long client id", "tcp://127.0.0.1:1", std::string(70000, 'c'), "u", "s3cret",
       "connect to MQTT broker: invalid client id"},
      {"user name not UTF-8", "tcp://127.0.0.1:1", "c", "u\xff", "s3cret",
       "connect to MQTT broker: invalid user name or password"},
      {"NUL in user name", "tcp://127.0.0.1:1", "c", std::string("u\0v", 3), "s3cret",
       "connect to MQTT broker: invalid user name or password"},
      {"NUL in password", "tcp://127.0.0.1:1", "c", "u", std::string("s3\0cret", 7),
       "connect to MQTT broker: invalid user name or password"},
  };
  for (const auto& c : cases) {
    const auto judged = ValidateSettings(c.url, c.client_id, c.username, c.password, kRoot, kDevice);
    EXPECT_EQ(ErrorOf(judged), c.err) << c.name;
    auto made = New(c.url, c.client_id, c.username, c.password, "", kRoot, kDevice, 1s, Quick());
    EXPECT_EQ(made ? std::string() : made.error().Message(), c.err) << c.name;
    if (made) (*made)->Close();
  }
  EXPECT_EQ(ErrorOf(ValidateSettings("tcp://127.0.0.1:1", "c", "u", "p", "fleet/#", kDevice)),
            R"(MQTT topic root "fleet/#" must not contain "+" or "#")");
}

// What the library itself does with the topics of a device id and a topic
// root, on a connection of its own: every publish or subscription of one
// it refuses fails. It takes C strings: a NUL would give it another topic.
bool LibraryRefuses(int port, std::string_view device, std::string_view root) {
  if (device.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos) {
    return true;
  }
  static const int initialised = mosquitto_lib_init();
  EXPECT_EQ(initialised, MOSQ_ERR_SUCCESS);
  std::unique_ptr<mosquitto, void (*)(mosquitto*)> m(mosquitto_new(nullptr, true, nullptr),
                                                     mosquitto_destroy);
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return false;
  EXPECT_EQ(mosquitto_connect(m.get(), "127.0.0.1", port, 30), MOSQ_ERR_SUCCESS);
  while (root.starts_with('/')) root.remove_prefix(1);
  while (root.ends_with('/')) root.remove_suffix(1);
  bool refused = false;
  for (const char* suffix : {"uplink", "command-results"}) {
    const std::string topic = fmt::format("{}/{}/{}", root, device, suffix);
    refused |=
        mosquitto_publish(m.get(), nullptr, topic.c_str(), 1, "x", 1, false) != MOSQ_ERR_SUCCESS;
  }
  for (const char* suffix : {"acks", "commands"}) {
    const std::string topic = fmt::format("{}/{}/{}", root, device, suffix);
    refused |= mosquitto_subscribe(m.get(), nullptr, topic.c_str(), 1) != MOSQ_ERR_SUCCESS;
  }
  mosquitto_disconnect(m.get());
  return refused;
}

// A device id or topic root whose topics the library refuses would fail
// every publish; judged before a client is made, the two agree.
TEST_F(BrokerTest, TopicsAreJudgedAsTheLibraryJudgesThem) {
  struct Case {
    std::string name, device, root;
    bool usable;
  };
  const std::string long_id(65513, 'd');  // "fleet/" + id + "/command-results": 65535 bytes
  const Case cases[] = {
      {"ASCII", "dev-1", "fleet", true},
      {"accented", "d\u00e9v-1", "flotte-\u00e9t\u00e9", true},
      {"CJK", "\u8bbe\u5907-1", "fleet", true},
      {"outside the BMP", "dev-\U0001F600", "fleet", true},
      {"U+FDF0, after the non-characters", "dev-\uFDF0", "fleet", true},
      {"U+10FFFD", "dev-\U0010FFFD", "fleet", true},
      {"space", "dev 1", "fleet", true},
      {"longest topic", long_id, "fleet", true},
      {"U+0001 in id", "dev\x01", "fleet", false},
      {"tab in id", "dev\t1", "fleet", false},
      {"DEL in id", "dev\x7f", "fleet", false},
      {"U+0085 in id", "dev\u0085", "fleet", false},
      {"U+FFFF in id", "dev\uFFFF", "fleet", false},
      {"U+FFFE in id", "dev\uFFFE", "fleet", false},
      {"U+FDD0 in id", "dev\uFDD0", "fleet", false},
      {"U+FDEF in id", "dev\uFDEF", "fleet", false},
      {"U+1FFFF in id", "dev\U0001FFFF", "fleet", false},
      {"invalid byte in id", "dev\xff", "fleet", false},
      {"cut sequence in id", "dev\xc3", "fleet", false},
      {"overlong slash in id", "dev\xc0\xaf", "fleet", false},
      {"surrogate in id", "dev\xed\xa0\x80", "fleet", false},
      {"U+0001 in root", "dev-1", "fleet\x01", false},
      {"U+FDD0 in root", "dev-1", "/\uFDD0/", false},
      {"NUL in root", "dev-1", std::string("fl\0eet", 6), false},
      {"invalid byte in root", "dev-1", "fleet\xfe", false},
      {"topic one byte too long", long_id + "d", "fleet", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LibraryRefuses(broker_->Port(), c.device, c.root), !c.usable) << c.name;
    EXPECT_EQ(static_cast<bool>(ValidateTopicNames(c.device, c.root)), c.usable) << c.name;
    auto made = New(broker_->URL(), "c", "u", "p", "", c.root, c.device, 1s, Quick());
    EXPECT_EQ(static_cast<bool>(made), c.usable) << c.name;
    if (made) (*made)->Close();
  }
  EXPECT_EQ(ErrorOf(ValidateTopicNames("dev\x01", "fleet")),
            R"(MQTT topic "fleet/dev\x01/uplink" holds malformed UTF-8, a control character or a )"
            "non-character");
  EXPECT_EQ(ErrorOf(ValidateTopicNames("dev-1", "/fl\uFDD0/")),
            "MQTT topic \"fl\uFDD0/dev-1/uplink\" holds malformed UTF-8, a control character or a "
            "non-character");
  EXPECT_EQ(ErrorOf(ValidateTopicNames(long_id + "d", "fleet")),
            R"(MQTT topic for "command-results" is 65536 bytes, more than 65535)");
}

}  // namespace
}  // namespace pylar::mqtttransport
