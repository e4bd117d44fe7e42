/*
 * Fans the ticks of one periodic timer out to named subscribers, each with a queue of one tick.
 * New starts a task that waits for the offset, makes the timer and then runs a delivery pass for
 * each tick it receives; the ticker and subscriber handles act on the same Core under its mutex. A
 * tick still unread at the next delivery is replaced and counted as dropped. Stop only signals the
 * task, which closes the queues on its way out, and the finish queue closes once the table is
 * empty as well.
 */
#include "core/polytick/polytick.h"

#include <bit>
#include <mutex>
#include <optional>
#include <thread>

#include "core/kit/gofmt.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

namespace qz::polytick {

namespace {

// Success history of one subscription: one bit per sample, newest in bit 0.
struct History {
  uint32_t val = 0;
  // Stops counting at 31. DeliverLocked reads it before adding a sample, so 31 there means the new
  // one fills all 32 bits.
  uint32_t samples = 0;
  void AddSample(bool success) {
    val = (val << 1) + (success ? 1u : 0u);
    if (samples < 31) ++samples;
  }
  // Divides by 32 however few samples there are, so the result means something only once the
  // history is full: 24 set bits give 75.
  int64_t PercentSuccess() const { return static_cast<int64_t>(std::popcount(val)) * 100 / 32; }
};

// One subscription's state, held by both the table and its handle, so a handle stays usable after
// it was replaced or unsubscribed. Apart from the fixed name, the fields are guarded by Core's
// mutex.
struct SubState {
  explicit SubState(std::string n) : ch(std::make_shared<TickChan>(1)), name(std::move(n)) {}
  std::shared_ptr<TickChan> ch;
  const std::string name;
  bool started = false;
  bool chClosed = false;
  // Set once this state is no longer the table's entry for its name, by Unsubscribe or by a
  // replacement in Add.
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  // True while a run of losses lasts, so that a run enters the history as one failure.
  bool lastTickLost = false;
  int64_t dropped = 0;
  int64_t period = 1;
  // Timer ticks to let pass before the next delivery. A paused subscription starts at -1 and
  // counts further down, so it does not reach the zero that delivers.
  int64_t ticksToSkip = 0;
  int64_t minSuccessPct = 0;
  // Has a value exactly while minSuccessPct is above zero; DeliverLocked dereferences it on that
  // condition alone.
  std::optional<History> successPct;

  void CloseLocked() {
    if (chClosed) return;
    chClosed = true;
    ch->Close();
  }
};

// Everything the ticker, its subscriptions and its task share; guarded by mux.
struct Core {
  std::mutex mux;
  std::map<std::string, std::shared_ptr<SubState>> subscribers;
  std::shared_ptr<PeriodicTimer> ticker;
  std::shared_ptr<SignalChan> stopCh = std::make_shared<SignalChan>(0);
  std::shared_ptr<SignalChan> finishCh = std::make_shared<SignalChan>(0);
  bool stopChClosed = false;
  bool finishChClosed = false;
  int64_t dropped = 0;

  void CloseAllLocked() {
    for (auto& [name, s] : subscribers) s->CloseLocked();
  }
  // Needed after either half of the condition changes: Stop closes the stop queue, Unsubscribe
  // shrinks the table. Whichever comes last closes finishCh, and the flag keeps that to one time.
  void MaybeFinishLocked() {
    if (stopChClosed && !finishChClosed && subscribers.empty()) {
      finishChClosed = true;
      finishCh->Close();
    }
  }

  // Runs one pass for a timer tick. Subscriptions that have not called C() are passed over, so
  // they lose nothing and their skip count stands still.
  void DeliverLocked(Tick t) {
    for (auto& [name, s] : subscribers) {
      if (!s->started || s->chClosed) continue;
      if (s->ticksToSkip != 0) {
        --s->ticksToSkip;
        continue;
      }
      s->ticksToSkip = s->period - 1;
      // Taking out the unread tick both detects the loss and makes room, so the reader finds the
      // newest tick and not a stale one.
      auto old = s->ch->TryRecv();
      if (old.status == core::RecvStatus::kItem) {
        ++s->dropped;
        ++dropped;
        if (s->minSuccessPct > 0 && !s->lastTickLost) {
          s->lastTickLost = true;
          bool full = s->successPct->samples >= 31;
          s->successPct->AddSample(false);
          // Judged only on a full history. With an allowed loss of 25 the minimum is 75: 8
          // failures in 32 give 75 and pass, 9 give 71 and close the queue.
          if (full && s->successPct->PercentSuccess() < s->minSuccessPct) {
            s->nukedByLostTicks = true;
            s->CloseLocked();
            continue;
          }
        }
      } else if (s->minSuccessPct > 0) {
        s->lastTickLost = false;
        s->successPct->AddSample(true);
      }
      (void)s->ch->TrySend(t);
    }
  }
};

class SubscriberImpl : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<Core> c, std::shared_ptr<SubState> s) : c_(std::move(c)), s_(std::move(s)) {}

