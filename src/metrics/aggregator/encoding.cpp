#include "metrics/aggregator/encoding.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "core/fault.h"
#include "core/gofmt.h"

namespace qz::aggregator {

namespace {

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
    buf += core::FormatFloatFmt(o.Value / 1000, 'f', -1);
    buf += "us";
  } else {
    buf += core::FormatFloatFmt(o.Value, 'f', -1);
  }
  buf += ' ';
  buf += static_cast<char>(o.Type);
}

BinPacket encodeObservationsBinbuf(std::span<const Observation> obs, uint8_t* buf, size_t cap) {
  if (cap > 0xffff) cap = 0xffff;  // the length field has 16 bits
  size_t len = 16;
  size_t count = 0;
  for (const Observation& o : obs) {
    if (o.Name.size() > kMaxNameLength) break;
    size_t next = len + 10 + o.Name.size();
    if (next > cap) break;
    len = next;
    ++count;
  }
  if (count == 0) return {};
  Put16(buf, static_cast<uint16_t>(len));
  Put16(buf + 2, static_cast<uint16_t>(count));
  Put64(buf + 4, obs[0].Host);
  Put32(buf + 12, obs[0].Timestamp.Seconds());
  uint8_t* p = buf + 16;
  for (size_t i = 0; i < count; ++i) {
    const Observation& o = obs[i];
    Put64(p, std::bit_cast<uint64_t>(o.Value));
    p[8] = o.Type;
    p[9] = static_cast<uint8_t>(o.Name.size());
    std::memcpy(p + 10, o.Name.data(), o.Name.size());
    p += 10 + o.Name.size();
  }
  return {count, len};
}

}  // namespace qz::aggregator
