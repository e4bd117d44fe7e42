// Set of uint64 values with least-recently-used eviction; no allocation after construction.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capture/u64dllist.h"

namespace qz::u64lru {

enum PushStatus : uint8_t {
  PushAdded = 0,      // new value, room was left
  PushRefreshed = 1,  // value was present and became the newest
  PushEvicted = 2,    // new value added after the oldest was dropped
};

// Not synchronised: the caller locks.
class Lru {
 public:
  explicit Lru(uint32_t capacity);  // capacity 0 raises "invalid list capacity"
  static Lru New(uint32_t capacity) { return Lru(capacity); }

  uint32_t Len() const { return list_.Len(); }
  uint32_t Cap() const { return list_.Cap(); }
  bool Contains(uint64_t v) const { return Find(v) != kEmpty; }
  // Known value: made the newest, true. Otherwise false.
  bool Refresh(uint64_t v);
  // (evicted value, status); the evicted value is 0 unless the status is PushEvicted.
  std::pair<uint64_t, PushStatus> Push(uint64_t v);
  // Removes a known value; false when absent.
  bool Evict(uint64_t v);
  // Values in decimal from the newest to the oldest, separated by one blank.
  std::string String() const;

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  struct Entry {
    uint64_t key = 0;
    uint32_t slot = kEmpty;  // kEmpty marks a free table entry
  };
  uint32_t Find(uint64_t v) const;  // table index or kEmpty
  void Insert(uint64_t v, uint32_t slot);
  void Erase(uint32_t tableIdx);
  uint32_t Home(uint64_t v) const;

  u64dllist::List list_;
  std::vector<Entry> known_;  // open addressing, linear probing, at most half full
  uint32_t mask_ = 0;
};

}  // namespace qz::u64lru
