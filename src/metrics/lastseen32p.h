// A last-seen sketch of 64-bit keys: seven rows of consecutive prime sizes whose slots hold a
// time stamp and the key's low 32 bits, so a lookup says whether the key was seen and when.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/kit/error.h"

namespace qz::lastseen32p {

enum SeenCertainty : uint8_t {
  NotSeen = 0,    // one of the key's slots was empty
  MaybeSeen = 1,  // every slot filled, none with the key's low 32 bits
  Seen = 2,       // every slot filled and one with the key's low 32 bits
};

// The largest size NewSketch accepts.
inline constexpr int64_t kMaxSize = 1048588;

class Sketch {
 public:
  static constexpr int kRows = 7;

  // (time last seen, certainty): for Seen the time of the first matching row, for MaybeSeen
  // the oldest of the seven slots, for NotSeen 0. Then stores t (never below the latest time
  // stored; 0 on an empty sketch becomes 1) in all seven slots.
  std::pair<uint32_t, SeenCertainty> LookupAndUpdate(uint64_t key, uint32_t t);
  // Empties every slot and the counters (the capacity stays).
  void Reset();
  // "Modulus %d: %v\n" per row.
  std::string String() const;

  uint32_t Capacity() const { return capacity_; }
  uint32_t UsedLower() const { return usedLower_; }
  uint32_t UsedUpper() const { return usedUpper_; }
  uint32_t FirstValue() const { return firstValue_; }
  uint32_t LastValue() const { return lastValue_; }
  uint32_t RowSize(int i) const { return mods_[static_cast<size_t>(i)]; }
  uint64_t Slot(int row, uint32_t index) const { return rows_[static_cast<size_t>(row)][index]; }

 private:
  friend core::Result<Sketch> NewSketch(int64_t size);
  std::array<std::vector<uint64_t>, kRows> rows_;
  std::array<uint32_t, kRows> mods_{};
  uint32_t capacity_ = 0;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
  uint32_t firstValue_ = 0;
  uint32_t lastValue_ = 0;
};

// A sketch for `size` keys: rows of the seven primes from ceil(size*10/7) on. Negative sizes
// and sizes above kMaxSize are refused with "NewSketch unsupported size".
core::Result<Sketch> NewSketch(int64_t size);

}  // namespace qz::lastseen32p
