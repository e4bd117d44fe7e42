/*
 * Turns one captured frame into a TcpPacket, or into a status that says why the frame was refused.
 * NewPacketAllocless tries a short path for plain Ethernet/IPv4/TCP frames and passes the rest to
 * DecodeGeneral, which checks lengths, finds the IP header behind the link layer, then validates
 * IP and TCP. The payload is not copied: it stays a view into the frame's bytes until
 * SetOwnedPayload or OwnedCopy moves it into memory of its own. Address words keep wire byte order
 * throughout, and the text and byte-array helpers copy them back out unchanged.
 */
#include "capture/pkt.h"

#include <cstring>

#include "core/kit/gofmt.h"
#include "core/inet/inet.h"

namespace qz::pkt {

std::string_view StatusName(unsigned code) {
  return code < kDecodeStatusNames.size() ? kDecodeStatusNames[code] : kDecodeStatusNames[13];
}
std::string_view String(PktDecodeStatus s) { return StatusName(static_cast<unsigned>(s)); }

namespace {

inline uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// The bytes are widened before shifting because a first byte of 0x80 or more shifted by 24 would
// not fit a signed int.
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint32_t Word(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
inline bool IsVlan(uint16_t t) { return t == 0x8100 || t == 0x9100 || t == 0x88A8; }

// Reads the TCP fields at `tcp` (at least 20 bytes available).
inline void ReadTcp(const uint8_t* tcp, TcpPacket& p, uint16_t* offFlags) {
  // Ports and sequence numbers become host-order values, unlike the address words. The
  // offset/flags word goes back to the caller unsplit, since its top 4 bits give the header length
  // and its low 9 bits the flags.
  p.Source = Be16(tcp);
  p.Dest = Be16(tcp + 2);
  p.Seq = Be32(tcp + 4);
  p.AckSeq = Be32(tcp + 8);
  *offFlags = Be16(tcp + 12);
}

// All four words are laid out again as 16 wire-order bytes; for IPv4 only the first four matter.
// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string Endpoint(bool v4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port) {
  uint8_t b[16];
  std::memcpy(b, &w0, 4);
  std::memcpy(b + 4, &w1, 4);
  std::memcpy(b + 8, &w2, 4);
  std::memcpy(b + 12, &w3, 4);
  std::string s;
  if (v4) {
    s = core::FormatIPv4(b);
  } else {
    s = "[" + core::FormatIPv6(b) + "]";
  }
  s.push_back(':');
  s += std::to_string(port);
  return s;
}

// For a decoded IPv4 packet the last 12 bytes are zero, because the decoder clears words 1 to 3.
std::array<uint8_t, 16> Bytes(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), &w0, 4);
  std::memcpy(b.data() + 4, &w1, 4);
  std::memcpy(b.data() + 8, &w2, 4);
  std::memcpy(b.data() + 12, &w3, 4);
  return b;
}

}  // namespace

std::string TcpPacket::GetSrc() const {
  return Endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source);
}
std::string TcpPacket::GetDst() const {
  return Endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest);
}
std::array<uint8_t, 16> TcpPacket::SrcBytes() const {
  return Bytes(SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3);
}
std::array<uint8_t, 16> TcpPacket::DstBytes() const {
  return Bytes(DstAddr0, DstAddr1, DstAddr2, DstAddr3);
}

void TcpPacket::SetOwnedPayload(std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    storage.reset();
    Payload = {};
  } else {
    // The new buffer is filled before storage is replaced, so `bytes` may be a view of the memory
    // this record owns now.
    std::shared_ptr<uint8_t[]> buf(new uint8_t[bytes.size()]);
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    Payload = std::span<const uint8_t>(buf.get(), bytes.size());
    storage = std::move(buf);
  }
  // Set for an empty payload too, where there is no storage: nothing points into the capture
  // buffer any more.
  Saved = true;
}

TcpPacket TcpPacket::OwnedCopy() const {
  TcpPacket c = *this;
  // A saved record needs no new buffer, since the plain copy above already shares ownership of its
  // storage.
  if (!Saved) c.SetOwnedPayload(Payload);
  return c;
}

