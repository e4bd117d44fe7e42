/*
 * Tests the ticker by swapping its clock, alignment sleep, timer and end-of-pass hook through Env,
 * so that ticks come when a test sends them. Harness builds a ticker on these fakes, which record
 * into a shared Observed whose mutex guards the pass count and the sleeps. A test waits for
 * TimerMade, takes queues with C() and drives ticks with Fire, which returns once the pass is
 * over, so queues and drop counts can be checked at once. The last test runs on the real clock and
 * timer instead.
 */
#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/kit/signal.h"

namespace qz::polytick {
namespace {

using namespace std::chrono_literals;

// A timer the test fires by hand. Its queue is a rendezvous, so Fire returns once the ticker's
// loop took the tick.
struct TimerState {
  TickChan ch{0};
  core::Signal stopped;
  core::Duration period{0};
};

// The ticker owns this object, but its state sits behind a shared_ptr, so a test can still send
// ticks or look at the stop signal after the ticker has destroyed its timer.
class FakeTimer : public PeriodicTimer {
 public:
  explicit FakeTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  TickChan& C() override { return s_->ch; }
  void Stop() override { s_->stopped.Close(); }

 private:
  std::shared_ptr<TimerState> s_;
};

// Shared with the ticker's task, which may outlive a test body by a moment.
struct Observed {
  explicit Observed(core::WallTime now) : clock(now) {}
  core::FakeClock clock;
  std::shared_ptr<TimerState> timer = std::make_shared<TimerState>();
  core::Signal timerMade;
  // Guards passes and sleeps, which the hooks write on the ticker's task while the test thread
  // reads them.
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  std::vector<core::Duration> sleeps;
  // Set before New and left alone afterwards, so the sleep hook reads it without the lock.
  bool blockInSleep = false;
};

// The default offset of -1ns turns alignment off, so a plain Harness goes straight to making its
// timer.
class Harness {
 public:
  explicit Harness(core::Duration offset = -1ns, core::Duration period = 1s,
                   core::WallTime now = core::WallTime(std::chrono::seconds(1'700'000'000)), bool blockInSleep = false)
      : obs_(std::make_shared<Observed>(now)) {
    obs_->blockInSleep = blockInSleep;
    Env env;
    // This is a bare pointer into Observed. The hooks below capture the shared_ptr by value, and
    // those copies keep the clock alive for as long as the ticker keeps its hooks.
    env.clock = &obs_->clock;
    auto obs = obs_;
    env.sleep = [obs](core::Duration d, SignalChan& stop) {
      {
        std::lock_guard<std::mutex> g(obs->mu);
        obs->sleeps.push_back(d);
      }
      // The lock is released before this wait, so a test can read sleeps while the ticker is
      // parked here. Closing the stop queue ends the wait early, and 10 s bounds it otherwise.
      if (obs->blockInSleep) (void)stop.RecvFor(10s);
    };
    env.new_timer = [obs](core::Duration p) {
      // The period is written before timerMade closes, so a test that has returned from TimerMade
      // can read it without the lock.
      obs->timer->period = p;
      obs->timerMade.Close();
      return std::make_unique<FakeTimer>(obs->timer);
    };
    env.on_pass = [obs] {
      {
        std::lock_guard<std::mutex> g(obs->mu);
        ++obs->passes;
      }
      obs->cv.notify_all();
    };
    auto r = New(period, offset, env);
    EXPECT_TRUE(r.ok());
    t_ = *r;
  }
  // Some tests have already called Stop by now, so this relies on a repeated Stop being harmless,
  // as StopClosesQueuesAndFinishesWhenTableEmpties checks.
  ~Harness() { t_->Stop(); }

  Ticker& T() { return *t_; }
  Observed& Obs() { return *obs_; }
  // The timer is made after the alignment sleep, so a true result also means that the list of
  // sleeps is final.
  bool TimerMade() { return obs_->timerMade.WaitFor(5s); }

  // Delivers one timer tick with the given stamp and waits until its pass is over.
  bool Fire(int stamp = 0) {
    // The count is read before the tick is sent. Read afterwards, it might already include this
    // pass, and the wait below would then run into its timeout.
    int before;
    {
      std::lock_guard<std::mutex> g(obs_->mu);
      before = obs_->passes;
    }
    // The send fails after 5 s if no loop takes the tick, for example once the ticker has stopped.
    if (!obs_->timer->ch.SendFor(Stamp(stamp), 5s)) return false;
    std::unique_lock<std::mutex> l(obs_->mu);
    return obs_->cv.wait_for(l, 5s, [&] { return obs_->passes > before; });
  }
  static Tick Stamp(int n) { return Tick(std::chrono::seconds(1'700'000'000 + n)); }

 private:
  std::shared_ptr<Observed> obs_;
  std::shared_ptr<Ticker> t_;
};

// TryRecv takes the tick out, so a true answer also empties the queue. The tests use this both as
// a check and as the reader's step.
bool Waiting(const std::shared_ptr<TickChan>& c) { return c->TryRecv().status == core::RecvStatus::kItem; }

TEST(Polytick, RefusesNonPositivePeriod) {
  // The offset is valid in both rounds, so the error has to come from the period.
  for (core::Duration p : {core::Duration(0), core::Duration(-1s)}) {
    auto r = New(p, 0ns);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("period"), std::string::npos);
  }
}

TEST(Polytick, AlignmentSleepsToTheOffset) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    core::Duration period, offset;
    core::Duration sinceWhole;  // wall time past 1'700'000'000 s
    std::optional<core::Duration> sleep;
  };
  // With r as the wall time modulo the period, the sleep is offset - r while r is below the
  // offset: in the first row 1s - 250ms = 750ms. Once r has passed the offset, the wait runs to
  // the offset in the next period: in the fifth row 10s + 3s - 7.5s = 5.5s. If r equals the
  // offset, as in the fourth row, there is no sleep at all.
  const Case cases[] = {
      {1s, 1s, 250ms, 750ms},  // the driver's values: until the next whole second
      {1s, 1s, 0ms, 1s},       // started on a whole second: a full second
      {1s, 0s, 250ms, 750ms},  // r above the offset: period + offset - r
      {1s, 0s, 0ms, std::nullopt},
      {10s, 3s, 7500ms, 5500ms},  // 1'700'000'007.5 mod 10 = 7.5
      {1s, -1ns, 250ms, std::nullopt},  // negative offset starts at once
  };
  for (const auto& c : cases) {
    // The base time is a multiple of both periods used, so sinceWhole alone decides r.
    Harness h(c.offset, c.period, core::WallTime(seconds(1'700'000'000) + c.sinceWhole));
    ASSERT_TRUE(h.TimerMade());
    EXPECT_EQ(h.Obs().timer->period, c.period);
    std::lock_guard<std::mutex> g(h.Obs().mu);
    if (c.sleep) {
      // This must be an ASSERT, because the next line indexes the first element.
      ASSERT_EQ(h.Obs().sleeps.size(), 1u);
      EXPECT_EQ(h.Obs().sleeps[0], *c.sleep) << c.sinceWhole.count();
    } else {
      EXPECT_TRUE(h.Obs().sleeps.empty()) << c.sinceWhole.count();
    }
  }
}

// A queue keeps one tick. The first tick fills the stalled queue and each of the next four pushes
// out an unread one, which makes four drops and leaves stamp 5. The reader empties its queue after
// each tick and loses nothing.
TEST(Polytick, ReaderNeverDropsStalledSubscriberKeepsNewest) {
  Harness h;
  ASSERT_TRUE(h.TimerMade());
  auto reader = h.T().Subscribe("reader");
  auto stalled = h.T().Subscribe("stalled");
  auto rc = reader->C();
  auto sc = stalled->C();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(h.Fire(i));
    auto got = rc->TryRecv();
    ASSERT_EQ(got.status, core::RecvStatus::kItem);
    EXPECT_EQ(*got.item, Harness::Stamp(i));
  }
  EXPECT_EQ(h.T().Dropped(), 4);
  auto d = h.T().DroppedDetails();
  // A subscriber without drops is still listed, with 0, and the "ticker" key carries the sum.
  EXPECT_EQ(d, (std::map<std::string, int64_t>{{"reader", 0}, {"stalled", 4}, {"ticker", 4}}));
  auto last = sc->TryRecv();
  ASSERT_EQ(last.status, core::RecvStatus::kItem);
  EXPECT_EQ(*last.item, Harness::Stamp(5));
}

// Ticks sent before C() neither count as drops nor use up the countdown. After C() the countdown
// of 2 skips ticks 1 and 2, tick 3 arrives, and tick 4 starts the next round of skips.
TEST(Polytick, NothingFlowsBeforeC) {
  Harness h;
  ASSERT_TRUE(h.TimerMade());
  auto s = h.T().Subscribe("late");
  s->SetPeriod(3, 0);  // skip countdown of 2, frozen until C()
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.Fire());
  EXPECT_EQ(h.T().Dropped(), 0);
  auto c = s->C();
  EXPECT_FALSE(Waiting(c));
  std::vector<int> delivered;
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(h.Fire());
    if (Waiting(c)) delivered.push_back(i);
  }
  EXPECT_EQ(delivered, (std::vector<int>{3}));
}

// Drives one subscription with a script: 'r' fires and then reads the queue, 'f' fires and
// leaves the tick unread. Returns the 0-based step at which the cut-off closed the queue, or -1.
int RunScript(Harness& h, Subscriber& s, const std::shared_ptr<TickChan>& c, const std::string& script) {
  for (size_t i = 0; i < script.size(); ++i) {
    EXPECT_TRUE(h.Fire());
    // The cut-off is checked before the script's read, because a closed queue has no tick to offer
    // and the Waiting check below would fail.
    if (s.NukedByDroppedRate()) {
      EXPECT_TRUE(c->IsClosed());
      return static_cast<int>(i);
    }
    if (script[i] == 'r') {
      // Waiting also removes the tick, so the next one meets an empty queue and counts as a
      // success. After 'f' the next tick meets a full queue and counts as lost.
      EXPECT_TRUE(Waiting(c)) << "step " << i;
    }
  }
  return -1;
}

std::string Rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Steps count from 0, and the warm-up takes steps 0 to 30. In the second case the fourth "fr" ends
// at step 31 + 7 = 38 with the fourth failure, which is too many for 10 percent, while three were
// still accepted. In the case with four long stalls, three stalls of 11 steps end at step 63, step
// 64 fills the queue, and step 65 loses the first tick of the fourth stall. The values 0, 100 and
// -5 switch the cut-off off.
TEST(Polytick, DropRateCutOff) {
  struct Case {
    int64_t pct;
    std::string script;
    int nukedAt;
  };
  const std::string warm = Rep("r", 31);
  // "fr" is one tick into an empty queue (success) then one lost tick (a failure run).
  const Case cases[] = {
      {10, warm + Rep("fr", 3), -1},
      {10, warm + Rep("fr", 4), 31 + 7},
      {10, warm + Rep("fr", 3) + Rep("r", 32) + Rep("fr", 3), -1},  // old failures fell out
      // A long stall is a single failure, however many ticks it loses.
      {10, warm + Rep(Rep("f", 10) + "r", 3), -1},
      {10, warm + Rep(Rep("f", 10) + "r", 4), 31 + 3 * 11 + 1},
      // No cut-off before 31 samples: 15 failures among 30 samples are tolerated.
      {10, Rep("fr", 15), -1},
      {10, Rep("fr", 16), 31},
      {0, warm + Rep("fr", 20), -1},
      {100, warm + Rep("fr", 20), -1},
      {-5, warm + Rep("fr", 20), -1},
  };
  for (const auto& c : cases) {
    Harness h;
    ASSERT_TRUE(h.TimerMade());
    auto s = h.T().Subscribe("s");
    auto ch = s->C();
    s->NukeOnDroppedRate(c.pct);
    EXPECT_EQ(RunScript(h, *s, ch, c.script), c.nukedAt) << "pct " << c.pct << " script " << c.script;
    // The cut-off closes the queue but leaves the name in the table, so the owner still has to
    // unsubscribe.
    EXPECT_TRUE(h.T().IsSubscribed("s"));
  }
}

// Each run of 15 pairs gives 30 samples, one short of the 31 needed before a cut-off. Without the
// reset by the second call, the second run would be cut off early. The last "fr" then adds samples
// 31 and 32, and the lost tick at step 1 closes the queue.
TEST(Polytick, CutOffAgainStartsNewHistory) {
  Harness h;
  ASSERT_TRUE(h.TimerMade());
  auto s = h.T().Subscribe("s");
  auto ch = s->C();
  s->NukeOnDroppedRate(10);
  EXPECT_EQ(RunScript(h, *s, ch, Rep("fr", 15)), -1);
  s->NukeOnDroppedRate(10);
  EXPECT_EQ(RunScript(h, *s, ch, Rep("fr", 15)), -1);
  EXPECT_EQ(RunScript(h, *s, ch, "fr"), 1);
}

TEST(Polytick, NukeClosesButKeepsSubscription) {
  Harness h;
  ASSERT_TRUE(h.TimerMade());
  auto s = h.T().Subscribe("s");
  auto ch = s->C();
  s->NukeOnDroppedRate(10);
  s->Nuke();
  // A repeated Nuke must be harmless, since the queue is already closed.
  s->Nuke();
  EXPECT_TRUE(ch->IsClosed());
  // This flag reports a cut-off by rate and stays false for an explicit Nuke, so a caller can tell
  // the two apart.
  EXPECT_FALSE(s->NukedByDroppedRate());
  EXPECT_TRUE(h.T().IsSubscribed("s"));
  // The subscription is still in the table during this pass, so the loop has to cope with a closed
  // queue.
  ASSERT_TRUE(h.Fire());
  EXPECT_EQ(ch->TryRecv().status, core::RecvStatus::kClosed);
}

// The number of ticks skipped first is period - 1 - phase, with the phase reduced modulo the
// period: 3/0 skips two and delivers at 3, while 3/2 skips none and delivers at 1. Phases 5 and -1
// both reduce to 2 and so behave like 3/2. A period of zero or less pauses delivery.
TEST(Polytick, SetPeriod) {
  struct Case {
    int64_t period, phase;
    bool tickWaiting;  // an unread tick is in the queue when SetPeriod runs
    std::vector<int> delivered;  // 1-based timer ticks after the call, out of 9
    bool waitingKept;
  };
  const Case cases[] = {
      {3, 0, false, {3, 6, 9}, false},
      {3, 2, false, {1, 4, 7}, false},
      {3, 5, false, {1, 4, 7}, false},
      {3, -1, false, {1, 4, 7}, false},
      {0, 0, false, {}, false},
      {-2, 0, false, {}, false},
      {3, 0, true, {2, 5, 8}, false},  // the waiting tick is discarded and one skip less
      {1, 0, true, {1, 2, 3, 4, 5, 6, 7, 8, 9}, true},  // unchanged period keeps it
  };
  for (const auto& c : cases) {
    Harness h;
    ASSERT_TRUE(h.TimerMade());
    auto s = h.T().Subscribe("s");
    auto ch = s->C();
    if (c.tickWaiting) {
      ASSERT_TRUE(h.Fire());
    }
    s->SetPeriod(c.period, c.phase);
    // Besides checking, this drains a kept tick, so the loop below starts with an empty queue and
    // the drop count stays 0.
    EXPECT_EQ(Waiting(ch), c.waitingKept) << c.period << "/" << c.phase;
    std::vector<int> got;
    for (int i = 1; i <= 9; ++i) {
      ASSERT_TRUE(h.Fire());
      if (Waiting(ch)) got.push_back(i);
    }
    EXPECT_EQ(got, c.delivered) << c.period << "/" << c.phase;
    // Neither skipped ticks nor a waiting tick discarded by SetPeriod count as drops.
    EXPECT_EQ(h.T().Dropped(), 0);
  }
}

TEST(Polytick, PausedPeriodResumes) {
  Harness h;
  ASSERT_TRUE(h.TimerMade());
  auto s = h.T().Subscribe("s");
  auto ch = s->C();
  s->SetPeriod(0, 0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.Fire());
  EXPECT_FALSE(Waiting(ch));
  s->SetPeriod(1, 0);
  ASSERT_TRUE(h.Fire());
  EXPECT_TRUE(Waiting(ch));
}

// Drops belong to the name, not to the handle: two under the first handle and one under the second
// give 3.
TEST(Polytick, ResubscribeReplaces) {
  Harness h;
  ASSERT_TRUE(h.TimerMade());
  auto first = h.T().Subscribe("a");
  auto c1 = first->C();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.Fire());  // two drops
  auto second = h.T().Subscribe("a");
  EXPECT_TRUE(c1->IsClosed());
  auto c2 = second->C();
  ASSERT_TRUE(h.Fire());
  ASSERT_TRUE(h.Fire());  // one more drop, now under the new handle
  EXPECT_EQ(h.T().DroppedDetails(), (std::map<std::string, int64_t>{{"a", 3}, {"ticker", 3}}));
  // The stale handle must not remove the subscription that took over its name.
  first->Unsubscribe();
  EXPECT_TRUE(h.T().IsSubscribed("a"));
  EXPECT_FALSE(c2->IsClosed());
  second->Unsubscribe();
  EXPECT_FALSE(h.T().IsSubscribed("a"));
  EXPECT_TRUE(c2->IsClosed());
}

// A subscriber named "ticker" collides with the key of the total, and the total wins. The second
// tick is lost for both subscribers. Then "ticker" reads its queue, so the third is lost for "x"
// alone. That makes 1 + 2 = 3 in total, where the subscriber's own count would be 1.
TEST(Polytick, DroppedDetailsTickerKeyIsTheTotal) {
  Harness h;
  ASSERT_TRUE(h.TimerMade());
  auto t = h.T().Subscribe("ticker");
  auto x = h.T().Subscribe("x");
  auto tc = t->C();
  auto xc = x->C();
  ASSERT_TRUE(h.Fire());
  ASSERT_TRUE(h.Fire());
  ASSERT_TRUE(Waiting(tc));
  ASSERT_TRUE(h.Fire());
  EXPECT_EQ(h.T().DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 3}, {"x", 2}}));
}

// A dry subscription gets an already closed queue and adds no drops, yet it occupies the table, so
// the ticker can't finish until it is removed.
TEST(Polytick, DrySubscribeOnlyRegisters) {
  Harness h;
  ASSERT_TRUE(h.TimerMade());
  auto d = h.T().DrySubscribe("capture eth0");
  EXPECT_TRUE(h.T().IsSubscribed("capture eth0"));
  EXPECT_EQ(d->Name(), "capture eth0");
  auto c = d->C();
  EXPECT_EQ(c->TryRecv().status, core::RecvStatus::kClosed);
  ASSERT_TRUE(h.Fire());
  EXPECT_EQ(h.T().Dropped(), 0);
  h.T().Stop();
  EXPECT_FALSE(h.T().FinishCh()->IsClosed());
  d->Unsubscribe();
  EXPECT_TRUE(h.T().FinishCh()->IsClosed());
}

// Stop closes the stop queue and the timer before it returns, but the loop closes the subscribers'
// queues on its own task. The checks on those queues therefore block or wait with a limit instead
// of looking at once.
TEST(Polytick, StopClosesQueuesAndFinishesWhenTableEmpties) {
  Harness h;
  ASSERT_TRUE(h.TimerMade());
  auto a = h.T().Subscribe("a");
  auto b = h.T().Subscribe("b");
  auto ac = a->C();
  auto bc = b->C();
  ASSERT_TRUE(h.Fire());
  EXPECT_FALSE(h.T().Stopped());
  h.T().Stop();
  EXPECT_TRUE(h.T().Stopped());
  EXPECT_TRUE(h.T().StopCh()->IsClosed());
  EXPECT_TRUE(h.Obs().timer->stopped.IsClosed());
  // The loop closes every queue; the tick still waiting is read first.
  EXPECT_EQ(ac->Recv(), Harness::Stamp(0));
  EXPECT_EQ(ac->Recv(), std::nullopt);
  EXPECT_EQ(bc->RecvFor(5s).status, core::RecvStatus::kItem);
  EXPECT_EQ(bc->RecvFor(5s).status, core::RecvStatus::kClosed);
  h.T().Stop();  // a second Stop changes nothing
  EXPECT_TRUE(h.T().Stopped());

  // A subscription made after Stop has a closed queue and can still finish the ticker.
  auto late = h.T().Subscribe("late");
  EXPECT_TRUE(late->C()->IsClosed());
  a->Unsubscribe();
  b->Unsubscribe();
  EXPECT_FALSE(h.T().FinishCh()->IsClosed());
  late->Unsubscribe();
  EXPECT_EQ(h.T().FinishCh()->RecvFor(5s).status, core::RecvStatus::kClosed);
  // Each queue was empty when its one tick came, so the total is 0, and names that have left the
  // table are no longer listed.
  EXPECT_TRUE(h.T().DroppedDetails() == (std::map<std::string, int64_t>{{"ticker", 0}}));
}

TEST(Polytick, StopWithEmptyTableFinishesAtOnce) {
  Harness h;
  ASSERT_TRUE(h.TimerMade());
  h.T().Stop();
  EXPECT_TRUE(h.T().FinishCh()->IsClosed());
}

TEST(Polytick, StopDuringAlignment) {
  // Starting on a whole second with a 1s offset calls for a full second of alignment, and the hook
  // holds the ticker there until Stop closes the queue.
  Harness h(1s, 1s, core::WallTime(std::chrono::seconds(1'700'000'000)), /*blockInSleep=*/true);
  auto s = h.T().Subscribe("s");
  auto c = s->C();
  h.T().Stop();
  // The timer is made even though Stop came first, so the next check makes sure that it is stopped
  // too and not left running.
  ASSERT_TRUE(h.TimerMade());
  EXPECT_TRUE(h.Obs().timer->stopped.WaitFor(5s));
  EXPECT_EQ(c->RecvFor(5s).status, core::RecvStatus::kClosed);
  // The loop never ran: nobody takes a tick.
  EXPECT_FALSE(h.Obs().timer->ch.SendFor(Harness::Stamp(1), 100ms));
  s->Unsubscribe();
  EXPECT_TRUE(h.T().FinishCh()->IsClosed());
}

TEST(Polytick, RealTicksFallOnWholeSeconds) {
  auto r = New(1s, 1s);
  ASSERT_TRUE(r.ok());
  auto t = *r;
  auto s = t->Subscribe("wall");
  auto c = s->C();
  std::vector<Tick> ticks;
  for (int i = 0; i < 2; ++i) {
    // Alignment alone can take up to a second, so the limit leaves room for that, one period and
    // some delay.
    auto got = c->RecvFor(3s);
    ASSERT_EQ(got.status, core::RecvStatus::kItem);
    ticks.push_back(*got.item);
  }
  for (auto tk : ticks) {
    // Taking the remainder also catches early ticks: a stamp 1 ms before a whole second gives 999
    // and fails the limit below.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tk.time_since_epoch()).count() % 1000;
    EXPECT_LT(ms, 250) << "tick " << ms << " ms past a whole second";
  }
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(ticks[1] - ticks[0]).count();
  EXPECT_NEAR(gap, 1000, 250);
  t->Stop();
  EXPECT_EQ(c->RecvFor(3s).status, core::RecvStatus::kClosed);
  s->Unsubscribe();
  EXPECT_EQ(t->FinishCh()->RecvFor(3s).status, core::RecvStatus::kClosed);
}

}  // namespace
}  // namespace qz::polytick
