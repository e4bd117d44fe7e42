#include "metrics/fanout.h"

#include "core/log.h"
#include "core/task.h"

namespace qz::queryagent {

namespace {
// Events taken from the input under one lock.
constexpr size_t kBatch = 128;
// Time a batch may take to fill once its first event is in: a busy decoder then wakes the
// fan-out about once per batch.
constexpr std::chrono::microseconds kGather(200);
}  // namespace

void RunFanOut(EventChan& in, const std::vector<std::shared_ptr<EventChan>>& outs, size_t blocking) {
  std::vector<query::EventPtr> batch;
  batch.reserve(kBatch);
  for (;;) {
    batch.clear();
    if (in.RecvBatchGather(batch, kBatch, kGather) == core::RecvStatus::kClosed) break;
    for (auto& ev : batch) {
      for (size_t i = 0; i < outs.size(); ++i) {
        if (i < blocking) {
          outs[i]->Send(ev);
        } else if (outs[i]->TrySend(ev) == core::SendStatus::kFull) {
          log::Debugf("Fanout did not write to channel!");
        }
      }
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
