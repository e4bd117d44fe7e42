/*
 * Checks bounded channels, a select over several of them, and a close-once signal with a wait
 * group. Single-threaded tests pin down exact results and order; threaded ones check that blocked
 * calls wake and that no item is lost. Threads are joined before the locals they capture go away.
 * The 30 ms sleeps only make it likely that a thread is already blocked: a late one still passes.
 */
#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/signal.h"

namespace qz::core {
namespace {

using namespace std::chrono_literals;

TEST(Chan, FifoAndCloseDrains) {
  Chan<int> c(3);
  EXPECT_TRUE(c.Send(1));
  EXPECT_TRUE(c.Send(2));
  EXPECT_EQ(c.TrySend(3), SendStatus::kSent);
  EXPECT_EQ(c.TrySend(4), SendStatus::kFull);
  // Close refuses new items but keeps the three already queued; the end is reported only after
  // they are received.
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
  // Each value has its own slot (producer 2, i = 7 gives 10007). Only the consumer writes here,
  // and the main thread reads after joining it, so plain ints do.
  std::vector<int> seen(kPer * kProducers, 0);
  std::thread consumer([&] {
    while (auto v = c.Recv()) seen[*v]++;
  });
  for (auto& t : ps) t.join();
  // Closing before the producers are joined could make their Sends fail; not closing would leave
  // the consumer waiting in Recv.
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
  // With 10 taken from each input, 80 of the 100 items are left; this call takes one more, hence
  // the 79 below.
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
  // 1 is the index of b, registered second; its handler has run by the time Wait returns.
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
  // The count is raised before the threads start, so Wait cannot see zero while a Done is still to
  // come.
  wg.Add(2);
  std::thread a([&] { wg.Done(); }), b([&] { wg.Done(); });
  wg.Wait();
  a.join();
  b.join();
}

}  // namespace
}  // namespace qz::core
