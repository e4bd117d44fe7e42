// Stream assembly: places each packet of a connection into its direction's list in sequence
// order and offers each direction's readable bytes to the connection's handler through a
// TcpReader as soon as they grow. The two directions are independent byte streams: a message
// cut across segments waits for its rest while the other direction goes on (clients pipeline
// many requests on one connection). A gap waits for its bytes until it is known lost; then the
// handler is told (a call without reader) and decoding goes on behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/connection.h"
#include "capture/pkt.h"
#include "core/kit/chan.h"

namespace qz::core {
class ByteBudget;
class SerialTask;
class WorkerPool;
}  // namespace qz::core

namespace qz::sniffer {

// The most packets one direction may buffer; 0 means no limit, a negative value counts as the
// default. Set once at start-up.
inline constexpr int kDefaultStreamLengthLimit = 400;
extern int StreamLengthLimit;

// Sequence numbers compare as serial numbers (RFC 1982): a is after b when the forward distance
// from b to a is below 2^31, so runs that wrap past 2^32 keep their order.
inline bool SeqAfter(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool SeqBefore(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// A packet farther than this from where its direction stands belongs to a stream that started
// over; one as far behind is a retransmission.
inline constexpr uint32_t kSeqWindow = 1u << 24;
// A gap with more packets than this waiting behind it is given up.
inline constexpr size_t kGapPatience = 16;

// A queued packet copy; null is the end marker of a connection's decoding task.
using PacketMsg = std::unique_ptr<pkt::TcpPacket>;
using PacketChan = core::Chan<PacketMsg>;
inline constexpr size_t kPacketChanCapacity = 100;

// One tracked client connection.
struct tcpConnection {
  tcpConnectionKey key = 0;  // its ConnectionKey (client endpoint, server binding)
  tcpStream request;   // client to server
  tcpStream response;  // server to client
  // Async mode only, set by the switch: the queue and the task that drains it on `pool`.
  std::shared_ptr<PacketChan> pktChan;
  std::shared_ptr<core::SerialTask> task;
  core::WorkerPool* pool = nullptr;
  core::ByteBudget* budget = nullptr;  // the bound its queued copies count against
  std::unique_ptr<TcpConnectionHandler> handler;
  uint32_t usageListNode = 0;       // slot in the sniffer's idle list
  uint32_t nextSequenceNumber = 0;  // client sequence number past the request bytes seen
  std::atomic<uint32_t> syncStatus{syncInline};
  bool lastOpWasARequest = false;   // the last packet with payload went client to server
  bool processingResponse = false;  // the last decoding step worked on the response side
};

struct PushResult {
  bool buffered = false;  // the packet was kept for a later handler call
  bool stop = false;      // the handler answered DecoderEncrypted to a request
  bool operator==(const PushResult&) const = default;
};

enum partialSendStatus : uint8_t {
  partialSendFail = 0,     // nothing consumed, packets kept
  partialSendSent = 1,     // something consumed or dropped, packets remain
  partialSendCleared = 2,  // the stream holds no packets
};

// Places one packet (IsRequest set). The packet may be the capture loop's own record: it is
// copied (payload included) only when it stays in a list.
PushResult pushPacket(tcpConnection& c, pkt::TcpPacket& p);

// Flushes both streams to the handler (forced partial sends, request side first), ends the
// response phase (OnResponse without reader) and empties them.
void pushFIN(tcpConnection& c, bool firstResponseTime);

// Offers the readable beginning of one stream; see partialSendStatus.
partialSendStatus sendPartialPayload(tcpConnection& c, bool request, bool force, bool withTime);

}  // namespace qz::sniffer
