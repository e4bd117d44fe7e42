#include "core/kit/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/chan.h"

namespace qz::core {
namespace {

struct Item {
  std::string text;
  int uses = 0;
};

TEST(SharedPool, ReleasedObjectComesBackWithItsCapacity) {
  SharedPool<Item> pool;
  const Item* first = nullptr;
  {
    auto a = pool.Get();
    a->text.assign(200, 'x');
    a->uses++;
    first = a.get();
    std::shared_ptr<const Item> copy = a;  // the last holder decides, not the first
    a.reset();
    EXPECT_EQ(copy->text.size(), 200u);
  }
  auto b = pool.Get();
  EXPECT_EQ(b.get(), first);
  EXPECT_EQ(b->uses, 1);  // as the last holder left it
  EXPECT_GE(b->text.capacity(), 200u);
  auto c = pool.Get();  // b is out: a new one
  EXPECT_NE(c.get(), first);
  EXPECT_EQ(pool.Created(), 2u);
}

TEST(SharedPool, WeakReferencesHoldTheObjectBackUntilTheyGo) {
  SharedPool<Item> pool;
  auto a = pool.Get();
  const Item* p = a.get();
  std::weak_ptr<Item> w = a;
  a.reset();
  EXPECT_TRUE(w.expired());
  auto b = pool.Get();  // the node is still held by the weak reference
  EXPECT_NE(b.get(), p);
  w.reset();
  b.reset();
  auto c = pool.Get();
  auto d = pool.Get();
  EXPECT_TRUE(c.get() == p || d.get() == p);
  EXPECT_EQ(pool.Created(), 2u);
}

TEST(SharedPool, KeepsAtMostMaxCachedAfterABurst) {
  SharedPool<Item> pool(8);
  std::vector<std::shared_ptr<Item>> out;
  for (int i = 0; i < 100; ++i) out.push_back(pool.Get());
  EXPECT_EQ(pool.Created(), 100u);
  out.clear();
  auto a = pool.Get();
  EXPECT_LE(pool.Created(), 9u);
}

// Objects go to a consumer thread over a channel, as query events do, and come back from
// there: the pool never makes more objects than can be out at once.
TEST(SharedPool, ObjectsReleasedOnAnotherThreadAreReused) {
  SharedPool<Item> pool;
  Chan<std::shared_ptr<const Item>> ch(64);
  std::thread consumer([&] {
    std::vector<std::shared_ptr<const Item>> batch;
    size_t sum = 0;
    while (ch.RecvBatch(batch, 16) == RecvStatus::kItem) {
      for (const auto& e : batch) sum += e->text.size();
      batch.clear();
    }
    EXPECT_GT(sum, 0u);
  });
  for (int i = 0; i < 20000; ++i) {
    auto e = pool.Get();
    e->text = "item " + std::to_string(i % 10);
    ASSERT_TRUE(ch.Send(std::move(e)));
  }
  ch.Close();
  consumer.join();
  // At most the channel, a batch and the objects in hand are ever out at once: 20,000 objects
  // come from that many nodes. (How many of them exist by a given item depends on how far the
  // consumer lags, which a loaded machine decides.)
  EXPECT_LE(pool.Created(), 64u + 16u + 4u);
}

// The owner goes while objects are still out: their last holders free them (the sanitizer
// builds see a leak or a use after free otherwise), also from several threads at once.
TEST(SharedPool, OwnerLeavingFirstLeavesObjectsToTheirHolders) {
  for (int round = 0; round < 50; ++round) {
    std::vector<std::shared_ptr<Item>> out;
    std::weak_ptr<Item> w;
    {
      SharedPool<Item> pool;
      for (int i = 0; i < 40; ++i) out.push_back(pool.Get());
      out[0]->text.assign(100, 'y');
      w = out[1];
      out.resize(30);  // ten come back before the owner goes
    }
    EXPECT_EQ(out[0]->text.size(), 100u);
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t) {
      ts.emplace_back([part = std::vector<std::shared_ptr<Item>>(out.begin() + t * 10, out.begin() + t * 10 + 10)]() mutable {
        part.clear();
      });
    }
    out.clear();
    for (auto& t : ts) t.join();
    EXPECT_TRUE(w.expired());
  }
}

TEST(SharedPool, ConcurrentReleasesWhileTheOwnerTakes) {
  SharedPool<Item> pool(1 << 20);
  constexpr int kConsumers = 3, kItems = 30000;
  std::vector<std::unique_ptr<Chan<std::shared_ptr<Item>>>> chans;
  for (int i = 0; i < kConsumers; ++i) chans.push_back(std::make_unique<Chan<std::shared_ptr<Item>>>(32));
  std::vector<std::thread> ts;
  std::atomic<long> seen{0};
  for (int i = 0; i < kConsumers; ++i) {
    ts.emplace_back([&, i] {
      while (auto e = chans[i]->Recv()) {
        EXPECT_EQ((*e)->uses, 1);
        seen += (*e)->uses;
      }
    });
  }
  for (int i = 0; i < kItems; ++i) {
    auto e = pool.Get();
    e->uses = 1;
    ASSERT_TRUE(chans[i % kConsumers]->Send(std::move(e)));
  }
  for (auto& c : chans) c->Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen.load(), kItems);
  EXPECT_LE(pool.Created(), size_t(kConsumers * (32 + 2) + 2));
}

