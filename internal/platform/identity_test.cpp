/*
 * Tests the identity file's exact encoding, its decoding and error texts, how ReadIdentity treats
 * each kind of file, UUID generation, and EnsureIdentity against a FakePlatform that answers,
 * refuses or hangs and records every request. Each EnsureIdentityTest gets a fresh temporary
 * directory, so no state passes between tests. Tests that need a stored identity create its
 * directories and write it with WriteFileAtomic before the first Ensure. They check the outcome
 * through what the call returns, what ReadIdentity finds on disk, the request count and bodies,
 * and the directory's leftover files.
 */
#include "internal/platform/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "internal/base/atomic_file.h"
#include "internal/platform/fake_platform.h"
#include "internal/platform/test_util.h"

namespace pylar::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Used as the bootstrap token in every Ensure call, and searched for in error texts to show it
// never leaks.
constexpr char kBootstrap[] = "bootstrap-secret";
// Anchored, so the whole string must be lower-case 8-4-4-4-12 hex, with the third group starting
// with the version 4 and the fourth with a variant digit 8, 9, a or b.
const std::regex kUUID("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Gives only the permission bits, without the file type. It gives 0 when stat fails, so a missing
// file fails any mode comparison instead of stopping the test.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Compares exact bytes: fixed member order, two-space indentation and one trailing newline. Empty
// device id and token and no MQTT leave those members out, while an MQTT identity writes all five
// members even with an empty topic_root.
TEST(IdentityFileTest, WritesMembersInOrderAndOnlyWhenPresent) {
  EXPECT_EQ(EncodeIdentity({"inst", "", "", std::nullopt}),
            "{\n  \"installation_id\": \"inst\"\n}\n");
  EXPECT_EQ(EncodeIdentity({"inst", "dev", "tok", MQTTIdentity{"b", "c", "u", "p", ""}}),
            "{\n"
            "  \"installation_id\": \"inst\",\n"
            "  \"device_id\": \"dev\",\n"
            "  \"token\": \"tok\",\n"
            "  \"mqtt\": {\n"
            "    \"broker_url\": \"b\",\n"
            "    \"client_id\": \"c\",\n"
            "    \"username\": \"u\",\n"
            "    \"password\": \"p\",\n"
            "    \"topic_root\": \"\"\n"
            "  }\n"
            "}\n");
}

// The round trip relies on the defaulted operator== covering all four members. In the second text
// "mqtt": null decodes as no MQTT identity, and the unknown "future" object is skipped whole.
TEST(IdentityFileTest, ReadsBackWhatItWritesAndIgnoresUnknownMembers) {
  const Identity full{"inst", "dev", "tok", MQTTIdentity{"b", "c", "u", "p", "r"}};
  auto back = DecodeIdentity(EncodeIdentity(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
  auto extra = DecodeIdentity(R"({"installation_id":"i","future":{"x":1},"mqtt":null})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, (Identity{"i", "", "", std::nullopt}));
}

TEST(IdentityFileTest, DecodeErrorsNameTheMemberNeverTheValue) {
  struct Case {
    std::string text;
    const char* want;
  };
  // Messages are compared whole, so any value copied into them fails the test. For nesting, the
  // outer object and the "mqtt" object make two levels; with 63 arrays that is 65, one beyond the
  // limit.
  const Case cases[] = {
      {R"({"installation_id":"i","token":7})", "member \"token\" is not a string"},
      {R"({"mqtt":"tok-secret"})", "member \"mqtt\" is not an object"},
      {R"({"mqtt":{"password":1}})", "mqtt: member \"password\" is not a string"},
      {R"(["tok-secret"])", "not a JSON object"},
      // Too large even for a double: the parser throws other than a syntax error.
      {R"({"installation_id":"i","renewed":1e400})", "invalid JSON: number out of range"},
      {R"({"mqtt":{"x":)" + std::string(63, '[') + std::string(63, ']') + "}}",
       "JSON nests deeper than 64 levels"},
  };
  // Streaming the input names the failing case in the output.
  for (const auto& c : cases) {
    auto got = DecodeIdentity(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A text cut off inside a string value; only the value's absence is checked, since the rest of
  // the message depends on where parsing stopped.
  auto torn = DecodeIdentity(R"({"installation_id":"i","token":"tok-secret)");
  ASSERT_FALSE(torn.has_value());
  EXPECT_EQ(torn.error().Message().find("tok-secret"), std::string::npos) << torn.error().Message();
}

TEST(IdentityFileTest, ReadIdentityStates) {
  testing::TempDir tmp;
  const std::string path = tmp.Join("platform-identity.json");
  // Nothing has been written at this path yet.
  auto missing = ReadIdentity(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Identity{});

  ASSERT_TRUE(base::WriteFileAtomic(path, " \n\t\n").has_value());
  auto blank = ReadIdentity(path);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, Identity{});

  // rfind at position 0 tests for a prefix; the byte offset that follows is not pinned.
  ASSERT_TRUE(base::WriteFileAtomic(path, "{nope").has_value());
  auto bad = ReadIdentity(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("decode platform identity: invalid JSON at byte", 0), 0u);

  // Neither a FIFO nor a device in its place holds the reader.
  for (bool fifo : {true, false}) {
    // The earlier case's file or link must go first, since mkfifo and create_symlink fail on an
    // existing name.
    fs::remove(path);
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", path);
    }
    auto special = ReadIdentity(path);
    ASSERT_FALSE(special.has_value());
    EXPECT_EQ(special.error().Message(), "read platform identity: not a regular file");
  }

  // Only the prefix is fixed, because the rest of this error depends on the system call that fails
  // on a directory.
  fs::remove(path);
  fs::create_directory(path);
  auto dir = ReadIdentity(path);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message().rfind("read platform identity: ", 0), 0u)
      << dir.error().Message();
}

// Two calls must differ, so a fixed or unseeded source would fail.
TEST(NewUUIDTest, RandomVersion4) {
  auto a = NewUUID();
  auto b = NewUUID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, kUUID)) << *a;
  EXPECT_TRUE(std::regex_match(*b, kUUID)) << *b;
  EXPECT_NE(*a, *b);
}

// ---- EnsureIdentity against a loopback provisioning endpoint.

class EnsureIdentityTest : public ::testing::Test {
 protected:
  // A fresh client for each call, with redirects allowed over http and https. An empty serial lets
  // EnsureIdentity generate the installation id.
  base::Result<Identity> Ensure(bool mqtt = false, std::string serial = "",
                                base::Context ctx = base::Context::Background()) {
    ProvisionClient c;
    c.RedirectProtocols = "http,https";
    return EnsureIdentity(ctx, fake_.URL("/v1/provision"), kBootstrap, path_, serial, mqtt, c);
  }
  // A read failure is recorded, but an empty identity is returned so the comparison that follows
  // still runs.
  Identity OnDisk() {
    auto id = ReadIdentity(path_);
    EXPECT_TRUE(id.has_value());
    return id ? *id : Identity{};
  }
  // request counts the fake's requests from zero since the fixture began; at() throws when fewer
  // were made.
  std::string SerialSent(std::size_t request) {
    return nlohmann::json::parse(fake_.Requests().at(request).body)["serial_number"];
  }
  // Files in the identity directory other than the identity and its lock.
  std::vector<std::string> Strays() {
    // Anything left over, such as "<path>.tmp-*" files, shows up here.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
      const std::string name = e.path().filename();
      if (name != "platform-identity.json" && name != "platform-identity.json.lock") {
        out.push_back(name);
      }
    }
    return out;
  }

  testing::TempDir tmp_;
  // Two directory levels that do not exist yet, so EnsureIdentity must create both, and their
  // modes can be checked.
  const std::string path_ = tmp_.Join("state/platform/platform-identity.json");
  FakePlatform fake_;
};

