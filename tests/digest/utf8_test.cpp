// Byte 0xA0 in UTF-8 text: the last byte of many characters (U+00E0 is C3 A0, U+4E20 is E4 B8 A0)
// stays with its character; the no-break space C2 A0 is one blank like any whitespace; an 0xA0
// outside any valid character is a blank as before. So the digest of valid UTF-8 is valid UTF-8.
// Each case goes through the CQL token loop and the general dispatch.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "digest/digest.h"
#include "digest_fixture.h"

namespace qz::digest {
namespace {

using testing::DigestByBothLoops;
using testing::DigestCopy;
using testing::IsValidUtf8;

class DigestUtf8 : public testing::DigestSettingsTest {
 protected:
  void TearDown() override {
    detail::UseGeneralLoop(false);
    testing::DigestSettingsTest::TearDown();
  }
};

// Characters whose last byte is 0xA0.
#define A_GRAVE "\xC3\xA0"            // U+00E0
#define CYR_ER "\xD0\xA0"             // U+0420
#define CJK "\xE4\xB8\xA0"            // U+4E20
#define DAGGER "\xE2\x80\xA0"         // U+2020
#define ANGRY "\xF0\x9F\x98\xA0"      // U+1F620
#define NBSP "\xC2\xA0"               // U+00A0, the no-break space

struct Utf8Case {
  std::string text;
  std::string digest;
};

TEST_F(DigestUtf8, CharactersEndingInA0StayWhole) {
  const Utf8Case cases[] = {
      {"SELECT * FROM \"n" A_GRAVE "me\" WHERE x = 1", "select * from \"n" A_GRAVE "me\" where x=?"},
      {"SELECT n" A_GRAVE "me FROM t", "select n" A_GRAVE "me from t"},
      {"SELECT \"" CYR_ER "\xD0\xBE\xD1\x81\xD1\x82\" FROM t",
       "select \"" CYR_ER "\xD0\xBE\xD1\x81\xD1\x82\" from t"},
      {"SELECT \"" CJK "x\", a" CJK " FROM t", "select \"" CJK "x\", a" CJK " from t"},
      {"SELECT a " DAGGER " b FROM t", "select a " DAGGER " b from t"},
      {"SELECT \"" ANGRY ANGRY "\" FROM t", "select \"" ANGRY ANGRY "\" from t"},
      {CJK " SELECT 1", CJK " select ?"},
      {A_GRAVE, A_GRAVE},
      {ANGRY "x", ANGRY "x"},
      {"SELECT * FROM t WHERE a = " ANGRY, "select * from t where a=" ANGRY},
      {"SELECT * FROM t WHERE " A_GRAVE "=1", "select * from t where " A_GRAVE "=?"},
      {"SELECT * FROM t WHERE x IN (" A_GRAVE ", 1)", "select * from t where x in (" A_GRAVE ", ?)"},
      // Skipped after a VALUES group: no blank is made of its last byte.
      {"INSERT INTO t (a) VALUES (1) " CJK "x", "insert into t (a) values (?)x"},
      {"SELECT 1 /* c " A_GRAVE " */ FROM \"" CJK "\"", "select ? from \"" CJK "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const std::string d = DigestByBothLoops(c.text, kCstar);
    EXPECT_EQ(d, c.digest);
    EXPECT_TRUE(IsValidUtf8(d));
  }
}

TEST_F(DigestUtf8, NoBreakSpaceIsOneBlank) {
  const Utf8Case cases[] = {
      {"SELECT" NBSP "*" NBSP "FROM" NBSP "t WHERE" NBSP NBSP "a" NBSP "=" NBSP "1",
       "select * from t where a=?"},
      {NBSP "SELECT 1" NBSP, "select ?"},
      {"SELECT 1 " NBSP " \t" NBSP ", 2", "select ? , ?"},
      {"SELECT a" NBSP " b", "select a b"},
      {"SELECT ks." NBSP "t, ks" NBSP ".u", "select ks.t, ks.u"},
      {"SELECT * FROM t WHERE a = 'x'" NBSP "'y'", "select * from t where a=?"},
      {"SELECT * FROM t WHERE k IN (1," NBSP "2)", "select * from t where k in (?)"},
      {"INSERT INTO t (a) VALUES (" NBSP ")", "insert into t (a) values ()"},
      {"INSERT INTO t (a) VALUES (1)" NBSP "IF NOT EXISTS", "insert into t (a) values (?) if not exists"},
      {"SELECT 1 --" NBSP "note\nFROM t", "select ? from t"},
      {"SELECT 1 /* c */" NBSP "FROM t", "select ? from t"},
      {"ALTER ROLE r WITH PASSWORD" NBSP "=" NBSP "\"hunter2\"", "alter role r with password=?"},
      {"ALTER ROLE r WITH PASSWORD" NBSP "\"hunter2\"", "alter role r with password ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(DigestByBothLoops(c.text, kCstar), c.digest);
  }
  // A tag value ends before a no-break space that ends the comment, as before a blank.
  EXPECT_EQ(testing::TagsText(DigestCopy("SELECT 1 /* app=x" NBSP "*/", kCstar).tags), "app=x");
}

TEST_F(DigestUtf8, A0OutsideACharacterIsABlank) {
  const Utf8Case cases[] = {
      {"SELECT\xA0" "a\xA0" "FROM t", "select a from t"},
      {"ab\xA0\xA0" "cd", "ab cd"},
      {"x \xA0 y", "x y"},
      {"SELECT\xE4\xA0" "a", "select\xE4 a"},          // E4 A0 and then no continuation byte
      {"SELECT \xED\xA0\x80", "select \xED \x80"},     // a surrogate
      {"SELECT \xC0\xA0" "a", "select \xC0 a"},         // overlong
      {"SELECT \xF4\x90\x80\xA0", "select \xF4\x90\x80"},  // above U+10FFFF
      {"SELECT \x80\xA0" "a", "select \x80 a"},         // a continuation byte first
      {"SELECT \xC3\xC3\xA0", "select \xC3\xC3\xA0"},   // a stray lead byte, then a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(DigestByBothLoops(c.text, kCstar), c.digest);
  }
}

// At the length limit a character that ends before the limit stays whole; one that the limit
// cuts keeps its bytes before the limit, as every byte did before.
TEST_F(DigestUtf8, AtTheLengthLimit) {
  struct {
    std::string text;
    int64_t limit;
    std::string digest;
  } cases[] = {
      {"SELECT " CJK " FROM t", 10, "select " CJK},
      {"SELECT " CJK " FROM t", 9, "select"},
      {"SELECT " CJK " FROM t", 8, "select"},
      {"SELECT " A_GRAVE " FROM t", 9, "select " A_GRAVE},
      {"SELECT " A_GRAVE " FROM t", 8, "select"},
      {"SELECT \"" ANGRY "\" FROM t", 12, "select \"" ANGRY},
      {"SELECT \"" ANGRY "\" FROM t", 11, "select \""},
      {"SELECT 1" NBSP "FROM t", 9, "select ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " limit " + std::to_string(c.limit));
    SetMaxDigestLength(c.limit);
    EXPECT_EQ(DigestByBothLoops(c.text, kCstar), c.digest);
    EXPECT_TRUE(DigestCopy(c.text, kCstar).truncated);
  }
}

// A span whose end a column, condition or table rewrite cut away is dropped with it: its text is
// not written at a position that now holds other text (inside a character).
TEST_F(DigestUtf8, StrippedSpansStayOnCharacters) {
  const Utf8Case cases[] = {
      {"SELECT x, extract(year FROM d) ; SELECT a\xC3\xA9 FROM tbl_with_long_name",
       "select <columns>; select a\xC3\xA9 from <tables: tbl_with_long_name>"},
      {"SELECT x, extract(year FROM d) ; SELECT a FROM tbl_with_long_name",
       "select <columns>; select a from <tables: tbl_with_long_name>"},
      {"SELECT extract(year FROM d), bbbbbbbbbbbbbbb FROM tttt WHERE x = 1 ; SELECT " CJK " FROM u",
       "select <columns> from tttt where <conditions>; select " CJK " from <tables: u>"},
      // The condition span starts inside the table span that replaced it.
      {"select;join" ANGRY ANGRY ANGRY ANGRY CJK "where?where" ANGRY ANGRY,
       "select;join <tables: where> where" ANGRY ANGRY},
      // The table or condition span starts in a repeated group that is folded away.
      {"(;where b)(;where b)" CJK CJK CJK CJK CJK CJK CJK CJK CJK CJK CJK CJK CJK CJK,
       "(;where b)" CJK CJK CJK CJK CJK CJK CJK CJK CJK CJK CJK CJK CJK CJK},
      {"(join a select)(join a select)" ANGRY ANGRY ANGRY ANGRY ANGRY ANGRY ANGRY ANGRY,
       "(join a select)" ANGRY ANGRY ANGRY ANGRY ANGRY ANGRY ANGRY ANGRY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const std::string d = DigestByBothLoops(
        c.text, kCstar | kStripSelectColumns | kStripSelectTablesAlways | kStripWhereConditionsAlways);
    EXPECT_EQ(d, c.digest);
    EXPECT_TRUE(IsValidUtf8(d));
  }
}

// Random texts of valid UTF-8, with characters ending in 0xA0 next to every kind of token: the
// digest is valid UTF-8, also when the limit cut it, and both loops agree.
TEST_F(DigestUtf8, ValidTextGivesValidDigest) {
  static const std::string kTokens[] = {
      A_GRAVE, CYR_ER, CJK, DAGGER, ANGRY, NBSP, "\xC3\xA9", "\xC2\xB5", "\xE2\x82\xAC",
      "SELECT", "from", "t1", "x_", "_", "1", "1.5", "1" "\xC2\xB5" "s", "'a'", "'" CJK "'", "\"",
      "\"n" A_GRAVE "\"", "$$" CJK "$$", "(", ")", "in (", "values (", ",", ".", "=", " = ", ";",
      " ", "  ", "\t", "\n", "/* a=" A_GRAVE " */", "/* b=x" NBSP "*/", "-- c\n", "//c\n", "--",
      "PASSWORD", "null", "true", "?", "*", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"};
  std::mt19937 rng(160);
  constexpr uint32_t kFlags[] = {kCstar, kCstar | kTruncateMultiStmt, kCstar | kCollectComments,
                                 kCstar | kStripSelectColumns | kStripWhereConditionsAlways};
  for (int it = 0; it < 6000; ++it) {
    std::string text(rng() % 20, 'p');
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) {
      text += kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))];
      if (rng() % 3 == 0) text += ' ';
    }
    ASSERT_TRUE(IsValidUtf8(text));
    const bool cut = rng() % 4 == 0;
    SetMaxDigestLength(cut ? static_cast<int64_t>(rng() % (text.size() + 1)) : kMaxDigestLengthCap);
    const uint32_t flags = kFlags[rng() % 4];
    const std::string d = DigestByBothLoops(text, flags);
    ASSERT_TRUE(IsValidUtf8(d)) << ::testing::PrintToString(text) << " -> "
                                << ::testing::PrintToString(d) << " limit " << MaxDigestLength();
  }
}

}  // namespace
}  // namespace qz::digest
