#include "cql/idcache.h"

#include <cstring>
#include <memory>

#include "core/ident.h"

namespace qz::cstar {

uint64_t QueryIdCache::Hash(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
  h ^= w;
  // Every bit reaches the low ones, which pick the slot.
  h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
  h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

uint64_t QueryIdCache::Id(std::string_view digest) {
  if (digest.size() > kMaxText) {
    ++misses_;
    return ident::IDFromBytes(digest);
  }
  const uint64_t h = Hash(digest);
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
