// Fuzzes whole connections: real exchanges of the committed client captures, replayed through
// the sniffer's per-packet path (tracking, stream assembly) into the CQL decoder, cut into
// segments of any size, with retransmissions, reordering, duplicated SYNs, flush-timer expiries
// and a second connection on the same endpoints. The bytes always arrive whole in the end and
// every frame only after what it answers, so the oracle holds: the events equal those of the
// same exchange delivered plainly, each answered request with its response's rows. Reading work
// that is not linear in the packets fails too, and so does a unit over 200 ms of CPU on each of
// five runs (one dear run is load, not the input).
//
// The input: byte 0 picks the exchange; then a script of steps (see Step below).
#include <pcap/pcap.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/generator.h"
#include "capture/pkt.h"
#include "capture/sniffer.h"
#include "capture/stream.h"
#include "capture/tcpreader.h"
#include "core/log/log.h"
#include "cql/connection.h"
#include "cql/event.h"
#include "cql/prepcache.h"
#include "cql/settings.h"
#include "unit_cost.h"

namespace {

using namespace qz;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kServerPort = 19142;
constexpr uint32_t kServerAddr = 0x0100007F;  // 127.0.0.1 as a packet word
constexpr uint32_t kClientAddr = 0x0100007F;
constexpr size_t kMaxFrames = 96;  // per side of an exchange

// One connection of a fixture: both byte streams cut into frames, each frame with the number
// of frames of the other side that came before it in the capture (what it may answer).
struct Frame {
  size_t begin = 0, end = 0;
  size_t deps = 0;
};
struct Exchange {
  std::string name;
  uint16_t clientPort = 0;
  Bytes side[2];  // 0: client to server, 1: server to client
  std::vector<Frame> frames[2];
  std::vector<std::string> want;  // sorted events of a plain run
};
std::vector<Exchange> g_exchanges;

size_t FrameLen(const Bytes& b, size_t at) {
  if (at + 9 > b.size()) return 0;
  const bool v12 = (b[at] & 0x7F) <= 2;
  const size_t h = v12 ? 8 : 9, l = v12 ? 4 : 5;
  const size_t len = size_t(b[at + l]) << 24 | size_t(b[at + l + 1]) << 16 | size_t(b[at + l + 2]) << 8 | b[at + l + 3];
  return h + len;
}

void Load(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) return;
  const int dlt = pcap_datalink(p);
  struct Side {
    bool started = false;
    uint32_t next = 0;
    std::vector<std::pair<size_t, size_t>> chunks;  // (end offset, packet index)
  };
  struct Conn {
    Exchange x;
    Side s[2];
  };
  std::map<uint16_t, Conn> conns;
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  size_t index = 0;
  while (pcap_next_ex(p, &h, &data) == 1) {
    ++index;
    pkt::CaptureHeader ch{h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len};
    auto packet = pkt::NewPacket2(ch, data, dlt);
    if (!packet) continue;
    const bool toServer = packet->Dest == kServerPort;
    if (!toServer && packet->Source != kServerPort) continue;
    const uint16_t port = toServer ? packet->Source : packet->Dest;
    Conn& c = conns[port];
    c.x.clientPort = port;
    Side& s = c.s[toServer ? 0 : 1];
    if (packet->Flags & pkt::kFlagSYN) {
      s.started = true;
      s.next = packet->Seq + 1;
      continue;
    }
    if (!s.started || packet->Payload.empty() || packet->Seq != s.next) continue;
    Bytes& b = c.x.side[toServer ? 0 : 1];
    b.insert(b.end(), packet->Payload.begin(), packet->Payload.end());
    s.next += uint32_t(packet->Payload.size());
    s.chunks.push_back({b.size(), index});
  }
  pcap_close(p);
  for (auto& [port, c] : conns) {
    std::vector<size_t> endPkt[2], startPkt[2];
    bool ok = true;
    for (int d = 0; d < 2; ++d) {
      const Bytes& b = c.x.side[d];
      auto packetOf = [&](size_t offset) {
        for (const auto& [end, idx] : c.s[d].chunks) {
          if (offset < end) return idx;
        }
        return size_t(0);
      };
      for (size_t at = 0; at < b.size();) {
        const size_t n = FrameLen(b, at);
        if (n == 0 || at + n > b.size()) {
          ok = false;
          break;
        }
        c.x.frames[d].push_back({at, at + n, 0});
        startPkt[d].push_back(packetOf(at));
        endPkt[d].push_back(packetOf(at + n - 1));
        at += n;
      }
    }
    if (!ok || c.x.frames[0].empty()) continue;
    for (int d = 0; d < 2; ++d) {
      for (size_t i = 0; i < c.x.frames[d].size(); ++i) {
        const auto& other = endPkt[1 - d];
        c.x.frames[d][i].deps = size_t(std::lower_bound(other.begin(), other.end(), startPkt[d][i]) - other.begin());
      }
    }
    // Long exchanges are cut (where what is kept answers only what is kept), so that a unit
    // stays well within its time.
    size_t keep[2] = {std::min(c.x.frames[0].size(), kMaxFrames), std::min(c.x.frames[1].size(), kMaxFrames)};
    for (bool changed = true; changed;) {
      changed = false;
      for (int d = 0; d < 2; ++d) {
        size_t k = 0;
        while (k < keep[d] && c.x.frames[d][k].deps <= keep[1 - d]) ++k;
        if (k != keep[d]) keep[d] = k, changed = true;
      }
    }
    for (int d = 0; d < 2; ++d) {
      c.x.frames[d].resize(keep[d]);
      c.x.side[d].resize(keep[d] == 0 ? 0 : c.x.frames[d].back().end);
    }
    if (c.x.frames[0].empty()) continue;
    c.x.name = std::filesystem::path(path).filename().string();
    g_exchanges.push_back(std::move(c.x));
  }
}

