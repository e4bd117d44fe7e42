#include "cql/idcache.h"

#include <cstring>
#include <functional>
#include <memory>

#include "core/ident.h"

namespace qz::cstar {

uint64_t QueryIdCache::Id(std::string_view digest) {
  if (digest.size() > kMaxText) {
    ++misses_;
    return ident::IDFromBytes(digest);
  }
  const uint64_t h = std::hash<std::string_view>()(digest);
  Slot& s = slots_[h & (kSlots - 1)];
  if (s.used && s.hash == h && s.len == digest.size() && std::memcmp(s.text, digest.data(), digest.size()) == 0) {
    ++hits_;
    return s.id;
  }
  ++misses_;
  const uint64_t id = ident::IDFromBytes(digest);
  s.hash = h;
  s.id = id;
  s.len = static_cast<uint16_t>(digest.size());
  s.used = true;
  if (!digest.empty()) std::memcpy(s.text, digest.data(), digest.size());
  return id;
}

QueryIdCache& ThreadQueryIdCache() {
  thread_local std::unique_ptr<QueryIdCache> c;
  if (!c) c = std::make_unique<QueryIdCache>();
  return *c;
}

}  // namespace qz::cstar
