// Targeted quantile stream: exact buffer answers, and the rank guarantee of the summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "metrics/quantile.h"

namespace qz::quantile {
namespace {

Stream P99(double eps = 0.01) {
  Stream s({0.99});
  s.SetEpsilon(eps);
  return s;
}

TEST(Quantile, BufferAnswersExactly) {
  struct Case {
    std::vector<double> values;
    double want;
  } cases[] = {
      {{}, 0}, {{7}, 7}, {{1, 2}, 1}, {{3, 1, 2}, 2},
  };
  for (auto& c : cases) {
    auto s = P99();
    for (double v : c.values) s.Insert(v);
    EXPECT_EQ(s.Query(0.99), c.want) << ::testing::PrintToString(c.values);
  }
  for (int n : {100, 499}) {
    auto s = P99();
    std::vector<double> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    std::shuffle(v.begin(), v.end(), std::mt19937(n));
    for (double x : v) s.Insert(x);
    EXPECT_EQ(s.Buffered(), static_cast<size_t>(n));
    EXPECT_TRUE(s.Summary().empty());
    EXPECT_EQ(s.Query(0.99), n == 100 ? 99 : 494);  // index 98, index 493
    EXPECT_EQ(s.Query(0), 1);
    EXPECT_EQ(s.Query(1), n);
    EXPECT_EQ(s.Query(-3), 1);  // outside 0..1: clamped, no fault
  }
  auto s = P99();
  s.Insert(std::nan(""));
  EXPECT_EQ(s.Buffered(), 0u);
  EXPECT_EQ(s.Query(0.99), 0);
}

TEST(Quantile, FlushMergeCompressAndReset) {
  auto s = P99();
  for (int i = 1; i <= 499; ++i) s.Insert(i);
  EXPECT_TRUE(s.Summary().empty());
  s.Insert(500);  // the 500th value flushes and compresses
  EXPECT_EQ(s.Buffered(), 0u);
  EXPECT_EQ(s.Merged(), 500);
  const auto& sum = s.Summary();
  ASSERT_FALSE(sum.empty());
  EXPECT_LT(sum.size(), 60u);
  EXPECT_EQ(sum.back().Value, 500);  // the maximum is never merged away
  EXPECT_LE(sum.back().Width + sum.back().Delta, 10);  // 2 * eps * n at rank 0.99 n
  double width = 0;
  for (const auto& e : sum) width += e.Width;
  EXPECT_EQ(width, 500);
  double p = s.Query(0.99);
  EXPECT_GE(p, 490);
  EXPECT_LE(p, 500);

  // A query merges the buffer without compressing: one entry per buffered value.
  size_t before = sum.size();
  for (int i = 501; i <= 750; ++i) s.Insert(i);
  double q = s.Query(0.99);
  EXPECT_EQ(s.Summary().size(), before + 250);
  EXPECT_EQ(s.Merged(), 750);
  EXPECT_GE(q, 735);
  EXPECT_LE(q, 750);
  for (int i = 0; i < 500; ++i) s.Insert(1000);  // the next full buffer compresses
  EXPECT_LT(s.Summary().size(), before + 250);

  // Equal values go behind the entry already present.
  auto e = P99();
  for (int i = 0; i < 500; ++i) e.Insert(i < 250 ? 1 : 2);
  e.Insert(2);
  e.Query(0.99);
  const auto& es = e.Summary();
  EXPECT_EQ(es.back().Value, 2);
  EXPECT_EQ(es.back().Width, 1);

  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Merged(), 0);
  EXPECT_LE(s.BufferCapacity(), Stream::kKeptOnReset);
  s.Insert(5);
  EXPECT_EQ(s.Query(0.99), 5);
  EXPECT_EQ(s.Epsilon(), 0.01);
}

// True when some rank of v in the sorted data lies within eps*n+1 of q*n.
::testing::AssertionResult RankWithin(const std::vector<double>& sorted, double v, double q, double eps) {
  double n = static_cast<double>(sorted.size());
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin() + 1;
  auto hi = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  if (hi < lo) return ::testing::AssertionFailure() << v << " is not in the data";
  double target = q * n, tol = eps * n + 1;
  if (static_cast<double>(hi) >= target - tol && static_cast<double>(lo) <= target + tol) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "n=" << n << " value " << v << " has ranks " << lo << ".." << hi
                                       << ", want " << target << " +- " << tol;
}

TEST(Quantile, RankWithinEpsilonSweep) {
  std::mt19937_64 rng(42);
  using Gen = std::function<double(int i, int n)>;
  std::vector<std::pair<const char*, Gen>> dists = {
      {"random", [&](int, int) { return static_cast<double>(rng() % 1000000); }},
      {"ascending", [](int i, int) { return static_cast<double>(i); }},
      {"descending", [](int i, int n) { return static_cast<double>(n - i); }},
      {"few distinct", [&](int, int) { return static_cast<double>(rng() % 5); }},
      {"bimodal",
       [&](int, int) {
         return rng() % 100 < 97 ? 1000 + static_cast<double>(rng() % 100) : 5e6 + static_cast<double>(rng() % 1000);
       }},
  };
  std::vector<int> sizes;
  for (int n = 1; n <= 1600; ++n) sizes.push_back(n);
  for (int n = 1601; n <= 5000; n += 23) sizes.push_back(n);
  for (int k = 4; k <= 10; ++k) {
    for (int d : {-1, 0, 1}) sizes.push_back(500 * k + d);
  }
  for (double eps : {0.01, 0.001}) {
    for (auto& [name, gen] : dists) {
      int failures = 0;
      for (int n : sizes) {
        Stream s = P99(eps);
        std::vector<double> data;
        data.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
          double v = gen(i, n);
          data.push_back(v);
          s.Insert(v);
        }
        std::sort(data.begin(), data.end());
        auto ok = RankWithin(data, s.Query(0.99), 0.99, eps);
        if (!ok && failures++ < 5) ADD_FAILURE() << name << " eps " << eps << ": " << ok.message();
      }
      EXPECT_EQ(failures, 0) << name << " eps " << eps;
    }
  }
}