  std::shared_ptr<TickChan> C() override {
    std::lock_guard<std::mutex> g(c_->mux);
    s_->started = true;
    return s_->ch;
  }
  const std::string& Name() const override { return s_->name; }
  void Nuke() override {
    std::lock_guard<std::mutex> g(c_->mux);
    s_->CloseLocked();
  }
  // Each call starts a fresh history, so a cut-off needs 32 new samples before it can act.
  void NukeOnDroppedRate(int64_t pct) override {
    std::lock_guard<std::mutex> g(c_->mux);
    if (pct >= 1 && pct <= 99) {
      s_->minSuccessPct = 100 - pct;
      s_->successPct = History{};
    } else {
      s_->minSuccessPct = 0;
      s_->successPct.reset();
    }
    s_->lastTickLost = false;
  }
  bool NukedByDroppedRate() override {
    std::lock_guard<std::mutex> g(c_->mux);
    return s_->nukedByLostTicks;
  }
  void SetPeriod(int64_t period, int64_t phase) override {
    std::lock_guard<std::mutex> g(c_->mux);
    bool changed;
    if (period < 1) {
      s_->period = 0;
      s_->ticksToSkip = -1;
      changed = true;
    } else {
      changed = period != s_->period;
      s_->period = period;
      // For period 5 and phase 1 this is 3: three ticks pass, the fourth is delivered, then every
      // fifth. Phase 4 delivers the very next tick, as does a phase out of range.
      s_->ticksToSkip = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
    }
    if (changed && s_->started && !s_->chClosed) {
      // A tick queued under the old period is withdrawn, and counts as one of those to skip.
      auto old = s_->ch->TryRecv();
      if (old.status == core::RecvStatus::kItem && s_->ticksToSkip > 0) --s_->ticksToSkip;
    }
  }
  void Unsubscribe() override {
    std::lock_guard<std::mutex> g(c_->mux);
    // After a replacement the table holds another subscription under this name; the flag keeps an
    // old handle from erasing it.
    if (!s_->unsubscribed) {
      s_->unsubscribed = true;
      c_->subscribers.erase(s_->name);
    }
    s_->CloseLocked();
    c_->MaybeFinishLocked();
  }

 private:
  std::shared_ptr<Core> c_;
  std::shared_ptr<SubState> s_;
};

class TickerImpl : public Ticker {
 public:
  explicit TickerImpl(std::shared_ptr<Core> c) : c_(std::move(c)) {}

  int64_t Dropped() override {
    std::lock_guard<std::mutex> g(c_->mux);
    return c_->dropped;
  }
  std::map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> g(c_->mux);
    std::map<std::string, int64_t> m;
    for (auto& [name, s] : c_->subscribers) m[name] = s->dropped;
    m["ticker"] = c_->dropped;
    return m;
  }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return Add(name, true); }
  std::shared_ptr<SignalChan> FinishCh() override { return c_->finishCh; }
  bool IsSubscribed(const std::string& name) override {
    std::lock_guard<std::mutex> g(c_->mux);
    return c_->subscribers.count(name) != 0;
  }
  void Stop() override {
    std::lock_guard<std::mutex> g(c_->mux);
    if (c_->stopChClosed) return;
    c_->stopChClosed = true;
    c_->stopCh->Close();
    // Null while the task is still aligning; RunTicker then sees stopChClosed and stops the timer
    // itself.
    if (c_->ticker) {
      // The task keeps its own reference and releases the timer outside the lock.
      c_->ticker->Stop();
      c_->ticker.reset();
    }
    c_->MaybeFinishLocked();
  }
  std::shared_ptr<SignalChan> StopCh() override { return c_->stopCh; }
  bool Stopped() override {
    std::lock_guard<std::mutex> g(c_->mux);
    return c_->stopChClosed;
  }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return Add(name, false); }

 private:
  std::shared_ptr<Subscriber> Add(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> g(c_->mux);
    auto s = std::make_shared<SubState>(name);
    auto it = c_->subscribers.find(name);
    if (it != c_->subscribers.end()) {
      // The drop count carries over to the new subscription of the same name.
      s->dropped = it->second->dropped;
      it->second->CloseLocked();
      it->second->unsubscribed = true;
    }
    if (c_->stopChClosed || dry) s->CloseLocked();
    c_->subscribers[name] = s;
    return std::make_shared<SubscriberImpl>(c_, s);
  }

  std::shared_ptr<Core> c_;
};

