// Chan<T>: the project's bounded, closable FIFO queue (Go channel semantics without panics).
// Capacity 0 is a rendezvous: Send returns once a receiver has taken the item.
// Send after Close is refused (returns false); receivers drain what is left, then see the close.
//
// Hand-off cost: items live in a ring that grows to the capacity and is then reused, so a warm
// channel allocates nothing. A send wakes a receiver only when one waits and the queue was
// empty (a woken receiver that leaves items behind wakes the next waiting one), and fires a
// Select only while that Select is about to sleep; a busy receiver is never signalled. Wakes
// are decided under the lock and done once it is released (see Wakes).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/kit/profhooks.h"

namespace qz::core {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class RecvStatus { kItem, kEmpty, kClosed };
enum class SendStatus { kSent, kFull, kClosed };

namespace detail {

// A waiter shared by one Select across the channels it watches. `armed` is set while the
// Select looks for a ready case before sleeping; the first send that finds it set disarms it
// and fires, later sends leave the Select alone until it arms again.
struct SelectWaiter {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  std::atomic<bool> armed{false};
  void Fire() {
    {
      std::lock_guard<std::mutex> g(m);
      fired = true;
    }
    cv.notify_one();
  }
  // Called by a channel with an item for the Select; true when the Select is to be fired.
  bool Disarm() { return armed.load(std::memory_order_relaxed) && armed.exchange(false); }
};

// The queue of a channel: a ring of slots, first sized for at most 16 items (fewer when the
// channel holds fewer), doubled when full and never shrunk. The channel bounds its length.
template <class T>
class Ring {
 public:
  explicit Ring(size_t limit) : first_(RoundUp(std::min<size_t>(16, limit == 0 ? 1 : limit))) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    while (n_ > 0) pop_front();
    std::allocator<T>().deallocate(slots_, cap_);
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& front() { return slots_[head_]; }
  T& back() { return slots_[(head_ + n_ - 1) & (cap_ - 1)]; }

  void push_back(T&& v) {
    if (n_ == cap_) Grow();
    std::construct_at(&slots_[(head_ + n_) & (cap_ - 1)], std::move(v));
    ++n_;
  }
  void pop_front() {
    std::destroy_at(&slots_[head_]);
    head_ = (head_ + 1) & (cap_ - 1);
    --n_;
  }
  void pop_back() {
    --n_;
    std::destroy_at(&slots_[(head_ + n_) & (cap_ - 1)]);
  }
  void push_front(T&& v) {
    if (n_ == cap_) Grow();
    head_ = (head_ + cap_ - 1) & (cap_ - 1);
    std::construct_at(&slots_[head_], std::move(v));
    ++n_;
  }
  T& at(size_t i) { return slots_[(head_ + i) & (cap_ - 1)]; }
  // Item i goes to the front; those before it move back one place.
  void rotate_to_front(size_t i) {
    for (; i > 0; --i) std::swap(at(i), at(i - 1));
  }

 private:
  static size_t RoundUp(size_t n) {
    size_t c = 1;
    while (c < n) c <<= 1;
    return c;
  }
  void Grow() {
    const size_t cap = cap_ == 0 ? first_ : cap_ * 2;
    T* slots = std::allocator<T>().allocate(cap);
    for (size_t i = 0; i < n_; ++i) {
      T& from = slots_[(head_ + i) & (cap_ - 1)];
      std::construct_at(&slots[i], std::move(from));
      std::destroy_at(&from);
    }
    std::allocator<T>().deallocate(slots_, cap_);
    slots_ = slots;
    cap_ = cap;
    head_ = 0;
  }

