// Builds Ethernet/IPv4/IPv6/TCP frames and writes them to capture files (header-only, so the
// benchmark can use it too).
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qz::testpcap {

// The five flag bits sit in the low byte. They are 16 bits wide because EthernetFrame ORs them
// into the word that also carries the header length.
constexpr uint16_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct Endpoint {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  uint16_t port = 0;

  static Endpoint V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    Endpoint e;
    e.addr[0] = a, e.addr[1] = b, e.addr[2] = c, e.addr[3] = d;
    e.port = port;
    return e;
  }
  static Endpoint V6(std::array<uint8_t, 16> a, uint16_t port) {
    Endpoint e;
    e.v6 = true;
    e.addr = a;
    e.port = port;
    return e;
  }
};

// One TCP segment as it is put on the wire.
struct Segment {
  Endpoint src, dst;
  uint32_t seq = 0, ack = 0;
  uint16_t flags = kAck;
  std::string payload;
  int64_t tsUsec = 0;  // capture time, microseconds since the epoch
};

// Writes network byte order: 0x86DD becomes 0x86, then 0xDD. There is no bounds check, so the
// caller must have sized the vector already.
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// An Ethernet frame holding the segment (no checksums: the sniffer never checks them).
inline std::vector<uint8_t> EthernetFrame(const Segment& s) {
  // Headers carry no options, so TCP starts at byte 34 for IPv4 and 54 for IPv6. The source alone
  // picks the family; both endpoints must agree on it.
  const size_t ip = 14, iplen = s.src.v6 ? 40 : 20, tcp = ip + iplen;
  // Zero filling matters: checksums and the other fields not set below stay zero.
  std::vector<uint8_t> f(tcp + 20 + s.payload.size(), 0);
  f[0] = 0x02, f[5] = 0x01, f[6] = 0x02, f[11] = 0x02;
  Put16(f, 12, s.src.v6 ? 0x86DD : 0x0800);
  if (s.src.v6) {
    f[ip] = 0x60;
    // The IPv6 length leaves out its own 40-byte header, while the IPv4 length below includes its
    // 20 bytes. Both are 16 bits, so an IPv4 payload must stay within 65495 bytes.
    Put16(f, ip + 4, uint16_t(20 + s.payload.size()));
    f[ip + 6] = 6;
    f[ip + 7] = 64;
    std::memcpy(&f[ip + 8], s.src.addr.data(), 16);
    std::memcpy(&f[ip + 24], s.dst.addr.data(), 16);
  } else {
    f[ip] = 0x45;
    Put16(f, ip + 2, uint16_t(20 + 20 + s.payload.size()));
    f[ip + 8] = 64;
    f[ip + 9] = 6;
    std::memcpy(&f[ip + 12], s.src.addr.data(), 4);
    std::memcpy(&f[ip + 16], s.dst.addr.data(), 4);
  }
  Put16(f, tcp, s.src.port);
  Put16(f, tcp + 2, s.dst.port);
  Put32(f, tcp + 4, s.seq);
  Put32(f, tcp + 8, s.ack);
  // The top four bits hold the header length in 32-bit words: 5 words are 20 bytes, so PSH and ACK
  // give 0x5018.
  Put16(f, tcp + 12, uint16_t((5u << 12) | (s.flags & 0x1FF)));
  Put16(f, tcp + 14, 65535);
  if (!s.payload.empty()) std::memcpy(&f[tcp + 20], s.payload.data(), s.payload.size());
  return f;
}

