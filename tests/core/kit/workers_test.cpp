#include "core/kit/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/signal.h"

namespace qz::core {
namespace {

using namespace std::chrono_literals;

// Drains its own small queue, at most `perRun` items a run, and checks on every run that no
// other worker runs it at the same time and that its items come in the order sent.
class Checker : public SerialTask {
 public:
  Checker(size_t cap, size_t perRun) : q(cap), perRun_(perRun) {}
  Chan<int> q;
  std::atomic<int> overlaps{0};
  std::atomic<int> disorders{0};
  std::atomic<int> taken{0};
  WaitGroup* done = nullptr;
  int expect = 0;

 protected:
  bool Run() override {
    if (inRun_.exchange(true)) overlaps.fetch_add(1);
    std::vector<int> got;
    q.TryRecvBatch(got, perRun_);
    for (int v : got) {
      if (v != next_) disorders.fetch_add(1);
      next_ = v + 1;  // plain state of the task: a race here shows under TSan
      if ((v & 15) == 0) std::this_thread::yield();
    }
    taken.fetch_add(int(got.size()));
    inRun_.store(false);
    if (!got.empty() && next_ == expect && done) done->Done();
    return got.size() == perRun_;
  }

 private:
  std::atomic<bool> inRun_{false};
  size_t perRun_;
  int next_ = 0;
};

TEST(WorkerPool, TasksRunOneWorkerAtATimeInOrderAndNoWakeIsLost) {
  // Small queues and batches: the producers wait for room in the queues all the time, which only
  // the workers make; tasks return "more" and are queued again behind the others.
  struct Case {
    size_t workers, tasks, cap, perRun;
    int items;
  };
  for (const Case& k : {Case{1, 20, 2, 1, 300}, Case{4, 200, 8, 3, 200}, Case{3, 5, 100, 32, 3000}}) {
    SCOPED_TRACE(k.workers * 1000 + k.tasks);
    WorkerPool pool(k.workers);
    EXPECT_EQ(pool.Workers(), k.workers);
    WaitGroup done;
    std::vector<std::shared_ptr<Checker>> tasks;
    for (size_t i = 0; i < k.tasks; ++i) {
      tasks.push_back(std::make_shared<Checker>(k.cap, k.perRun));
      tasks.back()->done = &done;
      tasks.back()->expect = k.items;
      done.Add();
    }
    // Two producers, each feeding its half of the tasks, interleaved item by item.
    auto produce = [&](size_t from, size_t step) {
      for (int v = 0; v < k.items; ++v) {
        for (size_t i = from; i < tasks.size(); i += step) {
          ASSERT_TRUE(tasks[i]->q.Send(v));
          pool.Wake(*tasks[i]);
        }
      }
    };
    std::thread p1(produce, 0, 2), p2(produce, 1, 2);
    p1.join();
    p2.join();
    ASSERT_TRUE(done.WaitFor(60s));
    for (auto& t : tasks) {
      EXPECT_EQ(t->taken.load(), k.items);
      EXPECT_EQ(t->overlaps.load(), 0);
      EXPECT_EQ(t->disorders.load(), 0);
    }
  }
}

// Counts its runs and the pool time of each.
class Stamps : public SerialTask {
 public:
  explicit Stamps(WorkerPool& p) : pool(p) {}
  WorkerPool& pool;
  std::mutex m;
  std::vector<MonoTime> runs;
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return runs.size();
  }
  bool WaitCount(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (Count() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 protected:
  bool Run() override {
    std::lock_guard<std::mutex> g(m);
    runs.push_back(pool.Now());
    return false;
  }
};

TEST(WorkerPool, TimersFireByThePoolClockEarliestFirstOnePerTask) {
  auto clock = std::make_shared<FakeClock>();
  WorkerPool pool(2, clock);
  const MonoTime t0 = clock->Mono();
  auto a = std::make_shared<Stamps>(pool), b = std::make_shared<Stamps>(pool), c = std::make_shared<Stamps>(pool);
  pool.ArmTimer(*a, t0 + 300ms);
  pool.ArmTimer(*a, t0 + 100ms);  // earlier: moves the timer
  pool.ArmTimer(*a, t0 + 900ms);  // later than the one set: left alone
  pool.ArmTimer(*b, t0 + 200ms);
  pool.ArmTimer(*c, t0 + 50ms);
  pool.CancelTimer(*c);
  EXPECT_EQ(pool.TimersArmed(), 2u);

  clock->Advance(99ms);
  pool.KickTimers();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->Count() + b->Count() + c->Count(), 0u);

  clock->Advance(1ms);
  pool.KickTimers();
  ASSERT_TRUE(a->WaitCount(1));
  EXPECT_EQ(a->runs[0], t0 + 100ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b->Count(), 0u);

  clock->Advance(500ms);
  pool.KickTimers();
  ASSERT_TRUE(b->WaitCount(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->Count(), 1u);  // its timer fired once
  EXPECT_EQ(c->Count(), 0u);  // cancelled
  EXPECT_EQ(pool.TimersArmed(), 0u);
}

TEST(WorkerPool, ManyTimersOnTheRealClockEachFiresOnceNotBeforeItsTime) {
  WorkerPool pool(3);
  std::this_thread::sleep_for(20ms);  // the timer thread sleeps on an empty heap: arming wakes it
  std::mt19937 rnd(7);
  std::vector<std::shared_ptr<Stamps>> tasks;
  std::vector<MonoTime> at;
  const MonoTime t0 = pool.Now();
  for (int i = 0; i < 500; ++i) {
    tasks.push_back(std::make_shared<Stamps>(pool));
    at.push_back(t0 + std::chrono::milliseconds(rnd() % 300));
    pool.ArmTimer(*tasks.back(), at.back());
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    ASSERT_TRUE(tasks[i]->WaitCount(1)) << i;
    EXPECT_GE(tasks[i]->runs[0], at[i]) << i;
  }
  std::this_thread::sleep_for(20ms);
  for (auto& t : tasks) EXPECT_EQ(t->Count(), 1u);
  EXPECT_EQ(pool.TimersArmed(), 0u);
}

TEST(WorkerPool, AnArmedTaskIsLetGoWhenItsTimerIsCancelledOrThePoolEnds) {
  std::weak_ptr<Stamps> w1, w2;
  {
    WorkerPool pool(1);
    auto t1 = std::make_shared<Stamps>(pool), t2 = std::make_shared<Stamps>(pool);
    w1 = t1;
    w2 = t2;
    pool.ArmTimer(*t1, pool.Now() + 1h);
    pool.ArmTimer(*t2, pool.Now() + 1h);
    t1.reset();
    t2.reset();
    EXPECT_FALSE(w1.expired());  // the timer holds it
    pool.CancelTimer(*w1.lock());
    EXPECT_TRUE(w1.expired());
    EXPECT_FALSE(w2.expired());
  }
  EXPECT_TRUE(w2.expired());
}

// A task whose producer may wait on it: `perRun` items a run, but a hurried run drains the queue.
class Drainer : public SerialTask {
 public:
  explicit Drainer(size_t cap) : q(cap) {}
  Chan<int> q;
  std::atomic<int> taken{0};
  std::atomic<int> disorders{0};
  std::mutex m;
  std::vector<std::pair<bool, size_t>> runs;  // (hurried, items taken)

 protected:
  bool Run() override {
    const bool hurried = Hurried();
    size_t n = 0;
    bool full = false;
    for (;;) {
      std::vector<int> got;
      q.TryRecvBatch(got, kPerRun);
      for (int v : got) {
        if (v != next_) disorders.fetch_add(1);
        next_ = v + 1;
      }
      n += got.size();
      taken.fetch_add(int(got.size()));
      full = got.size() == kPerRun;
      if (!full || !Hurried()) break;
    }
    std::lock_guard<std::mutex> g(m);
    runs.emplace_back(hurried, n);
    return full;
  }

 private:
  static constexpr size_t kPerRun = 32;
  int next_ = 0;
};

// Always has more: a run sleeps, then asks to run again after the others.
class Busy : public SerialTask {
 public:
  std::atomic<bool> stop{false};

 protected:
  bool Run() override {
    std::this_thread::sleep_for(2ms);
    return !stop.load();
  }
};

TEST(WorkerPool, AHurriedTaskWhoseSenderWaitsRunsAtOnceAndIsDrainedWhateverTheOthers) {
  // 400 tasks that each keep a worker 2 ms a run: a task queued behind them waits 400 ms. The
  // producer fills a queue of 100 and goes on; each time it finds the queue full it hurries the
  // task and waits for room.
  WorkerPool pool(2);
  std::vector<std::shared_ptr<Busy>> busy;
  for (int i = 0; i < 400; ++i) {
    busy.push_back(std::make_shared<Busy>());
    pool.Wake(*busy.back());
  }
  auto d = std::make_shared<Drainer>(100);
  constexpr int kItems = 1000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int v = 0; v < kItems; ++v) {
    if (d->q.Room() == 0) pool.Hurry(*d);
    ASSERT_TRUE(d->q.Send(v));
    if (v >= 100) pool.Wake(*d);
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  pool.Hurry(*d);
  for (int i = 0; i < 5000 && d->taken.load() < kItems; ++i) std::this_thread::sleep_for(1ms);
  for (auto& b : busy) b->stop = true;
  EXPECT_EQ(d->taken.load(), kItems);
  EXPECT_EQ(d->disorders.load(), 0);
  // Behind the others the producer would wait 400 ms for each full queue.
  EXPECT_LT(took, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::lock_guard<std::mutex> g(d->m);
  ASSERT_FALSE(d->runs.empty());
  // The first run came hurried and took the full queue, not a share of 32.
  EXPECT_TRUE(d->runs[0].first);
  EXPECT_GE(d->runs[0].second, 100u);
}

TEST(WorkerPool, AHurryOrAHasteEndsAnIdleWorkersGatherAtOnce) {
  // One item at a time, each waited for: a worker that has just run lets woken tasks gather (20 ms
  // here, so that a loaded machine's delays stay far below it), so 20 plain wakes take at least
  // 400 ms; hurried or in a haste, none waits for the gather.
  using std::chrono::milliseconds;
  constexpr int kRounds = 20;
  for (const char* how : {"wake", "hurry", "haste"}) {
    SCOPED_TRACE(how);
    WorkerPool pool(1, nullptr, "conn.worker", std::chrono::milliseconds(20));
    auto d = std::make_shared<Drainer>(100);
    const std::string mode = how;
    if (mode == "haste") pool.BeginHaste();
    const auto t0 = std::chrono::steady_clock::now();
    for (int v = 0; v < kRounds; ++v) {
      ASSERT_TRUE(d->q.Send(v));
      if (mode == "hurry") {
        pool.Hurry(*d);
      } else {
        pool.Wake(*d);
      }
      for (int i = 0; i < 100000 && d->taken.load() <= v; ++i) std::this_thread::sleep_for(10us);
      ASSERT_EQ(d->taken.load(), v + 1);
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    if (mode == "haste") pool.EndHaste();
    const auto ms = std::chrono::duration_cast<milliseconds>(took).count();
    if (mode == "wake") {
      EXPECT_GE(took, milliseconds(19 * 20)) << ms << " ms";  // every wake after the first gathers
    } else {
      EXPECT_LT(took, milliseconds(200)) << ms << " ms";
    }
  }
}

TEST(WorkerPool, StopLetsQueuedTasksGoAndNoRunStartsAfterIt) {
  WorkerPool pool(2);
  std::vector<std::shared_ptr<Stamps>> tasks;
  auto slow = std::make_shared<Busy>();
  pool.Wake(*slow);
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(std::make_shared<Stamps>(pool));
    pool.Wake(*tasks.back());
  }
  std::weak_ptr<Stamps> armed;
  {
    auto t = std::make_shared<Stamps>(pool);
    armed = t;
    pool.ArmTimer(*t, pool.Now() + 1h);
  }
  pool.Stop();
  size_t ran = 0;
  for (auto& t : tasks) ran += t->Count();
  EXPECT_TRUE(armed.expired());  // the timer let go of it
  for (auto& t : tasks) pool.Wake(*t);
  std::this_thread::sleep_for(20ms);
  size_t after = 0;
  for (auto& t : tasks) after += t->Count();
  EXPECT_EQ(after, ran);
  pool.Stop();  // twice: harmless
}

TEST(WorkerPool, UsableCpusFollowsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) {
      CPU_SET(i, &one);
      break;
    }
  }
  // On a thread of its own, so that the test's other threads keep their mask.
  size_t all = 0, single = 0;
  std::thread t([&] {
    all = UsableCpus();
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    single = UsableCpus();
  });
  t.join();
  EXPECT_EQ(all, size_t(CPU_COUNT(&set)));
  EXPECT_EQ(single, 1u);
}

}  // namespace
}  // namespace qz::core
