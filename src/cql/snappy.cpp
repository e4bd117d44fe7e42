/*
 * Decodes a snappy block: a varint with the decoded length, then elements that are either literal
 * bytes or copies of earlier output. The header is checked first and sets the size of the output,
 * which the elements must then fill exactly. Malformed input of whatever sort gives the same
 * error.
 */
#include "cql/snappy.h"

#include <cstring>

namespace qz::snappy {

const core::Error& ErrCorrupt() {
  static const core::Error e("snappy: corrupt input");
  return e;
}

namespace {

// The longest element output per input byte: a 3-byte copy producing 64 bytes.
constexpr uint64_t kRatioOut = 64;
constexpr uint64_t kRatioIn = 3;

core::Status DecodeElements(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  const size_t n = dst.size();
  size_t s = 0;
  size_t d = 0;
  while (s < src.size()) {
    const uint8_t tag = src[s];
    uint64_t length = 0;
    size_t offset = 0;
    switch (tag & 0x03) {
      case 0: {
        // Values below 60 are the length less one; 60 to 63 say that 1 to 4 length bytes follow.
        // Tag 0xF0 with next byte 0x63 gives 99 + 1 = 100 literal bytes.
        uint64_t x = tag >> 2;
        if (x < 60) {
          s += 1;
        } else {
          const size_t extra = x - 59;  // 1..4 little-endian bytes
          if (src.size() - s < 1 + extra) return ErrCorrupt();
          x = 0;
          for (size_t i = 0; i < extra; ++i) x |= uint64_t{src[s + 1 + i]} << (8 * i);
          s += 1 + extra;
        }
        length = x + 1;
        if (length > src.size() - s) return ErrCorrupt();
        if (length > n - d) return ErrCorrupt();
        std::memcpy(dst.data() + d, src.data() + s, length);
        d += length;
        s += length;
        continue;
      }
      case 1:
        if (src.size() - s < 2) return ErrCorrupt();
        length = 4 + ((tag >> 2) & 0x07);
        offset = (size_t{tag} & 0xE0) << 3 | src[s + 1];
        s += 2;
        break;
      case 2:
        if (src.size() - s < 3) return ErrCorrupt();
        length = 1 + (tag >> 2);
        offset = size_t{src[s + 1]} | size_t{src[s + 2]} << 8;
        s += 3;
        break;
      default:
        if (src.size() - s < 5) return ErrCorrupt();
        length = 1 + (tag >> 2);
        offset = size_t{src[s + 1]} | size_t{src[s + 2]} << 8 | size_t{src[s + 3]} << 16 |
                 size_t{src[s + 4]} << 24;
        s += 5;
        break;
    }
    if (offset == 0 || offset > d) return ErrCorrupt();
    if (length > n - d) return ErrCorrupt();
    // Forward copy; chunks no longer than the distance from ref give the byte-by-byte result.
    const size_t ref = d - offset;
    // A copy may overlap its own output. With offset 2 and length 7 the chunks are 2, 4 and 1
    // bytes: the distance from ref grows with d, and no memcpy overlaps itself.
    size_t left = length;
    while (left > 0) {
      size_t chunk = d - ref;
      if (chunk > left) chunk = left;
      std::memcpy(dst.data() + d, dst.data() + ref, chunk);
      d += chunk;
      left -= chunk;
    }
  }
  if (d != n) return ErrCorrupt();
  return core::Ok();
}

}  // namespace

core::Result<Header> DecodedLen(std::span<const uint8_t> src) {
  uint64_t v = 0;
  size_t i = 0;
  for (;; ++i) {
    if (i >= src.size() || i >= 10) return ErrCorrupt();
    const uint8_t b = src[i];
    if (i == 9 && b > 1) return ErrCorrupt();  // beyond 64 bits
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) break;
  }
  const size_t headerLen = i + 1;
  if (v > 0xFFFFFFFFull || v > kMaxDecodedLen) return ErrCorrupt();
  // Refuses lengths the input cannot produce, before Decode allocates for them: 30 bytes after the
  // header allow at most 30 * 64 / 3 = 640.
  if (v * kRatioIn > (src.size() - headerLen) * kRatioOut) return ErrCorrupt();
  return Header{v, headerLen};
}

// The result is a view of the first n bytes of dst, valid while dst keeps its storage. dst grows
// when too small but never shrinks, and after an error it may hold partial output.
core::Result<std::span<uint8_t>> Decode(std::vector<uint8_t>* dst, std::span<const uint8_t> src) {
  auto h = DecodedLen(src);
  if (!h.ok()) return h.error();
  const size_t n = h->decodedLen;
  if (dst->size() < n) *dst = std::vector<uint8_t>(n);
  std::span<uint8_t> out(dst->data(), n);
  auto st = DecodeElements(out, src.subspan(h->headerLen));
  if (!st.ok()) return st.error();
  return out;
}

}  // namespace qz::snappy
