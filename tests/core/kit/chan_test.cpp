#include "core/kit/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/signal.h"

namespace qz::core {
namespace {

using namespace std::chrono_literals;

TEST(Chan, FifoAndCloseDrains) {
  Chan<int> c(3);
  EXPECT_TRUE(c.Send(1));
  EXPECT_TRUE(c.Send(2));
  EXPECT_EQ(c.TrySend(3), SendStatus::kSent);
  EXPECT_EQ(c.TrySend(4), SendStatus::kFull);
  c.Close();
  EXPECT_FALSE(c.Send(5));
  EXPECT_EQ(c.TrySend(5), SendStatus::kClosed);
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.TryRecv().item, 3);
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_EQ(c.TryRecv().status, RecvStatus::kClosed);
}

TEST(Chan, RecvUntilTimesOut) {
  Chan<int> c(1);
  auto r = c.RecvFor(20ms);
  EXPECT_EQ(r.status, RecvStatus::kEmpty);
  EXPECT_FALSE(c.SendFor(1, 1ms) == false);
  EXPECT_FALSE(c.SendFor(2, 20ms));  // full
}

TEST(Chan, RendezvousWaitsForReceiver) {
  Chan<int> c(0);
  EXPECT_EQ(c.TrySend(1), SendStatus::kFull);  // nobody receiving
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(c.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, CloseWakesEveryWaiter) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(0));
  Chan<int> empty(1);
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      EXPECT_FALSE(full.Send(1));
      ++woke;
    });
    ts.emplace_back([&] {
      EXPECT_EQ(empty.Recv(), std::nullopt);
      ++woke;
    });
  }
  std::this_thread::sleep_for(30ms);
  full.Close();
  empty.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(Chan, ManyProducersNothingLost) {
  Chan<int> c(8);
  constexpr int kPer = 5000, kProducers = 4;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(c.Send(p * kPer + i));
    });
  std::vector<int> seen(kPer * kProducers, 0);
  std::thread consumer([&] {
    while (auto v = c.Recv()) seen[*v]++;
  });
  for (auto& t : ps) t.join();
  c.Close();
  consumer.join();
  for (int n : seen) ASSERT_EQ(n, 1);
}

TEST(Select, ServesEveryReadyInputAndReportsClose) {
  Chan<int> a(100), b(100);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(a.Send(i));
    ASSERT_TRUE(b.Send(i));
  }
  int fromA = 0, fromB = 0;
  Select sel;
  sel.Recv(a, [&](std::optional<int> v) { if (v) ++fromA; });
  sel.Recv(b, [&](std::optional<int> v) { if (v) ++fromB; });
  for (int i = 0; i < 20; ++i) ASSERT_GE(sel.Wait(), 0);
  EXPECT_EQ(fromA, 10);
  EXPECT_EQ(fromB, 10);
  EXPECT_EQ(sel.WaitFor(1ms) >= 0, true);
  a.Close();
  b.Close();
  int n = 0;
  while (sel.Wait() != Select::kAllClosed) ++n;
  EXPECT_EQ(n, 79 + 2);  // 39 + 40 items left plus two close reports
}

TEST(Select, WakesOnSendFromOtherThreadAndTimesOut) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  Select sel;
  std::string got;
  sel.Recv(a, [&](std::optional<int>) {});
  sel.Recv(b, [&](std::optional<std::string> v) { got = v.value_or("closed"); });
  EXPECT_EQ(sel.WaitFor(10ms), Select::kTimeout);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b.Send("hi");
  });
  EXPECT_EQ(sel.Wait(), 1);
  EXPECT_EQ(got, "hi");
  t.join();
}

TEST(SignalTest, CloseOnceWakesWaiters) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  std::thread t([&] { s.Wait(); });
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  t.join();
  EXPECT_TRUE(s.IsClosed());
  WaitGroup wg;
  wg.Add(2);
  std::thread a([&] { wg.Done(); }), b([&] { wg.Done(); });
  wg.Wait();
  a.join();
  b.join();
}


