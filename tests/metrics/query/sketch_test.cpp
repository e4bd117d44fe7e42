// Prime table, prime-sized last-seen sketch, rate detector and distinct-tag rate detector.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "core/kit/clock.h"
#include "metrics/lastseen.h"
#include "metrics/lastseen32p.h"
#include "metrics/ratedetector.h"
#include "metrics/tagrate.h"

namespace qz {
namespace {

using core::WallTime;
using std::chrono::seconds;

// Checks the last-seen sketch, the primes that size its rows, and the two detectors built on top,
// with times given as plain seconds so that expected values can be worked out by hand. The tag
// detector owns a sketch and a rate detector, and a tag sighting reaches the rate detector only if
// the tag is new or was away for the whole window. Rates are averaged over 90-second buckets
// numbered t / 90, and an average becomes visible only when an increment in a later bucket closes
// the earlier one. The detector tests therefore install a fake process clock before building a
// detector and feed a closing increment before reading the averages.
WallTime At(int64_t s) { return WallTime(seconds(s)); }

// Installs a fake process clock for the test's lifetime.
class ClockScope {
 public:
  explicit ClockScope(int64_t s) : clock_(std::make_shared<core::FakeClock>(At(s))) {
    // The swap hands back the clock in force until now. It is kept so the destructor can put it
    // back, which means nested scopes must end in reverse order.
    prev_ = core::SetProcessClock(clock_);
  }
  ~ClockScope() { core::SetProcessClock(prev_); }
  void Set(int64_t s) { clock_->SetWall(At(s)); }

 private:
  std::shared_ptr<core::FakeClock> clock_;
  std::shared_ptr<const core::Clock> prev_;
};

TEST(PrimeTable, GetPrimesFrom) {
  using V = std::vector<uint32_t>;
  // The list starts at the first prime not below from and holds at most n entries. It is shorter
  // when the table runs out: from 1498090 with n = 7 only 1498097 is left. A zero or negative n
  // gives an empty list.
  struct Case {
    uint32_t from;
    int n;
    V want;
  } cases[] = {
      {0, 3, {2, 3, 5}},          {2, 3, {2, 3, 5}},     {1, 1, {2}},          {3, 2, {3, 5}},
      {4, 3, {5, 7, 11}},         {127, 2, {127, 131}},  {128, 1, {131}},      {1498090, 7, {1498097}},
      {1498112, 1, {}},           {4000000000u, 3, {}},  {5, 0, {}},           {5, -1, {}},
      {1497983, 7, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << "," << c.n);
    EXPECT_EQ(lastseen::GetPrimesFrom(c.from, c.n), c.want);
  }
  // Known count: 78498 primes below one million; the table ends at 1,498,097.
  auto all = lastseen::GetPrimesFrom(0, 1 << 20);
  size_t below = 0;
  for (uint32_t p : all) below += p < 1000000;
  EXPECT_EQ(below, 78498u);
  EXPECT_EQ(all.back(), lastseen::kLargestPrime);
  for (size_t i = 1; i < all.size(); i += 997) {  // spot check by trial division
    uint32_t p = all[i];
    // The largest prime is 1498097, so d stops near 1224 and d * d stays far inside 32 bits.
    for (uint32_t d = 2; d * d <= p; ++d) ASSERT_NE(p % d, 0u) << p;
  }
}

TEST(LastSeen32p, Sizes) {
  auto s1 = lastseen32p::NewSketch(1);
  ASSERT_TRUE(s1.ok());
  uint32_t want1[] = {2, 3, 5, 7, 11, 13, 17};
  // The seven rows take consecutive primes. Distinct primes share no factor, so two keys that
  // collide in one row usually part in another.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s1->RowSize(i), want1[i]);
  EXPECT_EQ(s1->Capacity(), 2u);
  auto s7 = lastseen32p::NewSketch(7);
  ASSERT_TRUE(s7.ok());
  uint32_t want7[] = {11, 13, 17, 19, 23, 29, 31};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s7->RowSize(i), want7[i]);
  EXPECT_EQ(s7->Capacity(), 8u);
  EXPECT_TRUE(lastseen32p::NewSketch(0).ok());
  // The largest accepted size: its last row already uses the final prime of the table, so 1048589
  // below has to be refused.
  auto big = lastseen32p::NewSketch(1048588);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->RowSize(6), 1498097u);
  for (int64_t bad : {int64_t{1048589}, int64_t{-1}, std::numeric_limits<int64_t>::max(),
                      std::numeric_limits<int64_t>::min(), int64_t{1} << 40}) {
    auto r = lastseen32p::NewSketch(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "NewSketch unsupported size");
  }
}