TEST_F(EnsureIdentityTest, FirstStartProvisionsAndStoresPrivately) {
  // This answer nests the device id and token in a "device" object as uuid and token.
  fake_.Answer200(R"({"device":{"uuid":"dev-1","token":"devtok"},"mqtt":{"broker_url":"mqtts://b",)"
                  R"("client_id":"c","username":"u","password":"p","topic_root":"pylar/dev-1"}})");
  auto got = Ensure();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(std::regex_match(got->InstallationID, kUUID)) << got->InstallationID;
  EXPECT_EQ(got->DeviceID, "dev-1");
  EXPECT_EQ(got->Token, "devtok");
  ASSERT_TRUE(got->MQTT.has_value());
  EXPECT_EQ(got->MQTT->TopicRoot, "pylar/dev-1");
  EXPECT_EQ(OnDisk(), *got);
  // The generated installation id is what was sent as serial_number.
  EXPECT_EQ(SerialSent(0), got->InstallationID);

  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(path_ + ".lock"), 0600u);
  EXPECT_EQ(ModeOf(tmp_.Join("state/platform")), 0700u);
  // Both directories EnsureIdentity created get 0700, not only the innermost.
  EXPECT_EQ(ModeOf(tmp_.Join("state")), 0700u);
  EXPECT_TRUE(Strays().empty());
}

