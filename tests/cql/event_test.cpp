#include <gtest/gtest.h>

#include "cql/comment.h"
#include "cql/event.h"
#include "cql/redact.h"
#include "cql/settings.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::T;
using std::chrono::nanoseconds;

TEST(CalcDuration, FloorAndMeasured) {
  struct Case {
    const char* name;
    core::WallTime req, rsp;
    int64_t want;
  };
  const int64_t base = 1'700'000'000'000'000'000;
  const std::vector<Case> cases = {
      {"exactly 1 s", T(base), T(base + 1'000'000'000), 1'000'000'000},
      {"above 1 s is kept", T(base), T(base + 1'000'000'001), 1'000'000'001},
      {"2 s", T(base), T(base + 2'000'000'000), 2'000'000'000},
      {"exactly 1 us", T(base), T(base + 1000), 1000},
      {"999 ns", T(base), T(base + 999), 1000},
      {"response before request", T(base), T(base - 5), 1000},
      {"no response", T(base), core::WallTime{}, 1000},
      {"no request time", core::WallTime{}, T(base), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calcDuration(c.req, c.rsp).count(), c.want);
  }
}

TEST(QueryEventRecord, Accessors) {
  SetSlowQueryTime(std::chrono::milliseconds(100));
  QueryEvent e;
  e.duration = std::chrono::milliseconds(100);
  EXPECT_FALSE(e.SlowQueryFlag());
  e.duration += nanoseconds(1);
  EXPECT_TRUE(e.SlowQueryFlag());
  e.duration = std::chrono::seconds(2);
  EXPECT_TRUE(e.SlowQueryFlag()) << "long queries keep their duration and are slow";
  SetSlowQueryTime(std::chrono::seconds(3));
  EXPECT_FALSE(e.SlowQueryFlag()) << "read at each call";
  SetSlowQueryTime(std::chrono::milliseconds(100));

  EXPECT_TRUE(e.TextIsEmpty());
  e.text = "SELECT secret_column FROM t";
  EXPECT_FALSE(e.TextIsEmpty());
  e.query = 0x4cf73f7d53fb0056;
  e.digest = "select secret_column from t";
  const std::string detail = e.GoString();
  EXPECT_NE(detail.find("0x4cf73f7d53fb0056"), std::string::npos) << detail;
  EXPECT_NE(detail.find("textLen:27"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("SELECT"), std::string::npos) << "no full text in the detailed form";
  EXPECT_FALSE(e.IsBlacklisted());
  EXPECT_EQ(e.ExaminedRows(), 0u);
  EXPECT_TRUE(e.ApplicationName().empty());
  EXPECT_EQ(dynamic_cast<const query::QueryEventInternal*>(static_cast<const query::QueryEvent*>(&e)), nullptr);
}

TEST(CommentRestriction, Table) {
  struct Case {
    const char* pattern;
    std::string text;
    std::string comments;
    bool applied;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "SELECT 1", "/* a */", false, "SELECT 1"},
      {"*", "SELECT 1", "/* a */ /* b */", true, "/* a */ /* b */"},
      {"*", "", "/* a */", false, ""},
      {"*", "SELECT 1", "", true, ""},
      {"app=\\w+", "SELECT 1", "/* app=web user=x */", true, "/* app=web */"},
      {"/\\* app=\\w+", "SELECT 1", "/* app=web user=x */", true, "/* app=web */"},
      {"/\\*.*?\\*/", "SELECT 1", "/* one */ /* two */", true, "/* one */"},
      {"nomatch", "SELECT 1", "/* app=web */", true, ""},
      {"x*", "SELECT 1", "/* app */", true, ""},  // empty leftmost match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_TRUE(query::SetCommentPattern(c.pattern).ok());
    std::string text = c.text;
    EXPECT_EQ(query::ApplyCommentsToSample(text, c.comments), c.applied);
    EXPECT_EQ(text, c.want);
  }
  ASSERT_TRUE(query::SetCommentPattern("*").ok());
  auto bad = query::SetCommentPattern("(unclosed");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(query::CommentPattern(), "*") << "a bad pattern leaves the setting";
  ASSERT_TRUE(query::SetCommentPattern("").ok());
}

TEST(RedactPasswords, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"CREATE ROLE r WITH PASSWORD = 'p' AND LOGIN = true", "CREATE ROLE r WITH PASSWORD = ******* AND LOGIN = true"},
      {"create user u with password 'it''s'", "create user u with password *******"},
      {"ALTER ROLE r WITH PASSWORD=$$dollar pw$$", "ALTER ROLE r WITH PASSWORD=*******"},
      {"  /* c */ ALTER\n USER u WITH PASSWORD 'x' SUPERUSER", "  /* c */ ALTER\n USER u WITH PASSWORD ******* SUPERUSER"},
      {"CREATE ROLE r WITH PASSWORD = 'unterminated", "CREATE ROLE r WITH PASSWORD = *******"},
      {"CREATE ROLE r WITH HASHED PASSWORD = '$2a$10$abc'", "CREATE ROLE r WITH HASHED PASSWORD = *******"},
      {"CREATE ROLE \"password\" WITH LOGIN = true", "CREATE ROLE \"password\" WITH LOGIN = true"},
      {"CREATE ROLE r WITH OPTIONS = {'password': 'x'}", "CREATE ROLE r WITH OPTIONS = {'password': 'x'}"},
      {"CREATE TABLE password (k int PRIMARY KEY)", "CREATE TABLE password (k int PRIMARY KEY)"},
      {"SELECT password FROM users WHERE password = 'x'", "SELECT password FROM users WHERE password = 'x'"},
      {"ALTER ROLE r WITH PASSWORD ?", "ALTER ROLE r WITH PASSWORD ?"},
      // Comments before the verb, then a verb that cannot hold one.
      {"-- c\nCREATE ROLE r WITH PASSWORD 'x'", "-- c\nCREATE ROLE r WITH PASSWORD *******"},
      {"// c\n/* d */ alter user u with password 'y'", "// c\n/* d */ alter user u with password *******"},
      {"/* app=x */ SELECT * FROM t WHERE password = 'x'", "/* app=x */ SELECT * FROM t WHERE password = 'x'"},
      {"/* app */ (CREATE ROLE r WITH PASSWORD 'x')", "/* app */ (CREATE ROLE r WITH PASSWORD 'x')"},
      {"/* unterminated CREATE ROLE r WITH PASSWORD 'x'", "/* unterminated CREATE ROLE r WITH PASSWORD 'x'"},
      {"-", "-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactPasswords(c.in), c.want);
  }
}

}  // namespace
}  // namespace qz::cstar