// The capture source: makes the packets of one exchange as the script says and hands each to
// the sniffer's callback in a buffer that is overwritten right after.
class Feed : public sniffer::TcpPacketGenerator {
 public:
  Feed(const Exchange& x, const uint8_t* script, size_t n) : x_(x), script_(script), n_(n) {}

  sniffer::TcpConnectionSniffer* sniffer = nullptr;
  size_t packets = 0;

  void BreakLoop() override {}
  void Close() override {}
  int32_t Datalink() override { return 1; }
  core::Result<pkt::TcpPacket> GetPacket() override { return sniffer::ErrEOF(); }
  core::Result<stat::Stat> GetStats() override { return stat::Stat{}; }
  int LoopWithCallback(int c, qz::pcap::LoopCallback cb) override { return LoopWithCallbackAllocless(c, std::move(cb)); }
  core::Result<uint32_t> Setfilter(const std::string&) override { return uint32_t(1); }
  std::string LastError() override { return ""; }

  int LoopWithCallbackAllocless(int, qz::pcap::LoopCallback cb) override {
    cb_ = &cb;
    for (int session = 0; session < 2; ++session) {
      Start(session);
      Script();
      Finish();  // then a second connection on the same endpoints, its SYN far ahead
    }
    SendFlags(true, pkt::kFlagFIN | pkt::kFlagACK);
    return -2;
  }

 private:
  struct Side {
    uint32_t isn = 0;
    size_t cursor = 0;  // bytes sent once (in order) so far
    std::vector<bool> got;
    size_t done = 0;  // delivered without a hole
    std::optional<std::pair<size_t, size_t>> held;  // a segment sent later (reordering)
    int heldFor = 0;
  };

  uint8_t Next() { return pos_ < n_ ? script_[pos_++] : 0; }
  bool More() const { return pos_ < n_; }

  void Start(int session) {
    for (int d = 0; d < 2; ++d) {
      s_[d] = Side{};
      s_[d].got.assign(x_.side[d].size(), false);
    }
    s_[0].isn = 0xFFFFF000u + uint32_t(session) * 0x40000000u;
    s_[1].isn = 0x7FFFF800u + uint32_t(session) * 0x40000000u;
    SendFlags(true, pkt::kFlagSYN);
    SendFlags(false, pkt::kFlagSYN | pkt::kFlagACK);
  }

  // Frames of side d whose answers arrived: its bytes up to there may go.
  size_t Releasable(int d) const {
    const auto& fr = x_.frames[d];
    const size_t otherDone = Completed(1 - d);
    size_t end = 0;
    for (const Frame& f : fr) {
      if (f.deps > otherDone) break;
      end = f.end;
    }
    return end;
  }
  size_t Completed(int d) const {
    size_t k = 0;
    for (const Frame& f : x_.frames[d]) {
      if (f.end > s_[d].done) break;
      ++k;
    }
    return k;
  }