TEST_F(EnsureIdentityTest, RestartWithCompleteFileSendsNoRequest) {
  // The flat form of the answer, with device_id and token at the top level.
  fake_.Answer200(R"({"device_id":"dev-1","token":"devtok"})");
  auto first = Ensure();
  ASSERT_TRUE(first.has_value());
  const std::string text = base::ReadFile(path_).value();
  auto again = Ensure();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  // Still one request: the second call used the stored device id and token.
  EXPECT_EQ(fake_.Count(), 1u);
  EXPECT_EQ(base::ReadFile(path_).value(), text);  // not rewritten
}

TEST_F(EnsureIdentityTest, FailedProvisioningKeepsTheInstallationIdForTheOfflineStart) {
  fake_.Refuse(500, "try later");
  auto got = Ensure();
  ASSERT_FALSE(got.has_value());
  // The error carries the status and the platform's body text.
  EXPECT_EQ(got.error().Message(), "provision device returned 500: try later");
  // What start-up falls back to.
  const Identity stored = OnDisk();
  EXPECT_TRUE(std::regex_match(stored.InstallationID, kUUID));
  EXPECT_TRUE(stored.DeviceID.empty());
  EXPECT_TRUE(stored.Token.empty());

  // The next start asks again for the same installation.
  fake_.Answer200(R"({"device_id":"dev-1","token":"devtok"})");
  // The request index 1 is this call's, as the failed one was 0.
  auto later = Ensure();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->InstallationID, stored.InstallationID);
  EXPECT_EQ(SerialSent(1), stored.InstallationID);
}

TEST_F(EnsureIdentityTest, UnansweredProvisioningEndsWithTheStartUpLimit) {
  fake_.Hang();
  // 150 ms stands in for the start-up limit. The request is hung, so only the deadline can end the
  // call.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(150));
  auto got = Ensure(false, "", ctx);
  cancel();
  // Releasing the fake after the call frees its hung handler before the fixture is destroyed.
  fake_.Release();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::DeadlineExceeded()));
  // The installation id was saved before the request began.
  EXPECT_FALSE(OnDisk().InstallationID.empty());
}

TEST_F(EnsureIdentityTest, MQTTRequiredProvisionsAgainWithoutStoredMQTT) {
  fs::create_directories(fs::path(path_).parent_path());
  // A device id and token but no mqtt member: complete only while MQTT is not required.
  ASSERT_TRUE(base::WriteFileAtomic(path_, EncodeIdentity({"inst", "dev-1", "tok", std::nullopt}))
                  .has_value());
  fake_.Answer200(R"({"device_id":"dev-1","token":"tok2","mqtt":{"broker_url":"b",)"
                  R"("client_id":"c","username":"u","password":"p"}})");
  // Provisioning again reuses the stored installation id as the serial, and the answer's token
  // replaces the stored one.
  auto got = Ensure(/*mqtt=*/true);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(fake_.Count(), 1u);
  EXPECT_EQ(SerialSent(0), "inst");
  EXPECT_EQ(got->Token, "tok2");
  // The answer has no topic_root, so it is empty here.
  EXPECT_EQ(got->MQTT, (MQTTIdentity{"b", "c", "u", "p", ""}));
  EXPECT_EQ(OnDisk(), *got);

  // Complete now: no further request, with or without MQTT.
  EXPECT_TRUE(Ensure(true).has_value());
  EXPECT_TRUE(Ensure(false).has_value());
  EXPECT_EQ(fake_.Count(), 1u);
}

