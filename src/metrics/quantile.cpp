#include "metrics/quantile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace qz::quantile {

namespace detail {

// An LSD radix sort on the values' order-preserving bit patterns (NaN never reaches it): on a
// full buffer of real durations it takes about a quarter of std::sort's time, whose
// comparisons mispredict about half the time. Only the bytes in which the keys differ get a
// pass, and a buffer already in order (all equal, say) gets none. Equal values are equal bits
// here, except -0 and +0, which end in that order.
void SortValues(std::vector<double>& v) {
  const size_t n = v.size();
  if (n < 64) {
    std::sort(v.begin(), v.end());
    return;
  }
  thread_local std::vector<uint64_t> keys, spare;
  keys.resize(n);
  spare.resize(n);
  uint64_t all = ~uint64_t{0}, any = 0, prev = 0;
  bool ascending = true;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t b = std::bit_cast<uint64_t>(v[i]);
    const uint64_t k = (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
    keys[i] = k;
    all &= k;
    any |= k;
    ascending &= prev <= k;
    prev = k;
  }
  if (ascending) return;
  const uint64_t varying = all ^ any;
  uint64_t* from = keys.data();
  uint64_t* to = spare.data();
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xFF) == 0) continue;
    std::array<uint32_t, 256> c{};
    for (size_t i = 0; i < n; ++i) ++c[(from[i] >> shift) & 0xFF];
    uint32_t at = 0;
    for (uint32_t& x : c) at += std::exchange(x, at);
    for (size_t i = 0; i < n; ++i) to[c[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = from[i];
    v[i] = std::bit_cast<double>((k >> 63) != 0 ? k & ~(uint64_t{1} << 63) : ~k);
  }
}

}  // namespace detail

Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

double Stream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double f = r >= q * n_ ? (epsilon_ + epsilon_) * r / q : (epsilon_ + epsilon_) * (n_ - r) / (1 - q);
    if (f < m) m = f;
  }
  return m;
}

namespace {

// Least invariant over the ranks [lo, hi] for total width n: each target's bound falls towards
// rank q*n and rises after it. A free function of plain values, so that the compress loop
// keeps them in registers (its stores to the summary could otherwise alias the members).
inline double LeastInvariant(const double* targets, size_t count, double n, double epsilon, double lo,
                             double hi) {
  double m = std::numeric_limits<double>::max();
  for (size_t i = 0; i < count; ++i) {
    const double q = targets[i];
    double r = std::clamp(q * n, lo, hi);
    double f = r >= q * n ? (epsilon + epsilon) * r / q : (epsilon + epsilon) * (n - r) / (1 - q);
    if (f < m) m = f;
  }
  return m;
}

}  // namespace

// Flush and then Compress, in one walk down from the top: the merged entries are made in
// descending order and compressed as they come, the kept ones written from the top of the
// summary down, below which the old entries not yet read still lie. No merged list is built.
void Stream::FlushFull() {
  if (!sorted_) {
    detail::SortValues(buf_);
    sorted_ = true;
  }
  const size_t oldSize = summary_.size();
  const double n = n_ + static_cast<double>(buf_.size()), epsilon = epsilon_;
  const double* targets = targets_.data();
  const size_t count = targets_.size();
  summary_.resize(oldSize + buf_.size());
  Sample* out = summary_.data();
  size_t i = oldSize, j = buf_.size();  // unread old entries and values, each below its cursor
  Sample succ;                           // the lowest old entry read so far: a value's successor
  bool haveSucc = false;
  // The next merged entry from the top; an equal value goes behind (here: before) the old ones.
  auto next = [&]() -> Sample {
    if (i > 0 && (j == 0 || out[i - 1].Value > buf_[j - 1])) {
      succ = out[--i];
      haveSucc = true;
      return succ;
    }
    const double v = buf_[--j];
    // Between two entries the new value's highest rank is its successor's; the lowest entry of
    // all has none below it.
    const bool lowest = j == 0 && i == 0;
    return Sample{v, 1, haveSucc && !lowest ? succ.Width + succ.Delta - 1 : 0};
  };
  // An entry merges into its right neighbour while the merged entry stays within the
  // invariant over every rank it covers.
  size_t w = summary_.size() - 1;
  Sample x = next();
  double before = n - x.Width;  // width below x
  while (i > 0 || j > 0) {
    const Sample c = next();
    const double beforeC = before - c.Width;
    const double width = c.Width + x.Width;
    if (width + x.Delta <= LeastInvariant(targets, count, n, epsilon, beforeC, beforeC + width + x.Delta)) {
      x.Width = width;
    } else {
      out[w--] = x;
      x = c;
    }
    before = beforeC;
  }
  out[w] = x;
  summary_.erase(summary_.begin(), summary_.begin() + static_cast<std::ptrdiff_t>(w));
  n_ = n;
  buf_.clear();
}

void Stream::Flush() {
  if (!sorted_) {
    detail::SortValues(buf_);
    sorted_ = true;
  }
  // Merge the sorted buffer into the summary; an equal value goes behind the entries present.
  scratch_.clear();
  scratch_.reserve(summary_.size() + buf_.size());
  size_t i = 0;
  for (double v : buf_) {
    while (i < summary_.size() && summary_[i].Value <= v) scratch_.push_back(summary_[i++]);
    double delta = 0;
    // Between two entries the new value's highest rank is its successor's.
    if (i < summary_.size() && !scratch_.empty()) delta = summary_[i].Width + summary_[i].Delta - 1;
    scratch_.push_back(Sample{v, 1, delta});
    n_ += 1;
  }
  while (i < summary_.size()) scratch_.push_back(summary_[i++]);
  summary_.swap(scratch_);
  buf_.clear();
}

double Stream::QuerySummary(double q) const {
  const double qn = q * n_;
  const double t = qn + Invariant(qn) / 2;
  double r = 0;  // width below p
  const Sample* p = &summary_.front();
  for (size_t k = 1; k < summary_.size(); ++k) {
    const Sample& c = summary_[k];
    r += p->Width;
    if (r + c.Width + c.Delta > t) return p->Value;
    p = &c;
  }
  return p->Value;
}

double Stream::Query(double q) {
  if (!summary_.empty()) {
    if (!buf_.empty()) Flush();
    return QuerySummary(q);
  }
  if (buf_.empty()) return 0;
  const double k = static_cast<double>(buf_.size()) * q;
  size_t i = 0;
  if (k >= static_cast<double>(buf_.size())) {
    i = buf_.size() - 1;
  } else if (k > 0) {
    i = static_cast<size_t>(k);
    if (i > 0) --i;
  }
  if (!sorted_) {
    detail::SortValues(buf_);
    sorted_ = true;
  }
  return buf_[i];
}

void Stream::Reset() {
  n_ = 0;
  summary_.clear();
  buf_.clear();
  if (summary_.capacity() > kKeptOnReset) std::vector<Sample>().swap(summary_);
  if (scratch_.capacity() > kKeptOnReset) std::vector<Sample>().swap(scratch_);
  if (buf_.capacity() > kKeptOnReset) {
    std::vector<double>().swap(buf_);
    buf_.reserve(kKeptOnReset);
  }
}

}  // namespace qz::quantile
