// Fuzzes the HTTP/1.1 response reader: status line, header fields (capped), interim (1xx)
// heads before the final one, fixed, chunked and close-delimited bodies. Any bytes must give a
// response or an error, never more body bytes than the input holds, and a final head is never
// an interim one.
#include <cstddef>
#include <cstdint>

#include "net/http_wire.h"
#include "net_memconn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t ctl = data[0];
  qz::xnet::fuzzing::MemConn c(data + 1, size - 1, (ctl & 0x3f) + 1);
  qz::xnet::wire::ResponseReader r(c, (ctl & 0x40) != 0);
  if (!r.ReadFinalHead()) return 0;
  if (r.StatusCode() >= 100 && r.StatusCode() <= 199) __builtin_trap();
  (void)r.Reason();
  (void)r.Fields().Get("Content-Length");
  (void)r.KeepAlive();
  int64_t declared = r.ContentLength();
  size_t total = 0;
  char buf[97];
  for (;;) {
    auto n = r.ReadBody(buf, sizeof(buf));
    if (!n || n.value() == 0) break;
    total += n.value();
    if (total > size) __builtin_trap();
  }
  if (r.Done() && declared >= 0 && (ctl & 0x40) == 0 && total != static_cast<size_t>(declared)) __builtin_trap();
  (void)r.Leftover();
  return 0;
}
