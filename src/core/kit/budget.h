// ByteBudget: one bound in bytes shared by many holders (the packet copies queued for all
// decoding tasks, say). A taker waits while the bound is reached; whoever lets go of bytes wakes
// it. One item larger than the whole bound is let in when nothing else is held, so a taker never
// waits for ever.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/kit/profhooks.h"

namespace qz::core {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n bytes when they fit; never waits.
  bool TryTake(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used != 0 && used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel, std::memory_order_relaxed));
    NotePeak(used + n);
    return true;
  }

  // Takes n bytes, waiting while they do not fit.
  void Take(size_t n) {
    if (TryTake(n)) return;
    std::unique_lock<std::mutex> l(mu_);
    waits_.fetch_add(1, std::memory_order_relaxed);
    prof::hooks::BlockWait bw;
    waiting_.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // before the look at used_, see Give
    cv_.wait(l, [&] { return TryTake(n); });
    waiting_.fetch_sub(1);
  }

  void Give(size_t n) {
    // Both seq_cst: with the taker's fence, either it sees these bytes back or this sees it wait.
    used_.fetch_sub(n);
    if (waiting_.load() != 0) {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    }
  }

  size_t Limit() const { return limit_; }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  // The most bytes held at once, and how many takes had to wait.
  size_t Peak() const { return peak_.load(std::memory_order_relaxed); }
  uint64_t Waits() const { return waits_.load(std::memory_order_relaxed); }

 private:
  void NotePeak(size_t v) {
    size_t p = peak_.load(std::memory_order_relaxed);
    while (v > p && !peak_.compare_exchange_weak(p, v, std::memory_order_relaxed)) {
    }
  }

  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<uint64_t> waits_{0};
  std::atomic<uint32_t> waiting_{0};  // takers asleep, or about to be
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace qz::core
