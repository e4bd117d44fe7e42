/*
 * Tests identifiers derived from texts, the host:port pattern with the local address sets, and the
 * resolver's cache. Resolver tests hand a name over with Send and then poll Lookup until an answer
 * is cached. Most of them inject a counting look-up function; the last test calls the system's
 * own. Addresses are raw bytes, not text.
 */
#include "core/inet/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/util/ident.h"

namespace qz::common {
namespace {

using namespace std::chrono_literals;

TEST(FixedIds, AreTheIdsOfTheirTexts) {
  EXPECT_EQ(UnknownPreparedStatementID, ident::IDFromString("unknown prepared statement"));
  EXPECT_EQ(LoginID, ident::IDFromString("login"));
  EXPECT_EQ(MalformedQueryID, ident::IDFromString("malformed query"));
  EXPECT_EQ(EmptyTextID, ident::IDFromString(""));
}

TEST(HostPort, PatternSplitsAtTheLastColonBeforeDigits) {
  struct {
    const char* in;
    bool match;
    const char* host;
    const char* port;
  } cases[] = {
      {"10.0.0.1:9042", true, "10.0.0.1", "9042"},
      {"[::1]:9042", true, "[::1]", "9042"},
      {"db.example:1:2", true, "db.example:1", "2"},
      {"nohost", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(re2::RE2::PartialMatch(c.in, HostPortPattern(), &host, &port), c.match) << c.in;
    if (c.match) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  EXPECT_EQ(LocalAddresses().size(), 10u);
  // The single quotes belong to the entry, which is three characters long.
  EXPECT_TRUE(LocalAddresses().count("'%'"));
  EXPECT_EQ(LoopbackAddresses(), (std::set<std::string>{"localhost", "127.0.0.1", "::1"}));
}

TEST(Resolver, CachesAnswersAndFailuresUntilTheFlush) {
  std::mutex mu;
  std::map<std::string, int> calls;
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    std::lock_guard<std::mutex> g(mu);
    ++calls[name];
    // The explicit length keeps the zero bytes; without it the string would end after 0x0a.
    if (name == "good") return std::string("\x0a\x00\x00\x01", 4);
    return std::nullopt;
  };
  // Declared after mu, calls and lookup, so it is destroyed before the state its look-ups use. The
  // flush loop below waits about 200 * 5ms = 1s, several 300ms periods.
  Resolver r(lookup, 300ms);
  auto waitFor = [&](const std::string& name) {
    // A cached failure is an engaged optional holding an empty string, so it ends this loop too;
    // only a missing entry keeps it polling.
    for (int i = 0; i < 500 && !r.Lookup(name); ++i) std::this_thread::sleep_for(2ms);
    return r.Lookup(name);
  };
  EXPECT_EQ(r.Lookup("good"), std::nullopt);
  ASSERT_TRUE(r.Send("good"));
  ASSERT_TRUE(r.Send("bad"));
  EXPECT_EQ(waitFor("good"), std::string("\x0a\x00\x00\x01", 4));
  EXPECT_EQ(waitFor("bad"), std::string());  // failed look-up: empty address
  // Leaves time for an unwanted repeat look-up to show in the count.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(calls["bad"], 1);  // not looked up again unless sent again
  }
  // The periodic flush empties the cache.
  for (int i = 0; i < 200 && r.CacheSize() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r.CacheSize(), 0u);
  EXPECT_EQ(r.Lookup("good"), std::nullopt);
  ASSERT_TRUE(r.Send("bad"));
  EXPECT_EQ(waitFor("bad"), std::string());
  // Released before r is destroyed, as locals go in reverse order.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(calls["bad"], 2);
}

TEST(Resolver, SystemLookupOfLiteralsAndLocalhost) {
  EXPECT_EQ(SystemLookup("127.0.0.1"), std::string("\x7f\x00\x00\x01", 4));
  auto v6 = SystemLookup("::1");
  ASSERT_TRUE(v6.has_value());
  // Length 16 is needed because the literal starts with a zero byte.
  EXPECT_EQ(*v6, std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
  auto lh = SystemLookup("localhost");
  ASSERT_TRUE(lh.has_value());
  EXPECT_EQ(lh->size(), 4u);  // IPv4 preferred for a name without ':'
}

}  // namespace
}  // namespace qz::common
