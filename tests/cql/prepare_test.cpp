#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/kit/gofmt.h"
#include "core/util/ident.h"
#include "core/log/log.h"
#include "cql/comment.h"
#include "cql/prepcache.h"
#include "cql/settings.h"
#include "cql/redact.h"
#include "digest/passwords.h"
#include "helpers.h"
#include "textgen.h"

namespace qz::cstar {
namespace {

using cqltest::Body;
using cqltest::Bytes;
using cqltest::Conn;
using cqltest::Frame;
using cqltest::T;

using cqltest::kReq;
using cqltest::kRsp;

Bytes Prepare(uint16_t stream, std::string_view text, uint8_t version = kReq) {
  return Frame(version, 0, stream, opPrepare, Body().LongString(text));
}

// A Prepared result; with ks the metadata has a global table spec (v4 layout unless v3).
Bytes Prepared(uint16_t stream, std::string_view id, const std::vector<fieldType>& types, std::string_view ks,
               uint8_t version = kRsp) {
  Body b;
  b.Int(4).String(id).Int(ks.empty() ? 0 : 1).Int(static_cast<int32_t>(types.size()));
  if ((version & 0x7F) >= 4) b.Int(0);
  if (!ks.empty()) b.String(ks).String("t");
  for (size_t i = 0; i < types.size(); ++i) {
    if (ks.empty()) b.String("other").String("t");
    b.String(core::Sprintf("c%d", i)).Short(types[i]);
  }
  b.Int(4).Int(0);  // result metadata: no columns
  return Frame(version, 0, stream, opResult, b);
}

struct Val {
  std::string bytes;
  int32_t len;  // -1 null, -2 not set, else bytes.size()
};
Val V(std::string s) { return {s, static_cast<int32_t>(s.size())}; }

Bytes Execute(uint16_t stream, std::string_view id, const std::vector<Val>& vals, uint8_t flags = 0x01,
              uint16_t consistency = 1) {
  Body b;
  b.String(id).Short(consistency).Byte(flags);
  if (flags & 0x01) {
    b.Short(static_cast<uint16_t>(vals.size()));
    for (const auto& v : vals) {
      b.Int(v.len);
      if (v.len > 0) b.Raw(v.bytes);
    }
  }
  return Frame(kReq, 0, stream, opExecute, b);
}

Bytes RowsFrame(uint16_t stream, int32_t n) { return Frame(kRsp, 0, stream, opResult, cqltest::RowsResult(n, nullptr)); }

// A statement prepared with the types, executed with the values: the text of the execution.
struct ExecCase {
  std::string stmt;
  std::vector<fieldType> types;
  std::vector<Val> vals;
  std::string want;
};

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKeepQueryText(true);
    SetQueryDigestFlags(0);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
    prepStmtCache().Clear();
  }
  void TearDown() override {
    SetKeepQueryText(true);
    SetDeferQueryDigest(false);
    prepStmtCache().Clear();
  }

  // Prepares text under id on a fresh stream of c and returns the prepare event.
  std::shared_ptr<const QueryEvent> Prep(Conn& c, std::string_view text, std::string_view id,
                                         const std::vector<fieldType>& types, std::string_view ks = "ks1") {
    c.Request(Prepare(1, text), T(1'000'000));
    c.Response(Prepared(1, id, types, ks), T(1'400'000));
    auto evts = c.Take();
    if (evts.size() != 1) {
      ADD_FAILURE() << "want one prepare event, got " << evts.size();
      return nullptr;
    }
    return evts[0];
  }
  // Each case rebuilt by the decoder and by the queue's reader.
  void ExpectExecTexts(const std::vector<ExecCase>& cases) {
    for (bool defer : {false, true}) {
      SetDeferQueryDigest(defer);
      for (size_t i = 0; i < cases.size(); ++i) {
        const auto& k = cases[i];
        SCOPED_TRACE(k.stmt + (defer ? " (deferred)" : ""));
        Conn c;
        const std::string id = "id" + std::to_string(i);
        ASSERT_TRUE(Prep(c, k.stmt, id, k.types));
        auto e = Exec(c, Execute(2, id, k.vals));
        ASSERT_TRUE(e);
        if (defer) {
          EXPECT_TRUE(FinishDigest(*e));
        }
        EXPECT_EQ(e->text, k.want);
      }
    }
    SetDeferQueryDigest(false);
  }
  std::shared_ptr<const QueryEvent> Exec(Conn& c, const Bytes& req) {
    c.Request(req, T(2'000'000));
    c.Response(RowsFrame(2, 4), T(2'300'000));
    auto evts = c.Take();
    if (evts.size() != 1) {
      ADD_FAILURE() << "want one execute event, got " << evts.size();
      return nullptr;
    }
    return evts[0];
  }
};