TEST(LastSeen32p, LookupAndUpdate) {
  auto s = std::move(*lastseen32p::NewSketch(7));
  // Wider than 32 bits on purpose: the slot index comes from the whole key, while the slot stores
  // only the low half, 0x34567890.
  const uint64_t k = 0x1234567890ull;
  EXPECT_EQ(s.LookupAndUpdate(k, 100), std::make_pair(0u, lastseen32p::NotSeen));
  EXPECT_EQ(s.FirstValue(), 100u);
  EXPECT_EQ(s.LastValue(), 100u);
  // A slot packs the time into the upper 32 bits and the low 32 bits of the key into the lower
  // ones, and a new key is written to all seven rows.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s.Slot(i, k % s.RowSize(i)), (uint64_t{100} << 32) | 0x34567890u);
  EXPECT_EQ(s.LookupAndUpdate(k, 105), std::make_pair(100u, lastseen32p::Seen));
  EXPECT_EQ(s.LookupAndUpdate(k, 90), std::make_pair(105u, lastseen32p::Seen));  // time never goes back
  EXPECT_EQ(s.LastValue(), 105u);
  EXPECT_EQ(s.UsedLower(), 1u);
  EXPECT_EQ(s.UsedUpper(), 1u);

  // Keys equal in their low 32 bits and in every slot answer for each other.
  uint64_t lcm = 11ull * 13 * 17 * 19 * 23 * 29 * 31;  // same slots in every row
  // Adding a multiple of 2^32 keeps the low half, and adding a multiple of all seven row sizes
  // keeps each remainder. The product is 955049953, so the sum still fits in 64 bits.
  uint64_t twin = k + lcm * (uint64_t{1} << 32);
  EXPECT_EQ(s.LookupAndUpdate(twin, 106).second, lastseen32p::Seen);

  // All slots filled by others, none matching: MaybeSeen with the oldest time.
  auto t = std::move(*lastseen32p::NewSketch(1));  // rows 2..17
  // 510510 consecutive keys run through each combination of remainders once, so no slot stays
  // empty. Their times range from 200 to 206.
  for (uint64_t key = 0; key < 2ull * 3 * 5 * 7 * 11 * 13 * 17; ++key) (void)t.LookupAndUpdate(key, 200 + key % 7);
  // The low half of this key is 5, the same as that of key 5 inserted above, so a Seen answer is
  // as legitimate as MaybeSeen.
  auto [when, c] = t.LookupAndUpdate(uint64_t{1} << 33 | 5, 300);
  EXPECT_TRUE(c == lastseen32p::MaybeSeen || c == lastseen32p::Seen);
  (void)when;
  EXPECT_GE(t.UsedUpper(), t.UsedLower());

  t.Reset();
  EXPECT_EQ(t.FirstValue(), 0u);
  EXPECT_EQ(t.LookupAndUpdate(1, 0), std::make_pair(0u, lastseen32p::NotSeen));
  EXPECT_EQ(t.FirstValue(), 1u);  // the first time 0 is stored as 1
  // Storing time 0 as 1 keeps the upper half nonzero, so a used slot can be told from an empty one
  // even for key 0.
  EXPECT_EQ(t.Slot(0, 1), (uint64_t{1} << 32) | 1u);
  EXPECT_EQ(t.String().substr(0, 24), "Modulus 2: [0 4294967297");
}

TEST(LastSeen32p, MaybeSeenReportsOldestSlot) {
  auto s = std::move(*lastseen32p::NewSketch(1));  // rows 2,3,5,7,11,13,17
  // Key 0 takes slot 0 of every row; fill them with other keys whose low bits differ.
  const uint64_t lcm = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  (void)s.LookupAndUpdate(lcm, 50);
  (void)s.LookupAndUpdate(2 * lcm, 60);
  auto r = s.LookupAndUpdate(3 * lcm, 70);
  // The answer is 60 and not 50 because the second key had already replaced the first in each row.
  EXPECT_EQ(r, std::make_pair(60u, lastseen32p::MaybeSeen));
  // Only the first insertion was surely new, while the two MaybeSeen answers may or may not be new
  // keys. That gives bounds of 1 and 3.
  EXPECT_EQ(s.UsedLower(), 1u);
  EXPECT_EQ(s.UsedUpper(), 3u);
}