namespace {

// Capture time: microseconds within a second, as libpcap writes them, need no carry.
inline core::WallTime CaptureTime(const CaptureHeader& hdr) {
  int64_t sec = hdr.tsSec;
  int64_t usec = hdr.tsUsec;
  // The unsigned cast sends negative values down this branch as well. 5 s and 2,500,000 us become
  // 7 s and 500,000 us; 5 s and -1 us become 4 s and 999,999 us.
  if (uint64_t(usec) >= 1'000'000) {
    sec += usec / 1'000'000;
    usec %= 1'000'000;
    if (usec < 0) {
      usec += 1'000'000;
      sec--;
    }
  }
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(usec * 1000)));
}

// The common frame: untagged Ethernet, a 20-byte IPv4 header, TCP, all within the captured
// bytes. False leaves the frame to the general decoder, which gives these frames the same
// record and judges every other one.
inline bool DecodeEthIPv4(const CaptureHeader& hdr, const uint8_t* data, TcpPacket& p) {
  const uint32_t cap = hdr.caplen;
  // The size test comes first so that the reads after it stay inside the frame. 0x45 means version
  // 4 with a header of five 4-byte words, and protocol 6 is TCP.
  if (cap != hdr.len || cap < 14 + 20 + 20 || Be16(data + 12) != 0x0800 || data[14] != 0x45 ||
      data[14 + 9] != 6) {
    return false;
  }
  const uint8_t* b = data + 14;
  uint16_t offFlags = 0;
  const uint32_t total = Be16(b + 2);
  const uint32_t tcpHdrLen = uint32_t(b[20 + 12] >> 4) * 4;
  // Everything is checked before the first write to p, so a false return leaves the record
  // untouched. With total at least 20 + tcpHdrLen and at most cap - 14, the TCP options are known
  // to be captured too.
  if (tcpHdrLen < 20 || total < 20 + tcpHdrLen || total > cap - 14) return false;
  p.Timestamp = CaptureTime(hdr);
  p.IsIPv4 = true;
  p.DstAddr0 = Word(b + 16);
  p.SrcAddr0 = Word(b + 12);
  p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0;
  p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0;
  ReadTcp(b + 20, p, &offFlags);
  p.HeaderLen = uint16_t(20 + tcpHdrLen);
  // The length comes from the IP total, not from the frame, which drops Ethernet padding: a
  // 60-byte frame with total 40 and two 20-byte headers has an empty payload, not 6 bytes.
  p.Payload = std::span<const uint8_t>(b + p.HeaderLen, total - p.HeaderLen);
  p.Flags = offFlags & 0x1FF;
  return true;
}

}  // namespace

PktDecodeStatus NewPacketAllocless(const CaptureHeader& hdr, const uint8_t* data, int32_t linkType,
                                   TcpPacket& p) {
  if (linkType == kDltEthernet && DecodeEthIPv4(hdr, data, p)) return PktDecodeStatus::kOk;
  return DecodeGeneral(hdr, data, linkType, p);
}