TEST_F(PrepareTest, PrepareEventAndExecuteWithValues) {
  Conn c;
  auto p = Prep(c, "SELECT * FROM t WHERE a = ? AND b = ?", "\x01\x02", {0x0009, 0x000D});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->action, "prepare");
  EXPECT_EQ(p->text, "SELECT * FROM t WHERE a = ? AND b = ?");
  EXPECT_EQ(p->verb, "select");
  EXPECT_FALSE(p->digest.empty());
  EXPECT_EQ(p->query, ident::IDFromBytes(p->digest));
  EXPECT_EQ(p->duration, std::chrono::microseconds(400));
  auto s = prepStmtCache().Lookup("\x01\x02");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->partsLen, (std::vector<int32_t>{26, 9, 0}));
  EXPECT_EQ(s->db, "ks1");

  auto e = Exec(c, Execute(2, "\x01\x02", {V(std::string("\0\0\0\x2A", 4)), V("abc")}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->action, "execute");
  EXPECT_EQ(e->text, "SELECT * FROM t WHERE a = 42 AND b = 'abc'");
  EXPECT_EQ(e->query, p->query);
  EXPECT_EQ(e->verb, "select");
  EXPECT_EQ(e->db, "ks1");
  EXPECT_TRUE(e->digest.empty());
  EXPECT_EQ(e->rowCount, 4u);
  EXPECT_EQ(e->duration, std::chrono::microseconds(300));
}

TEST_F(PrepareTest, ExecuteTexts) {
  const std::string two = "SELECT * FROM t WHERE a = ? AND b = ?";
  const std::string i42("\0\0\0\x2A", 4);
  struct Case {
    const char* name;
    Bytes req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"null and not set", Execute(2, "id", {{"", -1}, {"", -2}}), "SELECT * FROM t WHERE a = null AND b = null"},
      {"page size only: no values", Execute(2, "id", {}, 0x04), two},
      {"consistency 11", Execute(2, "id", {V(i42), V("abc")}, 0x01, 11), two},
      {"fewer values than variables", Execute(2, "id", {V(i42)}), two},
      {"value past the end", Frame(kReq, 0, 2, opExecute, Body().String("id").Short(1).Byte(1).Short(2).Int(4).Raw(i42).Int(9).Raw("abc")), two},
      {"v4 names for values", Frame(kReq, 0, 2, opExecute, Body().String("id").Short(1).Byte(0x41).Short(2).String("a").Int(4).Raw(i42).String("b").Int(3).Raw("abc")),
       "SELECT * FROM t WHERE a = 42 AND b = 'abc'"},
      {"v3 names for values, then a page size", Frame(0x03, 0, 2, opExecute, Body().String("id").Short(1).Byte(0x45).Short(2).String("a").Int(4).Raw(i42).String("bb").Int(-1).Int(100)),
       "SELECT * FROM t WHERE a = 42 AND b = null"},
      {"a name past the end", Frame(kReq, 0, 2, opExecute, Body().String("id").Short(1).Byte(0x41).Short(2).String("a").Int(4).Raw(i42).Short(9).Raw("b")), two},
      {"v1 layout", Frame(0x01, 0, 2, opExecute, Body().String("id").Short(2).Int(4).Raw(i42).Int(1).Raw("x").Short(1)),
       "SELECT * FROM t WHERE a = 42 AND b = 'x'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Rebuilt by the decoder, then left to the reader of the queue: the same event.
    std::string decoded;
    for (bool defer : {false, true}) {
      SCOPED_TRACE(defer ? "deferred" : "by the decoder");
      Conn c;
      ASSERT_TRUE(Prep(c, two, "id", {0x0009, 0x000D}));
      SetDeferQueryDigest(defer);
      std::shared_ptr<const QueryEvent> e;
      if (k.req[0] == 0x01) {
        c.Request(k.req, T(2'000'000));
        c.Response(Frame(0x81, 0, 2, opResult, cqltest::VoidResult()), T(2'300'000));
        auto evts = c.Take();
        ASSERT_EQ(evts.size(), 1u);
        e = evts[0];
      } else {
        e = Exec(c, k.req);
      }
      SetDeferQueryDigest(false);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->digestPending, defer);
      EXPECT_EQ(e->execStmt != nullptr, defer);
      if (defer) {
        EXPECT_TRUE(e->text.empty() && e->verb.empty() && e->db.empty());
        EXPECT_TRUE(FinishDigest(*e));
        EXPECT_FALSE(e->digestPending);
        EXPECT_FALSE(e->execStmt) << "a finished event lets go of the statement";
        EXPECT_EQ(e->GoString(), decoded);
      } else {
        decoded = e->GoString();
      }
      EXPECT_EQ(e->text, k.want);
    }
  }
}

