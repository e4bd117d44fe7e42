/*
 * Checks the small core helpers: MD5-based ids, 32-bit timestamps, random hex strings, database
 * liveness, version parsing, two system readers and the uptime counter. Most tests feed a table of
 * inputs through one call and compare exact results. The clock, the check-point and the uptime
 * counter are shared by the whole process, so tests that install a fake clock keep the old one and
 * put it back afterwards. The link and release tests work on unique paths under /tmp, while the
 * uptime test waits on real time for about two seconds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/kit/clock.h"
#include "core/util/dbstatus.h"
#include "core/kit/gofmt.h"
#include "core/util/ident.h"
#include "core/sys/os.h"
#include "core/sys/sys.h"
#include "core/util/ts.h"
#include "core/util/uptime.h"
#include "core/util/uuid.h"
#include "core/util/version.h"

namespace qz {
namespace {

using namespace std::chrono_literals;

// The id is the first eight bytes of the MD5 digest, most significant byte first: the digest of
// "abc" begins 90 01 50 98 3c d2 4f b0, which gives 0x900150983cd24fb0.
TEST(Ident, Md5IdsReadBigEndian) {
  struct {
    std::string text;
    uint64_t want;
  } cases[] = {
      {"abc", 0x900150983cd24fb0ULL},
      {"", 0xd41d8cd98f00b204ULL},
      {"hello world", 0x5eb63bbbe01eeed0ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ident::IDFromString(c.text), c.want) << c.text;
    EXPECT_EQ(ident::IDFromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size())),
              c.want);
  }
  // The explicit length keeps the embedded zero. Without it the constructor would stop after "a"
  // and both ids would be equal.
  std::string withZero("a\0b", 3);
  EXPECT_NE(ident::IDFromString(withZero), ident::IDFromString("a"));  // bytes, not a C string
  EXPECT_EQ(core::HexID(ident::IDFromString("abc")), "900150983cd24fb0");
}

TEST(Ident, SameIdsFromManyThreads) {
  std::vector<std::thread> ts;
  // Atomic because four threads may increment it; the one check runs after the joins.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (ident::IDFromString("abc") != 0x900150983cd24fb0ULL) ++bad;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Ts, RandomlyWithinVectors) {
  // r = first 4 bytes (big-endian) of the MD5 of the 4 big-endian bytes of the seed.
  struct {
    uint32_t t, period;
    // Added to the seed before hashing: with span start 960 and spread 5, the MD5 is taken of 965.
    // The spread changes the pick but does not move the span.
    std::optional<uint32_t> spread;
    // True calls RandomlyWithin, whose span starts at a multiple of the period: 1000 with period
    // 60 gives span 960 to 1019, and 993 is offset 33. False calls RandomlyWithinNext, whose span
    // starts at t itself, so 1052 is offset 52. Near the top the sum wraps: 0xFFFFFFF0 is 16 below
    // 2^32, so offset 87 yields 71.
    bool aligned;
    uint32_t want;
  } cases[] = {
      {1000, 60, std::nullopt, true, 993},  // span start 960, MD5 of 00 00 03 C0
      {1000, 60, 5u, true, 976},            // MD5 of 965
      {1019, 60, std::nullopt, true, 993},  // same span, same answer
      {1000, 60, std::nullopt, false, 1052},
      {1000, 60, 7u, false, 1023},
      {0xFFFFFFF0u, 100, std::nullopt, false, 71},  // wraps past 2^32
      {0xFFFFFFF0u, 1000, 20u, false, 675},         // seed wraps too
      {12345, 1, std::nullopt, false, 12345},
      {12345, 0, std::nullopt, false, 12345},  // period 0 counts as 1
      {12345, 0, 3u, true, 12345},
  };
  for (const auto& c : cases) {
    ts::Ts t(c.t);
    uint32_t got = c.aligned ? t.RandomlyWithin(c.period, c.spread) : t.RandomlyWithinNext(c.period, c.spread);
    EXPECT_EQ(got, c.want) << c.t << "/" << c.period;
  }
  // Every answer lies in its span.
  for (uint32_t t = 0; t < 5000; t += 37) {
    uint32_t v = ts::Ts(t).RandomlyWithin(60, 42u);
    // Both sides are the start of a 60-second span. The step of 37 shares no factor with 60, so
    // the loop meets every position within a span.
    EXPECT_EQ(v - v % 60, t - t % 60);
  }
}

TEST(Ts, NowAndTime) {
  // The 999 ms show that Now cuts the fraction off instead of rounding up to the next second.
  auto fake = std::make_shared<core::FakeClock>(core::WallTime(std::chrono::seconds(1709647629) + 999ms));
  auto old = core::SetProcessClock(fake);
  EXPECT_EQ(ts::Now(), 1709647629u);
  core::SetProcessClock(old);
  EXPECT_EQ(ts::Ts(86400).Time(), core::WallTime(std::chrono::seconds(86400)));
  EXPECT_EQ(core::Sprintf("%d %v", ts::Ts(7), ts::Ts(8)), "7 8");
  // 2106: the 32-bit count wraps.
  EXPECT_EQ(ts::FromTime(core::WallTime(std::chrono::seconds(4294967296LL + 5))), 5u);
}

TEST(Uuid, RandomLowerHexOfTheAskedLength) {
  std::set<std::string> seen;
  for (size_t n : {size_t{16}, size_t{4}, size_t{1}, size_t{0}, size_t{1000}}) {
    // The length counts bytes, two hex digits each. For 16 the call without an argument is used,
    // which pins the default length.
    std::string s = n == 16 ? uuid::Rand() : uuid::Rand(n);
    EXPECT_EQ(s.size(), 2 * n);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Shorter results are left out: one random byte is "00" once in 256 runs, and length 0 always
    // equals the empty string.
    if (n >= 4) {
      EXPECT_NE(s, std::string(2 * n, '0'));
      EXPECT_TRUE(seen.insert(s).second);
    }
  }
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(uuid::Rand()).second);
}

TEST(DbStatus, AliveForFifteenSecondsAfterACheckPoint) {
  auto fake = std::make_shared<core::FakeClock>();
  auto old = core::SetProcessClock(fake);
  EXPECT_FALSE(dbstatus::IsAlive());  // before any check-point
  dbstatus::SetCheckPoint();
  EXPECT_TRUE(dbstatus::IsAlive());
  // The two steps bracket the limit: 14.999 s is still alive, 15.000 s is not.
  fake->Advance(14999ms);
  EXPECT_TRUE(dbstatus::IsAlive());
  fake->Advance(1ms);
  EXPECT_FALSE(dbstatus::IsAlive());  // exactly 15 s: no longer (strict)
  dbstatus::SetCheckPoint();
  EXPECT_TRUE(dbstatus::IsAlive());
  core::SetProcessClock(old);
}

TEST(Version, Table) {
  struct {
    const char* in;
    // False uses New, which wants exactly three numeric parts. True uses NewGeneric, which fills
    // missing parts with 0 and drops what follows the third, so "5" becomes 5.0.0 and
    // "6.1.0-13-amd64" becomes 6.1.0. Both refuse a part of 10000.
    bool generic;
    const char* want;  // nullptr: error
  } cases[] = {
      {"1.7.913", false, "1.7.913"},
      {"01.+2.0", false, "1.2.0"},
      {"3.10.0-957", false, nullptr},
      {"1.2", false, nullptr},
      {"10000.0.0", false, nullptr},
      {"1.-1.0", false, nullptr},
      {"1.2.3.4", false, nullptr},
      {"1..3", false, nullptr},
      {"", false, nullptr},
      {"3.10.0-957", true, "3.10.0"},
      {"4.4", true, "4.4.0"},
      {"5", true, "5.0.0"},
      {"5.15.0.1.2", true, "5.15.0"},
      {"6.1.0-13-amd64", true, "6.1.0"},
      {"10000.1", true, nullptr},
      {"abc", true, nullptr},
  };
  for (const auto& c : cases) {
    auto v = c.generic ? version::NewGeneric(c.in) : version::New(c.in);
    if (c.want) {
      ASSERT_TRUE(v.ok()) << c.in;
      EXPECT_EQ(v->String(), c.want) << c.in;
    } else {
      EXPECT_FALSE(v.ok()) << c.in;
    }
  }
  EXPECT_EQ(version::New("3.10.0-957").error().Text(), "invalid version string '3.10.0-957'");
  // The generic parser quotes only the numeric part it kept, so "-x" is missing from the message;
  // the strict one above quotes its whole input.
  EXPECT_EQ(version::NewGeneric("10000.1-x").error().Text(), "invalid version string '10000.1'");
}

TEST(Version, PaddedCompareAndSet) {
  auto v = *version::NewGeneric("3.10.0");
  EXPECT_EQ(v.Padded(), "0003.0010.0000");
  // The argument is the width of each part, and 0 falls back to the default of four digits.
  EXPECT_EQ(v.Padded(2), "03.10.00");
  EXPECT_EQ(v.Padded(0), "0003.0010.0000");
  EXPECT_EQ(version::Version().Padded(), "0000.0000.0000");
  auto older = *version::New("3.9.0");
  EXPECT_EQ(version::Compare(v, older), 1);  // numeric, not text, order
  EXPECT_EQ(version::Compare(older, v), -1);
  EXPECT_EQ(version::Compare(v, *version::New("3.10.0")), 0);
  // A failed Set must leave the old value whole, as the next line checks.
  EXPECT_FALSE(v.Set("x.y.z").ok());
  EXPECT_EQ(v.String(), "3.10.0");
  EXPECT_TRUE(v.Set("4.0.1").ok());
  EXPECT_EQ(v.String(), "4.0.1");
}

TEST(Os, ReadlinkLongTargetsAndErrors) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/qz-link-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  // The lengths around 128 and the much longer ones would expose a target cut at a fixed buffer
  // size. The targets need not exist, since only the link itself is read.
  for (size_t len : {size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{300}, size_t{1000}}) {
    std::string target = "/" + std::string(len - 1, 'x');
    auto link = dir / ("l" + std::to_string(len));
    std::filesystem::create_symlink(target, link);
    auto r = os::Readlink(link.string());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, target);
  }
  auto missing = os::Readlink((dir / "none").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "readlink " + (dir / "none").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(Sys, OsReleaseWithoutNewline) {
  char tmpl[] = "/tmp/qz-rel-XXXXXX";
  int fd = mkstemp(tmpl);
  // 14 characters, a newline, "extra" and a newline make 21 bytes. Only the first line may come
  // back, without its newline.
  ASSERT_EQ(write(fd, "6.1.0-13-amd64\nextra\n", 21), 21);
  close(fd);
  EXPECT_EQ(*sys::GetOsRelease(tmpl), "6.1.0-13-amd64");
  unlink(tmpl);
  auto missing = sys::GetOsRelease(tmpl);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), std::string("open ") + tmpl + ": no such file or directory");
  // Reads the running system, whose release is not known here, so only the form of the answer is
  // checked.
  auto real = sys::GetOsRelease();
  ASSERT_TRUE(real.ok());
  EXPECT_FALSE(real->empty());
  EXPECT_EQ(real->find('\n'), std::string::npos);
}

TEST(ProcessClock, SwappingWhileOtherTasksReadIsSafe) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)core::ProcessClock().Now();
  });
  auto old = core::SetProcessClock(std::make_shared<core::FakeClock>());
  // Each swap drops the returned reference to the previous clock while the reader may be inside
  // its Now, so the reader must hold that clock alive by itself.
  for (int i = 0; i < 200; ++i) core::SetProcessClock(std::make_shared<core::FakeClock>());
  core::SetProcessClock(old);
  stop = true;
  reader.join();
  EXPECT_GT(core::ProcessClock().Now().time_since_epoch().count(), 0);
}

TEST(Uptime, StartsAtOneAndCountsFromTheSecondTick) {
  EXPECT_EQ(uptime::UptimeSeconds.load(), 1u);
  // Taken before Start, so the time measured at the end is never shorter than the time the counter
  // has run, and the 2 s lower bound holds under scheduling delays.
  auto t0 = std::chrono::steady_clock::now();
  uptime::Start();
  uptime::Start();  // idempotent
  uint32_t v = 1;
  // The 6 s limit turns a counter that never moves into a failure instead of a hang.
  while ((v = uptime::UptimeSeconds.load()) == 1 && std::chrono::steady_clock::now() - t0 < 6s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(v, 2u);
  // The first tick (at 1 s) is not counted, so 2 is never reached before 2 s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace qz
