// Fuzzes the in-place packet decoder: any frame, any capture header, any link type.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "capture/pkt.h"
#include "capture/tcpreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const int32_t kLinks[] = {0, 1, 113, 276, 12, -1};
  const int32_t dlt = kLinks[data[0] % 6];
  // The wire length is caplen, or off by a little in either direction, or cooked's +16.
  const uint32_t caplen = uint32_t(size - 6);
  int32_t delta = int8_t(data[1]);
  if (data[2] & 1) delta = 0;
  if (data[2] & 2) delta = -16;
  const uint32_t len = uint32_t(int64_t(caplen) + delta < 0 ? 0 : int64_t(caplen) + delta);
  int64_t usec = 0;
  std::memcpy(&usec, data + 3, 3);  // up to 2^24 microseconds: the carry path
  // Exactly caplen bytes on the heap, so that any over-read is caught.
  std::unique_ptr<uint8_t[]> frame(new uint8_t[caplen == 0 ? 1 : caplen]);
  std::memcpy(frame.get(), data + 6, caplen);
  qz::pkt::CaptureHeader h{1700000000, usec, caplen, len};

  qz::pkt::TcpPacket p;
  qz::pkt::PktDecodeStatus st = qz::pkt::NewPacketAllocless(h, frame.get(), dlt, p);
  std::optional<qz::pkt::TcpPacket> q = qz::pkt::NewPacket2(h, frame.get(), dlt);
  if ((st == qz::pkt::PktDecodeStatus::kOk) != q.has_value()) __builtin_trap();
  // The common-frame path and the general decoder agree on every frame.
  qz::pkt::TcpPacket g;
  if (qz::pkt::DecodeGeneral(h, frame.get(), dlt, g) != st) __builtin_trap();
  if (st == qz::pkt::PktDecodeStatus::kOk &&
      (g.Timestamp != p.Timestamp || g.IsIPv4 != p.IsIPv4 || g.SrcBytes() != p.SrcBytes() ||
       g.DstBytes() != p.DstBytes() || g.Source != p.Source || g.Dest != p.Dest || g.Seq != p.Seq ||
       g.AckSeq != p.AckSeq || g.Flags != p.Flags || g.HeaderLen != p.HeaderLen ||
       g.Payload.data() != p.Payload.data() || g.Payload.size() != p.Payload.size())) {
    __builtin_trap();
  }
  if (st != qz::pkt::PktDecodeStatus::kOk) return 0;
  const uint8_t* lo = frame.get();
  const uint8_t* hi = frame.get() + caplen;
  if (p.Payload.data() < lo || p.Payload.data() + p.Payload.size() > hi) __builtin_trap();
  volatile uint32_t sum = 0;
  for (uint8_t b : p.Payload) sum = sum + b;
  (void)p.GetSrc();
  (void)p.GetDst();

  // The decoded packet through a reader, as the decoders see it.
  qz::sniffer::PacketList list;
  list.push_back(p.OwnedCopy());
  list.push_back(p.OwnedCopy());
  list[1].Seq = p.Seq + uint32_t(p.Payload.size());
  qz::sniffer::TcpReader r(list);
  uint8_t buf[64];
  while (r.Read(std::span<uint8_t>(buf, 1 + (sum % 63))).ok()) {
  }
  (void)r.RemainingBytes();
  (void)r.TrimAndSave();
  return 0;
}
