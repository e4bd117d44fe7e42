// Digests finished off the capture thread (FinishDigests, FinishDigest) give the events the
// decoder would have made: digest, id, verb, tags, truncated flag, kept text and its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cql/comment.h"
#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/prepcache.h"
#include "cql/settings.h"
#include "digest/digest.h"

namespace qz::cstar {
namespace {

// Puts the process-wide settings back after a test. Three are reset to fixed values; the digest
// length limit is saved in SetUp instead, so a test may change it without knowing what it was.
class FinishDigestTest : public ::testing::Test {
 protected:
  void SetUp() override { maxLength_ = digest::MaxDigestLength(); }
  void TearDown() override {
    SetKeepQueryText(true);
    SetQueryDigestFlags(0);
    digest::SetMaxDigestLength(maxLength_);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
  }
  int64_t maxLength_ = 0;
};

// What the decoder makes of a statement: its digest through a separate copy, then the kept
// text from the statement. Null when it has no digest (the decoder sends no event).
std::shared_ptr<QueryEvent> Decoded(const std::string& statement) {
  // Also collects the comments that KeptText needs below. The settings are not passed in, so this
  // must run under the same ones as the FinishDigests call it is compared with.
  const StatementDigest d = DigestStatement(statement);
  if (d.digest.empty()) return nullptr;
  auto w = std::make_shared<QueryEvent>();
  w->digest = d.digest;
  w->query = d.id;
  w->verb = d.verb;
  w->tags = d.tags;
  w->truncated = d.truncated;
  KeptText(statement, d.comments, &w->text, &w->textEmptyReason);
  return w;
}

TEST_F(FinishDigestTest, BatchGivesTheDecodersEventsUnderEverySetting) {
  // Two of the nine have no digest, the blank one and the lone comment. The rest bring passwords,
  // comments before and after, a 6000-byte literal, a SELECT longer than the limit of 48 used
  // below, and two statements in one text.
  const std::vector<std::string> statements = {
      "SELECT * FROM ks.t WHERE k = 1",
      "   ",
      "CREATE ROLE bob WITH PASSWORD = 'secret' AND LOGIN = true",
      "/* app=shop, user=bob */ SELECT a FROM t WHERE b IN (1, 2, 3) /* tail */",
      "ALTER USER alice WITH PASSWORD 'x''y' /* note=z */",
      "INSERT INTO t (a) VALUES ('" + std::string(6000, 'x') + "')",
      "-- nothing but a comment",
      "SELECT a, b, c, d, e, f, g, h, i, j, k, l, m, n FROM some_keyspace.some_table WHERE k = 'v'",
      "UPDATE t SET v = 2 WHERE k = 1; DELETE FROM t WHERE k = 3",
  };
  struct Setting {
    const char* name;
    bool keep;
    uint32_t flags;
    const char* pattern;
    int64_t maxLength;
  };
  const Setting settings[] = {
      {"plain", true, 0, "", digest::kMaxDigestLengthCap},
      {"texts not kept, tags and comments", false,
       digest::kDigestTagNames | digest::kDigestTagValues | digest::kCollectComments, "",
       digest::kMaxDigestLengthCap},
      {"whole comments", true, digest::kDigestTagNames | digest::kCollectComments, "*", 48},
      {"comment pattern", true, digest::kCollectComments | digest::kTruncateMultiStmt, "app=\\w+", 2048},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    SetKeepQueryText(s.keep);
    SetQueryDigestFlags(s.flags);
    digest::SetMaxDigestLength(s.maxLength);
    ASSERT_TRUE(query::SetCommentPattern(s.pattern).ok());
    // Twice over pooled events, the second time in reverse order: what an event's strings held
    // before leaves nothing behind.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::string> order = statements;
      if (round == 1) std::reverse(order.begin(), order.end());
      std::vector<query::EventPtr> batch;
      std::vector<std::shared_ptr<const QueryEvent>> want;
      batch.push_back(nullptr);
      want.push_back(nullptr);
      // An event without digestPending. It goes into both lists as the same pointer, so it must
      // come back as the same object in its place, behind the null that stays too.
      auto done = NewQueryEvent();
      done->query = 99;
      done->digest = "kept as it is";
      done->text = "SELECT 1";
      batch.push_back(done);
      want.push_back(done);
      for (const std::string& st : order) {
        auto e = NewQueryEvent();
        e->text = st;
        e->digestPending = true;
        batch.push_back(e);
        if (auto w = Decoded(st)) want.push_back(w);
      }
      // Checks the test's own lists first: 1 null, 1 finished event and 9 statements make 11 in
      // the batch, of which 9 are expected back.
      ASSERT_EQ(want.size(), batch.size() - 2) << "the blank and the comment-only statements are dropped";
      FinishDigests(batch);
      // FinishDigests shrinks the vector in place and keeps the order, so after this check an
      // index means the same statement in both lists.
      ASSERT_EQ(batch.size(), want.size());
      EXPECT_EQ(batch[0], nullptr);
      EXPECT_EQ(batch[1], done);
      for (size_t i = 1; i < batch.size(); ++i) {
        SCOPED_TRACE(i);
        auto g = std::dynamic_pointer_cast<const QueryEvent>(batch[i]);
        ASSERT_TRUE(g);
        EXPECT_FALSE(g->digestPending);
        EXPECT_EQ(g->digest, want[i]->digest);
        EXPECT_EQ(g->query, want[i]->query);
        EXPECT_EQ(g->verb, want[i]->verb);
        EXPECT_EQ(g->tags, want[i]->tags);
        EXPECT_EQ(g->truncated, want[i]->truncated);
        EXPECT_EQ(g->text, want[i]->text);
        EXPECT_EQ(g->textEmptyReason, want[i]->textEmptyReason);
      }
    }
  }
}

// Executions left to the reader keep their place in a batch among QUERY events, blank ones
// dropped around them, and get their text, verb and database from their statement.
TEST_F(FinishDigestTest, BatchWithExecutions) {
  // A prepared statement as its executions see it. partsLen holds the lengths of the text around
  // the markers: 26 bytes up to the first ?, 9 for " AND b = " and 0 after the last; with the two
  // markers that is the whole text of 37. 0x0009 and 0x000D are the CQL type ids of int and
  // varchar, which is why 42 comes out bare and 'hi' in quotes.
  auto stmt = std::make_shared<prepStmt>();
  stmt->queryID = 7;
  stmt->verb = "select";
  stmt->db = "ks";
  stmt->text = "SELECT * FROM t WHERE a = ? AND b = ?";
  stmt->partsLen = {26, 9, 0};
  stmt->fields = {0x0009, 0x000D};
  stmt->validText = true;
  // v4 parameters: consistency, flags (values), two [bytes].
  const std::vector<uint8_t> params = {0, 1, 1, 0, 2, 0, 0, 0, 4, 0, 0, 0, 42, 0, 0, 0, 2, 'h', 'i'};
  // Carries no text or verb, just the statement and the raw parameters, with execVersion for their
  // protocol version.
  auto execution = [&](std::vector<uint8_t> p) {
    auto e = NewQueryEvent();
    e->query = stmt->queryID;
    e->execStmt = stmt;
    e->execParams = std::move(p);
    e->execVersion = 4;
    e->digestPending = true;
    return e;
  };
  auto query = [](const std::string& text) {
    auto e = NewQueryEvent();
    e->text = text;
    e->digestPending = true;
    return e;
  };
  // The second execution announces two values but ends right after the first one's length of 4, so
  // reading it runs out of bytes.
  std::vector<query::EventPtr> batch = {query("  "), execution(params), query("SELECT 1 FROM x"),
                                        execution({0, 1, 1, 0, 2, 0, 0, 0, 4}), query("-- only")};
  FinishDigests(batch);
  ASSERT_EQ(batch.size(), 3u);
  const auto& a = static_cast<const QueryEvent&>(*batch[0]);
  const auto& q = static_cast<const QueryEvent&>(*batch[1]);
  const auto& b = static_cast<const QueryEvent&>(*batch[2]);
  EXPECT_EQ(a.text, "SELECT * FROM t WHERE a = 42 AND b = 'hi'");
  EXPECT_EQ(b.text, stmt->text) << "values past the end: the statement as prepared";
  for (const QueryEvent* e : {&a, &b}) {
    EXPECT_FALSE(e->digestPending);
    EXPECT_FALSE(e->execStmt);
    EXPECT_EQ(e->verb, "select");
    EXPECT_EQ(e->db, "ks");
    EXPECT_EQ(e->query, 7u);
    // An execution has no digest and is still kept, so an empty digest must not be the reason to
    // drop an event of this kind.
    EXPECT_TRUE(e->digest.empty());
  }
  EXPECT_EQ(q.digest, DigestStatement("SELECT 1 FROM x").digest);
  // The batch still holds its events here, so a count of 1 shows that finishing let go of the
  // statement, not that the events were destroyed.
  EXPECT_EQ(stmt.use_count(), 1) << "finished executions hold no statement";
}

TEST_F(FinishDigestTest, SingleEventAndPasswordMasking) {
  auto e = NewQueryEvent();
  e->text = "CREATE USER u WITH PASSWORD 'p4ss' SUPERUSER";
  e->digestPending = true;
  ASSERT_TRUE(FinishDigest(*e));
  EXPECT_FALSE(e->digestPending);
  EXPECT_EQ(e->text, "CREATE USER u WITH PASSWORD ******* SUPERUSER");
  EXPECT_EQ(e->textEmptyReason, "");
  // The id must equal that of the unmasked statement, so masking the kept text must not change
  // what gets digested.
  EXPECT_EQ(e->query, DigestStatement("CREATE USER u WITH PASSWORD 'p4ss' SUPERUSER").id);
  EXPECT_TRUE(FinishDigest(*e)) << "a finished event is left alone";
  EXPECT_EQ(e->text, "CREATE USER u WITH PASSWORD ******* SUPERUSER");

  auto blank = NewQueryEvent();
  blank->text = "\t\n";
  blank->digestPending = true;
  // False tells the caller to drop the event: a blank statement has no digest.
  EXPECT_FALSE(FinishDigest(*blank));
  EXPECT_TRUE(blank->digest.empty());
}

}  // namespace
}  // namespace qz::cstar
