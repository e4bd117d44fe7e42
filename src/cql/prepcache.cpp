/*
 * Keeps prepared statements by id in a hash map, beside a list in order of use whose last entry
 * leaves when the map is full. Map and list change under mu_, and front_ is stored again after
 * each move in the list. A ticket from an earlier lookup lets Relookup and LookupRecent skip the
 * mutex while StillFront finds the generation and the front key unchanged.
 */
#include "cql/prepcache.h"

#include <algorithm>

namespace qz::cstar {

namespace {

// Generations of every cache of the process: none repeats.
std::atomic<uint64_t> g_generations{1};

uint64_t NextGeneration() { return g_generations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// A capacity of 0 becomes 1, so a full map has a last entry for Insert to evict.
PrepStmtCache::PrepStmtCache(size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), generation_(NextGeneration()) {}

void PrepStmtCache::Bump() { generation_.store(NextGeneration(), std::memory_order_release); }

bool PrepStmtCache::StillFront(const Ticket& t) const {
  if (t.key == nullptr) return false;
  // The generation before and after the front: unchanged between, so at the moment the front
  // was read too.
  const uint64_t g = generation_.load(std::memory_order_acquire);
  if (g != t.generation) return false;
  if (front_.load(std::memory_order_acquire) != t.key) return false;
  return generation_.load(std::memory_order_acquire) == g;
}

prepStmtPtr PrepStmtCache::Lookup(std::string_view id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  // splice relinks the entry without copying it, so the iterator kept in the node stays valid.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  SetFront();
  return it->second.stmt;
}

prepStmtPtr PrepStmtCache::Lookup(std::string_view id, Ticket* t) const {
  std::lock_guard<std::mutex> g(mu_);
  t->generation = generation_.load(std::memory_order_relaxed);
  auto it = map_.find(id);
  if (it == map_.end()) {
    t->node = nullptr;
    t->key = nullptr;
    return nullptr;
  }
  t->node = &it->second;
  t->key = &it->first;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  SetFront();
  return it->second.stmt;
}

void PrepStmtCache::Relookup(std::string_view id, const Ticket& t, prepStmtPtr& held) const {
  if (StillFront(t)) return;
  std::lock_guard<std::mutex> g(mu_);
  if (t.generation == generation_.load(std::memory_order_relaxed)) {
    // Unchanged since: the same entry (or still none), holding what `held` holds.
    if (t.node != nullptr) {
      // The node is read only after the generation matched under mu_; after a change it could have
      // been erased.
      const Node& n = *static_cast<const Node*>(t.node);
      lru_.splice(lru_.begin(), lru_, n.lru);
      SetFront();
    }
    return;
  }
  auto it = map_.find(id);
  if (it == map_.end()) {
    held.reset();
    return;
  }
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  SetFront();
  held = it->second.stmt;
}

prepStmtPtr PrepStmtCache::LookupRecent(std::string_view id, Ticket* t) const {
  // This thread's last lookup here; ids longer than the room are not remembered.
  struct Last {
    const PrepStmtCache* cache = nullptr;
    char id[64];
    size_t len = 0;
    Ticket ticket;
    prepStmtPtr stmt;
  };
  // One slot serves all caches on the thread, hence the cache pointer in the test below. It holds
  // a reference, so an evicted statement can live on here.
  thread_local Last last;
  if (last.cache == this && id.size() == last.len && std::equal(id.begin(), id.end(), last.id) &&
      StillFront(last.ticket)) {
    *t = last.ticket;
    return last.stmt;
  }
  prepStmtPtr s = Lookup(id, t);
  if (s && id.size() <= sizeof last.id) {
    last.cache = this;
    std::copy(id.begin(), id.end(), last.id);
    last.len = id.size();
    last.ticket = *t;
    last.stmt = s;
  } else {
    last.cache = nullptr;
    last.stmt.reset();
  }
  return s;
}

void PrepStmtCache::Insert(std::string_view id, prepStmtPtr stmt) {
  std::lock_guard<std::mutex> g(mu_);
  // Drawn before the map changes: a reader that sees a front_ stored below also sees the new
  // generation, even when a new key lands at a freed key's address.
  Bump();
  auto it = map_.find(id);
  if (it != map_.end()) {
    it->second.stmt = std::move(stmt);
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    SetFront();
    return;
  }
  if (map_.size() >= capacity_) {
    const std::string* oldest = lru_.back();
    lru_.pop_back();
    map_.erase(map_.find(*oldest));
  }
  // The list points at the key inside the map, so the node goes in with an empty iterator, set
  // once the key is linked. Rehashing does not move keys.
  auto [pos, ok] = map_.emplace(std::string(id), Node{std::move(stmt), {}});
  (void)ok;
  lru_.push_front(&pos->first);
  pos->second.lru = lru_.begin();
  SetFront();
}

size_t PrepStmtCache::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return map_.size();
}

void PrepStmtCache::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  Bump();
  lru_.clear();
  map_.clear();
  SetFront();
}

PrepStmtCache& prepStmtCache() {
  static PrepStmtCache c;
  return c;
}

}  // namespace qz::cstar
