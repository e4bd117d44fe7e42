// Targeted quantile stream (CKMS): estimates chosen quantiles of an unbounded stream of values
// in bounded memory. Values are buffered 500 at a time and merged into a sorted summary whose
// entries keep (width, delta) within an invariant derived from the targets; a stream that has
// seen fewer than 500 values since its last reset answers exactly from its buffer.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace qz::quantile {

// One summary entry: Width observations ending at Value, with rank uncertainty Delta.
struct Sample {
  double Value = 0;
  double Width = 0;
  double Delta = 0;
  bool operator==(const Sample&) const = default;
};

class Stream {
 public:
  static constexpr size_t kBufferSize = 500;
  // Storage a reset keeps (values of the buffer, entries of the summary).
  static constexpr size_t kKeptOnReset = 64;

  // Targets strictly between 0 and 1; epsilon 0.01.
  explicit Stream(std::vector<double> targets);

  // Adds one observation (NaN is ignored: it has no rank). Inline, as every event inserts into
  // several streams; the flush of a full buffer is not.
  void Insert(double v) {
    if (std::isnan(v)) return;
    if (buf_.capacity() == 0) [[unlikely]] buf_.reserve(kKeptOnReset);
    buf_.push_back(v);
    sorted_ = false;
    if (buf_.size() >= kBufferSize) [[unlikely]] FlushFull();
  }
  // The estimate of the q-quantile (meant for a target); 0 for an empty stream.
  double Query(double q);
  // Replaces the error parameter.
  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }
  // Forgets every observation; targets and epsilon stay.
  void Reset();

  double Epsilon() const { return epsilon_; }
  // Total width merged into the summary.
  double Merged() const { return n_; }
  size_t Buffered() const { return buf_.size(); }
  size_t BufferCapacity() const { return buf_.capacity(); }
  const std::vector<Sample>& Summary() const { return summary_; }

 private:
  // Largest width + delta allowed for an entry at rank r.
  double Invariant(double r) const;
  void Flush();
  void FlushFull();  // Flush, then compress the summary
  double QuerySummary(double q) const;

  std::vector<double> targets_;
  double epsilon_ = 0.01;
  double n_ = 0;
  std::vector<Sample> summary_;
  std::vector<Sample> scratch_;
  std::vector<double> buf_;
  bool sorted_ = true;
};

inline Stream NewTargeted(std::vector<double> targets) { return Stream(std::move(targets)); }

namespace detail {
// Sorts values (no NaN) ascending, as std::sort would.
void SortValues(std::vector<double>& v);
}  // namespace detail

}  // namespace qz::quantile
