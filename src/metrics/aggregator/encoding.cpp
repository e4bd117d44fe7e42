/*
 * Turns observations into the aggregator's text lines or binary packets, writing into storage the
 * caller owns and keeping no state between calls. Both binary entry points feed one packing
 * template, which takes as many leading observations as fit and reports how many, so a caller
 * loops over the rest. The text encoder appends to its string instead and leaves separators
 * between lines to the caller.
 */
#include "metrics/aggregator/encoding.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "core/kit/fault.h"
#include "core/kit/gofmt.h"

namespace qz::aggregator {

namespace {

// Shifting puts the high byte first whatever the machine's byte order, and p needs no alignment:
// 0x1234 becomes 0x12, 0x34.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

void encodeObservation(const Observation& o, std::string& buf) {
  // Checked before anything is appended, so a fault leaves buf unchanged.
  if (o.Type != SpecimenCount && o.Type != SpecimenCumulative && o.Type != SpecimenGauge && o.Type != SpecimenTimer) {
    core::Panic(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  if (o.Host != 0) {
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, o.Host);
    buf.append(num, r.ptr);
    buf += ' ';
  }
  buf += o.Name;
  buf += ' ';
  if (o.Type == SpecimenTimer) {
    // Timer values are divided by 1000 before the suffix, so 1500 is written as "1.5us".
    buf += core::FormatFloatFmt(o.Value / 1000, 'f', -1);
    buf += "us";
  } else {
    buf += core::FormatFloatFmt(o.Value, 'f', -1);
  }
  buf += ' ';
  buf += static_cast<char>(o.Type);
}

namespace {

// The library's memcpy: inlined, a copy of at most 255 bytes becomes a slow "rep movs".
void* (*volatile g_copy)(void*, const void*, size_t) = std::memcpy;

// One pass: each observation is written once it is known to fit; the header goes last.
template <class T>
BinPacket Pack(std::span<const T> obs, uint64_t host, uint32_t ts, uint8_t* buf, size_t cap) {
  if (cap > 0xffff) cap = 0xffff;  // the length field has 16 bits
  size_t len = 16;
  size_t count = 0;
  for (const T& o : obs) {
    std::string_view name(o.Name);
    // The fixed 10 bytes are 8 of value, 1 of type and 1 of name length. With 20-byte names and a
    // cap of 508, 16 observations fit: 16 + 16 * 30 = 496, and one more would need 526.
    size_t next = len + 10 + name.size();
    if (name.size() > kMaxNameLength || next > cap) break;
    uint8_t* p = buf + len;
    Put64(p, std::bit_cast<uint64_t>(o.Value));
    p[8] = o.Type;
    p[9] = static_cast<uint8_t>(name.size());
    g_copy(p + 10, name.data(), name.size());
    len = next;
    ++count;
  }
  // A count above 0 also proves that the cap has room for the 16-byte header written below.
  if (count == 0) return {};
  Put16(buf, static_cast<uint16_t>(len));
  Put16(buf + 2, static_cast<uint16_t>(count));
  Put64(buf + 4, host);
  Put32(buf + 12, ts);
  return {count, len};
}

}  // namespace

BinPacket encodeObservationsBinbuf(std::span<const Observation> obs, uint8_t* buf, size_t cap) {
  if (obs.empty()) return {};
  // The first observation's host and second stand for the whole packet, so the caller must group
  // observations that share them.
  return Pack(obs, obs[0].Host, obs[0].Timestamp.Seconds(), buf, cap);
}

BinPacket encodePointsBinbuf(std::span<const PointRef> points, uint64_t host, uint32_t ts, uint8_t* buf, size_t cap) {
  return Pack(points, host, ts, buf, cap);
}

}  // namespace qz::aggregator
