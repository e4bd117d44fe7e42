// Metric families and their points; the latency band histogram.
#include <gtest/gtest.h>

#include <limits>

#include "metrics/bands.h"
#include "metrics/families.h"
#include "metrics_test_util.h"

namespace qz::queryagent {
namespace {

using metricstest::Under;
using M = std::map<std::string, std::string>;

// The Part's family: three events of 1, 1.5 and 2 ms, 2 warnings, one error 2200.
void Fill(Family& f) {
  // The durations add up to 4,500,000 ns, the 4500 us expected below. For these three values the
  // stream's 0.99 quantile is the middle one, 1.5 ms, hence 1500 and not 2000.
  for (int64_t ns : {1000000, 1500000, 2000000}) {
    ++f.Count;
    f.Duration += static_cast<uint64_t>(ns);
    f.Quantiles.Insert(static_cast<double>(ns));
  }
  f.Warnings = 2;
  f.AddError("2200");
}

TEST(Families, PointsAtMultiplierOneAndFour) {
  struct Case {
    // The multiplier scales the counters and the time sums but not the quantile: at 4, three
    // events give 12 and 4500 us gives 18000, while the p99 stays 1500.
    uint64_t m;
    // When true, the error points are repeated under the "cstar" name, which makes eight points
    // out of six.
    bool kind;
    M want;
  } cases[] = {
      {1, true,
       {{".tput", "c:3"}, {".time_us", "c:4500"}, {".p99_latency_us", "c:1500"}, {".warnings.tput", "c:2"},
        {".errors.tput", "c:1"}, {".errors.cstar.tput", "c:1"}, {".errors.2200.tput", "c:1"},
        {".errors.cstar.2200.tput", "c:1"}}},
      {1, false,
       {{".tput", "c:3"}, {".time_us", "c:4500"}, {".p99_latency_us", "c:1500"}, {".warnings.tput", "c:2"},
        {".errors.tput", "c:1"}, {".errors.2200.tput", "c:1"}}},
      {4, true,
       {{".tput", "c:12"}, {".time_us", "c:18000"}, {".p99_latency_us", "c:1500"}, {".warnings.tput", "c:8"},
        {".errors.tput", "c:4"}, {".errors.cstar.tput", "c:4"}, {".errors.2200.tput", "c:4"},
        {".errors.cstar.2200.tput", "c:4"}}},
  };
  for (const auto& c : cases) {
    Family f;
    Fill(f);
    aggregator::Sample s;
    const std::string prefix = c.kind ? "host.queries.q.0000000000001234" : "host.dbs.shop";
    AddSpecimens(prefix, c.kind, f, s, c.m, "cstar");
    EXPECT_EQ(Under(s, prefix), c.want) << c.m << " " << c.kind;
    // Under() leaves out points that lack the prefix, so the total size is compared too, to catch
    // a stray name.
    EXPECT_EQ(s.Points.size(), c.want.size());
    // Reset: every counter 0, stream empty.
    EXPECT_EQ(f.Count + f.Duration + f.Warnings + f.TotalErrors, 0u);
    EXPECT_TRUE(f.Errors().empty());
    EXPECT_EQ(f.Quantiles.Query(0.99), 0);
    // AddSpecimens() reset the family, so a second call must emit nothing: an untouched family
    // sends no points, not points of value 0.
    aggregator::Sample again;
    AddSpecimens(prefix, c.kind, f, again, c.m, "cstar");
    EXPECT_TRUE(again.Points.empty());
  }
}

// Shows which counters yield points and how time is rounded. Nanoseconds become microseconds by
// truncation toward zero: 1999 gives 1, 999 gives 0 and -2500 gives -2. A time of 0 is still sent
// when Count is set, whereas a family with only rows sends neither .tput nor .time_us.
TEST(Families, PartialFamiliesAndArithmetic) {
  struct Case {
    const char* name;
    std::function<void(Family&)> fill;
    uint64_t m;
    M want;
  } cases[] = {
      {"1999 ns", [](Family& f) { f.Count = 1, f.Duration = 1999; }, 1, {{".tput", "c:1"}, {".time_us", "c:1"}}},
      {"999 ns", [](Family& f) { f.Count = 1, f.Duration = 999; }, 1, {{".tput", "c:1"}, {".time_us", "c:0"}}},
      {"negative sum", [](Family& f) { f.Count = 1, f.Duration = static_cast<uint64_t>(-2500); }, 1,
       {{".tput", "c:1"}, {".time_us", "c:-2"}}},
      {"rows only", [](Family& f) { f.AffectedRows = 5; }, 1, {{".affected_rows.tput", "c:5"}}},
      {"lock, flags, examined",
       [](Family& f) {
         // At multiplier 2 the 3000 ns of lock time give 6 us and the slow count of 2 gives 4. No
         // duration was inserted into the quantiles, so there is no p99 point.
         f.Count = 2, f.LockTime = 3000, f.ExaminedRows = 7, f.NoIndexFlag = 1, f.NoGoodIndexFlag = 1, f.SlowFlag = 2;
       },
       2,
       {{".tput", "c:4"}, {".time_us", "c:0"}, {".lock_time_us", "c:6"}, {".rows_examined.tput", "c:14"},
        {".no_index.tput", "c:2"}, {".no_good_index.tput", "c:2"}, {".slow.tput", "c:4"}}},
      {"two codes",
       [](Family& f) {
         // The repeated 2200 adds to its existing entry: two codes with counts 2 and 1, and a
         // total of 3.
         f.AddError("2200");
         f.AddError("1000");
         f.AddError("2200");
       },
       1,
       {{".errors.tput", "c:3"}, {".errors.2200.tput", "c:2"}, {".errors.1000.tput", "c:1"}}},
      // Products wrap: 2^62 * 4 is 0 in 64 bits; a code count times m wraps in 32 bits.
      {"wrapping",
       [](Family& f) {
         // Here m is 2^32, so 2^62 * 2^32 = 2^94 leaves 0 in 64 bits. The warnings fit, 3 * 2^32 =
         // 12884901888, as does the error total, but the code's count wraps to 0 in 32 bits. In
         // the next case 2^62 * 2 = 2^63 reads as the lowest signed value, so the time turns
         // negative.
         f.Count = uint64_t{1} << 62, f.Duration = uint64_t{1} << 62, f.Warnings = 3;
         f.AddError("x");
       },
       uint64_t{1} << 32,
       {{".tput", "c:0"}, {".time_us", "c:0"}, {".warnings.tput", "c:1.2884901888e+10"}, {".errors.tput", "c:4.294967296e+09"},
        {".errors.x.tput", "c:0"}}},
      {"signed time wrap", [](Family& f) { f.Count = 1, f.Duration = uint64_t{1} << 62; }, 2,
       {{".tput", "c:2"}, {".time_us", "c:-9.223372036854776e+15"}}},
  };
  for (const auto& c : cases) {
    Family f;
    c.fill(f);
    aggregator::Sample s;
    AddSpecimens("p", false, f, s, c.m, "cstar");
    EXPECT_EQ(Under(s, "p"), c.want) << c.name;
  }
}

TEST(Families, ErrorCodesAreCappedAndStorageKept) {
  Family f;
  for (int round = 0; round < 3; ++round) {
    // Codes beyond kMaxErrorCodes get no entry of their own but still count in the total: 40 calls
    // here and the repeated code0 make 41. Each round starts from zero because AddSpecimens()
    // resets the family.
    for (int i = 0; i < 40; ++i) f.AddError("code" + std::to_string(i));
    f.AddError("code0");
    EXPECT_EQ(f.TotalErrors, 41u);
    ASSERT_EQ(f.Errors().size(), Family::kMaxErrorCodes);
    EXPECT_EQ(f.Errors()[0].code, "code0");
    EXPECT_EQ(f.Errors()[0].count, 2u);
    EXPECT_EQ(f.Errors()[31].code, "code31");
    const void* storage = f.Errors().data();
    aggregator::Sample s;
    AddSpecimens("p", true, f, s, 1, "cstar");
    // Two points for the total, plain and "cstar", and two for each kept code. Count is 0, so no
    // throughput or time point is added.
    EXPECT_EQ(s.Points.size(), 2u + 2 * Family::kMaxErrorCodes);
    EXPECT_EQ(f.Errors().data(), storage);  // reused
  }
  // The stream keeps at most 64 buffered values of storage over a reset.
  for (int i = 0; i < 400; ++i) f.Quantiles.Insert(i);
  f.Reset();
  EXPECT_LE(f.Quantiles.BufferCapacity(), quantile::Stream::kKeptOnReset);
  for (int i = 0; i < 30; ++i) f.Quantiles.Insert(i);
  // 30 values stay below the limit, so this Reset() must leave the capacity as it was and not
  // shrink it.
  size_t cap = f.Quantiles.BufferCapacity();
  f.Reset();
  EXPECT_EQ(f.Quantiles.BufferCapacity(), cap);
}

TEST(Bands, NamesAndBounds) {
  Histogram h = NewLatencyHistogram();
  const char* names[] = {"0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us", "0001000us_0005000us",
                         "0005000us_0010000us", "0010000us_0020000us", "0020000us_0040000us", "0040000us_0080000us",
                         "0080000us_0160000us", "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
                         "1000000us_inf"};
  ASSERT_EQ(h.PointNames().size(), 13u);
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(h.PointNames()[i], std::string("host.totals.queries.latency.band_") + names[i] + ".count");
  }
  struct Case {
    int64_t ns;
    int band;  // 1..13, 0: not counted
  } cases[] = {
      {-5, 0},        {0, 0},          {1000, 0},       {1001, 1},       {100000, 1},
      {100001, 2},    {500000, 2},     {1000000, 3},    {1000001, 4},    {999999999, 12},
      {1000000000, 12}, {1000000001, 13}, {std::numeric_limits<int64_t>::max(), 13},
      {std::numeric_limits<int64_t>::min(), 0},
  };
  // A band excludes its lower bound and includes its upper one: 100000 ns is in band 1, 100001 in
  // band 2. Band 1 begins above 1000 ns despite its name, so 1000 is not counted and 1001 is.
  // Exactly 1 s is still band 12, and one nanosecond more is band 13.
  for (const auto& c : cases) {
    h.Reset();
    h.Inc(core::Duration(c.ns));
    for (size_t i = 0; i < 13; ++i) {
      // c.band counts from 1 and i from 0, so a case with band 0 matches no index and requires
      // every count to be 0.
      EXPECT_EQ(h.Bands()[i].count, c.band == static_cast<int>(i) + 1 ? 1u : 0u) << c.ns << " band " << i + 1;
    }
  }
  aggregator::Sample s;
  h.AddSpecimen(s);
  // The last case above counted nowhere, so all bands are 0 here, and yet 13 points come out.
  // Unlike a family, the histogram sends its zeros.
  ASSERT_EQ(s.Points.size(), 13u);
  EXPECT_EQ(s.Points.at(h.PointNames()[0]).Type, aggregator::SpecimenCount);
  h.Reset();
  aggregator::Sample z;
  h.AddSpecimen(z);
  for (const auto& [n, p] : z.Points) EXPECT_EQ(p.Value, 0) << n;

  // Pad length: the longest unit text wins over a shorter pad.
  Histogram g(2, "0us", "inf", {Band{0, 10, "10us"}, Band{0, 20, "12345us"}});
  // The pad passed is 2, but "12345us" has five digits, so 0us becomes 00000us and 10us becomes
  // 00010us. The text "inf" is not padded.
  EXPECT_EQ(g.PointNames()[0], "host.totals.queries.latency.band_00000us_00010us.count");
  EXPECT_EQ(g.PointNames()[2], "host.totals.queries.latency.band_12345us_inf.count");
}

}  // namespace
}  // namespace qz::queryagent
