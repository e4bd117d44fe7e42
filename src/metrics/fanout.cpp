#include "metrics/fanout.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/kit/task.h"
#include "cql/digesting.h"
#include "cql/event.h"

namespace qz::queryagent {

namespace {
// Events taken from the input under one lock: half its capacity, where a gathering receive
// stops waiting.
constexpr size_t kBatch = 512;
// Time a batch may take to fill: a busy decoder then wakes the fan-out about once per batch.
// Long enough for a full batch at a few hundred thousand packets a second, so that the
// fan-out, the metrics, the sampling and the outcome tracker each wake about once per 512
// events (a wake costs several microseconds on a virtual machine); short beside the
// one-second metrics.
constexpr std::chrono::microseconds kGather(4000);
}  // namespace

void RunFanOut(EventChan& in, const std::vector<std::shared_ptr<EventChan>>& outs, size_t blocking) {
  std::vector<query::EventPtr> batch;
  batch.reserve(kBatch);
  blocking = std::min(blocking, outs.size());
  // One event to every output in order, waiting on the blocking ones.
  auto offer = [&](const query::EventPtr& ev) {
    for (size_t i = 0; i < outs.size(); ++i) {
      if (i < blocking) {
        outs[i]->Send(ev);
      } else if (outs[i]->TrySend(ev) == core::SendStatus::kFull) {
        log::Debugf("Fanout did not write to channel!");
      }
    }
  };
  for (;;) {
    batch.clear();
    if (in.RecvBatchGather(batch, kBatch, kGather) == core::RecvStatus::kClosed) break;
    // Events the decoder left undigested are finished here, off the capture thread; those
    // without a digest go no further, as the decoder would not have sent them.
    cstar::FinishDigests(batch);
    size_t pos = 0;
    while (pos < batch.size()) {
      // The events every blocking output has room for go out as ranges, one lock per output:
      // no output waits, so this is what the event-by-event copying would deliver. Only the
      // fan-out sends, so the room seen here is still there when the range is sent.
      size_t m = batch.size() - pos;
      for (size_t i = 0; i < blocking; ++i) m = std::min(m, outs[i]->Room());
      if (m == 0) {
        offer(batch[pos++]);  // a blocking output is full (or closed)
        continue;
      }
      const auto first = batch.begin() + static_cast<std::ptrdiff_t>(pos);
      const auto last = first + static_cast<std::ptrdiff_t>(m);
      for (size_t i = 0; i < outs.size(); ++i) {
        // The last output takes the fan-out's own references (those it accepts): one counter
        // increment and decrement less per event.
        const size_t sent = i + 1 == outs.size()
                                ? outs[i]->TrySendRange(std::make_move_iterator(first), std::make_move_iterator(last))
                                : outs[i]->TrySendRange(first, last);
        if (i < blocking) {
          for (auto it = first + static_cast<std::ptrdiff_t>(sent); it != last; ++it) outs[i]->Send(*it);
        } else {
          for (size_t k = sent; k < m; ++k) log::Debugf("Fanout did not write to channel!");
        }
      }
      pos += m;
    }
  }
  for (auto& o : outs) o->Close();
}

std::vector<std::shared_ptr<EventChan>> FanOut(std::shared_ptr<EventChan> in, size_t capacity, int blocking,
                                               int dropping) {
  if (blocking < 0) blocking = 0;
  if (dropping < 0) dropping = 0;
  std::vector<std::shared_ptr<EventChan>> outs;
  for (int i = 0; i < blocking + dropping; ++i) outs.push_back(std::make_shared<EventChan>(capacity));
  core::Go("FanOut", [in = std::move(in), outs, blocking] { RunFanOut(*in, outs, static_cast<size_t>(blocking)); });
  return outs;
}

}  // namespace qz::queryagent