// The buffer's sort gives std::sort's order for every kind of value a stream may hold.
TEST(Quantile, BufferSortedAsStdSortWould) {
  std::mt19937_64 rng(11);
  auto spread = [&](size_t n, double lo, double hi) {
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::round(d(rng)));
    return v;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  std::vector<std::vector<double>> cases = {
      {},
      {5, 3, 9},                               // short: the plain sort
      spread(500, 1e5, 5e6),                   // durations of one magnitude
      spread(500, -5e6, 5e6),                  // negative durations too
      spread(499, 0, 3),                       // few distinct values
      std::vector<double>(500, 7000),          // all equal: every byte shared
      spread(64, -1e18, 1e18),                 // the shortest radix-sorted buffer
  };
  std::vector<double> mixed = spread(400, -1e12, 1e12);
  for (double x : {0.0, -0.0, inf, -inf, tiny, -tiny, 1e308, -1e308, 0.5, -0.5, 1.0, -1.0}) {
    for (int k = 0; k < 8; ++k) mixed.push_back(x);
  }
  std::shuffle(mixed.begin(), mixed.end(), rng);
  cases.push_back(mixed);
  for (const auto& c : cases) {
    std::vector<double> got = c, want = c;
    detail::SortValues(got);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << "at " << i << " of " << got.size();  // -0 == +0: either first
    }
    // The same values to the bit (no zero changed its sign).
    auto bits = [](const std::vector<double>& v) {
      std::vector<uint64_t> b;
      for (double x : v) b.push_back(std::bit_cast<uint64_t>(x));
      std::sort(b.begin(), b.end());
      return b;
    };
    EXPECT_EQ(bits(got), bits(c));
  }
}