  const size_t first_;  // slots of the first allocation, a power of two
  T* slots_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t n_ = 0;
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
  explicit Chan(size_t capacity = 0) : cap_(capacity), weights_(1), q_(capacity) {}
  // A buffered channel that also counts as full once the queued items weigh maxWeight or more
  // (an item is accepted whenever the total is below it).
  Chan(size_t capacity, size_t maxWeight, std::function<size_t(const T&)> weigh)
      : cap_(capacity), maxWeight_(maxWeight), weigh_(std::move(weigh)), weights_(capacity), q_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  // A wake done after its lock was released may still be under way.
  ~Chan() {
    while (waking_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  size_t Capacity() const { return cap_; }
  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }
  // Items a send could queue now without waiting: 0 when the channel is closed or a rendezvous,
  // else the free places (a weighed channel may take fewer). Only grows until someone sends.
  size_t Room() const {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || cap_ == 0 || OverweightLocked()) return 0;
    return cap_ - std::min(cap_, q_.size());
  }
  bool IsClosed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  // Receivers asleep in a receive or a gathering receive right now (for tests that need one
  // to wait before they send).
  size_t Receiving() const {
    std::lock_guard<std::mutex> g(mu_);
    return waitingRecv_ + gathering_;
  }
  // How many times a send or a receiver's hand-over woke a waiting receiver or fired a Select
  // (Close not counted).
  uint64_t Wakeups() const {
    std::lock_guard<std::mutex> g(mu_);
    return wakeups_;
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
    std::unique_lock<std::mutex> l = Lock();
    if (closed_) return SendStatus::kClosed;
    if (cap_ == 0) {
      if (!q_.empty() || (waitingRecv_ + selectors_.size()) == 0) return SendStatus::kFull;
    } else if (q_.size() >= cap_ || OverweightLocked()) {
      return SendStatus::kFull;
    }
    PushLocked(std::move(v));
    ++pushed_;
    Wakes w(*this);
    NotifyItemLocked(w);
    WakeAfter(l, w);
    return SendStatus::kSent;
  }

  // Batch send: the items of [first, last) in order under one lock, each put as Send puts it
  // (waiting while the channel is full; receivers are woken as by single sends). Returns how
  // many were accepted: fewer when the channel is (or becomes) closed, the rest refused.
  template <class It>
  size_t SendRange(It first, It last) {
    if (cap_ == 0) {
      size_t n = 0;
      for (; first != last && SendImpl(T(*first), nullptr); ++first) ++n;
      return n;
    }
    std::unique_lock<std::mutex> l = Lock();
    size_t n = 0;
    Wakes w(*this);
    if constexpr (std::sized_sentinel_for<It, It>) {
      // The items that fit go in at once: nobody sees the queue before the lock is released,
      // so one look at the waiters after them wakes what the single pushes would have woken.
      if (!closed_ && !weigh_ && q_.size() < cap_) {
        struct Notify {  // also when a copy throws: what went in is announced
          Chan& c;
          const size_t before;
          Wakes& w;
          ~Notify() { c.NotifyItemsLocked(before, w); }
        } notify{*this, q_.size(), w};
        const size_t k = std::min<size_t>(cap_ - notify.before, size_t(last - first));
        for (size_t i = 0; i < k; ++i, ++first) {
          q_.push_back(T(*first));
          ++pushed_;
          ++n;
        }
      }
    }
    auto canPut = [&] { return closed_ || (q_.size() < cap_ && !OverweightLocked()); };
    for (; first != last; ++first) {
      while (!canPut()) {
        if (w.Any()) {
          // The receivers hear of what is queued before this sender sleeps.
          WakeAfter(l, w);
          l.lock();
          continue;
        }
        prof::hooks::BlockWait bw;
        ++waitingSend_;
        notFull_.wait(l, canPut);
        --waitingSend_;
      }
      if (closed_) break;
      PushLocked(T(*first));
      ++pushed_;
      ++n;
      NotifyItemLocked(w);
    }
    WakeAfter(l, w);
    return n;
  }