// Values are written in only where a bind marker stands: never inside a literal, a quoted name
// or a comment, and a named marker is replaced whole.
TEST_F(PrepareTest, ValuesOnlyAtMarkers) {
  const std::string i7("\0\0\0\x07", 4);
  const std::vector<ExecCase> cases = {
      {"SELECT v FROM t WHERE k = :na AND k = '?' ", {0x000D}, {V("x")}, "SELECT v FROM t WHERE k = 'x' AND k = '?' "},
      {"SELECT v FROM t WHERE a = :a AND b = :b_2", {0x0009, 0x000D}, {V(i7), V("y")},
       "SELECT v FROM t WHERE a = 7 AND b = 'y'"},
      {"SELECT v FROM t WHERE a = :\"Odd ?\" AND b = ?", {0x0009, 0x0009}, {V(i7), V(i7)},
       "SELECT v FROM t WHERE a = 7 AND b = 7"},
      {"SELECT \"a?b\", \"c\"\"?\" FROM t WHERE k = ?", {0x0009}, {V(i7)},
       "SELECT \"a?b\", \"c\"\"?\" FROM t WHERE k = 7"},
      {"SELECT v FROM t WHERE a = 'it''s ?' AND b = $$?$$ AND c = ?", {0x0009}, {V(i7)},
       "SELECT v FROM t WHERE a = 'it''s ?' AND b = $$?$$ AND c = 7"},
      {"SELECT v FROM t WHERE a = 'x\\' AND b = ?", {0x0009}, {V(i7)}, "SELECT v FROM t WHERE a = 'x\\' AND b = 7"},
      {"SELECT v /* ? :c */ FROM t -- why?\nWHERE a = ? // or :d\rAND b = ?", {0x0009, 0x0009}, {V(i7), V(i7)},
       "SELECT v /* ? :c */ FROM t -- why?\nWHERE a = 7 // or :d\rAND b = 7"},
      {"SELECT v FROM t WHERE a = ? AND b = :b AND c IN ?", {0x0009, 0x0009, 0x0009}, {V(i7), V(i7), V(i7)},
       "SELECT v FROM t WHERE a = 7 AND b = 7 AND c IN 7"},
      {"SELECT v FROM t WHERE k = ?", {0x0009}, {V(i7)}, "SELECT v FROM t WHERE k = 7"},
      // The mask and the "/" after it close the comment early in the kept text: the "?" after
      // them is still inside the statement's comment.
      {"SELECT v FROM t WHERE k = ? /* password='x'/ ? */", {0x0009}, {V(i7)},
       "SELECT v FROM t WHERE k = 7 /* password=*******/ ? */"},
      // Other counts of markers and variables: the text stays as prepared.
      {"SELECT v FROM t WHERE k = ?", {0x0009, 0x0009}, {V(i7), V(i7)}, "SELECT v FROM t WHERE k = ?"},
      {"SELECT v FROM t WHERE k = ? AND j = ':x'", {0x0009, 0x0009}, {V(i7), V(i7)},
       "SELECT v FROM t WHERE k = ? AND j = ':x'"},
      {"SELECT v FROM t WHERE k = ':x' /* ? */", {0x0009}, {V(i7)}, "SELECT v FROM t WHERE k = ':x' /* ? */"},
  };
  ExpectExecTexts(cases);
}

