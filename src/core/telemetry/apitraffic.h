// The API traffic sampler: once a tick, the API clients' cumulative counters as one metric
// Sample, so that the agent's own use of the API shows up among its metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/telemetry/aggregator.h"
#include "core/kit/chan.h"
#include "core/polytick/polytick.h"

namespace qz::sys {

// Totals over every API client since the process started.
struct ApiTraffic {
  uint64_t requests = 0;
  uint64_t bytesSent = 0;
  std::map<std::string, uint64_t> bytesByGroup;  // first path segment -> bytes
};

struct ApiTrafficHooks {
  std::function<ApiTraffic()> getStats;  // GetStats of the API client module
  std::function<void()> ok;              // Ok of the task's check-in handle
};

// For each tick: reads the totals and sends one Sample for the host and the tick's second on
// `out` (waiting while it is full), then calls ok. Returns when the tick queue closes.
void GetApiTraffic(core::Chan<aggregator::Sample>& out, uint64_t hostId, const std::string& agentName,
                   polytick::TickChan& ticks, const ApiTrafficHooks& hooks);

}  // namespace qz::sys
