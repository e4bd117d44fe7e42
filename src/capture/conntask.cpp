#include "capture/conntask.h"

#include <algorithm>

#include "capture/handoff.h"
#include "capture/sniffer.h"
#include "core/kit/fault.h"
#include "core/kit/workers.h"
#include "core/log/log.h"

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

// Packets one run takes from its queue: a connection with more waiting runs again after the
// others, so none holds a worker for long.
constexpr size_t kRunBatch = 32;

// The decoding task of one async connection. Runs on the sniffer's pool, one worker at a time:
// its fields below are its own. It keeps the connection while it lives and lets go of everything
// (handler, packet lists, queued copies, timer) when the connection ends.
class connTask final : public core::SerialTask {
 public:
  connTask(std::shared_ptr<TcpConnectionSniffer> s, std::shared_ptr<tcpConnection> c)
      : sniffer_(std::move(s)), conn_(std::move(c)) {}

 protected:
  bool Run() override;

 private:
  void afterPush(const pkt::TcpPacket& p, PushResult r);
  // The flush timer expired at deadline_ (now is at or past it).
  void expire(core::MonoTime now);
  core::Duration Span() const { return span_ * sniffer_->flushTimeUnit; }
  void finish(bool faulted);

  std::shared_ptr<TcpConnectionSniffer> sniffer_;
  std::shared_ptr<tcpConnection> conn_;  // none once ended
  int64_t span_ = 0;       // nominal milliseconds; 0: no timer
  bool more_ = false;      // another packet of the same direction was kept since the timer was armed
  bool direction_ = false; // the kept data is request data
  bool stopped_ = false;   // the handler answered DecoderEncrypted: later packets are dropped
  core::MonoTime deadline_{};  // when span_ > 0: the current span's end
};

void connTask::afterPush(const pkt::TcpPacket& p, PushResult r) {
  const bool timerRunning = span_ > 0;
  if (r.stop) {
    stopped_ = true;
    sniffer_->stopConnection(*conn_);
    span_ = 0;
    return;
  }
  if (r.buffered) {
    if (timerRunning && p.IsRequest == direction_) {
      more_ = true;
    } else {
      span_ = kFlushFirstSpanMs;
      more_ = false;
      direction_ = p.IsRequest;
    }
  } else if (timerRunning) {
    span_ = 0;
    more_ = false;
    direction_ = p.IsRequest;
  }
  // The timer is armed afresh for every wait.
  if (span_ > 0) deadline_ = conn_->pool->Now() + Span();
}

void connTask::expire(core::MonoTime now) {
  if (!more_ && span_ <= kFlushForceAfterMs) {
    // Nothing new: the next span starts where this one ended, so the forced flush comes the
    // same time after the last packet however late the task runs.
    span_ *= 2;
    deadline_ += Span();
    return;
  }
  switch (sendPartialPayload(*conn_, direction_, span_ > kFlushForceAfterMs, true)) {
    case partialSendFail:
      span_ *= 2;
      break;
    case partialSendSent:
      span_ = kFlushFirstSpanMs;
      break;
    case partialSendCleared:
      span_ = 0;
      break;
  }
  more_ = false;
  if (span_ > 0) deadline_ = now + Span();
}

// Lets go of the queued copies in `batch` (the end marker weighs nothing) and empties it.
void DropQueued(tcpConnection& c, std::vector<PacketMsg>& batch) {
  for (PacketMsg& m : batch) {
    if (m) c.budget->Give(QueuedWeight(*m));
  }
  batch.clear();
}

bool connTask::Run() {
  if (!conn_) return false;  // a wake after the end
  tcpConnection& c = *conn_;
  static thread_local std::vector<PacketMsg> batch;
  bool end = false, faulted = false, full = false;
  try {
    // A run takes its share; a hurried one (the capture waits on this queue) goes on until the
    // queue is drained.
    for (;;) {
      batch.clear();
      const core::RecvStatus st = c.pktChan->TryRecvBatch(batch, kRunBatch);
      full = batch.size() == kRunBatch;
      for (PacketMsg& m : batch) {
        if (!m) {  // the end marker of close
          end = true;
          break;
        }
        const size_t weight = QueuedWeight(*m);
        if (!stopped_) afterPush(*m, pushPacket(c, *m));
        m.reset();
        c.budget->Give(weight);
      }
      DropQueued(c, batch);
      if (st == core::RecvStatus::kClosed) end = true;
      if (end || !full || !Hurried()) break;
    }
    // Queued packets go before the timer, as they would for a task waiting on both.
    if (!end && !full && span_ > 0) {
      const core::MonoTime now = c.pool->Now();
      while (span_ > 0 && now >= deadline_) expire(now);
      if (span_ > 0) c.pool->ArmTimer(*this, deadline_);
    }
  } catch (...) {
    DropQueued(c, batch);
    faulted = true;
    std::string stack;
    std::string text = core::DescribeException(std::current_exception(), &stack);
    if (stack.empty()) stack = core::CaptureStackTrace();
    log::Warnln("Recovered from panic:", sniffer_->device, text, stack);
  }
  if (!end && !faulted) return full;
  finish(faulted);
  return false;
}

