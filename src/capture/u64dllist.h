// Fixed-capacity doubly linked list of uint64 values addressed by 32-bit slots.
#pragma once

#include <cstdint>
#include <vector>

namespace qz::u64dllist {

using ElemType = uint64_t;
using IdxType = uint32_t;
inline constexpr IdxType kNoIdx = 0xFFFFFFFF;

struct tnode {
  ElemType val = 0;
  IdxType prev = kNoIdx;
  IdxType next = kNoIdx;  // kNoIdx exactly when the slot is free
};

struct ForceBackResult {
  IdxType slot;         // slot of the new value
  IdxType evictedSlot;  // kNoIdx when nothing was dropped
  ElemType evictedVal;  // 0 when nothing was dropped
};

// The elements form a circle; the front (oldest) is firstIdx, the back (newest) is its prev.
// Misuse raises qz::core::Fault. Not synchronised.
class List {
 public:
  // Capacity 0 raises "invalid list capacity".
  explicit List(IdxType capacity);
  static List New(IdxType capacity) { return List(capacity); }

  void Init();
  // Appends at the back; a full list is an index fault (test for room first).
  IdxType PushBack(ElemType v);
  // As PushBack; when full, drops the front first and reuses its slot.
  ForceBackResult ForceBack(ElemType v);
  // Makes an element in use the newest.
  void MoveToBack(IdxType slot) {
    if (slot >= capacity || length == 0 || node[slot].next == kNoIdx) BadMove(slot);
    const IdxType back = node[firstIdx].prev;
    if (slot == back) return;
    if (slot == firstIdx) {
      firstIdx = node[slot].next;
      return;
    }
    tnode& n = node[slot];
    node[n.prev].next = n.next;
    node[n.next].prev = n.prev;
    n.prev = back;
    n.next = firstIdx;
    node[back].next = slot;
    node[firstIdx].prev = slot;
  }
  ElemType Get(IdxType slot) const;
  ElemType Remove(IdxType slot);

  IdxType Len() const { return length; }
  IdxType Cap() const { return capacity; }
  IdxType Front() const { return firstIdx; }
  IdxType Back() const { return length == 0 ? kNoIdx : node[firstIdx].prev; }
  bool InUse(IdxType slot) const { return slot < capacity && node[slot].next != kNoIdx; }

  // Read directly by the connection table: full when length == capacity; LRU slot firstIdx.
  std::vector<tnode> node;
  std::vector<IdxType> freelist;
  IdxType firstIdx = kNoIdx;
  IdxType length = 0;
  IdxType capacity = 0;

 private:
  void CheckIndex(IdxType slot) const;
  [[noreturn, gnu::noinline]] void BadMove(IdxType slot) const;
};

}  // namespace qz::u64dllist
