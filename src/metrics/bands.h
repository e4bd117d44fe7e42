// The latency band histogram: per interval, how many queries fell into each band, written as
// "host.totals.queries.latency.band_<lower>_<upper>.count" points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/telemetry/aggregator.h"
#include "core/kit/clock.h"

namespace qz::queryagent {

struct Band {
  uint64_t count = 0;
  int64_t maxNs = 0;    // upper bound, inclusive
  std::string unitStr;  // the bound as written in names ("100us")
};

class Histogram {
 public:
  // Bands in ascending order; an open top band (unit text maxUnit) is appended. The unit texts
  // are left-filled with zeros to the longest of padLen and the bands' unit texts.
  Histogram(size_t padLen, const std::string& minUnit, const std::string& maxUnit, std::vector<Band> bands);

  // Counts one query: nothing at 1 us or below, else the first band whose bound holds it.
  void Inc(core::Duration latency);
  // One count point per band, zeros included.
  void AddSpecimen(aggregator::Sample& s) const;
  void Reset();

  const std::vector<Band>& Bands() const { return bands_; }
  const std::vector<std::string>& PointNames() const { return names_; }

 private:
  std::string padding_;
  std::vector<Band> bands_;
  std::vector<std::string> names_;
};

// The per-query metrics' histogram: twelve bands from 100 us to 1 s, then the open top.
Histogram NewLatencyHistogram();

}  // namespace qz::queryagent