// The merge of a full buffer and the compress that follows, step by step as first written: a
// merged list, then a walk down it.
std::vector<Sample> MergeThenCompress(std::vector<Sample> summary, std::vector<double> buf, double& n,
                                      double epsilon, double q) {
  std::sort(buf.begin(), buf.end());
  std::vector<Sample> merged;
  size_t i = 0;
  for (double v : buf) {
    while (i < summary.size() && summary[i].Value <= v) merged.push_back(summary[i++]);
    double delta = 0;
    if (i < summary.size() && !merged.empty()) delta = summary[i].Width + summary[i].Delta - 1;
    merged.push_back(Sample{v, 1, delta});
    n += 1;
  }
  while (i < summary.size()) merged.push_back(summary[i++]);
  auto least = [&](double lo, double hi) {
    double r = std::clamp(q * n, lo, hi);
    return r >= q * n ? (epsilon + epsilon) * r / q : (epsilon + epsilon) * (n - r) / (1 - q);
  };
  size_t w = merged.size() - 1;
  Sample x = merged[w];
  double before = n - x.Width;
  for (size_t k = merged.size() - 1; k-- > 0;) {
    const Sample c = merged[k];
    const double beforeC = before - c.Width;
    const double width = c.Width + x.Width;
    if (width + x.Delta <= least(beforeC, beforeC + width + x.Delta)) {
      x.Width = width;
    } else {
      merged[w--] = x;
      x = c;
    }
    before = beforeC;
  }
  merged[w] = x;
  merged.erase(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(w));
  return merged;
}

// Every flush of a full buffer leaves the summary that merging and then compressing leaves,
// entry for entry, over streams of spread, clustered, tied, negative and ordered values, also
// when a query merged part of them into the summary before.
TEST(Quantile, FullFlushMatchesMergeThenCompress) {
  std::mt19937_64 rng(5);
  std::vector<std::function<double(int)>> sources = {
      [&](int) { return std::round(std::lognormal_distribution<double>(13, 0.8)(rng)); },
      [&](int) { return static_cast<double>(rng() % 7) * 1000; },  // many ties with old entries
      [&](int) { return static_cast<double>(static_cast<int64_t>(rng() % 20000) - 10000); },
      [&](int i) { return static_cast<double>(i); },              // ascending
      [&](int i) { return static_cast<double>(-i); },             // descending
      [&](int i) { return i % 1000 < 500 ? 5.0 : std::round(std::uniform_real_distribution<double>(0, 1e9)(rng)); },
  };
  // The low target keeps the entries at the bottom, where a value may have no entry below it.
  for (auto [q, eps] : {std::pair{0.99, 0.01}, {0.99, 0.001}, {0.01, 0.01}}) {
    for (size_t si = 0; si < sources.size(); ++si) {
      SCOPED_TRACE(::testing::Message() << "target " << q << " epsilon " << eps << " source " << si);
      Stream s({q});
      s.SetEpsilon(eps);
      std::vector<double> buf;
      for (int i = 0; i < 20 * 500; ++i) {
        // The summary the flush of this value would start from.
        const bool fills = buf.size() + 1 == Stream::kBufferSize;
        const std::vector<Sample> before = fills ? s.Summary() : std::vector<Sample>();
        double n = s.Merged();
        const double v = sources[si](i);
        buf.push_back(v);
        s.Insert(v);
        if (i % 737 == 736 && buf.size() < Stream::kBufferSize) {
          (void)s.Query(0.99);  // merges the buffer without compressing: the next flush meets that
          buf.clear();
          continue;
        }
        if (buf.size() < Stream::kBufferSize) continue;
        const std::vector<Sample> want = MergeThenCompress(before, buf, n, eps, q);
        ASSERT_EQ(s.Summary(), want) << "after " << i + 1 << " values";
        ASSERT_EQ(s.Merged(), n);
        buf.clear();
      }
    }
  }
}

TEST(Quantile, SummaryStaysSmall) {
  for (double eps : {0.01, 0.001}) {
    Stream s = P99(eps);
    std::mt19937_64 rng(7);
    size_t largest = 0;
    std::vector<double> data;
    constexpr int kN = 2000000;
    data.reserve(kN);
    for (int i = 1; i <= kN; ++i) {
      double v = static_cast<double>(rng() % 100000000);
      data.push_back(v);
      s.Insert(v);
      if (i % 500 == 0) largest = std::max(largest, s.Summary().size());
    }
    EXPECT_LT(largest, 600u) << eps;
    std::sort(data.begin(), data.end());
    EXPECT_TRUE(RankWithin(data, s.Query(0.99), 0.99, eps));
  }
}

}  // namespace
}  // namespace qz::quantile
