// Fuzzes the Snappy block decoder: no input may crash it or make it write out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cql/compression.h"
#include "cql/snappy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = qz::cstar::decodeSnappy(in);
  if (r) {
    auto h = qz::snappy::DecodedLen(in);
    if (!h.ok() || h->decodedLen != r->size()) __builtin_trap();
  }
  std::vector<uint8_t> buf(64);
  auto d = qz::snappy::Decode(&buf, in);
  if (d.ok() && d->size() > buf.size()) __builtin_trap();
  return 0;
}
