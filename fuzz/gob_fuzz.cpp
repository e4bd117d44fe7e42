// The record-stream decoder on arbitrary bytes: every record or error, never a crash, never
// more memory than its limits allow. The first byte picks the read size, so messages also
// arrive split at every boundary.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "metrics/gob/gob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  size_t off = 0;
  qz::gob::MetricAgentDataDecoder dec([&](void* buf, size_t n) {
    qz::common::IoResult r;
    if (off >= size) {
      r.err = qz::core::Error("EOF");
      return r;
    }
    r.n = n < chunk ? n : chunk;
    if (r.n > size - off) r.n = size - off;
    std::memcpy(buf, data + off, r.n);
    off += r.n;
    return r;
  });
  for (int i = 0; i < 10000; ++i) {
    auto d = dec.Next();
    if (!d.ok()) break;
  }
  return 0;
}
