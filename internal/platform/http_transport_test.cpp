#include "internal/platform/http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "internal/platform/batch.h"
#include "internal/platform/curl_request.h"
#include "internal/platform/fake_platform.h"
#include "internal/platform/test_util.h"
#include "internal/testutil/raw_http.h"

namespace pylar::platform {
namespace {

using std::chrono::milliseconds;
using testing::Heartbeat;
using testing::T;

constexpr char kDevice[] = "dev-1";
constexpr char kToken[] = "s3cret-token-value";

std::vector<Message> Batch(std::size_t n, const std::string& id = kDevice) {
  std::vector<Message> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Heartbeat(id, i + 1));
  return out;
}

// A client that may follow redirects to plain http, for the loopback fakes.
HTTPClient TestClient() {
  HTTPClient c;
  c.RedirectProtocols = "http,https";
  c.Timeout = std::chrono::seconds(10);
  return c;
}

class HTTPTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<HTTPTransport> Make(std::string token = kToken, HTTPClient client = TestClient(),
                                      std::string url = "") {
    auto t = NewHTTPTransport(url.empty() ? platform_.URL() : url, kDevice, std::move(token),
                              std::move(client));
    EXPECT_TRUE(t.has_value());
    return *t;
  }
  std::string SendError(HTTPTransport& t, const std::vector<Message>& batch) {
    auto sent = t.Send(base::Context::Background(), batch);
    return sent ? std::string("delivered") : sent.error().Message();
  }

  FakePlatform platform_;
};

TEST_F(HTTPTransportTest, DeliversEnvelopeWithHeaders) {
  platform_.Accept(kDevice);
  auto t = Make();
  EXPECT_EQ(t->Name(), "https");
  std::vector<Message> batch = Batch(3);
  batch[1].Kind = std::string(kTelemetry);
  batch[1].Readings = Readings{};
  ASSERT_TRUE(t->Send(base::Context::Background(), batch).has_value());

  auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/ingest");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Device-ID"), kDevice);
  EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(r.Has("Expect"));

  std::smatch m;
  static const std::regex kHead(
      R"(^\{"schema_version":1,"profile":"pylar-monitor/v1",)"
      R"("sent_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","messages":\[)");
  ASSERT_TRUE(std::regex_search(r.body, m, kHead)) << r.body.substr(0, 120);
  std::string joined;
  for (const auto& msg : batch) joined += (joined.empty() ? "" : ",") + EncodeMessage(msg);
  EXPECT_EQ(r.body.substr(m.length()), joined + "]}");
}

// Answers one request with an acknowledgement and keeps the raw request
// head; cpp-httplib drops headers whose value is empty.
class RawOnceServer {
 public:
  explicit RawOnceServer(std::string answer = "") : answer_(std::move(answer)) {
    if (answer_.empty()) {
      const std::string ack = R"({"ok":true})";
      answer_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ack.size()) +
                "\r\nConnection: close\r\n\r\n" + ack;
    }
    const auto l = testutil::ListenLoopback(1);
    fd_ = l.fd;
    if (fd_ < 0) return;
    port_ = l.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawOnceServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/in"; }
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string data;
    char buf[4096];
    std::size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    head_ = data.substr(0, end);
    (void)!::write(c, answer_.data(), answer_.size());
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
  std::string answer_;
};

