// The query-event fan-out: one task copies every event of the shared input queue to each of
// its outputs in order, waiting on the blocking outputs and skipping a full dropping output.
#pragma once

#include <memory>
#include <vector>

#include "core/kit/chan.h"
#include "cql/query.h"

namespace qz::queryagent {

using EventChan = core::Chan<query::EventPtr>;

// Makes blocking + dropping outputs of the given capacity (blocking ones first), starts the
// copying task and returns the outputs. The task closes every output once the input is closed
// and drained. Negative counts count as zero.
std::vector<std::shared_ptr<EventChan>> FanOut(std::shared_ptr<EventChan> in, size_t capacity, int blocking,
                                               int dropping);

// The copying loop itself, on the calling thread: outputs [0, blocking) wait while full, the
// rest drop. Returns after closing the outputs.
void RunFanOut(EventChan& in, const std::vector<std::shared_ptr<EventChan>>& outs, size_t blocking);

}  // namespace qz::queryagent
