// TLS against the fake API server: system roots, host-name and IP checks, the built-in roots
// of override-os-certs, skip-certs, both; and the keep-alive pool.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "net/dial.h"
#include "net/http_helpers.h"
#include "net/netsetup.h"
#include "net/scripted_peer.h"

namespace qz::xnet {
namespace {

using namespace xnet::testing;
using testpeers::FakeApi;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new FakeApi(true); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  static FakeApi* api_;
};
FakeApi* TlsTest::api_ = nullptr;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(TlsTest, Verification) {
  std::string ca = testpeers::TestCerts() + "/ca.pem";
  std::string url = api_->Origin() + "/x";
  struct Case {
    const char* name;
    bool sslCertFile;  // SSL_CERT_FILE names the test CA
    bool skip;
    int roots;  // 0 OpenSSL's default paths, 1 built-in bundle, 2 built-in bundle + test CA
    std::string url;
    std::string err;  // "" success, else a part of the error
  } cases[] = {
      {"system roots via SSL_CERT_FILE", true, false, 0, url, ""},
      {"name from the SAN", true, false, 0, api_->Origin("localhost") + "/x", ""},
      {"untrusted CA", false, false, 0, url, "tls: failed to verify certificate: "},
      {"override-os-certs ignores SSL_CERT_FILE", true, false, 1, url, "tls: failed to verify certificate: "},
      {"override-os-certs with the CA in the bundle", false, false, 2, url, ""},
      {"skip-certs", false, true, 0, url, ""},
      {"skip-certs and override-os-certs", false, true, 1, url, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> env;
    if (c.sslCertFile) env.emplace("SSL_CERT_FILE", ca);
    else env.emplace("SSL_CERT_FILE", "/nonexistent");
    TransportOptions o;
    o.tls.insecureSkipVerify = c.skip;
    auto t = std::make_shared<Transport>(o);
    if (c.roots == 1) UseBuiltinRoots(*t);
    if (c.roots == 2) UseRootsPEM(*t, std::string(BuiltinRootsPEM()) + ReadFile(ca));
    auto g = Fetch(t, c.url);
    if (c.err.empty()) {
      EXPECT_EQ(g.err, "");
      EXPECT_EQ(g.status, 200);
    } else {
      EXPECT_NE(g.err.find(c.err), std::string::npos) << g.err;
      EXPECT_EQ(g.status, 0);
    }
  }
}

TEST_F(TlsTest, HostNamesAndAddressesAreChecked) {
  auto ctx = TlsContext::Make(TlsConfig{false, TestCA()});
  ASSERT_TRUE(ctx.ok());
  struct Case {
    const char* serverName;
    bool ok;
  } cases[] = {{"localhost", true}, {"127.0.0.1", true}, {"wrong.example", false}, {"127.0.0.2", false}, {"::1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverName);
    auto tcp = Dial(nullptr, "tcp", "127.0.0.1:" + std::to_string(api_->port()), std::chrono::seconds(5), Duration(0));
    ASSERT_TRUE(tcp.ok());
    auto tls = TlsClient(std::move(tcp.value()), ctx.value(), c.serverName,
                         std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(tls.ok(), c.ok) << (tls.ok() ? "" : tls.error().Text());
    if (!c.ok) {
      EXPECT_NE(tls.error().Text().find("tls: failed to verify certificate: "), std::string::npos);
    }
  }
}

TEST_F(TlsTest, ClientHelloNamesHostsOnlyAndOffersHttp11Only) {
  auto ctx = TlsContext::Make(TlsConfig{true, nullptr});
  ASSERT_TRUE(ctx.ok());
  for (std::string name : {"sni.example", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    std::string hello;
    std::mutex mu;
    {
      xnet::testing::ScriptedPeer peer([&](int fd) {
        std::string h = xnet::testing::ScriptedPeer::ReadN(fd, 5);
        if (h.size() == 5) h += xnet::testing::ScriptedPeer::ReadN(fd, (uint8_t(h[3]) << 8) | uint8_t(h[4]));
        std::lock_guard<std::mutex> g(mu);
        hello = h;
      });
      auto tcp = Dial(nullptr, "tcp", peer.addr(), std::chrono::seconds(5), Duration(0));
      ASSERT_TRUE(tcp.ok());
      auto tls = TlsClient(std::move(tcp.value()), ctx.value(), name,
                           std::chrono::steady_clock::now() + std::chrono::seconds(5));
      EXPECT_FALSE(tls.ok());
      peer.Join();
    }
    std::lock_guard<std::mutex> g(mu);
    ASSERT_GT(hello.size(), 5u);
    EXPECT_EQ(hello[0], 0x16);  // a handshake record
    EXPECT_EQ(hello.find(name) != std::string::npos, name == "sni.example");
    EXPECT_NE(hello.find("\x08http/1.1"), std::string::npos);
    EXPECT_EQ(hello.find("\x02h2"), std::string::npos);
  }
}

TEST_F(TlsTest, PoolKeepsReadBodiesOnly) {
  auto t = std::make_shared<Transport>(TrustingTestCA());
  api_->Script(nlohmann::json::array({{{"body", "abc"}}, {{"body", "abc"}}}));
  // A body closed unread: its connection is closed, not pooled.
  {
    auto req = NewRequest("GET", api_->Origin() + "/unread");
    HttpClient c(t);
    auto r = c.Do(req.value());
    ASSERT_FALSE(r.err);
    r.resp->body->Close();
  }
  EXPECT_EQ(t->IdleCount(), 0u);
  auto g = Fetch(t, api_->Origin() + "/read");
  EXPECT_EQ(g.body, "abc");
  EXPECT_EQ(t->IdleCount(), 1u);
  // At most two idle connections per key.
  std::vector<std::unique_ptr<Response>> open;
  for (int i = 0; i < 4; ++i) {
    auto req = NewRequest("GET", api_->Origin() + "/many");
    HttpClient c(t);
    auto r = c.Do(req.value());
    ASSERT_FALSE(r.err);
    open.push_back(std::move(r.resp));
  }
  open.clear();
  EXPECT_EQ(t->IdleCount(), 2u);
  EXPECT_EQ(t->Dials(), 5u);
  // An idle connection past the idle time-out is not reused.
  TransportOptions o = TrustingTestCA();
  o.timeouts.idleConn = std::chrono::milliseconds(50);
  auto t2 = std::make_shared<Transport>(o);
  Fetch(t2, api_->Origin() + "/a");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  Fetch(t2, api_->Origin() + "/b");
  EXPECT_EQ(t2->Dials(), 2u);
}

TEST_F(TlsTest, SilentServerIsCutByTheResponseHeaderTimeOut) {
  TransportOptions o = TrustingTestCA();
  o.timeouts.responseHeader = std::chrono::milliseconds(200);
  auto t = std::make_shared<Transport>(o);
  api_->Script({{"hang", true}});
  auto g = Fetch(t, api_->Origin() + "/hang");
  EXPECT_EQ(g.err, "Get \"" + api_->Origin() + "/hang\": net/http: timeout awaiting response headers");
  // A server that never finishes the handshake: the TLS time-out.
  int port = testpeers::FreePort();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  listen(fd, 4);
  o.timeouts.tlsHandshake = std::chrono::milliseconds(200);
  auto t2 = std::make_shared<Transport>(o);
  g = Fetch(t2, "https://127.0.0.1:" + std::to_string(port) + "/");
  close(fd);
  EXPECT_NE(g.err.find("net/http: TLS handshake timeout"), std::string::npos) << g.err;
}

TEST_F(TlsTest, OversizedHeadsFailAndOddReasonsAreCleaned) {
  auto t = std::make_shared<Transport>(TrustingTestCA());
  api_->Script({{"headers", {{"X-Big", std::string(70 * 1024, 'h')}}}});
  auto g = Fetch(t, api_->Origin() + "/big-head");
  EXPECT_EQ(g.err, "Get \"" + api_->Origin() + "/big-head\": net/http: server response headers exceeded 65536 bytes");
  auto req = NewRequest("GET", api_->Origin() + "/odd2");
  api_->Script({{"status", 503}, {"reason", "Down \u00e9\tnow"}});
  HttpClient c(t);
  auto r = c.Do(req.value());
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.resp->status, "503 Down ??now");  // the server sends é as one Latin-1 byte
}

TEST_F(TlsTest, RedirectsAreNotFollowed) {
  auto t = std::make_shared<Transport>(TrustingTestCA());
  api_->Script({{"redirect", "https://u:pw@127.0.0.1:1/next"}});
  HttpClient c(t);
  c.SetRedirectHook([](const Request&, const Response&) { return std::optional<core::Error>(core::Error("no")); });
  auto req = NewRequest("POST", api_->Origin() + "/r", std::string("x"));
  auto r = c.Do(req.value());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "Post \"https://u:***@127.0.0.1:1/next\": no");
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.resp->statusCode, 302);
  // Without a hook the 3xx answer is the result.
  api_->Script({{"redirect", "/elsewhere"}});
  auto g = Fetch(t, api_->Origin() + "/r2");
  EXPECT_EQ(g.status, 302);
  EXPECT_EQ(g.err, "");
}

}  // namespace
}  // namespace qz::xnet
