// EXECUTE: one "execute" event per request, its text rebuilt from the prepared statement with
// the bound values written in.
#include <cstring>

#include "core/util/ident.h"
#include "core/log/log.h"
#include "cql/digesting.h"
#include "cql/errors.h"
#include "cql/event.h"
#include "cql/prepcache.h"
#include "cql/processors.h"
#include "cql/redact.h"
#include "cql/render.h"
#include "cql/settings.h"
#include "cql/spares.h"

namespace qz::cstar {

namespace {

constexpr std::string_view kUnknownStatement = "unknown prepared statement";

uint64_t UnknownStatementID() {
  static const uint64_t id = ident::IDFromString(kUnknownStatement);
  return id;
}

using Values = std::vector<std::optional<ByteView>>;

// Value lists longer than this do not keep their room between uses.
constexpr size_t kKeptValues = 1024;

// Values of a v1 request: [short] n, n [bytes], then the consistency. From v2 on: the
// consistency, the flags, and the values when flag 0x01 is set (from v3 on with names when
// flag 0x40 is set). The values point into b; none on a fault, which is logged when `logged`.
void readQueryParameters(ByteView b, uint16_t stream, uint8_t version, bool logged, Values& values) {
  BodyReader r(b);
  uint8_t flags = 0x01;
  if (version >= 2) {
    auto cons = r.Consistency();
    if (!cons.ok()) {
      if (logged) log::Debugf("!!!! readQueryParameters stream=%d ERR:%v", stream, cons.error());
      return;
    }
    auto f = r.Byte();
    if (!f.ok()) {
      if (logged) log::Debugf("!!!! readQueryParameters stream=%d flags ERR:%v", stream, f.error());
      return;
    }
    flags = *f;
    if ((flags & 0x01) == 0) return;
  }
  auto n = r.Short();
  if (!n.ok()) {
    if (logged) log::Debugf("!!!! readQueryParameters stream=%d %d nvars ERR:%v", stream, flags, n.error());
    return;
  }
  // From v3 on, flag 0x40: each value comes after its name, a [string] (skipped).
  const bool named = version >= 3 && (flags & 0x40) != 0;
  // Room for the values the bytes can hold (4 bytes each at least), not for what the count says.
  values.reserve(std::min<size_t>(*n, r.Left() / 4));
  for (uint16_t i = 0; i < *n; ++i) {
    if (named) {
      auto name = r.String();
      if (!name.ok()) {
        if (logged) {
          log::Debugf("!!!! readQueryParameters stream=%d %d val %d/%d ERR:%v", stream, flags, i, *n, name.error());
        }
        values.clear();
        return;
      }
    }
    auto v = r.Bytes();
    if (!v.ok()) {
      if (logged) log::Debugf("!!!! readQueryParameters stream=%d %d val %d/%d ERR:%v", stream, flags, i, *n, v.error());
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
      if (logged) log::Debugf("!!!! readQueryParameters stream=%d ERR:%v", stream, cons.error());
      values.clear();
    }
  }
}

// This thread's list of values, empty: handed back with Done.
Values& ValueBuffer() {
  thread_local Values v;
  return v;
}
void Done(Values& v) {
  if (v.capacity() > kKeptValues) [[unlikely]] {
    Values().swap(v);
  } else {
    v.clear();
  }
}

// Whether value i stands as a password: the mask is written in its place.
inline bool Secret(const prepStmt& s, size_t i) { return i < s.secret.size() && s.secret[i] != 0; }

// Bytes of the marker after piece i, skipped when the pieces are joined.
inline size_t MarkerLen(const prepStmt& s, size_t i) {
  return i < s.markersLen.size() ? static_cast<size_t>(s.markersLen[i]) : 1;
}

// The usual case written into this thread's buffer and copied once; false (out untouched)
// when a piece, a value or the room is unusual: RebuildSlow then does it all.
bool RebuildFast(const prepStmt& s, const Values& values, std::string& out) {
  thread_local char buf[16384];
  char* p = buf;
  char* const end = buf + sizeof buf;
  size_t pos = 0;
  for (size_t i = 0; i < s.partsLen.size(); ++i) {
    const auto len = static_cast<size_t>(s.partsLen[i]);
    if (pos + len > s.text.size() || len > static_cast<size_t>(end - p)) return false;
    std::memcpy(p, s.text.data() + pos, len);
    p += len;
    pos += len + MarkerLen(s, i);
    if (i == values.size()) break;
    if (Secret(s, i)) {
      if (kPasswordMask.size() > static_cast<size_t>(end - p)) return false;
      std::memcpy(p, kPasswordMask.data(), kPasswordMask.size());
      p += kPasswordMask.size();
    } else if (!buildFast(s.fields[i], values[i], p, end)) {
      return false;
    }
  }
  AssignText(out, std::string_view(buf, static_cast<size_t>(p - buf)));
  return true;
}

void RebuildSlow(const prepStmt& s, const Values& values, std::string& out) {
  out.clear();
  size_t pos = 0;
  for (size_t i = 0; i < s.partsLen.size(); ++i) {
    const auto len = static_cast<size_t>(s.partsLen[i]);
    if (pos + len > s.text.size()) {  // not this entry's pieces
      out.assign(s.text);
      return;
    }
    out.append(s.text, pos, len);
    pos += len + MarkerLen(s, i);
    if (i == values.size()) break;
    if (Secret(s, i)) {
      out.append(kPasswordMask);
    } else {
      buildInto(s.fields[i], values[i], out);
    }
  }
}

// The statement's text with the values of the request's parameters written in, into out (whose
// capacity is reused).
void Rebuild(const prepStmt& s, ByteView params, uint8_t version, std::string& out) {
  if (s.fields.empty()) {
    out.assign(s.text);
    return;
  }
  Values& values = ValueBuffer();
  readQueryParameters(params, 0, version, false, values);
  if (s.fields.size() != values.size()) {
    out.assign(s.text);
  } else if (!RebuildFast(s, values, out)) {
    RebuildSlow(s, values, out);
  }
  Done(values);
}

class dtExecute final : public pendingState {
 public:
  // The parameters of the request, copied when its statement has a text: its values are read
  // from them when the text is rebuilt.
  std::vector<uint8_t> bytes;
  std::string prepareID;
  std::string errcode;
  core::WallTime reqTs{};
  core::WallTime rspTs{};
  uint64_t rowCount = 0;
  uint32_t warnings = 0;
  uint8_t version = 0;
  // The statement the request's lookup found, and where: the response's lookup of the same id
  // then touches the entry without hashing it while the cache has not changed.
  prepStmtPtr stmt;
  PrepStmtCache::Ticket ticket;

