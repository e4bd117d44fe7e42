// Every route end to end with real peers on loopback: SOCKS5 (microsocks with and without
// credentials, dante resolving names and refusing by rule), HTTP CONNECT and plain requests
// through tinyproxy with Basic authentication, and tinyproxy behind stunnel as an https://
// proxy. Each test starts its peers in a temp dir and stops them; missing programs skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include "net/http_helpers.h"
#include "net/netsetup.h"

namespace qz::xnet {
namespace {

using namespace xnet::testing;
using testpeers::FakeApi;
using testpeers::Process;
using testpeers::TempDir;

std::shared_ptr<Transport> Plan(const std::string& proxyURI) {
  auto p = MakeTransport(proxyURI, false);
  if (!p) throw std::runtime_error(p.error().Text());
  p->transport->SetTls(TlsConfig{false, TestCA()});
  return p->transport;
}

#define NEED(prog)                                                         \
  if (!testpeers::HaveProgram(prog)) GTEST_SKIP() << prog " not installed"

class RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new FakeApi(true);
    plain_ = new FakeApi(false);
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
  }
  void SetUp() override {
    tls_->Reset();
    plain_->Reset();
  }
  static FakeApi* tls_;
  static FakeApi* plain_;
};
FakeApi* RoutesTest::tls_ = nullptr;
FakeApi* RoutesTest::plain_ = nullptr;

