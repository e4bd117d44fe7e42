#include "cql/lz4.h"

#include <cstring>

namespace qz::lz4 {

const core::Error& ErrCorrupt() {
  static const core::Error e("corrupt input");
  return e;
}

const core::Error& ErrTooLarge() {
  static const core::Error e("input too large");
  return e;
}

namespace {

// Adds a length extension (bytes of 255 continue it) to *len. False when the input ends inside it
// or the length grows past any output the caller could hold.
bool ReadExtension(std::span<const uint8_t> src, size_t& spos, uint64_t& len) {
  for (;;) {
    if (spos >= src.size()) return false;
    uint8_t b = src[spos++];
    len += b;
    if (len > kMaxOutput) return false;
    if (b != 255) return true;
  }
}

}  // namespace

core::Result<size_t> Decode(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  const size_t n = dst.size();
  if (n == 0) return size_t{0};
  if (n > kMaxOutput) return ErrTooLarge();
  size_t spos = 0;
  size_t dpos = 0;
  for (;;) {
    if (spos >= src.size()) return dpos;
    const uint8_t token = src[spos++];

    uint64_t lit = token >> 4;
    if (lit == 15 && !ReadExtension(src, spos, lit)) return ErrCorrupt();
    if (lit > src.size() - spos || lit > n - dpos) return ErrCorrupt();
    std::memcpy(dst.data() + dpos, src.data() + spos, lit);
    spos += lit;
    dpos += lit;

    if (spos >= src.size()) return dpos;
    if (src.size() - spos < 3) return ErrCorrupt();
    const size_t offset = size_t{src[spos]} | size_t{src[spos + 1]} << 8;
    spos += 2;
    if (offset > dpos) return ErrCorrupt();

    uint64_t mlen = token & 0x0F;
    if (mlen == 15 && !ReadExtension(src, spos, mlen)) return ErrCorrupt();
    mlen += 4;
    if (mlen > n - dpos) return ErrCorrupt();
    if (offset == 0) {
      // Copying each byte onto itself.
      dpos += mlen;
      continue;
    }
    // Forward copy from offset bytes back. Everything from ref on repeats with period offset, so
    // chunks no longer than dpos - ref give the byte-by-byte result without overlap.
    const size_t ref = dpos - offset;
    size_t left = mlen;
    while (left > 0) {
      size_t chunk = dpos - ref;
      if (chunk > left) chunk = left;
      std::memcpy(dst.data() + dpos, dst.data() + ref, chunk);
      dpos += chunk;
      left -= chunk;
    }
  }
}

}  // namespace qz::lz4
