// Ts: whole Unix seconds in 32 bits, with reproducible spreading of work over a period.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/kit/clock.h"

namespace qz::ts {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr Ts(uint32_t seconds) : s_(seconds) {}  // NOLINT(google-explicit-constructor)
  constexpr operator uint32_t() const { return s_; }  // NOLINT
  constexpr uint32_t Seconds() const { return s_; }
  // Formats as its number (Sprintf("%d", ts)).
  constexpr uint32_t FmtValue() const { return s_; }

  // The instant that many seconds after the epoch.
  core::WallTime Time() const;

  // A point in [t, t + period), fixed by t and the spread value: t + (r mod period), r the
  // first 4 bytes (big-endian) of the MD5 of the big-endian bytes of t + spread. A period of
  // 0 counts as 1.
  Ts RandomlyWithinNext(uint32_t period, std::optional<uint32_t> spread = std::nullopt) const;
  // The same over the period-aligned span that contains t.
  Ts RandomlyWithin(uint32_t period, std::optional<uint32_t> spread = std::nullopt) const;

 private:
  uint32_t s_ = 0;
};

// The current time (process clock) in Unix seconds, cut to 32 bits.
Ts Now();
// A time point in Unix seconds, cut to 32 bits.
Ts FromTime(core::WallTime t);

}  // namespace qz::ts
