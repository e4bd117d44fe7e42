// The masked text, the digest, its tags and its collected comments read PASSWORD values the same
// way: a table of the forms that once leaked from one of them, then generated texts with marker
// passwords and literals in many positions, quotings, blanks and comment forms.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cql/comment.h"
#include "cql/digesting.h"
#include "cql/redact.h"
#include "cql/settings.h"
#include "digest/cstar.h"
#include "digest/digest.h"
#include "helpers.h"
#include "textgen.h"

namespace qz::cstar {
namespace {

TEST(MaskedText, FormsThatLeaked) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ALTER ROLE \"o'brien\" WITH PASSWORD = 'pw1'", "ALTER ROLE \"o'brien\" WITH PASSWORD = *******"},
      {"--don't\nALTER ROLE r WITH PASSWORD 'pw2'", "--don't\nALTER ROLE r WITH PASSWORD *******"},
      {"--don't\rALTER ROLE r WITH PASSWORD 'pw2'", "--don't\rALTER ROLE r WITH PASSWORD *******"},
      {"ALTER ROLE r WITH PASSWORD = 'x\\'pw5'", "ALTER ROLE r WITH PASSWORD = *******"},
      {"ALTER ROLE r WITH PASSWORD = \"x\\\"pw5\"", "ALTER ROLE r WITH PASSWORD = *******"},
      {"ALTER ROLE r WITH PASSWORD 'a' 'pw8'; SELECT 1", "ALTER ROLE r WITH PASSWORD *******; SELECT 1"},
      {"ALTER ROLE r WITH PASSWORD 'a' \"pw8\" AND LOGIN = true", "ALTER ROLE r WITH PASSWORD *******"},
      {"SELECT v FROM t WHERE k = 1 /* password=pw6 */", "SELECT v FROM t WHERE k = 1 /* password=******* */"},
  };
  for (const char* b : {"\x01", "\x08", "\x0E", "\x1F", "\x7F"}) {
    cases.push_back({std::string("ALTER ROLE r WITH PASSWORD") + b + "'pw4'",
                     std::string("ALTER ROLE r WITH PASSWORD") + b + "*******"});
    cases.push_back({std::string("ALTER ROLE r WITH PASSWORD") + b + "= 'pw4'",
                     std::string("ALTER ROLE r WITH PASSWORD") + b + "= *******"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(RedactPasswords(c.in), c.want);
  }
  EXPECT_EQ(cqltest::PasswordMarkers("ALTER ROLE r WITH PASSWORD\x7f= ? AND LOGIN = ?"), (std::vector<uint8_t>{1, 0}));
}

class KeptComments : public ::testing::Test {
 protected:
  void SetUp() override {
    flags_ = QueryDigestFlags();
    SetQueryDigestFlags(flags_ | digest::kCollectComments);
    SetKeepQueryText(true);
    ASSERT_TRUE(query::SetCommentPattern("*").ok());
  }
  void TearDown() override {
    SetQueryDigestFlags(flags_);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
  }
  uint32_t flags_ = 0;
};

// Comments that replace the text are masked one by one before they are joined, so quotes of
// different comments never pair up and nothing but the value is hidden.
TEST_F(KeptComments, MaskedOneByOne) {
  const std::string text = "SELECT v FROM t /* password */ /* 'it */ /* password 'pw7' */";
  const StatementDigest d = DigestStatement(text);
  std::string kept, reason;
  KeptText(text, d.comments, &kept, &reason);
  EXPECT_EQ(kept, "/*  password  'it  password ******* */");
  std::string in_place = text;
  KeepText(&in_place, d.comments, &reason);
  EXPECT_EQ(in_place, kept);
}

// ---- Generated texts ----

using textgen::Built;
using textgen::Generator;

bool Holds(const std::string& s, const std::vector<std::string>& markers) {
  for (const auto& m : markers) {
    if (s.find(m) != std::string::npos) return true;
  }
  return false;
}

TEST(GeneratedTexts, NoMarkerSurvivesAndOnlyValuesAreMasked) {
  Generator gen(1);
  constexpr uint32_t kFlags =
      digest::kDigestTagNames | digest::kDigestTagValues | digest::kCollectComments | digest::kNoLengthLimit;
  for (uint32_t it = 0; it < 4000; ++it) {
    const Built a = gen.Text(it, 2 * it), b = gen.Text(it, 2 * it + 1);
    SCOPED_TRACE(::testing::PrintToString(a.text));
    ASSERT_EQ(RedactPasswords(a.text), a.masked);
    std::string work = a.text;
    const digest::DigestResult r = digest::cstar::CustomDigest(work, kFlags);
    const std::string d(r.Text());
    EXPECT_FALSE(Holds(d, a.secrets)) << d;
    EXPECT_FALSE(Holds(d, a.literals)) << d;
    EXPECT_FALSE(Holds(r.comments, a.secrets)) << r.comments;
    for (const auto& t : r.tags) {
      EXPECT_FALSE(Holds(t.Name + "=" + t.Value, a.secrets)) << t.Name << "=" << t.Value;
      EXPECT_EQ(t.Name.find("password"), std::string::npos) << t.Name;
    }
    // The same shape with other values: one digest.
    std::string other = b.text;
    EXPECT_EQ(std::string(digest::cstar::CustomDigest(other, kFlags).Text()), d) << b.text;
    // Whatever the length limit cuts, no marker either.
    for (int64_t limit : {int64_t{7}, int64_t{31}, static_cast<int64_t>(a.text.size() / 2)}) {
      digest::SetMaxDigestLength(limit);
      std::string cut = a.text;
      const std::string dc(digest::cstar::CustomDigest(cut, kFlags & ~digest::kNoLengthLimit).Text());
      EXPECT_FALSE(Holds(dc, a.secrets) || Holds(dc, a.literals)) << limit << ": " << dc;
    }
    digest::SetMaxDigestLength(digest::kMaxDigestLengthCap);
  }
}

}  // namespace
}  // namespace qz::cstar
