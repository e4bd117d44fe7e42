/*
 * Reacts to a high distinct-tag rate. HandleHighTagRate counts the tag families under each tag
 * name, then either blocks the commonest name or switches tagging off, and may report the outcome
 * as an event. EventPoster only queues that event; a task started by its constructor makes the
 * blocking send.
 */
#include "metrics/tagguard.h"

#include <cmath>
#include <map>

#include "core/kit/chan.h"
#include "core/log/log.h"
#include "core/kit/task.h"
#include "core/util/ts.h"
#include "core/util/uuid.h"
#include "metrics/tagrate.h"

namespace qz::queryagent {

struct EventPoster::Shared {
  explicit Shared(size_t capacity) : queue(capacity) {}
  core::Chan<apiclient::Event> queue;
};

EventPoster::EventPoster(EventSender send, size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {
  // The task holds its own reference to the queue, so it can outlive the poster and still send
  // what is queued after the destructor closes it.
  core::Go("TagRateEvents", [shared = shared_, send = std::move(send)] {
    while (auto ev = shared->queue.Recv()) {
      auto st = send ? send(*ev) : core::Status(core::Error("no event sender"));
      if (!st.ok()) log::Warnf(kTagEventFailed, ev->Message, st.error().Text());
    }
  });
}

EventPoster::~EventPoster() { shared_->queue.Close(); }

bool EventPoster::Post(apiclient::Event ev) {
  // Copied first, because the event is moved away and the failure lines below still need its text.
  std::string message = ev.Message;
  switch (shared_->queue.TrySend(std::move(ev))) {
    case core::SendStatus::kSent:
      return true;
    case core::SendStatus::kFull:
      log::Warnf(kTagEventFailed, message, "event queue full");
      return false;
    case core::SendStatus::kClosed:
      break;
  }
  log::Warnf(kTagEventFailed, message, "event queue closed");
  return false;
}

void HandleHighTagRate(const TagFamilies* families, const TagBlocker& block, uint64_t hostId, EventPoster* api,
                       const GuardSettings& settings) {
  const int64_t n = families ? static_cast<int64_t>(families->size()) : 0;
  // The default rate of 10 needs at least 100 families; with fewer, nothing is blocked or
  // reported.
  const int64_t least = tagrate::SaturatingInt64(settings.maxAvgDigestRate * 10.0);
  if (n < least) {
    log::Printf("tagrate detector misfire: %d < %d tags", n, least);
    return;
  }
  std::map<std::string_view, int64_t> names;
  if (families) {
    for (const auto& [key, fam] : *families) ++names[TagNameOfKey(key)];
  }
  std::string_view mode;
  int64_t modeCount = 0;
  for (const auto& [name, count] : names) {
    // Strictly greater, so on a tie the name that sorts first wins.
    if (count > modeCount) {
      mode = name;
      modeCount = count;
    }
  }
  // With 400 families r is 20: a name holding 20 or more takes the blame alone, while a top count
  // of 19 disables all tags.
  const auto r = tagrate::SaturatingInt64(std::sqrt(static_cast<double>(n)));
  const auto distinct = static_cast<int64_t>(names.size());
  std::string modeName(mode);
  if (modeCount < r) {
    log::Warnf("too many tag names [%d names for %d tags, %d on mode], disabling tag metrics", distinct, n, modeCount);
    if (settings.disableTagging) settings.disableTagging->store(true);
  } else {
    log::Printf("tag %q triggered the Tag Rate detector [%d in %d; %d tag names], blocking", modeName, modeCount, n,
                distinct);
    if (block) block(modeName);
  }
  if (!api) return;
  apiclient::Event ev;
  // Reads the flag rather than the branch taken, so tagging that was already off is also reported
  // as disabled.
  if (settings.disableTagging && settings.disableTagging->load()) {
    ev.Message = "High distinct tag rate detected. Tag metrics disabled. Please contact Talmaris for support.";
    ev.Level = "warn";
  } else {
    ev.Message = core::Sprintf("High distinct tag rate detected for %q. Tag metrics disabled for that particular tag.",
                               modeName);
    ev.Level = "info";
  }
  ev.Start = ts::Now();
  ev.UUID = uuid::Rand();
  ev.Host = hostId;
  ev.Type = "High Distinct Tag Rate";
  ev.Metric = "agents." + settings.programName + ".tags.avg_tput";
  api->Post(std::move(ev));
}

}  // namespace qz::queryagent