// Fields are written as the checks proceed, so a refused frame can leave a new timestamp or
// addresses beside older values. HeaderLen, Payload and Flags change only once the frame is
// accepted.
PktDecodeStatus DecodeGeneral(const CaptureHeader& hdr, const uint8_t* data, int32_t linkType,
                              TcpPacket& p) {
  const uint32_t cap = hdr.caplen;
  // 1. Captured against wire length; cooked capture may carry its 16-byte header on top.
  if (cap != hdr.len && !(linkType == kDltLinuxSll && uint64_t(cap) == uint64_t(hdr.len) + 16) &&
      !(linkType == kDltLinuxSll2 && uint64_t(cap) == uint64_t(hdr.len) + 20)) {
    // For example, 60 bytes captured of 100 on the wire is kShort.
    return cap < hdr.len ? PktDecodeStatus::kShort : PktDecodeStatus::kLong;
  }
  // 2. Capture time.
  p.Timestamp = CaptureTime(hdr);

  // 3. Link layer: find the IP header. Frames whose headers reach past the captured bytes
  // are "short".
  p.IsIPv4 = true;
  uint64_t ip = 0;  // offset of the IP header
  switch (linkType) {
    case kDltLinuxSll: {
      uint64_t start = 0;
      // The type sits in the last 2 bytes of the 16-byte header. Each tag moves start by 4, so
      // with one tag the type is read at 18 and IP begins at 20. The bound check ends the loop
      // however many tags are stacked.
      for (;;) {
        if (start + 16 > cap) return PktDecodeStatus::kShort;
        uint16_t t = Be16(data + start + 14);
        if (t == 0x0800) {
          ip = start + 16;
          break;
        }
        if (t == 0x86DD) {
          ip = start + 16;
          p.IsIPv4 = false;
          break;
        }
        if (IsVlan(t)) {
          start += 4;
          continue;
        }
        // An unrecognised type followed 4 bytes later by an IP type is taken for a tag; the next
        // pass then reads that same IP type.
        if (start + 20 <= cap) {
          uint16_t next = Be16(data + start + 18);
          if (next == 0x0800 || next == 0x86DD) {
            start += 4;
            continue;
          }
        }
        return PktDecodeStatus::kSll;
      }
      break;
    }
    case kDltEthernet: {
      uint64_t start = 0;
      for (;;) {
        if (start + 14 > cap) return PktDecodeStatus::kShort;
        uint16_t t = Be16(data + start + 12);
        if (t == 0x0800) {
          ip = start + 14;
          break;
        }
        // IsIPv4 stays true here, so an IPv6 header behind a zero type fails the version check
        // below.
        if (t == 0x0000) {
          ip = start + 16;
          break;
        }
        if (t == 0x86DD) {
          ip = start + 14;
          p.IsIPv4 = false;
          break;
        }
        if (IsVlan(t)) {
          start += 4;
          continue;
        }
        return PktDecodeStatus::kEth;
      }
      break;
    }
    case kDltNull: {
      if (cap < 4) return PktDecodeStatus::kShort;
      uint32_t family;
      // The family is compared in this machine's byte order. IPv6 has several values because the
      // BSD systems number that family differently.
      std::memcpy(&family, data, 4);
      if (family == 2) {
        ip = 4;
      } else if (family == 24 || family == 28 || family == 30) {
        ip = 4;
        p.IsIPv4 = false;
      } else {
        return PktDecodeStatus::kBsd;
      }
      break;
    }
    default: {
      if (linkType != kDltLinuxSll2) return PktDecodeStatus::kUnkDlt;
      // 20-byte header with the protocol type first; tags follow the header, each a 2-byte
      // tag control and the next type. An unknown type followed, 2 bytes after the header, by
      // an IP type counts as a tag, as in version 1.
      if (cap < 20) return PktDecodeStatus::kShort;
      uint16_t t = Be16(data);
      ip = 20;
      for (;;) {
        if (t == 0x0800) break;
        if (t == 0x86DD) {
          p.IsIPv4 = false;
          break;
        }
        // ip already points past the header, so a tag's 4 bytes start there: with one tag the next
        // type is read at 22 and IP begins at 24.
        if (ip + 4 > cap) return IsVlan(t) ? PktDecodeStatus::kShort : PktDecodeStatus::kSll;
        const uint16_t next = Be16(data + ip + 2);
        if (!IsVlan(t) && next != 0x0800 && next != 0x86DD) return PktDecodeStatus::kSll;
        t = next;
        ip += 4;
      }
      break;
    }
  }

  uint16_t offFlags = 0;
  uint32_t ipHdrLen = 0;
  uint32_t payloadLen = 0;
  const uint8_t* b = data + ip;
  // A zero Ethernet type can place ip beyond a 14- or 15-byte frame; clamping to 0 keeps the
  // subtraction from wrapping and yields kShort.
  const uint64_t avail = cap >= ip ? cap - ip : 0;
  if (p.IsIPv4) {
    // 4. IPv4.
    if (avail < 20) return PktDecodeStatus::kShort;
    if ((b[0] >> 4) != 4 || b[9] != 6) return PktDecodeStatus::kInvIP4;
    p.DstAddr0 = Word(b + 16);
    p.SrcAddr0 = Word(b + 12);
    p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0;
    p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0;
    ipHdrLen = uint32_t(b[0] & 0x0F) * 4;
    if (ipHdrLen < 20) return PktDecodeStatus::kInvIP4;
    // Only the fixed 20 TCP bytes are required here, enough for ReadTcp. TCP options are covered
    // later by the check of total against avail.
    if (uint64_t(ipHdrLen) + 20 > avail) return PktDecodeStatus::kShort;
    ReadTcp(b + ipHdrLen, p, &offFlags);
    // A word of 0x5018 gives 5 * 4 = 20 header bytes and, under the 0x1FF mask, flags 0x018 (PSH
    // and ACK).
    uint32_t tcpHdrLen = uint32_t(offFlags >> 12) * 4;
    if (tcpHdrLen < 20) return PktDecodeStatus::kInvTCP4;
    uint32_t total = Be16(b + 2);
    // Also keeps the payload subtraction below from wrapping; a stated total of 0 is refused here.
    if (total < ipHdrLen + tcpHdrLen) return PktDecodeStatus::kInv4;
    // The stated datagram must lie within the captured bytes.
    if (total > avail) return PktDecodeStatus::kInv4;
    p.HeaderLen = uint16_t(ipHdrLen + tcpHdrLen);
    payloadLen = total - p.HeaderLen;
  } else {
    // 5. IPv6, without extension headers.
    if (avail < 40) return PktDecodeStatus::kShort;
    // The next-header byte must be TCP itself, so a packet with an extension header ends as
    // kInvIP6.
    if ((b[0] >> 4) != 6 || b[6] != 6) return PktDecodeStatus::kInvIP6;
    if (avail < 40 + 20) return PktDecodeStatus::kShort;
    p.SrcAddr0 = Word(b + 8);
    p.SrcAddr1 = Word(b + 12);
    p.SrcAddr2 = Word(b + 16);
    p.SrcAddr3 = Word(b + 20);
    p.DstAddr0 = Word(b + 24);
    p.DstAddr1 = Word(b + 28);
    p.DstAddr2 = Word(b + 32);
    p.DstAddr3 = Word(b + 36);
    ipHdrLen = 40;
    ReadTcp(b + 40, p, &offFlags);
    uint32_t tcpHdrLen = uint32_t(offFlags >> 12) * 4;
    if (tcpHdrLen < 20) return PktDecodeStatus::kInvTCP6;
    uint32_t plen = Be16(b + 4);
    if (plen < tcpHdrLen) return PktDecodeStatus::kInv6;
    // The IPv6 length field leaves out the 40-byte header, unlike IPv4's total, so it is added
    // here. A length of 32 with a 20-byte TCP header leaves 12 payload bytes.
    if (uint64_t(40) + plen > avail) return PktDecodeStatus::kInv6;
    p.HeaderLen = uint16_t(40 + tcpHdrLen);
    payloadLen = plen - tcpHdrLen;
  }
  // 6. Payload view and flags.
  p.Payload = std::span<const uint8_t>(b + p.HeaderLen, payloadLen);
  p.Flags = offFlags & 0x1FF;
  return PktDecodeStatus::kOk;
}

std::optional<TcpPacket> NewPacket2(const CaptureHeader& hdr, const uint8_t* data, int32_t linkType) {
  TcpPacket p;
  if (NewPacketAllocless(hdr, data, linkType, p) != PktDecodeStatus::kOk) return std::nullopt;
  // The returned record's Payload still points into `data`; take an OwnedCopy if it must outlive
  // that buffer.
  return p;
}

}  // namespace qz::pkt