// Generated texts whose true bind markers the generator knows, with look-alikes in literals,
// quoted names, $$ texts and comments: the reading finds exactly the true ones, and the rebuilt
// text of an execution holds each value exactly at its marker (a password's as the mask), the
// masked text elsewhere; nothing is written in when a marker went with a masked value or the
// markers do not number the variables.
TEST_F(PrepareTest, GeneratedTextsValuesAtTheReadingsMarkers) {
  textgen::Generator gen(7, true);
  std::vector<ExecCase> cases;
  size_t written = 0, lost = 0;
  for (uint32_t it = 0; it < 1500; ++it) {
    const textgen::Built b = gen.Text(it, it);
    SCOPED_TRACE(::testing::PrintToString(b.text));
    std::vector<digest::SecretSpan> spans;
    std::vector<digest::BindMarker> markers;
    digest::FindPasswords(b.text, &spans, &markers);
    ASSERT_EQ(markers.size(), b.binds.size());
    bool anyLost = false;
    for (size_t i = 0; i < markers.size(); ++i) {
      EXPECT_EQ(markers[i].begin, b.binds[i].begin) << i;
      EXPECT_EQ(markers[i].end, b.binds[i].end) << i;
      EXPECT_EQ(markers[i].password, b.binds[i].password) << i;
      anyLost = anyLost || b.binds[i].lost;
    }
    ASSERT_EQ(RedactPasswords(b.text), b.masked);

    ExecCase k{b.text, {}, {}, b.masked};
    const bool extra = it % 5 == 4;  // one variable more than markers
    for (size_t i = 0; i < b.binds.size() + (extra || b.binds.empty() ? 1 : 0); ++i) {
      k.types.push_back(0x000D);
      k.vals.push_back(V("v" + std::to_string(i)));
    }
    if (!extra && !anyLost && !b.binds.empty()) {
      k.want.clear();
      size_t at = 0;
      for (size_t i = 0; i < b.binds.size(); ++i) {
        const textgen::Bind& x = b.binds[i];
        k.want.append(b.masked, at, x.masked_begin - at);
        k.want += x.password ? std::string(kPasswordMask) : "'v" + std::to_string(i) + "'";
        at = x.masked_begin + (x.end - x.begin);
      }
      k.want.append(b.masked, at);
      ++written;
    }
    lost += anyLost ? 1 : 0;
    cases.push_back(std::move(k));
  }
  // The texts hold every kind of case.
  EXPECT_GT(written, 500u);
  EXPECT_GT(lost, 50u);
  ExpectExecTexts(cases);
}

// What a deferred execution holds stays valid however the cache changes before it is finished;
// an event never finished can be dropped as it is.
TEST_F(PrepareTest, DeferredExecutionOutlivesItsCacheEntry) {
  Conn c;
  ASSERT_TRUE(Prep(c, "CREATE ROLE r WITH PASSWORD = ? AND LOGIN = ?", "pw", {0x000D, 0x0004}));
  SetDeferQueryDigest(true);
  auto e = Exec(c, Execute(2, "pw", {V("s3cret-word"), V(std::string("\1", 1))}));
  auto dropped = Exec(c, Execute(2, "pw", {V("other"), V(std::string("\0", 1))}));
  ASSERT_TRUE(e && dropped);
  ASSERT_TRUE(e->digestPending && dropped->digestPending);
  std::weak_ptr<const prepStmt> stmt = e->execStmt;
  // Replaced, then gone from the cache; an execution of an unknown id since.
  ASSERT_TRUE(Prep(c, "SELECT x FROM y WHERE z = ?", "pw", {0x0009}));
  prepStmtCache().Clear();
  auto unknown = Exec(c, Execute(2, "pw", {V("x")}));
  SetDeferQueryDigest(false);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->digestPending);
  EXPECT_EQ(unknown->digest, "unknown prepared statement");
  dropped.reset();
  ASSERT_FALSE(stmt.expired());
  ASSERT_TRUE(FinishDigest(*e));
  EXPECT_EQ(e->text, "CREATE ROLE r WITH PASSWORD = ******* AND LOGIN = true");
  EXPECT_EQ(e->verb, "create");
  EXPECT_EQ(e->db, "ks1");
  EXPECT_FALSE(e->execStmt);
}

