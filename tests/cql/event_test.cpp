/*
 * Checks how query durations and the slow flag are worked out, how a statement's comments can
 * replace its text, and how password values are found and masked. Most tests run a table of
 * inputs, with SCOPED_TRACE naming the row that fails. The slow-query threshold and the comment
 * pattern are process-wide settings: a test sets one, calls code that reads it, and sets it again
 * at the end so that later tests start from a known value.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "cql/comment.h"
#include "cql/event.h"
#include "cql/redact.h"
#include "cql/settings.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::T;
using std::chrono::nanoseconds;

// calcDuration has a floor of 1000 ns. A gap of 999 ns, a response stamped 5 ns before its request
// and a default-constructed time on either side come out as 1000, while 1'000'000'001 ns passes
// through without rounding. The duration alone therefore cannot tell a missing response from a
// very fast one.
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
  // The comparison is strict: a duration equal to the threshold is not slow, and one nanosecond
  // more is.
  EXPECT_FALSE(e.SlowQueryFlag());
  e.duration += nanoseconds(1);
  EXPECT_TRUE(e.SlowQueryFlag());
  e.duration = std::chrono::seconds(2);
  EXPECT_TRUE(e.SlowQueryFlag()) << "long queries keep their duration and are slow";
  SetSlowQueryTime(std::chrono::seconds(3));
  EXPECT_FALSE(e.SlowQueryFlag()) << "read at each call";
  // The threshold outlives this test, so it goes back to the 100 ms set at the start.
  SetSlowQueryTime(std::chrono::milliseconds(100));

  EXPECT_TRUE(e.TextIsEmpty());
  e.text = "SELECT secret_column FROM t";
  EXPECT_FALSE(e.TextIsEmpty());
  e.query = 0x4cf73f7d53fb0056;
  e.digest = "select secret_column from t";
  const std::string detail = e.GoString();
  EXPECT_NE(detail.find("0x4cf73f7d53fb0056"), std::string::npos) << detail;
  // The length stands in for the text: 6 + 13 + 4 + 1 characters in four words plus three blanks
  // give 27.
  EXPECT_NE(detail.find("textLen:27"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("SELECT"), std::string::npos) << "no full text in the detailed form";
  EXPECT_FALSE(e.IsBlacklisted());
  EXPECT_EQ(e.ExaminedRows(), 0u);
  EXPECT_TRUE(e.ApplicationName().empty());
  // The upcast to the base makes this a run-time lookup: code that asks for QueryEventInternal
  // through a cast must get null for this event.
  EXPECT_EQ(dynamic_cast<const query::QueryEventInternal*>(static_cast<const query::QueryEvent*>(&e)), nullptr);
}

TEST(CommentRestriction, Table) {
  struct Case {
    const char* pattern;
    std::string text;
    std::string comments;
    // The return value of ApplyCommentsToSample. True means the text was replaced, even by
    // nothing, as with "nomatch". False leaves the text as it was, for an empty pattern or an
    // empty text.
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
  // Switches the replacement off again for the tests that follow in this process.
  ASSERT_TRUE(query::SetCommentPattern("").ok());
}

TEST(RedactPasswords, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A value is masked when the bare word PASSWORD, in any letter case, is followed by an optional
  // "=" and a quoted literal; blanks and comments may lie between. The quotes go too, and the mask
  // is seven asterisks whatever the length. Bind markers such as ? and :pw stay, since they hold
  // no value. A comma or bracket after the word breaks the link, as in SELECT password, 'x'.
  // Quoted "password" is a name and 'PASSWORD' a plain string, so neither starts a match.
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
      {"SELECT password FROM users WHERE password = 'x'", "SELECT password FROM users WHERE password = *******"},
      {"ALTER ROLE r WITH PASSWORD ?", "ALTER ROLE r WITH PASSWORD ?"},
      // Comments before the statement.
      {"-- c\nCREATE ROLE r WITH PASSWORD 'x'", "-- c\nCREATE ROLE r WITH PASSWORD *******"},
      {"// c\n/* d */ alter user u with password 'y'", "// c\n/* d */ alter user u with password *******"},
      {"/* app=x */ SELECT * FROM t WHERE password = 'x'", "/* app=x */ SELECT * FROM t WHERE password = *******"},
      {"/* app */ (CREATE ROLE r WITH PASSWORD 'x')", "/* app */ (CREATE ROLE r WITH PASSWORD *******)"},
      // A comment that never closes is one value to the end: all of it is masked.
      {"/* unterminated CREATE ROLE r WITH PASSWORD 'x'", "*******"},
      // Whatever stands before it.
      {"GRANT r TO s; ALTER ROLE r WITH PASSWORD 'hunter8'", "GRANT r TO s; ALTER ROLE r WITH PASSWORD *******"},
      {"\xEF\xBB\xBF" "ALTER ROLE r WITH PASSWORD 'x'", "\xEF\xBB\xBF" "ALTER ROLE r WITH PASSWORD *******"},
      {"\xC2\xA0" "CREATE USER u WITH PASSWORD 'x'", "\xC2\xA0" "CREATE USER u WITH PASSWORD *******"},
      {"BEGIN BATCH ALTER ROLE a WITH PASSWORD 'x'; ALTER ROLE b WITH password = 'y' AND LOGIN = true; APPLY BATCH",
       "BEGIN BATCH ALTER ROLE a WITH PASSWORD *******; ALTER ROLE b WITH password = ******* AND LOGIN = true; APPLY BATCH"},
      {"UPDATE creds SET password = 'x' WHERE k = 1", "UPDATE creds SET password = ******* WHERE k = 1"},
      {"alter role r with PaSsWoRd = 'x'", "alter role r with PaSsWoRd = *******"},
      // Quotes: doubled inside, a backslash is an ordinary byte, double and dollar quotes.
      {"ALTER ROLE r WITH PASSWORD 'a\\''hunter1'", "ALTER ROLE r WITH PASSWORD *******"},
      // A backslash before the closing quote: masked to the end of the statement.
      {"ALTER ROLE r WITH PASSWORD 'a\\' AND LOGIN = true; SELECT 1", "ALTER ROLE r WITH PASSWORD *******; SELECT 1"},
      {"ALTER ROLE r WITH PASSWORD \"hunter2\" AND LOGIN = true", "ALTER ROLE r WITH PASSWORD ******* AND LOGIN = true"},
      {"ALTER ROLE r WITH PASSWORD \"a\"\"b\"", "ALTER ROLE r WITH PASSWORD *******"},
      {"CREATE ROLE r WITH PASSWORD = $$a'b$$ AND LOGIN = true", "CREATE ROLE r WITH PASSWORD = ******* AND LOGIN = true"},
      {"ALTER ROLE r WITH PASSWORD $$unterminated", "ALTER ROLE r WITH PASSWORD *******"},
      // Blanks of any kind and comments around the "=".
      {"ALTER ROLE r WITH PASSWORD\xE2\x80\x80=\xE3\x80\x80'x'", "ALTER ROLE r WITH PASSWORD\xE2\x80\x80=\xE3\x80\x80*******"},
      {"ALTER ROLE r WITH PASSWORD\xEF\xBB\xBF\xC2\xA0\xE2\x80\x8A'x'",
       "ALTER ROLE r WITH PASSWORD\xEF\xBB\xBF\xC2\xA0\xE2\x80\x8A*******"},
      {"ALTER ROLE r WITH PASSWORD /* c */ = -- d\n 'x' AND LOGIN = true",
       "ALTER ROLE r WITH PASSWORD /* c */ = -- d\n ******* AND LOGIN = true"},
      // Passwords inside comments, each to the comment's end.
      {"SELECT 1 /* PASSWORD 'x' */ FROM t", "SELECT 1 /* PASSWORD ******* */ FROM t"},
      {"SELECT 1 -- it's PASSWORD = 'x\nFROM t", "SELECT 1 -- it's PASSWORD = *******\nFROM t"},
      // Not a PASSWORD value.
      {"ALTER ROLE r WITH PASSWORD = :pw", "ALTER ROLE r WITH PASSWORD = :pw"},
      {"ALTER ROLE r WITH mypassword = 'x' AND password_hash = 'y'",
       "ALTER ROLE r WITH mypassword = 'x' AND password_hash = 'y'"},
      {"SELECT * FROM t WHERE a = 'PASSWORD' AND b = 'x'", "SELECT * FROM t WHERE a = 'PASSWORD' AND b = 'x'"},
      {"SELECT \"password\", 'x' FROM t", "SELECT \"password\", 'x' FROM t"},
      {"SELECT password, 'x' FROM t", "SELECT password, 'x' FROM t"},
      {"INSERT INTO t (password) VALUES ('x')", "INSERT INTO t (password) VALUES ('x')"},
      {"SELECT 'it''s PASSWORD ''x''' FROM t", "SELECT 'it''s PASSWORD ''x''' FROM t"},
      {"PASSWORD", "PASSWORD"},
      {"password =", "password ="},
      {"-", "-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactPasswords(c.in), c.want);
  }
}

