/*
 * Sends one BATCH request and its response through a test connection and checks the events that
 * come out. A batch is checked as a whole and then yields an event per usable member, the prepared
 * ones before the plain queries, all sharing the times and error code of the exchange. The fixture
 * resets the process-wide settings and the prepared-statement cache around each test and stores
 * one known statement, "P1". Test bodies are put together from member helpers plus a tail of
 * consistency, flags and optional fields.
 */
#include <gtest/gtest.h>

#include "core/log/log.h"
#include "cql/comment.h"
#include "cql/prepcache.h"
#include "cql/settings.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::Body;
using cqltest::Bytes;
using cqltest::Conn;
using cqltest::Frame;
using cqltest::T;

using cqltest::kRsp;

// Members of a batch body; the tail (consistency, flags...) is appended by each case.
Body& QueryMember(Body& b, std::string_view text, uint16_t nvalues = 0) {
  // Kind 0 is a member with its own text, followed by its value count; each value is a length of 1
  // and one byte.
  b.Byte(0).LongString(text).Short(nvalues);
  for (uint16_t i = 0; i < nvalues; ++i) b.Int(1).Byte(7);
  return b;
}
// Kind 1 names a statement by id; its single value has length -1, which means null.
Body& PreparedMember(Body& b, std::string_view id) { return b.Byte(1).String(id).Short(1).Int(-1); }

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKeepQueryText(true);
    SetQueryDigestFlags(0);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
    prepStmtCache().Clear();
    auto s = std::make_shared<prepStmt>();
    s->queryID = 0xABCD;
    s->verb = "update";
    // Differs from the connection's "connks", so a test can tell which source an event's keyspace
    // came from.
    s->db = "prepks";
    s->text = "UPDATE t SET v = ? WHERE k = ?";
    s->validText = true;
    // The key must equal the id bytes that PreparedMember writes, or the member counts as unknown.
    prepStmtCache().Insert("P1", s);
  }
  void TearDown() override {
    // One test turns the texts off, and the setting would otherwise stay off for tests that run
    // later.
    SetKeepQueryText(true);
    prepStmtCache().Clear();
  }

  std::vector<std::shared_ptr<const QueryEvent>> Run(const Bytes& body, const Bytes& rsp, uint8_t version = 0x04) {
    Conn c;
    c.state.db = "connks";
    c.Request(Frame(version, 0, 3, opBatch, body), T(1'000'000));
    // Setting the top bit of the version marks a response. A first byte of 0xEE is a marker
    // private to this file: it selects an ERROR frame and is cut off before sending. A RESULT body
    // begins with a four-byte kind whose first byte is 0, so the two cannot clash. The response
    // must not be empty.
    c.Response(Frame(version | 0x80, 0, 3, rsp[0] == 0xEE ? opError : opResult,
                     rsp[0] == 0xEE ? Bytes(rsp.begin() + 1, rsp.end()) : rsp),
               T(1'500'000));
    return c.Take();
  }
};

Bytes ErrorRsp(int32_t code) {
  Bytes b = {0xEE};
  Bytes e = cqltest::ErrorBody(code, "nope");
  b.insert(b.end(), e.begin(), e.end());
  return b;
}

TEST_F(BatchTest, PreparedMembersFirstThenQueries) {
  Body b;
  b.Byte(0).Short(4);
  QueryMember(b, "INSERT INTO t (k) VALUES (1)", 2);
  PreparedMember(b, "P1");
  PreparedMember(b, "unknown-id");
  QueryMember(b, "DELETE FROM t WHERE k = 2");
  b.Short(1).Byte(0);
  const std::string ks = "rowsks";
  // The five rows and the keyspace "rowsks" must not reach the events: the row counts stay 0 and
  // the keyspaces come from the cached statement or the connection.
  auto evts = Run(b, cqltest::RowsResult(5, &ks));
  ASSERT_EQ(evts.size(), 3u) << "the unknown prepared member gives no event";
  EXPECT_EQ(evts[0]->action, "execute");
  EXPECT_EQ(evts[0]->query, 0xABCDu);
  EXPECT_EQ(evts[0]->db, "prepks");
  EXPECT_EQ(evts[0]->verb, "update");
  EXPECT_TRUE(evts[0]->text.empty());
  EXPECT_EQ(evts[1]->text, "INSERT INTO t (k) VALUES (1)");
  EXPECT_EQ(evts[1]->verb, "insert");
  EXPECT_EQ(evts[2]->text, "DELETE FROM t WHERE k = 2");
  for (const auto& e : evts) {
    EXPECT_EQ(e->rowCount, 0u);
    // 1,500,000 ns minus 1,000,000 ns is 500 µs, the same for each member.
    EXPECT_EQ(e->duration, std::chrono::microseconds(500));
    EXPECT_EQ(e->timestamp, T(1'000'000));
  }
  EXPECT_EQ(evts[1]->db, "connks");
}

