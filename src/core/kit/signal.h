// Signal: a close-once broadcast. WaitGroup: waits for a count of tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/kit/profhooks.h"

namespace qz::core {

class Signal {
 public:
  // Closes the signal; true for the call that closed it.
  bool Close() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (closed_) return false;
      // Changed under m_, so a waiter cannot find the signal open, miss the notification and then
      // sleep for good.
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool IsClosed() const {
    std::lock_guard<std::mutex> g(m_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock<std::mutex> l(m_);
    if (closed_) return;
    // Built only once a wait is certain, so an already closed signal records nothing. Declared
    // after the lock, it is destroyed first: the time is recorded with m_ still held.
    prof::hooks::BlockWait bw;
    cv_.wait(l, [&] { return closed_; });
  }
  // True when the signal closed within the time.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> l(m_);
    if (closed_) return true;
    prof::hooks::BlockWait bw;
    return cv_.wait_for(l, d, [&] { return closed_; });
  }
  bool WaitUntil(std::chrono::steady_clock::time_point t) const {
    std::unique_lock<std::mutex> l(m_);
    if (closed_) return true;
    prof::hooks::BlockWait bw;
    // Gives the predicate's last value, so a close that coincides with the deadline still counts
    // as closed.
    return cv_.wait_until(l, t, [&] { return closed_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

class WaitGroup {
 public:
  // After Add(2), two Done calls take the count 2, 1, 0, and the second wakes the waiters.
  // Notifying under m_ means that cv_ is no longer in use here when a waiter gets to return.
  void Add(int64_t n = 1) {
    std::lock_guard<std::mutex> g(m_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() const {
    std::unique_lock<std::mutex> l(m_);
    // A group nothing was added to does not wait, so Add must come before the Wait meant to cover
    // it.
    if (count_ <= 0) return;
    prof::hooks::BlockWait bw;
    cv_.wait(l, [&] { return count_ <= 0; });
  }
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> l(m_);
    if (count_ <= 0) return true;
    prof::hooks::BlockWait bw;
    return cv_.wait_for(l, d, [&] { return count_ <= 0; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace qz::core