TEST(Chan, TryRecvReportsItemEmptyClosed) {
  Chan<std::string> c(2);
  EXPECT_EQ(c.TryRecv().status, RecvStatus::kEmpty);
  ASSERT_TRUE(c.Send("x"));
  auto r = c.TryRecv();
  EXPECT_EQ(r.status, RecvStatus::kItem);
  EXPECT_EQ(r.item, "x");
  ASSERT_TRUE(c.Send("y"));
  c.Close();
  auto d = c.RecvFor(1s);  // drained before closed is reported
  EXPECT_EQ(d.status, RecvStatus::kItem);
  EXPECT_EQ(d.item, "y");
  EXPECT_EQ(c.RecvFor(1s).status, RecvStatus::kClosed);
  EXPECT_EQ(c.TryRecv().status, RecvStatus::kClosed);
}

TEST(Chan, RendezvousTrySendNeedsAWaitingReceiverAndCloseFreesSender) {
  Chan<int> c(0);
  std::thread r([&] { EXPECT_EQ(c.Recv(), 3); });
  // TrySend succeeds only once the receiver waits.
  while (c.TrySend(3) != SendStatus::kSent) std::this_thread::yield();
  r.join();

  Chan<int> d(0);
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i)
    senders.emplace_back([&, i] {
      if (!d.Send(i)) ++refused;
    });
  std::this_thread::sleep_for(20ms);
  d.Close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 3);  // nobody took them: every rendezvous send reports failure
  EXPECT_EQ(d.TryRecv().status, RecvStatus::kClosed);
}

TEST(Chan, ConcurrentCloseLosesNothingThatWasAccepted) {
  // Every Send that returned true is received exactly once, even with Close racing the senders.
  for (size_t cap : {size_t{0}, size_t{1}, size_t{16}}) {
    Chan<int> c(cap);
    constexpr int kSenders = 4, kPer = 2000;
    std::atomic<int> accepted[kSenders * kPer] = {};
    std::vector<std::thread> ts;
    for (int s = 0; s < kSenders; ++s)
      ts.emplace_back([&, s] {
        for (int i = 0; i < kPer; ++i)
          if (c.Send(s * kPer + i)) accepted[s * kPer + i] = 1;
      });
    std::vector<int> got(kSenders * kPer, 0);
    std::mutex gotMu;
    std::vector<std::thread> rs;
    for (int r = 0; r < 3; ++r)
      rs.emplace_back([&] {
        while (auto v = c.Recv()) {
          std::lock_guard<std::mutex> g(gotMu);
          got[*v]++;
        }
      });
    // Close once some items went through (a fixed sleep lets a loaded machine close first).
    for (int w = 0; w < 5000; ++w) {
      {
        std::lock_guard<std::mutex> g(gotMu);
        if (std::count(got.begin(), got.end(), 1) >= 16) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    c.Close();
    for (auto& t : ts) t.join();
    for (auto& t : rs) t.join();
    int n = 0;
    for (int i = 0; i < kSenders * kPer; ++i) {
      ASSERT_EQ(got[i], accepted[i].load()) << "cap " << cap << " item " << i;
      n += got[i];
    }
    EXPECT_GT(n, 0);
  }
}

TEST(Select, ThreeReadyInputsAreServedInTurn) {
  Chan<int> a(64), b(64);
  Chan<std::string> c(64);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(a.Send(i));
    ASSERT_TRUE(b.Send(i));
    ASSERT_TRUE(c.Send("s"));
  }
  int counts[3] = {0, 0, 0};
  Select sel;
  sel.Recv(a, [&](std::optional<int> v) { counts[0] += v.has_value(); });
  sel.Recv(b, [&](std::optional<int> v) { counts[1] += v.has_value(); });
  sel.Recv(c, [&](std::optional<std::string> v) { counts[2] += v.has_value(); });
  std::vector<int> order;
  for (int i = 0; i < 30; ++i) order.push_back(sel.WaitFor(1s));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(order[i], i % 3);
  EXPECT_EQ(counts[0], 10);
  EXPECT_EQ(counts[1], 10);
  EXPECT_EQ(counts[2], 10);
}

TEST(Select, DeadlineWithNothingReady) {
  Chan<int> a(1), b(1);
  Select sel;
  sel.Recv(a, [](std::optional<int>) {});
  sel.Recv(b, [](std::optional<int>) {});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sel.WaitUntil(t0 + 30ms), Select::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_EQ(sel.Poll(), Select::kTimeout);
}

TEST(Select, ConcurrentProducersNothingLostNoneStarves) {
  constexpr int kPer = 3000;
  Chan<int> a(4), b(0), c(16);  // mixed capacities, rendezvous included
  auto produce = [](Chan<int>& ch) {
    for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  };
  std::thread pa(produce, std::ref(a)), pb(produce, std::ref(b)), pc(produce, std::ref(c));
  std::vector<int> next(3, 0);
  int closes = 0;
  Select sel;
  auto in = [&](int k) {
    return [&, k](std::optional<int> v) {
      if (!v) {
        ++closes;
        return;
      }
      EXPECT_EQ(*v, next[k]);  // FIFO per input
      ++next[k];
    };
  };
  sel.Recv(a, in(0)).Recv(b, in(1)).Recv(c, in(2));
  int r;
  while ((r = sel.WaitFor(5s)) >= 0) {
  }
  EXPECT_EQ(r, Select::kAllClosed);
  pa.join();
  pb.join();
  pc.join();
  EXPECT_EQ(closes, 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(next[k], kPer);
}

TEST(SignalTest, CloseWakesEveryWaiterIncludingTimedOnes) {
  Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      s.Wait();
      ++woke;
    });
    ts.emplace_back([&] {
      if (s.WaitFor(10s)) ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  s.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 8);
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(1ms));  // zero count: nothing to wait for
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(5ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(1ms));
}