  // One step of the script. op (low 3 bits): 0-3 send, 4 retransmit, 5 send the next segment
  // after the one behind it (reorder), 6 flush-timer expiry, 7 a duplicated SYN; bit 3: side.
  void Script() {
    while (More()) {
      const uint8_t b = Next();
      int d = (b >> 3) & 1;
      if (Releasable(d) <= s_[d].cursor && !s_[d].held) d = 1 - d;
      switch (b & 7) {
        case 4: {
          const size_t back = 1 + Next() * 4u, len = 1 + Next();
          if (s_[d].cursor == 0) break;
          const size_t from = s_[d].cursor - std::min(back, s_[d].cursor);
          const size_t to = std::min(from + len, std::max(s_[d].cursor, Releasable(d)));
          s_[d].cursor = std::max(s_[d].cursor, to);
          Deliver(d, from, to);
          break;
        }
        case 5: {
          if (s_[d].held) break;
          const size_t a = s_[d].cursor, b1 = std::min(a + 1 + Next(), Releasable(d));
          if (b1 <= a) break;
          const size_t b2 = std::min(b1 + 1 + Next(), Releasable(d));
          s_[d].held = {a, b1};
          s_[d].heldFor = 1 + (Next() & 3);
          s_[d].cursor = b1;
          if (b2 > b1) Send(d, b2 - b1);
          break;
        }
        case 6:
          Expire(d);
          break;
        case 7:
          SendFlags(d == 0, d == 0 ? pkt::kFlagSYN : pkt::kFlagSYN | pkt::kFlagACK);
          break;
        default:
          Send(d, 1 + size_t(Next()) * ((b & 3) + 1));
          break;
      }
    }
  }

  // Everything left, in order: the held segments, then whole frames as their answers allow.
  void Finish() {
    for (int d = 0; d < 2; ++d) ReleaseHeld(d);
    for (;;) {
      bool sent = false;
      for (int d = 0; d < 2; ++d) {
        if (Releasable(d) > s_[d].cursor) {
          Send(d, Releasable(d) - s_[d].cursor);
          sent = true;
        }
      }
      if (!sent) break;
    }
  }

  void ReleaseHeld(int d) {
    if (!s_[d].held) return;
    const auto [a, b] = *s_[d].held;
    s_[d].held.reset();
    Deliver(d, a, b);
  }

  void Send(int d, size_t n) {
    const size_t a = s_[d].cursor, b = std::min(a + n, Releasable(d));
    if (b > a) {
      s_[d].cursor = b;
      Deliver(d, a, b);
    }
  }

  // A held segment goes after at most a few other packets: a gap stays short.
  void Deliver(int d, size_t a, size_t b) {
    if (b <= a) return;
    Side& s = s_[d];
    for (size_t i = a; i < b; ++i) s.got[i] = true;
    while (s.done < s.got.size() && s.got[s.done]) ++s.done;
    Bytes buf(x_.side[d].begin() + long(a), x_.side[d].begin() + long(b));
    Packet(d == 0, s.isn + 1 + uint32_t(a), pkt::kFlagACK | pkt::kFlagPSH, buf);
    if (releasing_) return;
    releasing_ = true;
    for (int e = 0; e < 2; ++e) {
      if (s_[e].held && --s_[e].heldFor <= 0) ReleaseHeld(e);
    }
    releasing_ = false;
  }

  void SendFlags(bool request, uint16_t flags) {
    const Side& s = s_[request ? 0 : 1];
    const uint32_t seq = (flags & pkt::kFlagSYN) ? s.isn : s.isn + 1 + uint32_t(s.done);
    Bytes none;
    Packet(request, seq, flags, none);
  }

  void Packet(bool request, uint32_t seq, uint16_t flags, Bytes& payload) {
    const Side& o = s_[request ? 1 : 0];
    pkt::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = request ? kClientAddr : kServerAddr;
    p.DstAddr0 = request ? kServerAddr : kClientAddr;
    p.Source = request ? x_.clientPort : kServerPort;
    p.Dest = request ? kServerPort : x_.clientPort;
    p.Seq = seq;
    p.AckSeq = (flags & pkt::kFlagACK) ? o.isn + 1 + uint32_t(o.done) : 0;
    p.Flags = flags;
    p.HeaderLen = 40;
    now_ += 10;
    p.Timestamp = core::WallTime(std::chrono::microseconds(now_));
    p.Payload = std::span<const uint8_t>(payload.data(), payload.size());
    ++packets;
    (*cb_)(p);
    std::fill(payload.begin(), payload.end(), 0xEE);
  }

