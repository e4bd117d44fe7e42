#include "capture/generator.h"

#include "capture/tcpreader.h"

namespace qz::sniffer {

core::Result<pkt::TcpPacket> LibpcapTcpPacketGenerator::GetPacket() {
  pkt::TcpPacket rec;
  for (;;) {
    auto [p, rc] = h_->NextEx2();
    if (rc == 0) continue;  // read time-out or a refused frame
    if (rc == 1) {
      rec = std::move(p);
      return rec;
    }
    // A read error carries libpcap's text; the end of a file is EOF.
    if (rc == -1) return h_->GetErr();
    return ErrEOF();
  }
}

core::Result<stat::Stat> ReadPacketStats(TcpPacketGenerator* source, size_t trackedConnections) {
  if (source == nullptr) return ErrEOF();
  core::Result<stat::Stat> r = source->GetStats();
  if (r.ok()) r->ConnTracked = uint32_t(trackedConnections);
  return r;
}

}  // namespace qz::sniffer