// Batch receive: one table of queue states and calls, then the waiting cases.
TEST(ChanBatch, TakesUpToMaxInOrderAndReportsCloseAfterDrain) {
  struct Case {
    const char* name;
    std::vector<int> queued;
    bool closed;
    size_t max;
    RecvStatus want;
    std::vector<int> got;
  };
  const Case cases[] = {
      {"partial batch", {1, 2, 3}, false, 8, RecvStatus::kItem, {1, 2, 3}},
      {"cut at max", {1, 2, 3, 4, 5}, false, 2, RecvStatus::kItem, {1, 2}},
      {"closed with items left", {1, 2}, true, 8, RecvStatus::kItem, {1, 2}},
      {"closed and drained", {}, true, 8, RecvStatus::kClosed, {}},
      {"empty, open", {}, false, 8, RecvStatus::kEmpty, {}},
      {"max 0", {1}, false, 0, RecvStatus::kEmpty, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(8);
    for (int v : c.queued) ASSERT_TRUE(ch.Send(v));
    if (c.closed) ch.Close();
    std::vector<int> out{-1};  // appended to, never cleared
    EXPECT_EQ(ch.TryRecvBatch(out, c.max), c.want);
    std::vector<int> want{-1};
    want.insert(want.end(), c.got.begin(), c.got.end());
    EXPECT_EQ(out, want);
    if (c.want != RecvStatus::kEmpty) {
      // The blocking forms agree where nothing has to be waited for.
      Chan<int> ch2(8);
      for (int v : c.queued) ASSERT_TRUE(ch2.Send(v));
      if (c.closed) ch2.Close();
      std::vector<int> out2{-1};
      EXPECT_EQ(ch2.RecvBatch(out2, c.max), c.want);
      EXPECT_EQ(out2, want);
    }
  }
}

TEST(ChanBatch, WaitsForFirstItemCloseWakesAndDeadlineExpires) {
  Chan<int> c(4);
  std::vector<int> out;
  EXPECT_EQ(c.RecvBatchUntil(out, 4, std::chrono::steady_clock::now() + 20ms), RecvStatus::kEmpty);
  EXPECT_TRUE(out.empty());

  std::thread prod([&] {
    std::this_thread::sleep_for(20ms);
    c.Send(9);
  });
  EXPECT_EQ(c.RecvBatch(out, 4), RecvStatus::kItem);
  EXPECT_EQ(out, std::vector<int>{9});
  prod.join();

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    c.Close();
  });
  out.clear();
  EXPECT_EQ(c.RecvBatch(out, 4), RecvStatus::kClosed);
  EXPECT_TRUE(out.empty());
  closer.join();
  EXPECT_EQ(c.RecvBatchUntil(out, 4, std::chrono::steady_clock::now() + 1s), RecvStatus::kClosed);
}

