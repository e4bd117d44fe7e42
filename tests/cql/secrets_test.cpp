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
  EXPECT_EQ(PasswordMarkers("ALTER ROLE r WITH PASSWORD\x7f= ? AND LOGIN = ?"), (std::vector<uint8_t>{1, 0}));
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

// A statement built from pieces, with what its masked text must be.
struct Built {
  std::string text;
  std::string masked;
  std::vector<std::string> secrets;   // marker passwords
  std::vector<std::string> literals;  // marker literals
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // One to three statements; `values` seeds the marker texts, so that two calls with one shape
  // seed and different value seeds give texts of one shape.
  Built Text(uint32_t shape_seed, uint32_t value_seed) {
    rng_.seed(shape_seed);
    values_.seed(value_seed);
    Built b;
    const int statements = 1 + static_cast<int>(rng_() % 3);
    for (int s = 0; s < statements; ++s) {
      if (s > 0) Both(b, Pick({"; ", ";\n", ";"}));
      if (!Statement(b)) break;
    }
    return b;
  }

 private:
  std::string Pick(std::initializer_list<const char*> xs) {
    return *(xs.begin() + rng_() % xs.size());
  }
  // A marker of random length: the values differ between texts of one shape.
  std::string Marker(const char* kind) {
    std::string m = std::string("Zq") + kind + std::to_string(values_() % 100000);
    m += std::string(values_() % 4, 'k');
    return m;
  }
  static void Both(Built& b, const std::string& s) {
    b.text += s;
    b.masked += s;
  }
  std::string Blank() {
    return Pick({" ", "  ", "\t", "\n", "\r\n", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8B", "\xEF\xBB\xBF",
                 "\x7F", "\x01", " /* c */ ", " -- don't\n", "--x\r", " // it's\n", "\xE2\x80\xA8"});
  }
  // Filler that holds no PASSWORD keyword: names in every quoting, comments with quotes.
  void Filler(Built& b) {
    switch (rng_() % 9) {
      case 0: Both(b, " \"o'brien\""); break;
      case 1: Both(b, " \"it's\""); break;
      case 2: Both(b, " \"a\"\"b\""); break;
      case 3: Both(b, " /* 'it */"); break;
      case 4: Both(b, " --don't\n"); break;
      case 5: Both(b, " /* password */"); break;
      case 6: Both(b, " \"--x\""); break;
      case 7: Both(b, " password_hash"); break;
      default: Literal(b); break;
    }
  }
  void Literal(Built& b) {
    const std::string m = Marker("lit");
    b.literals.push_back(m);
    std::string lit;
    switch (rng_() % 4) {
      case 0: lit = "'" + m + "'"; break;
      case 1: lit = "'it''s " + m + "'"; break;
      case 2: lit = "$$" + m + "$$"; break;
      default: lit = "'" + m + "\\'"; break;  // a backslash is an ordinary byte
    }
    Both(b, " x = " + lit);
  }
  // How far the mask of a value reaches.
  enum class Reach { kValue, kStatement, kText };
  // PASSWORD, what stands between it and its value, and the value in one of its quotings. A value
  // whose end is unclear is masked to the end of its statement, or of the text when the quotes
  // after it no longer pair up (such a value ends the generated text).
  Reach Password(Built& b) {
    const std::string m = Marker("pw");
    b.secrets.push_back(m);
    Both(b, Pick({" PASSWORD", " password", " HASHED PASSWORD", " PassWord"}));
    Both(b, Blank());
    if (rng_() % 2 == 0) Both(b, "=" + Blank());
    switch (rng_() % 10) {
      case 0: b.text += "'" + m + "'"; break;
      case 1: b.text += "\"" + m + "\""; break;
      case 2: b.text += "$$" + m + "$$"; break;
      case 3: b.text += "'it''s" + m + "'"; break;
      case 4: b.text += "\"a\"\"" + m + "\""; break;
      case 5: b.text += "'a' '" + m + "'"; return Reach::kStatement;
      case 6: b.text += "'a' /* c */ \"" + m + "\""; return Reach::kStatement;
      case 7: b.text += "'a'" + m; return Reach::kStatement;
      case 8: b.text += (rng_() % 2 ? "'x\\'" : "\"x\\\"") + m + (rng_() % 2 ? "'" : "\""); return Reach::kText;
      default: b.text += "'" + m; return Reach::kText;  // unterminated
    }
    b.masked += kPasswordMask;
    // A word after it: a quoted text next would make the value's end unclear.
    Both(b, Pick({" AND LOGIN = true", " WHERE k = 1", ","}));
    return Reach::kValue;
  }
  // A password inside a comment: masked to its own end.
  void CommentPassword(Built& b) {
    const std::string m = Marker("pw");
    b.secrets.push_back(m);
    switch (rng_() % 3) {
      case 0:
        b.text += " /* password='" + m + "' */";
        b.masked += " /* password=" + std::string(kPasswordMask) + " */";
        break;
      case 1:
        b.text += " /* app=web PASSWORD = " + m + " */";
        b.masked += " /* app=web PASSWORD = " + std::string(kPasswordMask) + " */";
        break;
      default:
        b.text += " -- password '" + m + "'\n";
        b.masked += " -- password " + std::string(kPasswordMask) + "\n";
        break;
    }
  }
  // One statement; false when the text must end after it.
  bool Statement(Built& b) {
    Both(b, Pick({"ALTER ROLE", "CREATE USER", "UPDATE creds SET k = 1,", "SELECT * FROM t WHERE"}));
    const int parts = 1 + static_cast<int>(rng_() % 5);
    for (int p = 0; p < parts; ++p) {
      const unsigned kind = rng_() % 4;
      if (kind == 3) {
        CommentPassword(b);
        continue;
      }
      if (kind != 2) {
        Filler(b);
        continue;
      }
      const Reach reach = Password(b);
      if (reach == Reach::kValue) continue;
      b.masked += kPasswordMask;
      if (reach == Reach::kText) return false;
      // The rest of the statement is part of the unclear value.
      Built rest;
      for (int q = p + 1; q < parts; ++q) Filler(rest);
      b.text += rest.text;
      b.literals.insert(b.literals.end(), rest.literals.begin(), rest.literals.end());
      return true;
    }
    return true;
  }

  std::mt19937 rng_, values_;
};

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
