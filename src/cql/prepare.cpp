// PREPARE: one "prepare" event, and the statement filed in the cache under the id the server
// answers with.
#include "core/log/log.h"
#include "cql/comment.h"
#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/prepare.h"
#include "cql/prepcache.h"
#include "cql/processors.h"
#include "cql/redact.h"
#include "cql/settings.h"
#include "digest/passwords.h"

namespace qz::cstar {

namespace {

// This thread's reading, kept between calls (what a huge text grew is let go).
template <class T>
std::vector<T>& Kept(std::vector<T>& v) {
  if (v.capacity() > 4096) std::vector<T>().swap(v);
  return v;
}

}  // namespace

bool MaskAndCut(std::string_view statement, std::string* text, MarkerCut* cut) {
  thread_local std::vector<digest::SecretSpan> spansBuf;
  thread_local std::vector<digest::BindMarker> markersBuf;
  std::vector<digest::SecretSpan>& spans = Kept(spansBuf);
  std::vector<digest::BindMarker>& markers = Kept(markersBuf);
  *cut = MarkerCut{};
  digest::FindPasswords(statement, &spans, &markers);
  const bool masked = !spans.empty();
  if (masked) {
    // The markers move with the text around them; one inside a value goes with it.
    cut->lost = !MaskSpans(statement, spans, text, &markers);
  } else {
    text->assign(statement);
  }
  if (cut->lost || markers.empty()) return masked;
  cut->pieces.reserve(markers.size() + 1);
  cut->markers.reserve(markers.size());
  uint32_t piece = 0;
  bool any = false;
  for (const digest::BindMarker& m : markers) {
    cut->pieces.push_back(static_cast<int32_t>(m.begin - piece));
    cut->markers.push_back(static_cast<int32_t>(m.end - m.begin));
    piece = m.end;
    any = any || m.password;
  }
  cut->pieces.push_back(static_cast<int32_t>(text->size() - piece));
  if (any) {
    cut->secret.reserve(markers.size());
    for (const digest::BindMarker& m : markers) cut->secret.push_back(m.password ? 1 : 0);
  }
  return masked;
}

namespace {

class dtPrepare final : public pendingState {
 public:
  std::string text;
  StatementDigest d;
  core::WallTime reqTs{};
  core::WallTime rspTs{};
  std::string errcode;
  bool validText = false;
  std::string textEmptyReason;
  // The kept text cut at its bind markers, with the markers that stand as passwords.
  MarkerCut cut;

  void getQueryEvents(const CassaConnectionState& c, std::vector<query::EventPtr>& out) override {
    if (IsZeroTime(reqTs) || d.id == 0) return;
    auto e = NewQueryEvent();
    e->origin = c.origin;
    e->user = c.user;
    e->db = c.db;
    e->text = text;
    e->timestamp = reqTs;
    e->duration = calcDuration(reqTs, rspTs);
    e->query = d.id;
    e->action = kActionPrepare;
    e->verb = d.verb;
    e->digest = d.digest;
    e->tags = d.tags;
    e->errcode = errcode;
    e->truncated = d.truncated;
    e->textEmptyReason = textEmptyReason;
    out.push_back(std::move(e));
  }

  procResponseAction processResponse(const response* rsp, CassaConnectionState& c) override {
    if (auto res = AsResult(rsp)) {
      if (res->kind != resultPrepared) {
        log::Debugf("!!!! dtPrepare processResponse kind=%v", static_cast<int>(res->kind));
        return actionSendEvents;
      }
      rspTs = res->ts;
      auto s = std::make_shared<prepStmt>();
      s->queryID = d.id;
      s->verb = d.verb;
      s->db = res->db.empty() ? c.db : res->db;
      s->validText = validText;
      if (validText) {
        s->text = text;
        // Values go only where a marker stands, one value per marker.
        if (!res->fields.empty() && !cut.lost && cut.markers.size() == res->fields.size()) {
          s->partsLen = std::move(cut.pieces);
          s->markersLen = std::move(cut.markers);
          s->fields = res->fields;
          s->secret = std::move(cut.secret);
        }
      }
      prepStmtCache().Insert(res->prepareID, std::move(s));
    } else if (auto err = AsError(rsp)) {
      rspTs = err->ts;
      errcode = core::Sprintf("%04X", err->code);
      log::Debugln("!!!! dtPrepare processResponse dtError", err->code);
    } else {
      log::Debugf("!!!! dtPrepare processResponse unexpected type %s: %s", rsp ? rsp->TypeName() : "<nil>",
                  rsp ? rsp->GoString() : "<nil>");
    }
    return actionSendEvents;
  }
};

}  // namespace

pendingPtr procPrepare(cassaFrame& frm) {
  BodyReader r(frm.body);
  auto stmt = r.LongString();
  if (!stmt.ok() || !r.AtEnd()) return nullptr;
  const std::string_view statement = AsText(*stmt);
  auto p = std::make_unique<dtPrepare>();
  p->d = DigestStatement(statement);
  if (p->d.digest.empty()) return nullptr;
  p->reqTs = frm.ts;
  if (KeepQueryText()) {
    // The masked text and its markers come from one reading of the statement.
    MaskAndCut(statement, &p->text, &p->cut);
    p->validText = !query::ApplyCommentsToSample(p->text, p->d.comments);
    if (!p->validText) {
      // Another text took the statement's place: it has no cut, and the comments that replaced
      // it may hold passwords of their own.
      p->cut = MarkerCut{};
      RedactPasswordsInPlace(&p->text);
    }
  } else {
    p->textEmptyReason = "sampling-disabled";
  }
  // Only the time stamp of the frame is needed from here on.
  frm.body = {};
  return p;
}

}  // namespace qz::cstar