void connTask::finish(bool faulted) {
  tcpConnection& c = *conn_;
  TcpConnectionSniffer& s = *sniffer_;
  // From here on the capture task queues nothing more; a sender blocked on a full queue is
  // released by the close, and what is left queued is dropped.
  c.syncStatus.store(syncClosed);
  c.pktChan->Close();
  for (;;) {
    core::TryRecvResult<PacketMsg> r = c.pktChan->TryRecv();
    if (r.status != core::RecvStatus::kItem) break;
    if (*r.item) c.budget->Give(QueuedWeight(**r.item));
  }
  if (faulted) {
    std::lock_guard<std::mutex> g(snifferMutex);
    auto it = s.connections.find(c.key);
    if (it != s.connections.end() && it->second == conn_) {
      s.forgetEntry(c.key);
      if (s.idleConnByUsage) s.idleConnByUsage->Remove(c.usageListNode);
      s.connections.erase(it);
    }
  }
  try {
    if (!stopped_) pushFIN(c, true);
    if (c.handler) c.handler->OnClear();
    c.processingResponse = false;
  } catch (...) {
  }
  c.handler.reset();
  c.request.packets = PacketList();
  c.request.run.Reset();
  c.response.packets = PacketList();
  c.response.run.Reset();
  c.pool->CancelTimer(*this);
  conn_.reset();
  std::shared_ptr<TcpConnectionSniffer> keep = std::move(sniffer_);
  keep->activeAsyncConns.fetch_sub(1);
}

// Wakes of decoding tasks put off while the capture thread delivers a batch: one hand-over to
// the workers for the batch's packets instead of one per packet.
class DeferredWakes final : public DeferredFlush {
 public:
  void Add(tcpConnection& c) {
    if (tasks_.empty()) {
      pool_ = c.pool;
      detail::ThisThreadDefer().pending.push_back(this);
    } else if (tasks_.back() == c.task) {
      return;
    } else if (pool_ != c.pool) {
      Flush();
      Add(c);
      return;
    }
    tasks_.push_back(c.task);
    if (tasks_.size() >= kDeferredMax) Flush();
  }
  void Flush() override {
    std::vector<DeferredFlush*>& pending = detail::ThisThreadDefer().pending;
    pending.erase(std::remove(pending.begin(), pending.end(), this), pending.end());
    if (tasks_.empty()) return;
    pool_->WakeAll(tasks_);
    tasks_.clear();
  }

 private:
  core::WorkerPool* pool_ = nullptr;
  std::vector<std::shared_ptr<core::SerialTask>> tasks_;
};

}  // namespace

core::ByteBudget& PacketQueueBudget() {
  static core::ByteBudget* budget = new core::ByteBudget(kQueuedPacketBytes);
  return *budget;
}

namespace {

// Sends m on the connection's queue, which only this thread fills: when it is full the task is
// hurried first, so a free worker drains it while this thread waits.
bool SendWaiting(tcpConnection& c, PacketMsg m) {
  if (c.pktChan->Room() == 0) c.pool->Hurry(*c.task);
  if (!c.pktChan->Send(std::move(m))) return false;
  c.pool->Wake(*c.task);
  return true;
}

}  // namespace

bool sendEndToTask(tcpConnection& c) {
  FlushDeferred();  // the send may wait for the connection's task
  return SendWaiting(c, nullptr);
}

bool queueWithoutWait(tcpConnection& c, const pkt::TcpPacket& p) {
  const size_t weight = QueuedWeight(p);
  if (!c.budget->TryTake(weight)) return false;
  // A full queue costs a second copy for the waiting send: rare, and the capture waits then anyway.
  if (c.pktChan->TrySend(std::make_unique<pkt::TcpPacket>(p.OwnedCopy())) != core::SendStatus::kSent) {
    c.budget->Give(weight);
    return false;
  }
  if (SendsDeferred()) {
    static thread_local DeferredWakes wakes;
    wakes.Add(c);
  } else {
    c.pool->Wake(*c.task);
  }
  return true;
}

void queueWaiting(tcpConnection& c, const pkt::TcpPacket& p) {
  FlushDeferred();  // the tasks of what was put off hold bytes this wait may need
  const size_t weight = QueuedWeight(p);
  if (!c.budget->TryTake(weight)) {
    // Any task may free the bytes: no worker lets them gather meanwhile.
    c.pool->BeginHaste();
    c.budget->Take(weight);
    c.pool->EndHaste();
  }
  if (!SendWaiting(c, std::make_unique<pkt::TcpPacket>(p.OwnedCopy()))) c.budget->Give(weight);
}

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
          (void)sendEndToTask(c);
          return;
        }
      }
      return;
    default:
      return;
  }
}

void TcpConnectionSniffer::setAsyncMode(const std::shared_ptr<tcpConnection>& c) {
  c->pool = pool ? pool : &core::WorkerPool::Shared();
  c->budget = queueBudget ? queueBudget : &PacketQueueBudget();
  c->pktChan = std::make_shared<PacketChan>(kPacketChanCapacity);
  c->task = std::make_shared<connTask>(shared_from_this(), c);
  c->syncStatus.store(syncAsync);
  activeAsyncConns.fetch_add(1);
}

}  // namespace qz::sniffer