// With debug lines on, a fault in the values is logged once, when the request is read, and the
// decoder rebuilds the text itself even when digests are left to the reader.
TEST_F(PrepareTest, ValueFaultLoggedOnceAtTheRequest) {
  const std::string two = "SELECT * FROM t WHERE a = ? AND b = ?";
  const std::string i42("\0\0\0\x2A", 4);
  Conn c;
  ASSERT_TRUE(Prep(c, two, "id", {0x0009, 0x000D}));
  const int level = log::CurrentLevel();
  log::SetLevel(log::DEBUG);
  SetDeferQueryDigest(true);
  std::string atRequest, logged;
  std::vector<std::shared_ptr<const QueryEvent>> evts;
  {
    cqltest::StderrCapture cap;
    c.Request(Frame(kReq, 0, 2, opExecute, Body().String("id").Short(1).Byte(1).Short(2).Int(4).Raw(i42).Int(9).Raw("abc")),
              T(2'000'000));
    atRequest = cap.Text();
    c.Response(RowsFrame(2, 1), T(2'300'000));
    evts = c.Take();
    logged = cap.Text();
  }
  log::SetLevel(level);
  SetDeferQueryDigest(false);
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("!!!! readQueryParameters stream=2 1 val 1/2 ERR:"); at != std::string::npos;
         at = text.find("!!!! readQueryParameters", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(atRequest), 1u) << atRequest;
  EXPECT_EQ(count(logged), 1u) << logged;
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_FALSE(evts[0]->digestPending);
  EXPECT_EQ(evts[0]->text, two);
  EXPECT_EQ(evts[0]->verb, "select");
}

TEST_F(PrepareTest, UnknownStatement) {
  Conn c;
  c.Request(cqltest::Frame(kReq, 0, 1, opQuery, cqltest::QueryBody("USE shop")), T(1000));
  c.Response(Frame(kRsp, 0, 1, opResult, cqltest::SetKeyspaceResult("shop")), T(2000));
  c.Take();
  c.Request(Execute(3, "never", {V("x")}), T(5'000'000));
  c.Response(Frame(kRsp, 0, 3, opError, cqltest::ErrorBody(0x2500, "unprepared")), T(5'100'000));
  auto evts = c.Take();
  ASSERT_EQ(evts.size(), 1u);
  const auto& e = *evts[0];
  EXPECT_EQ(core::HexID(e.query), "4cf73f7d53fb0056");
  EXPECT_EQ(e.digest, "unknown prepared statement");
  EXPECT_EQ(e.verb, "unknown");
  EXPECT_EQ(e.action, "execute");
  EXPECT_EQ(e.db, "shop");
  EXPECT_EQ(e.errcode, "2500");
  EXPECT_TRUE(e.text.empty());
}

TEST_F(PrepareTest, WhatIsStored) {
  {
    SCOPED_TRACE("a ? inside a literal is no marker");
    Conn c;
    ASSERT_TRUE(Prep(c, "SELECT * FROM t WHERE a = '?' AND b = ?", "lit", {0x000D}));
    auto s = prepStmtCache().Lookup("lit");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->validText);
    EXPECT_EQ(s->partsLen, (std::vector<int32_t>{38, 0}));
    EXPECT_EQ(s->fields, (std::vector<fieldType>{0x000D}));
    auto e = Exec(c, Execute(2, "lit", {V("z")}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "SELECT * FROM t WHERE a = '?' AND b = 'z'");
  }
  {
    SCOPED_TRACE("no bound variables; no global keyspace takes the connection's");
    Conn c;
    c.state.db = "connks";
    ASSERT_TRUE(Prep(c, "SELECT * FROM t", "none", {}, ""));
    auto s = prepStmtCache().Lookup("none");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, "SELECT * FROM t");
    EXPECT_TRUE(s->partsLen.empty());
    EXPECT_EQ(s->db, "connks");
  }
  {
    SCOPED_TRACE("anything after the statement: no entry");
    Conn c;
    c.Request(Frame(kReq, 0, 1, opPrepare, Body().LongString("SELECT 1 FROM t").Int(0)), T(1000));
    c.Response(Prepared(1, "extra", {}, "ks"), T(2000));
    EXPECT_TRUE(c.Take().empty());
    EXPECT_FALSE(prepStmtCache().Lookup("extra"));
  }
  {
    SCOPED_TRACE("an error answer: event with the code, nothing stored");
    Conn c;
    c.Request(Prepare(1, "SELECT * FROM nope"), T(1000));
    c.Response(Frame(kRsp, 0, 1, opError, cqltest::ErrorBody(0x2200, "no table")), T(2000));
    auto evts = c.Take();
    ASSERT_EQ(evts.size(), 1u);
    EXPECT_EQ(evts[0]->errcode, "2200");
    EXPECT_EQ(prepStmtCache().Size(), 2u);
  }
  {
    SCOPED_TRACE("a second Prepared result replaces the entry");
    Conn c;
    ASSERT_TRUE(Prep(c, "SELECT a FROM t WHERE k = ?", "none", {0x0009}));
    EXPECT_EQ(prepStmtCache().Lookup("none")->text, "SELECT a FROM t WHERE k = ?");
  }
}