TEST_F(HTTPTransportTest, HeadersWithoutTokenAndWithEmptyDeviceID) {
  auto t = Make("");
  ASSERT_TRUE(t->Send(base::Context::Background(), Batch(1)).has_value());
  auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].Has("Authorization"));
  EXPECT_EQ(reqs[0].Header("X-Device-ID"), kDevice);

  RawOnceServer raw;
  auto empty_id = NewHTTPTransport(raw.URL(), "", "", TestClient()).value();
  ASSERT_TRUE(empty_id->Send(base::Context::Background(), Batch(1, "")).has_value());
  const std::string head = raw.Head();
  EXPECT_NE(head.find("\r\nX-Device-ID:\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

TEST_F(HTTPTransportTest, AnswerCutShortIsJudgedWithWhatWasRead) {
  RawOnceServer acked("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\":true}");
  auto t = NewHTTPTransport(acked.URL(), kDevice, kToken, TestClient()).value();
  EXPECT_EQ(SendError(*t, Batch(1)), "delivered");

  RawOnceServer failed("HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\ndisk");
  t = NewHTTPTransport(failed.URL(), kDevice, kToken, TestClient()).value();
  EXPECT_EQ(SendError(*t, Batch(1)), "platform returned 500: disk");
}

TEST_F(HTTPTransportTest, DurableAcknowledgementRule) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string invalid = "platform returned 200 without a valid durable acknowledgement";
  const Case cases[] = {
      {R"({"ok":true})", "delivered"},
      {R"({"ok":true,"device_id":"dev-1","stored":42})", "delivered"},
      {R"({"ok":true,"device_id":""})", "delivered"},
      {R"( {"ok":true} )", "delivered"},
      {R"({"ok":true,"device_id":"dev-2"})",
       R"(platform acknowledgement device_id "dev-2" does not match device "dev-1")"},
      {R"({"ok":false})", "platform returned 200 with ok=false"},
      {R"({})", "platform returned 200 with ok=false"},
      {"null", "platform returned 200 with ok=false"},
      {"", invalid},
      {"accepted", invalid},
      {"[true]", invalid},
      {R"({"ok":"true"})", invalid},
      {R"({"ok":true,"device_id":7})", invalid},
      {R"({"ok":true)" + std::string(600, ' ') + "}", invalid},  // cut at 512 bytes
      {R"({"ok":true,"note":")" + std::string(600, 'x') + R"("})", invalid},
      {R"({"ok":true,"n":)" + std::string(65, '[') + std::string(65, ']') + "}", invalid},
  };
  auto t = Make();
  for (const auto& c : cases) {
    platform_.Answer200(c.body);
    EXPECT_EQ(SendError(*t, Batch(1)), c.want) << c.body.substr(0, 60);
  }
  platform_.Oversized();
  EXPECT_EQ(SendError(*t, Batch(1)), invalid);
}

TEST_F(HTTPTransportTest, RefusalsByStatus) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {201, R"({"ok":true})", R"(platform returned 201: {"ok":true})"},
      {204, "", "platform returned 204: "},
      {413, "too big", "platform rejected batch of 2 as too large (reduce batch_size): too big"},
      {401, "bad token", "platform rejected credentials (401): bad token"},
      {403, "forbidden", "platform rejected credentials (403): forbidden"},
      {404, "no route", "platform returned 404: no route"},
      {500, "oops", "platform returned 500: oops"},
      {503, std::string(700, 'y'), "platform returned 503: " + std::string(512, 'y')},
  };
  auto t = Make();
  for (const auto& c : cases) {
    platform_.Refuse(c.status, c.body);
    EXPECT_EQ(SendError(*t, Batch(2)), c.want) << c.status;
  }
}

TEST_F(HTTPTransportTest, LocalChecksSendNothing) {
  auto t = Make();
  EXPECT_EQ(SendError(*t, {}), "collector batch must contain 1 to 100 messages, got 0");
  EXPECT_EQ(SendError(*t, Batch(101)), "collector batch must contain 1 to 100 messages, got 101");

  std::vector<Message> same = Batch(2);
  same[1].Seq = same[0].Seq;
  EXPECT_EQ(SendError(*t, same), "message sequences must be strictly increasing");

  // The identity test of a message comes before its sequence test.
  std::vector<Message> both = same;
  both[1].PylarID = "other";
  EXPECT_EQ(SendError(*t, both), R"(message 1 pylar_id "other" does not match device "dev-1")");
  EXPECT_EQ(platform_.Count(), 0u);
}