TEST(ChanBatch, FreesBlockedSendersAndRendezvousSenders) {
  Chan<int> full(2);
  ASSERT_TRUE(full.Send(1));
  ASSERT_TRUE(full.Send(2));
  std::thread s([&] { EXPECT_TRUE(full.Send(3)); });
  std::this_thread::sleep_for(20ms);
  std::vector<int> out;
  EXPECT_EQ(full.RecvBatch(out, 8), RecvStatus::kItem);
  s.join();  // the batch made room
  EXPECT_EQ(full.RecvBatch(out, 8), RecvStatus::kItem);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));

  Chan<int> rv(0);
  std::thread r([&] { EXPECT_TRUE(rv.Send(5)); });
  std::vector<int> got;
  EXPECT_EQ(rv.RecvBatch(got, 8), RecvStatus::kItem);
  r.join();  // the rendezvous sender learned its item was taken
  EXPECT_EQ(got, std::vector<int>{5});
}

TEST(ChanBatch, ManyProducersOneBatchConsumerLoseNothing) {
  Chan<int> c(16);
  constexpr int kProducers = 4, kEach = 20000;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(c.Send(p * kEach + i));
    });
  std::thread closer([&] {
    for (auto& t : ps) t.join();
    c.Close();
  });
  std::vector<int> all, batch;
  std::vector<int> lastOf(kProducers, -1);
  while (c.RecvBatch(batch, 64) == RecvStatus::kItem) {
    for (int v : batch) {
      int p = v / kEach;
      EXPECT_GT(v, lastOf[p]);  // each producer's items in order
      lastOf[p] = v;
    }
    all.insert(all.end(), batch.begin(), batch.end());
    batch.clear();
  }
  closer.join();
  EXPECT_EQ(all.size(), size_t(kProducers * kEach));
}

}  // namespace
}  // namespace qz::core

namespace qz::core {
namespace {

// The hand-off wakes a sleeping peer once per idle period, never per item while it is busy.
TEST(ChanHandOff, WakesASleepingReceiverOnceAndABusyOneNever) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "RecvBatch" : "Recv");
    Chan<int> c(256);
    std::atomic<bool> took{false};
    std::thread r([&] {
      std::vector<int> out;
      if (batch) {
        EXPECT_EQ(c.RecvBatch(out, 256), RecvStatus::kItem);
      } else {
        EXPECT_TRUE(c.Recv().has_value());
      }
      took = true;  // and busy from now on
    });
    while (c.Receiving() == 0) std::this_thread::sleep_for(1ms);  // asleep in the receive
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.Send(i));
    r.join();
    EXPECT_TRUE(took.load());
    EXPECT_EQ(c.Wakeups(), 1u);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.Send(i));  // nobody waits
    EXPECT_EQ(c.Wakeups(), 1u);
  }
}

TEST(ChanHandOff, SelectIsFiredOnlyWhileItWaits) {
  // A Select not asleep yet when the items come finds them without a wake; under load that can
  // happen after any pause, so rounds go on until both sends met a sleeping Select.
  bool metASleeper = false;
  for (int round = 1; round <= 20 && !metASleeper; ++round) {
    Chan<int> a(256), b(256);
    std::vector<int> got;
    Select sel;
    sel.Recv(a, [&](std::optional<int> v) { got.push_back(v.value_or(-1)); });
    sel.Recv(b, [&](std::optional<int> v) { got.push_back(v.value_or(-1)); });
    std::thread t([&] { EXPECT_EQ(sel.WaitFor(5s), 0); });
    std::this_thread::sleep_for(round * 30ms);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(a.Send(i));
    t.join();
    EXPECT_LE(a.Wakeups(), 1u);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(b.Send(i));  // the Select is busy: no fire
    EXPECT_EQ(b.Wakeups(), 0u);
    while (sel.Poll() >= 0) {
    }
    EXPECT_EQ(got.size(), 100u);
    std::thread t2([&] { EXPECT_EQ(sel.WaitFor(5s), 1); });
    std::this_thread::sleep_for(round * 30ms);
    ASSERT_TRUE(b.Send(7));
    t2.join();
    EXPECT_LE(b.Wakeups(), 1u);
    EXPECT_EQ(got.back(), 7);
    metASleeper = a.Wakeups() == 1 && b.Wakeups() == 1;
  }
  EXPECT_TRUE(metASleeper);
}

