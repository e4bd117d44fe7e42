#include "cql/event.h"

#include "core/kit/gofmt.h"
#include "core/kit/pool.h"
#include "cql/settings.h"

namespace qz::cstar {

bool QueryEvent::SlowQueryFlag() const { return duration > SlowQueryTime(); }

namespace {

// Texts longer than this do not keep their buffers in a pooled event.
constexpr size_t kKeptTextCapacity = 4096;
constexpr size_t kKeptTags = 16;
constexpr size_t kKeptParams = 65536;  // bytes of an execution's parameters

// Empty texts are left alone: their bytes are not written again.
inline void ClearText(std::string& s) {
  if (s.capacity() > kKeptTextCapacity) [[unlikely]] {
    std::string().swap(s);
  } else if (!s.empty()) {
    s.clear();
  }
}

// Events of this thread's decoders. The pool outlives the thread while events are out. The
// last holder of an event only lets go of an execution's statement and parameters (rarely still
// held); the event is cleared when it is taken again. Clearing it on the releasing thread would
// dirty every line of it on that core, and the taking thread would then wait for each line to
// come back; taken here, the lines are fetched ahead (the pool's next node).
struct EventPool {
  core::SharedPool<QueryEvent> pool{4096, [](QueryEvent& e) noexcept {
                                      if (e.execStmt || !e.execParams.empty()) [[unlikely]] e.ClearExecution();
                                    }};
};

}  // namespace

void QueryEvent::Clear() noexcept {
  query = 0;
  ClearText(origin);
  ClearText(user);
  ClearText(db);
  ClearText(action);
  ClearText(verb);
  ClearText(text);
  ClearText(digest);
  ClearText(errcode);
  ClearText(textEmptyReason);
  timestamp = core::WallTime{};
  duration = core::Duration(0);
  if (tags.capacity() > kKeptTags) {
    std::vector<query::Tag>().swap(tags);
  } else {
    tags.clear();
  }
  rowCount = 0;
  warnings = 0;
  blacklist = false;
  truncated = false;
  digestPending = false;
  // A finished execution has let go of both already.
  if (execStmt || !execParams.empty()) [[unlikely]] ClearExecution();
}

void QueryEvent::ClearExecution() noexcept {
  execStmt.reset();
  if (execParams.capacity() > kKeptParams) [[unlikely]] {
    std::vector<uint8_t>().swap(execParams);
  } else {
    execParams.clear();
  }
  execVersion = 0;
}

std::shared_ptr<QueryEvent> NewQueryEvent() {
  thread_local EventPool p;
  std::shared_ptr<QueryEvent> e = p.pool.Get();
  e->Clear();
  return e;
}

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