  // Never waits: puts the items of [first, last) in order while there is room, as TrySend
  // would one by one under one lock. Returns how many were accepted (the rest are refused).
  template <class It>
  size_t TrySendRange(It first, It last) {
    if (cap_ == 0) {
      size_t n = 0;
      for (; first != last && TrySend(T(*first)) == SendStatus::kSent; ++first) ++n;
      return n;
    }
    std::unique_lock<std::mutex> l = Lock();
    size_t n = 0;
    Wakes w(*this);
    for (; first != last && !closed_ && q_.size() < cap_ && !OverweightLocked(); ++first) {
      PushLocked(T(*first));
      ++pushed_;
      ++n;
      NotifyItemLocked(w);
    }
    WakeAfter(l, w);
    return n;
  }

  // Urgent items, for a receiver that serves some items before others (a run queue). Both never
  // wait and end every gathering receive's wait at once. TrySendFirst puts v ahead of every
  // queued item; MoveFirst moves the first queued item for which pred holds to the front (false
  // when none does).
  SendStatus TrySendFirst(T v) {
    std::unique_lock<std::mutex> l = Lock();
    if (closed_) return SendStatus::kClosed;
    if (cap_ == 0 || q_.size() >= cap_ || OverweightLocked()) return SendStatus::kFull;
    if (weigh_) {
      size_t w = weigh_(v);
      weights_.push_front(size_t{w});
      weight_ += w;
    }
    q_.push_front(std::move(v));
    ++pushed_;
    Wakes w(*this);
    NotifyItemLocked(w);
    UrgentLocked(w);
    WakeAfter(l, w);
    return SendStatus::kSent;
  }
  template <class P>
  bool MoveFirst(P pred) {
    std::unique_lock<std::mutex> l = Lock();
    for (size_t i = 0; i < q_.size(); ++i) {
      if (!pred(std::as_const(q_.at(i)))) continue;
      q_.rotate_to_front(i);
      if (weigh_) weights_.rotate_to_front(i);
      Wakes w(*this);
      UrgentLocked(w);
      WakeAfter(l, w);
      return true;
    }
    return false;
  }
  // Ends every gathering receive's wait now: they take what is queued.
  void EndGathers() {
    std::unique_lock<std::mutex> l = Lock();
    Wakes w(*this);
    UrgentLocked(w);
    WakeAfter(l, w);
  }

  // Waits for an item; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> l = Lock();
    if (q_.empty() && !closed_) {
      prof::hooks::BlockWait bw;
      ++waitingRecv_;
      WakeSendersLocked();
      notEmpty_.wait(l, [&] { return !q_.empty() || closed_; });
      --waitingRecv_;
    }
    Wakes w(*this);
    std::optional<T> v = PopLocked(w);
    WakeAfter(l, w);
    return v;
  }