// A burst into a channel with several sleeping receivers: the first wake is handed on, so each
// receiver gets its item (a lost wake-up leaves one waiting until its deadline).
TEST(ChanHandOff, BurstReachesEverySleepingReceiver) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "RecvBatchUntil" : "RecvUntil");
    Chan<int> c(64);
    constexpr int kReceivers = 4;
    std::atomic<int> served{0};
    std::vector<std::thread> rs;
    for (int i = 0; i < kReceivers; ++i) {
      rs.emplace_back([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        if (batch) {
          std::vector<int> out;
          if (c.RecvBatchUntil(out, 1, deadline) == RecvStatus::kItem) ++served;
        } else if (c.RecvUntil(deadline).status == RecvStatus::kItem) {
          ++served;
        }
      });
    }
    std::this_thread::sleep_for(30ms);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kReceivers; ++i) ASSERT_TRUE(c.Send(i));
    for (auto& t : rs) t.join();
    EXPECT_EQ(served.load(), kReceivers);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// A receiver may free the channel as soon as it has its item, while the send that woke it is
// still finishing the wake it did after releasing the lock; so may a sender woken by a receive.
// The channel waits for such a wake before it goes.
TEST(ChanHandOff, ChannelFreedRightAfterTheWakeThatServedIt) {
  enum Way { kTrySend, kSendRange, kSelect, kSenderFrees };
  for (Way way : {kTrySend, kSendRange, kSelect, kSenderFrees}) {
    SCOPED_TRACE(way);
    for (int i = 0; i < 500; ++i) {
      auto* c = new Chan<int>(1);
      if (way == kSenderFrees) {
        ASSERT_TRUE(c->Send(0));
        std::thread s([c] {
          EXPECT_TRUE(c->Send(1));  // waits for room
          delete c;
        });
        std::this_thread::sleep_for(100us);  // most often asleep by now; either way it gets room
        EXPECT_EQ(c->TryRecv().status, RecvStatus::kItem);
        s.join();
        continue;
      }
      std::atomic<bool> armed{false};
      std::thread r([c, way, &armed] {
        if (way == kSelect) {
          Select sel;
          sel.Recv(*c, [](std::optional<int>) {});
          armed = true;
          EXPECT_EQ(sel.WaitFor(10s), 0);
        } else {
          EXPECT_TRUE(c->Recv().has_value());
        }
        delete c;
      });
      if (way == kSelect) {
        while (!armed) std::this_thread::yield();
        std::this_thread::sleep_for(100us);  // most often asleep by now; either way it is served
      } else {
        while (c->Receiving() == 0) std::this_thread::yield();
      }
      if (way == kSendRange) {
        std::vector<int> one{1};
        ASSERT_EQ(c->SendRange(one.begin(), one.end()), 1u);
      } else {
        ASSERT_EQ(c->TrySend(1), SendStatus::kSent);
      }
      r.join();
    }
  }
}

