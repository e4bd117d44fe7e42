#include "core/log/log.h"
#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/processors.h"
#include "cql/settings.h"

namespace qz::cstar {

pendingPtr procQuery(cassaFrame& frm) {
  BodyReader r(frm.body);
  auto text = r.LongString();
  if (!text.ok()) return nullptr;
  auto cons = r.Consistency();
  if (!cons.ok()) {
    log::Debugln("consistency error", cons.error());
    return nullptr;
  }
  dtQuery* q = Spares<dtQuery>::Take();
  pendingPtr p(q);
  AssignText(q->text, AsText(*text));
  q->reqTs = frm.ts;
  frm.body = {};
  return p;
}

void dtQuery::Release() noexcept { Spares<dtQuery>::Give(this); }

void dtQuery::Recycle() noexcept {
  if (text.capacity() > 4096) std::string().swap(text);
  text.clear();
  reqTs = rspTs = core::WallTime{};
  db.clear();
  errcode.clear();
  rowCount = 0;
  warnings = 0;
}

procResponseAction dtQuery::processResponse(const response* rsp, CassaConnectionState& c) {
  if (auto res = AsResult(rsp)) {
    rspTs = res->ts;
    rowCount = res->rowCount;
    warnings = res->warnings;
    if (res->kind == resultRows) db = res->db;
    if (res->kind == resultSetKeyspace) c.db = res->db;
  } else if (auto err = AsError(rsp)) {
    rspTs = err->ts;
    errcode = core::Sprintf("%04X", err->code);
  } else {
    log::Debugf("!!!! processResponse dtQuery unexpected type %s: %s", rsp ? rsp->TypeName() : "<nil>",
                rsp ? rsp->GoString() : "<nil>");
  }
  return actionSendEvents;
}

void dtQuery::getQueryEvents(const CassaConnectionState& c, std::vector<query::EventPtr>& out) {
  if (IsZeroTime(reqTs)) return;
  std::shared_ptr<QueryEvent> e = NewQueryEvent();
  if (DeferQueryDigest() && !log::Enabled(log::DEBUG)) {
    // The reader of the queue digests it (FinishDigest); debug lines show the finished event.
    // This is the entry's last use: the event takes its text, and the entry the event's buffer.
    e->text.swap(text);
    e->digestPending = true;
  } else {
    thread_local std::string comments;
    bool no_secrets = false;
    if (!DigestInto(text, *e, &comments, &no_secrets)) return;
    KeptText(text, comments, &e->text, &e->textEmptyReason, no_secrets);
  }
  // The event comes cleared: an empty text (no user, no error, often no keyspace) is not copied.
  CopyIfSet(e->origin, c.origin);
  CopyIfSet(e->user, c.user);
  CopyIfSet(e->db, db.empty() ? c.db : db);
  e->timestamp = reqTs;
  e->duration = calcDuration(reqTs, rspTs);
  e->action = kActionQuery;
  e->rowCount = rowCount;
  e->warnings = warnings;
  CopyIfSet(e->errcode, errcode);
  out.push_back(std::move(e));
}

}  // namespace qz::cstar
