// Builders of captured frames and capture files for the capture tests.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qz::testframes {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

struct Tcp {
  uint16_t sport = 51000, dport = 9042;
  uint32_t seq = 1000, ack = 2000;
  uint16_t flags = 0x018;  // PSH|ACK
  int dataOffset = 5;      // 32-bit words
  Bytes payload;
};

inline Bytes TcpSegment(const Tcp& t) {
  Bytes b(size_t(t.dataOffset) * 4 + t.payload.size(), 0);
  Put16(b, 0, t.sport);
  Put16(b, 2, t.dport);
  Put32(b, 4, t.seq);
  Put32(b, 8, t.ack);
  Put16(b, 12, uint16_t((t.dataOffset << 12) | (t.flags & 0x1FF)));
  Put16(b, 14, 65535);
  if (!t.payload.empty()) std::memcpy(b.data() + t.dataOffset * 4, t.payload.data(), t.payload.size());
  return b;
}

struct Ip4 {
  uint8_t src[4] = {10, 1, 2, 3};
  uint8_t dst[4] = {10, 0, 0, 5};
  uint8_t proto = 6;
  uint8_t version = 4;
  int ihl = 5;
  int totalLenDelta = 0;  // added to the correct total length
};

inline Bytes Ipv4Packet(const Ip4& ip, const Tcp& t) {
  Bytes seg = TcpSegment(t);
  Bytes b(size_t(ip.ihl < 5 ? 5 : ip.ihl) * 4, 0);  // a short IHL still gets the fixed fields
  b[0] = uint8_t((ip.version << 4) | (ip.ihl & 0xF));
  Put16(b, 2, uint16_t(b.size() + seg.size() + ip.totalLenDelta));
  b[8] = 64;
  b[9] = ip.proto;
  std::memcpy(&b[12], ip.src, 4);
  std::memcpy(&b[16], ip.dst, 4);
  b.insert(b.end(), seg.begin(), seg.end());
  return b;
}

struct Ip6 {
  uint8_t src[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  uint8_t nextHeader = 6;
  int payloadLenDelta = 0;
};

inline Bytes Ipv6Packet(const Ip6& ip, const Tcp& t) {
  Bytes seg = TcpSegment(t);
  Bytes b(40, 0);
  b[0] = 0x60;
  Put16(b, 4, uint16_t(seg.size() + ip.payloadLenDelta));
  b[6] = ip.nextHeader;
  b[7] = 64;
  std::memcpy(&b[8], ip.src, 16);
  std::memcpy(&b[24], ip.dst, 16);
  b.insert(b.end(), seg.begin(), seg.end());
  return b;
}

// Ethernet frame: MACs, the VLAN tags (each a TPID; the tag control is VLAN id 100), ether type.
inline Bytes Ethernet(const Bytes& ipPacket, uint16_t etherType = 0x0800,
                      const std::vector<uint16_t>& tags = {}) {
  Bytes b(12, 0xAA);
  for (uint16_t tpid : tags) {
    b.push_back(uint8_t(tpid >> 8));
    b.push_back(uint8_t(tpid));
    b.push_back(0x00);
    b.push_back(100);
  }
  b.push_back(uint8_t(etherType >> 8));
  b.push_back(uint8_t(etherType));
  b.insert(b.end(), ipPacket.begin(), ipPacket.end());
  return b;
}

// Linux cooked capture frame (16-byte header) with optional 4-byte tags before the protocol.
inline Bytes Cooked(const Bytes& ipPacket, uint16_t proto = 0x0800,
                    const std::vector<uint16_t>& tags = {}) {
  Bytes b(14, 0);
  b[1] = 0;  // packet type
  b[3] = 1;  // ARPHRD
  b[5] = 6;  // address length
  for (uint16_t tpid : tags) {
    b.push_back(uint8_t(tpid >> 8));
    b.push_back(uint8_t(tpid));
    b.push_back(0x00);
    b.push_back(100);
  }
  b.push_back(uint8_t(proto >> 8));
  b.push_back(uint8_t(proto));
  b.insert(b.end(), ipPacket.begin(), ipPacket.end());
  return b;
}

// Linux cooked capture v2 frame (20-byte header, protocol first); a tag puts its TPID in the
// protocol field and its tag control and the next type after the header.
inline Bytes Cooked2(const Bytes& ipPacket, uint16_t proto = 0x0800, const std::vector<uint16_t>& tags = {}) {
  Bytes b(20, 0);
  const uint16_t first = tags.empty() ? proto : tags[0];
  b[0] = uint8_t(first >> 8);
  b[1] = uint8_t(first);
  b[7] = 1;   // interface index
  b[9] = 1;   // ARPHRD
  b[11] = 6;  // address length
  for (size_t i = 0; i < tags.size(); ++i) {
    const uint16_t next = i + 1 < tags.size() ? tags[i + 1] : proto;
    b.push_back(0x00);
    b.push_back(100);
    b.push_back(uint8_t(next >> 8));
    b.push_back(uint8_t(next));
  }
  b.insert(b.end(), ipPacket.begin(), ipPacket.end());
  return b;
}

// BSD loopback frame: the family in host byte order.
inline Bytes BsdLoop(const Bytes& ipPacket, uint32_t family = 2) {
  Bytes b(4);
  std::memcpy(b.data(), &family, 4);
  b.insert(b.end(), ipPacket.begin(), ipPacket.end());
  return b;
}

struct Frame {
  Bytes bytes;
  uint32_t caplen;  // bytes written to the file
  uint32_t len;     // wire length
  int64_t sec = 1700000000;
  int64_t usec = 0;
};

inline Frame Whole(Bytes b) {
  uint32_t n = uint32_t(b.size());
  return Frame{std::move(b), n, n};
}

// Writes a capture file of the given link type; returns false on failure.
inline bool WriteCapture(const std::string& path, int linkType, const std::vector<Frame>& frames,
                         int snaplen = 65535) {
  pcap_t* dead = pcap_open_dead(linkType, snaplen);
  if (dead == nullptr) return false;
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  if (d == nullptr) {
    pcap_close(dead);
    return false;
  }
  for (const Frame& f : frames) {
    struct pcap_pkthdr h;
    std::memset(&h, 0, sizeof h);
    h.ts.tv_sec = f.sec;
    h.ts.tv_usec = f.usec;
    h.caplen = f.caplen;
    h.len = f.len;
    pcap_dump(reinterpret_cast<u_char*>(d), &h, f.bytes.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
  return true;
}

// A unique temporary path for one test.
std::string TempPath(const std::string& name);

}  // namespace qz::testframes