class RealTimer : public PeriodicTimer {
 public:
  // The thread uses ch_ and stop_, so it is started in the body, after both exist, and the
  // destructor joins it before they go.
  explicit RealTimer(core::Duration period) : ch_(1) {
    auto start = std::chrono::steady_clock::now();
    th_ = core::Spawn("polytick-timer", [this, period, start] {
      auto next = start + period;
      while (!stop_.WaitUntil(next)) {
        (void)ch_.TrySend(std::chrono::system_clock::now());
        next += period;
        // Stays on the original grid: with a 10 ms period, next at 20 ms and now at 47 ms, next
        // moves by 30 ms to 50 ms.
        auto now = std::chrono::steady_clock::now();
        // Skip the ticks a stalled thread missed rather than firing them back to back.
        if (next <= now) next += ((now - next) / period + 1) * period;
      }
    });
  }
  ~RealTimer() override {
    stop_.Close();
    if (th_.joinable()) th_.join();
  }
  TickChan& C() override { return ch_; }
  void Stop() override { stop_.Close(); }

 private:
  TickChan ch_;
  core::Signal stop_;
  std::thread th_;
};

void RunTicker(const std::shared_ptr<Core>& c, core::Duration period, core::Duration offset, const Env& env) {
  if (offset.count() >= 0) {
    const core::Clock& clock = env.clock ? *env.clock : core::ProcessClock();
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
    int64_t p = period.count();
    int64_t off = offset.count();
    // The second modulo keeps the remainder non-negative for times before the epoch. With period
    // 10 s and offset 3 s, a remainder of 7 s waits 6 s and a remainder of 1 s waits 2 s.
    int64_t r = ((now % p) + p) % p;
    if (r != off) {
      core::Duration d(r < off ? off - r : p + off - r);
      if (env.sleep) {
        env.sleep(d, *c->stopCh);
      } else {
        (void)c->stopCh->RecvFor(d);
      }
    }
  }

  std::shared_ptr<PeriodicTimer> timer = env.new_timer ? env.new_timer(period) : NewRealTimer(period);
  {
    std::lock_guard<std::mutex> g(c->mux);
    // Stop may have come during the alignment sleep, when there was no timer to stop. Checking and
    // publishing under one lock leaves no gap between them.
    if (c->stopChClosed) {
      timer->Stop();
      c->CloseAllLocked();
      return;
    }
    c->ticker = timer;
  }

  bool done = false;
  std::optional<Tick> tick;
  core::Select sel;
  sel.Recv(timer->C(), [&](std::optional<Tick> t) {
    if (t) {
      tick = t;
    } else {
      done = true;
    }
  });
  sel.Recv(*c->stopCh, [&](std::optional<std::monostate>) { done = true; });
  for (;;) {
    tick.reset();
    int i = sel.Wait();
    if (done || i == core::Select::kAllClosed) break;
    if (!tick) continue;
    {
      std::lock_guard<std::mutex> g(c->mux);
      c->DeliverLocked(*tick);
    }
    if (env.on_pass) env.on_pass();
  }

  // Declared after timer, so the lock is released before this task's timer reference, whose
  // release may join the timer thread.
  std::lock_guard<std::mutex> g(c->mux);
  c->CloseAllLocked();
}

}  // namespace

std::unique_ptr<PeriodicTimer> NewRealTimer(core::Duration period) { return std::make_unique<RealTimer>(period); }

core::Result<std::shared_ptr<Ticker>> New(core::Duration period, core::Duration offset, Env env) {
  if (period.count() <= 0) {
    return core::Error(core::Sprintf("polytick: period must be positive, got %v", period));
  }
  auto c = std::make_shared<Core>();
  // The task shares ownership of Core, so letting go of the Ticker does not end it; Stop does.
  core::Go("polytick", [c, period, offset, env = std::move(env)] { RunTicker(c, period, offset, env); });
  return std::shared_ptr<Ticker>(std::make_shared<TickerImpl>(c));
}

}  // namespace qz::polytick
