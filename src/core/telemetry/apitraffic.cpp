/*
 * Turns cumulative API counters into one sample per tick, until the tick queue closes or the
 * output refuses a sample. Totals go out under the agent's own prefix, and the growth since the
 * last report under a name shared by all agents.
 */
#include "core/telemetry/apitraffic.h"

#include "core/util/ts.h"

namespace qz::sys {

void GetApiTraffic(core::Chan<aggregator::Sample>& out, uint64_t hostId, const std::string& agentName,
                   polytick::TickChan& ticks, const ApiTrafficHooks& hooks) {
  const std::string prefix = "agents." + aggregator::ScrubMetricNameComponent(agentName) + ".api.";
  // Starting from 0 makes the first tick report the whole total so far as growth.
  uint64_t lastBytes = 0, lastRequests = 0;
  while (auto tick = ticks.Recv()) {
    ApiTraffic t = hooks.getStats ? hooks.getStats() : ApiTraffic{};
    aggregator::Sample s;
    s.Host = hostId;
    s.Timestamp = ts::FromTime(*tick);
    s.Add(prefix + "total.req_count", static_cast<double>(t.requests), aggregator::SpecimenCumulative);
    s.Add(prefix + "total.bytes_sent", static_cast<double>(t.bytesSent), aggregator::SpecimenCumulative);
    // Totals of 1000 then 1500 give a count of 500. An unchanged total adds no point, and the
    // comparison keeps the unsigned subtraction from wrapping.
    if (t.bytesSent > lastBytes) {
      s.Add("agents.all.api.total.bytes_sent", static_cast<double>(t.bytesSent - lastBytes), aggregator::SpecimenCount);
      lastBytes = t.bytesSent;
    }
    if (t.requests > lastRequests) {
      s.Add("agents.all.api.total.req_count", static_cast<double>(t.requests - lastRequests),
            aggregator::SpecimenCount);
      lastRequests = t.requests;
    }
    for (const auto& [group, bytes] : t.bytesByGroup) {
      s.Add(prefix + aggregator::ScrubMetricNameComponent(group) + ".bytes_sent", static_cast<double>(bytes),
            aggregator::SpecimenCumulative);
    }
    if (!out.Send(std::move(s))) return;
    if (hooks.ok) hooks.ok();
  }
}

}  // namespace qz::sys