TEST_F(EnsureIdentityTest, AnswerWithoutUsableMQTTStillSucceeds) {
  // An MQTT answer with only broker_url is dropped. The device id and token still make the call
  // succeed, even with MQTT required.
  fake_.Answer200(R"({"device_id":"d","token":"t","mqtt":{"broker_url":"b"}})");
  auto got = Ensure(/*mqtt=*/true);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->MQTT.has_value());
}

// An identity the caller cannot use is never stored, and one stored
// earlier is provisioned again instead of being handed back.
TEST_F(EnsureIdentityTest, UnusableIdentityIsProvisionedAgainAndNeverSaved) {
  // Refuses any device id that contains a slash; the reason names no value.
  const IdentityCheck no_slash = [](const Identity& id) -> base::Status {
    if (id.DeviceID.find('/') != std::string::npos) {
      return base::Fail(base::Error::New("device id has a slash"));
    }
    return {};
  };
  // Collects log lines in memory so the test can count and search them.
  const auto logs = std::make_shared<base::MemoryLogWriter>();
  const auto ensure = [&] {
    ProvisionClient c;
    return EnsureIdentity(base::Context::Background(), fake_.URL("/v1/provision"), kBootstrap,
                          path_, "", false, c, no_slash, base::Logger(logs, {}));
  };
  fs::create_directories(fs::path(path_).parent_path());
  const std::string stored = EncodeIdentity({"inst", "dev/1", "tok", std::nullopt});
  ASSERT_TRUE(base::WriteFileAtomic(path_, stored).has_value());

  fake_.Answer200(R"({"device_id":"dev/2","token":"tok2"})");
  // The stored "dev/1" is refused and logged, the answer "dev/2" is refused as well, so the call
  // fails and writes nothing.
  auto refused = ensure();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unusable provisioning response: device id has a slash");
  EXPECT_EQ(fake_.Count(), 1u);
  EXPECT_EQ(base::ReadFile(path_).value(), stored);  // the answer is not saved
  EXPECT_TRUE(Strays().empty());
  // Why the stored one was not used, once for each call that found it.
  EXPECT_EQ(logs->Lines().size(), 1u) << logs->Text();
  EXPECT_NE(logs->Text().find("msg=\"stored platform identity is unusable; provisioning again\" "
                              "err=\"device id has a slash\""),
            std::string::npos)
      << logs->Text();

  fake_.Answer200(R"({"device_id":"dev-3","token":"tok3"})");
  // The stored identity is still refused and logged, but "dev-3" passes, is saved, and keeps the
  // stored installation id "inst".
  auto got = ensure();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (Identity{"inst", "dev-3", "tok3", std::nullopt}));
  EXPECT_EQ(OnDisk(), *got);
  EXPECT_TRUE(ensure().has_value());  // usable and complete: no request
  // Two requests in all, from the refused and the accepted provisioning.
  EXPECT_EQ(fake_.Count(), 2u);
}

// A process killed at the rename that commits the identity leaves its
// temporary file, with the token and the MQTT password in it. The next
// call removes it before it reads the file, whether it then provisions or
// not; a file of another name stays.
TEST_F(EnsureIdentityTest, TemporaryFilesOfAKilledWriterAreRemoved) {
  fs::create_directories(fs::path(path_).parent_path());
  const std::string secrets =
      EncodeIdentity({"inst", "dev-1", "tok-secret", MQTTIdentity{"b", "c", "u", "pw-secret", ""}});
  fake_.Answer200(R"({"device_id":"dev-1","token":"tok-secret"})");
  // In the first pass there is no identity file, so the call provisions; in the second the file is
  // complete and no request is made. Both passes must remove the leftovers.
  for (const bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "complete file" : "no file");
    for (const char* left : {"platform-identity.json.tmp-0123456789abcdef",
                             "platform-identity.json.tmp-ffffffffffffffff"}) {
      // Written again in each pass, because the pass before removed them.
      ASSERT_TRUE(base::WriteFileAtomic((fs::path(path_).parent_path() / left).string(), secrets,
                                      {.mode = 0600})
                      .has_value());
    }
    // A name without the ".tmp-" suffix, which must survive both passes.
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("state/platform/platform-identity.json.bak"), "keep")
                    .has_value());
    auto got = Ensure();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Strays(), std::vector<std::string>{"platform-identity.json.bak"});
  }
  // Only the first pass sent a request.
  EXPECT_EQ(fake_.Count(), 1u);
}

