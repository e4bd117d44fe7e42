// EXECUTE: one "execute" event per request, its text rebuilt from the prepared statement with
// the bound values written in.
#include <cstring>

#include "core/ident.h"
#include "core/log.h"
#include "cql/errors.h"
#include "cql/event.h"
#include "cql/prepcache.h"
#include "cql/processors.h"
#include "cql/redact.h"
#include "cql/render.h"
#include "cql/spares.h"

namespace qz::cstar {

namespace {

constexpr std::string_view kUnknownStatement = "unknown prepared statement";

uint64_t UnknownStatementID() {
  static const uint64_t id = ident::IDFromString(kUnknownStatement);
  return id;
}

class dtExecute final : public pendingState {
 public:
  std::vector<uint8_t> bytes;  // the parameters of the request, copied: `values` point into it
  std::string prepareID;
  std::string errcode;
  core::WallTime reqTs{};
  core::WallTime rspTs{};
  uint64_t rowCount = 0;
  uint32_t warnings = 0;
  std::vector<std::optional<ByteView>> values;
  // The statement the request's lookup found, and where: the response's lookup of the same id
  // then touches the entry without hashing it while the cache has not changed.
  prepStmtPtr stmt;
  PrepStmtCache::Ticket ticket;

  void getQueryEvents(const CassaConnectionState& c, std::vector<query::EventPtr>& out) override {
    prepStmtCache().Relookup(prepareID, ticket, stmt);
    const prepStmt* s = stmt.get();
    if (IsZeroTime(reqTs)) return;
    auto e = NewQueryEvent();
    e->origin = c.origin;
    e->user = c.user;
    e->timestamp = reqTs;
    e->duration = calcDuration(reqTs, rspTs);
    e->action = kActionExecute;
    e->rowCount = rowCount;
    e->warnings = warnings;
    e->errcode = errcode;
    if (!s) {
      e->db = c.db;
      e->query = UnknownStatementID();
      e->digest = kUnknownStatement;
      e->verb = "unknown";
      out.push_back(std::move(e));
      return;
    }
    e->db = s->db;
    e->query = s->queryID;
    e->verb = s->verb;
    if (s->validText) RebuildInto(*s, e->text);
    out.push_back(std::move(e));
  }

  procResponseAction processResponse(const response* rsp, CassaConnectionState& c) override {
    if (auto res = AsResult(rsp)) {
      rspTs = res->ts;
      rowCount = res->rowCount;
      warnings = res->warnings;
      if (res->kind == resultSetKeyspace) c.db = res->db;
    } else if (auto err = AsError(rsp)) {
      rspTs = err->ts;
      errcode = core::Sprintf("%04X", err->code);
    } else {
      log::Debugf("!!!! processResponse dtExecute unexpected type %s: %s", rsp ? rsp->TypeName() : "<nil>",
                  rsp ? rsp->GoString() : "<nil>");
    }
    return actionSendEvents;
  }

  void Release() noexcept override { Spares<dtExecute>::Give(this); }
  void Recycle() noexcept {
    if (bytes.capacity() > 65536) std::vector<uint8_t>().swap(bytes);
    bytes.clear();
    values.clear();
    prepareID.clear();
    stmt.reset();
    ticket = {};
    errcode.clear();
    reqTs = rspTs = core::WallTime{};
    rowCount = 0;
    warnings = 0;
  }

 private:
  // The statement's text with the bound values written in, into out (whose capacity is reused).
  void RebuildInto(const prepStmt& s, std::string& out) const {
    if (s.fields.empty() || s.fields.size() != values.size()) {
      out.assign(s.text);
      return;
    }
    if (!RebuildFast(s, out)) RebuildSlow(s, out);
  }

  // The usual case written into this thread's buffer and copied once; false (out untouched)
  // when a piece, a value or the room is unusual: RebuildSlow then does it all.
  bool RebuildFast(const prepStmt& s, std::string& out) const {
    thread_local char buf[16384];
    char* p = buf;
    char* const end = buf + sizeof buf;
    size_t pos = 0;
    for (size_t i = 0; i < s.partsLen.size(); ++i) {
      const auto len = static_cast<size_t>(s.partsLen[i]);
      if (pos + len > s.text.size() || len > static_cast<size_t>(end - p)) return false;
      std::memcpy(p, s.text.data() + pos, len);
      p += len;
      pos += len + 1;
      if (i == values.size()) break;
      if (!buildFast(s.fields[i], values[i], p, end)) return false;
    }
    const std::string_view text(buf, static_cast<size_t>(p - buf));
    // A bound password is a literal now: hide it as in query texts.
    if (MayHoldPassword(text)) {
      out = RedactPasswords(text);
    } else {
      AssignText(out, text);
    }
    return true;
  }

  void RebuildSlow(const prepStmt& s, std::string& out) const {
    out.clear();
    size_t pos = 0;
    for (size_t i = 0; i < s.partsLen.size(); ++i) {
      const auto len = static_cast<size_t>(s.partsLen[i]);
      if (pos + len > s.text.size()) {  // not this entry's pieces
        out.assign(s.text);
        return;
      }
      out.append(s.text, pos, len);
      pos += len + 1;
      if (i == values.size()) break;
      buildInto(s.fields[i], values[i], out);
    }
    // A bound password is a literal now: hide it as in query texts.
    if (MayHoldPassword(out)) out = RedactPasswords(out);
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
  dtExecute* x = Spares<dtExecute>::Take();
  pendingPtr entry(x);
  AssignText(x->prepareID, AsText(*id));
  x->reqTs = frm.ts;
  x->stmt = prepStmtCache().LookupRecent(x->prepareID, &x->ticket);
  const prepStmt* s = x->stmt.get();
  if (!s) {
    log::Debugf("!!!! procExecute stream=%d prep stmt not found", frm.stream);
  } else if (!s->validText) {
    log::Debugf("!!!! procExecute stream=%d text not avail", frm.stream);
  } else {
    // The values are read from a copy of the parameters: the frame goes, the entry stays.
    const ByteView rest = r.Rest();
    x->bytes.assign(rest.begin(), rest.end());
    x->readQueryParameters(ByteView(x->bytes), frm.stream, frm.version);
  }
  return entry;
}

}  // namespace qz::cstar