// A range send that stops at an item whose copy throws still wakes the receiver for the items
// it queued before (a receiver left asleep beside queued items would wait for the next close).
TEST(ChanHandOff, ARangeCutByAThrowWakesTheReceiverForWhatWentIn) {
  struct Fragile {
    int v = 0;
    bool fails = false;
    Fragile(int value, bool throws) : v(value), fails(throws) {}
    Fragile(const Fragile& o) : v(o.v), fails(o.fails) {
      if (fails) throw std::runtime_error("copy");
    }
    Fragile& operator=(const Fragile&) = default;
  };
  for (bool trySend : {false, true}) {
    SCOPED_TRACE(trySend ? "TrySendRange" : "SendRange");
    Chan<Fragile> c(8);
    std::atomic<int> got{-1};
    std::thread r([&] {
      auto item = c.RecvUntil(std::chrono::steady_clock::now() + 10s);
      if (item.status == RecvStatus::kItem) got = item.item->v;
    });
    while (c.Receiving() == 0) std::this_thread::yield();
    std::vector<Fragile> items;
    items.reserve(2);
    items.emplace_back(1, false);
    items.emplace_back(2, true);  // made in place: only the channel's copy throws
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(trySend ? c.TrySendRange(items.begin(), items.end()) : c.SendRange(items.begin(), items.end()),
                 std::runtime_error);
    r.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// The ring grows while items are queued across its wrap point and keeps them in order.
TEST(ChanHandOff, RingGrowsAcrossItsWrapPointInOrder) {
  Chan<std::string> c(1000);
  int next = 0, want = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 25; ++i) ASSERT_EQ(c.TrySend(std::to_string(next++)), SendStatus::kSent);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(c.TryRecv().item, std::to_string(want++));
  }
  EXPECT_EQ(c.Size(), 600u);
  std::vector<std::string> out;
  while (c.TryRecvBatch(out, 64) == RecvStatus::kItem) {
  }
  ASSERT_EQ(out.size(), 600u);
  for (const auto& s : out) EXPECT_EQ(s, std::to_string(want++));
  c.Close();
  EXPECT_EQ(c.TryRecvBatch(out, 1), RecvStatus::kClosed);
}

}  // namespace
}  // namespace qz::core

