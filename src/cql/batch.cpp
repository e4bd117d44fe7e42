// BATCH: checked whole; when answered, an "execute" event per known prepared member, then a
// "query" event per query member with a digest.
#include "core/log/log.h"
#include "cql/digesting.h"
#include "cql/errors.h"
#include "cql/event.h"
#include "cql/prepcache.h"
#include "cql/processors.h"

namespace qz::cstar {

namespace {

class dtBatch final : public pendingState {
 public:
  std::vector<uint8_t> bytes;  // the request body, copied: the member views point into it
  std::vector<ByteView> queries;
  std::vector<ByteView> prepareIDs;
  core::WallTime reqTs{};
  core::WallTime rspTs{};
  std::string errcode;
  uint32_t warnings = 0;

  void getQueryEvents(const CassaConnectionState& c, std::vector<query::EventPtr>& out) override {
    if (IsZeroTime(reqTs)) return;
    const core::Duration d = calcDuration(reqTs, rspTs);
    for (ByteView id : prepareIDs) {
      const prepStmtPtr s = prepStmtCache().Lookup(AsText(id));
      if (!s) continue;
      auto e = Base(c, d);
      e->db = s->db;
      e->query = s->queryID;
      e->action = kActionExecute;
      e->verb = s->verb;
      out.push_back(std::move(e));
    }
    thread_local std::string comments;
    for (ByteView q : queries) {
      const std::string_view statement = AsText(q);
      auto e = Base(c, d);
      bool no_secrets = false;
      if (!DigestInto(statement, *e, &comments, &no_secrets)) continue;
      KeptText(statement, comments, &e->text, &e->textEmptyReason, no_secrets);
      e->db = c.db;
      e->action = kActionQuery;
      out.push_back(std::move(e));
    }
  }

  procResponseAction processResponse(const response* rsp, CassaConnectionState&) override {
    if (auto res = AsResult(rsp)) {
      rspTs = res->ts;
      warnings = res->warnings;
    } else if (auto err = AsError(rsp)) {
      rspTs = err->ts;
      errcode = core::Sprintf("%04X", err->code);
    } else {
      log::Debugf("!!!! processResponse dtBatch unexpected type %s: %s", rsp ? rsp->TypeName() : "<nil>",
                  rsp ? rsp->GoString() : "<nil>");
    }
    return actionSendEvents;
  }

  void Release() noexcept override { Spares<dtBatch>::Give(this); }
  void Recycle() noexcept {
    if (bytes.capacity() > 65536) std::vector<uint8_t>().swap(bytes);
    bytes.clear();
    queries.clear();
    prepareIDs.clear();
    reqTs = rspTs = core::WallTime{};
    errcode.clear();
    warnings = 0;
  }

  // Copies the body and points the member views into the copy.
  void Own(ByteView body) {
    bytes.assign(body.begin(), body.end());
    for (auto* list : {&queries, &prepareIDs}) {
      for (ByteView& v : *list) v = ByteView(bytes.data() + (v.data() - body.data()), v.size());
    }
  }

 private:
  std::shared_ptr<QueryEvent> Base(const CassaConnectionState& c, core::Duration d) const {
    auto e = NewQueryEvent();
    e->origin = c.origin;
    e->user = c.user;
    e->timestamp = reqTs;
    e->duration = d;
    e->warnings = warnings;
    e->errcode = errcode;
    return e;
  }
};

}  // namespace

pendingPtr procBatch(cassaFrame& frm) {
  const uint16_t stream = frm.stream;
  BodyReader r(frm.body);
  auto type = r.Byte();
  if (!type.ok() || *type > 2) {
    log::Debugf("!!!! procBatch stream=%d batchType=%d ERR:%v", stream, type.ok() ? *type : 0,
                type.ok() ? "<nil>" : type.error().Text());
    return nullptr;
  }
  auto n = r.Short();
  if (!n.ok() || *n == 0 || *n == 0xFFFF) {
    log::Debugf("!!!! procBatch stream=%d nQueries=%d ERR:%v", stream, n.ok() ? *n : 0,
                n.ok() ? "<nil>" : n.error().Text());
    return nullptr;
  }
  dtBatch* b = Spares<dtBatch>::Take();
  pendingPtr entry(b);
  for (uint16_t m = 1; m <= *n; ++m) {
    auto kind = r.Byte();
    if (!kind.ok() || *kind > 1) {
      log::Debugf("!!!! procBatch stream=%d query %d/%d kind=%d ERR:%v", stream, m, *n, kind.ok() ? *kind : 0,
                  kind.ok() ? "<nil>" : kind.error().Text());
      return nullptr;
    }
    if (*kind == 0) {
      auto q = r.LongString();
      if (!q.ok()) {
        log::Debugf("!!!! procBatch stream=%d query %d/%d kind=%d query ERR:%v", stream, m, *n, *kind, q.error());
        return nullptr;
      }
      b->queries.push_back(*q);
    } else {
      auto id = r.ShortBytes();
      if (!id.ok() || id->empty()) {
        log::Debugf("!!!! procBatch stream=%d query %d/%d kind=%d prep ERR:%v", stream, m, *n, *kind,
                    id.ok() ? "<nil>" : id.error().Text());
        return nullptr;
      }
      b->prepareIDs.push_back(*id);
    }
    auto nv = r.Short();
    if (!nv.ok() || *nv == 0xFFFF) {
      log::Debugf("!!!! procBatch stream=%d query %d/%d kind=%d nValues ERR:%v", stream, m, *n, *kind,
                  nv.ok() ? "<nil>" : nv.error().Text());
      return nullptr;
    }
    for (uint16_t i = 0; i < *nv; ++i) {
      auto v = r.ReadValue();
      if (!v.ok()) {
        log::Debugf("!!!! procBatch stream=%d query %d/%d kind=%d value %d/%d ERR:%v", stream, m, *n, *kind, i, *nv,
                    v.error());
        return nullptr;
      }
    }
  }
  auto cons = r.Consistency();
  if (!cons.ok()) {
    log::Debugf("!!!! procBatch stream=%d consistency ERR:%v", stream, cons.error());
    return nullptr;
  }
  uint8_t flags = 0;
  // Protocol version 2 ends a batch at its consistency; flags came with version 3.
  if (frm.version >= 3) {
    auto f = r.Byte();
    if (!f.ok()) {
      log::Debugf("!!!! procBatch stream=%d flags ERR:%v", stream, f.error());
      return nullptr;
    }
    flags = *f;
    if (flags & 0x10) {
      auto sc = r.Consistency();
      if (!sc.ok()) {
        log::Debugf("!!!! procBatch stream=%d serialConsistency ERR:%v", stream, sc.error());
        return nullptr;
      }
    }
    if (flags & 0x20) {
      auto ts = r.Raw(8);
      if (!ts.ok()) {
        log::Debugf("!!!! procBatch stream=%d timestamp ERR:%v", stream, ts.error());
        return nullptr;
      }
    }
  }
  // Left-over bytes may hold a value of the request: only their count is logged.
  if (!r.AtEnd()) {
    log::Debugf("!!!! procBatch stream=%d nQueries=%d flags=%x extra bytes: %d", stream, *n, flags,
                r.Rest().size());
  }
  b->reqTs = frm.ts;
  b->warnings = 0;
  b->Own(frm.body);
  frm.body = {};
  return entry;
}

}  // namespace qz::cstar
