/*
 * Builds CQL protocol bytes by hand and feeds them to the decoder under test as captured TCP
 * packets. Body appends big-endian fields and returns itself, so the frame, query, result and
 * compressed-block builders are chains of its calls. A test passes the resulting bytes to Conn,
 * whose Direction wraps them in a packet, extends the readable run and hands both to the
 * connection state. Decoded events collect in the shared queue until Take drains it.
 */
#include "helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qz::cqltest {

Body& Body::Byte(uint8_t v) {
  b_.push_back(v);
  return *this;
}
Body& Body::Short(uint16_t v) {
  b_.push_back(static_cast<uint8_t>(v >> 8));
  b_.push_back(static_cast<uint8_t>(v));
  return *this;
}
Body& Body::Int(int32_t v) {
  // Shifting the unsigned copy writes negative values in two's complement: -1 becomes FF FF FF FF.
  const auto u = static_cast<uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(u >> s));
  return *this;
}
Body& Body::Long(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(u >> s));
  return *this;
}
Body& Body::Raw(std::string_view s) {
  b_.insert(b_.end(), s.begin(), s.end());
  return *this;
}
Body& Body::Raw(const Bytes& b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}
// The length prefix has 16 bits, so s must be shorter than 65536 bytes.
Body& Body::String(std::string_view s) { return Short(static_cast<uint16_t>(s.size())).Raw(s); }
Body& Body::LongString(std::string_view s) { return Int(static_cast<int32_t>(s.size())).Raw(s); }
Body& Body::BytesV(std::string_view s) { return Int(static_cast<int32_t>(s.size())).Raw(s); }
Body& Body::StringList(const std::vector<std::string>& l) {
  Short(static_cast<uint16_t>(l.size()));
  for (const auto& s : l) String(s);
  return *this;
}

Bytes FrameWithLength(uint8_t versionByte, uint8_t flags, uint16_t stream, uint8_t opcode, uint32_t length,
                      const Bytes& body) {
  Body h;
  h.Byte(versionByte).Byte(flags);
  // The top bit marks a response and is masked off first: 0x84 gives 4 and a two-byte stream id,
  // 0x82 gives 2 and a one-byte id that keeps just the low half of stream.
  if ((versionByte & 0x7F) <= 2) {
    h.Byte(static_cast<uint8_t>(stream));
  } else {
    h.Short(stream);
  }
  h.Byte(opcode).Int(static_cast<int32_t>(length)).Raw(body);
  return h.bytes();
}

