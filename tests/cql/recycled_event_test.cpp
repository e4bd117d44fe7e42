// Events come from a pool: a recycled event carries nothing of the query it told before.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "cql/comment.h"
#include "cql/event.h"
#include "cql/prepcache.h"
#include "cql/settings.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::Bytes;
using cqltest::Conn;
using cqltest::Frame;
using cqltest::T;

using cqltest::kReq;
using cqltest::kRsp;

Bytes QueryFrame(uint16_t stream, std::string_view text) { return Frame(kReq, 0, stream, opQuery, cqltest::QueryBody(text)); }

TEST(RecycledEvent, EmptyFieldsStayEmpty) {
  SetKeepQueryText(true);
  SetQueryDigestFlags(0);
  ASSERT_TRUE(query::SetCommentPattern("").ok());
  const std::string ks = "shop";
  struct Step {
    const char* name;
    Bytes response;
    std::string db;
    std::string errcode;
  };
  // Each event is let go of before the next is made, so that the pool hands the same one out.
  const std::vector<Step> steps = {
      {"rows of a keyspace", Frame(kRsp, 0, 1, opResult, cqltest::RowsResult(1, &ks)), "shop", ""},
      {"error", Frame(kRsp, 0, 1, opError, cqltest::ErrorBody(0x2200, "bad")), "", "2200"},
      {"void after an error", Frame(kRsp, 0, 1, opResult, cqltest::VoidResult()), "", ""},
      {"rows again", Frame(kRsp, 0, 1, opResult, cqltest::RowsResult(2, &ks)), "shop", ""},
      {"rows without a keyspace", Frame(kRsp, 0, 1, opResult, cqltest::RowsResult(1, nullptr)), "", ""},
  };
  Conn c;
  int64_t at = 1'000;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    c.Request(QueryFrame(1, "SELECT * FROM items"), T(at));
    c.Response(s.response, T(at + 500));
    at += 1'000;
    auto evts = c.Take();
    ASSERT_EQ(evts.size(), 1u);
    EXPECT_EQ(evts[0]->Origin(), "10.1.2.3:40000");
    EXPECT_EQ(evts[0]->User(), "");
    EXPECT_EQ(evts[0]->Database(), s.db);
    EXPECT_EQ(evts[0]->Error(), s.errcode);
    EXPECT_EQ(evts[0]->Action(), "query");
  }
}

// Released on another thread (as the metrics task does), an event lets go of its prepared
// statement at once, and comes out of the pool again with every field zero.
TEST(RecycledEvent, ReleasedOnAnotherThreadComesBackCleared) {
  std::thread owner([] {  // a fresh pool, so that the next event is the one released
    auto stmt = std::make_shared<prepStmt>();
    std::weak_ptr<const prepStmt> stmtRef = stmt;
    auto e = NewQueryEvent();
    const QueryEvent* first = e.get();
    e->query = 7;
    e->origin = "10.0.0.1:5000";
    e->user = "u";
    e->db = "shop";
    e->action = kActionExecute;
    e->verb = "select";
    e->text.assign(500, 's');
    e->digest = "select ?";
    e->errcode = "2200";
    e->timestamp = T(1'000);
    e->duration = core::Duration(5'000);
    e->tags.push_back({"k", "v"});
    e->rowCount = 3;
    e->warnings = 1;
    e->blacklist = true;
    e->truncated = true;
    e->digestPending = true;
    e->execStmt = std::move(stmt);
    e->execParams = {1, 2, 3};
    e->execVersion = 4;
    e->textEmptyReason = "why";
    std::thread releaser([held = std::shared_ptr<const query::QueryEvent>(std::move(e))]() mutable { held.reset(); });
    releaser.join();
    EXPECT_TRUE(stmtRef.expired());

    auto again = NewQueryEvent();
    ASSERT_EQ(again.get(), first);
    EXPECT_EQ(again->GoString(), QueryEvent().GoString());
    EXPECT_TRUE(again->text.empty());
    EXPECT_GE(again->text.capacity(), 500u);  // its buffer is kept
    EXPECT_FALSE(again->digestPending);
    EXPECT_EQ(again->execStmt, nullptr);
    EXPECT_TRUE(again->execParams.empty());
    EXPECT_EQ(again->execVersion, 0);
  });
  owner.join();
}

}  // namespace
}  // namespace qz::cstar