TEST_F(HTTPTransportTest, ForeignPylarIDsAreRefusedForGood) {
  auto t = Make();
  std::vector<Message> batch = Batch(4);
  batch[1].PylarID = "old-id";
  batch[3].PylarID = "";
  auto sent = t->Send(base::Context::Background(), batch);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), R"(message 1 pylar_id "old-id" does not match device "dev-1")");
  const auto* refused = sent.error().As<RefusedError>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Seqs(), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(platform_.Count(), 0u);

  // Delivery failures are not refusals.
  platform_.Refuse(500, "oops");
  sent = t->Send(base::Context::Background(), Batch(1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().As<RefusedError>(), nullptr);
}

// A heartbeat whose agent version pads it to `size` bytes when encoded.
Message Sized(std::uint64_t seq, std::size_t size) {
  Message m = Heartbeat(kDevice, seq);
  const std::size_t base = EncodeMessage(m).size();
  m.AgentVersion += std::string(size - base, 'v');
  return m;
}

TEST_F(HTTPTransportTest, BodyLimitIsOneMiBInclusive) {
  const base::Time sent_at = T("2026-03-01T12:30:05Z");
  HTTPClient client = TestClient();
  client.Now = [sent_at] { return sent_at; };
  auto t = Make(kToken, client);
  const std::size_t overhead = BatchHead(sent_at).size() + 2;

  Message exact = Sized(1, kMaxBatchBytes - overhead);
  ASSERT_EQ(EncodeBatch({exact}, sent_at).size(), kMaxBatchBytes);
  EXPECT_EQ(SendError(*t, {exact}), "delivered");

  Message over = Sized(2, kMaxBatchBytes - overhead + 1);
  auto sent = t->Send(base::Context::Background(), {over});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "collector batch is 1048577 bytes, exceeds 1 MiB");
  const auto* refused = sent.error().As<RefusedError>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Seqs(), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(platform_.Count(), 1u);  // only the first batch went out
}

