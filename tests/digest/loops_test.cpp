// The CQL loop reads the commonest tokens itself (words with their blanks, commas and dots,
// numbers, UUIDs, literals, operators, parentheses); the general token dispatch reads the same
// texts by the rules. Both must give the same results for every text, option and limit.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest_fixture.h"

namespace qz::digest {
namespace {

using testing::DigestCopy;
using testing::Owned;

class DigestLoops : public testing::DigestSettingsTest {
 protected:
  void TearDown() override {
    detail::UseGeneralLoop(false);
    testing::DigestSettingsTest::TearDown();
  }
};

Owned ByGeneralLoop(const std::string& text, uint32_t flags) {
  detail::UseGeneralLoop(true);
  Owned r = DigestCopy(text, flags);
  detail::UseGeneralLoop(false);
  return r;
}

void ExpectSameResults(const std::string& text, uint32_t flags) {
  const Owned a = DigestCopy(text, flags), b = ByGeneralLoop(text, flags);
  const std::string where = ::testing::PrintToString(text) + " flags " + std::to_string(flags) +
                            " limit " + std::to_string(MaxDigestLength());
  ASSERT_EQ(a.digest, b.digest) << where;
  ASSERT_EQ(a.verb, b.verb) << where;
  ASSERT_EQ(a.tags, b.tags) << where;
  ASSERT_EQ(a.comments, b.comments) << where;
  ASSERT_EQ(a.truncated, b.truncated) << where;
}

constexpr uint32_t kFlagSets[] = {
    kCstar,
    kCstar | kDigestTagNames | kCollectComments,
    kCstar | kDigestTagValues | kNoLengthLimit,
    kCstar | kTruncateMultiStmt,
};

TEST_F(DigestLoops, CorpusUnderEveryLimit) {
  std::ifstream in(QZ_SOURCE_DIR "/tests/digest/data/corpus.cql");
  ASSERT_TRUE(in);
  std::vector<std::string> statements;
  for (std::string line; std::getline(in, line);) statements.push_back(line);
  ASSERT_EQ(statements.size(), 400u);
  std::mt19937 rng(7);
  for (const auto& s : statements) {
    for (uint32_t flags : kFlagSets) {
      SetMaxDigestLength(kMaxDigestLengthCap);
      ExpectSameResults(s, flags);
      // A cut somewhere in the statement, so that tokens straddle the limit.
      SetMaxDigestLength(static_cast<int64_t>(rng() % (s.size() + 1)));
      ExpectSameResults(s, flags);
    }
  }
}

// Token soups of what the CQL loop reads itself, with the shapes around it that stop a run:
// identifiers with underscores, digits and hex letters, words that may be literal keywords or
// CQL constants, words after '(' and blanks before whitespace, at every alignment.
std::string TokenSoup(std::mt19937& rng) {
  static const std::string kTokens[] = {
      "SELECT", "select", "from", "Users_2023", "created_at", "user_id", "user_ab12", "t1", "x_",
      "_", "_ab1", "name", "NaN", "nan", "Infinity", "inf", "IN", "INTO", "P1D", "PT2H", "pt",
      "b", "X", "B'10'", "x'0f'", "null", "isnull", "true", "untrue", "false", "value", "values",
      "field", "e", "E", "1e5", "0x1F", "0X1f", "0b1", "12", "1.5", ".5", "5.", "1h30m", "1\xC2\xB5s",
      "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "12345678-1234-1234-1234-123456789012",
      "deadbeef-dead-beef-dead-beefdeadbeef", "abcdefgh-", "'a'", "'it''s'", "'a\\'b'", "'a' 'b'",
      "'", "\"q\"", "$$x$$", "=", " = ", "<", ">=", "!=", "!", ":=", ":", "(", ")", "( ", " )",
      "in (", "values (", "(select ", ",", ", ", ".", " . ", ";", " ", " ", " ", "  ", "\t", "\n",
      "\xA0", "*", "*/", "/* a=b */", "/* app=Web-01 route=/v1/x */", "//c\n", "-- c\n", "-",
      "+", "?", "#", "@", "\xC3\xA9", std::string("\0", 1)};
  std::string text(rng() % 20, 'p');  // the rest lands at every alignment
  if (!text.empty()) text += ' ';
  const int n = 1 + static_cast<int>(rng() % 30);
  for (int k = 0; k < n; ++k) {
    text += kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))];
    if (rng() % 3 != 0) text += ' ';
  }
  return text;
}

