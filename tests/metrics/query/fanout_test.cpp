// The query-event fan-out: order, blocking and dropping outputs, close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/settings.h"
#include "core/log/log_test_util.h"
#include "metrics/fanout.h"

namespace qz::queryagent {
namespace {

query::EventPtr Ev(uint64_t id) {
  auto e = std::make_shared<cstar::QueryEvent>();
  e->query = id;
  return e;
}

std::vector<uint64_t> Drain(EventChan& c) {
  std::vector<uint64_t> ids;
  while (auto e = c.Recv()) ids.push_back((*e)->QueryID());
  return ids;
}

std::vector<uint64_t> Iota(uint64_t n) {
  std::vector<uint64_t> v;
  for (uint64_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

class FanOutLogTest : public qz::testing::LogFixture {
 protected:
  size_t Drops() {
    size_t n = 0;
    for (const auto& l : sink_->Lines()) n += l.find("[DEBUG]") != std::string::npos &&
                                              l.find("Fanout did not write to channel!") != std::string::npos;
    return n;
  }
  bool WaitDrops(size_t n) {
    for (int i = 0; i < 2000 && Drops() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Drops() == n;
  }
};

TEST_F(FanOutLogTest, FullDroppingOutputLosesOnlyItsCopy) {
  log::SetLevel(log::DEBUG);
  auto in = std::make_shared<EventChan>(16);
  auto outs = FanOut(in, 2, 1, 1);
  ASSERT_EQ(outs.size(), 2u);
  // Output 1 (capacity 2) is not read: events 3 and 4 skip it, one DEBUG line each.
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_TRUE(in->Send(Ev(i)));
  std::vector<uint64_t> got0;
  for (int i = 0; i < 4; ++i) got0.push_back((*outs[0]->Recv())->QueryID());
  EXPECT_EQ(got0, Iota(4));
  ASSERT_TRUE(WaitDrops(2));
  // Output 1 holds 1 and 2; once it has room again the next event reaches both.
  EXPECT_EQ((*outs[1]->Recv())->QueryID(), 1u);
  EXPECT_EQ((*outs[1]->Recv())->QueryID(), 2u);
  ASSERT_TRUE(in->Send(Ev(5)));
  EXPECT_EQ((*outs[0]->Recv())->QueryID(), 5u);
  EXPECT_EQ((*outs[1]->Recv())->QueryID(), 5u);
  in->Close();
  EXPECT_TRUE(Drain(*outs[0]).empty());
  EXPECT_TRUE(Drain(*outs[1]).empty());
  EXPECT_TRUE(outs[1]->IsClosed());
  EXPECT_EQ(Drops(), 2u);
}

TEST(FanOut, SameObjectToEveryOutput) {
  auto in = std::make_shared<EventChan>(4);
  auto outs = FanOut(in, 4, 2, 0);
  auto e = Ev(7);
  in->Send(e);
  in->Close();
  auto a = outs[0]->Recv(), b = outs[1]->Recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), e.get());
  EXPECT_EQ(b->get(), e.get());
}

TEST(FanOut, BlockingOutputsLoseNothingAndHoldBackTheOthers) {
  auto in = std::make_shared<EventChan>(4);
  auto outs = FanOut(in, 2, 2, 0);
  constexpr uint64_t kN = 20000;
  std::thread producer([&] {
    for (uint64_t i = 1; i <= kN; ++i) in->Send(Ev(i));
    in->Close();
  });
  // Output 1 not read yet: once it is full, output 0 stops receiving too.
  std::vector<uint64_t> got0;
  for (int i = 0; i < 3; ++i) got0.push_back((*outs[0]->Recv())->QueryID());
  // Event 3 reached output 0 and waits for room in output 1, which holds 1 and 2; nothing
  // reaches output 0 meanwhile, however long we wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(outs[1]->Size(), 2u);
  EXPECT_EQ(outs[0]->TryRecv().status, core::RecvStatus::kEmpty);
  std::vector<uint64_t> got1;
  std::thread reader1([&] { got1 = Drain(*outs[1]); });
  for (uint64_t id : Drain(*outs[0])) got0.push_back(id);
  reader1.join();
  producer.join();
  EXPECT_EQ(got0, Iota(kN));
  EXPECT_EQ(got1, Iota(kN));
}

TEST(FanOut, ConcurrentReadersSeeEventsInOrderUntilClose) {
  auto in = std::make_shared<EventChan>(1024);
  auto outs = FanOut(in, 64, 1, 1);
  constexpr uint64_t kN = 50000;
  std::vector<uint64_t> got0, got1;
  std::thread r0([&] { got0 = Drain(*outs[0]); });
  std::thread r1([&] {
    while (auto e = outs[1]->Recv()) {
      got1.push_back((*e)->QueryID());
      if (got1.size() % 64 == 0) std::this_thread::yield();  // slow: loses some
    }
  });
  std::vector<std::thread> producers;
  std::atomic<uint64_t> next{1};
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (uint64_t i; (i = next.fetch_add(1)) <= kN;) in->Send(Ev(i));
    });
  }
  for (auto& p : producers) p.join();
  in->Close();
  r0.join();
  r1.join();
  // Output 0 has every event once; output 1 a subsequence of output 0's order.
  ASSERT_EQ(got0.size(), kN);
  std::vector<uint64_t> sorted = got0;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, Iota(kN));
  size_t j = 0;
  for (uint64_t id : got1) {
    while (j < got0.size() && got0[j] != id) ++j;
    ASSERT_LT(j, got0.size()) << "output 1 out of order at " << id;
  }
}

