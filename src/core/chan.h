// Chan<T>: the project's bounded, closable FIFO queue (Go channel semantics without panics).
// Capacity 0 is a rendezvous: Send returns once a receiver has taken the item.
// Send after Close is refused (returns false); receivers drain what is left, then see the close.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/profhooks.h"

namespace qz::core {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class RecvStatus { kItem, kEmpty, kClosed };
enum class SendStatus { kSent, kFull, kClosed };

namespace detail {

// A waiter shared by one Select across the channels it watches.
struct SelectWaiter {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    {
      std::lock_guard<std::mutex> g(m);
      fired = true;
    }
    cv.notify_one();
  }
};

}  // namespace detail

template <class T>
struct TryRecvResult {
  RecvStatus status;
  std::optional<T> item;
};

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  // A buffered channel that also counts as full once the queued items weigh maxWeight or more
  // (an item is accepted whenever the total is below it).
  Chan(size_t capacity, size_t maxWeight, std::function<size_t(const T&)> weigh)
      : cap_(capacity), maxWeight_(maxWeight), weigh_(std::move(weigh)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return cap_; }
  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }
  bool IsClosed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

  // Waits while full. False when the channel is (or becomes) closed before the item is accepted.
  bool Send(T v) { return SendImpl(std::move(v), nullptr); }

  // Like Send, but gives up at the deadline (false, item dropped).
  bool SendUntil(T v, SteadyTime deadline) { return SendImpl(std::move(v), &deadline); }
  template <class Rep, class Period>
  bool SendFor(T v, std::chrono::duration<Rep, Period> d) {
    return SendUntil(std::move(v), std::chrono::steady_clock::now() + d);
  }

  // Never waits.
  SendStatus TrySend(T v) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return SendStatus::kClosed;
    if (cap_ == 0) {
      if (!q_.empty() || (waitingRecv_ + selectors_.size()) == 0) return SendStatus::kFull;
    } else if (q_.size() >= cap_ || OverweightLocked()) {
      return SendStatus::kFull;
    }
    PushLocked(std::move(v));
    ++pushed_;
    NotifyItemLocked();
    return SendStatus::kSent;
  }

  // Waits for an item; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> l(mu_);
    ++waitingRecv_;
    WakeSendersLocked();
    if (q_.empty() && !closed_) {
      prof::hooks::BlockWait bw;
      notEmpty_.wait(l, [&] { return !q_.empty() || closed_; });
    }
    --waitingRecv_;
    return PopLocked();
  }

  // Waits for an item until the deadline: kItem with the item, kEmpty at the deadline, kClosed.
  TryRecvResult<T> RecvUntil(SteadyTime deadline) {
    std::unique_lock<std::mutex> l(mu_);
    ++waitingRecv_;
    WakeSendersLocked();
    bool ready = !q_.empty() || closed_;
    if (!ready) {
      prof::hooks::BlockWait bw;
      ready = notEmpty_.wait_until(l, deadline, [&] { return !q_.empty() || closed_; });
    }
    --waitingRecv_;
    if (!ready) return {RecvStatus::kEmpty, std::nullopt};
    auto item = PopLocked();
    if (!item) return {RecvStatus::kClosed, std::nullopt};
    return {RecvStatus::kItem, std::move(item)};
  }
  template <class Rep, class Period>
  TryRecvResult<T> RecvFor(std::chrono::duration<Rep, Period> d) {
    return RecvUntil(std::chrono::steady_clock::now() + d);
  }

  // Batch receive: appends up to max items to out under one lock. kItem when at least one was
  // appended; kClosed once the channel is closed and drained (nothing appended). RecvBatch waits
  // for the first item; RecvBatchUntil gives up at the deadline (kEmpty); TryRecvBatch never
  // waits (kEmpty when nothing is queued).
  RecvStatus RecvBatch(std::vector<T>& out, size_t max) { return RecvBatchImpl(out, max, nullptr, true); }
  RecvStatus RecvBatchUntil(std::vector<T>& out, size_t max, SteadyTime deadline) {
    return RecvBatchImpl(out, max, &deadline, true);
  }
  RecvStatus TryRecvBatch(std::vector<T>& out, size_t max) { return RecvBatchImpl(out, max, nullptr, false); }

  // Never waits.
  TryRecvResult<T> TryRecv() {
    std::unique_lock<std::mutex> l(mu_);
    if (q_.empty()) return {closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty, std::nullopt};
    return {RecvStatus::kItem, PopLocked()};
  }

  // Closes the channel and wakes every waiter. Closing twice is harmless.
  void Close() {
    std::vector<std::shared_ptr<detail::SelectWaiter>> sel;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return;
      closed_ = true;
      sel = selectors_;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    for (auto& w : sel) w->Fire();
  }

  // Select support.
  void AddSelector(const std::shared_ptr<detail::SelectWaiter>& w) {
    std::lock_guard<std::mutex> g(mu_);
    selectors_.push_back(w);
    WakeSendersLocked();
  }
  void RemoveSelector(const std::shared_ptr<detail::SelectWaiter>& w) {
    std::lock_guard<std::mutex> g(mu_);
    selectors_.erase(std::remove(selectors_.begin(), selectors_.end(), w), selectors_.end());
  }

 private:
  bool SendImpl(T v, const SteadyTime* deadline) {
    std::unique_lock<std::mutex> l(mu_);
    size_t room = cap_ == 0 ? 1 : cap_;
    auto canPut = [&] { return closed_ || (q_.size() < room && !OverweightLocked()); };
    if (!canPut()) {
      prof::hooks::BlockWait bw;
      ++waitingSend_;
      bool ok = true;
      if (deadline) {
        ok = notFull_.wait_until(l, *deadline, canPut);
      } else {
        notFull_.wait(l, canPut);
      }
      --waitingSend_;
      if (!ok) return false;
    }
    if (closed_) return false;
    PushLocked(std::move(v));
    uint64_t id = ++pushed_;
    NotifyItemLocked();
    if (cap_ != 0) return true;
    // Rendezvous: wait until a receiver took this item.
    auto taken = [&] { return taken_ >= id || closed_; };
    prof::hooks::BlockWait bw;
    ++waitingSend_;
    bool done = deadline ? notFull_.wait_until(l, *deadline, taken) : (notFull_.wait(l, taken), true);
    --waitingSend_;
    if (taken_ >= id) return true;
    // Closed or timed out before anyone took it: withdraw the item (it is the only one queued).
    (void)done;
    if (!q_.empty()) {
      q_.pop_back();
      --pushed_;
      if (!weights_.empty()) {
        weight_ -= weights_.back();
        weights_.pop_back();
      }
    }
    WakeSendersLocked();
    return false;
  }

  RecvStatus RecvBatchImpl(std::vector<T>& out, size_t max, const SteadyTime* deadline, bool wait) {
    std::unique_lock<std::mutex> l(mu_);
    if (max == 0) return closed_ && q_.empty() ? RecvStatus::kClosed : RecvStatus::kEmpty;
    if (q_.empty() && !closed_) {
      if (!wait) return RecvStatus::kEmpty;
      prof::hooks::BlockWait bw;
      ++waitingRecv_;
      WakeSendersLocked();
      auto ready = [&] { return !q_.empty() || closed_; };
      bool ok = true;
      if (deadline) {
        ok = notEmpty_.wait_until(l, *deadline, ready);
      } else {
        notEmpty_.wait(l, ready);
      }
      --waitingRecv_;
      if (!ok) return RecvStatus::kEmpty;
    }
    if (q_.empty()) return RecvStatus::kClosed;
    size_t n = std::min(max, q_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
      DropWeightLocked();
    }
    taken_ += n;
    WakeSendersLocked();
    return RecvStatus::kItem;
  }

  bool OverweightLocked() const { return weigh_ && weight_ >= maxWeight_; }
  void PushLocked(T&& v) {
    if (weigh_) {
      size_t w = weigh_(v);
      weights_.push_back(w);
      weight_ += w;
    }
    q_.push_back(std::move(v));
  }
  void DropWeightLocked() {
    if (weights_.empty()) return;
    weight_ -= weights_.front();
    weights_.pop_front();
  }

  void WakeSendersLocked() {
    if (waitingSend_ != 0) notFull_.notify_all();
  }

  void NotifyItemLocked() {
    if (waitingRecv_ != 0) notEmpty_.notify_one();
    for (auto& w : selectors_) w->Fire();
  }

  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    DropWeightLocked();
    ++taken_;
    WakeSendersLocked();
    return v;
  }

  const size_t cap_;
  const size_t maxWeight_ = 0;
  const std::function<size_t(const T&)> weigh_;
  std::deque<size_t> weights_;
  size_t weight_ = 0;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> q_;
  bool closed_ = false;
  size_t waitingRecv_ = 0;
  size_t waitingSend_ = 0;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  std::vector<std::shared_ptr<detail::SelectWaiter>> selectors_;
};