  void getQueryEvents(const CassaConnectionState& c, std::vector<query::EventPtr>& out) override {
    prepStmtCache().Relookup(prepareID, ticket, stmt);
    if (IsZeroTime(reqTs)) return;
    auto e = NewQueryEvent();
    e->origin = c.origin;
    e->user = c.user;
    e->timestamp = reqTs;
    e->duration = calcDuration(reqTs, rspTs);
    e->action = kActionExecute;
    e->rowCount = rowCount;
    e->warnings = warnings;
    e->errcode.swap(errcode);
    const prepStmt* s = stmt.get();
    if (!s) {
      e->db = c.db;
      e->query = UnknownStatementID();
      e->digest = kUnknownStatement;
      e->verb = "unknown";
      out.push_back(std::move(e));
      return;
    }
    e->query = s->queryID;
    if (s->validText && DeferQueryDigest() && !log::Enabled(log::DEBUG)) {
      // The reader of the queue rebuilds the text (FinishDigest); debug lines show the finished
      // event. This is the entry's last use: the event takes its statement and parameters, the
      // entry the event's buffer.
      e->execParams.swap(bytes);
      e->execVersion = version;
      e->execStmt = std::move(stmt);
      e->digestPending = true;
      out.push_back(std::move(e));
      return;
    }
    e->db = s->db;
    e->verb = s->verb;
    if (s->validText) Rebuild(*s, ByteView(bytes), version, e->text);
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
    prepareID.clear();
    stmt.reset();
    ticket = {};
    errcode.clear();
    reqTs = rspTs = core::WallTime{};
    rowCount = 0;
    warnings = 0;
    version = 0;
  }
};

}  // namespace

bool FinishExecution(QueryEvent& e) {
  e.digestPending = false;
  if (!e.execStmt) return true;
  const prepStmt& s = *e.execStmt;
  e.db = s.db;
  e.verb = s.verb;
  Rebuild(s, ByteView(e.execParams), e.execVersion, e.text);
  // The statement is not kept alive by a finished event; the parameters' room is, up to a bound.
  e.ClearExecution();
  return true;
}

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
  x->version = frm.version;
  x->stmt = prepStmtCache().LookupRecent(x->prepareID, &x->ticket);
  const prepStmt* s = x->stmt.get();
  if (!s) {
    log::Debugf("!!!! procExecute stream=%d prep stmt not found", frm.stream);
  } else if (!s->validText) {
    log::Debugf("!!!! procExecute stream=%d text not avail", frm.stream);
  } else {
    // The parameters are copied (the frame goes, the entry stays) and their values read when
    // the text is rebuilt; with debug lines on, read here too for the lines of their faults.
    const ByteView rest = r.Rest();
    x->bytes.assign(rest.begin(), rest.end());
    if (log::Enabled(log::DEBUG)) {
      Values& values = ValueBuffer();
      readQueryParameters(ByteView(x->bytes), frm.stream, frm.version, true, values);
      Done(values);
    }
  }
  return entry;
}

}  // namespace qz::cstar