TEST(FanOut, ZeroOutputsDiscardUntilClosed) {
  auto in = std::make_shared<EventChan>(2);
  std::vector<std::shared_ptr<EventChan>> none;
  std::thread t([&] { RunFanOut(*in, none, 0); });
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(in->Send(Ev(i)));  // would block if not read
  in->Close();
  t.join();
  EXPECT_EQ(in->Size(), 0u);
  EXPECT_TRUE(FanOut(in, 1, -1, -2).empty());
}

}  // namespace
}  // namespace qz::queryagent

namespace qz::queryagent {
namespace {

// Events the decoder leaves pending are finished before any output sees them; one without a
// statement is dropped, as the decoder would have dropped it; others pass as they are.
TEST(FanOut, FinishesPendingDigestsAndDropsTheEmptyOnes) {
  cstar::SetKeepQueryText(true);
  cstar::SetQueryDigestFlags(0);
  struct Case {
    const char* statement;  // nullptr: an event not pending, with id 99
  };
  const Case cases[] = {{"SELECT * FROM ks.t WHERE k = 1"}, {"   "}, {nullptr}, {"INSERT INTO t (a) VALUES ('x')"}};
  auto in = std::make_shared<EventChan>(16);
  auto outs = FanOut(in, 16, 1, 1);
  std::vector<std::shared_ptr<const cstar::QueryEvent>> want;
  for (const Case& c : cases) {
    auto e = cstar::NewQueryEvent();
    if (c.statement == nullptr) {
      e->query = 99;
      e->digest = "kept as it is";
      want.push_back(e);
    } else {
      e->text = c.statement;
      e->digestPending = true;
      auto d = cstar::DigestStatement(c.statement);
      if (!d.digest.empty()) {
        auto w = std::make_shared<cstar::QueryEvent>();
        w->digest = d.digest;
        w->query = d.id;
        w->verb = d.verb;
        w->text = c.statement;
        want.push_back(w);
      }
    }
    ASSERT_TRUE(in->Send(e));
  }
  ASSERT_EQ(want.size(), 3u);  // the blank statement has no digest
  in->Close();
  for (auto& out : outs) {
    std::vector<query::EventPtr> got;
    while (auto e = out->Recv()) got.push_back(*e);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      auto g = std::dynamic_pointer_cast<const cstar::QueryEvent>(got[i]);
      ASSERT_TRUE(g);
      EXPECT_FALSE(g->digestPending);
      EXPECT_EQ(g->Digest(), want[i]->Digest());
      EXPECT_EQ(g->QueryID(), want[i]->QueryID());
      EXPECT_EQ(g->Verb(), want[i]->Verb());
      EXPECT_EQ(g->Text(), want[i]->Text());
    }
  }
}

// An output's reader takes its batch whole: every event in order (holes skipped), each one let
// go of by the end, pooled ones back in their pool for the next events; the batch is empty.
TEST(ConsumeBatch, UsesEveryEventInOrderThenLetsGoOfThem) {
  for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(40)}) {
    SCOPED_TRACE(n);
    std::vector<query::EventPtr> batch;
    std::vector<std::weak_ptr<const query::QueryEvent>> refs;
    std::vector<uint64_t> want;
    for (size_t i = 0; i < n; ++i) {
      if (i % 7 == 3) {
        batch.push_back(nullptr);
        continue;
      }
      auto e = cstar::NewQueryEvent();
      e->query = i + 1;
      refs.push_back(e);
      want.push_back(i + 1);
      batch.push_back(std::move(e));
    }
    std::vector<uint64_t> got;
    ConsumeBatch(batch, [&](const query::QueryEvent& e) { got.push_back(e.QueryID()); });
    EXPECT_EQ(got, want);
    EXPECT_TRUE(batch.empty());
    for (const auto& r : refs) EXPECT_TRUE(r.expired());
    if (!want.empty()) {
      EXPECT_EQ(cstar::NewQueryEvent()->QueryID(), 0u);  // a recycled one, cleared
    }
  }
}

}  // namespace
}  // namespace qz::queryagent