// IN lists of the elements read by masks and of their near misses, joined as lists are written,
// closed or not, at every alignment and distance from the end of the text.
std::string ListSoup(std::mt19937& rng) {
  static const std::string kElements[] = {
      "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
      "12345678-1234-1234-1234-123456789012", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1",
      "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11a", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11-",
      "a0eebc99x9c0b-4ef8-bb6d-6bb9bd380a11", "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "1",
      "760705", "918.35", "5.", ".5", "1.2.3", "1..2", "1e5", "1E-3", "1h30m", "1\xC2\xB5s",
      "12abc", "-1", "+2", "0", "0x1F", "0X1f", "0b101", "0B1", "0x", "0xg", "0x1Fz",
      "0x1234567890abcdef1", "12345678901234567890", "0b", "0x1.5", "0x1,5", "00", "0.5.",
      "null", "NULL", "true", "True", "false", "FALSE", "nul", "nullx", "truth", "falsey", "fals",
      "falsE1", "tru", "nan", "NaN", "Infinity", "P1D", "select 1",
      "'a'", "''", "'gdejbg fj h'", "'abcdefghijklm'", "'abcdefghijklmn'", "'it''s'", "'a\\'b'",
      "'a\\\\'", "'a' 'b'", "'a'  'b'", "'abcdefghijklmnopqrstuvwxyz'", "'a,b)'", "'x",
      "\"q\"", "$$d$$", "(1, 2)", "/* c */ 1", "?", "name", "\xC3\xA9t\xC3\xA9", "", " "};
  static const char* const kSeps[] = {", ", ",", " , ", " ,", ",  ", ",\n", ")", ") ("};
  std::string text = std::string(rng() % 20, 'p') + (rng() % 2 ? " WHERE k IN (" : " in(");
  const int n = 1 + static_cast<int>(rng() % 12);
  for (int k = 0; k < n; ++k) {
    if (k > 0) text += kSeps[rng() % (k + 1 < n ? 6 : 8)];
    text += kElements[rng() % (sizeof(kElements) / sizeof(kElements[0]))];
  }
  if (rng() % 4 != 0) text += ")";
  if (rng() % 2 != 0) text += " LIMIT 5";
  return text;
}

TEST_F(DigestLoops, TokenSoups) {
  std::mt19937 rng(2024);
  for (int it = 0; it < 6000; ++it) {
    const std::string text = TokenSoup(rng);
    SetMaxDigestLength(rng() % 4 == 0 ? static_cast<int64_t>(rng() % (text.size() + 8))
                                      : kMaxDigestLengthCap);
    ExpectSameResults(text, kFlagSets[rng() % 4]);
  }
  for (int it = 0; it < 4000; ++it) {
    const std::string text = ListSoup(rng);
    SetMaxDigestLength(rng() % 4 == 0 ? static_cast<int64_t>(rng() % (text.size() + 8))
                                      : kMaxDigestLengthCap);
    ExpectSameResults(text, kFlagSets[rng() % 4]);
  }
}

// Quoted texts whose quotes follow backslashes, with doubled quotes and what may follow a
// literal: in CQL a backslash is an ordinary byte in every scan of quoted text. And PASSWORD
// before double-quoted texts and names, where the value is one literal; quoted names that hold
// quotes and comment starts, line comments in their CQL forms, values whose end is unclear.
std::string QuoteSoup(std::mt19937& rng) {
  static const std::string kTokens[] = {
      "'x\\'", "'a\\\\'", "'\\'", "'\\\\\\'", "'C:\\temp\\'", "'a\\''b'", "'it''s\\'", "\\",
      "\\'", "'", "''", "x'0f\\'", "B'1\\'", "\"q\\\"", "\"", "$$a\\$$", "'abcdefghijklmnopqrstu\\'",
      "AND", "b", "secret", "=", " = ", ",", ", ", "(", ")", "((", "), (", "IN (", "in(", "VALUES (",
      "WHERE", "(a, b) IN ((", "/* a=b */", " ", "  ", "\n", "PASSWORD", "password", "Password=",
      "HASHED PASSWORD", "my_password", "\"hunter\"", "\"a\"\"b\"", "\"user password\"", "?",
      "\"password\"", "\t", "-- c\n",
      // CQL lexing: names hold quotes and comment starts, "--" needs no blank, CR ends a comment.
      "\"o'brien\"", "\"it's\"", "\"a--b\"", "\"c/*d\"", "\"$$e\"", "\"\"", "--don't\n", "--x\r", "--x",
      "// it's\r", "\r", "'x\\'pw'", "'a' 'b'", "'a' \"b\"", "\xE3\x80\x80", "\x7f", "\x01",
      "/* password='pw' */", "/* password=pw app=x */", "/* 'it */", "PASSWORD\xEF\xBB\xBF"};
  std::string text(rng() % 20, 'p');
  if (!text.empty()) text += ' ';
  const int n = 1 + static_cast<int>(rng() % 24);
  for (int k = 0; k < n; ++k) {
    text += kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))];
    if (rng() % 3 != 0) text += ' ';
  }
  return text;
}