// Select over receive sides. Build it once, then call Wait() repeatedly:
//   Select sel;
//   sel.Recv(a, [&](std::optional<int> v) { ... });   // nullopt: `a` is closed (reported once)
//   sel.Recv(b, [&](std::optional<Msg> v) { ... });
//   int i = sel.WaitUntil(deadline);                    // case index, kTimeout or kAllClosed
// Each call starts looking at the case after the one served last, so no ready input starves.
class Select {
 public:
  static constexpr int kTimeout = -1;
  static constexpr int kAllClosed = -2;

  Select() : waiter_(std::make_shared<detail::SelectWaiter>()) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select() {
    for (auto& c : cases_) c.detach();
  }

  template <class T, class F>
  Select& Recv(Chan<T>& ch, F&& handler) {
    Case c;
    c.tryRun = [&ch, h = std::forward<F>(handler)]() mutable -> RecvStatus {
      auto r = ch.TryRecv();
      if (r.status == RecvStatus::kItem) h(std::move(r.item));
      if (r.status == RecvStatus::kClosed) h(std::optional<T>());
      return r.status;
    };
    auto w = waiter_;
    ch.AddSelector(w);
    c.detach = [&ch, w] { ch.RemoveSelector(w); };
    cases_.push_back(std::move(c));
    return *this;
  }

