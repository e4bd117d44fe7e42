// The new-digest queue: takes digests from the sampling task without ever making it wait,
// remembers the query ids it queued in an LRU set (a digest is queued again only after its id
// was forgotten), and sends the waiting digests to the API once per tick in batches whose size
// follows the API's behaviour.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/records.h"
#include "capture/u64lru.h"
#include "core/kit/chan.h"
#include "core/kit/error.h"
#include "core/polytick/polytick.h"

namespace qz::queries {

using QueryPtr = std::shared_ptr<apiclient::Query>;

// Takes one batch of new digests (one request for the whole list).
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual core::Status BulkCreate(std::vector<QueryPtr> batch) = 0;
};

// Records a task's check-in status: (task name, status, event text).
using StatusSink = std::function<void(const std::string& name, const std::string& status, const std::string& text)>;

enum QueueStatus : uint8_t {
  QueueStatusQueued = 1,  // queued now
  QueueStatusKnown = 2,   // already remembered, or nothing to queue
  QueueStatusFull = 3,    // the queue was full (or closed); discarded
};

inline constexpr const char* kSenderTaskName = "SendDigestsToAPI";

class DigestQueue {
 public:
  // Test seam: runs on the sender task after each tick has been handled.
  struct Hooks {
    std::function<void()> afterRound;
  };

  // Starts the sender task. `quit` (may be empty) runs when the sender ends; `status` (may be
  // empty) receives the sender's check-in states under "SendDigestsToAPI". A capacity of 0 makes
  // every LRU push fail, so the driver passes max-query-slots of at least 1.
  static std::shared_ptr<DigestQueue> New(uint32_t queueSize, uint32_t lruCapacity, int64_t obfuscation,
                                          std::shared_ptr<ApiClient> api,
                                          std::shared_ptr<polytick::TickChan> ticks,
                                          std::function<void()> quit = {}, StatusSink status = {},
                                          Hooks hooks = {});
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Never waits beyond the dictionary lock. After Close every offer gets QueueStatusFull.
  QueueStatus QueueQueryDigest(const apiclient::Query& q) { return QueueQueryDigest(q.Id, q.Digest); }
  // The same for a record {Id, Digest, Created 0, Type empty}; copies the digest only to queue it.
  QueueStatus QueueQueryDigest(uint64_t id, std::string_view digest);
  // Closes the queue; the sender sends what it holds in one batch and ends.
  void Close();
  // Waits until the sender task has ended.
  void Wait();
  // "queue[%d]:%d lru[%d]:{%s}".
  std::string String() const;

 private:
  DigestQueue(uint32_t queueSize, uint32_t lruCapacity, int64_t obfuscation, std::shared_ptr<ApiClient> api,
              std::shared_ptr<polytick::TickChan> ticks, std::function<void()> quit, StatusSink status,
              Hooks hooks);
  void Sender();
  // Takes waiting records without waiting, while the buffer has room (no limit when `all`).
  // Returns false once the queue is found closed and empty.
  bool Drain(std::vector<QueryPtr>& buf, bool all);
  core::Status FlushQueries(std::span<const QueryPtr> batch);
  void Status(const std::string& status, const std::string& text = "");

  const uint32_t queueSize_;
  const int64_t obfuscation_;
  const std::shared_ptr<ApiClient> api_;
  const std::shared_ptr<polytick::TickChan> ticks_;
  const std::function<void()> quit_;
  const StatusSink status_;
  const Hooks hooks_;

  core::Chan<QueryPtr> digestChan_;
  // Closed by Close, so that a sender waiting for a tick wakes at once.
  core::Chan<int> closed_{0};
  mutable std::mutex dictMux_;
  u64lru::Lru dict_;  // guarded by dictMux_
  std::thread sender_;
  std::once_flag joined_;
};

}  // namespace qz::queries