namespace qz::core {
namespace {

TEST(ChanGather, SameResultsAsRecvBatch) {
  struct Case {
    const char* name;
    std::vector<int> queued;
    bool closed;
    size_t max;
    RecvStatus want;
    std::vector<int> got;
  };
  const Case cases[] = {
      {"full batch at once", {1, 2, 3}, false, 3, RecvStatus::kItem, {1, 2, 3}},
      {"partial batch after the gather time", {1, 2}, false, 8, RecvStatus::kItem, {1, 2}},
      {"closed with items left", {1, 2}, true, 8, RecvStatus::kItem, {1, 2}},
      {"closed and drained", {}, true, 8, RecvStatus::kClosed, {}},
      {"max 0", {1}, false, 0, RecvStatus::kEmpty, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(8);
    for (int v : c.queued) ASSERT_TRUE(ch.Send(v));
    if (c.closed) ch.Close();
    std::vector<int> out;
    EXPECT_EQ(ch.RecvBatchGather(out, c.max, 5ms), c.want);
    EXPECT_EQ(out, c.got);
  }
}

TEST(ChanGather, EndsAtAHalfFullChannelOrCloseAndWaitsAtMostTheGatherTime) {
  using std::chrono::steady_clock;
  {
    Chan<int> c(64);
    std::thread s([&] {
      std::this_thread::sleep_for(20ms);
      for (int i = 0; i < 32; ++i) ASSERT_TRUE(c.Send(i));
    });
    std::vector<int> out;
    const auto t0 = steady_clock::now();
    EXPECT_EQ(c.RecvBatchGather(out, 40, 10s), RecvStatus::kItem);
    EXPECT_LT(steady_clock::now() - t0, 5s);  // the 32nd item ended it
    s.join();
    EXPECT_EQ(out.size(), 32u);
  }
  {
    // Two items half fill it. A full channel blocks the sender, so only the half-full rule
    // ends the gathers before the last; the close ends a lone last item's.
    Chan<int> c(4);
    std::thread s([&] {
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.Send(i));
      c.Close();
    });
    std::vector<int> out;
    const auto t0 = steady_clock::now();
    while (c.RecvBatchGather(out, 100, 10s) == RecvStatus::kItem) {
    }
    EXPECT_LT(steady_clock::now() - t0, 5s);
    s.join();
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  }
  {
    Chan<int> c(8);
    ASSERT_TRUE(c.Send(1));
    std::thread closer([&] {
      std::this_thread::sleep_for(20ms);
      c.Close();
    });
    std::vector<int> out;
    const auto t0 = steady_clock::now();
    EXPECT_EQ(c.RecvBatchGather(out, 8, 10s), RecvStatus::kItem);
    EXPECT_LT(steady_clock::now() - t0, 5s);
    closer.join();
    EXPECT_EQ(out, std::vector<int>{1});
    EXPECT_EQ(c.RecvBatchGather(out, 8, 10s), RecvStatus::kClosed);
  }
  {
    Chan<int> c(8);
    ASSERT_TRUE(c.Send(1));
    std::vector<int> out;
    const auto t0 = steady_clock::now();
    EXPECT_EQ(c.RecvBatchGather(out, 8, 30ms), RecvStatus::kItem);
    const auto took = steady_clock::now() - t0;
    EXPECT_GE(took, 30ms);
    EXPECT_LT(took, 5s);
  }
  {
    // Nothing within the gather time: the receive then waits for the first item, however late.
    Chan<int> c(8);
    const auto t0 = steady_clock::now();
    std::thread s([&] {
      std::this_thread::sleep_for(60ms);
      ASSERT_TRUE(c.Send(5));
    });
    std::vector<int> out;
    EXPECT_EQ(c.RecvBatchGather(out, 8, 10ms), RecvStatus::kItem);
    const auto took = steady_clock::now() - t0;
    s.join();
    EXPECT_EQ(out, std::vector<int>{5});
    EXPECT_GE(took, 60ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(c.Wakeups(), 1u);  // the first item woke the waiting receive
  }
}

// A sender faster than the receiver: few wake-ups, full batches, nothing lost, in order.
TEST(ChanGather, FastSenderWakesTheReceiverAboutOncePerBatch) {
  Chan<int> c(1024);
  constexpr int kItems = 50000;
  std::thread s([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(c.Send(i));
    c.Close();
  });
  std::vector<int> out, batch;
  size_t batches = 0;
  while (c.RecvBatchGather(batch, 128, 50ms) == RecvStatus::kItem) {
    out.insert(out.end(), batch.begin(), batch.end());
    batch.clear();
    ++batches;
  }
  s.join();
  ASSERT_EQ(out.size(), size_t(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(out[i], i);
  EXPECT_LE(c.Wakeups(), 2 * batches + 2);
  EXPECT_LE(batches, size_t(kItems / 128 * 3));  // batches are mostly full
}

}  // namespace
}  // namespace qz::core

namespace qz::core {
namespace {

// TrySendRange takes what fits, in order, and refuses the rest, as TrySend one by one would.
TEST(ChanSendRange, TrySendRangeTakesWhatFits) {
  struct Case {
    const char* name;
    size_t capacity;
    int queued;  // items already in
    int offered;
    bool closed;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"room for all", 8, 0, 5, false, 5},
      {"room for some", 4, 2, 6, false, 2},
      {"full", 3, 3, 2, false, 0},
      {"closed", 8, 0, 3, true, 0},
      {"nothing offered", 8, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(c.capacity);
    for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(ch.Send(-1 - i));
    if (c.closed) ch.Close();
    EXPECT_EQ(ch.Room(), c.closed ? 0 : c.capacity - size_t(c.queued));
    std::vector<int> items;
    for (int i = 0; i < c.offered; ++i) items.push_back(i);
    EXPECT_EQ(ch.TrySendRange(items.begin(), items.end()), c.want);
    std::vector<int> out;
    (void)ch.TryRecvBatch(out, 100);
    ASSERT_EQ(out.size(), size_t(c.queued) + c.want);
    for (size_t i = 0; i < c.want; ++i) EXPECT_EQ(out[size_t(c.queued) + i], int(i));
  }
  // A weighed channel counts as full at its weight.
  Chan<std::string> w(10, 6, [](const std::string& s) { return s.size(); });
  const std::vector<std::string> words = {"abc", "de", "f", "gh"};
  EXPECT_EQ(w.TrySendRange(words.begin(), words.end()), 3u);
  EXPECT_EQ(w.Room(), 0u);  // weighs 6
  Chan<int> rendezvous(0);
  EXPECT_EQ(rendezvous.Room(), 0u);
}

// SendRange waits while full for each item (a slow receiver gets every item in order), returns
// the accepted count when a close ends the wait, and works on a rendezvous channel.
TEST(ChanSendRange, SendRangeWaitsPerItemAndStopsAtClose) {
  for (size_t capacity : {size_t(0), size_t(1), size_t(3)}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    std::vector<int> items(50);
    for (int i = 0; i < 50; ++i) items[size_t(i)] = i;
    size_t sent = 0;
    std::thread s([&] { sent = ch.SendRange(items.begin(), items.end()); });
    std::vector<int> got;
    while (got.size() < items.size()) {
      auto v = ch.Recv();
      ASSERT_TRUE(v.has_value());
      got.push_back(*v);
    }
    s.join();
    EXPECT_EQ(sent, items.size());
    EXPECT_EQ(got, items);
  }
  Chan<int> ch(2);
  std::vector<int> items = {1, 2, 3, 4, 5};
  size_t sent = 99;
  std::thread s([&] { sent = ch.SendRange(items.begin(), items.end()); });
  while (ch.Size() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // the sender waits for room for the third
  ch.Close();
  s.join();
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(ch.Recv(), std::optional<int>(1));
  EXPECT_EQ(ch.Recv(), std::optional<int>(2));
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

// A range into an empty channel wakes a sleeping receiver or Select once.
TEST(ChanSendRange, OneWakePerRange) {
  Chan<int> c(256);
  std::thread r([&] {
    std::vector<int> out;
    EXPECT_EQ(c.RecvBatch(out, 256), RecvStatus::kItem);
  });
  while (c.Receiving() == 0) std::this_thread::sleep_for(1ms);
  std::vector<int> items(100, 7);
  EXPECT_EQ(c.SendRange(items.begin(), items.end()), 100u);
  r.join();
  EXPECT_EQ(c.Wakeups(), 1u);

  // A Select that was not asleep yet when the range came finds it without a wake; under load
  // that can happen after any pause, so rounds go on until one range met a sleeping Select.
  bool metASleeper = false;
  for (int round = 1; round <= 20 && !metASleeper; ++round) {
    Chan<int> a(256);
    int served = 0;
    Select sel;
    sel.Recv(a, [&](std::optional<int> v) { served += v ? 1 : 0; });
    std::thread t([&] { EXPECT_EQ(sel.WaitFor(5s), 0); });
    std::this_thread::sleep_for(round * 30ms);
    EXPECT_EQ(a.TrySendRange(items.begin(), items.end()), 100u);
    t.join();
    EXPECT_LE(a.Wakeups(), 1u);
    EXPECT_EQ(served, 1);
    metASleeper = a.Wakeups() == 1;
  }
  EXPECT_TRUE(metASleeper);
}

// A range that takes a channel past half full ends a gathering receive at once, whether it
// starts on an empty queue or not; moved items arrive whole and in order.
TEST(ChanSendRange, ARangePastHalfFullEndsAGatheringReceive) {
  for (int queued : {0, 300}) {
    SCOPED_TRACE(queued);
    Chan<std::shared_ptr<int>> c(1024);
    for (int i = 0; i < queued; ++i) ASSERT_TRUE(c.Send(std::make_shared<int>(i)));
    std::vector<std::shared_ptr<int>> got;
    std::chrono::steady_clock::duration waited{};
    std::thread r([&] {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(c.RecvBatchGather(got, 1024, 10s), RecvStatus::kItem);
      waited = std::chrono::steady_clock::now() - t0;
    });
    while (c.Receiving() == 0) std::this_thread::sleep_for(1ms);
    std::vector<std::shared_ptr<int>> items;
    for (int i = queued; i < 600; ++i) items.push_back(std::make_shared<int>(i));
    EXPECT_EQ(c.SendRange(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())),
              size_t(600 - queued));
    r.join();
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(c.Wakeups(), 1u);
    ASSERT_EQ(got.size(), 600u);
    for (int i = 0; i < 600; ++i) {
      ASSERT_TRUE(got[size_t(i)]);
      EXPECT_EQ(*got[size_t(i)], i);
    }
  }
}

}  // namespace
}  // namespace qz::core