Bytes Frame(uint8_t versionByte, uint8_t flags, uint16_t stream, uint8_t opcode, const Bytes& body) {
  return FrameWithLength(versionByte, flags, stream, opcode, static_cast<uint32_t>(body.size()), body);
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes QueryBody(std::string_view text, uint16_t consistency) {
  return Body().LongString(text).Short(consistency).Byte(0).bytes();
}
Bytes ErrorBody(int32_t code, std::string_view msg) { return Body().Int(code).String(msg).bytes(); }
Bytes VoidResult() { return Body().Int(1).bytes(); }
Bytes SetKeyspaceResult(std::string_view ks) { return Body().Int(3).String(ks).bytes(); }
Bytes RowsResult(int32_t rows, const std::string* ks) {
  Body b;
  // Result kind 2, then the metadata flags and a column count of 1. Flag 1 puts the table spec
  // once before the columns; without it the spec belongs to the column, which with a single column
  // falls in the same place.
  b.Int(2).Int(ks ? 1 : 0).Int(1);
  if (ks) b.String(*ks).String("t");
  if (!ks) b.String("other_ks").String("t");
  b.String("col").Short(0x000D).Int(rows);
  for (int i = 0; i < rows; ++i) b.BytesV("v");
  return b.bytes();
}

void Direction::Add(const Bytes& payload, core::WallTime ts) {
  pkt::TcpPacket p;
  p.IsIPv4 = true;
  // 10.1.2.3:40000 -> 127.0.0.1:9042 in packet byte order.
  p.SrcAddr0 = request_ ? 0x0302010A : 0x0100007F;
  p.DstAddr0 = request_ ? 0x0100007F : 0x0302010A;
  p.Source = request_ ? 40000 : 9042;
  p.Dest = request_ ? 9042 : 40000;
  p.Seq = seq_;
  p.AckSeq = 77;
  p.Flags = pkt::kFlagACK | pkt::kFlagPSH;
  p.IsRequest = request_;
  p.Timestamp = ts;
  p.SetOwnedPayload(payload);
  // The next packet starts where this payload ends, which keeps the direction contiguous.
  seq_ += static_cast<uint32_t>(payload.size());
  packets_.push_back(std::move(p));
  run_.Extend(packets_);
}

// The state is built from the queue member, so queue must stay declared before state in the class.
Conn::Conn(size_t queueCap) : queue(std::make_shared<cstar::EventQueue>(queueCap)), state(queue) {}

sniffer::DecoderResponse Conn::Call(Direction& d, bool request) {
  sniffer::TcpReader r(d.packets(), d.run());
  const auto res = request ? state.OnRequest(core::WallTime{}, &r) : state.OnResponse(core::WallTime{}, &r);
  // An incomplete message keeps its packets, so the next call reads them together with the new
  // one. Otherwise list and run are emptied together, since the run was extended from that list.
  if (res != sniffer::DecoderIncomplete) d.packets().clear(), d.run().Reset();
  // Read after the clearing above, so it is 0 once a request is consumed.
  if (request) req_held_ = d.packets().size();
  return res;
}

sniffer::DecoderResponse Conn::Request(const Bytes& payload, core::WallTime ts) {
  req.Add(payload, ts);
  return Call(req, true);
}

sniffer::DecoderResponse Conn::Response(const Bytes& payload, core::WallTime ts) {
  rsp.Add(payload, ts);
  return Call(rsp, false);
}

std::vector<std::shared_ptr<const cstar::QueryEvent>> Conn::Take() {
  std::vector<std::shared_ptr<const cstar::QueryEvent>> out;
  for (;;) {
    auto r = queue->TryRecv();
    if (r.status != core::RecvStatus::kItem) break;
    // An event of another type becomes a null entry in the result.
    out.push_back(std::dynamic_pointer_cast<const cstar::QueryEvent>(*r.item));
  }
  return out;
}


}  // namespace qz::cqltest

namespace qz::cqltest {

Bytes LiteralLz4(const Bytes& raw) {
  Body b;
  b.Int(static_cast<int32_t>(raw.size()));
  if (raw.empty()) return b.bytes();
  size_t n = raw.size();
  if (n < 15) {
    b.Byte(static_cast<uint8_t>(n << 4));
  } else {
    b.Byte(0xF0);
    n -= 15;
    while (n >= 255) {
      b.Byte(255);
      n -= 255;
    }
    // A length byte of 255 means another follows, so this closing byte is written even when it is
    // 0. For 300 literals: 300 - 15 = 285, giving 255 and 30.
    b.Byte(static_cast<uint8_t>(n));
  }
  return b.Raw(raw).bytes();
}

Bytes LiteralSnappy(const Bytes& raw) {
  Body b;
  uint64_t v = raw.size();
  // The raw size goes out in groups of seven bits, lowest first, with the top bit set while more
  // follow: 300 becomes AC 02. An empty input still writes one 0 byte.
  do {
    uint8_t c = v & 0x7F;
    v >>= 7;
    if (v) c |= 0x80;
    b.Byte(c);
  } while (v);
  for (size_t off = 0; off < raw.size(); off += 65536) {
    const size_t n = std::min<size_t>(65536, raw.size() - off);
    // The tag stores length minus one; chunks of at most 65536 bytes keep that within two bytes.
    // Values below 60 sit in the tag itself, while 60 and 61 announce one or two little-endian
    // length bytes: 61 literals give F0 3C.
    const uint32_t m = static_cast<uint32_t>(n - 1);
    if (m < 60) {
      b.Byte(static_cast<uint8_t>(m << 2));
    } else if (m < 256) {
      b.Byte(60 << 2).Byte(static_cast<uint8_t>(m));
    } else {
      b.Byte(61 << 2).Byte(static_cast<uint8_t>(m)).Byte(static_cast<uint8_t>(m >> 8));
    }
    b.Raw(Bytes(raw.begin() + off, raw.begin() + off + n));
  }
  return b.bytes();
}

}  // namespace qz::cqltest