TEST(RateDetector, SteadyExcess) {
  ClockScope clock(900);
  ratedetector::Detector d(10);
  struct Row {
    int64_t t;
    double prev;
    int64_t iter;
    bool high;
    double rate;
  };
  // One increment of 12 every second from t = 900 on; rows checked right after the increment.
  std::vector<Row> rows = {
      {900, 0, 0, false, 0},      {989, 0, 0, false, 0},       {990, 12, 0, false, 9},
      {1079, 12, 0, false, 9},    {1080, 12, 1, false, 9},     {1170, 12, 2, false, 9},
      {1259, 12, 2, false, 9},    {1260, 12, 3, true, 12},     {1400, 12, 4, true, 12},
  };
  size_t next = 0;
  for (int64_t t = 900; t <= 1400; ++t) {
    d.Inc(12, At(t));
    if (next < rows.size() && rows[next].t == t) {
      SCOPED_TRACE(t);
      EXPECT_DOUBLE_EQ(d.RealRate(), rows[next].prev);
      EXPECT_EQ(d.IterationsOverThreshold(), rows[next].iter);
      EXPECT_EQ(d.HighRate(), rows[next].high);
      EXPECT_DOUBLE_EQ(d.Rate(), rows[next].rate);
      ++next;
    }
  }
  // Rows are matched in time order, so a row with a skipped or misordered time would otherwise go
  // unchecked in silence.
  EXPECT_EQ(next, rows.size());
  EXPECT_EQ(d.String(), "12.00\t0.00\t4\ttrue");
}

TEST(RateDetector, AveragesPerActiveSecond) {
  ClockScope clock(0);
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, double>> incs;  // all in bucket 10, then one in bucket 11
    double want;
  } cases[] = {
      {"eleven seconds", {}, 12},
      {"same second twice", {{905, 5}, {905, 7}}, 12},
      {"earlier time adds no second", {{905, 6}, {903, 6}}, 12},
      {"zero increment counts its second", {{905, 12}, {906, 0}}, 6},
  };
  // Seconds 900 to 970 in steps of 7 are eleven active seconds: 132 / 11 = 12. Dividing by the
  // bucket length would give about 1.47.
  for (int i = 0; i < 11; ++i) cases[0].incs.push_back({900 + 7 * i, 12});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ratedetector::Detector d(10);
    for (auto [t, x] : c.incs) d.Inc(x, At(t));
    // A zero increment is enough to open bucket 11, which publishes the average of bucket 10.
    d.Inc(0, At(990));
    EXPECT_DOUBLE_EQ(d.RealRate(), c.want);
  }
}

TEST(RateDetector, DecayAndReset) {
  ClockScope clock(0);
  // Averages per bucket; the last column: HighRate after the increment opening the next bucket.
  struct Case {
    std::vector<double> buckets;
    bool high;
    int64_t iter;
  } cases[] = {
      {{12, 12, 12, 12}, true, 3},
      {{12, 12, 12, 12, 11.4}, false, 4},  // falling by 0.6
      {{12, 12, 12, 12, 11.6}, true, 4},   // falling by 0.4
      {{12, 12, 9.99, 12}, false, 0},      // 9.99 resets the count at the change after
  };
  for (auto& c : cases) {
    ratedetector::Detector d(10);
    int64_t b = 10;
    // One increment per bucket means one active second, so the amount is itself the average.
    for (double avg : c.buckets) d.Inc(avg, At(90 * b++));
    d.Inc(0, At(90 * b));
    // A fall of more than half a unit can clear the high state even at 11.4, which is above the
    // limit, while the count goes on growing.
    EXPECT_EQ(d.HighRate(), c.high) << ::testing::PrintToString(c.buckets);
    EXPECT_EQ(d.IterationsOverThreshold(), c.iter) << ::testing::PrintToString(c.buckets);
  }
  // Five silent minutes close only the last active bucket.
  ratedetector::Detector d(10);
  d.Inc(20, At(900));
  // 1200 lies in bucket 13. The skipped buckets 11 and 12 add no zero averages, so the rate stays
  // 20.
  d.Inc(20, At(1200));
  EXPECT_DOUBLE_EQ(d.RealRate(), 20);
  EXPECT_EQ(d.IterationsOverThreshold(), 0);
  d.Inc(20, At(1300));
  EXPECT_EQ(d.IterationsOverThreshold(), 1);
}

