// The CQL decoder's query event record, and the response-time rule.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/pool.h"
#include "cql/query.h"

namespace qz::cstar {

struct prepStmt;

class QueryEvent final : public query::QueryEvent {
 public:
  // The fields the metrics task reads come first, in the object's first four cache lines (it
  // starts on a line of its own): the fewer lines it takes from other cores, the better.
  uint64_t query = 0;
  core::Duration duration{0};
  uint64_t rowCount = 0;
  uint32_t warnings = 0;
  bool blacklist = false;
  bool truncated = false;
  // The digest, verb, tags, truncated flag and query id are still to be made from the
  // statement, which text holds until then (see FinishDigest). For an execution (execStmt
  // set): its text, verb and database, from the prepared statement and the request's
  // parameters.
  bool digestPending = false;
  std::vector<query::Tag> tags;
  std::string origin;
  std::string user;
  std::string db;
  std::string action;
  std::string verb;
  std::string errcode;
  // What the sampler reads as well.
  std::string text;
  std::string digest;
  core::WallTime timestamp{};
  std::string textEmptyReason;
  // An execution's, until the fan-out has made its text.
  std::shared_ptr<const prepStmt> execStmt;
  std::vector<uint8_t> execParams;
  uint8_t execVersion = 0;  // protocol version of the request

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return rowCount; }
  const std::string& ApplicationName() const override { return kEmpty; }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override { return kEmpty; }
  const std::string& Database() const override { return db; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  core::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return errcode; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklist; }
  bool IsCursorOp() const override { return false; }
  core::Duration LockTime() const override { return core::Duration(0); }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return query; }
  bool SlowQueryFlag() const override;
  const std::vector<query::Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  const std::string& TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return text.empty(); }
  core::WallTime Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }

  static inline const std::string kEmpty;

  // Detailed form for debug lines: every field but the text, of which only the length shows.
  std::string GoString() const;

  // Every field back to its zero value; texts keep their capacity up to a bound.
  void Clear() noexcept;
  // The execution's statement, parameters and version back to their zero values, the
  // parameters keeping their capacity up to a bound.
  void ClearExecution() noexcept;
};

// A cleared event from this thread's pool. It goes back to the pool when its last holder lets
// go of it, on whatever thread (an execution's statement is let go of then), and is cleared
// when it is taken again; a warm pool allocates nothing, and the event's texts reuse the
// capacity they had.
std::shared_ptr<QueryEvent> NewQueryEvent();

// Fetch an event's lines ahead of their use, as the threads that take events from another core
// do: PrefetchEvent its fields for reading (as far as a CQL event's size) and the line of its
// pool node that holds the reference counts for writing, PrefetchRelease only the latter, before
// a reference is let go of. A prefetch never faults, so any event may be given.
inline void PrefetchEvent(const query::QueryEvent* e) {
  const char* p = reinterpret_cast<const char*>(e);
  for (size_t off = 0; off < sizeof(QueryEvent); off += 64) __builtin_prefetch(p + off);
  core::SharedPool<QueryEvent>::PrefetchCounts(e);
}
inline void PrefetchRelease(const query::QueryEvent* e) { core::SharedPool<QueryEvent>::PrefetchCounts(e); }

// Finishes an event whose digest is pending: digest, query id, verb, tags, truncated flag and
// kept text, as the decoder would have made them (an execution: its text, verb and database).
// False when the statement has no digest: the decoder would not have sent such an event, so the
// caller drops it. An event not pending (or of another kind) is left alone and gives true.
// Only its single holder may call this on a pending event, before handing it on.
bool FinishDigest(const query::QueryEvent& e);

// The actions of the decoder's events; assigned from these, a text is one copy of known length.
inline const std::string kActionQuery = "query";
inline const std::string kActionExecute = "execute";
inline const std::string kActionPrepare = "prepare";

// to = from, for a `to` known to be empty: nothing is done for an empty `from`.
inline void CopyIfSet(std::string& to, const std::string& from) {
  if (!from.empty()) to = from;
}

inline bool IsZeroTime(core::WallTime t) { return t == core::WallTime{}; }

// Response time of a request: response - request, kept as measured from 1 us on. A zero time on
// either side, or a difference below 1 us (negative included), gives 1 us.
core::Duration calcDuration(core::WallTime req, core::WallTime rsp);

}  // namespace qz::cstar
