// Query ids of recently seen digests. A busy connection repeats a handful of statement shapes,
// so most digests were seen a moment ago: a small two-way table of (digest, id) then answers
// with a hash and a compare instead of an MD5. The id is always IDFromBytes(digest).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qz::cstar {

class QueryIdCache {
 public:
  static constexpr size_t kSlots = 64;  // about 16 KiB a decoding thread
  // Two slots a set: two shapes of one set used in turn (a connection cycling through its
  // statements) both stay; a miss replaces the set's slot not used last.
  static constexpr size_t kSets = kSlots / 2;
  // Longer digests are not kept (their id is computed each time).
  static constexpr size_t kMaxText = 232;

  uint64_t Id(std::string_view digest);
  // The slot hash of a text; its set is Hash & (kSets - 1).
  static uint64_t Hash(std::string_view s);

  uint64_t Hits() const { return hits_; }
  uint64_t Misses() const { return misses_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint64_t id = 0;
    uint16_t len = 0;
    bool used = false;
    char text[kMaxText];
  };
  std::array<Slot, kSlots> slots_{};
  std::array<uint8_t, kSets> last_{};  // the slot of each set used last (0 or 1)
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

// This thread's cache (made on first use).
QueryIdCache& ThreadQueryIdCache();

}  // namespace qz::cstar
