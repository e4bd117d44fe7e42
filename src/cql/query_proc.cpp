#include "core/log.h"
#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/processors.h"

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
  auto q = std::make_unique<dtQuery>();
  q->data = std::move(frm.data);
  q->text = *text;
  q->reqTs = frm.ts;
  frm.body = {};
  return q;
}

procResponseAction dtQuery::processResponse(const response* rsp, CassaConnectionState& c) {
  if (auto res = dynamic_cast<const dtResult*>(rsp)) {
    rspTs = res->ts;
    rowCount = res->rowCount;
    warnings = res->warnings;
    if (res->kind == resultRows) db = res->db;
    if (res->kind == resultSetKeyspace) c.db = res->db;
  } else if (auto err = dynamic_cast<const dtError*>(rsp)) {
    rspTs = err->ts;
    errcode = core::Sprintf("%04X", err->code);
  } else {
    log::Debugf("!!!! processResponse dtQuery unexpected type %s: %s", rsp ? rsp->TypeName() : "<nil>",
                rsp ? rsp->GoString() : "<nil>");
  }
  return actionSendEvents;
}

std::vector<query::EventPtr> dtQuery::getQueryEvents(const CassaConnectionState& c) {
  if (IsZeroTime(reqTs)) return {};
  const std::string_view statement = AsText(text);
  StatementDigest d = DigestStatement(statement);
  if (d.digest.empty()) return {};
  auto e = std::make_shared<QueryEvent>();
  KeptText(statement, d.comments, &e->text, &e->textEmptyReason);
  e->origin = c.origin;
  e->user = c.user;
  e->db = db.empty() ? c.db : db;
  e->timestamp = reqTs;
  e->duration = calcDuration(reqTs, rspTs);
  e->query = d.id;
  e->action = "query";
  e->verb = std::move(d.verb);
  e->digest = std::move(d.digest);
  e->tags = std::move(d.tags);
  e->truncated = d.truncated;
  e->rowCount = rowCount;
  e->warnings = warnings;
  e->errcode = errcode;
  return {std::move(e)};
}

}  // namespace qz::cstar