TEST(RateDetector, Primed) {
  ClockScope clock(10000);
  // The clock is read at construction, so the 180 seconds run from 10000 and not from a bucket
  // border: 10179 is too early although bucket 113 began at 10170.
  ratedetector::Detector quiet(10);
  clock.Set(10179);
  EXPECT_FALSE(quiet.Primed());
  clock.Set(10180);
  EXPECT_TRUE(quiet.Primed());

  clock.Set(10000);
  ratedetector::Detector busy(10);
  for (int64_t t = 9990; t < 10260; t += 10) busy.Inc(50, At(t));  // buckets 111, 112, 113
  // With one iteration over the threshold the wait doubles, to 360 seconds after construction,
  // which is why 10180 no longer suffices below.
  ASSERT_EQ(busy.IterationsOverThreshold(), 1);
  clock.Set(10180);
  EXPECT_FALSE(busy.Primed());
  clock.Set(10359);
  EXPECT_FALSE(busy.Primed());
  clock.Set(10360);
  EXPECT_TRUE(busy.Primed());
}

TEST(TagRate, Crc64) {
  EXPECT_EQ(tagrate::Crc64Of("123456789"), 0x995dc9bbdf1939faull);
  EXPECT_EQ(tagrate::Crc64Of(""), 0u);
  EXPECT_EQ(tagrate::Crc64().Update("app").Update("=").Update("web").Sum(), tagrate::Crc64Of("app=web"));
}

TEST(TagRate, CountsNewAndReturningTags) {
  ClockScope clock(900);
  // (tag value, second, counted): T = 60; every sighting stores its own time.
  struct Step {
    // The gap is measured from the last sighting, not the last counted one: "a" at 1118 is 118
    // seconds after its first count but only 59 after 1059.
    const char* value;
    uint32_t t;
    bool counted;
  } steps[] = {
      {"a", 1000, true},  {"a", 1059, false}, {"a", 1118, false},  // never 60 s apart
      {"b", 1118, true},  {"b", 1178, true},                        // 60 s later: again
      {"a", 1178, true},  {"c", 1178, true},  {"c", 1179, false},
  };
  tagrate::Detector d(7500, 60, 10);
  double want = 0;
  int64_t bucket = -1;
  for (const auto& s : steps) {
    // An uncounted sighting leaves the old bucket open. "a" at 1118 already falls in bucket 12,
    // yet the value stays 1 until "b" is counted there.
    if (s.counted && s.t / 90 != bucket) {  // a counted tag in a new bucket opens it
      bucket = s.t / 90;
      want = 0;
    }
    d.AddTag("app", s.value, s.t);
    want += s.counted;
    EXPECT_DOUBLE_EQ(d.RateDetector().CurrentValue(), want) << s.value << "@" << s.t;
  }
  // The key is name "=" value: the same text split differently is the same tag.
  tagrate::Detector e(100, 60, 10);
  // Both calls hash the text a=b=c, and the second comes one second later, well within the window.
  e.AddTag("a=b", "c", 1000);
  e.AddTag("a", "b=c", 1001);
  EXPECT_DOUBLE_EQ(e.RateDetector().CurrentValue(), 1);
}

TEST(TagRate, SketchSizes) {
  // The expected size is the larger of the requested one and 2 * t * rate, kept between 0 and
  // kMaxSize: 2 * 60 * 10 = 1200 replaces 10, but 7500 stands.
  struct Case {
    int64_t size;
    uint32_t t;
    double rate;
    int64_t want;
  } cases[] = {
      {7500, 60, 10, 7500},
      {10, 60, 10, 1200},
      {-5, 60, -1, 0},
      {2000000, 60, 10, lastseen32p::kMaxSize},
      {0, 60, std::numeric_limits<double>::quiet_NaN(), 0},
      {0, 60, std::numeric_limits<double>::infinity(), lastseen32p::kMaxSize},
      {100, 60, -std::numeric_limits<double>::infinity(), 100},
      {0, 60, 1e300, lastseen32p::kMaxSize},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagrate::Detector::SketchSize(c.size, c.t, c.rate), c.want) << c.size << " " << c.rate;
    tagrate::Detector d(c.size, c.t, c.rate);  // never fails
    EXPECT_GE(d.Sketch().Capacity(), 1u);
  }
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these inputs
  // need explicit handling.
  EXPECT_EQ(tagrate::SaturatingInt64(std::nan("")), 0);
  EXPECT_EQ(tagrate::SaturatingInt64(-1e300), std::numeric_limits<int64_t>::min());
  // As a double this literal is exactly 2^63, one more than the largest int64_t, so it must
  // saturate.
  EXPECT_EQ(tagrate::SaturatingInt64(9.2233720368547758e18), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(tagrate::SaturatingInt64(-2.9), -2);
}

}  // namespace
}  // namespace qz
