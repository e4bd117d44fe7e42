#include "cql/prepcache.h"

namespace qz::cstar {

prepStmtPtr PrepStmtCache::Lookup(std::string_view id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.stmt;
}

void PrepStmtCache::Insert(std::string_view id, prepStmtPtr stmt) {
  std::lock_guard<std::mutex> g(mu_);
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
  lru_.clear();
  map_.clear();
}

PrepStmtCache& prepStmtCache() {
  static PrepStmtCache c;
  return c;
}

}  // namespace qz::cstar
