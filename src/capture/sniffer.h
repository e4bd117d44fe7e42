// The TCP connection sniffer: owns one capture source (a live device or a capture file), keeps a
// bounded table of client connections with least-recently-used eviction, and feeds each
// connection's two directions to a handler made by a factory.
//
// Running a capture file through handlers (for tests of protocol decoders):
//   auto st = qz::sniffer::RunFileSniffer(path, {bind}, factory, opts);
// reads the whole file, closes every connection (each handler sees its final flush) and returns.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/connection.h"
#include "capture/devices.h"
#include "capture/filter.h"
#include "capture/generator.h"
#include "capture/stat.h"
#include "capture/stream.h"
#include "capture/tcpaddr.h"
#include "capture/tracking.h"
#include "capture/u64dllist.h"
#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/workers.h"

namespace qz::sniffer {

using ConnectionEventChan = core::Chan<ConnectionState>;
// SYN-response durations in nanoseconds; accepted for the driver's signature, never written.
using SynResponseChan = core::Chan<int64_t>;

// The largest connection table Run accepts (its idle list is allocated up front).
inline constexpr int kMaxConnections = 1 << 20;

// The capture settings a sniffer's filter is built from.
struct SetupParams {
  bool supportIPv6 = true;
  int vlanLevel = 0;
  int vlanId = 0;
  uint8_t subsampling = 0;
  bool captureResponses = true;
};

class TcpConnectionSniffer : public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  using Ptr = std::shared_ptr<TcpConnectionSniffer>;

  // A sniffer over a live device: opens and activates it (promiscuous mode off), installs the
  // filter of the device's binds.
  static core::Result<Ptr> NewTcpConnectionSniffer(const Netdevice& device, int bufLen, int snapLen,
                                                   int timeoutMs, bool supportIPv6, int vlanLevel,
                                                   int vlanId, bool captureResponses,
                                                   uint8_t subsampling,
                                                   std::shared_ptr<SynResponseChan> synResponses,
                                                   TcpConnectionHandlerFactory factory);

  // A sniffer over a capture file; `bindings` (canonical binds joined with ",") are expanded on
  // the test device.
  static core::Result<Ptr> NewTcpDumpSniffer(const std::string& fileName, const std::string& bindings,
                                             bool supportIPv6, int vlanLevel, int vlanId,
                                             bool captureResponses, uint8_t subsampling,
                                             std::shared_ptr<SynResponseChan> synResponses,
                                             TcpConnectionHandlerFactory factory);

  // A sniffer over a capture file whose server endpoints are `binds`, on the test device.
  static core::Result<Ptr> NewFileSniffer(const std::string& fileName,
                                          const std::vector<TcpAddr>& binds, const SetupParams& p,
                                          std::shared_ptr<SynResponseChan> synResponses,
                                          TcpConnectionHandlerFactory factory);

  // A sniffer over any capture source (the filter is installed through it).
  static core::Result<Ptr> NewWithSource(std::shared_ptr<TcpPacketGenerator> source,
                                         const std::string& device,
                                         const std::vector<TcpAddr>& binds,
                                         const std::optional<core::Error>& deviceErr,
                                         const std::string& deviceText, const SetupParams& p,
                                         TcpConnectionHandlerFactory factory);

  // Blocks until the capture loop ends (break, end of file, capture error), then closes every
  // connection, waits at most 5 s for the decoding tasks, deregisters, closes the source and
  // breaks every other sniffer's loop. Refuses a maximum outside 1..kMaxConnections.
  core::Status Run(int maxConns);

  // Capture counters with the number of tracked connections; EOF when not running.
  core::Result<stat::Stat> GetPacketStats();

  const std::string& Device() const { return device; }

  // Driver settings, set after construction and before Run.
  std::shared_ptr<ConnectionEventChan> ConnectionEvent;  // may be none
  CapSyncMode syncMode = CapSyncModeSync;
  bool reportIncompletePayload = true;
  // Places the capture thread in the joined network namespace (see Run); default: the
  // process-wide namespace pin.
  NetNamespacePin netnsPin;
  // Real duration of one nominal millisecond of the decoding tasks' flush timer.
  core::Duration flushTimeUnit = std::chrono::milliseconds(1);
  // The workers that run the decoding tasks of async connections, and their flush timers (by
  // the pool's clock); none: the process-wide pool. Must outlive the tasks.
  core::WorkerPool* pool = nullptr;
  // The bound of all packet copies queued for decoding tasks; none: the process-wide one
  // (PacketQueueBudget). Must outlive the tasks.
  core::ByteBudget* queueBudget = nullptr;

