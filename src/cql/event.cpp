#include "cql/event.h"

#include "core/gofmt.h"
#include "cql/settings.h"

namespace qz::cstar {

bool QueryEvent::SlowQueryFlag() const { return duration > SlowQueryTime(); }

std::string QueryEvent::GoString() const {
  std::string tagText;
  for (const auto& t : tags) {
    if (!tagText.empty()) tagText += ", ";
    tagText += core::Sprintf("{Name:%q Value:%q}", t.Name, t.Value);
  }
  const auto ts = std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp.time_since_epoch());
  return core::Sprintf(
      "&cstar.QueryEvent{query:0x%016x, origin:%q, user:%q, db:%q, action:%q, verb:%q, "
      "textLen:%d, digest:%q, errcode:%q, timestamp:%d, duration:%v, tags:[%s], rowCount:%d, "
      "warnings:%d, blacklist:%t, truncated:%t, textEmptyReason:%q}",
      query, origin, user, db, action, verb, text.size(), digest, errcode, ts.count(), duration,
      tagText, rowCount, warnings, blacklist, truncated, textEmptyReason);
}

core::Duration calcDuration(core::WallTime req, core::WallTime rsp) {
  constexpr core::Duration kFloor(1000);
  if (IsZeroTime(req) || IsZeroTime(rsp)) return kFloor;
  const auto d = std::chrono::duration_cast<core::Duration>(rsp - req);
  if (d < kFloor) return kFloor;
  return d;
}

}  // namespace qz::cstar
