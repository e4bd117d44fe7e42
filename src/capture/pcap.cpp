#include "capture/pcap.h"

#include <pcap/pcap.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <system_error>
#include <thread>

#include "capture/handoff.h"
#include "capture/tcpreader.h"
#include "core/kit/chan.h"
#include "core/kit/gofmt.h"
#include "core/kit/task.h"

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

// CPUs this thread may run on (1 when unknown).
int CpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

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

Opened Pcap::OpenOffline(const std::string& fileName) { return OpenOffline(fileName, FileReadOptions{}); }

Opened Pcap::OpenOffline(const std::string& fileName, const FileReadOptions& o) {
  std::shared_ptr<Pcap> h(new Pcap(fileName, ""));
  h->fileRead_ = o;
  // A reader thread pays for itself only with a second CPU to run on.
  if (h->fileRead_.readerThread && CpusAvailable() < 2) h->fileRead_.readerThread = false;
  if (h->fileRead_.batches < 2) h->fileRead_.batches = 2;
  if (h->fileRead_.batchBytes < 64) h->fileRead_.batchBytes = 64;
  ErrBuf eb;
  if (o.stdioBuffer > 0 && fileName != "-") {
    // Opened here for a read buffer larger than stdio's 4 KiB; libpcap owns the FILE once it
    // accepts it (pcap_close closes it), the buffer is freed after that.
    std::FILE* f = std::fopen(fileName.c_str(), "rbe");
    if (f == nullptr) {
      const int e = errno;
      return Opened{h, core::Error(core::Sprintf("%s: %s", fileName, std::generic_category().message(e)))};
    }
    h->stdioBuf_.reset(new char[o.stdioBuffer]);
    if (std::setvbuf(f, h->stdioBuf_.get(), _IOFBF, o.stdioBuffer) != 0) {
      std::setvbuf(f, nullptr, _IOFBF, BUFSIZ);
      h->stdioBuf_.reset();
    }
    h->cptr_ = pcap_fopen_offline(f, eb.buf);
    if (h->cptr_ == nullptr) {
      std::fclose(f);
      h->stdioBuf_.reset();
      return Opened{h, core::Error(eb.Text())};
    }
  } else {
    h->cptr_ = pcap_open_offline(fileName.c_str(), eb.buf);
    if (h->cptr_ == nullptr) return Opened{h, core::Error(eb.Text())};
  }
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

bool Pcap::Deliver(const pkt::CaptureHeader& h, const uint8_t* bytes, bool allocless) {
  // Only the looping thread writes the counters: no locked increment per packet.
  pktCnt_.store(pktCnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  try {
    if (allocless) {
      pkt::PktDecodeStatus st = pkt::NewPacketAllocless(h, bytes, datalinkType_, Packet);
      if (st != pkt::PktDecodeStatus::kOk) {
        pktErr_[static_cast<unsigned>(st)].fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      return loopCallback_(Packet);
    }
    std::optional<pkt::TcpPacket> p = pkt::NewPacket2(h, bytes, datalinkType_);
    if (!p) {
      pktErr_[static_cast<unsigned>(pkt::PktDecodeStatus::kUnknown)].fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return loopCallback_(*p);
  } catch (...) {
    if (!loopFault_) loopFault_ = std::current_exception();
    return true;
  }
}

bool Pcap::DeliverDecoded(const pkt::TcpPacket& decoded, pkt::PktDecodeStatus st, bool allocless) {
  pktCnt_.store(pktCnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (st != pkt::PktDecodeStatus::kOk) {
    // The allocating loop counts every refused frame as "unknown", as NewPacket2 does.
    const pkt::PktDecodeStatus counted = allocless ? st : pkt::PktDecodeStatus::kUnknown;
    pktErr_[static_cast<unsigned>(counted)].fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  try {
    if (allocless) {
      Packet = decoded;
      return loopCallback_(Packet);
    }
    pkt::TcpPacket p = decoded;
    return loopCallback_(p);
  } catch (...) {
    if (!loopFault_) loopFault_ = std::current_exception();
    return true;
  }
}

void Pcap::HandlerAllocless(unsigned char* user, const ::pcap_pkthdr* h,
                            const unsigned char* bytes) {
  Pcap* self = reinterpret_cast<Pcap*>(user);
  if (self->Deliver(Header(h), bytes, true)) self->StopFromHandler(nullptr);
}

void Pcap::HandlerAlloc(unsigned char* user, const ::pcap_pkthdr* h,
                        const unsigned char* bytes) {
  Pcap* self = reinterpret_cast<Pcap*>(user);
  if (self->Deliver(Header(h), bytes, false)) self->StopFromHandler(nullptr);
}

// --- Read-ahead of a capture file.

// Records of a capture file, copied by the reader; `next` is the first one not yet delivered.
struct Pcap::FileBatch {
  // A record's frame as the reader decoded it (valid when status is kOk; the payload points
  // into `bytes`).
  struct Rec {
    pkt::TcpPacket pkt;
    pkt::PktDecodeStatus status = pkt::PktDecodeStatus::kUnknown;
  };
  std::unique_ptr<uint8_t[]> bytes;
  size_t cap = 0;
  size_t used = 0;
  // The first `count` slots hold the records. Slots are made as a batch first needs them (at
  // most maxRecs: a batch with no slot left is full) and reused after, with no construction per
  // record.
  std::vector<Rec> slots;
  size_t made = 0;  // slots.size(), kept apart: the record count is compared with it per record
  const size_t maxRecs;
  size_t count = 0;
  size_t next = 0;

  FileBatch(size_t bytesCap, size_t maxRecs) : bytes(new uint8_t[bytesCap]), cap(bytesCap), maxRecs(maxRecs) {}
  bool Fits(size_t n) const { return count < maxRecs && used + n <= cap; }
  // Record slots of a batch of that many bytes: a batch of frames shorter than 128 bytes on
  // average fills its slots before its bytes.
  static size_t RecsFor(size_t bytesCap) { return bytesCap / 128 + 16; }
  Rec& Add() {
    if (count == made) [[unlikely]] {
      if (made == slots.capacity()) slots.reserve(std::min(maxRecs, std::max<size_t>(64, 2 * made)));
      slots.emplace_back();
      ++made;
    }
    return slots[count++];
  }
  void Reset() {
    used = 0;
    next = 0;
    count = 0;
  }
  bool Pending() const { return next < count; }
};

// The batches of a handle and what the last loop left: its undelivered batches in order, and
// the result of a reader that ended by itself before they were delivered.
struct Pcap::FileState {
  std::vector<std::unique_ptr<FileBatch>> pool;
  std::deque<FileBatch*> pending;
  bool ended = false;
  int endRc = 0;
};

// One read-ahead: the reader thread runs pcap_loop and fills batches taken from `free`,
// handing each full one over `full`; the looping thread returns them to `free`. Both hold at
// most every batch, so only the wait for a free batch blocks the reader.
struct Pcap::FileReader {
  FileReader(::pcap* p, int count, int32_t dlt, const FileReadOptions& o, size_t batches)
      : p(p), count(count), dlt(dlt), opts(o), full(batches + 2), free(batches + 2) {}

  ::pcap* const p;
  const int count;
  const int32_t dlt;  // link type the records are decoded with
  const FileReadOptions opts;
  core::Chan<FileBatch*> full;
  core::Chan<FileBatch*> free;
  std::atomic<bool> stop{false};
  // Written by the reader, read after it is joined.
  FileBatch* cur = nullptr;
  std::vector<std::unique_ptr<FileBatch>> spares;  // made when `free` was closed under it
  std::exception_ptr fault;
  int rc = 0;
  int64_t placed = 0;
  // Set as the reader's last act (for Close, which waits for it under the handle's lock).
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;

  size_t MaxRecs(size_t bytesCap) const { return FileBatch::RecsFor(bytesCap); }

  // A batch with room for a record of n bytes; false when none can be had.
  bool Room(size_t n) {
    if (cur != nullptr && cur->Fits(n)) [[likely]] return true;
    return NextBatch(n);
  }
  // Room's way out of a full (or missing) batch: sends it on and takes the next.
  [[gnu::noinline]] bool NextBatch(size_t n) {
    if (cur != nullptr && cur->count != 0) {
      full.Send(cur);  // never waits: the channel holds every batch
      cur = nullptr;
    }
    if (cur == nullptr) {
      if (std::optional<FileBatch*> b = free.Recv()) {
        cur = *b;
        cur->Reset();
      } else {
        // Stopping while every batch was in flight: this record still has to be kept.
        spares.push_back(std::make_unique<FileBatch>(opts.batchBytes, MaxRecs(opts.batchBytes)));
        cur = spares.back().get();
      }
    }
    if (n > cur->cap && cur->count == 0) {
      cur->bytes.reset(new uint8_t[n]);  // a record larger than a batch: the batch grows
      cur->cap = n;
    }
    return cur->Fits(n);
  }

  static void Handler(unsigned char* user, const ::pcap_pkthdr* h, const unsigned char* bytes) {
    FileReader* r = reinterpret_cast<FileReader*>(user);
    // No exception leaves this C callback: a failed allocation ends the read and is rethrown
    // by the looping thread.
    try {
      const size_t n = h->caplen;
      if (!r->Room(n)) throw std::bad_alloc();
      FileBatch& b = *r->cur;
      uint8_t* at = b.bytes.get() + b.used;
      if (n > 0) std::memcpy(at, bytes, n);
      // The frame is decoded here, off the looping thread, which then only counts and delivers.
      FileBatch::Rec& rec = b.Add();
      rec.status = pkt::NewPacketAllocless(Header(h), at, r->dlt, rec.pkt);
      b.used += (n + 7) & ~size_t(7);
      ++r->placed;
    } catch (...) {
      if (!r->fault) r->fault = std::current_exception();
      r->stop.store(true);
    }
    if (r->stop.load(std::memory_order_relaxed)) pcap_breakloop(r->p);
  }

  void Run() {
    rc = pcap_loop(p, count, &FileReader::Handler, reinterpret_cast<unsigned char*>(this));
    if (cur != nullptr && cur->count != 0) full.Send(cur);
    cur = nullptr;
    full.Close();
    std::lock_guard<std::mutex> g(doneMu);
    done = true;
    doneCv.notify_all();
  }

  // Asks the reader to stop at its next record (waking it when it waits for a batch).
  void Stop() {
    stop.store(true);
    free.Close();
  }
  void WaitDone() {
    std::unique_lock<std::mutex> l(doneMu);
    doneCv.wait(l, [&] { return done; });
  }
};

namespace {
// How far ahead DeliverBatch fetches payloads (and twice as far, records).
constexpr size_t kPrefetchRecs = 6;
}  // namespace

Pcap::Drain Pcap::DeliverBatch(FileBatch& b, bool allocless, int64_t* budget) {
  // Sends of the callbacks may wait for the end of the batch (see handoff.h): they go out
  // before this thread waits for the next batch, stops or ends the loop.
  sniffer::DeferredBatch deferred;
  Drain d = Drain::kDone;
  // A budget ends the run early; the records past it stay for the next loop.
  const size_t start = b.next;
  size_t end = b.count;
  if (budget != nullptr) end = std::min(end, start + size_t(std::max<int64_t>(*budget, 0)));
  while (b.next < end) {
    if (breakRequested_.load(std::memory_order_relaxed)) {
      d = Drain::kStopped;
      break;
    }
    // The reader wrote the records and their bytes on another core: fetch them a few records
    // ahead (a record's first two lines of payload hold its headers), so that the decoders'
    // first touch does not wait for them. A prefetch never faults.
    if (b.next + kPrefetchRecs < b.count) {
      const auto payload = reinterpret_cast<uintptr_t>(b.slots[b.next + kPrefetchRecs].pkt.Payload.data());
      __builtin_prefetch(reinterpret_cast<const void*>(payload));
      __builtin_prefetch(reinterpret_cast<const void*>(payload + 64));
      if (b.next + 2 * kPrefetchRecs < b.count) {
        const auto* rec = reinterpret_cast<const char*>(&b.slots[b.next + 2 * kPrefetchRecs]);
        __builtin_prefetch(rec);
        __builtin_prefetch(rec + 64);
      }
    }
    const FileBatch::Rec& r = b.slots[b.next++];
    if (DeliverDecoded(r.pkt, r.status, allocless)) {
      d = Drain::kStopped;
      break;
    }
  }
  if (budget != nullptr) {
    *budget -= int64_t(b.next - start);
    if (d == Drain::kDone && b.next < b.count) {
      d = breakRequested_.load(std::memory_order_relaxed) ? Drain::kStopped : Drain::kCount;
    }
  }
  try {
    deferred.Close();
  } catch (...) {
    if (!loopFault_) loopFault_ = std::current_exception();
    return Drain::kStopped;
  }
  return d;
}

int Pcap::RunFileLoop(int count, bool allocless) {
  if (!file_) file_ = std::make_unique<FileState>();
  FileState& fs = *file_;
  int64_t budgetLeft = count > 0 ? count : 0;
  int64_t* budget = count > 0 ? &budgetLeft : nullptr;

  // What the last loop read ahead comes first.
  while (!fs.pending.empty()) {
    const Drain d = DeliverBatch(*fs.pending.front(), allocless, budget);
    if (d == Drain::kStopped) return PCAP_ERROR_BREAK;
    if (d == Drain::kCount) return 0;
    fs.pending.front()->Reset();
    fs.pending.pop_front();
  }
  if (fs.ended) {
    fs.ended = false;
    return fs.endRc;
  }
  if (budget != nullptr && budgetLeft <= 0) return 0;

  const size_t nBatches = size_t(fileRead_.batches);
  while (fs.pool.size() < nBatches) {
    fs.pool.push_back(std::make_unique<FileBatch>(fileRead_.batchBytes, FileBatch::RecsFor(fileRead_.batchBytes)));
  }
  ::pcap* p = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    p = cptr_;
  }
  if (p == nullptr) return PCAP_ERROR;
  FileReader r(p, budget != nullptr ? int(budgetLeft) : count, datalinkType_, fileRead_, fs.pool.size());
  for (auto& b : fs.pool) {
    b->Reset();
    r.free.Send(b.get());
  }
  {
    std::lock_guard<std::mutex> g(m_);
    if (cptr_ == nullptr) return PCAP_ERROR;
    reader_ = &r;
  }
  std::thread t;
  try {
    t = core::Spawn("pcap-reader", [&r] {
      try {
        r.Run();
      } catch (...) {
        // A fault of the hand-off itself: the loop ends and rethrows it.
        if (!r.fault) r.fault = std::current_exception();
        r.full.Close();
        std::lock_guard<std::mutex> g(r.doneMu);
        r.done = true;
        r.doneCv.notify_all();
      }
    });
  } catch (...) {
    // No thread to be had: libpcap's loop runs here (nothing is read ahead yet).
    {
      std::lock_guard<std::mutex> g(m_);
      reader_ = nullptr;
    }
    return pcap_loop(p, budget != nullptr ? int(budgetLeft) : count,
                     allocless ? &Pcap::HandlerAllocless : &Pcap::HandlerAlloc, reinterpret_cast<unsigned char*>(this));
  }

  bool stopped = false;
  for (;;) {
    std::optional<FileBatch*> b = r.full.Recv();
    if (!b) break;
    if (stopped) {
      fs.pending.push_back(*b);
      continue;
    }
    if (DeliverBatch(**b, allocless, nullptr) == Drain::kStopped) {
      stopped = true;
      r.Stop();
      if ((*b)->Pending()) fs.pending.push_back(*b);
      continue;
    }
    r.free.Send(*b);  // refused only once stopped; the reader resets it
  }
  t.join();
  {
    std::lock_guard<std::mutex> g(m_);
    reader_ = nullptr;
  }
  // Keep the batches still to be delivered, and free ones up to nBatches in all.
  for (auto& sp : r.spares) fs.pool.push_back(std::move(sp));
  if (fs.pool.size() > nBatches) {
    std::vector<std::unique_ptr<FileBatch>> keep;
    size_t spare = fs.pool.size() - nBatches;
    for (auto& b : fs.pool) {
      if (spare > 0 && !b->Pending() && std::find(fs.pending.begin(), fs.pending.end(), b.get()) == fs.pending.end()) {
        --spare;
        continue;
      }
      keep.push_back(std::move(b));
    }
    fs.pool.swap(keep);
  }
  const bool closed = !IsOpen();
  if (closed) {
    fs.pending.clear();
    fs.pool.clear();
  }
  if (r.fault && !loopFault_) loopFault_ = r.fault;  // rethrown by RunLoop
  if (stopped || closed || r.fault) {
    // A reader that ended by itself (end of file, read error) reports that after what it left.
    const bool selfEnded = !closed && !r.fault && r.rc != PCAP_ERROR_BREAK &&
                           !(count > 0 && r.placed >= int64_t(r.count));
    if (selfEnded) {
      fs.ended = true;
      fs.endRc = r.rc;
    }
    return PCAP_ERROR_BREAK;
  }
  return r.rc;
}

int Pcap::RunLoop(int count, LoopCallback cb, bool allocless) {
  if (cptr_ == nullptr) return PCAP_ERROR;
  loopCallback_ = std::move(cb);
  loopFault_ = nullptr;
  if (datalinkType_ < 0) datalinkType_ = pcap_datalink(cptr_);
  int rc = 0;
  if (!FileName.empty() && fileRead_.readerThread) {
    rc = RunFileLoop(count, allocless);
    breakRequested_.store(false);
  } else {
    rc = DispatchRuns(count, allocless, FileName.empty());
  }
  loopCallback_ = nullptr;
  if (loopFault_) {
    std::exception_ptr e = loopFault_;
    loopFault_ = nullptr;
    std::rethrow_exception(e);
  }
  return rc;
}

// pcap_loop on this thread, in runs: a file's records 256 at a time, a live capture what one
// read of its buffer brings. The decoders' sends of a run go out together at its end (see
// handoff.h), not one lock and wake-up each, and before the loop waits for more packets.
int Pcap::DispatchRuns(int count, bool allocless, bool live) {
  constexpr int kRun = 256;
  int left = count;
  for (;;) {
    const int want = count > 0 ? std::min(left, kRun) : (live ? -1 : kRun);
    sniffer::DeferredBatch deferred;
    const int n = pcap_dispatch(cptr_, want, allocless ? &Pcap::HandlerAllocless : &Pcap::HandlerAlloc,
                                reinterpret_cast<unsigned char*>(this));
    deferred.Close();
    if (n < 0) return n;  // an error or a break
    if (n == 0 && !live) return 0;  // the end of the file; live, a time-out: read again
    if (count > 0 && (left -= n) <= 0) return 0;
  }
}

int Pcap::LoopWithCallbackAllocless(int count, LoopCallback cb) {
  return RunLoop(count, std::move(cb), true);
}

int Pcap::LoopWithCallback(int count, LoopCallback cb) { return RunLoop(count, std::move(cb), false); }

void Pcap::BreakLoop() {
  std::shared_ptr<Pcap> self = shared_from_this();
  core::Go("pcap-breakloop", [self] {
    std::lock_guard<std::mutex> g(self->m_);
    if (self->cptr_ == nullptr) return;
    if (!self->FileName.empty()) self->breakRequested_.store(true);
    pcap_breakloop(self->cptr_);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::pair<pkt::TcpPacket, int32_t> Pcap::NextEx2() {
  if (cptr_ == nullptr) return {pkt::TcpPacket{}, PCAP_ERROR};
  pkt::CaptureHeader hdr;
  const unsigned char* data = nullptr;
  // Records a loop read ahead come first (the batch stays until the next call).
  while (file_ && !file_->pending.empty() && !file_->pending.front()->Pending()) {
    file_->pending.front()->Reset();
    file_->pending.pop_front();
  }
  if (file_ && !file_->pending.empty()) {
    // Decoded by the reader already, as NewPacket2 decodes.
    FileBatch& b = *file_->pending.front();
    const FileBatch::Rec& r = b.slots[b.next++];
    pktCnt_.fetch_add(1, std::memory_order_relaxed);
    if (r.status != pkt::PktDecodeStatus::kOk) {
      pktErr_[static_cast<unsigned>(pkt::PktDecodeStatus::kUnknown)].fetch_add(1, std::memory_order_relaxed);
      return {pkt::TcpPacket{}, 0};
    }
    return {r.pkt, 1};
  }
  if (file_ && file_->ended) {
    file_->ended = false;
    if (file_->endRc == 0) return {pkt::TcpPacket{}, PCAP_ERROR_BREAK};
    return {pkt::TcpPacket{}, file_->endRc};
  }
  {
    struct pcap_pkthdr* h = nullptr;
    int rc = pcap_next_ex(cptr_, &h, &data);
    if (rc != 1) return {pkt::TcpPacket{}, rc};
    hdr = Header(h);
  }
  pktCnt_.fetch_add(1, std::memory_order_relaxed);
  if (datalinkType_ < 0) datalinkType_ = pcap_datalink(cptr_);
  std::optional<pkt::TcpPacket> p = pkt::NewPacket2(hdr, data, datalinkType_);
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
  if (reader_ != nullptr) {
    // A file's loop is running: its reader leaves libpcap before the handle goes, and the loop
    // ends before its next record.
    breakRequested_.store(true);
    reader_->Stop();
    pcap_breakloop(cptr_);
    reader_->WaitDone();
  }
  pcap_close(cptr_);
  cptr_ = nullptr;
  stdioBuf_.reset();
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
