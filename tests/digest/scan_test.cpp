// Tag value normalisation, the verb, and the table-list placeholder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/scan.h"

namespace qz::digest::scan {
namespace {

// Checks the byte-level text helpers directly, with no digest run and no process-wide settings, so
// a wrong result points at the helper itself. Three of the four tests loop over a table of inputs
// and exact results and print the input of a failing row. No state passes between rows, so their
// order does not matter.
TEST(DigestValue, PlainAndAggressive) {
  struct {
    const char* in;
    // Also cuts parts that read as digits or hex: "web01" loses "eb01" and becomes "w_", while
    // "ab1" loses just its digit and becomes "ab_".
    bool aggressive;
    const char* out;
  } cases[] = {
      {"Checkout Page!", false, "checkout_page_"},
      {"  x", false, "x"},
      {"a__b", false, "a__b"},
      {"a_ b", false, "a_b"},
      {"!!!", false, ""},
      {"\xC3\xA9t\xC3\xA9", false, "t_"},
      {"checkout", true, "checkout"},
      {"user123", true, "user_"},
      {"web01", true, "w_"},
      {"42", true, ""},
      {"deadbeef", true, ""},
      {"abc", true, "abc"},
      {"app:x2", true, "app_x_"},
      {"Checkout-Page", true, "checkout_"},
      {"", true, ""},
      {"-x", true, ""},
      {"xdeadbeef", true, "x_"},
      {"ab1", true, "ab_"},
      {"a=b", true, "a_b"},
      {"abc-", true, ""},  // h = 0 and the value has 4 bytes
      {"abc-x", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestValue(c.in, c.aggressive), c.out) << c.in << " " << c.aggressive;
  }
}

// After the skipped prefix the verb runs over letters and underscores, so "select1" stops at the
// digit. A leading underscore, or a version comment that never closes, gives an empty verb.
TEST(DigestVerb, SkipsVersionCommentsBlanksAndParens) {
  struct {
    const char* digest;
    const char* verb;
  } cases[] = {
      {"select ?", "select"},
      {"((select ?))", "select"},
      {"/*!? */ update t", "update"},
      {"/*!? update t", ""},
      {"?", ""},
      {"_x", ""},
      {"start_replication ?", "start_replication"},
      {"insert_ ?", "insert_"},
      {"select\x7F", ""},
      {"select1", "select"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string d = c.digest;
    EXPECT_EQ(GetVerb(reinterpret_cast<const uint8_t*>(d.data()), d.size()), c.verb) << d;
  }
}

// "..." goes last and appears once, although "." sorts before letters bytewise. "B" (0x42)
// precedes "z" (0x7A) because case is not folded.
TEST(DigestTablesText, SortedWithDots) {
  EXPECT_EQ(BuildTablesText({"b", "a"}), " <tables: a, b> ");
  EXPECT_EQ(BuildTablesText({"...", "a"}), " <tables: a, ...> ");
  EXPECT_EQ(BuildTablesText({"...", "...", "z", "B"}), " <tables: B, z, ...> ");
  EXPECT_EQ(BuildTablesText({}), " <tables> ");
  EXPECT_EQ(BuildTablesText({"\xC3\xA9", "z"}), " <tables: z, \xC3\xA9> ");  // bytewise
}

TEST(DigestLiterals, ExtentOfQuotedText) {
  struct {
    std::string text;
    uint8_t quote, alt;
    bool doubled;
    // Rows must spell this out despite the default, since len follows it in the positional
    // initialiser.
    bool escapes = true;
    // Bytes from the opening quote to the end of the last joined literal: 'a' 'b' gives 3 + 1 + 3
    // = 7. Blanks with no literal after them are not counted, and an unterminated literal takes
    // the whole text.
    size_t len;
  } cases[] = {
      {"'abc' x", '\'', 0, false, true, 5},
      {"'a' 'b' x", '\'', 0, false, true, 7},
      {"'a' \"b\" x", '\'', '"', false, true, 7},
      {"'a' \"b\" x", '\'', 0, false, true, 3},
      {"'a''b' x", '\'', 0, true, true, 6},
      {"'a\\'b' x", '\'', 0, false, true, 6},
      {"'a\\\\' x", '\'', 0, false, true, 5},
      {"'abc", '\'', 0, false, true, 4},
      {"'", '\'', 0, false, true, 1},
      {"'a'   ", '\'', 0, false, true, 3},
      // Without escapes (CQL) a backslash is an ordinary byte, short and long texts alike.
      {"'a\\'b' x", '\'', 0, false, false, 4},
      {"'a\\\\' x", '\'', 0, false, false, 5},
      {"'C:\\temp\\' AND b = 'secret1'", '\'', 0, false, false, 10},
      {"'a\\''b' x", '\'', 0, false, false, 7},
      {"'abcdefghijklmnopqrstuvwxyz\\' x = 'secret'", '\'', 0, false, false, 29},
      {"'abcdefghijklmnopqrstuvwxyz\\' x = 'secret'", '\'', 0, false, true, 35},
      {"\"a\\\" \"b\" x", '"', 0, false, false, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SkipStringLiteral(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(),
                                c.quote, c.alt, c.doubled, c.escapes),
              c.len)
        << c.text << " escapes " << c.escapes;
    EXPECT_EQ(SkipStringLiteralAt(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(),
                                  c.quote, c.alt, c.doubled, c.escapes),
              c.len)
        << c.text << " escapes " << c.escapes;
  }
}

}  // namespace
}  // namespace qz::digest::scan
