/*
 * Decides which tags count towards the distinct-tag rate. AddTag hashes a tag into a 64-bit key,
 * looks it up in the last-seen sketch, which takes the new time in the same call, and increments
 * the rate detector only for a new or stale tag.
 */
#include "metrics/tagrate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/kit/fault.h"
#include "core/log/log.h"

namespace qz::tagrate {

namespace {

const std::array<uint64_t, 256>& CrcTable() {
  // Built once, on first use; entry i is the register after shifting the byte i out, lowest bit
  // first.
  static const std::array<uint64_t, 256> table = [] {
    std::array<uint64_t, 256> t{};
    constexpr uint64_t kPoly = 0xC96C5795D7870F42ull;
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

// crc_ keeps the uninverted register and Sum inverts a copy, so feeding a text in pieces gives the
// same sum as feeding it whole.
Crc64& Crc64::Update(std::string_view bytes) {
  const auto& t = CrcTable();
  uint64_t c = crc_;
  for (unsigned char b : bytes) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  crc_ = c;
  return *this;
}

uint64_t Crc64Of(std::string_view bytes) { return Crc64().Update(bytes).Sum(); }

int64_t SaturatingInt64(double v) {
  // NaN would fail both range checks below and reach the cast, which is undefined for values that
  // do not fit.
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t Detector::SketchSize(int64_t size, ts::Ts timeThreshold, double rate) {
  // A rate of 10 over 60 s gives 20 * 60 = 1200 entries, which replaces a smaller size.
  int64_t derived = SaturatingInt64((rate + rate) * static_cast<double>(timeThreshold.Seconds()));
  int64_t want = std::max(size, derived);
  if (want < 0) return 0;
  if (want > lastseen32p::kMaxSize) return lastseen32p::kMaxSize;
  return want;
}

Detector::Detector(int64_t size, ts::Ts timeThreshold, double rate)
    : rate_(rate), timeThreshold_(timeThreshold) {
  // Worked out again without the clamp, only to tell whether SketchSize had to change it.
  int64_t want = std::max(size, SaturatingInt64((rate + rate) * static_cast<double>(timeThreshold.Seconds())));
  int64_t got = SketchSize(size, timeThreshold, rate);
  if (got != want) log::Warnf("tag rate detector size %d out of range, using %d", want, got);
  auto s = lastseen32p::NewSketch(got);
  // Every size in range is accepted.
  if (!s.ok()) throw core::Fault("tag rate detector: " + s.error().Text());
  sketch_ = std::move(*s);
}

void Detector::AddTag(std::string_view name, std::string_view value, ts::Ts t) {
  const uint64_t key = Crc64().Update(name).Update("=").Update(value).Sum();
  auto [last, certainty] = sketch_.LookupAndUpdate(key, t.Seconds());
  // With a threshold of 60 s, a tag last seen at 100 counts again at 160 but not at 159.
  if (certainty != lastseen32p::Seen || last <= t.Seconds() - timeThreshold_.Seconds()) {
    rate_.Inc(1, t.Time());
  }
}

}  // namespace qz::tagrate
