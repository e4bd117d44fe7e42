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

namespace qz::cstar {

namespace {

constexpr bool IsNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
constexpr bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// End of the run quoted by q that starts at i (a doubled q stays inside); the text's end when
// unterminated.
size_t QuotedEnd(std::string_view s, size_t i, char q) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != q) continue;
    if (j + 1 < s.size() && s[j + 1] == q) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

}  // namespace

MarkerCut CutAtMarkers(std::string_view s) {
  MarkerCut cut;
  const size_t n = s.size();
  size_t piece = 0, i = 0;
  auto marker = [&](size_t end) {
    cut.pieces.push_back(static_cast<int32_t>(i - piece));
    cut.markers.push_back(static_cast<int32_t>(end - i));
    piece = i = end;
  };
  while (i < n) {
    const char c = s[i];
    const char d = i + 1 < n ? s[i + 1] : '\0';
    if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
      while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == '/' && d == '*') {
      const size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (c == '\'' || c == '"') {
      i = QuotedEnd(s, i, c);
    } else if (c == '$' && d == '$') {
      const size_t close = s.find("$$", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (c == '?') {
      marker(i + 1);
    } else if (c == ':' && d == '"') {
      marker(QuotedEnd(s, i + 1, '"'));
    } else if (c == ':' && IsNameStart(static_cast<unsigned char>(d))) {
      size_t e = i + 2;
      while (e < n && IsNameChar(static_cast<unsigned char>(s[e]))) ++e;
      marker(e);
    } else if (IsNameChar(static_cast<unsigned char>(c))) {
      while (i < n && IsNameChar(static_cast<unsigned char>(s[i]))) ++i;
    } else {
      ++i;
    }
  }
  cut.pieces.push_back(static_cast<int32_t>(n - piece));
  return cut;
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
  // Which bind markers of the statement stand as passwords (empty: none).
  std::vector<uint8_t> secretMarkers;
  // Every bound value is masked: which markers stand as passwords is not known for sure.
  bool maskAll = false;
  // The masked text lost markers of the statement: values are not written in.
  bool markersLost = false;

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
        if (!res->fields.empty() && !markersLost) {
          // Values go only where a marker stands, one value per marker.
          MarkerCut cut = CutAtMarkers(text);
          if (cut.markers.size() == res->fields.size()) {
            s->partsLen = std::move(cut.pieces);
            s->markersLen = std::move(cut.markers);
            s->fields = res->fields;
            if (maskAll || (!secretMarkers.empty() && secretMarkers.size() != s->fields.size())) {
              s->secret.assign(s->fields.size(), 1);
            } else {
              s->secret = std::move(secretMarkers);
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
    const bool masked = MaskPasswords(statement, &p->text);
    if (!masked) p->text.assign(statement);
    p->validText = !query::ApplyCommentsToSample(p->text, p->d.comments);
    if (p->validText) {
      p->secretMarkers = PasswordMarkers(statement);
      if (masked || !p->secretMarkers.empty()) {
        // The mask reads the statement its own way: where it counts other markers than the
        // cut does, no flag can be trusted; where the mask took markers away, none is filled.
        const size_t inStatement = CutAtMarkers(statement).markers.size();
        p->markersLost = masked && CutAtMarkers(p->text).markers.size() != inStatement;
        p->maskAll = !p->secretMarkers.empty() && p->secretMarkers.size() != inStatement;
      }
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
