#include "capture/handoff.h"

namespace qz::sniffer {

namespace detail {
DeferState& ThisThreadDefer() {
  static thread_local DeferState s;
  return s;
}
}  // namespace detail

void FlushDeferred() {
  std::vector<DeferredFlush*>& pending = detail::ThisThreadDefer().pending;
  // Each holder takes itself off the list as it flushes.
  while (!pending.empty()) pending.front()->Flush();
}

void DeferredBatch::Close() {
  if (!open_) return;
  open_ = false;
  if (--detail::t_deferDepth == 0) FlushDeferred();
}

DeferredBatch::~DeferredBatch() {
  try {
    Close();
  } catch (...) {
  }
}

}  // namespace qz::sniffer