  // A flush-timer expiry of the connection's decoding, as the decoding task makes it: a partial
  // send that gives up nothing while the bytes can still come.
  void Expire(int d) {
    std::shared_ptr<sniffer::tcpConnection> c;
    {
      std::lock_guard<std::mutex> g(sniffer::snifferMutex);
      for (auto& [key, conn] : sniffer->connections) c = conn;
    }
    if (c) (void)sniffer::sendPartialPayload(*c, d == 0, false, true);
  }

  const Exchange& x_;
  const uint8_t* script_;
  size_t n_;
  size_t pos_ = 0;
  Side s_[2];
  int64_t now_ = 1'700'000'000'000'000;
  bool releasing_ = false;
  qz::pcap::LoopCallback* cb_ = nullptr;
};

std::string Describe(const cstar::QueryEvent& e) {
  const bool answered = e.duration > std::chrono::microseconds(1);
  return e.action + "|" + e.text + "|" + e.digest + "|" + std::to_string(e.rowCount) + "|" + e.errcode + "|" + e.db +
         "|" + e.user + "|" + (answered ? "answered" : "unanswered");
}

struct Outcome {
  std::vector<std::string> events;
  size_t packets = 0;
};

Outcome Run(const Exchange& x, const uint8_t* script, size_t n) {
  cstar::prepStmtCache().Clear();
  auto queue = std::make_shared<cstar::EventQueue>(1 << 16);
  auto feed = std::make_shared<Feed>(x, script, n);
  sniffer::SetupParams sp;
  auto s = sniffer::TcpConnectionSniffer::NewWithSource(
      feed, "fuzz0", {sniffer::TcpAddr{{127, 0, 0, 1}, kServerPort}}, std::nullopt, "", sp,
      [queue] { return std::make_unique<cstar::CassaConnectionState>(queue); });
  if (!s.ok()) __builtin_trap();
  feed->sniffer = s.value().get();
  s.value()->netnsPin = [] { return std::function<void()>(); };
  (void)s.value()->Run(16);
  Outcome o;
  o.packets = feed->packets;
  for (;;) {
    auto r = queue->TryRecv();
    if (r.status != core::RecvStatus::kItem) break;
    o.events.push_back(Describe(*std::dynamic_pointer_cast<const cstar::QueryEvent>(*r.item)));
  }
  std::sort(o.events.begin(), o.events.end());
  return o;
}

// Far above what any unit of these exchanges costs alone (a few ms).
constexpr double kBudgetMs = 200;

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::ERROR);
  cstar::SetKeepQueryText(true);
  const std::string dir = std::string(QZ_SOURCE_DIR) + "/tests/cql/data";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".pcap") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) Load(f);
  if (g_exchanges.empty()) {
    std::fprintf(stderr, "cql_conn_fuzz: no exchanges under %s\n", dir.c_str());
    std::abort();
  }
  for (auto& x : g_exchanges) {
    x.want = Run(x, nullptr, 0).events;
    if (x.want.empty() && x.name.find("badauth") == std::string::npos) {
      std::fprintf(stderr, "cql_conn_fuzz: no events from a plain run of %s\n", x.name.c_str());
      std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Exchange& x = g_exchanges[data[0] % g_exchanges.size()];
  const uint64_t visited0 = sniffer::PacketsVisited();
  const double t0 = CpuMs();
  const Outcome o = Run(x, data + 1, size - 1);
  const double ms = CpuMs() - t0;
  const uint64_t visited = sniffer::PacketsVisited() - visited0;
  if (o.events != x.want) {
    std::fprintf(stderr, "cql_conn_fuzz: %s: %zu events, want %zu\n", x.name.c_str(), o.events.size(),
                 x.want.size());
    for (size_t i = 0; i < std::max(o.events.size(), x.want.size()); ++i) {
      std::fprintf(stderr, "  got  %s\n  want %s\n", i < o.events.size() ? o.events[i].c_str() : "-",
                   i < x.want.size() ? x.want[i].c_str() : "-");
    }
    __builtin_trap();
  }
  if (visited > 64 * o.packets + 4096) {
    std::fprintf(stderr, "cql_conn_fuzz: %llu packet visits for %zu packets\n", (unsigned long long)visited, o.packets);
    __builtin_trap();
  }
  const fuzz::UnitCost cost = fuzz::CheapestCost(
      ms,
      [&] {
        const double r0 = CpuMs();
        (void)Run(x, data + 1, size - 1);
        return CpuMs() - r0;
      },
      kBudgetMs, 4);
  if (cost.over) {
    std::fprintf(stderr, "cql_conn_fuzz: one unit took at least %.1f ms of CPU on each of %d runs\n", cost.ms,
                 cost.runs);
    __builtin_trap();
  }
  return 0;
}
