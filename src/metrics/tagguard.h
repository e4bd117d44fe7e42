// The distinct-tag rate guard: when tags come too diverse too fast, blocks the one tag name
// to blame or switches tag metrics off, and reports it to the vendor API without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/records.h"
#include "core/kit/error.h"
#include "metrics/families.h"

namespace qz::queryagent {

// The API's event creation (a blocking call).
using EventSender = std::function<core::Status(const apiclient::Event&)>;
// Stops the digester from taking tags of this name.
using TagBlocker = std::function<void(const std::string&)>;

// Hands events to a sender task through a small bounded queue, so the caller never waits on
// the API. A full queue drops the event with a WARN line.
class EventPoster {
 public:
  static constexpr size_t kCapacity = 4;
  explicit EventPoster(EventSender send, size_t capacity = kCapacity);
  // Closes the queue; the sender task ends after its current call and what is queued.
  ~EventPoster();
  EventPoster(const EventPoster&) = delete;
  EventPoster& operator=(const EventPoster&) = delete;

  // False (and a WARN line) when the queue is full or closed.
  bool Post(apiclient::Event ev);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct GuardSettings {
  double maxAvgDigestRate = 10.0;
  std::atomic<bool>* disableTagging = nullptr;
  std::string programName = "qz_cstar_query";  // names the event's metric
};

// Called while the tag detector reports a high rate. families may be null (empty); events
// go to api when given.
void HandleHighTagRate(const TagFamilies* families, const TagBlocker& block, uint64_t hostId, EventPoster* api,
                       const GuardSettings& settings);

// The WARN text of an event that could not be sent.
inline constexpr const char* kTagEventFailed = "Failed to send high distinct tag rate event [%s]: %v";

}  // namespace qz::queryagent
