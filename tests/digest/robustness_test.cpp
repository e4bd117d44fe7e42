// Hostile shapes: deep nesting, long statement chains, and random byte soup.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest_fixture.h"

namespace qz::digest {
namespace {

using testing::DigestCopy;

class DigestRobustness : public testing::DigestSettingsTest {};

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t k = 0; k < n; ++k) out += s;
  return out;
}

TEST_F(DigestRobustness, DeepSubqueriesDoNotExhaustTheStack) {
  const size_t n = 20000;
  const std::string text = "select * from " + Repeat("(select a from ", n) + "t" +
                           Repeat(")", n);
  auto a = DigestCopy(text, kCstar | kNoLengthLimit);
  auto b = DigestCopy(text, kCstar | kNoLengthLimit);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.digest.rfind("select * from (select a from (select a from ", 0), 0u);
  EXPECT_EQ(a.verb, "select");
  // Beyond the nesting bound the words are plain, so nothing is lost.
  EXPECT_EQ(a.digest, text);
}

TEST_F(DigestRobustness, DeepInListSubqueries) {
  const size_t n = 5000;
  const std::string text = "select a from t where b" + Repeat(" in (select b from t where b", n) +
                           " = 1" + Repeat(")", n);
  auto a = DigestCopy(text, kCstar | kNoLengthLimit);
  EXPECT_EQ(a.digest, DigestCopy(text, kCstar | kNoLengthLimit).digest);
  EXPECT_EQ(a.digest.rfind("select a from t where b in (select b from t where b in (", 0), 0u);
  EXPECT_EQ(a.verb, "select");
}

TEST_F(DigestRobustness, DeepOrdinaryGroupsAndStrayParens) {
  const size_t n = 30000;
  const std::string text = "select " + Repeat("(", n) + "1" + Repeat(")", n + 1) + " x";
  auto a = DigestCopy(text, kCstar | kNoLengthLimit);
  EXPECT_EQ(a.digest, "select " + Repeat("(", n) + "?" + Repeat(")", n + 1) + " x");
  // Many sibling groups: repeats fold, distinct ones stay.
  std::string siblings = "select f(1)";
  for (size_t k = 0; k < n; ++k) siblings += ",(" + std::to_string(k % 2) + ")";
  EXPECT_EQ(DigestCopy(siblings, kCstar | kNoLengthLimit).digest, "select f(?),(?)");
}

// The folding of repeated groups looks at a bounded number of group ends per closing
// parenthesis, however the groups nest: the work grows linearly with the text.
TEST_F(DigestRobustness, FoldingWorkIsLinear) {
  // A square-free sequence of three sibling groups: nothing ever folds.
  auto square_free = [](size_t n) {
    std::string out = "select ";
    const char* g[] = {"(a)", "(b)", "(c)"};
    for (size_t k = 0; out.size() < n; ++k) {
      // The differences of the Thue-Morse sequence form a square-free ternary word.
      out += g[(__builtin_popcountll(k + 1) & 1) - (__builtin_popcountll(k) & 1) + 1];
    }
    return out;
  };
  struct Shape {
    const char* name;
    std::function<std::string(size_t)> make;
  } shapes[] = {
      {"nested", [](size_t n) { return "SELECT " + Repeat("(", n / 2) + Repeat(")", n / 2); }},
      {"open 4096 then close",
       [](size_t n) { return "SELECT " + Repeat("(", 4096) + Repeat(")", n - 4096); }},
      {"square-free siblings", square_free},
      {"nested siblings", [](size_t n) { return "select " + Repeat("((a)(b))", n / 8); }},
  };
  for (const auto& s : shapes) {
    uint64_t work[2];
    size_t sizes[2] = {64 << 10, 1 << 20};
    for (int k = 0; k < 2; ++k) {
      const std::string text = s.make(sizes[k]);
      const uint64_t before = detail::FoldVisits();
      auto r = DigestCopy(text, kCstar | kNoLengthLimit);
      work[k] = detail::FoldVisits() - before;
      EXPECT_LE(work[k], 140 * text.size()) << s.name;
      if (s.name == std::string("nested")) {
        EXPECT_EQ(r.digest, "select " + text.substr(7));
      }
    }
    // 16 times the text: at most 16 times the work, with room for rounding.
    EXPECT_LE(work[1], 17 * work[0] + 1000) << s.name << ": " << work[0] << " then " << work[1];
  }
}