TEST_F(EnsureIdentityTest, WhiteSpaceFileCountsAsNone) {
  fs::create_directories(fs::path(path_).parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path_, "\n  \n").has_value());
  fake_.Answer200(R"({"device_id":"d","token":"t"})");
  auto got = Ensure();
  ASSERT_TRUE(got.has_value());
  // The white space was treated as no file, so a new UUID was generated.
  EXPECT_TRUE(std::regex_match(got->InstallationID, kUUID));
}

TEST_F(EnsureIdentityTest, VerifiedSerialNamesANewInstallation) {
  fake_.Answer200(R"({"device_id":"d","token":"t"})");
  auto got = Ensure(false, "SN-0042");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->InstallationID, "SN-0042");
  EXPECT_EQ(SerialSent(0), "SN-0042");
  // The stored id now equals the serial, so the check passes and no request is needed.
  EXPECT_TRUE(Ensure(false, "SN-0042").has_value());
}

TEST_F(EnsureIdentityTest, VerifiedSerialThatDiffersChangesNothing) {
  fs::create_directories(fs::path(path_).parent_path());
  const std::string text = EncodeIdentity({"inst-a", "", "", std::nullopt});
  ASSERT_TRUE(base::WriteFileAtomic(path_, text).has_value());
  auto got = Ensure(false, "SN-9");
  ASSERT_FALSE(got.has_value());
  // The error names the two installation ids; neither is a secret.
  EXPECT_EQ(got.error().Message(),
            "stored installation_id \"inst-a\" does not match verified serial \"SN-9\"");
  // The mismatch is found before any request and before anything is written.
  EXPECT_EQ(fake_.Count(), 0u);
  EXPECT_EQ(base::ReadFile(path_).value(), text);
}

TEST_F(EnsureIdentityTest, AnotherHolderOfTheLockDelaysUntilTheContextEnds) {
  fs::create_directories(fs::path(path_).parent_path());
  // flock conflicts between open files, even within one process.
  const int fd = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the test fail at once instead of hanging if the lock is already taken.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  fake_.Answer200(R"({"device_id":"d","token":"t"})");

  // The watch starts before the deadline is set, so a slow machine cannot
  // make the wait look shorter than it was.
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(160));
  auto got = Ensure(false, "", ctx);
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::DeadlineExceeded()));
  // At least 150 of the 160 ms passed, so the call waited for the lock rather than failing at
  // once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
  EXPECT_EQ(fake_.Count(), 0u);
  // Not even a new installation id was saved, since that happens only under the lock.
  EXPECT_FALSE(fs::exists(path_));

  ::close(fd);  // releases the lock
  // With the descriptor closed, the lock is free and the same call succeeds.
  EXPECT_TRUE(Ensure().has_value());
}

TEST_F(EnsureIdentityTest, SecretsStayOutOfErrors) {
  // The refusal body holds the bootstrap token, which the error text must not carry.
  fake_.Refuse(401, std::string("bad token ") + kBootstrap);
  auto got = Ensure();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().find(kBootstrap), std::string::npos) << got.error().Message();
  // The answer's values never enter the "omitted" error.
  fake_.Answer200(R"({"id":"x","auth":"devtok-secret"})");
  // The answer has neither device_id nor token, so provisioning fails with an error that must not
  // quote the answer's values.
  auto omitted = Ensure();
  ASSERT_FALSE(omitted.has_value());
  EXPECT_EQ(omitted.error().Message().find("devtok-secret"), std::string::npos);
}

}  // namespace
}  // namespace pylar::platform
