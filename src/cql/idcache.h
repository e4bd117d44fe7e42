// Query ids of recently seen digests. A busy connection repeats a handful of statement shapes,
// so most digests were seen a moment ago: a small two-way table of (digest, id) then answers
// with a hash and a compare instead of an MD5. The id is always IDFromBytes(digest).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  static uint64_t Hash(std::string_view s) {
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
