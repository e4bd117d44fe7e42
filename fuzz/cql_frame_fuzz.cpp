// Fuzzes the frame reader and the connection decoder: the input is split into packets of both
// directions and fed through a CassaConnectionState, as the sniffer would.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/pkt.h"
#include "capture/tcpreader.h"
#include "core/kit/chan.h"
#include "cql/connection.h"
#include "cql/prepcache.h"

namespace {

struct Side {
  qz::sniffer::PacketList packets;
  qz::sniffer::ReadableRun run;
  void Clear() { packets.clear(), run.Reset(); }
};

void Add(Side& s, const uint8_t* p, size_t n, bool request, uint32_t& seq, int64_t t) {
  qz::pkt::TcpPacket pk;
  pk.IsIPv4 = true;
  pk.SrcAddr0 = request ? 0x0100007F : 0x0200007F;
  pk.Source = request ? 40000 : 9042;
  pk.Dest = request ? 9042 : 40000;
  pk.Seq = seq;
  pk.AckSeq = 1;
  pk.IsRequest = request;
  pk.Timestamp = qz::core::WallTime(std::chrono::microseconds(t));
  pk.SetOwnedPayload(std::span<const uint8_t>(p, n));
  seq += static_cast<uint32_t>(n);
  s.packets.push_back(std::move(pk));
  s.run.Extend(s.packets);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs stay independent: no statement prepared by an earlier one.
  qz::cstar::prepStmtCache().Clear();
  auto q = std::make_shared<qz::cstar::EventQueue>(1 << 16);
  qz::cstar::CassaConnectionState c(q);
  Side req, rsp;
  uint32_t reqSeq = 1, rspSeq = 1;
  size_t i = 0;
  int64_t t = 1;
  // Each chunk: one control byte (bit 7: direction, bit 6: give up, low 6 bits: length / 4 - 1
  // units of 8 bytes), then the chunk's bytes.
  while (i < size) {
    const uint8_t ctl = data[i++];
    const bool request = (ctl & 0x80) == 0;
    if (ctl & 0x40) {
      if (request) {
        c.OnRequest({}, nullptr);
        req.Clear();
      } else {
        c.OnResponse({}, nullptr);
        rsp.Clear();
      }
      continue;
    }
    size_t n = (static_cast<size_t>(ctl & 0x3F) + 1) * 8;
    if (n > size - i) n = size - i;
    Side& side = request ? req : rsp;
    Add(side, data + i, n, request, request ? reqSeq : rspSeq, t++);
    i += n;
    qz::sniffer::TcpReader r(side.packets, side.run);
    auto res = request ? c.OnRequest({}, &r) : c.OnResponse({}, &r);
    if (res != qz::sniffer::DecoderIncomplete) side.Clear();
    while (q->TryRecv().status == qz::core::RecvStatus::kItem) {
    }
  }
  c.OnResponse({}, nullptr);
  c.OnClear();
  while (q->TryRecv().status == qz::core::RecvStatus::kItem) {
  }
  return 0;
}
