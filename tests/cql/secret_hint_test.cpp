// The digest's word that a text holds no PASSWORD value (DigestResult::no_secrets), which lets the
// kept text skip the mask's own search: it may be false for a text without one, never true for a
// text with one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cql/digesting.h"
#include "cql/redact.h"
#include "cql/settings.h"
#include "digest/digest.h"
#include "digest/passwords.h"
#include "textgen.h"

namespace qz::cstar {
namespace {

using digest::SqlDigestFlags;

bool Hint(const std::string& text, uint32_t flags = digest::kCstar) {
  std::string work = text;
  return digest::Digest(work, SqlDigestFlags{flags}).no_secrets;
}

bool FindsNothing(const std::string& text) {
  std::vector<digest::SecretSpan> spans;
  digest::FindPasswords(text, &spans);
  return spans.empty();
}

// The settings a test changes, put back when it ends.
class SecretHintTest : public ::testing::Test {
 protected:
  void TearDown() override {
    digest::SetMaxDigestLength(digest::kMaxDigestLengthCap);
    digest::SetCollapsibleIdPrefix({});
    digest::detail::UseGeneralLoop(false);
  }
};

TEST_F(SecretHintTest, TextsTheReadingMightFindSomethingInGiveNoHint) {
  struct Row {
    const char* what;
    const char* text;
    uint32_t flags;
  };
  constexpr uint32_t kC = digest::kCstar;
  const Row rows[] = {
      {"keyword", "ALTER ROLE r WITH PASSWORD = 'v'", kC},
      {"keyword after a comment", "ALTER ROLE r WITH/**/PASSWORD 'v'", kC},
      {"keyword in an IN list", "SELECT a FROM t WHERE k IN (password 'v')", kC},
      {"keyword in a VALUES row", "INSERT INTO t (a) VALUES (password 'v')", kC},
      {"keyword after a long run in a row", "INSERT INTO t (a, b) VALUES (12345678901234567890, password 'v')", kC},
      {"keyword in a later row", "INSERT INTO t (a) VALUES (1), (0x0102030405060708090a0b0c PassWord 'v')", kC},
      {"keyword between rows", "INSERT INTO t (a) VALUES (1), password 'v'", kC},
      {"keyword in a dropped tuple", "SELECT a FROM t WHERE (a, b) IN ((1, 2), (password 'v'))", kC},
      {"block comment credential", "SELECT a FROM t /* pwd=v */", kC},
      {"block comment password", "SELECT a FROM t /* app=web password: v */", kC},
      {"kept block comment credential", "SELECT a FROM t /* secret=v */", kC | digest::kCollectComments},
      {"line comment credential", "SELECT a FROM t -- token: v", kC},
      {"slash line comment credential", "SELECT a FROM t // Credential=v\nWHERE k = 1", kC},
      {"line comment in an IN list", "SELECT a FROM t WHERE k IN (1 -- secret=v\n, 2)", kC},
      {"line comment in a VALUES row", "INSERT INTO t (a, b) VALUES (1 // passwd=v\n, 2)", kC},
      {"block comment in a VALUES row", "INSERT INTO t (a) VALUES (/* pwd=v */ 1)", kC},
      {"unclosed quote", "SELECT a FROM t WHERE k = 'abc", kC},
      {"unclosed quote after a doubled one", "SELECT a FROM t WHERE k = 'it''", kC},
      {"unclosed name", "SELECT \"a FROM t", kC},
      {"unclosed $$ text", "SELECT $$a FROM t", kC},
      {"unclosed comment", "SELECT a FROM t /* app=web", kC},
      {"comment mark ending the text", "SELECT a FROM t /*", kC},
      {"unclosed quote in an IN list", "SELECT a FROM t WHERE k IN ('abc", kC},
      {"unclosed quote in a VALUES row", "INSERT INTO t (a) VALUES ('abc", kC},
      {"unclosed name in a VALUES row", "INSERT INTO t (a) VALUES (\"abc", kC},
      {"unclosed $$ in a VALUES row", "INSERT INTO t (a) VALUES ($$abc", kC},
      {"comment after an exponent sign", "SELECT a FROM t WHERE k = 1e-- pwd=v\n", kC},
      {"comment after an exponent sign in a list", "SELECT a FROM t WHERE k IN (1e-- pwd=v\n)", kC},
      {"unclosed bind name", "SELECT a FROM t WHERE k = :\"abc", kC},
      {"mysql dialect", "SELECT a FROM t", kC | digest::kMysql},
      {"pgsql dialect", "SELECT a FROM t", kC | digest::kPgsql},
      {"ansi quotes", "SELECT a FROM t", kC | digest::kAnsiQuotes},
      {"not CQL", "SELECT a FROM t", 0},
      {"stripping", "SELECT a FROM t", kC | digest::kStripSelectColumns},
      {"statement cut", "SELECT a FROM t; SELECT b FROM u", kC | digest::kTruncateMultiStmt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(Hint(row.text, row.flags));
  }
  // A text cut by the length limit is not read to its end.
  digest::SetMaxDigestLength(10);
  EXPECT_FALSE(Hint("SELECT a FROM t WHERE k = 1"));
  EXPECT_TRUE(Hint("SELECT a", digest::kCstar | digest::kNoLengthLimit) && Hint("SELECT a"));
  EXPECT_TRUE(Hint("SELECT a FROM t WHERE k = 1", digest::kCstar | digest::kNoLengthLimit));
  // A prefix that takes more than a word might hide a comment from the pass.
  digest::SetMaxDigestLength(digest::kMaxDigestLengthCap);
  digest::SetCollapsibleIdPrefix({"tmp_"});
  EXPECT_TRUE(Hint("SELECT a FROM tmp_x1 WHERE k = 1"));
  digest::SetCollapsibleIdPrefix({"a /"});
  EXPECT_FALSE(Hint("SELECT a /* x */ FROM t"));
}

TEST_F(SecretHintTest, TextsWithoutAValueGetTheHint) {
  // What the kept texts usually are: each must keep the hint, or the mask's search comes back.
  const char* const texts[] = {
      "",
      "SELECT a, b FROM ks.t WHERE k = 'abc' AND c = 1",
      "SELECT a FROM t WHERE k = 'it''s'",
      "SELECT a FROM t WHERE k = 'a' 'b'",
      "SELECT v FROM t WHERE k = 1 /* app=web user=42 */",
      "SELECT v FROM t /* app=Billing-Service route=/checkout */ WHERE k IN (1, 2, 'x')",
      "INSERT INTO ks.t (a, b, c) VALUES (1, 'two', $$three$$) USING TTL 10",
      "UPDATE t SET \"Name\" = 'x' WHERE k = ? -- a note\n",
      "SELECT password_hash FROM users WHERE id = 1",
      "SELECT a FROM t WHERE k IN (SELECT b FROM u WHERE c = 'x')",
      "SELECT a FROM t WHERE (a, b) IN ((1, 2), (3, 4))",
      "SELECT 'PASSWORD' FROM t",
      "SELECT password FROM t",  // the keyword before a word has no value
      "SELECT a FROM t WHERE k = 1e-3 -- note\n",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    for (bool general : {false, true}) {
      digest::detail::UseGeneralLoop(general);
      EXPECT_TRUE(Hint(t, digest::kCstar | digest::kCollectComments | digest::kDigestTagValues));
    }
  }
}

// Pieces that meet the places where readings of CQL may part: comment marks glued to numbers,
// operators and words, quotes, names, $$ texts, markers, credential names and the keyword.
const char* const kPieces[] = {
    " ", "  ", "\n", "\r", "\t", "\xC2\xA0", "\xE2\x80\x80", "'", "''", "\"", "$$", "$", "--", "//", "/*",
    "*/", "-", "/", "*", "(", ")", ",", ";", "=", ":", "?", ":\"", ".", "_", "1", "1e", "1e-", "1e+", "0x",
    "2.", ".5", "P1D", "PT", "NaN", "-1", "e", "a", "x", "k", "IN", "IN (", "VALUES (", "VALUE (", "FIELD (",
    "SELECT", "(SELECT", "FROM", "WHERE", "AND", "pwd", "pwd=v", "secret", "token: v", "Credential", "passwd",
    "password", "PASSWORD", "PassWord", "passw", "app=web", "\\", "'v'", "\"v\"", "$$v$$", "user=42",
    "12345678-1234-1234-1234-123456789012", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "\xC3\xA9", "\x7F",
};

std::string Soup(std::mt19937& rng) {
  std::string s;
  const int n = 1 + static_cast<int>(rng() % 24);
  for (int k = 0; k < n; ++k) s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
  return s;
}

// Wherever the hint is set the reading finds nothing, and the kept text built with it is the
// one built without it; over generated statements (their prefixes too, which leave quotes and
// comments open) and over soups of pieces, by both token loops, with and without prefixes.
TEST_F(SecretHintTest, HintedTextsHoldNoValue) {
  const uint32_t flag_sets[] = {digest::kCstar, digest::kCstar | digest::kCollectComments |
                                                    digest::kDigestTagNames | digest::kDigestTagValues};
  textgen::Generator gen(7);
  std::mt19937 rng(11);
  size_t hinted = 0, texts = 0;
  auto check = [&](const std::string& text) {
    for (uint32_t flags : flag_sets) {
      for (bool general : {false, true}) {
        digest::detail::UseGeneralLoop(general);
        std::string work = text;
        const digest::DigestResult r = digest::Digest(work, SqlDigestFlags{flags});
        ++texts;
        if (!r.no_secrets) continue;
        ++hinted;
        ASSERT_TRUE(FindsNothing(text)) << ::testing::PrintToString(text) << " flags " << flags;
        std::string with, without, reason;
        KeptText(text, r.comments, &with, &reason, true);
        KeptText(text, r.comments, &without, &reason, false);
        ASSERT_EQ(with, without) << ::testing::PrintToString(text);
      }
    }
  };
  for (int prefixes = 0; prefixes < 2; ++prefixes) {
    digest::SetCollapsibleIdPrefix(prefixes ? std::vector<std::string>{"tmp_", "pass", ""}
                                            : std::vector<std::string>{});
    for (uint32_t k = 0; k < 1500; ++k) {
      const std::string text = gen.Text(k, k * 31 + 5).text;
      check(text);
      check(text.substr(0, rng() % (text.size() + 1)));
      check(Soup(rng));
      // A soup inside a statement: in a VALUES row, an IN list, a comment or after a number.
      const std::string soup = Soup(rng);
      check("INSERT INTO t (a, b) VALUES (1, " + soup + ")");
      check("SELECT a FROM t WHERE k IN (1, " + soup + ") AND b = 2");
      check("SELECT a FROM t WHERE (a, b) IN ((1, 2), (" + soup + "))");
      check("SELECT a FROM t /* " + soup + " */ WHERE k = 1e" + soup);
      if (HasFailure()) return;
    }
  }
  // Every two pieces, glued, before a credential or a keyword value, in the places a statement
  // reads them.
  digest::SetCollapsibleIdPrefix({});
  const char* const heads[] = {"SELECT a FROM t WHERE k = ", "SELECT a FROM t WHERE k IN (",
                               "INSERT INTO t (a) VALUES (", "SELECT a FROM t WHERE (a) IN ((1), ("};
  const char* const tails[] = {" pwd=v\n)", " PASSWORD 'v')"};
  for (const char* x : kPieces) {
    for (const char* y : kPieces) {
      for (const char* h : heads) {
        for (const char* t : tails) check(std::string(h) + x + y + t);
      }
      if (HasFailure()) return;
    }
  }
  // The property holds vacuously if nothing is hinted.
  EXPECT_GT(hinted, texts / 10);
}

TEST_F(SecretHintTest, KeptTextsSkipTheSearchOnlyWhenHinted) {
  // The hint is the caller's word: a wrong one would keep the value, so only the digest of the
  // same text may give it; without it the value is masked.
  ASSERT_TRUE(KeepQueryText());
  const std::string text = "ALTER ROLE r WITH PASSWORD = 'v1'";
  std::string kept, reason;
  KeptText(text, "", &kept, &reason);
  EXPECT_EQ(kept, "ALTER ROLE r WITH PASSWORD = *******");
  std::string in_place = text;
  KeepText(&in_place, "", &reason);
  EXPECT_EQ(in_place, kept);
  // The digest of it gives no hint, and a hinted text is kept as it is, by both.
  std::string work = text;
  EXPECT_FALSE(digest::Digest(work, SqlDigestFlags{digest::kCstar}).no_secrets);
  const std::string plain = "SELECT a FROM t WHERE k = 'x'";
  KeptText(plain, "", &kept, &reason, true);
  in_place = plain;
  KeepText(&in_place, "", &reason, true);
  EXPECT_EQ(kept, plain);
  EXPECT_EQ(in_place, plain);
}

}  // namespace
}  // namespace qz::cstar
