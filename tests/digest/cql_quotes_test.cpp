// Quoted text in CQL: a backslash is an ordinary byte, so a quote ends a literal unless it is
// doubled (other dialects keep backslash escapes), and the value after PASSWORD is one literal
// however it is quoted. Each case goes through the CQL token loop and the general dispatch, which
// must give the same digest.
#include <gtest/gtest.h>

#include <string>

#include "digest/digest.h"
#include "digest_fixture.h"

namespace qz::digest {
namespace {

using testing::DigestByBothLoops;

class CqlQuotes : public testing::DigestSettingsTest {
 protected:
  void TearDown() override {
    detail::UseGeneralLoop(false);
    testing::DigestSettingsTest::TearDown();
  }
};

struct Case {
  std::string text;
  uint32_t flags;
  std::string digest;
};

TEST_F(CqlQuotes, BackslashBeforeQuoteEndsTheLiteral) {
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = 'x\\' AND b = 'secret1'", kCstar,
       "select * from t where a=? and b=?"},
      {"SELECT * FROM t WHERE a IN ('p\\', 'secret4', 'q')", kCstar,
       "select * from t where a in (?)"},
      {"CREATE ROLE r1 WITH PASSWORD = 'a\\''hunter1' AND LOGIN = true", kCstar,
       "create role r? with password=? and login=?"},
      {"UPDATE t SET p = 'C:\\temp\\' WHERE k = 1", kCstar, "update t set p=? where k=?"},
      {"INSERT INTO t (k, p) VALUES (1, 'C:\\temp\\') IF NOT EXISTS", kCstar,
       "insert into t (k, p) values (?) if not exists"},
      {"SELECT * FROM t WHERE (a, b) IN (('x\\', 1), ('secret2', 2)) AND c = 3", kCstar,
       "select * from t where (a, b) in ((?, ?)) and c=?"},
      {"SELECT * FROM t WHERE a = x'0f\\' AND b = 'secret3'", kCstar,
       "select * from t where a=? and b=?"},
      // A long literal, past the sixteen-byte reads.
      {"SELECT * FROM t WHERE a = 'abcdefghijklmnopqrstuvwxyz\\' AND b = 'secret5'", kCstar,
       "select * from t where a=? and b=?"},
      // Doubled quotes and even backslash runs read as before.
      {"SELECT * FROM t WHERE a = 'it''s\\' AND b = 1", kCstar, "select * from t where a=? and b=?"},
      {"SELECT * FROM t WHERE a = 'x\\\\' AND b = 1", kCstar, "select * from t where a=? and b=?"},
      // Other dialects: an odd backslash run still escapes the quote.
      {"SELECT * FROM t WHERE a = 'x\\' AND b = 1", kMysql, "select * from t where a=?"},
      {"SELECT * FROM t WHERE a = 'x\\' AND b = 1", kPgsql, "select * from t where a=?"},
      {"SELECT * FROM t WHERE a = 'x\\' AND b = 1", 0, "select * from t where a=?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DigestByBothLoops(c.text, c.flags), c.digest);
    // Also when the length limit cuts the text inside the literal that follows.
    SetMaxDigestLength(static_cast<int64_t>(c.text.size()) - 3);
    const std::string cut = DigestByBothLoops(c.text, c.flags);
    SetMaxDigestLength(kMaxDigestLengthCap);
    if (c.flags & kCstar) {
      EXPECT_EQ(cut.find("secret"), std::string::npos) << cut;
      EXPECT_EQ(cut.find("hunter"), std::string::npos) << cut;
    }
  }
}

TEST_F(CqlQuotes, PasswordValueIsOneLiteral) {
  const Case cases[] = {
      {"ALTER ROLE r WITH PASSWORD \"hunter2\"", kCstar, "alter role r with password ?"},
      {"ALTER ROLE r WITH PASSWORD = \"hunter2\" AND LOGIN = true", kCstar,
       "alter role r with password=? and login=?"},
      {"ALTER ROLE r WITH PASSWORD=\"hunter2\"", kCstar, "alter role r with password=?"},
      {"alter user u with password\"hunter2\" superuser", kCstar,
       "alter user u with password? superuser"},
      {"CREATE ROLE r WITH PassWord\t=\n  \"hun\"\"ter2\" AND LOGIN = true", kCstar,
       "create role r with password=? and login=?"},
      {"CREATE ROLE r WITH PASSWORD\xA0\"hunter2\"", kCstar, "create role r with password ?"},
      {"CREATE ROLE r WITH HASHED PASSWORD \"$2a$10$hunter2\"", kCstar,
       "create role r with hashed password ?"},
      // A backslash before the closing quote: the value runs to the end of the statement.
      {"CREATE ROLE r WITH PASSWORD \"C:\\hunter\\\" AND LOGIN = true; SELECT 1", kCstar,
       "create role r with password ?; select ?"},
      {"CREATE ROLE r WITH PASSWORD \"hunter2", kCstar, "create role r with password ?"},
      {"CREATE ROLE r WITH PASSWORD /* c */ \"hunter2\"", kCstar, "create role r with password ?"},
      {"ALTER ROLE r WITH PASSWORD \"hunter2\"", kCstar | kAnsiQuotes,
       "alter role r with password ?"},
      {"ALTER ROLE r WITH PASSWORD \"hunter2\"", kCstar | kStripWhereConditionsAlways,
       "alter role r with password ?"},
      // Already literals.
      {"ALTER ROLE r WITH PASSWORD 'hunter2'", kCstar, "alter role r with password ?"},
      {"ALTER ROLE r WITH PASSWORD = $$hunter 2$$", kCstar, "alter role r with password=?"},
      {"ALTER ROLE r WITH PASSWORD ?", kCstar, "alter role r with password ?"},
      {"ALTER ROLE r WITH PASSWORD = ?", kCstar, "alter role r with password=?"},
      // With a backslash before the closing quote of the literal before.
      {"CREATE ROLE r1 WITH LOGIN = 'a\\' AND PASSWORD = \"hunter3\"", kCstar,
       "create role r? with login=? and password=?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string d = DigestByBothLoops(c.text, c.flags);
    EXPECT_EQ(d, c.digest);
    EXPECT_EQ(d.find("hunter"), std::string::npos);
  }
}

// PASSWORD that no value follows, and double-quoted names elsewhere, keep their digests.
TEST_F(CqlQuotes, NamesStayNames) {
  const Case cases[] = {
      {"SELECT password FROM t", kCstar, "select password from t"},
      {"SELECT password, \"Name\" FROM t WHERE password = 'x'", kCstar,
       "select password, \"name\" from t where password=?"},
      {"CREATE TABLE password (k int PRIMARY KEY, \"V\" text)", kCstar,
       "create table password (k int primary key, \"v\" text)"},
      {"CREATE ROLE \"password\" WITH LOGIN = true", kCstar,
       "create role \"password\" with login=?"},
      {"SELECT \"password\" \"Alias\" FROM t", kCstar, "select \"password\" \"alias\" from t"},
      {"SELECT my_password \"Col\" FROM t", kCstar, "select my_password \"col\" from t"},
      {"SELECT passwords \"Col\" FROM t", kCstar, "select passwords \"col\" from t"},
      {"SELECT xpassword \"Col\" FROM t", kCstar, "select xpassword \"col\" from t"},
      {"SELECT password1 \"Col\" FROM t", kCstar, "select password? \"col\" from t"},
      {"SELECT \"Name\" FROM t", kCstar, "select \"name\" from t"},
      {"SELECT \"user password\", \"x\" FROM t", kCstar, "select \"user password\", \"x\" from t"},
      {"SELECT \"a\" \"password\" \"x\" FROM t", kCstar, "select \"a\" \"password\" \"x\" from t"},
      // Other dialects.
      {"ALTER ROLE r WITH PASSWORD \"Hunter2\"", 0, "alter role r with password \"hunter?\""},
      {"ALTER ROLE r WITH PASSWORD \"Hunter2\"", kAnsiQuotes,
       "alter role r with password \"hunter?\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DigestByBothLoops(c.text, c.flags), c.digest);
  }
}

// After the mends neither a backslash before a quote nor a double-quoted password lets any part
// of a secret into the digest, whichever token loop reads it and wherever the limit cuts.
TEST_F(CqlQuotes, NoSecretSurvives) {
  const std::string texts[] = {
      "SELECT * FROM t WHERE a = 'x\\' AND b = 'secret1'",
      "SELECT * FROM t WHERE a IN ('p\\', 'secret4', 'q')",
      "CREATE ROLE r1 WITH PASSWORD = 'a\\''hunter1' AND LOGIN = true",
      "ALTER ROLE r WITH PASSWORD \"hunter2\"",
      "ALTER ROLE r WITH PASSWORD = \"hunter2\" AND SUPERUSER = false",
      "CREATE ROLE r WITH LOGIN = 'x\\' AND PASSWORD = \"secret6\"",
  };
  for (const auto& t : texts) {
    for (size_t limit = 0; limit <= t.size(); ++limit) {
      SetMaxDigestLength(limit == t.size() ? kMaxDigestLengthCap : static_cast<int64_t>(limit));
      for (uint32_t flags : {kCstar, kCstar | kDigestTagNames | kTruncateMultiStmt}) {
        const std::string d = DigestByBothLoops(t, flags);
        EXPECT_EQ(d.find("secret"), std::string::npos) << t << " limit " << limit << ": " << d;
        EXPECT_EQ(d.find("hunter"), std::string::npos) << t << " limit " << limit << ": " << d;
      }
    }
  }
}

}  // namespace
}  // namespace qz::digest
