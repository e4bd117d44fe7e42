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

// The pending entries of a connection, walked at close in the map's order. The entry of a
// connection with nothing else pending (a client that waits for each response) is held beside
// the empty map: filing and finishing it there leaves the map as inserting and erasing it would
// (an insert into an empty map that has its buckets never rehashes), without touching it. Any
// other filing moves it into the map first, where it would have been all along.
class PendingTable {
 public:
  size_t size() const { return map_.size() + (held_ ? 1 : 0); }
  bool empty() const { return !held_ && map_.empty(); }
  size_t count(uint16_t id) const { return Find(id) ? 1 : 0; }

  // The entry filed under id, or null.
  pendingState* Find(uint16_t id) const {
    if (held_) return heldId_ == id ? held_.get() : nullptr;  // the map is empty
    if (map_.empty()) return nullptr;
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second.get();
  }
  // Removes the entry filed under id and hands it over (null when none).
  pendingPtr Take(uint16_t id) {
    if (held_) return heldId_ == id ? std::move(held_) : nullptr;
    if (map_.empty()) return nullptr;
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    pendingPtr p = std::move(it->second);
    map_.erase(it);
    return p;
  }
  // Files p under id, which is free.
  void File(uint16_t id, pendingPtr p) {
    if (held_) {
      map_.emplace(heldId_, std::move(held_));
    } else if (map_.empty() && map_.bucket_count() > 1) {
      heldId_ = id;
      held_ = std::move(p);
      return;
    }
    map_.emplace(id, std::move(p));
  }
  // Every entry, in the map's order; the table is left as new.
  PendingMap TakeAll() {
    PendingMap all = std::move(map_);
    map_ = PendingMap();
    if (held_) all.emplace(heldId_, std::move(held_));
    return all;
  }

 private:
  PendingMap map_;
  pendingPtr held_;  // set only while map_ is empty
  uint16_t heldId_ = 0;
};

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
  PendingTable pendingEvents;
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
  // Puts the events of the entry p, just taken from the table under `stream`.
  void sendEvent(pendingPtr p, uint16_t stream);
  void sendEvents();
  // Moves the events onto the queue.
  void put(std::vector<query::EventPtr>& evts);
  // Events of the entry being finished (reused).
  std::vector<query::EventPtr> out_;
  // The frame being handled, refilled by each getFrame (its body views the reader's bytes only
  // until then).
  FrameResult frame_;
};

}  // namespace qz::cstar