TEST_F(PrepareTest, TextsNotKept) {
  SetKeepQueryText(false);
  Conn c;
  auto p = Prep(c, "SELECT * FROM t WHERE a = ?", "nk", {0x0009});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->text.empty());
  EXPECT_EQ(p->textEmptyReason, "sampling-disabled");
  auto s = prepStmtCache().Lookup("nk");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->validText);
  EXPECT_TRUE(s->text.empty() && s->partsLen.empty() && s->fields.empty());
  auto e = Exec(c, Execute(2, "nk", {V(std::string("\0\0\0\1", 4))}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->text.empty());
  EXPECT_EQ(e->query, p->query);
}

TEST_F(PrepareTest, CommentRestrictionLeavesNoText) {
  ASSERT_TRUE(query::SetCommentPattern("*").ok());
  Conn c;
  auto p = Prep(c, "SELECT * FROM t WHERE a = ?", "cr", {0x0009});
  ASSERT_TRUE(query::SetCommentPattern("").ok());
  ASSERT_TRUE(p);
  auto s = prepStmtCache().Lookup("cr");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->validText);
  EXPECT_TRUE(s->text.empty() && s->partsLen.empty());
  auto e = Exec(c, Execute(2, "cr", {V(std::string("\0\0\0\1", 4))}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->text.empty());
}

