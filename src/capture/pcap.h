// Thin layer over libpcap: live and file handles, filter, allocation-free capture loop,
// statistics and device listing. libpcap's own texts are returned as errors; nothing is logged.
//
// A capture file's loop reads ahead: libpcap's loop (and its filter) runs on a reader thread
// of its own that copies and decodes the records into a few recycled batches and hands them, in
// order, to the looping thread, which counts them and calls the callback there. Records read but not
// delivered when a loop stops are kept for the next loop (or NextEx2) on the handle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/pkt.h"
#include "capture/stat.h"
#include "core/kit/error.h"

struct pcap;  // libpcap handle (pcap_t)
struct pcap_pkthdr;

namespace qz::pcap {

// The callback of a capture loop; true asks to stop the capture.
using LoopCallback = std::function<bool(pkt::TcpPacket&)>;

struct Interface {
  std::string Name;
  std::string Description;
  std::array<uint8_t, 6> HardwareAddr{};
  std::vector<std::vector<uint8_t>> Addresses;  // IPv4 as 4 bytes, IPv6 as 16
  uint32_t Flags = 0;                           // 0x1 up, 0x4 loopback
};
inline constexpr uint32_t kFlagUp = 0x1;
inline constexpr uint32_t kFlagLoopback = 0x4;

class Pcap;

// How a capture file is read.
struct FileReadOptions {
  // A reader thread (taken only when the opening thread may run on 2 CPUs or more); false:
  // libpcap's loop runs on the looping thread.
  bool readerThread = true;
  size_t batchBytes = 256 << 10;  // packet bytes of a batch (a larger record gets one of its own)
  int batches = 4;                // batches in flight
  size_t stdioBuffer = 256 << 10; // the file's read buffer; 0: libpcap opens the file
};

// A handle and the error of the call that made it (the handle exists even on failure).
struct Opened {
  std::shared_ptr<Pcap> handle;
  core::Status err;
};

// One capture handle. Always held by shared_ptr: a pending BreakLoop task keeps it alive.
class Pcap : public std::enable_shared_from_this<Pcap> {
 public:
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  static Opened Create(const std::string& device);
  static Opened OpenOffline(const std::string& fileName);
  static Opened OpenOffline(const std::string& fileName, const FileReadOptions& o);

  core::Status SetBufferSize(int32_t bytes);
  core::Status SetSnaplen(int32_t bytes);
  core::Status SetPromisc(bool on);
  core::Status SetTimeout(int32_t ms);
  core::Status Activate();

  int32_t Datalink() const;
  core::Error GetErr() const;
  // Compiles (optimised, no netmask) and installs a filter; the BPF instruction count.
  core::Result<uint32_t> Setfilter(const std::string& filter);

  // Run pcap_loop with the allocation-free or the allocating handler and return its result.
  // An exception thrown by the callback ends the loop and is rethrown here.
  int LoopWithCallbackAllocless(int count, LoopCallback cb);
  int LoopWithCallback(int count, LoopCallback cb);
  // Breaks the loop from a task of its own, then waits 1 ms. Safe after Close. A capture
  // file's loop delivers no record read ahead after the break is seen.
  void BreakLoop();
  // Pull-mode read: (packet, 1) or (empty, pcap_next_ex result: 0, -1, -2). A refused frame
  // answers 0 and is counted as "unknown".
  std::pair<pkt::TcpPacket, int32_t> NextEx2();
  // Counters (of the records handed to a loop's decoder); libpcap's part (received, dropped)
  // is 0 for a capture file.
  core::Result<stat::Stat> Getstats();
  // Safe while a loop runs, also from its callback: the file's reader is stopped and waited
  // for, and the loop ends (PCAP_ERROR_BREAK) before its next record.
  void Close();
  bool IsOpen() const;

  const std::string FileName;
  const std::string Device;
  std::vector<std::string> Filters;
  pkt::TcpPacket Packet;  // the record the allocation-free loop decodes into
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;

  uint32_t PktCount() const { return pktCnt_.load(std::memory_order_relaxed); }
  uint32_t PktErrors(int code) const { return pktErr_[code].load(std::memory_order_relaxed); }

 private:
  Pcap(std::string fileName, std::string device);
  static void HandlerAllocless(unsigned char* user, const ::pcap_pkthdr* h,
                               const unsigned char* bytes);
  static void HandlerAlloc(unsigned char* user, const ::pcap_pkthdr* h,
                           const unsigned char* bytes);
  int RunLoop(int count, LoopCallback cb, bool allocless);
  void StopFromHandler(std::exception_ptr e);
  // Counts, decodes and hands one record to the callback; true when the loop is to stop
  // (the callback asked, or threw: the exception is kept in loopFault_).
  bool Deliver(const pkt::CaptureHeader& h, const uint8_t* bytes, bool allocless);
  // The same for a record the file's reader decoded already (st: its decode result).
  [[gnu::always_inline]] inline bool DeliverDecoded(const pkt::TcpPacket& decoded, pkt::PktDecodeStatus st,
                                                    bool allocless);

  struct FileBatch;
  struct FileReader;
  struct FileState;
  int RunFileLoop(int count, bool allocless);
  int DispatchRuns(int count, bool allocless, bool live);
  enum class Drain { kDone, kStopped, kCount };
  Drain DeliverBatch(FileBatch& b, bool allocless, int64_t* budget);

  LoopCallback loopCallback_;
  ::pcap* cptr_ = nullptr;
  mutable std::mutex m_;
  int32_t datalinkType_ = -1;
  std::atomic<uint32_t> pktCnt_{0};
  std::array<std::atomic<uint32_t>, pkt::kNumDecodeStatus> pktErr_{};
  std::exception_ptr loopFault_;
  FileReadOptions fileRead_;
  std::unique_ptr<char[]> stdioBuf_;   // the capture file's read buffer (outlives the FILE)
  std::unique_ptr<FileState> file_;    // read-ahead batches of a capture file
  FileReader* reader_ = nullptr;       // the running reader (guarded by m_)
  std::atomic<bool> breakRequested_{false};
};

// libpcap's name of a link type ("EN10MB", "RAW", ...), or "unknown".
std::string LinkTypeName(int32_t dlt);

// Every device with at least one IPv4 or IPv6 address.
core::Result<std::vector<Interface>> FindAllDevs();
// The listed device of that name; the EOF error when none (or when the listing failed).
core::Result<Interface> FindOneDev(const std::string& name);

}  // namespace qz::pcap
