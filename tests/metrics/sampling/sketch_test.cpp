// The last-seen sketch: row lengths, refusals, the edge cases of reads and writes, and random
// operations against a plain model.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

#include "metrics/lastseen32.h"

namespace qz::lastseen32 {
namespace {

using Rows = std::array<uint32_t, kRows>;

// Drives the sketch first with fixed keys, then with random ones. A store writes the value into
// one cell per row, at the key modulo the row's length, and a lookup returns the smallest of those
// cells, or 0 if one of them is 0. Model does the same on plain vectors, and the random test gives
// both the same operations in step, so the first difference ends the test. Model copies its
// lengths from the sketch, so the lengths themselves are checked only against fixed values.
TEST(Sketch, RowLengthsAndRefusals) {
  struct {
    int64_t n;
    Rows want;
  } cases[] = {
      {0, {2, 3, 5, 7, 11, 13, 17}},
      {1, {2, 3, 5, 7, 11, 13, 17}},
      {120, {173, 179, 181, 191, 193, 197, 199}},
      {128, {191, 193, 197, 199, 211, 223, 227}},
      {kMaxKeys, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
  };
  for (const auto& c : cases) {
    auto s = NewSketch(c.n);
    ASSERT_TRUE(s.ok()) << c.n;
    EXPECT_EQ(s->RowLengths(), c.want) << c.n;
  }
  // kMaxKeys + 1 is the first size refused, as kMaxKeys itself passes above. The low 32 bits of 1
  // << 40 are all zero, so a size cut to 32 bits would look like the valid 0.
  for (int64_t n : {kMaxKeys + 1, int64_t(-1), std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), int64_t(1) << 40}) {
    auto s = NewSketch(n);
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_EQ(s.error().Text(), "NewSketch unsupported size");
  }
}

TEST(Sketch, ReadsAndWrites) {
  Sketch s = NewSketch(120).value();
  for (uint64_t k : {uint64_t(0), uint64_t(1), uint64_t(12345), ~uint64_t(0)}) EXPECT_EQ(s.Lookup(k), 0u);
  s.Update(7, 100);
  EXPECT_EQ(s.Lookup(7), 100u);
  s.Update(7, 90);  // the stored value, even though smaller
  EXPECT_EQ(s.Lookup(7), 90u);

  // A key that shares the first two rows with key 7 but no other.
  Rows p = s.RowLengths();
  // 7 + 173 * 179 = 30974 leaves 7 in the first two rows, but 23 in the row of length 181.
  uint64_t other = 7 + uint64_t(p[0]) * p[1];
  s.Update(7, 100);
  s.Update(other, 200);
  // The two shared cells now hold 200 and the other five still 100, so the minimum is right for
  // key 7.
  EXPECT_EQ(s.Lookup(7), 100u);
  EXPECT_EQ(s.Lookup(other), 200u);

  EXPECT_EQ(s.LookupAndUpdate(99, 300), 0u);
  EXPECT_EQ(s.Lookup(99), 300u);
  EXPECT_EQ(s.LookupAndUpdate(99, 310), 300u);
  EXPECT_EQ(s.Lookup(99), 310u);

  Sketch shared = s;  // copies share the rows
  shared.Reset();
  for (uint64_t k : {uint64_t(7), other, uint64_t(99)}) EXPECT_EQ(s.Lookup(k), 0u);
}

TEST(Sketch, String) {
  Sketch s = NewSketch(0).value();
  s.Update(3, 9);
  // Key 3 lands in cell 1 of row 2 and cell 0 of row 3, and in cell 3 of each longer row.
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 9]\nModulus 3: [9 0 0]\nModulus 5: [0 0 0 9 0]\nModulus 7: [0 0 0 9 0 0 0]\n"
            "Modulus 11: [0 0 0 9 0 0 0 0 0 0 0]\nModulus 13: [0 0 0 9 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 9 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

// The same structure with plain modulo, as the reference.
class Model {
 public:
  explicit Model(Rows len) : len_(len) {
    for (int i = 0; i < kRows; ++i) rows_[i].assign(len[i], 0);
  }
  uint32_t Lookup(uint64_t k) const {
    uint32_t m = std::numeric_limits<uint32_t>::max();
    for (int i = 0; i < kRows; ++i) {
      uint32_t v = rows_[i][k % len_[i]];
      if (v == 0) return 0;
      m = std::min(m, v);
    }
    return m;
  }
  void Update(uint64_t k, uint32_t v) {
    for (int i = 0; i < kRows; ++i) rows_[i][k % len_[i]] = v;
  }

 private:
  Rows len_;
  std::array<std::vector<uint32_t>, kRows> rows_;
};

TEST(Sketch, RandomOperationsAgainstAModel) {
  for (int64_t n : {int64_t(0), int64_t(120), int64_t(7500)}) {
    SCOPED_TRACE(n);
    Sketch s = NewSketch(n).value();
    Model m(s.RowLengths());
    std::mt19937_64 rng(static_cast<uint64_t>(n) + 1);
    std::vector<uint64_t> keys;
    for (int i = 0; i < 3000; ++i) {
      switch (i % 3) {
        case 0: keys.push_back(rng()); break;                       // anywhere in 64 bits
        case 1: keys.push_back(~uint64_t(0) - (rng() % 100000)); break;  // near the top
        default: keys.push_back(rng() % 5000); break;               // small
      }
    }
    std::map<uint64_t, uint32_t> lastStore;
    // Starting at 1 keeps every stored value distinct from 0, the mark of an empty cell; 200000
    // steps of at most 2 cannot overflow.
    uint32_t now = 1;
    for (int op = 0; op < 200000; ++op) {
      now += static_cast<uint32_t>(rng() % 3);  // stores never decrease
      uint64_t k = keys[rng() % keys.size()];
      switch (rng() % 3) {
        case 0:
          s.Update(k, now);
          m.Update(k, now);
          lastStore[k] = now;
          break;
        case 1: {
          uint32_t got = s.Lookup(k);
          ASSERT_EQ(got, m.Lookup(k)) << k;
          auto it = lastStore.find(k);
          if (it != lastStore.end()) {
            // Colliding stores can only raise a cell, because now never falls, so a key never
            // reads below its own last store.
            ASSERT_GE(got, it->second) << k;
          }
          break;
        }
        default: {
          // Read before m.Update, since LookupAndUpdate returns the value from before its store.
          uint32_t want = m.Lookup(k);
          ASSERT_EQ(s.LookupAndUpdate(k, now), want) << k;
          auto it = lastStore.find(k);
          if (it != lastStore.end()) {
            ASSERT_GE(want, it->second) << k;
          }
          m.Update(k, now);
          lastStore[k] = now;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qz::lastseen32
