// The two encodings the aggregator reads: text lines ("[host ]name value[us] type") and binary
// packets (big-endian header of length, count, host and second, then value, type, name length
// and name per observation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/aggregator.h"

namespace qz::aggregator {

// Packet limits: one datagram, and one packet on a stream.
inline constexpr size_t kPacketLimit = 508;
inline constexpr size_t kStreamLimit = 7735;
// A text datagram is closed once it holds this many bytes.
inline constexpr size_t kTextDatagramLimit = 508;
// The name-length field is one byte.
inline constexpr size_t kMaxNameLength = 255;

// Appends one text line (no line end). A type other than c, d, g and t is a fault
// "unimplemented type" followed by the code.
void encodeObservation(const Observation& o, std::string& buf);

struct BinPacket {
  size_t count = 0;  // observations taken
  size_t len = 0;    // bytes written at the start of the buffer
};

// Packs a leading run of the observations into one packet of at most `cap` bytes written from
// the start of `buf`. A run ends before an observation that does not fit or whose name is over
// 255 bytes; when that is the first one, nothing is written and the count is 0.
BinPacket encodeObservationsBinbuf(std::span<const Observation> obs, uint8_t* buf, size_t cap);

// One point by reference, for packing a sample without copying its names.
struct PointRef {
  std::string_view Name;
  double Value = 0;
  uint8_t Type = 0;
};
// The same packing for points that share the host and second.
BinPacket encodePointsBinbuf(std::span<const PointRef> points, uint64_t host, uint32_t ts, uint8_t* buf, size_t cap);

}  // namespace qz::aggregator
