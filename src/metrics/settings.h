// Process-wide settings of the metrics and sampling side, written once by the entry point and
// the start-up before any task runs, read without locks afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/kit/clock.h"

namespace qz::queryagent {

struct Settings {
  // Program component of the agent's own metric names ("agents.<ProgramName>.").
  std::string ProgramName = "qz_cstar_query";
  // Database-type component of the per-query metric names.
  std::string DbType = "cstar";
  // Name of the metrics agent the link dials (its socket directory is "<name>_<host id>"); each
  // agent sets its own peer's name at start.
  std::string MetricsAgentName = "queryagent";
  // Per-second counts are multiplied by this to make up for connection subsampling.
  int64_t SubsampleScale = 1;
  // Events longer than this (and not cursor operations) are counted in the latency bands.
  core::Duration LatencyHistogramThreshold = core::Duration(-1);
  // Stops digesting a tag name whose distinct-value rate is too high.
  std::function<void(const std::string&)> TagBlacklistHook;
};

// The one instance. Tests may change it; nothing else does after start-up.
Settings& GlobalSettings();

}  // namespace qz::queryagent