// Reset by the thread that releases it: which thread, how often, and every reset counted.
struct Tracked {
  std::string text;
  int uses = 0;    // set by the owner when it takes the object
  int resets = 0;  // set by the reset
  std::thread::id resetOn;
};
std::atomic<int> trackedResets{0};
void ResetTracked(Tracked& t) noexcept {
  t.text.clear();
  ++t.resets;
  t.resetOn = std::this_thread::get_id();
  trackedResets.fetch_add(1, std::memory_order_relaxed);
}

TEST(SharedPool, ResetRunsOncePerReleaseOnTheReleasingThread) {
  SharedPool<Tracked> pool(4096, ResetTracked);
  auto a = pool.Get();
  const Tracked* first = a.get();
  EXPECT_EQ(a->resets, 0);  // new: as constructed
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    a->text.assign(300, 'z');
    std::shared_ptr<const Tracked> copy = a;  // two holders, one release
    a.reset();
    EXPECT_EQ(copy->resets, round - 1);  // not while a holder is left
    std::thread releaser([c = std::move(copy)]() mutable { c.reset(); });
    const std::thread::id releaserId = releaser.get_id();
    releaser.join();
    a = pool.Get();
    ASSERT_EQ(a.get(), first);
    EXPECT_EQ(a->resets, round);
    EXPECT_EQ(a->resetOn, releaserId);
    EXPECT_TRUE(a->text.empty());
    EXPECT_GE(a->text.capacity(), 300u);  // the reset decides what is kept
  }
  a.reset();  // released on the owner's thread: reset there
  a = pool.Get();
  EXPECT_EQ(a->resets, 4);
  EXPECT_EQ(a->resetOn, std::this_thread::get_id());
}

// Objects released on consumer threads while the owner takes them: each one the owner gets has
// been reset exactly once per earlier use, with the reset's writes visible.
TEST(SharedPool, ResetIsDoneBeforeTheOwnerTakesTheObjectBack) {
  SharedPool<Tracked> pool(1 << 20, ResetTracked);
  constexpr int kConsumers = 3, kItems = 30000;
  std::vector<std::unique_ptr<Chan<std::shared_ptr<Tracked>>>> chans;
  for (int i = 0; i < kConsumers; ++i) chans.push_back(std::make_unique<Chan<std::shared_ptr<Tracked>>>(32));
  std::vector<std::thread> ts;
  for (int i = 0; i < kConsumers; ++i) {
    ts.emplace_back([&, i] {
      while (auto e = chans[i]->Recv()) EXPECT_EQ((*e)->text, "item");
    });
  }
  const int before = trackedResets.load();
  for (int i = 0; i < kItems; ++i) {
    auto e = pool.Get();
    ASSERT_EQ(e->resets, e->uses);
    ASSERT_TRUE(e->text.empty());
    e->uses++;
    e->text = "item";
    ASSERT_TRUE(chans[i % kConsumers]->Send(std::move(e)));
  }
  for (auto& c : chans) c->Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(trackedResets.load() - before, kItems);
}

// Once the owner has gone, released objects are deleted without a reset.
TEST(SharedPool, NoResetForObjectsReleasedAfterTheOwnerLeft) {
  std::vector<std::shared_ptr<Tracked>> out;
  const int before = trackedResets.load();
  {
    SharedPool<Tracked> pool(4096, ResetTracked);
    for (int i = 0; i < 4; ++i) out.push_back(pool.Get());
    out.pop_back();  // back before the owner goes: reset
    EXPECT_EQ(trackedResets.load() - before, 1);
  }
  EXPECT_EQ(trackedResets.load() - before, 1);  // the pool's own nodes are deleted as they are
  std::thread releaser([part = std::vector<std::shared_ptr<Tracked>>(out.begin(), out.begin() + 2)]() mutable {
    part.clear();
  });
  out.erase(out.begin(), out.begin() + 2);
  releaser.join();
  out.clear();
  EXPECT_EQ(trackedResets.load() - before, 1);
}

}  // namespace
}  // namespace qz::core