TEST_F(HTTPTransportTest, LargeBatchIsSplitIntoRequestsWithinTheLimit) {
  auto t = Make();
  std::vector<Message> batch;
  for (std::uint64_t seq = 1; seq <= 5; ++seq) batch.push_back(Sized(seq, 300'000));
  ASSERT_TRUE(t->Send(base::Context::Background(), batch).has_value());

  auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::uint64_t> seen;
  for (const auto& r : reqs) {
    EXPECT_LE(r.body.size(), kMaxBatchBytes);
    auto doc = nlohmann::json::parse(r.body);
    for (const auto& m : doc["messages"]) seen.push_back(m["seq"].get<std::uint64_t>());
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

  // One message too large alone is refused and nothing is sent.
  batch[2] = Sized(3, kMaxBatchBytes);
  auto sent = t->Send(base::Context::Background(), batch);
  ASSERT_FALSE(sent.has_value());
  ASSERT_NE(sent.error().As<RefusedError>(), nullptr);
  EXPECT_EQ(sent.error().As<RefusedError>()->Seqs(), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(platform_.Count(), 2u);
}

TEST_F(HTTPTransportTest, SplitBatchReportsWhatWasDelivered) {
  auto t = Make();
  std::vector<Message> batch;
  for (std::uint64_t seq = 1; seq <= 5; ++seq) batch.push_back(Sized(seq, 300'000));
  platform_.Script({{200, R"({"ok":true})", ""}});
  platform_.Refuse(500, "disk full");
  auto sent = t->Send(base::Context::Background(), batch);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "platform returned 500: disk full");
  const auto* partial = sent.error().As<PartialDeliveryError>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->Delivered(), (std::vector<std::uint64_t>{1, 2, 3}));

  // A failing first request is a plain failure.
  sent = t->Send(base::Context::Background(), batch);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().As<PartialDeliveryError>(), nullptr);
}

TEST_F(HTTPTransportTest, HangingPlatformEndsWithContextOrTimeout) {
  platform_.Hang();
  auto t = Make();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto sent = t->Send(ctx, Batch(1));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "post to platform: context deadline exceeded");
  EXPECT_TRUE(sent.error().Is(base::DeadlineExceeded()));
  EXPECT_LT(took, std::chrono::seconds(2));

  auto [cctx, ccancel] = base::WithCancel(base::Context::Background());
  ccancel();
  sent = t->Send(cctx, Batch(1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "post to platform: context canceled");
  HTTPClient quick = TestClient();
  quick.Timeout = milliseconds(300);
  auto tq = Make(kToken, quick);
  std::string err = SendError(*tq, Batch(1));
  EXPECT_EQ(err.rfind("post to platform: ", 0), 0u) << err;
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  platform_.Release();
}

TEST_F(HTTPTransportTest, UnreachablePlatform) {
  std::string url;
  {
    FakePlatform gone;
    url = gone.URL();
  }
  auto t = Make(kToken, TestClient(), url);
  std::string err = SendError(*t, Batch(1));
  EXPECT_EQ(err.rfind("post to platform: ", 0), 0u) << err;
}

TEST_F(HTTPTransportTest, RedirectOnSameOriginKeepsCredentials) {
  platform_.Script({{307, "", platform_.URL("/v2/ingest")}});
  platform_.Accept();
  auto t = Make();
  ASSERT_EQ(SendError(*t, Batch(1)), "delivered");
  auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v2/ingest");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[1].Header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(HTTPTransportTest, RedirectToAnotherOriginDropsAuthorization) {
  FakePlatform other;
  other.Accept();
  platform_.Redirect(308, other.URL());
  auto t = Make();
  ASSERT_EQ(SendError(*t, Batch(1)), "delivered");
  auto reqs = other.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].Has("Authorization"));
  EXPECT_EQ(reqs[0].Header("X-Device-ID"), kDevice);
}

TEST_F(HTTPTransportTest, RedirectsOnlyToHTTPSAndAtMostTen) {
  FakePlatform other;
  platform_.Redirect(307, other.URL());
  HTTPClient service;  // the service's client: https only
  auto t = Make(kToken, service);
  EXPECT_EQ(t->Client().MaxRedirects, 10);
  std::string err = SendError(*t, Batch(1));
  EXPECT_EQ(err.rfind("post to platform: ", 0), 0u) << err;
  EXPECT_EQ(other.Count(), 0u);

  platform_.Redirect(307, platform_.URL());  // a loop
  auto looping = Make();
  err = SendError(*looping, Batch(1));
  EXPECT_EQ(err.rfind("post to platform: ", 0), 0u) << err;
  EXPECT_NE(err.find("redirect"), std::string::npos) << err;
  EXPECT_EQ(platform_.Count(), 1u + 11u);
}

TEST(RedirectTargetTest, OwnOriginAlwaysElsewhereOnlyAllowedSchemes) {
  struct Case {
    std::string from, to, allowed, want_error;  // empty: followed
  };
  const Case cases[] = {
      {"http://p.example/in", "http://p.example/v2/in", "https", ""},
      {"http://p.example/in", "http://P.EXAMPLE:80/v2", "https", ""},
      {"https://p.example/in", "https://p.example:443/v2", "https", ""},
      {"http://p.example/in", "https://p.example/in", "https", ""},
      {"http://p.example/in", "https://q.example/in", "https", ""},
      {"https://p.example/in", "http://p.example/in", "https", R"(redirect to scheme "http" refused)"},
      {"https://p.example/in", "http://q.example/in", "https", R"(redirect to scheme "http" refused)"},
      {"http://p.example/in", "http://q.example/in", "https", R"(redirect to scheme "http" refused)"},
      {"http://p.example/in", "http://p.example:8080/in", "https",
       R"(redirect to scheme "http" refused)"},
      {"http://p.example/in", "http://q.example/in", "http, https", ""},
      {"http://p.example/in", "ftp://p.example/in", "https", R"(redirect to scheme "ftp" refused)"},
      {"http://p.example/in", "http://[bad", "https", "invalid redirect address"},
  };
  for (const auto& c : cases) {
    const auto from = curl::OriginOf(c.from);
    ASSERT_TRUE(from.has_value()) << c.from;
    auto got = curl::RedirectTarget(*from, c.to, c.allowed);
    EXPECT_EQ(got ? std::string() : got.error().Message(), c.want_error) << c.from << " -> " << c.to;
  }
}

// The service's own client (https elsewhere only) on a plain http address.
TEST_F(HTTPTransportTest, PlainHTTPFollowsARedirectOnItsOwnOriginOnly) {
  platform_.Script({{308, "", platform_.URL("/v2/ingest")}});
  platform_.Accept();
  auto t = Make(kToken, HTTPClient{});
  ASSERT_EQ(SendError(*t, Batch(1)), "delivered");
  auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v2/ingest");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[1].Header("Authorization"), std::string("Bearer ") + kToken);

  FakePlatform other;  // another port: another origin
  other.Accept();
  platform_.Redirect(307, other.URL());
  EXPECT_EQ(SendError(*t, Batch(1)), "post to platform: redirect to scheme \"http\" refused");
  EXPECT_EQ(other.Count(), 0u);
}

// A platform over TLS on 127.0.0.1, its certificate made at run time, that
// answers every POST with a redirect to `location`.
class TLSRedirector {
 public:
  TLSRedirector(const std::string& dir, std::string location) : location_(std::move(location)) {
    cert_ = dir + "/platform.pem";
    const std::string key = dir + "/platform.key";
    auto made = base::Process::Start(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert_, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"},
        {.discard_stdout = true, .discard_stderr = true});
    if (!made) return;
    auto status = (*made)->Wait();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return;
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
    server_->Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ++count_;
      }
      res.status = 307;
      res.set_header("Location", location_);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~TLSRedirector() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Ok() const { return server_ != nullptr && port_ > 0; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1/ingest"; }
  const std::string& CAFile() const { return cert_; }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  const std::string location_;
  std::string cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int count_ = 0;
};

TEST(HTTPTransportTLSTest, NeverFollowsHTTPSDownToHTTP) {
  testing::TempDir tmp;
  FakePlatform plain;
  plain.Accept();
  TLSRedirector tls(tmp.path(), plain.URL());
  ASSERT_TRUE(tls.Ok());
  HTTPClient c;
  c.CAFile = tls.CAFile();
  auto t = NewHTTPTransport(tls.URL(), kDevice, kToken, c);
  ASSERT_TRUE(t.has_value());
  auto sent = (*t)->Send(base::Context::Background(), Batch(1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "post to platform: redirect to scheme \"http\" refused");
  EXPECT_EQ(tls.Count(), 1);  // the TLS exchange itself worked
  EXPECT_EQ(plain.Count(), 0u);
}

TEST_F(HTTPTransportTest, ErrorsNeverShowSecrets) {
  // A platform that echoes the credentials back.
  platform_.Refuse(401, std::string("rejected Bearer ") + kToken);
  auto t = Make();
  std::string err = SendError(*t, Batch(1));
  EXPECT_EQ(err, "platform rejected credentials (401): rejected Bearer [redacted]");

  std::string url;
  {
    FakePlatform gone;
    url = "http://user:hunter2@127.0.0.1:" + std::to_string(gone.Port()) + "/x?token=" + kToken;
  }
  auto t2 = Make(kToken, TestClient(), url);
  err = SendError(*t2, Batch(1));
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;

  auto bad = NewHTTPTransport(platform_.URL(), kDevice, "tok\r\nX-Evil: 1", TestClient()).value();
  err = SendError(*bad, Batch(1));
  EXPECT_EQ(err, R"(post to platform: invalid header field value for "Authorization")");
}

}  // namespace
}  // namespace pylar::platform
