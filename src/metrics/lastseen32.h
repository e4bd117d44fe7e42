// Last-seen sketch: for a practically unbounded set of 64-bit keys, when each key was last seen,
// in memory fixed at creation. Seven rows of distinct prime lengths hold one 32-bit slot per row
// for each key (key mod row length); a read takes the smallest of the key's seven slots, so
// collisions only ever make a key look more recently stored than it was.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/error.h"

namespace qz::lastseen32 {

inline constexpr int kRows = 7;
// The largest number of keys a sketch can be made for.
inline constexpr int64_t kMaxKeys = 1'048'588;

// Copies share the rows. Not safe for concurrent use.
class Sketch {
 public:
  // A sketch without rows; only a made one can be used.
  Sketch() = default;

  // Stores v in the key's seven slots.
  void Update(uint64_t key, uint32_t v);
  // 0 when any of the key's slots is empty, else the smallest of them.
  uint32_t Lookup(uint64_t key) const;
  // Lookup as it was, then Update.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t v);
  // Empties every slot.
  void Reset();
  // Per row "Modulus %d: %v\n" with the row length and its values.
  std::string String() const;

  std::array<uint32_t, kRows> RowLengths() const;
  bool Valid() const { return rows_ != nullptr; }

 private:
  friend core::Result<Sketch> NewSketch(int64_t n);
  struct Rows {
    std::array<uint32_t, kRows> len{};
    std::array<uint64_t, kRows> magic{};  // floor((2^64 - 1) / len), for the modulo
    std::array<size_t, kRows> offset{};
    std::vector<uint32_t> slots;
  };
  static size_t Index(const Rows& r, int i, uint64_t key) {
    // key mod len by multiplication: the quotient estimate is low by at most one.
    uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(key) * r.magic[i]) >> 64);
    uint64_t m = key - q * r.len[i];
    if (m >= r.len[i]) m -= r.len[i];
    return r.offset[i] + m;
  }
  std::shared_ptr<Rows> rows_;
};

// A sketch for n keys: rows of the seven smallest primes not below ceil(10 n / 7). Refused with
// "NewSketch unsupported size" for n outside 0..1,048,588.
core::Result<Sketch> NewSketch(int64_t n);

}  // namespace qz::lastseen32