TEST_F(PrepareTest, BoundPasswordIsMasked) {
  Conn c;
  ASSERT_TRUE(Prep(c, "CREATE ROLE r WITH PASSWORD = ? AND LOGIN = true", "pw", {0x000D}));
  auto e = Exec(c, Execute(2, "pw", {V("s3cret-word")}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "CREATE ROLE r WITH PASSWORD = ******* AND LOGIN = true");
}

// A value bound as a password is written as the mask, whatever quotes it holds, where its
// statement has it as a PASSWORD value; the decoder's and the queue reader's rebuild alike.
TEST_F(PrepareTest, BoundPasswordsAreMaskedWhateverTheyHold) {
  const std::string i42("\0\0\0\x2A", 4);
  const std::vector<ExecCase> cases = {
      {"ALTER ROLE rz WITH PASSWORD = ?", {0x000D}, {V("ab'hunter2")}, "ALTER ROLE rz WITH PASSWORD = *******"},
      {"ALTER ROLE rz WITH PASSWORD = ?", {0x000D}, {V("x\\'hunter4")}, "ALTER ROLE rz WITH PASSWORD = *******"},
      {"ALTER ROLE rz WITH PASSWORD = ?", {0x000D}, {V("pw'with''quotes-hunter9")},
       "ALTER ROLE rz WITH PASSWORD = *******"},
      {"ALTER ROLE rz WITH LOGIN = ? AND password ?", {0x0004, 0x000D}, {V("\x01"), V("hunter5'")},
       "ALTER ROLE rz WITH LOGIN = true AND password *******"},
      {"CREATE ROLE rz WITH HASHED PASSWORD = ? AND LOGIN = ?", {0x000D, 0x0004}, {V("$2a$10$hunter3"), V("\x01")},
       "CREATE ROLE rz WITH HASHED PASSWORD = ******* AND LOGIN = true"},
      {"UPDATE creds SET password = ? WHERE k = ?", {0x0003, 0x0009}, {V("hunter6"), V(i42)},
       "UPDATE creds SET password = ******* WHERE k = 42"},
      {"ALTER ROLE rz WITH PASSWORD = :pw", {0x000D}, {V("hunter7")}, "ALTER ROLE rz WITH PASSWORD = *******"},
      {"ALTER ROLE rz WITH PASSWORD = :pw AND LOGIN = ?", {0x000D, 0x0004}, {V("hunter8"), V("\x01")},
       "ALTER ROLE rz WITH PASSWORD = ******* AND LOGIN = true"},
      // A value whose end is unclear is masked to the end of its statement, markers and all:
      // nothing is written in.
      {"ALTER ROLE rz WITH PASSWORD 'x\\' AND LOGIN = ?", {0x0004}, {V("\x01")}, "ALTER ROLE rz WITH PASSWORD *******"},
      {"ALTER ROLE rz WITH PASSWORD 'x\\' AND LOGIN = ?; SELECT v FROM t WHERE k = ?", {0x0004, 0x0009},
       {V("\x01"), V(i42)}, "ALTER ROLE rz WITH PASSWORD *******; SELECT v FROM t WHERE k = ?"},
      {"ALTER ROLE rz /* password='x'/ ? */ WITH PASSWORD 'a'b AND LOGIN = ?", {0x0004}, {V("\x01")},
       "ALTER ROLE rz /* password=*******/ ? */ WITH PASSWORD *******"},
      // More values than markers: no value is written in.
      {"ALTER ROLE rz WITH PASSWORD = ? AND LOGIN = '?'", {0x000D, 0x000D}, {V("hunter11"), V("x")},
       "ALTER ROLE rz WITH PASSWORD = ? AND LOGIN = '?'"},
      // Not a PASSWORD value: a text value is a literal, as in a query text.
      {"INSERT INTO t (a) VALUES (?)", {0x000D}, {V("PASSWORD 'abc'")}, "INSERT INTO t (a) VALUES ('PASSWORD \\'abc\\'')"},
  };
  ExpectExecTexts(cases);
}

TEST(PrepStmtCacheTest, EvictsLeastRecentlyUsed) {
  PrepStmtCache cache(3);
  auto stmt = [](uint64_t id) {
    auto s = std::make_shared<prepStmt>();
    s->queryID = id;
    return s;
  };
  cache.Insert("a", stmt(1));
  cache.Insert("b", stmt(2));
  cache.Insert("c", stmt(3));
  ASSERT_TRUE(cache.Lookup("a"));  // a is now the most recent
  cache.Insert("d", stmt(4));      // evicts b
  EXPECT_FALSE(cache.Lookup("b"));
  EXPECT_EQ(cache.Size(), 3u);
  cache.Insert("c", stmt(30));  // replacing keeps the size
  cache.Insert("e", stmt(5));   // evicts a (c was refreshed by the replacement, d is older)
  EXPECT_EQ(cache.Lookup("c")->queryID, 30u);
  EXPECT_FALSE(cache.Lookup("a"));
  EXPECT_TRUE(cache.Lookup("d"));
  EXPECT_TRUE(cache.Lookup("e"));
}

// A lookup by ticket answers as a fresh lookup would and refreshes the entry alike, whatever
// changed the cache in between.
TEST(PrepStmtCacheTest, RelookupMatchesLookup) {
  auto stmt = [](uint64_t id) {
    auto s = std::make_shared<prepStmt>();
    s->queryID = id;
    return s;
  };
  struct Case {
    const char* name;
    void (*between)(PrepStmtCache&, const std::function<prepStmtPtr(uint64_t)>&);
    uint64_t want;  // 0: none
  };
  const Case cases[] = {
      {"unchanged", [](PrepStmtCache&, const std::function<prepStmtPtr(uint64_t)>&) {}, 1},
      {"other looked up", [](PrepStmtCache& c, const std::function<prepStmtPtr(uint64_t)>&) { (void)c.Lookup("b"); },
       1},
      {"replaced", [](PrepStmtCache& c, const std::function<prepStmtPtr(uint64_t)>& mk) { c.Insert("a", mk(10)); },
       10},
      {"other stored", [](PrepStmtCache& c, const std::function<prepStmtPtr(uint64_t)>& mk) { c.Insert("x", mk(7)); },
       1},
      {"evicted",
       [](PrepStmtCache& c, const std::function<prepStmtPtr(uint64_t)>& mk) {
         c.Insert("x", mk(7));
         c.Insert("y", mk(8));
         c.Insert("z", mk(9));
       },
       0},
      {"cleared", [](PrepStmtCache& c, const std::function<prepStmtPtr(uint64_t)>&) { c.Clear(); }, 0},
  };
  const std::function<prepStmtPtr(uint64_t)> mk = stmt;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PrepStmtCache cache(3);
    cache.Insert("a", stmt(1));
    cache.Insert("b", stmt(2));
    PrepStmtCache::Ticket t;
    prepStmtPtr held = cache.Lookup("a", &t);
    ASSERT_TRUE(held);
    tc.between(cache, mk);
    cache.Relookup("a", t, held);
    EXPECT_EQ(held ? held->queryID : 0, tc.want);
    if (tc.want == 0) continue;
    // "a" is the most recent now: two more stores evict the others first.
    cache.Insert("p", stmt(20));
    cache.Insert("q", stmt(21));
    EXPECT_TRUE(cache.Lookup("a"));
  }
  // A lookup that found nothing stays nothing while the cache is unchanged, and finds what
  // is stored since.
  PrepStmtCache cache(3);
  PrepStmtCache::Ticket t;
  prepStmtPtr held = cache.Lookup("m", &t);
  EXPECT_FALSE(held);
  cache.Relookup("m", t, held);
  EXPECT_FALSE(held);
  held = cache.Lookup("m", &t);
  cache.Insert("m", stmt(5));
  cache.Relookup("m", t, held);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->queryID, 5u);
}