TEST_F(BatchTest, ErrorCodeOnEveryEventAndTextsNotKept) {
  SetKeepQueryText(false);
  Body b;
  b.Byte(1).Short(3);
  PreparedMember(b, "P1");
  QueryMember(b, "INSERT INTO t (k) VALUES (1)");
  QueryMember(b, "");  // no digest, no event
  b.Short(1).Byte(0);
  auto evts = Run(b, ErrorRsp(0x1100));
  ASSERT_EQ(evts.size(), 2u);
  // The code is written as four hex digits, so 0x1100 becomes "1100".
  for (const auto& e : evts) EXPECT_EQ(e->errcode, "1100");
  EXPECT_TRUE(evts[1]->text.empty());
  EXPECT_EQ(evts[1]->textEmptyReason, "sampling-disabled");
  // The digest is still made when the text is not kept, so the statement stays identifiable.
  EXPECT_FALSE(evts[1]->digest.empty());
}

TEST_F(BatchTest, Validation) {
  // Leaves the tail off, so each case can add its own good or bad ending to a copy.
  auto members = [](uint8_t type, uint16_t n) {
    Body b;
    b.Byte(type).Short(n);
    for (uint16_t i = 0; i < n; ++i) QueryMember(b, "INSERT INTO t (k) VALUES (1)");
    return b;
  };
  struct Case {
    const char* name;
    Bytes body;
    uint8_t version;
    // 0 means the batch was refused as a whole.
    size_t events;
  };
  // Value lengths -1 (null) and -2 (unset) pass, -3 does not. "value past the end" claims 5 bytes
  // when only 1 + 2 + 1 = 4 remain. Flags 0x30 announce a serial consistency (0x10) and an
  // eight-byte timestamp (0x20), so a four-byte one is too short. Version 2 has no flags byte,
  // which is why the same body is accepted there and refused in version 4.
  const std::vector<Case> cases = {
      {"plain", Body(members(0, 1)).Short(1).Byte(0), 4, 1},
      {"type 3", Body(members(3, 1)).Short(1).Byte(0), 4, 0},
      {"no members", Body(members(0, 0)).Short(1).Byte(0), 4, 0},
      {"kind 2", Body().Byte(0).Short(1).Byte(2).LongString("x").Short(0).Short(1).Byte(0), 4, 0},
      {"empty prepared id", Body().Byte(0).Short(1).Byte(1).Short(0).Short(0).Short(1).Byte(0), 4, 0},
      {"value length -3", Body().Byte(0).Short(1).Byte(0).LongString("INSERT INTO t (k) VALUES (1)").Short(1).Int(-3).Short(1).Byte(0), 4, 0},
      {"value lengths -1 and -2", Body().Byte(0).Short(1).Byte(0).LongString("INSERT INTO t (k) VALUES (1)").Short(2).Int(-1).Int(-2).Short(1).Byte(0), 4, 1},
      {"value past the end", Body().Byte(0).Short(1).Byte(0).LongString("INSERT INTO t (k) VALUES (1)").Short(1).Int(5).Byte(1).Short(1).Byte(0), 4, 0},
      {"ends after the consistency", Body(members(0, 1)).Short(1), 4, 0},
      {"v2 ends after the consistency", Body(members(0, 1)).Short(1), 2, 1},
      {"consistency 11", Body(members(0, 1)).Short(11).Byte(0), 4, 0},
      {"serial 9 and timestamp", Body(members(0, 1)).Short(1).Byte(0x30).Short(9).Long(77), 4, 1},
      {"serial 11", Body(members(0, 1)).Short(1).Byte(0x30).Short(11).Long(77), 4, 0},
      {"short timestamp", Body(members(0, 1)).Short(1).Byte(0x20).Int(7), 4, 0},
      {"extra bytes still accepted", Body(members(0, 1)).Short(1).Byte(0x20).Long(77).Short(0x0102), 4, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Run(k.body, cqltest::VoidResult(), k.version).size(), k.events);
  }
}

// Bytes after the flags may carry a value of the request (a password among them): DEBUG says how
// many there are, never what they hold.
TEST_F(BatchTest, ExtraBytesAreCountedNotShownInTheLog) {
  const int level = log::CurrentLevel();
  log::SetLevel(log::DEBUG);
  std::string logged;
  size_t events = 0;
  {
    cqltest::StderrCapture cap;
    Body b;
    b.Byte(0).Short(1);
    QueryMember(b, "INSERT INTO t (k) VALUES (1)");
    // A two-byte length and eight characters make the 10 extra bytes the log line must report.
    b.Short(1).Byte(0).String("Sesame77");
    events = Run(b.bytes(), cqltest::VoidResult()).size();
    logged = cap.Text();
  }
  log::SetLevel(level);
  EXPECT_EQ(events, 1u);
  EXPECT_NE(logged.find("procBatch stream=3 nQueries=1 flags=0 extra bytes: 10"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Sesame77"), std::string::npos) << logged;
  // Nor as the decimal list of the bytes ("83 101 115 ...").
  EXPECT_EQ(logged.find("83 101 115"), std::string::npos) << logged;
}

}  // namespace
}  // namespace qz::cstar