std::unique_ptr<Process> Microsocks(int port, const std::string& user = "", const std::string& pass = "") {
  std::vector<std::string> argv = {testpeers::WhichProgram("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  auto p = std::make_unique<Process>(argv);
  if (!testpeers::WaitPort(port)) throw std::runtime_error("microsocks did not start");
  return p;
}

TEST_F(RoutesTest, SocksWithoutCredentialsAndFromTheEnvironment) {
  NEED("microsocks");
  int port = testpeers::FreePort();
  auto ms = Microsocks(port);
  std::string target = tls_->Origin() + "/via-socks";
  auto t = Plan("socks5://127.0.0.1:" + std::to_string(port));
  auto g = Fetch(t, target);
  EXPECT_EQ(g.err, "");
  EXPECT_EQ(g.status, 200);
  for (const char* var : {"SOCKS_SERVER", "ALL_PROXY"}) {
    SCOPED_TRACE(var);
    ScopedEnv e(var, std::string(std::string(var) == "ALL_PROXY" ? "socks5://" : "") + "127.0.0.1:" + std::to_string(port));
    auto te = Plan("auto");
    EXPECT_TRUE(te->HasDialHook());
    g = Fetch(te, target);
    EXPECT_EQ(g.status, 200) << g.err;
  }
  // Every connection goes through the server: without it nothing works.
  ms.reset();
  t->CloseIdle();
  g = Fetch(t, target);
  EXPECT_NE(g.err.find("connect: Connection refused"), std::string::npos) << g.err;
  EXPECT_EQ(tls_->Requests().size(), 3u);
}

// socks5h (the proxy resolves the name) from HTTPS_PROXY, as curl and other tools take it.
TEST_F(RoutesTest, Socks5hFromHttpsProxy) {
  NEED("microsocks");
  int port = testpeers::FreePort();
  auto ms = Microsocks(port);
  ScopedEnv s("SOCKS_SERVER", ""), a("ALL_PROXY", ""), l("all_proxy", ""), n("NO_PROXY", ""), m("no_proxy", "");
  ScopedEnv e("HTTPS_PROXY", "socks5h://127.0.0.1:" + std::to_string(port));
  auto t = Plan("auto");
  EXPECT_TRUE(t->HasProxy());
  auto g = Fetch(t, tls_->Origin("localhost") + "/via-socks5h");
  EXPECT_EQ(g.err, "");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(tls_->Requests().size(), 1u);
  // It did go through the proxy: without it the request fails.
  ms.reset();
  t->CloseIdle();
  g = Fetch(t, tls_->Origin("localhost") + "/again");
  EXPECT_NE(g.err.find("socks connect tcp 127.0.0.1:" + std::to_string(port) + "->localhost:"), std::string::npos)
      << g.err;
  EXPECT_EQ(tls_->Requests().size(), 1u);
}

TEST_F(RoutesTest, SocksCredentials) {
  NEED("microsocks");
  int port = testpeers::FreePort();
  auto ms = Microsocks(port, "alice", "s3cret");
  std::string hp = "127.0.0.1:" + std::to_string(port);
  std::string target = tls_->Origin() + "/auth";
  EXPECT_EQ(Fetch(Plan("socks5://alice:s3cret@" + hp), target).status, 200);
  auto wrong = Fetch(Plan("socks5://alice:nope@" + hp), target);
  EXPECT_NE(wrong.err.find("proxy: SOCKS5 proxy at " + hp + " rejected username/password"), std::string::npos)
      << wrong.err;
  EXPECT_EQ(wrong.err.find("nope"), std::string::npos);
  auto none = Fetch(Plan("socks://" + hp), target);
  EXPECT_NE(none.err.find("proxy: SOCKS5 proxy at " + hp + " requires authentication"), std::string::npos) << none.err;
}

TEST_F(RoutesTest, DanteResolvesNamesAndRefusesByRule) {
  NEED("danted");
  TempDir d;
  int port = testpeers::FreePort();
  std::string conf = "logoutput: stderr\n"
                     "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                     "external: 127.0.0.1\n"
                     "clientmethod: none\n"
                     "socksmethod: none\n";
  if (geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
  conf += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
          "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 port = " + std::to_string(plain_->port()) + " }\n"
          "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  std::string path = d.File("danted.conf", conf);
  Process dante({testpeers::WhichProgram("danted"), "-f", path, "-N", "1"});
  ASSERT_TRUE(testpeers::WaitPort(port)) << "danted did not start";
  auto t = Plan("socks5://127.0.0.1:" + std::to_string(port));
  // The name goes to the server (address type 03) and the certificate is checked against it.
  auto g = Fetch(t, tls_->Origin("localhost") + "/named");
  EXPECT_EQ(g.err, "");
  EXPECT_EQ(g.status, 200);
  auto blocked = Fetch(t, plain_->Origin() + "/blocked");
  EXPECT_NE(blocked.err.find("failed to connect: connection forbidden"), std::string::npos) << blocked.err;
  EXPECT_TRUE(plain_->Requests().empty());
}

struct Tinyproxy {
  TempDir dir;
  int port = testpeers::FreePort();
  std::unique_ptr<Process> proc;
  Tinyproxy() {
    std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                       "Allow 127.0.0.1\nBasicAuth user secret\nDisableViaHeader Yes\nLogLevel Critical\n";
    if (geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    proc = std::make_unique<Process>(
        std::vector<std::string>{testpeers::WhichProgram("tinyproxy"), "-d", "-c", dir.File("tinyproxy.conf", conf)});
    if (!testpeers::WaitPort(port)) throw std::runtime_error("tinyproxy did not start");
  }
  std::string hp() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST_F(RoutesTest, HttpProxyWithBasicAuth) {
  NEED("tinyproxy");
  Tinyproxy tp;
  auto t = Plan("http://user:secret@" + tp.hp());
  auto g = Fetch(t, tls_->Origin() + "/tunnelled");
  EXPECT_EQ(g.err, "");
  EXPECT_EQ(g.status, 200);
  g = Fetch(t, plain_->Origin() + "/plain?x=1");
  EXPECT_EQ(g.err, "");
  EXPECT_EQ(g.status, 200);
  auto reqs = plain_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/plain?x=1");
  EXPECT_FALSE(reqs[0]["headers"].contains("Proxy-Authorization"));
  auto wrong = Fetch(Plan("http://user:bad@" + tp.hp()), tls_->Origin() + "/x");
  EXPECT_NE(wrong.err.find("proxy CONNECT: 401 Unauthorized"), std::string::npos) << wrong.err;  // tinyproxy's answer
  EXPECT_EQ(wrong.err.find("bad"), std::string::npos);
  // HTTPS_PROXY through "auto".
  {
    ScopedEnv e("HTTPS_PROXY", "http://user:secret@" + tp.hp());
    auto te = Plan("auto");
    EXPECT_TRUE(te->HasProxy());
    g = Fetch(te, tls_->Origin() + "/env");
    EXPECT_EQ(g.status, 200) << g.err;
  }
  EXPECT_EQ(tls_->Requests().size(), 2u);
}

TEST_F(RoutesTest, HttpsProxy) {
  NEED("tinyproxy");
  NEED("stunnel4");
  Tinyproxy tp;
  TempDir d;
  int sport = testpeers::FreePort();
  const auto& certs = testpeers::TestCerts();
  std::string conf = "foreground = yes\npid =\ndebug = 0\n[proxy]\naccept = 127.0.0.1:" + std::to_string(sport) +
                     "\nconnect = " + tp.hp() + "\ncert = " + certs + "/leaf.pem\nkey = " + certs + "/leaf.key\n";
  Process st({testpeers::WhichProgram("stunnel4"), d.File("stunnel.conf", conf)});
  ASSERT_TRUE(testpeers::WaitPort(sport)) << "stunnel did not start";
  auto t = Plan("https://user:secret@127.0.0.1:" + std::to_string(sport));
  auto g = Fetch(t, tls_->Origin() + "/tls-in-tls");
  EXPECT_EQ(g.err, "");
  EXPECT_EQ(g.status, 200);
  g = Fetch(t, plain_->Origin() + "/plain-over-tls");
  EXPECT_EQ(g.err, "");
  EXPECT_EQ(g.status, 200);
  // The tunnel to the API is pooled and used again (tinyproxy closes after plain requests).
  EXPECT_EQ(Fetch(t, tls_->Origin() + "/again").status, 200);
  auto reqs = tls_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["conn"], reqs[1]["conn"]);
}

}  // namespace
}  // namespace qz::xnet
