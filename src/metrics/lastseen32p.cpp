/*
 * Keeps, in memory fixed at creation, when each 64-bit key was last stored. NewSketch sizes seven
 * rows by distinct primes, and LookupAndUpdate then reads and overwrites one slot per row in a
 * single pass, so a key's answer always reflects the state before its own update. Each slot packs
 * the time in the high 32 bits and the key's low 32 bits below it. An all-zero slot means empty,
 * which works because a stored time is never 0.
 */
#include "metrics/lastseen32p.h"

#include <cmath>

#include "core/kit/gofmt.h"
#include "metrics/lastseen.h"

namespace qz::lastseen32p {

core::Result<Sketch> NewSketch(int64_t size) {
  const core::Error unsupported("NewSketch unsupported size");
  if (size < 0 || size > kMaxSize) return unsupported;
  // With size 7 this gives 10, so the rows get the primes 11, 13, 17, 19, 23, 29 and 31.
  auto from = static_cast<uint32_t>(std::ceil(static_cast<double>(size * 10) / 7.0));
  auto primes = lastseen::GetPrimesFrom(from, Sketch::kRows);
  if (primes.size() < static_cast<size_t>(Sketch::kRows)) return unsupported;
  Sketch s;
  for (size_t i = 0; i < primes.size(); ++i) {
    s.mods_[i] = primes[i];
    s.rows_[i].assign(primes[i], 0);
  }
  // Turns the smallest row back into a key count, rounding 7/10 of it up, so the capacity is never
  // below the requested size. For size 7 the first prime is 11 and (77 + 9) / 10 gives 8.
  s.capacity_ = (primes[0] * 7 + 9) / 10;
  return s;
}

// Needs a sketch made by NewSketch: in a default one the moduli are 0 and the remainder below
// would divide by zero.
std::pair<uint32_t, SeenCertainty> Sketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  uint32_t v;
  // A firstValue_ of 0 marks the empty sketch. Later times are raised to lastValue_ if they are
  // older, so after storing 100 a call with 90 stores 100 again. That keeps v at 1 or more, and a
  // filled slot differs from 0 even when the key's low half is 0.
  if (firstValue_ == 0) {
    v = t == 0 ? 1 : t;
    firstValue_ = lastValue_ = v;
  } else if (t < lastValue_) {
    v = lastValue_;
  } else {
    v = lastValue_ = t;
  }
  const auto low = static_cast<uint32_t>(key);
  const uint64_t stored = (uint64_t{v} << 32) | low;
  SeenCertainty certainty = MaybeSeen;
  uint32_t result = 0xFFFFFFFF;
  for (size_t i = 0; i < kRows; ++i) {
    uint64_t& slot = rows_[i][key % mods_[i]];
    // An empty slot in any row proves the key was not stored, because an update fills all seven.
    // It therefore overrides even a match from an earlier row, and rows after a match are still
    // checked for emptiness. Without a match the oldest time wins: 50, 40, 60 gives 40, but if the
    // slot holding 60 matches, the result is 60.
    if (certainty != NotSeen) {
      if (slot == 0) {
        certainty = NotSeen;
        result = 0;
      } else if (certainty == MaybeSeen) {
        auto when = static_cast<uint32_t>(slot >> 32);
        if (static_cast<uint32_t>(slot) == low) {
          certainty = Seen;
          result = when;
        } else if (when < result) {
          result = when;
        }
      }
    }
    // Written in every row whatever the verdict; skipping one would break the rule that a stored
    // key has no empty slot.
    slot = stored;
  }
  // A key with an empty slot is certainly new and raises both counters. An undecided one raises
  // only the upper, so usedLower_ never exceeds usedUpper_, and a match changes neither.
  if (certainty == NotSeen) {
    ++usedLower_;
    ++usedUpper_;
  } else if (certainty == MaybeSeen) {
    ++usedUpper_;
  }
  return {result, certainty};
}

void Sketch::Reset() {
  for (auto& row : rows_) std::fill(row.begin(), row.end(), 0);
  // Clearing firstValue_ together with the slots lets the next call start from any time, even one
  // earlier than before the reset.
  usedLower_ = usedUpper_ = firstValue_ = lastValue_ = 0;
}

std::string Sketch::String() const {
  std::string out;
  for (size_t i = 0; i < kRows; ++i) {
    out += core::Sprintf("Modulus %d: ", mods_[i]);
    out += '[';
    for (size_t k = 0; k < rows_[i].size(); ++k) {
      if (k) out += ' ';
      // Prints the packed slot undivided: time 1 with low half 5 appears as 4294967301.
      out += std::to_string(rows_[i][k]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace qz::lastseen32p
