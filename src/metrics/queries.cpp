/*
 * Hands digests from offering callers to one sender task that posts them to the API. An accepted
 * digest goes into a bounded channel and its id into the LRU set; on a tick the sender moves
 * waiting records into its own buffer and sends at most one batch from the front. Callers and
 * sender share the id set under dictMux_, while the buffer and the batch size belong to the sender
 * alone. Close starts a final round, and Wait joins the task.
 */
#include "metrics/queries.h"

#include "core/kit/gofmt.h"
#include "core/log/log.h"
#include "core/kit/task.h"

namespace qz::queries {

std::shared_ptr<DigestQueue> DigestQueue::New(uint32_t queueSize, uint32_t lruCapacity, int64_t obfuscation,
                                              std::shared_ptr<ApiClient> api,
                                              std::shared_ptr<polytick::TickChan> ticks, std::function<void()> quit,
                                              StatusSink status, Hooks hooks) {
  std::shared_ptr<DigestQueue> q(new DigestQueue(queueSize, lruCapacity, obfuscation, std::move(api),
                                                 std::move(ticks), std::move(quit), std::move(status),
                                                 std::move(hooks)));
  // The task holds a plain pointer, not a shared one, so it does not keep the queue alive; the
  // destructor joins it before the members go.
  DigestQueue* self = q.get();
  q->sender_ = core::Spawn("DigestQueue", [self] { self->Sender(); });
  return q;
}

DigestQueue::DigestQueue(uint32_t queueSize, uint32_t lruCapacity, int64_t obfuscation,
                         std::shared_ptr<ApiClient> api, std::shared_ptr<polytick::TickChan> ticks,
                         std::function<void()> quit, StatusSink status, Hooks hooks)
    : queueSize_(queueSize),
      obfuscation_(obfuscation),
      api_(std::move(api)),
      ticks_(std::move(ticks)),
      quit_(std::move(quit)),
      status_(std::move(status)),
      hooks_(std::move(hooks)),
      digestChan_(queueSize),
      dict_(lruCapacity) {}

DigestQueue::~DigestQueue() {
  // Close has to come first: the join would otherwise last until the ticks end.
  Close();
  Wait();
}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, std::string_view digest) {
  if (id == 0 || digest.empty()) return QueueStatusKnown;
  // The lock covers the offer and the push, so the sender never drops and evicts a record
  // whose id is remembered only afterwards.
  std::lock_guard<std::mutex> g(dictMux_);
  if (dict_.Refresh(id)) return QueueStatusKnown;
  auto rec = std::make_shared<apiclient::Query>();
  rec->Id = id;
  rec->Digest.assign(digest);
  // A refused record leaves its id out of the set, so the next offer of the same digest tries
  // again instead of being answered as known.
  if (digestChan_.TrySend(std::move(rec)) != core::SendStatus::kSent) return QueueStatusFull;
  dict_.Push(id);
  return QueueStatusQueued;
}

void DigestQueue::Close() {
  // The record channel closes before the wake-up channel. A sender woken by closed_ thus finds
  // that no further record can enter, and its last drain misses none.
  digestChan_.Close();
  closed_.Close();
}

void DigestQueue::Wait() {
  std::call_once(joined_, [this] {
    if (sender_.joinable()) sender_.join();
  });
}

std::string DigestQueue::String() const {
  std::lock_guard<std::mutex> g(dictMux_);
  return core::Sprintf("queue[%d]:%d lru[%d]:{%s}", queueSize_, digestChan_.Size(), dict_.Cap(), dict_.String());
}

void DigestQueue::Status(const std::string& status, const std::string& text) {
  if (status_) status_(kSenderTaskName, status, text);
}

bool DigestQueue::Drain(std::vector<QueryPtr>& buf, bool all) {
  for (;;) {
    size_t room = all ? digestChan_.Capacity() + 1 : (buf.size() < queueSize_ ? queueSize_ - buf.size() : 0);
    if (room == 0) return true;
    size_t before = buf.size();
    core::RecvStatus st = digestChan_.TryRecvBatch(buf, room);
    // From level 2 on the digest text is wiped here, before any send, and only the id goes out.
    // Starting at `before` skips records wiped in earlier rounds.
    if (obfuscation_ >= 2) {
      for (size_t i = before; i < buf.size(); ++i) buf[i]->Digest.clear();
    }
    if (st == core::RecvStatus::kClosed) return false;
    if (st == core::RecvStatus::kEmpty) return true;
  }
}

core::Status DigestQueue::FlushQueries(std::span<const QueryPtr> batch) {
  if (batch.empty()) return core::Ok();
  if (log::Enabled(log::DEBUG)) {
    for (const auto& q : batch) log::Debugf("-> QueryAPI: %016x", q->Id);
  }
  // The batch is a copy of the pointers, so the caller still holds the records if the send fails.
  // A missing client counts as a failed send.
  core::Status st = api_ ? api_->BulkCreate(std::vector<QueryPtr>(batch.begin(), batch.end()))
                         : core::Status(core::Error("no API client"));
  if (!st.ok()) {
    log::Warnf("error sending %d digests to the API: %v", batch.size(), st.error());
    return st;
  }
  log::Debugf("Sent %d Digests to the API without error", batch.size());
  return core::Ok();
}

void DigestQueue::Sender() {
  // Runs on every return from the loop: first the quit callback, then the last status.
  struct Exit {
    DigestQueue* q;
    ~Exit() {
      if (q->quit_) q->quit_();
      q->Status("Exited");
    }
  } onExit{this};
  Status("Started");

  std::vector<QueryPtr> buf;
  buf.reserve(queueSize_);
  size_t batchSize = 64;
  int fullStreak = 0;

  bool tick = false, ended = false;
  core::Select sel;
  if (ticks_) {
    sel.Recv(*ticks_, [&](std::optional<polytick::Tick> t) {
      if (t) {
        tick = true;
      } else {
        ended = true;
      }
    });
  }
  sel.Recv(closed_, [&](std::optional<int>) { ended = true; });

  for (;;) {
    tick = false;
    sel.Wait();
    if (ended) {
      // Input over (ticks ended or the queue was closed): one last round with all we hold.
      Drain(buf, true);
      (void)FlushQueries(buf);
      return;
    }
    if (!tick) continue;
    if (!Drain(buf, false)) {
      (void)FlushQueries(buf);
      return;
    }
    if (!buf.empty()) {
      size_t k = std::min(buf.size(), batchSize);
      core::Status st = FlushQueries(std::span<const QueryPtr>(buf.data(), k));
      if (st.ok()) {
        Status("OK");
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
        // The batch doubles after three full ones in a row if more than another batch still waits:
        // after 64, 64 and 64 with 100 left, the next is 128. A failure halves it, down to 1.
        if (k == batchSize) {
          ++fullStreak;
          if (fullStreak >= 3 && buf.size() > batchSize) {
            batchSize *= 2;
            fullStreak = 0;
          }
        } else {
          fullStreak = 0;
        }
      } else {
        Status("Error", st.error().Text());
        if (batchSize > 1) batchSize /= 2;
        fullStreak = 0;
        // Up to half the queue size is kept for a retry on the next tick. Beyond that all held
        // records are dropped and their ids forgotten, so the digests can be queued when seen
        // again. With a size of 1000, 500 records stay and 501 are dropped.
        if (buf.size() > queueSize_ / 2) {
          std::lock_guard<std::mutex> g(dictMux_);
          for (const auto& q : buf) dict_.Evict(q->Id);
          buf.clear();
        }
      }
    }
    if (hooks_.afterRound) hooks_.afterRound();
  }
}

}  // namespace qz::queries