  int Wait() { return WaitImpl(nullptr); }
  int WaitUntil(SteadyTime deadline) { return WaitImpl(&deadline); }
  template <class Rep, class Period>
  int WaitFor(std::chrono::duration<Rep, Period> d) {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }
  // Serves one ready case if any, without waiting; kTimeout when none is ready.
  int Poll() {
    int r = TryOnce();
    return r;
  }

 private:
  struct Case {
    std::function<RecvStatus()> tryRun;
    std::function<void()> detach;
    bool closed = false;
  };

  int TryOnce() {
    size_t n = cases_.size();
    bool anyOpen = false;
    for (size_t k = 0; k < n; ++k) {
      size_t i = (next_ + k) % n;
      Case& c = cases_[i];
      if (c.closed) continue;
      anyOpen = true;
      RecvStatus s = c.tryRun();
      if (s == RecvStatus::kEmpty) continue;
      if (s == RecvStatus::kClosed) {
        c.closed = true;
        c.detach();
      }
      next_ = (i + 1) % n;
      return static_cast<int>(i);
    }
    return anyOpen ? kTimeout : kAllClosed;
  }

  int WaitImpl(const SteadyTime* deadline) {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(waiter_->m);
        waiter_->fired = false;
      }
      int r = TryOnce();
      if (r != kTimeout) return r;
      prof::hooks::BlockWait bw;
      std::unique_lock<std::mutex> l(waiter_->m);
      if (deadline) {
        if (!waiter_->cv.wait_until(l, *deadline, [&] { return waiter_->fired; })) {
          l.unlock();
          return TryOnce();
        }
      } else {
        waiter_->cv.wait(l, [&] { return waiter_->fired; });
      }
    }
  }

  std::shared_ptr<detail::SelectWaiter> waiter_;
  std::vector<Case> cases_;
  size_t next_ = 0;
};

}  // namespace qz::core
