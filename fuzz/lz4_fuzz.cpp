// Fuzzes the LZ4 body decoder: no input may crash it or make it write out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cql/compression.h"
#include "cql/lz4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = qz::cstar::decodeLz4(in);
  if (r.ok() && size >= 4) {
    const size_t n = size_t{data[0]} << 24 | size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3];
    if (r->size() != n) __builtin_trap();
  }
  // The block decoder into a small fixed buffer as well.
  uint8_t out[512];
  const size_t want = size ? data[0] * 2u : 0;
  auto b = qz::lz4::Decode(std::span<uint8_t>(out, want), in);
  if (b.ok() && *b > want) __builtin_trap();
  return 0;
}
