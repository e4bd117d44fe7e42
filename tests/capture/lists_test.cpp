/*
 * Tests a fixed-capacity circular list of 64-bit values and the least-recently-used set with the
 * same capacity rule. Hand-written cases pin slots, order and fault texts; long random runs then
 * compare each structure with a plain deque after every operation. The seeds are fixed, so a
 * failing run repeats. The two models face opposite ways: the list's front is its oldest value,
 * the set's front its newest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "capture/u64dllist.h"
#include "capture/u64lru.h"
#include "core/kit/fault.h"

namespace qz {
namespace {

using u64dllist::kNoIdx;
using u64dllist::List;

// Returns the text of the fault that fn raises, or a marker when it raises none. Exceptions of
// other types pass through and fail the test.
std::string FaultText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Fault& f) {
    return f.Text();
  }
  return "<no fault>";
}

// Values from the front (oldest) to the back, walking next; checks the prev links too.
std::vector<uint64_t> Walk(const List& l) {
  std::vector<uint64_t> out;
  if (l.length == 0) {
    EXPECT_EQ(l.firstIdx, kNoIdx);
    return out;
  }
  uint32_t s = l.firstIdx;
  // Counting steps instead of waiting for the first slot to come round again keeps a broken circle
  // from looping forever.
  for (uint32_t k = 0; k < l.length; k++) {
    out.push_back(l.node[s].val);
    uint32_t n = l.node[s].next;
    // At the last element next is the first slot, so this also checks the link that closes the
    // circle.
    EXPECT_EQ(l.node[n].prev, s);
    s = n;
  }
  EXPECT_EQ(s, l.firstIdx) << "the circle closes after length steps";
  return out;
}

TEST(U64List, CapacityThreeForceBackDropsTheFront) {
  List l(3);
  l.PushBack(1);
  l.PushBack(2);
  uint32_t s3 = l.PushBack(3);
  EXPECT_EQ(l.Get(l.Front()), 1u);
  EXPECT_EQ(l.Back(), s3);
  uint32_t front = l.Front();
  u64dllist::ForceBackResult r = l.ForceBack(4);
  EXPECT_EQ(r.evictedSlot, front);
  EXPECT_EQ(r.evictedVal, 1u);
  EXPECT_EQ(r.slot, front);  // the new value lands in the slot just freed
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{2, 3, 4}));
  // With room left nothing is evicted. The slot tells this, not the value, because 0 is also a
  // value the list can hold.
  u64dllist::ForceBackResult r2 = List(2).ForceBack(7);
  EXPECT_EQ(r2.evictedSlot, kNoIdx);
  EXPECT_EQ(r2.evictedVal, 0u);
}

TEST(U64List, RemoveLastThenReuseAndMoveToBack) {
  List l(4);
  uint32_t a = l.PushBack(10);
  // Removing the only element must reset firstIdx, or the next push would link to a free slot.
  EXPECT_EQ(l.Remove(a), 10u);
  EXPECT_EQ(l.length, 0u);
  EXPECT_EQ(l.firstIdx, kNoIdx);
  EXPECT_EQ(l.PushBack(11), a);

  uint32_t b = l.PushBack(12);
  uint32_t c = l.PushBack(13);
  l.MoveToBack(a);  // the front: the circle turns
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{12, 13, 11}));
  l.MoveToBack(c);  // a middle element
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{12, 11, 13}));
  l.MoveToBack(c);  // already the back
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{12, 11, 13}));
  // After the moves b holds the front value 12, so removing it must advance firstIdx to the slot
  // of 11.
  EXPECT_EQ(l.Remove(b), 12u);
  EXPECT_EQ(l.Get(l.firstIdx), 11u);
}

TEST(U64List, MisuseFaults) {
  EXPECT_EQ(FaultText([] { List l(0); }), "invalid list capacity");
  // A slot number is valid only until its element is removed; using it afterwards faults instead
  // of returning the old value.
  EXPECT_EQ(FaultText([] {
              List l(2);
              uint32_t s = l.PushBack(1);
              l.Remove(s);
              l.Get(s);
            }),
            "Get with invalid idx");
  EXPECT_EQ(FaultText([] {
              List l(2);
              l.Remove(0);
            }),
            "Remove and item not present");
  // PushBack never evicts: on a full list it faults, and ForceBack is the call that makes room.
  EXPECT_EQ(FaultText([] {
              List l(1);
              l.PushBack(1);
              l.PushBack(2);
            }),
            "runtime error: index out of range [1] with length 1");
  // A slot beyond the capacity gives the index fault, not the message for an unused slot.
  EXPECT_EQ(FaultText([] {
              List l(2);
              l.Get(5);
            }),
            "runtime error: index out of range [5] with length 2");
}

TEST(U64List, RandomOperationsAgreeWithAModel) {
  std::mt19937_64 rng(42);
  // Capacities 1 and 2 cover the tightest circles, where a node is its own neighbour or has the
  // same neighbour on both sides.
  for (uint32_t cap : {1u, 2u, 7u, 64u}) {
    List l(cap);
    std::deque<std::pair<uint32_t, uint64_t>> model;  // front = oldest: (slot, value)
    for (int step = 0; step < 20000; step++) {
      uint64_t v = rng();
      switch (rng() % 5) {
        case 0:
          // A push into a full list would fault, so this step is skipped then.
          if (model.size() < cap) {
            uint32_t s = l.PushBack(v);
            for (auto& [ms, mv] : model) ASSERT_NE(ms, s) << "slot already in use";
            model.emplace_back(s, v);
          }
          break;
        case 1: {
          u64dllist::ForceBackResult r = l.ForceBack(v);
          if (model.size() == cap) {
            ASSERT_EQ(r.evictedSlot, model.front().first);
            ASSERT_EQ(r.evictedVal, model.front().second);
            model.pop_front();
          } else {
            ASSERT_EQ(r.evictedSlot, kNoIdx);
          }
          model.emplace_back(r.slot, v);
          break;
        }
        case 2:
          if (!model.empty()) {
            size_t i = rng() % model.size();
            auto e = model[i];
            l.MoveToBack(e.first);
            model.erase(model.begin() + long(i));
            // The pair keeps its slot number: moving an element relinks it without changing the
            // slot the caller holds.
            model.push_back(e);
          }
          break;
        case 3:
          if (!model.empty()) {
            size_t i = rng() % model.size();
            ASSERT_EQ(l.Remove(model[i].first), model[i].second);
            model.erase(model.begin() + long(i));
          }
          break;
        case 4:
          if (!model.empty()) {
            size_t i = rng() % model.size();
            ASSERT_EQ(l.Get(model[i].first), model[i].second);
          }
          break;
      }
      ASSERT_EQ(l.length, model.size());
      // A walk visits the whole list, so larger lists are compared only every 97 steps.
      if (step % 97 == 0 || cap <= 2) {
        std::vector<uint64_t> want;
        for (auto& e : model) want.push_back(e.second);
        ASSERT_EQ(Walk(l), want);
      }
    }
  }
}

using u64lru::Lru;

TEST(U64Lru, PushRefreshEvictAndText) {
  Lru s(3);
  EXPECT_EQ(s.String(), "");
  // Push returns the evicted value and a status. The value is 0 when nothing was evicted, so only
  // the status tells that apart from evicting a stored 0.
  for (uint64_t v : {1, 2, 3}) EXPECT_EQ(s.Push(v), std::make_pair(uint64_t(0), u64lru::PushAdded));
  EXPECT_EQ(s.String(), "3 2 1");
  EXPECT_TRUE(s.Refresh(1));  // the front: only turns the circle
  EXPECT_EQ(s.String(), "1 3 2");
  // Refreshing an absent value reports false and does not insert it.
  EXPECT_FALSE(s.Refresh(9));
  EXPECT_EQ(s.Push(3), std::make_pair(uint64_t(0), u64lru::PushRefreshed));
  EXPECT_EQ(s.String(), "3 1 2");
  // The order was 3 1 2, newest first, so 2 is the one to go.
  EXPECT_EQ(s.Push(4), std::make_pair(uint64_t(2), u64lru::PushEvicted));
  EXPECT_EQ(s.String(), "4 3 1");
  EXPECT_FALSE(s.Evict(2));
  EXPECT_EQ(s.String(), "4 3 1");
  EXPECT_TRUE(s.Evict(3));
  EXPECT_EQ(s.String(), "4 1");
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_EQ(s.Cap(), 3u);

  Lru seq(3);
  for (uint64_t v : {1, 2, 3, 4}) (void)seq.Push(v);
  EXPECT_EQ(seq.String(), "4 3 2");

  Lru one(1);
  EXPECT_EQ(one.Push(5).second, u64lru::PushAdded);
  EXPECT_EQ(one.Push(6), std::make_pair(uint64_t(5), u64lru::PushEvicted));
  EXPECT_EQ(one.String(), "6");
  // The capacity check and its text are the same as the list's.
  EXPECT_EQ(FaultText([] { Lru z(0); }), "invalid list capacity");
}

TEST(U64Lru, RandomOperationsAgreeWithAModel) {
  std::mt19937_64 rng(7);
  for (uint32_t cap : {1u, 3u, 50u}) {
    Lru s(cap);
    std::deque<uint64_t> model;  // front = newest
    // Values collide often so that refreshes, evictions and the hash chains are exercised;
    // the 0 value and values sharing low bits are included.
    auto pick = [&] {
      // Values come from a range of about three times the capacity, so hits and misses are both
      // frequent: capacity 3 draws from 0 to 10. A quarter are shifted by 40 bits, which leaves
      // their low bits zero.
      uint64_t v = rng() % (cap * 3 + 2);
      return (rng() % 4 == 0) ? v << 40 : v;
    };
    for (int step = 0; step < 30000; step++) {
      uint64_t v = pick();
      // Looked up before the call, since the expected result depends on whether the value was
      // present beforehand.
      auto it = std::find(model.begin(), model.end(), v);
      switch (rng() % 3) {
        case 0: {
          auto [ev, st] = s.Push(v);
          if (it != model.end()) {
            ASSERT_EQ(st, u64lru::PushRefreshed);
            model.erase(it);
          } else if (model.size() == cap) {
            ASSERT_EQ(st, u64lru::PushEvicted);
            ASSERT_EQ(ev, model.back());
            model.pop_back();
          } else {
            ASSERT_EQ(st, u64lru::PushAdded);
          }
          model.push_front(v);
          break;
        }
        case 1:
          ASSERT_EQ(s.Refresh(v), it != model.end());
          if (it != model.end()) {
            model.erase(it);
            model.push_front(v);
          }
          break;
        case 2:
          ASSERT_EQ(s.Evict(v), it != model.end());
          if (it != model.end()) model.erase(it);
          break;
      }
      ASSERT_EQ(s.Len(), model.size());
      if (step % 101 == 0) {
        std::string want;
        for (uint64_t m : model) want += (want.empty() ? "" : " ") + std::to_string(m);
        ASSERT_EQ(s.String(), want);
        // Contains must not count as a use: if it moved values, the order compared in later rounds
        // would differ from the model.
        for (uint64_t m : model) ASSERT_TRUE(s.Contains(m));
      }
    }
  }
}

}  // namespace
}  // namespace qz
