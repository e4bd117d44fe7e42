/*
 * Checks how bind texts of the form host:port are turned into one canonical spelling, and how host
 * names are turned into addresses. The literal tests go through tables of input and expected text,
 * where an empty result stands for a rejected input. The resolver test passes in a callback over a
 * fixed table, so it needs no name service and can count the lookups. The last test uses the
 * system resolver and is skipped where localhost cannot be resolved.
 */
#include "core/inet/bindstr.h"

#include <gtest/gtest.h>

#include <map>

namespace qz::xnet {
namespace {

TEST(BindStr, Canonical) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:9042", "127.0.0.1:9042"},
      {"127.000.0.1:9042", "127.0.0.1:9042"},
      {"010.001.002.003:80", "10.1.2.3:80"},
      {"[::1]:9042", "[::1]:9042"},
      {"[0:0:0:0:0:0:0:1]:9042", "[::1]:9042"},
      {"[::ffff:10.0.0.1]:9042", "10.0.0.1:9042"},
      {"[::FFFF:0a00:0001]:9042", "10.0.0.1:9042"},
      {"[10.0.0.1]:9042", "10.0.0.1:9042"},
      {"[2001:DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"[::1.2.3.4]:5", "[::102:304]:5"},
      {"0:9042", "[::]:9042"},
      {"0:0", "[::]:0"},
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:09042", "1.2.3.4:9042"},
      {"fe80::1:9042", "[fe80::1]:9042"},
      {"::1:9042", "[::1]:9042"},
      {"::ffff:1.2.3.4:80", "1.2.3.4:80"},
      // Invalid texts.
      {"1.2.3.4:+80", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4", ""},
      {":9042", ""},
      {"[::1]9042", ""},
      {"[::1:9042", ""},
      {"[::1]:", ""},
      {"[]:80", ""},
      {"localhost:9042", ""},
      {"1.2.3:80", ""},
      {"256.0.0.1:80", ""},
      {"1.2.3.4.5:80", ""},
      {" 1.2.3.4:80", ""},
      {"1.2.3.4:80 ", ""},
      {"[fe80::1%eth0]:80", ""},
      {"[1:2:3:4:5:6:7:8:9]:80", ""},
      {"[1::2::3]:80", ""},
      {"[12345::1]:80", ""},
      {"[1:2:3:4:5:6:7::8]:80", ""},
      {"0:", ""},
      {"00:80", ""},
      {"", ""},
      {"0:1:2", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << "input " << c.in;
}

TEST(BindStr, GetIPForms) {
  EXPECT_EQ(GetIPStr("[10.0.0.1]"), "10.0.0.1");
  EXPECT_EQ(GetIPStr("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(GetIPStr("[::]"), "::");
  EXPECT_EQ(GetIPStr("1:0:0:1:0:0:0:1"), "1:0:0:1::1");  // the longer zero run wins
  EXPECT_EQ(GetIPStr("1:0:0:1:0:0:1:1"), "1::1:0:0:1:1");  // the first of equal runs
  EXPECT_EQ(GetIPStr("1:0:1:1:1:1:1:1"), "1:0:1:1:1:1:1:1");  // a single zero group stays
  EXPECT_EQ(GetIPStr("[::1"), "");
  EXPECT_EQ(GetIPStr("1"), "");
  // Stops the test here when no address comes back, because the next line dereferences the
  // optional. The mapped form must shrink to 4 bytes, not stay at 16.
  ASSERT_TRUE(GetIP("::ffff:1.2.3.4").has_value());
  EXPECT_EQ(GetIP("::ffff:1.2.3.4")->size(), 4u);
  EXPECT_EQ(GetIP("::1")->size(), 16u);
}

TEST(BindStr, SplitHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  };
  // Rejected texts give an empty host and port 0. One bracket at either end is dropped even
  // without its partner, but "[[db]]" still holds a bracket after that and is refused.
  const Case cases[] = {
      {"db.example:9042", "db.example", 9042},
      {"[db]:1", "db", 1},
      {"[db:1", "db", 1},
      {"db]:1", "db", 1},
      {"db:0065535", "db", 65535},
      {"db:65536", "", 0},
      {"db:", "", 0},
      {":80", "", 0},
      {"[]:80", "", 0},
      {"[[db]]:80", "", 0},
      {"db x:80", "", 0},
      {"db,x:80", "", 0},
      {"ns@db:80", "", 0},
      {"!db:80", "", 0},
      {"db", "", 0},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostAndPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(BindStr, ResolveUsesResolverOrderAndSkipsLiterals) {
  std::map<std::string, std::vector<IPBytes>> table = {
      {"db", {IPBytes{10, 0, 0, 7}, IPBytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {"mapped", {IPBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 8}}},
      {"empty", {}},
  };
  int calls = 0;
  HostResolver r = [&](const std::string& host) -> core::Result<std::vector<IPBytes>> {
    calls++;
    auto it = table.find(host);
    if (it == table.end()) return core::Error("lookup " + host + ": not found");
    return it->second;
  };
  EXPECT_EQ(GetOrResolveBindStr("db:9042", r), (std::vector<std::string>{"10.0.0.7:9042", "[fe80::1]:9042"}));
  EXPECT_EQ(GetOrResolveBindStr("[db]:1", r), (std::vector<std::string>{"10.0.0.7:1", "[fe80::1]:1"}));
  EXPECT_EQ(GetOrResolveBindStr("mapped:1", r), (std::vector<std::string>{"10.0.0.8:1"}));
  EXPECT_TRUE(GetOrResolveBindStr("empty:1", r).empty());
  EXPECT_TRUE(GetOrResolveBindStr("nosuch:1", r).empty());
  // Five lookups so far: "db" twice, then "mapped", "empty" and "nosuch". The second "db" lookup
  // shows that answers are not cached.
  EXPECT_EQ(calls, 5);
  // Literals and texts that are not host:port never reach the resolver.
  EXPECT_EQ(GetOrResolveBindStr("127.000.0.1:9042", r), (std::vector<std::string>{"127.0.0.1:9042"}));
  EXPECT_TRUE(GetOrResolveBindStr("db x:9042", r).empty());
  EXPECT_TRUE(GetOrResolveBindStr("db:99999", r).empty());
  EXPECT_TRUE(GetOrResolveBindStr("db@x:1", r).empty());
  // The count must not have moved, which proves that the four calls above were settled before any
  // lookup.
  EXPECT_EQ(calls, 5);
}

TEST(BindStr, SystemResolverFindsLocalhost) {
  auto r = SystemResolve("localhost");
  if (!r.ok()) GTEST_SKIP() << "no name resolution for localhost: " << r.error().Text();
  auto binds = GetOrResolveBindStr("localhost:9042");
  ASSERT_FALSE(binds.empty());
  // The host may map localhost to IPv4, IPv6 or both, so either form is accepted.
  for (const auto& b : binds) EXPECT_TRUE(b == "127.0.0.1:9042" || b == "[::1]:9042") << b;
}

}  // namespace
}  // namespace qz::xnet
