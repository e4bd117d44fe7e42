// EXECUTE: one "execute" event per request, its text rebuilt from the prepared statement with
// the bound values written in.
#include "core/ident.h"
#include "core/log.h"
#include "cql/errors.h"
#include "cql/event.h"
#include "cql/prepcache.h"
#include "cql/processors.h"
#include "cql/redact.h"
#include "cql/render.h"

namespace qz::cstar {

namespace {

constexpr std::string_view kUnknownStatement = "unknown prepared statement";

uint64_t UnknownStatementID() {
  static const uint64_t id = ident::IDFromString(kUnknownStatement);
  return id;
}

class dtExecute final : public pendingState {
 public:
  std::shared_ptr<const std::vector<uint8_t>> data;  // keeps `values` alive
  std::string prepareID;
  std::string errcode;
  core::WallTime reqTs{};
  core::WallTime rspTs{};
  uint64_t rowCount = 0;
  uint32_t warnings = 0;
  std::vector<std::optional<ByteView>> values;

  std::vector<query::EventPtr> getQueryEvents(const CassaConnectionState& c) override {
    const prepStmtPtr s = prepStmtCache().Lookup(prepareID);
    if (IsZeroTime(reqTs)) return {};
    auto e = std::make_shared<QueryEvent>();
    e->origin = c.origin;
    e->user = c.user;
    e->timestamp = reqTs;
    e->duration = calcDuration(reqTs, rspTs);
    e->action = "execute";
    e->rowCount = rowCount;
    e->warnings = warnings;
    e->errcode = errcode;
    if (!s) {
      e->db = c.db;
      e->query = UnknownStatementID();
      e->digest = kUnknownStatement;
      e->verb = "unknown";
      return {std::move(e)};
    }
    e->db = s->db;
    e->query = s->queryID;
    e->verb = s->verb;
    if (s->validText) e->text = Rebuild(*s);
    return {std::move(e)};
  }

  procResponseAction processResponse(const response* rsp, CassaConnectionState& c) override {
    if (auto res = dynamic_cast<const dtResult*>(rsp)) {
      rspTs = res->ts;
      rowCount = res->rowCount;
      warnings = res->warnings;
      if (res->kind == resultSetKeyspace) c.db = res->db;
    } else if (auto err = dynamic_cast<const dtError*>(rsp)) {
      rspTs = err->ts;
      errcode = core::Sprintf("%04X", err->code);
    } else {
      log::Debugf("!!!! processResponse dtExecute unexpected type %s: %s", rsp ? rsp->TypeName() : "<nil>",
                  rsp ? rsp->GoString() : "<nil>");
    }
    return actionSendEvents;
  }

 private:
  std::string Rebuild(const prepStmt& s) const {
    if (s.fields.empty() || s.fields.size() != values.size()) return s.text;
    std::string out;
    out.reserve(s.text.size() + 16 * values.size());
    size_t pos = 0;
    for (size_t i = 0; i < s.partsLen.size(); ++i) {
      const auto len = static_cast<size_t>(s.partsLen[i]);
      if (pos + len > s.text.size()) return s.text;  // not this entry's pieces
      out.append(s.text, pos, len);
      pos += len + 1;
      if (i == values.size()) break;
      out += build(s.fields[i], values[i]);
    }
    // A bound password is a literal now: hide it as in query texts.
    return RedactPasswords(out);
  }

 public:
  void readQueryParameters(ByteView b, uint16_t stream, uint8_t version);
};

// Values of a v1 request: [short] n, n [bytes], then the consistency. From v2 on: the
// consistency, the flags, and the values when flag 0x01 is set (from v3 on with names when
// flag 0x40 is set).
void dtExecute::readQueryParameters(ByteView b, uint16_t stream, uint8_t version) {
  BodyReader r(b);
  uint8_t flags = 0x01;
  if (version >= 2) {
    auto cons = r.Consistency();
    if (!cons.ok()) {
      log::Debugf("!!!! readQueryParameters stream=%d ERR:%v", stream, cons.error());
      return;
    }
    auto f = r.Byte();
    if (!f.ok()) {
      log::Debugf("!!!! readQueryParameters stream=%d flags ERR:%v", stream, f.error());
      return;
    }
    flags = *f;
    if ((flags & 0x01) == 0) return;
  }
  auto n = r.Short();
  if (!n.ok()) {
    log::Debugf("!!!! readQueryParameters stream=%d %d nvars ERR:%v", stream, flags, n.error());
    return;
  }
  // From v3 on, flag 0x40: each value comes after its name, a [string] (skipped).
  const bool named = version >= 3 && (flags & 0x40) != 0;
  values.reserve(*n);
  for (uint16_t i = 0; i < *n; ++i) {
    if (named) {
      auto name = r.String();
      if (!name.ok()) {
        log::Debugf("!!!! readQueryParameters stream=%d %d val %d/%d ERR:%v", stream, flags, i, *n, name.error());
        values.clear();
        return;
      }
    }
    auto v = r.Bytes();
    if (!v.ok()) {
      log::Debugf("!!!! readQueryParameters stream=%d %d val %d/%d ERR:%v", stream, flags, i, *n, v.error());
      values.clear();
      return;
    }
    if (v->null) {
      values.emplace_back(std::nullopt);
    } else {
      values.emplace_back(v->data);
    }
  }
  if (version < 2) {
    auto cons = r.Consistency();
    if (!cons.ok()) {
      log::Debugf("!!!! readQueryParameters stream=%d ERR:%v", stream, cons.error());
      values.clear();
    }
  }
}

}  // namespace

pendingPtr procExecute(cassaFrame& frm) {
  BodyReader r(frm.body);
  auto id = r.ShortBytes();
  if (!id.ok()) {
    log::Debugf("!!!! procExecute stream=%d ERR:%v", frm.stream, id.error());
    return nullptr;
  }
  auto x = std::make_unique<dtExecute>();
  x->prepareID = std::string(AsText(*id));
  x->reqTs = frm.ts;
  const prepStmtPtr s = prepStmtCache().Lookup(x->prepareID);
  if (!s) {
    log::Debugf("!!!! procExecute stream=%d prep stmt not found", frm.stream);
  } else if (!s->validText) {
    log::Debugf("!!!! procExecute stream=%d text not avail", frm.stream);
  } else {
    x->readQueryParameters(r.Rest(), frm.stream, frm.version);
    if (!x->values.empty()) x->data = frm.data;
  }
  return x;
}

}  // namespace qz::cstar
