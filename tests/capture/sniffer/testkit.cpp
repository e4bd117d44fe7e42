/*
 * Supplies the handlers, frames and packet source that the sniffer tests run on. Prepared segments
 * are turned into Ethernet frames and decoded in place; handlers get the bytes through a reader
 * and record what they saw in a shared Trace or Messages object, written under a mutex so that a
 * capture thread and a test can share it. Frame buffers are overwritten before they are freed, so
 * a packet that still points into one shows wrong bytes. FakeSource plays segments back through
 * the callback as a capture loop would.
 */
#include "testkit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qz::sniffertest {

testpcap::Endpoint Server() { return testpcap::Endpoint::V4(10, 0, 0, 5, 9042); }
// The number goes into both the last address byte and the port: Client(1) uses port 40001. Keep it
// within 0 to 255, as the address byte wraps.
testpcap::Endpoint Client(int n) { return testpcap::Endpoint::V4(10, 0, 1, uint8_t(n), uint16_t(40000 + n)); }
// Must name the same address and port as Server().
std::vector<sniffer::TcpAddr> ServerBinds() { return {sniffer::TcpAddr{{10, 0, 0, 5}, 9042}}; }

void Trace::Add(const std::string& s) {
  {
    std::lock_guard<std::mutex> g(m_);
    v_.push_back(s);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  cv_.notify_all();
}
std::vector<std::string> Trace::Get() const {
  std::lock_guard<std::mutex> g(m_);
  return v_;
}
bool Trace::WaitSize(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, timeout, [&] { return v_.size() >= n; });
}
bool Trace::WaitFor(const std::string& s, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(m_);
  // Scans the whole log on each wakeup, so an entry added before the call counts as well. A
  // timeout returns false.
  return cv_.wait_for(l, timeout, [&] {
    for (auto& e : v_) {
      if (e == s) return true;
    }
    return false;
  });
}

std::string ReadableFromStart(std::span<const pkt::TcpPacket> packets) {
  sniffer::PacketList l(packets.begin(), packets.end());
  // A separate reader over a copied list starts at the first byte and leaves the handler's own
  // reader where it is.
  TcpReader r(l);
  std::string s(r.RemainingBytes(), '\0');
  if (!s.empty()) (void)r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

RecordingHandler::RecordingHandler(std::shared_ptr<Trace> trace, Script script, std::string tag)
    : trace_(std::move(trace)), script_(std::move(script)), tag_(std::move(tag)) {
  if (!script_) script_ = DoneAndClear;
}
RecordingHandler::~RecordingHandler() {
  if (onDestroy) onDestroy();
}
void RecordingHandler::OnClear() { trace_->Add(tag_ + "clear"); }
void RecordingHandler::OnReset() { trace_->Add(tag_ + "reset"); }
DecoderResponse RecordingHandler::OnRequest(core::WallTime, TcpReader* r) { return On(true, r); }
DecoderResponse RecordingHandler::OnResponse(core::WallTime, TcpReader* r) { return On(false, r); }

DecoderResponse RecordingHandler::On(bool request, TcpReader* r) {
  const char* d = request ? "Q:" : "P:";
  // Logged as "-" and answered without running the script.
  if (r == nullptr) {
    trace_->Add(tag_ + d + "-");
    return sniffer::DecoderDone;
  }
  // Taken before the script runs, because the script may clear the reader.
  Call c{request, r, ReadableFromStart(r->Packets())};
  trace_->Add(tag_ + d + c.readable);
  return script_(c);
}

DecoderResponse DoneAndClear(Call& c) {
  c.reader->Clear();
  return sniffer::DecoderDone;
}
DecoderResponse Incomplete(Call&) { return sniffer::DecoderIncomplete; }

// The length prefix is one byte, so a body must stay within 255 bytes.
std::string Msg(const std::string& body) { return std::string(1, char(body.size())) + body; }

DecoderResponse FramingHandler::On(bool request, TcpReader* r) {
  sniffer::Offset& off = request ? req_ : resp_;
  if (r == nullptr) {
    off.Reset();
    return sniffer::DecoderDone;
  }
  const std::span<pkt::TcpPacket> l = r->Packets();
  // The saved position may refer to packets dropped since the last call, so it is used only if it
  // still fits the list. A position at the very end of a packet is valid.
  if (off.packetIx < l.size() && off.packetOffset <= l[off.packetIx].Payload.size()) {
    r->Load(off);
  } else {
    off.Reset();
  }
  for (;;) {
    sniffer::Offset start = r->Position();
    auto len = r->ReadByte();
    if (!len.ok()) break;
    std::string body(*len, '\0');
    if (!body.empty() && !r->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size())).ok()) {
      // Goes back to before the length byte, so the next call reads the cut message from its
      // beginning. Messages completed earlier in the loop are already delivered.
      r->Load(start);
      break;
    }
    std::lock_guard<std::mutex> g(out_->m);
    (request ? out_->request : out_->response).push_back(body);
  }
  if (r->PayloadStats().unreadPackets == 0) {
    r->Clear();
    off.Reset();
    return sniffer::DecoderDone;
  }
  // Loaded again on the next call for this direction, so delivered messages are not read twice.
  off = r->TrimAndSave();
  return sniffer::DecoderIncomplete;
}

