// PREPARE: one "prepare" event, and the statement filed in the cache under the id the server
// answers with.
#include "core/log/log.h"
#include "cql/comment.h"
#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/prepcache.h"
#include "cql/processors.h"
#include "cql/redact.h"
#include "cql/settings.h"

namespace qz::cstar {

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
  // Which bind markers of the statement stand as passwords (empty: none).
  std::vector<uint8_t> secretMarkers;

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
        if (!res->fields.empty()) {
          std::vector<int32_t> parts;
          size_t start = 0;
          for (;;) {
            const size_t q = text.find('?', start);
            parts.push_back(static_cast<int32_t>((q == std::string::npos ? text.size() : q) - start));
            if (q == std::string::npos) break;
            start = q + 1;
          }
          if (parts.size() == res->fields.size() || parts.size() == res->fields.size() + 1) {
            s->partsLen = std::move(parts);
            s->fields = res->fields;
            // Values are bound in the order of the markers; when the count differs, which value
            // is which is not known and every one is masked.
            if (secretMarkers.size() == s->fields.size()) {
              s->secret = std::move(secretMarkers);
            } else if (!secretMarkers.empty()) {
              s->secret.assign(s->fields.size(), 1);
            }
          }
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
    RedactPasswordsInto(statement, &p->text);
    p->validText = !query::ApplyCommentsToSample(p->text, p->d.comments);
    if (p->validText) {
      p->secretMarkers = PasswordMarkers(statement);
    } else {
      // The comments that replaced the text may hold passwords of their own.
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
