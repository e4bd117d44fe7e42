#include "capture/tracking.h"

#include "capture/conntask.h"
#include "capture/handoff.h"
#include "capture/sniffer.h"
#include "core/log/log.h"

namespace qz::sniffer {

std::atomic<uint32_t> requestSeen{0};
std::atomic<uint32_t> responseSeen{0};

void TcpConnectionSniffer::sendEvent(ConnectionState s) {
  if (!ConnectionEvent) return;
  FlushDeferred();  // what the decoders put off goes first
  ConnectionEvent->Send(s);
}

void TcpConnectionSniffer::stopConnection(tcpConnection& c) {
  uint32_t expected = syncInline;
  bool changed = c.syncStatus.compare_exchange_strong(expected, syncInlineStopped);
  if (!changed) {
    expected = syncAsync;
    changed = c.syncStatus.compare_exchange_strong(expected, syncAsyncStopped);
  }
  if (changed) {
    c.request.packets.clear();
    c.request.run.Reset();
    c.response.packets.clear();
    c.response.run.Reset();
  }
  sendEvent(ConnEncrypted);
}

namespace {

[[gnu::noinline]] void QueueToTask(tcpConnection& c, const pkt::TcpPacket& p) {
  if (queueWithoutWait(c, p)) return;
  queueWaiting(c, p);
}

// dispatch's body, inlined into the sync path of onPacket.
[[gnu::always_inline]] inline void Dispatch(TcpConnectionSniffer& s, const std::shared_ptr<tcpConnection>& c,
                                            pkt::TcpPacket& p, bool mayGoAsync) {
  if (!p.Payload.empty()) {
    // Stored only when the watchdog has cleared the flag: no locked write per packet.
    std::atomic<uint32_t>& seen = p.IsRequest ? requestSeen : responseSeen;
    c->lastOpWasARequest = p.IsRequest;
    if (seen.load(std::memory_order_relaxed) == 0) seen.store(1);
  }
  switch (c->syncStatus.load()) {
    case syncInline: {
      PushResult r = pushPacket(*c, p);
      if (r.stop) [[unlikely]] {
        s.stopConnection(*c);
      } else if (r.buffered && mayGoAsync && s.syncMode == CapSyncModeAuto) [[unlikely]] {
        s.setAsyncMode(c);
      }
      break;
    }
    case syncAsync:
      QueueToTask(*c, p);
      break;
    default:
      break;
  }
}

}  // namespace

void TcpConnectionSniffer::dispatch(const std::shared_ptr<tcpConnection>& c, pkt::TcpPacket& p,
                                    bool mayGoAsync) {
  Dispatch(*this, c, p, mayGoAsync);
}

void TcpConnectionSniffer::disposeConnection(tcpConnectionKey key,
                                             std::unique_lock<std::mutex>& lock) {
  auto it = connections.find(key);
  if (it == connections.end()) {
    log::Println("disposeConnection failed for key", key);
    return;
  }
  forgetEntry(key);
  std::shared_ptr<tcpConnection> c = std::move(it->second);
  connections.erase(it);
  lock.unlock();
  struct Relock {
    std::unique_lock<std::mutex>& l;
    ~Relock() { l.lock(); }
  } relock{lock};
  closeConnection(*c);
  sendEvent(ConnCloseLru);
}

void TcpConnectionSniffer::openConnection(pkt::TcpPacket& p, tcpConnectionKey key, bool hasPayload,
                                          bool syn, std::unique_lock<std::mutex>& lock) {
  const bool isRequest = p.IsRequest;
  if (!hasPayload && !syn) return;
  if (!isRequest && !syn) return;
  if (!handlerFactory) return;
  if (idleConnByUsage->length == idleConnByUsage->capacity) {
    tcpConnectionKey evicted = idleConnByUsage->Remove(idleConnByUsage->firstIdx);
    disposeConnection(evicted, lock);
  }
  std::shared_ptr<tcpConnection> c = std::make_shared<tcpConnection>();
  c->handler = handlerFactory();
  c->key = key;
  connections[key] = c;
  c->usageListNode = idleConnByUsage->PushBack(key);
  lock.unlock();
  if (syncMode == CapSyncModeAsync) setAsyncMode(c);
  const bool clientSyn = isRequest && syn && !(p.Flags & pkt::kFlagACK) && !hasPayload;
  sendEvent(clientSyn ? ConnOpenSyn : ConnOpenNoSyn);
  dispatch(c, p, true);
}

// Sync mode: no decoding task exists, so only this thread changes the table and the idle list.
// It reads them without snifferMutex and takes it only to change the table; a table entry
// outlives the dispatch, no reference count is taken per packet.
[[gnu::noinline]] bool TcpConnectionSniffer::onPacketSync(pkt::TcpPacket& p, tcpConnectionKey key) {
  const bool hasPayload = !p.Payload.empty();
  const bool syn = (p.Flags & pkt::kFlagSYN) != 0;
  CachedEntry& cached = entryCache[EntryCacheSlot(key)];
  const std::shared_ptr<tcpConnection>* entry = nullptr;
  if (cached.entry != nullptr && cached.key == key) {
    entry = cached.entry;
  } else {
    auto it = connections.find(key);
    if (it != connections.end()) {
      entry = &it->second;
      cached = CachedEntry{key, entry};
    }
  }

  if (p.Flags & (pkt::kFlagFIN | pkt::kFlagRST)) {
    if (entry == nullptr) return false;
    std::shared_ptr<tcpConnection> c;
    {
      std::lock_guard<std::mutex> g(snifferMutex);
      forgetEntry(key);
      c = std::move(*entry);
      connections.erase(key);
      idleConnByUsage->Remove(c->usageListNode);
    }
    // The segment's own payload belongs to the stream before the connection ends.
    if (hasPayload) dispatch(c, p, false);
    closeConnection(*c);
    sendEvent((p.Flags & pkt::kFlagFIN) ? ConnCloseFin : ConnCloseRst);
    return false;
  }

  if (entry == nullptr) {
    // Only a SYN, or a request with payload, opens a connection: no lock for the others.
    if (!syn && (!hasPayload || !p.IsRequest)) return false;
    std::unique_lock<std::mutex> lock(snifferMutex);
    openConnection(p, key, hasPayload, syn, lock);
    return false;
  }
  tcpConnection& known = **entry;
  if (!hasPayload && !syn) {
    // A keep-alive or pure ACK: it refreshes a connection that awaits a response.
    if (known.lastOpWasARequest) idleConnByUsage->MoveToBack(known.usageListNode);
    return false;
  }
  idleConnByUsage->MoveToBack(known.usageListNode);
  dispatch(*entry, p, true);
  return false;
}

bool TcpConnectionSniffer::onPacket(pkt::TcpPacket& p, const BindingMap& bindingMap) {
  const tcpConnectionKey dst = DstKey(p);
  const int dstSlot = bindingMap.Slot(dst);
  const bool isRequest = dstSlot != BindingMap::kNotBound;
  p.IsRequest = isRequest;
  const tcpConnectionKey key = isRequest ? ConnectionKey(SrcKey(p), dstSlot)
                                         : ConnectionKey(dst, bindingMap.Slot(SrcKey(p)));
  byteTotals.Add(isRequest, uint64_t(p.Payload.size()) + p.HeaderLen);
  if (syncMode != CapSyncModeSync) return onPacketLocked(p, key);
  // The usual packet, kept short: data of a connection in the entry cache.
  const CachedEntry& cached = entryCache[EntryCacheSlot(key)];
  if (cached.entry != nullptr && cached.key == key && !p.Payload.empty() &&
      !(p.Flags & (pkt::kFlagFIN | pkt::kFlagRST | pkt::kFlagSYN))) [[likely]] {
    const std::shared_ptr<tcpConnection>& c = *cached.entry;
    idleConnByUsage->MoveToBack(c->usageListNode);
    Dispatch(*this, c, p, true);
    return false;
  }
  return onPacketSync(p, key);
}

[[gnu::noinline]] bool TcpConnectionSniffer::onPacketLocked(pkt::TcpPacket& p, tcpConnectionKey key) {
  const bool hasPayload = !p.Payload.empty();
  const bool syn = (p.Flags & pkt::kFlagSYN) != 0;
  std::unique_lock<std::mutex> lock(snifferMutex);
  auto it = connections.find(key);

  if (p.Flags & (pkt::kFlagFIN | pkt::kFlagRST)) {
    if (it == connections.end()) return false;
    std::shared_ptr<tcpConnection> c = std::move(it->second);
    connections.erase(it);
    idleConnByUsage->Remove(c->usageListNode);
    lock.unlock();
    // The segment's own payload belongs to the stream before the connection ends.
    if (hasPayload) dispatch(c, p, false);
    closeConnection(*c);
    sendEvent((p.Flags & pkt::kFlagFIN) ? ConnCloseFin : ConnCloseRst);
    return false;
  }

  if (it == connections.end()) {
    openConnection(p, key, hasPayload, syn, lock);
    return false;
  }
  tcpConnection& known = *it->second;
  if (!hasPayload && !syn) {
    // A keep-alive or pure ACK: it refreshes a connection that awaits a response.
    if (known.lastOpWasARequest) idleConnByUsage->MoveToBack(known.usageListNode);
    return false;
  }
  idleConnByUsage->MoveToBack(known.usageListNode);
  std::shared_ptr<tcpConnection> c = it->second;
  lock.unlock();
  dispatch(c, p, true);
  return false;
}

}  // namespace qz::sniffer