void HeldFrame::Destroy() {
  if (bytes) {
    std::memset(bytes.get(), 0xEE, size);
    bytes.reset();
  }
}

HeldFrame Decode(const testpcap::Segment& s, bool isRequest) {
  std::vector<uint8_t> f = testpcap::EthernetFrame(s);
  HeldFrame h;
  h.size = f.size();
  // The packet points into this heap block, which keeps its address when the HeldFrame is
  // returned.
  h.bytes.reset(new uint8_t[f.size()]);
  std::memcpy(h.bytes.get(), f.data(), f.size());
  pkt::CaptureHeader hdr;
  hdr.tsSec = s.tsUsec / 1000000;
  hdr.tsUsec = s.tsUsec % 1000000;
  hdr.caplen = hdr.len = uint32_t(f.size());
  if (pkt::NewPacketAllocless(hdr, h.bytes.get(), 1, h.packet) != pkt::PktDecodeStatus::kOk) {
    throw std::runtime_error("test frame does not decode");
  }
  h.packet.IsRequest = isRequest;
  return h;
}

FakeSource::FakeSource(std::vector<testpcap::Segment> segs, bool holdOpen)
    : segs_(std::move(segs)), holdOpen_(holdOpen) {}

void FakeSource::BreakLoop() { broken_.Close(); }

core::Result<stat::Stat> FakeSource::GetStats() {
  stat::Stat s;
  s.Captured = uint32_t(delivered.load());
  return s;
}

core::Result<uint32_t> FakeSource::Setfilter(const std::string& filter) {
  filters.push_back(filter);
  return uint32_t(1);
}

int FakeSource::LoopWithCallbackAllocless(int, pcap::LoopCallback cb) {
  looping.Close();
  pkt::TcpPacket rec;  // reused for every packet, as the capture loop does
  for (size_t i = 0; i < segs_.size(); ++i) {
    if (broken_.IsClosed()) return -2;
    // Runs after the check for a break, so a hook that calls BreakLoop still lets this packet
    // through.
    if (beforePacket) beforePacket(i);
    std::vector<uint8_t> f = testpcap::EthernetFrame(segs_[i]);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[f.size()]);
    std::memcpy(buf.get(), f.data(), f.size());
    pkt::CaptureHeader hdr;
    hdr.tsSec = segs_[i].tsUsec / 1000000;
    hdr.tsUsec = segs_[i].tsUsec % 1000000;
    hdr.caplen = hdr.len = uint32_t(f.size());
    if (pkt::NewPacketAllocless(hdr, buf.get(), 1, rec) == pkt::PktDecodeStatus::kOk) {
      delivered.fetch_add(1);
      bool stop = cb(rec);
      // The buffer is ruined even when the callback asks to stop, so a packet kept without a copy
      // is noticed either way.
      std::memset(buf.get(), 0xEE, f.size());
      buf.reset();
      if (stop) return -2;
    }
  }
  if (holdOpen_) {
    // Stays in the loop like a live capture with no traffic, until BreakLoop is called.
    broken_.Wait();
    return -2;
  }
  // -2 is reserved for a broken loop, so a natural end reports 0 in its place.
  return loopResult == -2 ? 0 : loopResult;
}


sniffer::TcpConnectionSniffer::Ptr MakeSniffer(std::shared_ptr<FakeSource> src,
                                               sniffer::TcpConnectionHandlerFactory f,
                                               const std::string& dev,
                                               const std::vector<sniffer::TcpAddr>& binds) {
  auto r = sniffer::TcpConnectionSniffer::NewWithSource(src, dev, binds, std::nullopt, "",
                                                        sniffer::SetupParams{}, std::move(f));
  if (!r.ok()) throw std::runtime_error(r.error().Text());
  r.value()->netnsPin = [] { return std::function<void()>(); };
  return r.value();
}

// Takes what is queued without waiting, as numbers separated by spaces; an empty string means
// there was nothing.
std::string DrainEvents(sniffer::ConnectionEventChan& ch) {
  std::string s;
  for (;;) {
    auto r = ch.TryRecv();
    if (r.status != core::RecvStatus::kItem) break;
    if (!s.empty()) s += " ";
    s += std::to_string(int(*r.item));
  }
  return s;
}

// Reads the count from Linux's proc file; -1 means that no such line was found.
int ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace qz::sniffertest
