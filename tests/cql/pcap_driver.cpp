/*
 * Replays a capture file into one CQL decoder per client endpoint and turns the resulting events
 * into text that can be compared with a golden file. Each direction of a connection tracks its
 * next sequence number and holds its packets until the decoder has enough of them. All decoders
 * share one event queue, which is read only after the file has ended and every connection has been
 * flushed. The formatting half works on those events alone and writes one escaped line for each.
 */
#include "pcap_driver.h"

#include <pcap/pcap.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "capture/pkt.h"
#include "core/kit/gofmt.h"
#include "helpers.h"

namespace qz::cqltest {

namespace {

struct Side {
  sniffer::PacketList packets;
  sniffer::ReadableRun run;
  bool started = false;
  // Sequence number expected next; it means something only once started is set.
  uint32_t next = 0;
};

struct Tracked {
  std::unique_ptr<cstar::CassaConnectionState> state;
  Side req, rsp;
};

// Doubling the backslash keeps a literal backslash followed by n distinct from a real newline, so
// two different texts never give the same golden line.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

PcapRun RunPcap(const std::string& path, uint16_t serverPort) {
  PcapRun run;
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (!p) {
    run.error = errbuf;
    return run;
  }
  const int link = pcap_datalink(p);
  auto queue = std::make_shared<cstar::EventQueue>(1 << 20);
  std::map<std::string, Tracked> conns;
  std::vector<std::string> order;
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &h, &data) == 1) {
    pkt::CaptureHeader ch{h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len};
    auto packet = pkt::NewPacket2(ch, data, link);
    if (!packet) continue;
    ++run.packets;
    const bool toServer = packet->Dest == serverPort;
    if (!toServer && packet->Source != serverPort) continue;
    const std::string client = toServer ? packet->GetSrc() : packet->GetDst();
    auto it = conns.find(client);
    if (it == conns.end()) {
      it = conns.emplace(client, Tracked{std::make_unique<cstar::CassaConnectionState>(queue), {}, {}}).first;
      order.push_back(client);
    }
    Tracked& t = it->second;
    Side& s = toServer ? t.req : t.rsp;
    const bool syn = packet->Flags & pkt::kFlagSYN;
    if (syn) {
      s.started = true;
      // A SYN takes up one sequence number, so the first payload byte is at Seq + 1.
      s.next = packet->Seq + 1;
      continue;
    }
    if (packet->Payload.empty()) continue;
    std::span<const uint8_t> payload = packet->Payload;
    uint32_t seq = packet->Seq;
    if (s.started) {
      // The signed difference survives sequence wraparound: with next 0x10 and seq 0xFFFFFFF0 it
      // is 32, so a 40-byte payload loses its first 32 bytes and seq becomes 0x10. A negative
      // value is a gap: the payload is taken whole and next jumps past the hole.
      const int32_t behind = static_cast<int32_t>(s.next - seq);
      if (behind > 0) {
        if (static_cast<size_t>(behind) >= payload.size()) continue;  // retransmission
        payload = payload.subspan(behind);
        seq += behind;
      }
    }
    s.started = true;
    s.next = seq + static_cast<uint32_t>(payload.size());
    // The bytes from pcap_next_ex are valid only until the next call, while a held packet may wait
    // through many, so it needs a payload of its own.
    pkt::TcpPacket held = *packet;
    held.Seq = seq;
    held.IsRequest = toServer;
    held.SetOwnedPayload(payload);
    s.packets.push_back(std::move(held));
    s.run.Extend(s.packets);
    sniffer::TcpReader r(s.packets, s.run);
    const auto res = toServer ? t.state->OnRequest(core::WallTime{}, &r) : t.state->OnResponse(core::WallTime{}, &r);
    // An incomplete frame keeps its packets, and the next segment is read together with them from
    // the start by a new reader. On any other result the list and its run are dropped together,
    // since the run describes that list.
    if (res != sniffer::DecoderIncomplete) s.packets.clear(), s.run.Reset();
  }
  pcap_close(p);
  for (const auto& client : order) {
    conns[client].state->OnResponse(core::WallTime{}, nullptr);
    conns[client].state->OnClear();
  }
  run.connections = conns.size();
  for (;;) {
    auto r = queue->TryRecv();
    if (r.status != core::RecvStatus::kItem) break;
    run.events.push_back(std::dynamic_pointer_cast<const cstar::QueryEvent>(*r.item));
  }
  return run;
}

std::string GoldenLine(const cstar::QueryEvent& e) {
  std::string tags;
  for (const auto& t : e.tags) {
    // Every tag adds at least an equals sign, so the string is empty only before the first tag.
    if (!tags.empty()) tags += ",";
    tags += Escape(t.Name) + "=" + Escape(t.Value);
  }
  const auto ts = std::chrono::duration_cast<std::chrono::nanoseconds>(e.timestamp.time_since_epoch()).count();
  return core::Sprintf("%s\t%s\t%s\t%s\t%s\t%d\t%d\t%s\t%d\t%s\t%s\t%016x\t%d\t%t\t%s\t%s", e.origin, e.user, e.db,
                       e.action, e.verb, e.rowCount, e.warnings, e.errcode, e.duration.count(), Escape(e.digest),
                       Escape(e.text), e.query, ts, e.truncated, e.textEmptyReason, tags);
}

std::string GoldenText(const std::vector<std::shared_ptr<const cstar::QueryEvent>>& evts) {
  std::string out;
  for (const auto& e : evts) out += GoldenLine(*e) + "\n";
  return out;
}

std::string CompareGolden(const std::string& path, const std::string& got) {
  // Update mode reports equality without comparing, so a test passes while its file is rewritten.
  if (const char* u = std::getenv("QZ_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(path) << got;
    return "";
  }
  std::ifstream in(path);
  if (!in) return "golden file missing: " + path;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string want = ss.str();
  if (want == got) return "";
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ha = static_cast<bool>(std::getline(a, la));
    const bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) break;
    if (!ha || !hb || la != lb) {
      return core::Sprintf("line %d differs:\n want: %s\n  got: %s", line, ha ? la : "<end>", hb ? lb : "<end>");
    }
  }
  // Reached when all lines agree but the bytes don't, as when only one side ends with a newline:
  // getline reads the same lines from both.
  return "files differ";
}

}  // namespace qz::cqltest
