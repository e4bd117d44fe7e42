// Sends put off while a capture thread delivers one batch of packets (a run of file records, or
// what one read of a live capture brought).
//
// A decoder on the capture thread hands its events over one send at a time; while the capture
// loop delivers a batch (DeferredBatch, see pcap.cpp) a DeferredSends keeps them instead and
// sends them in one SendRange: when it holds kDeferredMax items, when items for another channel
// come, before the thread sends anything else that could wait (FlushDeferred), and when the
// batch is delivered, before the loop waits for the next one, stops or ends. Outside a batch
// (decoding tasks, other threads) every send goes out at once.
// Items keep their order; a channel closed meanwhile refuses them as it would a direct send.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include "core/kit/chan.h"

namespace qz::sniffer {

// Something holding put-off sends of this thread.
class DeferredFlush {
 public:
  virtual void Flush() = 0;

 protected:
  ~DeferredFlush() = default;
};

namespace detail {
struct DeferState {
  std::vector<DeferredFlush*> pending;  // holders with items, in the order they got them
};
DeferState& ThisThreadDefer();
inline thread_local int t_deferDepth = 0;  // open DeferredBatch scopes of this thread
}  // namespace detail

// True while this thread delivers a batch: sends may be put off until its end.
inline bool SendsDeferred() { return detail::t_deferDepth > 0; }

// Sends everything this thread put off, in order. Cheap when nothing is.
void FlushDeferred();

// The delivery of one batch: sends of this thread are put off until Close (the destructor
// closes too, and swallows a failure, for a scope left by an exception).
class DeferredBatch {
 public:
  DeferredBatch() { ++detail::t_deferDepth; }
  DeferredBatch(const DeferredBatch&) = delete;
  DeferredBatch& operator=(const DeferredBatch&) = delete;
  ~DeferredBatch();
  // Ends the scope and flushes (the outermost one): may throw what a send throws.
  void Close();

 private:
  bool open_ = true;
};

// Items put off at most, per holder.
inline constexpr size_t kDeferredMax = 64;

// The put-off sends of one thread to one channel at a time (one per thread and item type).
template <class T>
class DeferredSends final : public DeferredFlush {
 public:
  DeferredSends() = default;
  DeferredSends(const DeferredSends&) = delete;
  DeferredSends& operator=(const DeferredSends&) = delete;

  // Moves the items to ch (waiting for room as SendRange does), or keeps them while the thread
  // delivers a batch. Leaves `items` with moved-from values.
  void Send(const std::shared_ptr<core::Chan<T>>& ch, std::vector<T>& items) {
    if (items.empty()) return;
    if (!SendsDeferred()) {
      if (!items_.empty()) Flush();
      (void)ch->SendRange(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      return;
    }
    if (!items_.empty() && ch_ != ch) Flush();
    if (items_.empty()) {
      ch_ = ch;
      detail::ThisThreadDefer().pending.push_back(this);
    }
    for (T& v : items) items_.push_back(std::move(v));
    if (items_.size() >= kDeferredMax) Flush();
  }

  void Flush() override {
    std::vector<DeferredFlush*>& pending = detail::ThisThreadDefer().pending;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (*it == this) {
        pending.erase(it);
        break;
      }
    }
    if (items_.empty()) return;
    std::shared_ptr<core::Chan<T>> ch = std::move(ch_);
    struct Clear {
      std::vector<T>& v;
      ~Clear() { v.clear(); }
    } clear{items_};
    (void)ch->SendRange(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  }

  size_t Held() const { return items_.size(); }

 private:
  std::shared_ptr<core::Chan<T>> ch_;
  std::vector<T> items_;
};

}  // namespace qz::sniffer
