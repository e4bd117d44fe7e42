// The per-connection CQL decoder: frame loop and pairing of requests with responses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/connection.h"
#include "capture/tcpreader.h"
#include "core/kit/chan.h"
#include "cql/frame.h"
#include "cql/spares.h"
#include "cql/query.h"

namespace qz::cstar {

class CassaConnectionState;

enum procResponseAction : uint8_t {
  actionSendEvents = 0,  // remove the entry and send its events
  actionDrop = 1,        // remove the entry without events
  actionKeep = 2,        // keep the entry for a further response
};

// A request waiting for its response.
class pendingState {
 public:
  virtual ~pendingState() = default;
  // Appends the entry's events to out. Called once, as the entry's last use: it may hand what
  // it holds to the events.
  virtual void getQueryEvents(const CassaConnectionState& c, std::vector<query::EventPtr>& out) = 0;
  // rsp is the value of the answering frame's response processor, or null.
  virtual procResponseAction processResponse(const response* rsp, CassaConnectionState& c) = 0;
  // Called instead of delete by pendingPtr: a kind that recycles its entries keeps it.
  virtual void Release() noexcept { delete this; }
};

// The pending entries of a connection by stream id; its nodes are recycled.
using PendingMap = std::unordered_map<uint16_t, pendingPtr, std::hash<uint16_t>, std::equal_to<uint16_t>,
                                      SpareNodeAllocator<std::pair<const uint16_t, pendingPtr>>>;

using EventQueue = core::Chan<query::EventPtr>;

enum CassaTransactionState : uint8_t { stateInit = 0, stateReset = 1 };

class CassaConnectionState final : public sniffer::TcpConnectionHandler {
 public:
  explicit CassaConnectionState(std::shared_ptr<EventQueue> events) : Events(std::move(events)) {}

  // The sniffer dropped everything of the connection (close, SYN, start over): what is still
  // pending will get no response and yields its events now.
  void OnClear() override;
  void OnConninfo(const sniffer::MetricAgentData*) override {}
  sniffer::DecoderResponse OnRequest(core::WallTime t, sniffer::TcpReader* r) override;
  void OnReset() override {}
  sniffer::DecoderResponse OnResponse(core::WallTime t, sniffer::TcpReader* r) override;

  std::string origin;
  std::string user;
  std::string db;
  PendingMap pendingEvents;
  std::shared_ptr<EventQueue> Events;
  sniffer::Offset reqOffset;
  sniffer::Offset rspOffset;
  CassaTransactionState state = stateInit;
  compressionType compressAlgo = compressionUnknown;
  // Bytes still to drop of an over-long frame, per direction.
  uint64_t reqSkip = 0;
  uint64_t rspSkip = 0;
  // Per direction: bytes were lost (a call without reader), so the next bytes may start inside
  // a frame; decoding resumes at the next header that validates. `scanned` counts the bytes
  // skipped in search of it.
  struct Resync {
    bool on = false;
    uint64_t scanned = 0;
  };
  Resync reqResync;
  Resync rspResync;
  // Protocol version of the last frame decoded (0: none yet).
  uint8_t version = 0;

 private:
  sniffer::DecoderResponse processLoop(sniffer::TcpReader& r, sniffer::Offset& saved, uint64_t& skip,
                                       Resync& resync, bool isRequest);
  // Removes the entry at `it` (of stream id `stream`) and puts its events.
  void sendEvent(PendingMap::iterator it, uint16_t stream);
  void sendEvents();
  // Moves the events onto the queue.
  void put(std::vector<query::EventPtr>& evts);
  // Events of the entry being finished (reused).
  std::vector<query::EventPtr> out_;
};

}  // namespace qz::cstar
