#include "cql/idcache.h"

#include <cstring>
#include <memory>

#include "core/util/ident.h"

namespace qz::cstar {

uint64_t QueryIdCache::Hash(std::string_view s) {
  // The length and three words (first, middle, last): digests of one shape differ in these
  // nearly always, and the compare of the whole text decides anyway.
  uint64_t a = 0, b = 0, c = 0;
  const size_t n = s.size();
  if (n >= 8) {
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + (n - 8) / 2, 8);
    std::memcpy(&c, s.data() + n - 8, 8);
  } else if (n > 0) {
    std::memcpy(&a, s.data(), n);
  }
  uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (c * 0x165667B19E3779F9ull) ^ n;
  h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 29);
}

uint64_t QueryIdCache::Id(std::string_view digest) {
  if (digest.size() > kMaxText) {
    ++misses_;
    return ident::IDFromBytes(digest);
  }
  const uint64_t h = Hash(digest);
  const size_t set = h & (kSets - 1);
  for (uint8_t w = 0; w < 2; ++w) {
    const Slot& s = slots_[2 * set + w];
    if (s.used && s.hash == h && s.len == digest.size() && std::memcmp(s.text, digest.data(), digest.size()) == 0) {
      ++hits_;
      last_[set] = w;
      return s.id;
    }
  }
  ++misses_;
  const uint64_t id = ident::IDFromBytes(digest);
  const uint8_t w = last_[set] ^ 1;
  last_[set] = w;
  Slot& s = slots_[2 * set + w];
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
