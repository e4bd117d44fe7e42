/*
 * Pairs a hash table, from value to list slot, with a list that holds the order of use. Push and
 * Evict change both together, so each listed value has one table entry; Refresh only relinks the
 * list, because moving an element keeps its slot.
 */
#include "capture/u64lru.h"

namespace qz::u64lru {

Lru::Lru(uint32_t capacity) : list_(capacity) {
  // A power of two lets mask_ replace a modulo, and the spare entries guarantee that Find meets an
  // empty one and stops. Capacity 3 gives size 8 and mask 7.
  uint64_t size = 2;
  while (size < uint64_t(capacity) * 2) size <<= 1;
  known_.resize(size);
  mask_ = uint32_t(size - 1);
}

uint32_t Lru::Home(uint64_t v) const {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ULL;
  v ^= v >> 33;
  return uint32_t(v) & mask_;
}

uint32_t Lru::Find(uint64_t v) const {
  for (uint32_t i = Home(v);; i = (i + 1) & mask_) {
    const Entry& e = known_[i];
    if (e.slot == kEmpty) return kEmpty;
    if (e.key == v) return i;
  }
}

void Lru::Insert(uint64_t v, uint32_t slot) {
  uint32_t i = Home(v);
  while (known_[i].slot != kEmpty) i = (i + 1) & mask_;
  known_[i] = Entry{v, slot};
}

// Backward-shift deletion keeps every probe chain unbroken.
void Lru::Erase(uint32_t i) {
  uint32_t j = i;
  for (;;) {
    j = (j + 1) & mask_;
    if (known_[j].slot == kEmpty) break;
    uint32_t home = Home(known_[j].key);
    // Entry j may fill the hole at i unless its home lies cyclically in (i, j].
    bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
    // With mask 7 and a hole at 6, an entry at 0 with home 7 stays, while one with home 6 moves
    // into the hole and leaves a new one at 0.
    if (!stays) {
      known_[i] = known_[j];
      i = j;
    }
  }
  known_[i] = Entry{};
}

bool Lru::Refresh(uint64_t v) {
  uint32_t t = Find(v);
  if (t == kEmpty) return false;
  list_.MoveToBack(known_[t].slot);
  return true;
}

std::pair<uint64_t, PushStatus> Lru::Push(uint64_t v) {
  if (Refresh(v)) return {0, PushRefreshed};
  u64dllist::ForceBackResult r = list_.ForceBack(v);
  std::pair<uint64_t, PushStatus> out{0, PushAdded};
  if (r.evictedSlot != u64dllist::kNoIdx) {
    // Erasing before Insert keeps the table within its load limit.
    Erase(Find(r.evictedVal));
    out = {r.evictedVal, PushEvicted};
  }
  Insert(v, r.slot);
  return out;
}

bool Lru::Evict(uint64_t v) {
  uint32_t t = Find(v);
  if (t == kEmpty) return false;
  // Read the slot first: Erase clears this entry or shifts another into it.
  uint32_t slot = known_[t].slot;
  Erase(t);
  list_.Remove(slot);
  return true;
}

std::string Lru::String() const {
  std::string s;
  if (list_.Len() == 0) return s;
  uint32_t slot = list_.Back();
  for (uint32_t k = 0; k < list_.Len(); k++) {
    if (k > 0) s.push_back(' ');
    s += std::to_string(list_.node[slot].val);
    slot = list_.node[slot].prev;
  }
  return s;
}

}  // namespace qz::u64lru
