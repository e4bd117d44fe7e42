/*
 * Looks a digest up in the set its hash picks and, on a miss, computes the id and stores it there;
 * each thread has its own table, so no lock is taken.
 */
#include "cql/idcache.h"

#include <cstring>
#include <memory>

#include "core/util/ident.h"

namespace qz::cstar {

uint64_t QueryIdCache::Id(std::string_view digest) {
  if (digest.size() > kMaxText) {
    ++misses_;
    return ident::IDFromBytes(digest);
  }
  const uint64_t h = Hash(digest);
  const size_t set = h & (kSets - 1);
  for (uint8_t w = 0; w < 2; ++w) {
    const Slot& s = slots_[2 * set + w];
    // Equal hashes do not prove equal texts; testing the length first keeps memcmp within the
    // filled bytes.
    if (s.used && s.hash == h && s.len == digest.size() && std::memcmp(s.text, digest.data(), digest.size()) == 0) {
      ++hits_;
      last_[set] = w;
      return s.id;
    }
  }
  ++misses_;
  const uint64_t id = ident::IDFromBytes(digest);
  // last_ starts at 0, so a set's first miss fills slot 1 and its second slot 0.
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
