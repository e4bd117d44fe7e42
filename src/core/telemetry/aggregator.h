// The metric model: a Sample is one batch of points of one host and one second; the senders
// flatten it into Observations. Plus the two text functions that make free text safe for a
// metric name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/ts.h"

namespace qz::aggregator {

inline constexpr uint8_t SpecimenCount = 'c';       // a count for the interval
inline constexpr uint8_t SpecimenCumulative = 'd';  // a cumulative counter
inline constexpr uint8_t SpecimenGauge = 'g';       // a gauge
inline constexpr uint8_t SpecimenTimer = 't';       // a duration in nanoseconds

struct Specimen {
  std::string Name;  // equal to its key in Sample::Points
  double Value = 0;
  uint8_t Type = SpecimenGauge;
  bool operator==(const Specimen&) const = default;
};

struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;  // always 0 in this agent
  bool operator==(const Observation&) const = default;
};

struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp;
  std::map<std::string, Specimen> Points;

  // Adds (or replaces) one point, keyed by its name.
  void Add(std::string name, double value, uint8_t type);
  // One observation per point, each with the sample's host and second.
  std::vector<Observation> GetObservations() const;
};

// Reduces free text to one metric-name component, byte by byte: [a-z0-9?] copied, [A-Z]
// lowered, any other byte one "_" unless the output is empty or already ends in "_".
std::string ScrubMetricNameComponent(std::string_view s);
// The same into a caller's buffer (replacing its text; a warm buffer allocates nothing).
void ScrubMetricNameComponentInto(std::string_view in, std::string& out);
// Replaces every run of decimal digits by one "?".
std::string DigestNumbers(std::string_view s);
// The same in place.
void DigestNumbersInPlace(std::string& s);

}  // namespace qz::aggregator
