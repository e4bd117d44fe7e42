#include "capture/pcap.h"

#include <pcap/pcap.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "capture/tcpreader.h"
#include "core/gofmt.h"
#include "core/task.h"

namespace qz::pcap {

namespace {

// A zero-filled libpcap error buffer for one call.
struct ErrBuf {
  char buf[PCAP_ERRBUF_SIZE > 256 ? PCAP_ERRBUF_SIZE : 256] = {};
  std::string Text() const { return std::string(buf, strnlen(buf, sizeof buf)); }
};

inline pkt::CaptureHeader Header(const ::pcap_pkthdr* h) {
  return pkt::CaptureHeader{int64_t(h->ts.tv_sec), int64_t(h->ts.tv_usec), h->caplen, h->len};
}

constexpr const char* kClosedText = "capture handle is not open";

core::Error ErrnumError(int rc) { return core::Error(core::Sprintf("(errnum=%d)", rc)); }

}  // namespace

Pcap::Pcap(std::string fileName, std::string device)
    : FileName(std::move(fileName)), Device(std::move(device)) {}

Pcap::~Pcap() { Close(); }

Opened Pcap::Create(const std::string& device) {
  std::shared_ptr<Pcap> h(new Pcap("", device));
  ErrBuf eb;
  h->cptr_ = pcap_create(device.c_str(), eb.buf);
  if (h->cptr_ == nullptr) return Opened{h, core::Error(eb.Text())};
  return Opened{h, core::Ok()};
}

Opened Pcap::OpenOffline(const std::string& fileName) {
  std::shared_ptr<Pcap> h(new Pcap(fileName, ""));
  ErrBuf eb;
  h->cptr_ = pcap_open_offline(fileName.c_str(), eb.buf);
  if (h->cptr_ == nullptr) return Opened{h, core::Error(eb.Text())};
  h->Snaplen = pcap_snapshot(h->cptr_);
  h->datalinkType_ = pcap_datalink(h->cptr_);
  if (h->datalinkType_ < 0) {
    int dlt = h->datalinkType_;
    h->Close();
    return Opened{h, core::Error(core::Sprintf("invalid DLT %d", dlt))};
  }
  return Opened{h, core::Ok()};
}

core::Status Pcap::SetBufferSize(int32_t bytes) {
  if (bytes < 0) return core::Error("negative buffer size");
  if (cptr_ == nullptr) return core::Error(kClosedText);
  int rc = pcap_set_buffer_size(cptr_, bytes);
  if (rc < 0) return ErrnumError(rc);
  return core::Ok();
}

core::Status Pcap::SetSnaplen(int32_t bytes) {
  if (cptr_ == nullptr) return core::Error(kClosedText);
  int rc = pcap_set_snaplen(cptr_, bytes);
  if (rc != 0) return ErrnumError(rc);
  Snaplen = bytes;
  return core::Ok();
}

core::Status Pcap::SetPromisc(bool on) {
  if (cptr_ == nullptr) return core::Error(kClosedText);
  int rc = pcap_set_promisc(cptr_, on ? 1 : 0);
  if (rc != 0) return ErrnumError(rc);
  Promisc = on ? 1 : 0;
  return core::Ok();
}

core::Status Pcap::SetTimeout(int32_t ms) {
  if (cptr_ == nullptr) return core::Error(kClosedText);
  int rc = pcap_set_timeout(cptr_, ms);
  if (rc != 0) return ErrnumError(rc);
  Timeout = ms;
  return core::Ok();
}

core::Status Pcap::Activate() {
  if (cptr_ == nullptr) return core::Error(kClosedText);
  int rc = pcap_activate(cptr_);
  if (rc != 0) return ErrnumError(rc);
  datalinkType_ = pcap_datalink(cptr_);
  if (datalinkType_ < 0) return core::Error(core::Sprintf("invalid DLT %d", datalinkType_));
  return core::Ok();
}

int32_t Pcap::Datalink() const { return cptr_ != nullptr ? pcap_datalink(cptr_) : -1; }

std::string LinkTypeName(int32_t dlt) {
  const char* n = pcap_datalink_val_to_name(dlt);
  return n != nullptr ? n : "unknown";
}

core::Error Pcap::GetErr() const {
  if (cptr_ == nullptr) return core::Error(kClosedText);
  return core::Error(pcap_geterr(cptr_));
}

core::Result<uint32_t> Pcap::Setfilter(const std::string& filter) {
  if (cptr_ == nullptr) return core::Error(kClosedText);
  struct bpf_program prog;
  if (pcap_compile(cptr_, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) return GetErr();
  if (pcap_setfilter(cptr_, &prog) != 0) {
    core::Error e = GetErr();
    pcap_freecode(&prog);
    return e;
  }
  Filters.push_back(filter);
  uint32_t n = prog.bf_len;
  pcap_freecode(&prog);
  return n;
}

void Pcap::StopFromHandler(std::exception_ptr e) {
  if (e && !loopFault_) loopFault_ = e;
  // On the loop's own thread the handle is open: break at once, so that no further packet
  // reaches a callback that asked to stop.
  pcap_breakloop(cptr_);
}

void Pcap::HandlerAllocless(unsigned char* user, const ::pcap_pkthdr* h,
                            const unsigned char* bytes) {
  Pcap* self = reinterpret_cast<Pcap*>(user);
  self->pktCnt_.fetch_add(1, std::memory_order_relaxed);
  pkt::PktDecodeStatus st =
      pkt::NewPacketAllocless(Header(h), bytes, self->datalinkType_, self->Packet);
  if (st != pkt::PktDecodeStatus::kOk) {
    self->pktErr_[static_cast<unsigned>(st)].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  try {
    if (self->loopCallback_(self->Packet)) self->StopFromHandler(nullptr);
  } catch (...) {
    self->StopFromHandler(std::current_exception());
  }
}

void Pcap::HandlerAlloc(unsigned char* user, const ::pcap_pkthdr* h,
                        const unsigned char* bytes) {
  Pcap* self = reinterpret_cast<Pcap*>(user);
  self->pktCnt_.fetch_add(1, std::memory_order_relaxed);
  try {
    std::optional<pkt::TcpPacket> p = pkt::NewPacket2(Header(h), bytes, self->datalinkType_);
    if (!p) {
      self->pktErr_[static_cast<unsigned>(pkt::PktDecodeStatus::kUnknown)].fetch_add(
          1, std::memory_order_relaxed);
      return;
    }
    if (self->loopCallback_(*p)) self->StopFromHandler(nullptr);
  } catch (...) {
    self->StopFromHandler(std::current_exception());
  }
}

int Pcap::RunLoop(int count, LoopCallback cb, bool allocless) {
  if (cptr_ == nullptr) return PCAP_ERROR;
  loopCallback_ = std::move(cb);
  loopFault_ = nullptr;
  if (datalinkType_ < 0) datalinkType_ = pcap_datalink(cptr_);
  int rc = pcap_loop(cptr_, count, allocless ? &Pcap::HandlerAllocless : &Pcap::HandlerAlloc,
                     reinterpret_cast<unsigned char*>(this));
  loopCallback_ = nullptr;
  if (loopFault_) {
    std::exception_ptr e = loopFault_;
    loopFault_ = nullptr;
    std::rethrow_exception(e);
  }
  return rc;
}

int Pcap::LoopWithCallbackAllocless(int count, LoopCallback cb) {
  return RunLoop(count, std::move(cb), true);
}

int Pcap::LoopWithCallback(int count, LoopCallback cb) { return RunLoop(count, std::move(cb), false); }

void Pcap::BreakLoop() {
  std::shared_ptr<Pcap> self = shared_from_this();
  core::Go("pcap-breakloop", [self] {
    std::lock_guard<std::mutex> g(self->m_);
    if (self->cptr_ != nullptr) pcap_breakloop(self->cptr_);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::pair<pkt::TcpPacket, int32_t> Pcap::NextEx2() {
  if (cptr_ == nullptr) return {pkt::TcpPacket{}, PCAP_ERROR};
  struct pcap_pkthdr* h = nullptr;
  const unsigned char* data = nullptr;
  int rc = pcap_next_ex(cptr_, &h, &data);
  if (rc != 1) return {pkt::TcpPacket{}, rc};
  pktCnt_.fetch_add(1, std::memory_order_relaxed);
  if (datalinkType_ < 0) datalinkType_ = pcap_datalink(cptr_);
  std::optional<pkt::TcpPacket> p = pkt::NewPacket2(Header(h), data, datalinkType_);
  if (!p) {
    pktErr_[static_cast<unsigned>(pkt::PktDecodeStatus::kUnknown)].fetch_add(1, std::memory_order_relaxed);
    return {pkt::TcpPacket{}, 0};
  }
  return {std::move(*p), 1};
}

core::Result<stat::Stat> Pcap::Getstats() {
  if (cptr_ == nullptr) return core::Error(kClosedText);
  struct pcap_stat ps;
  std::memset(&ps, 0, sizeof ps);
  // libpcap keeps no statistics for a capture file; its counters stay 0 there.
  if (FileName.empty() && pcap_stats(cptr_, &ps) == -1) return GetErr();
  stat::Stat s;
  for (int code = 1; code <= 13; code++) {
    uint32_t n = pktErr_[code].load(std::memory_order_relaxed);
    if (n != 0) s.DecodeErr[std::string(pkt::StatusName(code))] = n;
  }
  s.Captured = pktCnt_.load(std::memory_order_relaxed);
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return s;
}

void Pcap::Close() {
  std::lock_guard<std::mutex> g(m_);
  if (cptr_ == nullptr) return;
  pcap_close(cptr_);
  cptr_ = nullptr;
}

bool Pcap::IsOpen() const {
  std::lock_guard<std::mutex> g(m_);
  return cptr_ != nullptr;
}

// --- Device listing.

namespace {
std::mutex g_listMutex;
}

core::Result<std::vector<Interface>> FindAllDevs() {
  std::lock_guard<std::mutex> g(g_listMutex);
  ErrBuf eb;
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, eb.buf) != 0 || all == nullptr) {
    if (all != nullptr) pcap_freealldevs(all);
    return core::Error(eb.Text());
  }
  std::vector<Interface> out;
  for (pcap_if_t* d = all; d != nullptr; d = d->next) {
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface itf;
    itf.Name = d->name;
    if (d->description != nullptr) itf.Description = d->description;
    if (d->flags & PCAP_IF_LOOPBACK) {
      itf.Flags |= kFlagLoopback;
      itf.HardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
    } else {
      itf.HardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    }
    itf.Flags |= kFlagUp;
    for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) continue;
      const uint8_t* sa = reinterpret_cast<const uint8_t*>(a->addr);
      uint16_t family;
      std::memcpy(&family, sa, 2);
      if (family == 2) {
        itf.Addresses.emplace_back(sa + 4, sa + 8);
      } else if (family == 10) {
        itf.Addresses.emplace_back(sa + 8, sa + 24);
      }
      // Any other family ("Unsupported address type %d") is skipped.
    }
    if (!itf.Addresses.empty()) out.push_back(std::move(itf));
  }
  pcap_freealldevs(all);
  return out;
}

core::Result<Interface> FindOneDev(const std::string& name) {
  core::Result<std::vector<Interface>> all = FindAllDevs();
  if (!all.ok()) return sniffer::ErrEOF();
  for (const Interface& i : *all) {
    if (i.Name == name) return i;
  }
  return sniffer::ErrEOF();
}

}  // namespace qz::pcap