// The lock-free answers: the same as a locked lookup whatever happened in between.
TEST(PrepStmtCacheTest, LookupRecentMatchesLookup) {
  auto stmt = [](uint64_t id) {
    auto s = std::make_shared<prepStmt>();
    s->queryID = id;
    return s;
  };
  PrepStmtCache cache(2);
  PrepStmtCache::Ticket t;
  EXPECT_FALSE(cache.LookupRecent("a", &t));
  cache.Insert("a", stmt(1));
  ASSERT_TRUE(cache.LookupRecent("a", &t));
  EXPECT_EQ(cache.LookupRecent("a", &t)->queryID, 1u);  // the remembered answer
  cache.Insert("a", stmt(2));                            // replaced
  EXPECT_EQ(cache.LookupRecent("a", &t)->queryID, 2u);
  cache.Insert("b", stmt(3));  // b is the most recent now
  EXPECT_EQ(cache.LookupRecent("a", &t)->queryID, 2u);
  EXPECT_EQ(cache.LookupRecent("b", &t)->queryID, 3u);
  // b was refreshed last: storing c evicts a.
  cache.Insert("c", stmt(4));
  EXPECT_FALSE(cache.LookupRecent("a", &t));
  EXPECT_EQ(cache.LookupRecent("b", &t)->queryID, 3u);
  // Another cache never takes this one's answers.
  PrepStmtCache other(2);
  EXPECT_FALSE(other.LookupRecent("b", &t));
  cache.Clear();
  EXPECT_FALSE(cache.LookupRecent("b", &t));
  // Recency kept by the lock-free path: a looked up again (as the front) must survive two stores
  // after b was made the most recent by another reader.
  PrepStmtCache lru(3);
  lru.Insert("a", stmt(1));
  lru.Insert("b", stmt(2));
  PrepStmtCache::Ticket ta;
  prepStmtPtr held = lru.LookupRecent("a", &ta);
  lru.Relookup("a", ta, held);  // front already: nothing to move
  (void)lru.Lookup("b");
  lru.Relookup("a", ta, held);  // moves a in front of b
  lru.Insert("p", stmt(3));
  lru.Insert("q", stmt(4));  // evicts b
  EXPECT_TRUE(lru.Lookup("a"));
  EXPECT_FALSE(lru.Lookup("b"));
}

TEST(PrepStmtCacheTest, ReadersAndAWriter) {
  PrepStmtCache cache(64);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> found{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (int i = 0; i < 100; ++i) {
          if (auto s = cache.Lookup(std::to_string(i))) {
            if (s->queryID != static_cast<uint64_t>(i)) ADD_FAILURE() << "wrong entry";
            found.fetch_add(1);
          }
          PrepStmtCache::Ticket t;
          const std::string id = std::to_string(i % 4);
          prepStmtPtr held = cache.LookupRecent(id, &t);
          cache.Relookup(id, t, held);
          if (held && held->queryID != static_cast<uint64_t>(i % 4)) ADD_FAILURE() << "wrong entry";
        }
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 100; ++i) {
      auto s = std::make_shared<prepStmt>();
      s->queryID = static_cast<uint64_t>(i);
      cache.Insert(std::to_string(i), s);
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(cache.Size(), 64u);
}

}  // namespace
}  // namespace qz::cstar
