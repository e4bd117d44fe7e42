#include "cql/prepcache.h"

namespace qz::cstar {

prepStmtPtr PrepStmtCache::Lookup(std::string_view id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.stmt;
}

prepStmtPtr PrepStmtCache::Lookup(std::string_view id, Ticket* t) const {
  std::lock_guard<std::mutex> g(mu_);
  t->generation = generation_;
  auto it = map_.find(id);
  if (it == map_.end()) {
    t->node = nullptr;
    return nullptr;
  }
  t->node = &it->second;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.stmt;
}

void PrepStmtCache::Relookup(std::string_view id, const Ticket& t, prepStmtPtr& held) const {
  std::lock_guard<std::mutex> g(mu_);
  if (t.generation == generation_) {
    // Unchanged since: the same entry (or still none), holding what `held` holds.
    if (t.node != nullptr) {
      const Node& n = *static_cast<const Node*>(t.node);
      lru_.splice(lru_.begin(), lru_, n.lru);
    }
    return;
  }
  auto it = map_.find(id);
  if (it == map_.end()) {
    held.reset();
    return;
  }
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  held = it->second.stmt;
}

void PrepStmtCache::Insert(std::string_view id, prepStmtPtr stmt) {
  std::lock_guard<std::mutex> g(mu_);
  ++generation_;
  auto it = map_.find(id);
  if (it != map_.end()) {
    it->second.stmt = std::move(stmt);
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return;
  }
  if (map_.size() >= capacity_) {
    const std::string* oldest = lru_.back();
    lru_.pop_back();
    map_.erase(map_.find(*oldest));
  }
  auto [pos, ok] = map_.emplace(std::string(id), Node{std::move(stmt), {}});
  (void)ok;
  lru_.push_front(&pos->first);
  pos->second.lru = lru_.begin();
}

size_t PrepStmtCache::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return map_.size();
}

void PrepStmtCache::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  ++generation_;
  lru_.clear();
  map_.clear();
}

PrepStmtCache& prepStmtCache() {
  static PrepStmtCache c;
  return c;
}

}  // namespace qz::cstar
