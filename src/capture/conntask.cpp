#include "capture/conntask.h"

#include "capture/sniffer.h"
#include "core/kit/fault.h"
#include "core/log/log.h"
#include "core/kit/task.h"

namespace qz::sniffer {

namespace {

void ReleaseInline(tcpConnection& c) {
  c.handler.reset();
  c.request.packets = PacketList();
  c.request.run.Reset();
  c.response.packets = PacketList();
  c.response.run.Reset();
  c.syncStatus.store(syncClosed);
}

}  // namespace

void closeConnection(tcpConnection& c) {
  uint32_t s = c.syncStatus.load();
  switch (s) {
    case syncInline:
    case syncInlineStopped:
      try {
        if (s == syncInline) pushFIN(c, false);
        if (c.handler) c.handler->OnClear();
        c.processingResponse = false;
      } catch (...) {
      }
      ReleaseInline(c);
      return;
    case syncAsync:
    case syncAsyncStopped:
      // The decoding task may change the status meanwhile (stop, or its end after a fault).
      while (s == syncAsync || s == syncAsyncStopped) {
        if (c.syncStatus.compare_exchange_weak(s, syncClosing)) {
          c.pktChan->Send(nullptr);
          return;
        }
      }
      return;
    default:
      return;
  }
}

void TcpConnectionSniffer::setAsyncMode(const std::shared_ptr<tcpConnection>& c) {
  c->pktChan = std::make_shared<PacketChan>(kPacketChanCapacity);
  c->syncStatus.store(syncAsync);
  activeAsyncConns.fetch_add(1);
  Ptr self = shared_from_this();
  core::Go("sniffer.conn", [self, c] { self->pktProcessorFunc(c); });
}

void TcpConnectionSniffer::pktProcessorFunc(const std::shared_ptr<tcpConnection>& c) {
  using std::chrono::milliseconds;
  tcpConnection& conn = *c;
  PacketChan& ch = *conn.pktChan;
  int64_t span = 0;  // nominal milliseconds; 0: no timer
  bool more = false;
  bool direction = false;  // the kept data is request data
  bool stopped = false;

  auto afterPush = [&](const pkt::TcpPacket& p, PushResult r, bool timerRunning) {
    if (r.stop) {
      stopped = true;
      stopConnection(conn);
      span = 0;
    } else if (r.buffered) {
      if (timerRunning && p.IsRequest == direction) {
        more = true;
      } else {
        span = kFlushFirstSpanMs;
        more = false;
        direction = p.IsRequest;
      }
    } else if (timerRunning) {
      span = 0;
      more = false;
      direction = p.IsRequest;
    }
  };

  bool faulted = false;
  try {
    for (;;) {
      if (span == 0) {
        std::optional<PacketMsg> m = ch.Recv();
        if (!m || !*m) break;
        if (stopped) continue;
        pkt::TcpPacket& p = **m;
        afterPush(p, pushPacket(conn, p), false);
        continue;
      }
      core::TryRecvResult<PacketMsg> r = ch.RecvFor(span * flushTimeUnit);
      if (r.status == core::RecvStatus::kClosed) break;
      if (r.status == core::RecvStatus::kItem) {
        if (!*r.item) break;
        pkt::TcpPacket& p = **r.item;
        afterPush(p, pushPacket(conn, p), true);
        continue;
      }
      // The timer expired.
      if (!more && span <= kFlushForceAfterMs) {
        span *= 2;
        continue;
      }
      switch (sendPartialPayload(conn, direction, span > kFlushForceAfterMs, true)) {
        case partialSendFail:
          span *= 2;
          break;
        case partialSendSent:
          span = kFlushFirstSpanMs;
          break;
        case partialSendCleared:
          span = 0;
          break;
      }
      more = false;
    }
  } catch (...) {
    faulted = true;
    std::string stack;
    std::string text = core::DescribeException(std::current_exception(), &stack);
    if (stack.empty()) stack = core::CaptureStackTrace();
    log::Warnln("Recovered from panic:", device, text, stack);
  }

  // From here on the capture task queues nothing more; a sender blocked on a full queue is
  // released by the close, and what is left queued is dropped.
  conn.syncStatus.store(syncClosed);
  ch.Close();
  while (ch.TryRecv().status == core::RecvStatus::kItem) {
  }
  if (faulted) {
    std::lock_guard<std::mutex> g(snifferMutex);
    auto it = connections.find(conn.key);
    if (it != connections.end() && it->second == c) {
      if (idleConnByUsage) idleConnByUsage->Remove(conn.usageListNode);
      connections.erase(it);
    }
  }
  try {
    if (!stopped) pushFIN(conn, true);
    if (conn.handler) conn.handler->OnClear();
    conn.processingResponse = false;
  } catch (...) {
  }
  conn.handler.reset();
  conn.request.packets = PacketList();
  conn.request.run.Reset();
  conn.response.packets = PacketList();
  conn.response.run.Reset();
  activeAsyncConns.fetch_sub(1);
}

}  // namespace qz::sniffer
