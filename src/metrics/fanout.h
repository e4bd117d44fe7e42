// The query-event fan-out: one task copies every event of the shared input queue to each of
// its outputs in order, waiting on the blocking outputs and skipping a full dropping output.
#pragma once

#include <memory>
#include <vector>

#include "core/kit/chan.h"
#include "cql/event.h"
#include "cql/query.h"

namespace qz::queryagent {

using EventChan = core::Chan<query::EventPtr>;

// Gives each event of a batch taken from an output to `use` (null ones skipped), then lets go
// of them all; leaves the batch empty. The events were written on other cores: each one's lines
// are fetched a few events ahead of its use, and its counts' line, for the release's write,
// ahead of its release. The releases come after the whole batch, by when the other outputs'
// readers are mostly done with the same events and no longer pull at that line.
template <class F>
void ConsumeBatch(std::vector<query::EventPtr>& batch, F&& use) {
  constexpr size_t kAhead = 4;
  const size_t n = batch.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n && batch[i + kAhead]) cstar::PrefetchEvent(batch[i + kAhead].get());
    if (batch[i]) use(*batch[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n && batch[i + 2 * kAhead]) cstar::PrefetchRelease(batch[i + 2 * kAhead].get());
    batch[i].reset();
  }
  batch.clear();
}

// Makes blocking + dropping outputs of the given capacity (blocking ones first), starts the
// copying task and returns the outputs. The task closes every output once the input is closed
// and drained. Negative counts count as zero.
std::vector<std::shared_ptr<EventChan>> FanOut(std::shared_ptr<EventChan> in, size_t capacity, int blocking,
                                               int dropping);

// The copying loop itself, on the calling thread: outputs [0, blocking) wait while full, the
// rest drop. Returns after closing the outputs.
void RunFanOut(EventChan& in, const std::vector<std::shared_ptr<EventChan>>& outs, size_t blocking);

}  // namespace qz::queryagent