// Writes frames into a capture file of link type Ethernet.
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path) {
    dead_ = pcap_open_dead(DLT_EN10MB, 262144);
    if (!dead_) throw std::runtime_error("pcap_open_dead failed");
    dump_ = pcap_dump_open(dead_, path.c_str());
    if (!dump_) {
      // The message belongs to the handle, so it is copied before the close. The handle is closed
      // by hand because the destructor does not run when a constructor throws.
      std::string e = pcap_geterr(dead_);
      pcap_close(dead_);
      throw std::runtime_error("pcap_dump_open: " + e);
    }
  }
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  ~PcapWriter() { Close(); }

  void Write(const Segment& s) { WriteFrame(EthernetFrame(s), s.tsUsec); }
  // Takes ready-made bytes, so malformed frames can be written too. The time is split into seconds
  // and microseconds, and equal lengths mark the frame as captured whole.
  void WriteFrame(const std::vector<uint8_t>& frame, int64_t tsUsec) {
    pcap_pkthdr h{};
    h.ts.tv_sec = tsUsec / 1000000;
    h.ts.tv_usec = tsUsec % 1000000;
    h.caplen = h.len = uint32_t(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dump_), &h, frame.data());
  }
  // The dumper goes before the handle it was opened from. Nulling both makes a second call,
  // including the destructor's, do nothing. Call it before reading the file back, since output is
  // buffered, and write nothing afterwards.
  void Close() {
    if (dump_) pcap_dump_close(dump_), dump_ = nullptr;
    if (dead_) pcap_close(dead_), dead_ = nullptr;
  }

 private:
  pcap_t* dead_ = nullptr;
  pcap_dumper_t* dump_ = nullptr;
};

// One TCP conversation between a client and a server; keeps both sides' next sequence numbers.
// Each call returns the segment and advances the sender's sequence number past its payload.
class Conversation {
 public:
  Conversation(Endpoint client, Endpoint server, uint32_t clientIsn, uint32_t serverIsn)
      : client_(client), server_(server), cseq_(clientIsn), sseq_(serverIsn) {}

  // A SYN carries no bytes but takes one sequence number: with a client start of 999, the first
  // request begins at 1000.
  Segment Syn() { return Make(true, kSyn, "", 1); }
  Segment SynAck() { return Make(false, kSyn | kAck, "", 1); }
  Segment Ack(bool fromClient = true) { return Make(fromClient, kAck, "", 0); }
  Segment Request(const std::string& bytes) { return Make(true, kPsh | kAck, bytes, bytes.size()); }
  Segment Response(const std::string& bytes) { return Make(false, kPsh | kAck, bytes, bytes.size()); }
  // The FIN takes one number after its payload, so Fin with "ab" advances the sender by 3.
  Segment Fin(bool fromClient, const std::string& bytes = "") {
    return Make(fromClient, kFin | kAck, bytes, bytes.size() + 1);
  }
  Segment Rst(bool fromClient) { return Make(fromClient, kRst | kAck, "", 0); }

  uint32_t ClientSeq() const { return cseq_; }
  uint32_t ServerSeq() const { return sseq_; }
  const Endpoint& Client() const { return client_; }
  const Endpoint& Server() const { return server_; }
  void SetTime(int64_t usec) { ts_ = usec; }

 private:
  // The acknowledgement is the peer's next number, so it covers all the peer has sent through this
  // object; without kAck it is zero. Sequence numbers wrap at 2^32 by unsigned arithmetic.
  Segment Make(bool fromClient, uint16_t flags, const std::string& payload, size_t advance) {
    Segment s;
    s.src = fromClient ? client_ : server_;
    s.dst = fromClient ? server_ : client_;
    s.seq = fromClient ? cseq_ : sseq_;
    s.ack = (flags & kAck) ? (fromClient ? sseq_ : cseq_) : 0;
    s.flags = flags;
    s.payload = payload;
    s.tsUsec = ts_;
    // Each segment is stamped 10 microseconds after the one before, so capture times keep rising
    // unless SetTime moves them.
    ts_ += 10;
    (fromClient ? cseq_ : sseq_) += uint32_t(advance);
    return s;
  }

  Endpoint client_, server_;
  uint32_t cseq_, sseq_;
  int64_t ts_ = 1'700'000'000'000'000;
};

}  // namespace qz::testpcap
