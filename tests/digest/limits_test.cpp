// The length limit: where the scan stops, what straddles the cut, and the truncation mark.
#include <gtest/gtest.h>

#include <string>

#include "digest/digest.h"
#include "digest_fixture.h"

namespace qz::digest {
namespace {

using testing::DigestCopy;

class DigestLimit : public testing::DigestSettingsTest {};

TEST_F(DigestLimit, SetterClampsLikeStartUp) {
  SetMaxDigestLength(-1);
  EXPECT_EQ(MaxDigestLength(), kMaxDigestLengthCap);
  SetMaxDigestLength(kMaxDigestLengthCap + 1);
  EXPECT_EQ(MaxDigestLength(), kMaxDigestLengthCap);
  SetMaxDigestLength(kMaxDigestLengthCap);
  EXPECT_EQ(MaxDigestLength(), kMaxDigestLengthCap);
  SetMaxDigestLength(0);
  EXPECT_EQ(MaxDigestLength(), 0);
}

TEST_F(DigestLimit, LongTextIsCutAtTheLimit) {
  SetMaxDigestLength(2048);
  std::string text = "select ";
  while (text.size() < 3000) text += "col_a, ";
  auto cut = DigestCopy(text, kCstar);
  EXPECT_TRUE(cut.truncated);
  EXPECT_LE(cut.digest.size(), 2048u);
  EXPECT_GT(cut.digest.size(), 2000u);
  EXPECT_EQ(cut.digest.substr(0, 20), "select col_a, col_a,");

  auto whole = DigestCopy(text, kCstar | kNoLengthLimit);
  EXPECT_FALSE(whole.truncated);
  std::string expected = text;
  while (!expected.empty() && (expected.back() == ' ')) expected.pop_back();
  EXPECT_EQ(whole.digest, expected);
}

TEST_F(DigestLimit, TextOfExactlyTheLimitIsNotCut) {
  SetMaxDigestLength(8);
  auto r = DigestCopy("select 1", kCstar);
  EXPECT_EQ(r.digest, "select ?");
  EXPECT_FALSE(r.truncated);
  r = DigestCopy("select 12", kCstar);  // one byte over
  EXPECT_EQ(r.digest, "select ?");
  EXPECT_TRUE(r.truncated);
}

// Tokens that start before the limit are read whole; a word cut by the limit disappears with
// the blank before it.
TEST_F(DigestLimit, TokensAroundTheCut) {
  struct {
    const char* text;
    int64_t limit;
    const char* digest;
  } cases[] = {
      {"select abcdefgh from t", 10, "select"},
      {"select 'abcdefgh' from t", 10, "select ?"},
      {"select 123456789 from t", 10, "select ?"},
      {"select ab from t", 9, "select ab"},
      {"select abc from t", 7, "select"},
      {"select a = null", 12, "select a=?"},
      {"x in (1, 2, 3, 4, 5, 6)", 12, "x in (?"},
  };
  for (const auto& c : cases) {
    SetMaxDigestLength(c.limit);
    auto r = DigestCopy(c.text, kCstar);
    EXPECT_EQ(r.digest, c.digest) << c.text << " limit " << c.limit;
    EXPECT_TRUE(r.truncated) << c.text;
  }
}

// Beyond the limit only 63 more bytes are read: a comment that starts before the limit yields
// its tags only when it ends within them.
TEST_F(DigestLimit, ReadsAtMost63BytesPastTheLimit) {
  SetMaxDigestLength(12);  // the buffer is read up to byte 75
  const std::string head = "select 1 /* a=b";
  for (size_t pad : {size_t{58}, size_t{59}}) {
    auto r = DigestCopy(head + std::string(pad, ' ') + "*/", kCstar);
    EXPECT_EQ(r.digest, "select ?");
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(testing::TagsText(r.tags), pad == 58 ? "a=b" : "") << pad;
  }
  // A word read past the limit is dropped whole, however long.
  auto r = DigestCopy("select " + std::string(100, 'w'), kCstar);
  EXPECT_EQ(r.digest, "select");
  EXPECT_TRUE(r.truncated);
}

TEST_F(DigestLimit, ZeroLimitGivesNothingAndNoMark) {
  SetMaxDigestLength(0);
  auto r = DigestCopy("select 1 /* a=b */", kCstar | kCollectComments);
  EXPECT_EQ(r.digest, "");
  EXPECT_EQ(r.verb, "");
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.comments, "");
  EXPECT_FALSE(r.truncated);
  // The flag lifts the limit.
  EXPECT_EQ(DigestCopy("select 1", kCstar | kNoLengthLimit).digest, "select ?");
}

// Stripping "on truncate" switches act only when the call was cut.
TEST_F(DigestLimit, OnTruncateStrippingFollowsTheCut) {
  const std::string text = "select alpha, beta, gamma from t where x = 1";
  EXPECT_EQ(DigestCopy(text, kCstar | kStripSelectColumnsOnTruncate).digest,
            "select alpha, beta, gamma from t where x=?");
  SetMaxDigestLength(40);
  auto r = DigestCopy(text, kCstar | kStripSelectColumnsOnTruncate);
  EXPECT_EQ(r.digest, "select <columns> from t where x");
  EXPECT_TRUE(r.truncated);
}

TEST_F(DigestLimit, MultiStatementUnderTheLimit) {
  SetMaxDigestLength(9);
  // The rest pass needs two bytes of room before the limit.
  auto r = DigestCopy("select 1; select 2", kCstar | kTruncateMultiStmt);
  EXPECT_EQ(r.digest, "select ?");
  EXPECT_TRUE(r.truncated);
  SetMaxDigestLength(11);
  r = DigestCopy("select 1; select 2", kCstar | kTruncateMultiStmt);
  EXPECT_EQ(r.digest, "select ?;..");
  EXPECT_TRUE(r.truncated);
}

}  // namespace
}  // namespace qz::digest