TEST_F(DigestLoops, QuoteSoups) {
  std::mt19937 rng(31);
  for (int it = 0; it < 5000; ++it) {
    const std::string text = QuoteSoup(rng);
    SetMaxDigestLength(rng() % 4 == 0 ? static_cast<int64_t>(rng() % (text.size() + 8))
                                      : kMaxDigestLengthCap);
    ExpectSameResults(text, kFlagSets[rng() % 4]);
  }
}

// UTF-8 around the tokens the CQL loop reads itself: characters that end in 0xA0, the no-break
// space, lone 0xA0 bytes and broken sequences, at every alignment.
std::string Utf8Soup(std::mt19937& rng) {
  static const std::string kTokens[] = {
      "\xC3\xA0", "\xD0\xA0", "\xE4\xB8\xA0", "\xE2\x80\xA0", "\xF0\x9F\x98\xA0", "\xC2\xA0",
      "\xC2\xA0\xC2\xA0", "\xA0", "\xC2", "\xE4\xA0", "\xED\xA0\x80", "\xC0\xA0", "\xF4\x90\x80\xA0",
      "\xC3\xA9", "\xC2\xB5s", "SELECT", "name", "user_id", "t1", "x_", "1", "1h", "'a'", "\"",
      "\"n\xC3\xA0me\"", "(", ")", "in (", "values (", ",", ".", ". ", "=", " = ", "!=", ";", " ",
      "  ", "\t", "/* a=\xC3\xA0 */", "/* b=x\xC2\xA0*/", "--\xC2\xA0" "c\n", "--\xA0" "c\n", "//c\n",
      "PASSWORD", "\"pw\"", "?", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"};
  std::string text(rng() % 20, 'p');
  if (!text.empty()) text += ' ';
  const int n = 1 + static_cast<int>(rng() % 30);
  for (int k = 0; k < n; ++k) {
    text += kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))];
    if (rng() % 3 == 0) text += ' ';
  }
  return text;
}

TEST_F(DigestLoops, Utf8Soups) {
  std::mt19937 rng(41);
  for (int it = 0; it < 5000; ++it) {
    const std::string text = Utf8Soup(rng);
    SetMaxDigestLength(rng() % 4 == 0 ? static_cast<int64_t>(rng() % (text.size() + 8))
                                      : kMaxDigestLengthCap);
    ExpectSameResults(text, kFlagSets[rng() % 4]);
  }
}

// The scans read sixteen bytes at a time where the text has them and take the last sixteen, or
// a byte at a time, near its end. Blanks after a text change none of its results, so a text must
// digest alike with and without them, by either loop: the short tails against the long reads.
// (Without collected comments: an unclosed comment keeps the blanks in its body.)
TEST_F(DigestLoops, TrailingBlanksChangeNothing) {
  std::vector<std::string> texts;
  std::ifstream in(QZ_SOURCE_DIR "/tests/digest/data/corpus.cql");
  ASSERT_TRUE(in);
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  std::mt19937 rng(99);
  for (int it = 0; it < 3000; ++it) texts.push_back(TokenSoup(rng));
  for (int it = 0; it < 1000; ++it) texts.push_back(ListSoup(rng));
  // Short texts that end inside each kind of token.
  for (const char* t : {"INSERT INTO t (a, b) VALUES (1, 'x')", "VALUES (1, 'x'", "x IN (1, 2",
                        "SELECT * FROM t /* app=Web01 */", "a /* app=web01 user=12 */",
                        "select 12345", "a = 0x1F", "a_b_c_d", "p-1", "x /* k=v", "t$$x"}) {
    texts.push_back(t);
  }
  SetMaxDigestLength(kMaxDigestLengthCap);
  constexpr uint32_t kFlags[] = {kCstar, kCstar | kDigestTagNames | kDigestTagValues,
                                 kCstar | kTruncateMultiStmt};
  for (const auto& text : texts) {
    const std::string padded = text + std::string(1 + rng() % 40, ' ');
    for (uint32_t flags : kFlags) {
      for (bool general : {false, true}) {
        detail::UseGeneralLoop(general);
        const Owned a = DigestCopy(text, flags), b = DigestCopy(padded, flags);
        detail::UseGeneralLoop(false);
        const std::string where = ::testing::PrintToString(text) + " flags " +
                                  std::to_string(flags) + (general ? " general" : " cql");
        ASSERT_EQ(a.digest, b.digest) << where;
        ASSERT_EQ(a.verb, b.verb) << where;
        ASSERT_EQ(a.tags, b.tags) << where;
        ASSERT_EQ(a.truncated, b.truncated) << where;
      }
    }
  }
}

}  // namespace
}  // namespace qz::digest