  // Waits for an item until the deadline: kItem with the item, kEmpty at the deadline, kClosed.
  TryRecvResult<T> RecvUntil(SteadyTime deadline) {
    std::unique_lock<std::mutex> l = Lock();
    if (q_.empty() && !closed_) {
      prof::hooks::BlockWait bw;
      ++waitingRecv_;
      WakeSendersLocked();
      bool ready = notEmpty_.wait_until(l, deadline, [&] { return !q_.empty() || closed_; });
      --waitingRecv_;
      if (!ready) return {RecvStatus::kEmpty, std::nullopt};
    }
    Wakes w(*this);
    auto item = PopLocked(w);
    WakeAfter(l, w);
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

  // RecvBatch for a receiver that takes many items: when fewer than max are queued it first lets
  // items gather for up to `gather` (cut short when the channel is half full, or closed) without
  // asking senders to wake it; when nothing came by then it waits as RecvBatch does, woken by
  // the first item. A sender faster than the receiver then never signals it, and a busy
  // receiver wakes about once per `gather`; the price is at most `gather` of added latency for
  // items that follow others. Same results as RecvBatch.
  RecvStatus RecvBatchGather(std::vector<T>& out, size_t max, std::chrono::nanoseconds gather) {
    return RecvBatchImpl(out, max, nullptr, true, gather);
  }

  // Never waits.
  TryRecvResult<T> TryRecv() {
    std::unique_lock<std::mutex> l = Lock();
    if (q_.empty()) return {closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty, std::nullopt};
    Wakes w(*this);
    std::optional<T> v = PopLocked(w);
    WakeAfter(l, w);
    return {RecvStatus::kItem, std::move(v)};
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
    gathered_.notify_all();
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
    std::unique_lock<std::mutex> l = Lock();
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
    Wakes w(*this);
    NotifyItemLocked(w);
    if (cap_ != 0) {
      WakeAfter(l, w);
      return true;
    }
    WakeLocked(w);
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

  RecvStatus RecvBatchImpl(std::vector<T>& out, size_t max, const SteadyTime* deadline, bool wait,
                           std::chrono::nanoseconds gather = std::chrono::nanoseconds(0)) {
    std::unique_lock<std::mutex> l = Lock();
    if (max == 0) return closed_ && q_.empty() ? RecvStatus::kClosed : RecvStatus::kEmpty;
    if (gather.count() > 0 && !closed_ && q_.size() < max) {
      // Not counted as waiting, so no send signals this, but the one that half fills the channel.
      prof::hooks::BlockWait bw;
      ++gathering_;
      gathered_.wait_for(l, gather,
                         [&] { return closed_ || urgent_ || q_.size() >= max || q_.size() >= HalfFull(); });
      --gathering_;
    }
    urgent_ = false;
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
    Wakes w(*this);
    TookLocked(w);
    WakeAfter(l, w);
    return RecvStatus::kItem;
  }

  bool OverweightLocked() const { return weigh_ && weight_ >= maxWeight_; }
  [[gnu::always_inline]] inline void PushLocked(T&& v) {
    if (weigh_) [[unlikely]] {
      size_t w = weigh_(v);
      weights_.push_back(size_t{w});
      weight_ += w;
    }
    q_.push_back(std::move(v));
  }
  void DropWeightLocked() {
    if (weights_.empty()) return;
    weight_ -= weights_.front();
    weights_.pop_front();
  }

  // The channel's lock. Holders keep it for a short while (a batch receive moves its items out
  // under it), so a contender first retries for about a microsecond before it sleeps.
  std::unique_lock<std::mutex> Lock() const {
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    for (int i = 0; !l.owns_lock() && i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      l.try_lock();
    }
    if (!l.owns_lock()) l.lock();
    return l;
  }

  // Queued items that end a gathering receive's wait early.
  size_t HalfFull() const { return cap_ <= 1 ? 1 : cap_ / 2; }

  void WakeSendersLocked() {
    if (waitingSend_ != 0) notFull_.notify_all();
  }

  // Wakes decided under the lock and done once it is released: a thread woken on this core
  // would otherwise run at once, only to wait for the lock its waker still holds. `waking_`
  // keeps the channel alive until they are done. Declared after the lock, so that a section
  // left by an exception (a push that could not allocate) still wakes, under the lock.
  struct Wakes {
    explicit Wakes(Chan& c) : chan(c) {}
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes() {
      if (Any()) chan.Wake(*this);
    }
    bool Any() const { return notEmpty || notFull || gathered || sel; }
    void Reset() {
      notEmpty = notFull = gathered = false;
      sel.reset();
    }
    Chan& chan;
    bool notEmpty = false;
    bool notFull = false;
    bool gathered = false;
    std::shared_ptr<detail::SelectWaiter> sel;  // an armed Select; any further one fires at once
  };
  void WakeAfter(std::unique_lock<std::mutex>& l, Wakes& w) {
    if (!w.Any()) return;
    waking_.fetch_add(1, std::memory_order_relaxed);
    l.unlock();
    Wake(w);
    w.Reset();
    waking_.fetch_sub(1, std::memory_order_release);
  }
  // Done under the lock, for a thread about to wait on it.
  void WakeLocked(Wakes& w) {
    if (w.Any()) Wake(w);
    w.Reset();
  }
  void Wake(const Wakes& w) {
    if (w.notEmpty) notEmpty_.notify_one();
    if (w.gathered) gathered_.notify_all();
    if (w.notFull) notFull_.notify_all();
    if (w.sel) w.sel->Fire();
  }
  // An urgent item came: the gathering receives take what is queued now.
  void UrgentLocked(Wakes& w) {
    if (gathering_ == 0) return;
    urgent_ = true;
    w.gathered = true;
    ++wakeups_;
  }

  void FireSelectorsLocked(Wakes& w) {
    for (auto& s : selectors_) {
      if (!s->Disarm()) continue;
      ++wakeups_;
      if (!w.sel) {
        w.sel = s;
      } else {
        s->Fire();
      }
    }
  }

  // After a push: the item is the only one queued, so every waiting receiver may be asleep;
  // with more queued, a receiver was woken already (and passes the wake on, TookLocked).
  void NotifyItemLocked(Wakes& w) {
    if (q_.size() == 1 && waitingRecv_ != 0) {
      w.notEmpty = true;
      ++wakeups_;
    }
    if (gathering_ != 0 && q_.size() == HalfFull()) {
      w.gathered = true;
      ++wakeups_;
    }
    FireSelectorsLocked(w);
  }

  // After pushes that took the queue from `before` items to its size: NotifyItemLocked's wakes
  // for the whole run.
  void NotifyItemsLocked(size_t before, Wakes& w) {
    const size_t after = q_.size();
    if (after == before) return;
    if (before == 0 && waitingRecv_ != 0) {
      w.notEmpty = true;
      ++wakeups_;
    }
    if (gathering_ != 0 && before < HalfFull() && after >= HalfFull()) {
      w.gathered = true;
      ++wakeups_;
    }
    FireSelectorsLocked(w);
  }

  // After a receive: frees waiting senders, and hands the wake on to the next waiting receiver
  // when items are left.
  void TookLocked(Wakes& w) {
    if (waitingSend_ != 0) w.notFull = true;
    if (!q_.empty() && waitingRecv_ != 0) {
      w.notEmpty = true;
      ++wakeups_;
    }
  }

  std::optional<T> PopLocked(Wakes& w) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    DropWeightLocked();
    ++taken_;
    TookLocked(w);
    return v;
  }

  const size_t cap_;
  const size_t maxWeight_ = 0;
  const std::function<size_t(const T&)> weigh_;
  detail::Ring<size_t> weights_;  // of the queued items, when weighed
  size_t weight_ = 0;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable gathered_;  // gathering receives waiting for their batch
  detail::Ring<T> q_;
  bool closed_ = false;
  size_t waitingRecv_ = 0;
  size_t waitingSend_ = 0;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  uint64_t wakeups_ = 0;
  size_t gathering_ = 0;
  bool urgent_ = false;  // ends the gathering receives' waits (UrgentLocked)
  std::vector<std::shared_ptr<detail::SelectWaiter>> selectors_;
  std::atomic<uint32_t> waking_{0};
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
      int r = TryOnce();
      if (r != kTimeout) return r;
      {
        std::lock_guard<std::mutex> g(waiter_->m);
        waiter_->fired = false;
      }
      // Armed before the last look: a send after it fires, one before it is seen.
      waiter_->armed.store(true);
      r = TryOnce();
      if (r != kTimeout) {
        waiter_->armed.store(false, std::memory_order_relaxed);
        return r;
      }
      prof::hooks::BlockWait bw;
      std::unique_lock<std::mutex> l(waiter_->m);
      if (deadline) {
        if (!waiter_->cv.wait_until(l, *deadline, [&] { return waiter_->fired; })) {
          l.unlock();
          waiter_->armed.store(false, std::memory_order_relaxed);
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