// MaskPasswords reports whether it masked something and writes its output just in that case. On
// false a caller must go on with the input text, because out still holds what it held before.
TEST(RedactPasswords, OutputOnlyWhenSomethingIsMasked) {
  std::string out = "kept";
  EXPECT_FALSE(MaskPasswords("SELECT password FROM t", &out));
  EXPECT_FALSE(MaskPasswords("SELECT 1", &out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(MaskPasswords("ALTER ROLE r WITH PASSWORD 'x'", &out));
  EXPECT_EQ(out, "ALTER ROLE r WITH PASSWORD *******");
  std::string text = "ALTER ROLE r WITH PASSWORD 'x' AND LOGIN = true";
  RedactPasswordsInPlace(&text);
  EXPECT_EQ(text, "ALTER ROLE r WITH PASSWORD ******* AND LOGIN = true");
}

TEST(PasswordMarkers, Table) {
  struct Case {
    std::string in;
    // One entry per bind marker in statement order, 1 where the marker is a password's value.
    // Empty when no marker is one, so {} does not mean that the statement has no markers.
    std::vector<uint8_t> want;
  };
  // Markers inside quotes and comments do not count. In the UPDATE row '?' and the ? behind -- are
  // skipped, which leaves two markers and {1, 0}.
  const std::vector<Case> cases = {
      {"ALTER ROLE r WITH PASSWORD = ? AND LOGIN = ?", {1, 0}},
      {"ALTER ROLE r WITH LOGIN = ? AND HASHED PASSWORD ?", {0, 1}},
      {"ALTER ROLE r WITH PASSWORD = :pw", {1}},
      {"ALTER ROLE r WITH PASSWORD /* ? */ = :\"Pw\" AND LOGIN = :login", {1, 0}},
      {"UPDATE t SET password = ? WHERE k = '?' AND j = ? -- ?", {1, 0}},
      {"SELECT password FROM t WHERE a = ?", {}},
      {"SELECT * FROM t WHERE a = ? AND b = ?", {}},
      {"ALTER ROLE r WITH PASSWORD 'x' AND LOGIN = ?", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cqltest::PasswordMarkers(c.in), c.want);
  }
}

// The word search against a plain one, with the word (or a near miss) at every place of texts
// of every length up to past a few of the search's 16-byte steps.
TEST(MentionsPassword, AgreesWithAPlainSearch) {
  // The reference: lower-case a copy and search it. The cast to unsigned char is needed because
  // tolower is undefined for most negative values, and the list has words with bytes such as 0xC1.
  auto plain = [](std::string_view s) {
    std::string low(s);
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low.find("password") != std::string::npos;
  };
  // 0xC1 and 0xD3 are 'A' and 'S' with the top bit set, so a search that drops this bit while
  // folding case would wrongly accept those two words.
  const std::vector<std::string> words = {"password", "PASSWORD", "PassWord", "pAsSwOrD", "passwor",
                                          "assword",  "passw0rd", "p\xC1ssword", "pas\xD3word", "pASSWORd"};
  for (size_t n = 0; n <= 72; ++n) {
    for (const auto& w : words) {
      // Written as a sum because n - w.size() would wrap around for texts shorter than the word.
      for (size_t at = 0; at + w.size() <= n; ++at) {
        std::string s(n, 'x');
        // Puts the word's first and last letters into the filler: p at 0, 15 and 30, D at 5, 10
        // and 20. This also completes some near misses: "assword" placed at 16 follows the p at 15
        // and becomes a real match, so the expected answer is computed and not listed.
        for (size_t k = 0; k < n; k += 5) s[k] = k % 3 == 0 ? 'p' : 'D';
        s.replace(at, w.size(), w);
        EXPECT_EQ(MentionsPassword(s), plain(s)) << n << " " << at << " " << w;
      }
    }
    EXPECT_FALSE(MentionsPassword(std::string(n, 'p')));
  }
}

}  // namespace
}  // namespace qz::cstar
