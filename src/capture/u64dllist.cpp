/*
 * Keeps the nodes in one array linked as a circle and uses freelist as a stack whose entries from
 * length upward are the free slots. PushBack takes freelist[length]; Remove lowers length and
 * stores the freed slot there, so the slot freed last is reused first. Callers hold on to slots,
 * which stay valid until that element is removed.
 */
#include "capture/u64dllist.h"

#include "core/kit/fault.h"
#include "core/kit/gofmt.h"

namespace qz::u64dllist {

List::List(IdxType cap) {
  if (cap == 0) core::Panic("invalid list capacity");
  capacity = cap;
  node.resize(cap);
  freelist.resize(cap);
  Init();
}

void List::Init() {
  for (IdxType i = 0; i < capacity; i++) {
    freelist[i] = i;
    node[i] = tnode{};
  }
  firstIdx = kNoIdx;
  length = 0;
}

void List::CheckIndex(IdxType slot) const {
  if (slot >= capacity) {
    core::Panic(core::Sprintf("runtime error: index out of range [%d] with length %d", slot, capacity));
  }
}

IdxType List::PushBack(ElemType v) {
  CheckIndex(length);  // a full list has no free slot
  IdxType slot = freelist[length];
  tnode& n = node[slot];
  n.val = v;
  length++;
  if (firstIdx == kNoIdx) {
    n.prev = slot;
    n.next = slot;
    firstIdx = slot;
  } else {
    IdxType back = node[firstIdx].prev;
    n.prev = back;
    n.next = firstIdx;
    node[back].next = slot;
    node[firstIdx].prev = slot;
  }
  return slot;
}

ForceBackResult List::ForceBack(ElemType v) {
  if (length != capacity) return ForceBackResult{PushBack(v), kNoIdx, 0};
  IdxType front = firstIdx;
  // Remove must run first: it puts the front's slot on top of freelist, so PushBack takes that
  // same slot and evictedSlot equals slot.
  ElemType old = Remove(front);
  return ForceBackResult{PushBack(v), front, old};
}

void List::BadMove(IdxType slot) const {
  CheckIndex(slot);
  core::Panic("MoveToBack with invalid idx");
}

ElemType List::Get(IdxType slot) const {
  CheckIndex(slot);
  if (node[slot].next == kNoIdx) core::Panic("Get with invalid idx");
  return node[slot].val;
}

ElemType List::Remove(IdxType slot) {
  CheckIndex(slot);
  if (length == 0 || node[slot].next == kNoIdx) core::Panic("Remove and item not present");
  length--;
  freelist[length] = slot;
  tnode& n = node[slot];
  if (length == 0) {
    firstIdx = kNoIdx;
  } else {
    // With two elements both neighbours are one node, which ends up linked to itself.
    node[n.prev].next = n.next;
    node[n.next].prev = n.prev;
    if (firstIdx == slot) firstIdx = n.next;
  }
  n.next = kNoIdx;
  n.prev = kNoIdx;
  return n.val;
}

}  // namespace qz::u64dllist
