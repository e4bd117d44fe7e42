/*
 * Converts between clock time and 32-bit seconds, and picks hash-based points in a period, so
 * equal inputs give the same point without stored state.
 */
#include "core/util/ts.h"

#include "core/util/ident.h"

namespace qz::ts {

core::WallTime Ts::Time() const { return core::WallTime(std::chrono::seconds(s_)); }

Ts Ts::RandomlyWithinNext(uint32_t period, std::optional<uint32_t> spread) const {
  if (period == 0) period = 1;
  // Unsigned arithmetic: the sum wraps modulo 2^32.
  uint32_t m = s_ + spread.value_or(0);
  uint8_t be[4] = {static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16), static_cast<uint8_t>(m >> 8),
                   static_cast<uint8_t>(m)};
  uint8_t d[16];
  ident::MD5(be, sizeof be, d);
  uint32_t r = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
  return Ts(s_ + r % period);
}

Ts Ts::RandomlyWithin(uint32_t period, std::optional<uint32_t> spread) const {
  if (period == 0) period = 1;
  // With period 60, every time from 120 to 179 starts from 120 and so gets the same point for the
  // same spread.
  return Ts(s_ - s_ % period).RandomlyWithinNext(period, spread);
}

Ts FromTime(core::WallTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(static_cast<uint64_t>(secs)));
}

Ts Now() { return FromTime(core::ProcessClock().Now()); }

}  // namespace qz::ts
