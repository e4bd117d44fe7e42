// The proxy choice of the network set-up: every proxy-URI form, "auto" per environment
// variable, the environment HTTP rule, and what NetSetup installs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "core/kit/fault.h"
#include "core/log/log_test_util.h"
#include "net/netsetup.h"

namespace qz::xnet {
namespace {

const char* const kVars[] = {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
                             "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};

// Sets exactly the given proxy variables for its lifetime.
class Env {
 public:
  explicit Env(const std::map<std::string, std::string>& vars) {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() {
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

std::string SocksAddr(const NetPlan& p) {
  auto* s = dynamic_cast<proxy::socks5*>(p.dialHook.get());
  if (!s) {
    if (auto* ph = dynamic_cast<proxy::PerHost*>(p.dialHook.get())) s = dynamic_cast<proxy::socks5*>(ph->def().get());
  }
  return s ? s->addr() + (s->user().empty() ? "" : " " + s->user() + ":" + s->password()) : "";
}

std::string ProxyFor(const NetPlan& p, const std::string& url) {
  // The transport keeps its rule private; MakeTransport's plan is inspected through a request.
  auto u = ParseURL(url);
  if (!u) return "bad url";
  ProxyFunc f = p.route == Route::kEnvironmentHttp ? ProxyFromEnvironment() : nullptr;
  if (!f) return "";
  auto r = f(u.value());
  if (!r) return "error: " + r.error().Text();
  return r.value() ? r.value()->host : "";
}

TEST(NetSetup, ProxyURITable) {
  Env env({});
  struct Case {
    const char* uri;
    std::optional<Route> route;
    std::string detail;  // socks address, or the exact error
  } cases[] = {
      {"", Route::kDirect, ""},
      {"auto", Route::kDirect, ""},
      {"AUTO", std::nullopt, "unknown scheme "},
      {"Auto", std::nullopt, "unknown scheme "},
      {"proxy.example.com:3128", std::nullopt, "unknown scheme proxy.example.com"},
      {"10.0.0.1:3128", std::nullopt, "parse \"10.0.0.1:3128\": first path segment in URL cannot contain colon"},
      {"ftp://x", std::nullopt, "unknown scheme ftp"},
      {"socks5://h", Route::kSocks, "h:1080"},
      {"SOCKS5://h:1081", Route::kSocks, "h:1081"},
      {"socks://u:p%40ss@h:99", Route::kSocks, "h:99 u:p@ss"},
      {"socks5://h:0", std::nullopt, "proxy: invalid port in h:0"},
      {"socks5://h:99999", std::nullopt, "proxy: invalid port in h:99999"},
      {"socks5:///path", std::nullopt, "proxy: invalid URL"},
      {"socks5://[::1]", Route::kSocks, "[::1]:1080"},
      {"http://p:3128", Route::kHttpProxy, ""},
      {"https://u:pw@p", Route::kHttpProxy, ""},
      {"http://u:secret@h:abc", std::nullopt, "parse \"http://u:xxxxx@h:abc\": invalid port \":abc\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto p = MakeTransport(c.uri, false);
    if (!c.route) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Text(), c.detail);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->route, *c.route);
    EXPECT_EQ(SocksAddr(p.value()), c.detail);
    EXPECT_EQ(p->transport->HasDialHook(), c.route == Route::kSocks);
    EXPECT_EQ(p->transport->HasProxy(), c.route == Route::kHttpProxy);
  }
}

TEST(NetSetup, AutoReadsEachVariable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Route route;
    std::string socks;
  } cases[] = {
      {"nothing set", {}, Route::kDirect, ""},
      {"bare host", {{"SOCKS_SERVER", "sockshost"}}, Route::kSocks, "sockshost:1080"},
      {"ALL_PROXY", {{"ALL_PROXY", "socks5://s1:1081"}}, Route::kSocks, "s1:1081"},
      {"all_proxy", {{"all_proxy", "s2:1082"}}, Route::kSocks, "s2:1082"},
      {"http ALL_PROXY falls through", {{"SOCKS_SERVER", ""}, {"ALL_PROXY", "http://proxy:3128"}, {"all_proxy", "s3"}},
       Route::kSocks, "s3:1080"},
      {"http ALL_PROXY only", {{"ALL_PROXY", "http://proxy:3128"}}, Route::kDirect, ""},
      {"bad SOCKS port skipped", {{"SOCKS_SERVER", "h:0"}}, Route::kDirect, ""},
      {"credentials", {{"SOCKS_SERVER", "socks5://me:pw@s4:1"}}, Route::kSocks, "s4:1 me:pw"},
      {"with NO_PROXY", {{"SOCKS_SERVER", "s5"}, {"NO_PROXY", "localhost"}}, Route::kSocksPerHost, "s5:1080"},
      {"with no_proxy", {{"SOCKS_SERVER", "s6"}, {"no_proxy", "localhost"}}, Route::kSocksPerHost, "s6:1080"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://hp:1"}}, Route::kEnvironmentHttp, ""},
      {"http_proxy", {{"http_proxy", "hp2:2"}}, Route::kEnvironmentHttp, ""},
      {"SOCKS wins over HTTPS_PROXY", {{"SOCKS_SERVER", "s7"}, {"HTTPS_PROXY", "http://hp:1"}}, Route::kSocks, "s7:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.env);
    auto p = MakeTransport("auto", false);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->route, c.route);
    EXPECT_EQ(SocksAddr(p.value()), c.socks);
    if (c.route == Route::kSocksPerHost) {
      auto* ph = dynamic_cast<proxy::PerHost*>(p->dialHook.get());
      ASSERT_NE(ph, nullptr);
      EXPECT_TRUE(ph->Bypass("localhost"));
      EXPECT_EQ(ph->bypass(), proxy::Direct());
    }
  }
}

TEST(NetSetup, EnvironmentHttpRule) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    std::string proxy;  // host of the chosen proxy, "" direct
  } cases[] = {
      {"https uses HTTPS_PROXY", {{"HTTPS_PROXY", "http://hp:1"}, {"HTTP_PROXY", "http://p2:2"}}, "https://x/", "hp:1"},
      {"http uses HTTP_PROXY", {{"HTTPS_PROXY", "http://hp:1"}, {"HTTP_PROXY", "http://p2:2"}}, "http://x/", "p2:2"},
      {"https falls back to HTTP_PROXY", {{"HTTP_PROXY", "http://p2:2"}}, "https://x/", "p2:2"},
      {"lower-case names", {{"https_proxy", "hp3:3"}}, "https://x/", "hp3:3"},
      {"http without HTTP_PROXY", {{"HTTPS_PROXY", "http://hp:1"}}, "http://x/", ""},
      {"NO_PROXY *", {{"HTTPS_PROXY", "http://hp:1"}, {"NO_PROXY", "*"}}, "https://x/", ""},
      {"NO_PROXY name", {{"HTTPS_PROXY", "http://hp:1"}, {"NO_PROXY", "a.example, *.corp"}}, "https://a.example/", ""},
      {"NO_PROXY zone", {{"HTTPS_PROXY", "http://hp:1"}, {"NO_PROXY", "a.example, *.corp"}}, "https://b.corp/", ""},
      {"NO_PROXY other", {{"HTTPS_PROXY", "http://hp:1"}, {"NO_PROXY", "a.example"}}, "https://b.example/", "hp:1"},
      {"NO_PROXY CIDR", {{"HTTPS_PROXY", "http://hp:1"}, {"no_proxy", "10.0.0.0/8"}}, "https://10.2.3.4/", ""},
      {"no implicit loopback bypass", {{"HTTPS_PROXY", "http://hp:1"}}, "https://127.0.0.1/", "hp:1"},
      {"bad scheme", {{"HTTPS_PROXY", "ftp://u:pw@x"}}, "https://a/",
       "error: invalid proxy address \"ftp://u:xxxxx@x\": unsupported scheme ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.env);
    auto p = MakeTransport("auto", false);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->route, Route::kEnvironmentHttp);
    EXPECT_EQ(ProxyFor(p.value(), c.url), c.proxy);
  }
}

class NetSetupLog : public qz::testing::LogFixture {};

TEST_F(NetSetupLog, InstallsOnlyOnSuccessAndWarnsAboutSkippedChecks) {
  Env env({});
  auto before = ProcessTransport();
  auto s = NetSetup("ftp://x", false, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "unknown scheme ftp");
  EXPECT_EQ(ProcessTransport(), before);
  EXPECT_TRUE(sink_->Joined().empty());

  ASSERT_TRUE(NetSetup("socks5://127.0.0.1:1", false, true).ok());
  auto t = ProcessTransport();
  EXPECT_NE(t, before);
  EXPECT_TRUE(t->HasDialHook());
  EXPECT_TRUE(t->Tls().insecureSkipVerify);
  EXPECT_FALSE(t->Tls().roots);
  EXPECT_NE(dynamic_cast<TimeoutCapableDialer*>(proxy::Direct().get()), nullptr);
  EXPECT_EQ(DefaultClient()->transport(), t);
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(lines[0].find("skip-certs is set: server certificates and host names are not checked"), std::string::npos);

  // override-os-certs: the built-in roots land in the same TLS settings as skip-certs.
  ASSERT_TRUE(NetSetup("", true, true).ok());
  EXPECT_TRUE(ProcessTransport()->Tls().insecureSkipVerify);
  EXPECT_TRUE(ProcessTransport()->Tls().roots);
  ASSERT_TRUE(NetSetup("", false, false).ok());
  EXPECT_FALSE(ProcessTransport()->Tls().roots);
}

TEST(NetSetup, BuiltinBundle) {
  std::string_view pem = BuiltinRootsPEM();
  size_t blocks = 0;
  for (size_t p = pem.find("-----BEGIN CERTIFICATE-----"); p != std::string_view::npos;
       p = pem.find("-----BEGIN CERTIFICATE-----", p + 1))
    ++blocks;
  int added = 0;
  auto store = ParseCertBundle(pem, &added);
  EXPECT_EQ(blocks, 142u);
  EXPECT_EQ(added, 142);
  ASSERT_TRUE(store);
  Transport t(TransportOptions{});
  EXPECT_THROW(
      {
        try {
          UseRootsPEM(t, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
        } catch (const core::Fault& f) {
          EXPECT_EQ(f.Text(), "invalid PEM");
          throw;
        }
      },
      core::Fault);
  EXPECT_FALSE(t.Tls().roots);
}

}  // namespace
}  // namespace qz::xnet
