// Records, codes and contracts shared by the connection sniffer and the protocol decoders.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/pkt.h"
#include "capture/tcpreader.h"
#include "core/kit/clock.h"

namespace qz::sniffer {

// --- Connection keys: (IPv4 address word or 48-bit IPv6 hash) << 16 | port.
using tcpConnectionKey = uint64_t;

uint64_t ipv6hash48(const uint8_t* b16);
// The hash of an address given as four packet words (least significant byte first).
uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

inline tcpConnectionKey KeyIPv4(uint32_t addrWord, uint16_t port) {
  return (uint64_t(addrWord) << 16) | port;
}
inline tcpConnectionKey KeyIPv6(const uint8_t* b16, uint16_t port) {
  return (ipv6hash48(b16) << 16) | port;
}
// Key of an address of 4 or 16 bytes; an IPv4-mapped address uses its IPv4 form.
tcpConnectionKey KeyOfAddr(std::span<const uint8_t> ip, uint16_t port);
// Keys of a packet's endpoints.
inline tcpConnectionKey SrcKey(const pkt::TcpPacket& p) {
  if (p.IsIPv4) return KeyIPv4(p.SrcAddr0, p.Source);
  return (ipv6hash48_comp(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3) << 16) | p.Source;
}
inline tcpConnectionKey DstKey(const pkt::TcpPacket& p) {
  if (p.IsIPv4) return KeyIPv4(p.DstAddr0, p.Dest);
  return (ipv6hash48_comp(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3) << 16) | p.Dest;
}

// --- Decoding modes of new connections.
enum CapSyncMode : uint8_t {
  CapSyncModeSync = 0,   // "sync": decode inline on the capture task
  CapSyncModeAsync = 1,  // "async": every new connection gets its own decoding task
  CapSyncModeAuto = 2,   // "auto": inline until a packet is held back
};
inline constexpr std::array<std::string_view, 3> kCapSyncModeNames = {"sync", "async", "auto"};
std::string_view String(CapSyncMode m);

// --- A connection's decoding status (read and written atomically).
inline constexpr uint32_t syncInline = 0;
inline constexpr uint32_t syncInlineStopped = 1;
inline constexpr uint32_t syncAsync = 2;
inline constexpr uint32_t syncAsyncStopped = 3;
inline constexpr uint32_t syncClosing = 4;
inline constexpr uint32_t syncClosed = 5;

// --- Connection events sent to the statistics side.
enum ConnectionState : uint8_t {
  ConnOpenSyn = 1,
  ConnOpenNoSyn = 2,
  ConnOpenHint = 3,  // never sent
  ConnCloseFin = 4,
  ConnCloseRst = 5,
  ConnCloseLru = 6,
  ConnCloseHint = 7,     // never sent
  ConnCloseDecoder = 8,  // never sent
  ConnEncrypted = 9,
};

// --- The answer of OnRequest / OnResponse.
enum DecoderResponse : uint8_t {
  DecoderIncomplete = 0,  // more bytes are needed; the packets are kept
  DecoderDone = 1,        // the offered packets are consumed; the list is emptied
  DecoderEncrypted = 2,   // decode nothing more of this connection (OnRequest only)
};

// One named datum about a connection or the database server.
struct MetricAgentData {
  uint8_t Type = 0;
  std::string Name;
  std::string Value;
};

// The per-connection decoder contract. All calls for one connection come from one task at a
// time. A null reader says: the bytes offered before in that direction are incomplete and
// dropped (for OnResponse also: the response phase has ended); the answer is then ignored.
// The handler may shorten the list through the reader (TrimAndSave, Clear).
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  virtual void OnClear() = 0;
  virtual void OnConninfo(const MetricAgentData* datum) = 0;
  virtual DecoderResponse OnRequest(core::WallTime t, TcpReader* r) = 0;
  virtual void OnReset() = 0;
  virtual DecoderResponse OnResponse(core::WallTime t, TcpReader* r) = 0;
};

// Makes the handler of a new connection; called under snifferMutex.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

// One direction of a connection. `packets` holds the readable run (the bytes from the first one
// not yet consumed on), then packets waiting behind a gap, all ascending by sequence number.
struct tcpStream {
  PacketList packets;    // owned copies
  ReadableRun run;       // the contiguous run at the head of `packets`
  uint32_t nextSeq = 0;  // the byte after the readable run: what continues it (when haveNext)
  uint32_t peerAck = 0;  // how far the other side acknowledged this direction (when havePeerAck)
  bool haveNext = false;
  bool havePeerAck = false;
};

// --- Process-wide sniffer state. snifferMutex guards the byte totals, the sniffers' registry
// and every sniffer's connection table; it is never held across a handler call or queue send.
extern std::mutex snifferMutex;
extern uint64_t totalRequestBytes;   // guarded by snifferMutex
extern uint64_t totalResponseBytes;  // guarded by snifferMutex

// The byte totals of one running sniffer, added to by its capture thread alone (no locked
// instruction per packet) and read by GetGlobalStats.
struct ByteTotals {
  std::atomic<uint64_t> request{0};
  std::atomic<uint64_t> response{0};
  void Add(bool isRequest, uint64_t n) {
    std::atomic<uint64_t>& a = isRequest ? request : response;
    a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};
// Counts a running sniffer's totals in GetGlobalStats; detaching adds them to the process
// totals. Both called under snifferMutex; detaching what is not attached does nothing.
void AttachByteTotals(ByteTotals* t);
void DetachByteTotals(ByteTotals* t);

// (request bytes, response bytes) over all sniffers, read under snifferMutex.
std::pair<uint64_t, uint64_t> GetGlobalStats();

}  // namespace qz::sniffer