// Words, UUIDs and VALUES contents are read sixteen bytes at a time where the buffer allows:
// every distance from the end of the text gives the same digest as the bytewise rules.
TEST_F(DigestRobustness, TokensAtEveryDistanceFromTheEnd) {
  struct Shape {
    std::string head, tail, digest_head, digest_tail;
  } shapes[] = {
      {"SELECT ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ_q", "select ", "abcdefghijklmnopqrstuvwxyz_q"},
      {"select Col_", "ab12 from t", "select col_", "? from t"},
      {"where id = ", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "where id=", "?"},
      {"where id = ", "12345678-1234-1234-1234-123456789012", "where id=", "?"},
      {"insert into t (a) values (", "'x', 0x1f, 1.5, abcdefghijklmnopqrstuvwxyz)", "insert into t (a) values (", "?)"},
      {"x in (", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11, 'b', 3)", "x in (", "?)"},
  };
  for (const auto& s : shapes) {
    for (size_t pad = 0; pad < 40; ++pad) {
      // The padding is a word of its own, so the shape's text lands at every alignment.
      const std::string text = "p" + std::string(pad, 'q') + " " + s.head + s.tail;
      const std::string want = "p" + std::string(pad, 'q') + " " + s.digest_head + s.digest_tail;
      EXPECT_EQ(DigestCopy(text, kCstar).digest, want) << text;
    }
  }
}

TEST_F(DigestRobustness, LongStatementChainWithMultiStatementCut) {
  const std::string text = Repeat("select 1 /* k=v */;", 20000) + " select 2";
  auto a = DigestCopy(text, kCstar | kNoLengthLimit | kTruncateMultiStmt);
  EXPECT_EQ(a.digest, "select ?;...");
  EXPECT_TRUE(a.truncated);
  EXPECT_EQ(a.tags.size(), 20000u);
}

// Random token soup in every dialect: the digest is a prefix of the input's storage, never
// longer than the input, and the same input always gives the same results.
TEST_F(DigestRobustness, RandomInputsKeepTheInvariants) {
  static const std::string kTokens[] = {
      "select", "SELECT", " ", "\t", "\n", "(", ")", "(select ", "in (", "values (", "field(",
      ",", ";", "'", "\"", "`", "$", "$$", "$1", "--", "-- ", "//", "#", "/*", "*/", "/*!40101 ",
      "=", "!=", ":=", "<", ">", ".", "-", "+", "1", "0x1F", "1e5", ".5", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
      "null", "true", "false", "x", "_", "tmp_1", "where", "from", "join", "order", "set",
      "insert", "update", "explain", "start_replication", "array[", "[", "]", "?", "\\",
      "a=b", "\xA0", std::string("\0", 1), "\xC3\xA9", "E'", "N'", "x'", "_utf8'"};
  std::mt19937 rng(12345);
  const uint32_t dialects[] = {0, kCstar, kMysql, kPgsql, kMysql | kAnsiQuotes, kCstar | kAnsiQuotes};
  const uint32_t extras = kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns |
                          kDigestTagNames | kDigestTagValues | kCollectComments |
                          kTruncateMultiStmt | kStripSelectTablesAlways |
                          kStripWhereConditionsAlways | kStripSelectColumnsOnTruncate |
                          kStripWhereConditionsOnTruncate | kStripSelectTablesOnTruncate;
  SetCollapsibleIdPrefix({"tmp_"});
  for (int it = 0; it < 4000; ++it) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))];
    if (rng() % 7 == 0) text.push_back('\0');
    const uint32_t flags = dialects[rng() % 6] | (static_cast<uint32_t>(rng()) & extras);
    SetMaxDigestLength(rng() % 3 == 0 ? static_cast<int64_t>(rng() % 64) : kMaxDigestLengthCap);
    std::vector<uint8_t> buf(text.begin(), text.end());
    DigestResult a = Digest(std::span<uint8_t>(buf), flags);
    ASSERT_LE(a.digest.size(), text.size()) << ::testing::PrintToString(text) << " flags " << flags << " max " << MaxDigestLength();
    ASSERT_EQ(a.digest.data(), buf.data());
    std::string first(a.Text());
    std::vector<uint8_t> again(text.begin(), text.end());
    DigestResult b = Digest(std::span<uint8_t>(again), flags);
    ASSERT_EQ(first, b.Text()) << text;
    ASSERT_EQ(a.verb, b.verb);
    ASSERT_EQ(a.tags, b.tags);
    ASSERT_EQ(a.comments, b.comments);
    ASSERT_EQ(a.truncated, b.truncated);
  }
}

}  // namespace
}  // namespace qz::digest