  // --- Internal (tracking and decoding tasks).
  // The packet callback of the capture loop; always false (the loop goes on).
  bool onPacket(pkt::TcpPacket& p, const BindingMap& bindingMap);
  // Evicts one connection; called with `lock` (on snifferMutex) held, which it releases around
  // the close.
  void disposeConnection(tcpConnectionKey key, std::unique_lock<std::mutex>& lock);
  // Switches a connection to its own decoding task (a serial task of the pool).
  void setAsyncMode(const std::shared_ptr<tcpConnection>& c);
  // The handler answered DecoderEncrypted: stop decoding the connection, report it.
  void stopConnection(tcpConnection& c);
  void sendEvent(ConnectionState s);
  // Hands a packet of a connection to its stream assembly, inline or through its queue.
  void dispatch(const std::shared_ptr<tcpConnection>& c, pkt::TcpPacket& p, bool mayGoAsync);

  // By ConnectionKey. Changed under snifferMutex. In sync mode only the capture thread changes
  // them, and it reads them without the lock.
  std::unordered_map<tcpConnectionKey, std::shared_ptr<tcpConnection>> connections;
  std::unique_ptr<u64dllist::List> idleConnByUsage;
  TcpConnectionHandlerFactory handlerFactory;
  std::shared_ptr<TcpPacketGenerator> handle;

  // Sync mode only (capture thread): table entries of recently found connections in front of
  // the hash lookup, one per slot of the key's hash; a removal from the table clears its key's
  // slot (the table's nodes stay where they are until removed).
  struct CachedEntry {
    tcpConnectionKey key = 0;
    const std::shared_ptr<tcpConnection>* entry = nullptr;
  };
  // The slot mixes the port (low bits) with the address bytes (high bits) before the multiply:
  // clients on neighbouring ports and addresses spread over the slots.
  static constexpr unsigned kEntryCacheBits = 10;
  static constexpr size_t kEntryCacheSlots = size_t(1) << kEntryCacheBits;
  static size_t EntryCacheSlot(tcpConnectionKey k) {
    return size_t(((k ^ (k >> 29)) * 0x9E3779B97F4A7C15ull) >> (64 - kEntryCacheBits));
  }
  std::array<CachedEntry, kEntryCacheSlots> entryCache{};
  void forgetEntry(tcpConnectionKey k) { entryCache[EntryCacheSlot(k)] = CachedEntry{}; }
  void forgetAllEntries() { entryCache.fill(CachedEntry{}); }

  ByteTotals byteTotals;  // counted in GetGlobalStats while Run runs

  std::atomic<int32_t> activeAsyncConns{0};
  std::vector<TcpAddr> bindings;
  std::string device;
  bool supportIPv6 = true;
  bool captureResponses = true;

 private:
  TcpConnectionSniffer() = default;
  core::Status setup(const SetupParams& p, TcpConnectionHandlerFactory factory,
                     const std::string& deviceName, const std::vector<TcpAddr>& binds,
                     const std::optional<core::Error>& deviceErr, const std::string& deviceText);
  void runLoop(int maxConns);
  // onPacket's ways other than data of a connection in the entry cache: sync mode (without the
  // lock), and the modes with decoding tasks (under snifferMutex).
  bool onPacketSync(pkt::TcpPacket& p, tcpConnectionKey key);
  bool onPacketLocked(pkt::TcpPacket& p, tcpConnectionKey key);
  // Makes the connection of a packet that opens one (taking the last slot of a full table from
  // the least recently used one) and dispatches the packet; called with `lock` held.
  void openConnection(pkt::TcpPacket& p, tcpConnectionKey key, bool hasPayload, bool syn,
                      std::unique_lock<std::mutex>& lock);
};

// Running sniffers by device name (guarded by snifferMutex).
extern std::map<std::string, std::shared_ptr<TcpConnectionSniffer>> sniffersByDevice;

// Asks every registered sniffer to break its capture loop; absorbs faults.
void nukeAllSniffers();

// The key set of a device's server endpoints (IPv4 form when an address has one).
BindingMap MakeBindingMap(const std::vector<TcpAddr>& binds);

// Settings of RunFileSniffer.
struct FileSnifferOptions {
  CapSyncMode mode = CapSyncModeSync;
  int maxConns = 8000;
  std::shared_ptr<ConnectionEventChan> events;  // none: events are not reported
  SetupParams setup;
  core::Duration flushTimeUnit = std::chrono::milliseconds(1);
  core::WorkerPool* pool = nullptr;  // none: the process-wide pool
  core::ByteBudget* queueBudget = nullptr;  // none: the process-wide bound
};

// Reads a capture file through a sniffer whose server endpoints are `binds` and returns once
// every connection is closed. Errors: the file cannot be opened, the filter cannot be set, or
// maxConns is out of range.
core::Status RunFileSniffer(const std::string& fileName, const std::vector<TcpAddr>& binds,
                            TcpConnectionHandlerFactory factory, const FileSnifferOptions& o = {});
// The same with canonical binds joined with "," ("10.0.0.5:9042,[::1]:9042"), expanded on the
// test device as the driver's capture-file run does.
core::Status RunFileSniffer(const std::string& fileName, const std::string& bindings,
                            TcpConnectionHandlerFactory factory, const FileSnifferOptions& o = {});

}  // namespace qz::sniffer
