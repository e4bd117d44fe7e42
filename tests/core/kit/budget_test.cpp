// The shared byte bound, and the urgent items of a run queue (items put or moved to the front).
#include "core/kit/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/kit/chan.h"

namespace qz::core {
namespace {

using namespace std::chrono_literals;

TEST(ByteBudget, TakesWhatFitsAndALoneOversizedItemWhenNothingIsHeld) {
  ByteBudget b(100);
  EXPECT_TRUE(b.TryTake(60));
  EXPECT_TRUE(b.TryTake(40));   // exactly the bound
  EXPECT_FALSE(b.TryTake(1));   // past it
  b.Give(60);
  EXPECT_FALSE(b.TryTake(61));
  EXPECT_TRUE(b.TryTake(60));
  b.Give(100);
  EXPECT_EQ(b.Used(), 0u);
  EXPECT_TRUE(b.TryTake(500));  // larger than the bound, nothing else held: let in
  EXPECT_FALSE(b.TryTake(1));
  b.Give(500);
  EXPECT_EQ(b.Peak(), 500u);
  EXPECT_EQ(b.Waits(), 0u);
}

TEST(ByteBudget, ATakerWaitsUntilOthersGiveAndManyThreadsNeverPassTheBound) {
  {
    ByteBudget b(10);
    ASSERT_TRUE(b.TryTake(10));
    std::atomic<bool> got{false};
    std::thread t([&] {
      b.Take(5);
      got = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(got.load());
    b.Give(4);  // not yet enough
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(got.load());
    b.Give(6);
    t.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(b.Used(), 5u);
    EXPECT_EQ(b.Waits(), 1u);
  }
  {
    // Four takers and four givers handing 20,000 items of 1..64 bytes through a bound of 256.
    ByteBudget b(256);
    Chan<size_t> held(1 << 16);
    std::vector<std::thread> ts;
    for (int k = 0; k < 4; ++k) {
      ts.emplace_back([&, k] {
        for (int i = 0; i < 5000; ++i) {
          const size_t n = 1 + size_t((i * 7 + k) % 64);
          b.Take(n);
          ASSERT_TRUE(held.Send(n));
        }
      });
    }
    std::atomic<int> given{0};
    for (int k = 0; k < 4; ++k) {
      ts.emplace_back([&] {
        while (auto n = held.Recv()) {
          b.Give(*n);
          given.fetch_add(1);
        }
      });
    }
    for (int k = 0; k < 4; ++k) ts[size_t(k)].join();
    held.Close();
    for (size_t k = 4; k < ts.size(); ++k) ts[k].join();
    EXPECT_EQ(given.load(), 20000);
    EXPECT_EQ(b.Used(), 0u);
    EXPECT_LE(b.Peak(), 256u);
  }
}

TEST(ChanUrgent, SendFirstAndMoveFirstJumpTheQueueAndKeepTheRestInOrder) {
  Chan<int> c(8);
  for (int v : {1, 2, 3, 4}) ASSERT_TRUE(c.Send(int{v}));
  EXPECT_EQ(c.TrySendFirst(9), SendStatus::kSent);
  EXPECT_TRUE(c.MoveFirst([](int v) { return v == 3; }));
  EXPECT_FALSE(c.MoveFirst([](int v) { return v == 7; }));
  for (int v : {5, 6, 7}) ASSERT_TRUE(c.Send(int{v}));
  EXPECT_EQ(c.TrySendFirst(0), SendStatus::kFull);  // the bound holds for urgent items too
  std::vector<int> out;
  EXPECT_EQ(c.TryRecvBatch(out, 16), RecvStatus::kItem);
  EXPECT_EQ(out, (std::vector<int>{3, 9, 1, 2, 4, 5, 6, 7}));
  c.Close();
  EXPECT_EQ(c.TrySendFirst(0), SendStatus::kClosed);

  // Across the ring's wrap point, and in a weighed channel (weights move with their items).
  Chan<int> w(16, 1000, [](const int& v) { return size_t(v); });
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(w.Send(1));
  out.clear();
  ASSERT_EQ(w.TryRecvBatch(out, 12), RecvStatus::kItem);
  for (int v : {10, 20, 30}) ASSERT_TRUE(w.Send(int{v}));
  EXPECT_EQ(w.TrySendFirst(900), SendStatus::kSent);
  EXPECT_TRUE(w.MoveFirst([](int v) { return v == 30; }));
  EXPECT_EQ(w.TrySend(50), SendStatus::kSent);  // 960 queued: below the weight bound
  EXPECT_EQ(w.TrySend(1), SendStatus::kFull);   // 1010: past it
  out.clear();
  ASSERT_EQ(w.TryRecvBatch(out, 2), RecvStatus::kItem);
  EXPECT_EQ(out, (std::vector<int>{30, 900}));
  // 10, 20 and 50 left: the weights of 30 and 900 went with their items.
  EXPECT_EQ(w.Room(), 13u);
  EXPECT_EQ(w.TrySend(920), SendStatus::kSent);  // 80 queued: below; 1000 after it
  EXPECT_EQ(w.TrySend(1), SendStatus::kFull);
}

TEST(ChanUrgent, AnUrgentItemEndsAGatheringReceiveAtOnce) {
  using std::chrono::steady_clock;
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    Chan<int> c(1000);
    ASSERT_TRUE(c.Send(1));
    std::thread s([&] {
      while (c.Receiving() == 0) std::this_thread::sleep_for(1ms);
      if (how == 0) {
        EXPECT_EQ(c.TrySendFirst(2), SendStatus::kSent);
      } else if (how == 1) {
        EXPECT_TRUE(c.MoveFirst([](int v) { return v == 1; }));
      } else {
        c.EndGathers();
      }
    });
    std::vector<int> out;
    const auto t0 = steady_clock::now();
    EXPECT_EQ(c.RecvBatchGather(out, 8, 20s), RecvStatus::kItem);
    EXPECT_LT(steady_clock::now() - t0, 10s);
    s.join();
    EXPECT_EQ(out, how == 0 ? (std::vector<int>{2, 1}) : std::vector<int>{1});
  }
}

}  // namespace
}  // namespace qz::core
