// PASSWORD values are found once (FindPasswords), and the digest, its tags and its collected
// comments all honour that reading: no value reaches any of them, however it is quoted, what
// blanks or comments stand before it, or how its end is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest/passwords.h"
#include "digest_fixture.h"

namespace qz::digest {
namespace {

using testing::DigestByBothLoops;
using testing::DigestCopy;
using testing::Owned;

class DigestPasswords : public testing::DigestSettingsTest {
 protected:
  void TearDown() override {
    detail::UseGeneralLoop(false);
    testing::DigestSettingsTest::TearDown();
  }
};

std::vector<std::string> Values(const std::string& text) {
  std::vector<SecretSpan> spans;
  FindPasswords(text, &spans);
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(text.substr(s.begin, s.end - s.begin));
  return out;
}

TEST(FindPasswords, WhatAValueIs) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
  };
  const std::string kBlanks[] = {
      "\xE3\x80\x80", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8B", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xC2\x85",     "\xEF\xBB\xBF",
      "\x7F",         "\x01",         "\x08",         "\x0E",         "\x1F",
      "\xA0",         "\xC2\xA0",     "--x\n",        "--x\r",        "/* c */",
      "// c\n",       std::string("\0", 1)};
  std::vector<Case> cases = {
      // Quoted names and comments that hold a quote open nothing.
      {"ALTER ROLE \"o'brien\" WITH PASSWORD = 'pw1'", {"'pw1'"}},
      {"--don't\nALTER ROLE r WITH PASSWORD 'pw2'", {"'pw2'"}},
      {"--don't\rALTER ROLE r WITH PASSWORD 'pw2'", {"'pw2'"}},
      {"SELECT \"a\"\"password\" FROM t WHERE b = 'x'", {}},
      // Ends that are unclear run to the end of the statement.
      {"ALTER ROLE r WITH PASSWORD = 'x\\'pw5'", {"'x\\'pw5'"}},
      {"ALTER ROLE r WITH PASSWORD = \"x\\\"pw5\"; SELECT 1", {"\"x\\\"pw5\"; SELECT 1"}},
      {"ALTER ROLE r WITH PASSWORD 'a\\' AND LOGIN = true; SELECT 'k'", {"'a\\' AND LOGIN = true"}},
      {"ALTER ROLE r WITH PASSWORD 'a' 'pw8'; SELECT 1", {"'a' 'pw8'"}},
      {"ALTER ROLE r WITH PASSWORD 'a' \"pw8\"", {"'a' \"pw8\""}},
      {"ALTER ROLE r WITH PASSWORD 'a' /* c */ $$pw8$$ AND LOGIN = true", {"'a' /* c */ $$pw8$$ AND LOGIN = true"}},
      {"ALTER ROLE r WITH PASSWORD 'a'pw8 AND LOGIN = true", {"'a'pw8 AND LOGIN = true"}},
      {"ALTER ROLE r WITH PASSWORD 'a''pw8' AND LOGIN = true", {"'a''pw8'"}},
      {"ALTER ROLE r WITH PASSWORD 'unterminated; SELECT 1", {"'unterminated; SELECT 1"}},
      {"ALTER ROLE r WITH PASSWORD 'a'; ALTER ROLE s WITH PASSWORD 'b' 'c'", {"'a'", "'b' 'c'"}},
      // Comments: each to its own end, unquoted after "=".
      {"SELECT v FROM t WHERE k = 1 /* password='pw6' */", {"'pw6'"}},
      {"SELECT v FROM t /* PassWord = pw6 app=x */", {"pw6"}},
      {"SELECT v FROM t /* password= password=pw6 x */", {"password=pw6"}},
      {"SELECT v FROM t -- password 'pw6\nWHERE k = 1", {"'pw6"}},
      {"SELECT 1 /* password */ /* 'it */ /* password 'pw7' */", {"'pw7'"}},
      {"SELECT 1 /* password 'x\\'pw7' more */", {"'x\\'pw7' more "}},
      // What never closes is one value to the end of a text that names the word, the values of a
      // comment's credential names not apart from it.
      {"SELECT 1 /* pwd=a password=b", {"/* pwd=a password=b"}},
      {"ALTER ROLE r WITH PASSWORD = 'a' AND \"bob = 'x'", {"'a'", "\"bob = 'x'"}},
      {"ALTER ROLE r WITH PASSWORD = = $$pw4$$", {"$$pw4$$"}},
      {"ALTER ROLE r WITH/**/PASSWORD \"pw6\"", {"\"pw6\""}},
      {"SELECT v FROM t /* db_password=pw9 */ /* password: pw9 */ /* Token='x' */", {"pw9", "pw9", "'x'"}},
      // An unquoted value ends at a blank, never at the 0xA0 that ends a character.
      {"SELECT 1 /* password=a\xF0\x9F\x98\xA0" "b\xC2\xA0" "c */", {"a\xF0\x9F\x98\xA0" "b"}},
      // Not values.
      {"SELECT password, password_hash FROM t WHERE a = 'x'", {}},
      {"SELECT * FROM t WHERE a = 'PASSWORD' AND b = 'x'", {}},
      {"ALTER ROLE r WITH PASSWORD = ?", {}},
      {"/* check password reset */ SELECT 1", {}},
  };
  for (const auto& b : kBlanks) {
    cases.push_back({"ALTER ROLE r WITH PASSWORD" + b + "\"pw3\"", {"\"pw3\""}});
    cases.push_back({"ALTER ROLE r WITH PASSWORD" + b + "=" + b + "'pw4'", {"'pw4'"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(Values(c.text), c.values);
  }
}

TEST(FindPasswords, MarkersInAValuesPlace) {
  struct Case {
    std::string text;
    std::vector<uint8_t> markers;
  };
  const Case cases[] = {
      {"ALTER ROLE r WITH PASSWORD\x7f= ? AND LOGIN = ?", {1, 0}},
      {"ALTER ROLE r WITH PASSWORD --x\n :pw AND LOGIN = :l", {1, 0}},
      {"SELECT \"it's\" FROM t WHERE a = ? AND b = ?", {0, 0}},
      // Markers inside a value whose end is unclear stand for the password too.
      {"UPDATE t SET password = 'a'b, c = ? WHERE k = ?; SELECT ?", {1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::vector<SecretSpan> spans;
    std::vector<BindMarker> markers;
    FindPasswords(c.text, &spans, &markers);
    std::vector<uint8_t> flags;
    for (const BindMarker& m : markers) flags.push_back(m.password ? 1 : 0);
    EXPECT_EQ(flags, c.markers);
  }
}

// The gates that tell most texts apart sixteen bytes at a time, against a byte-at-a-time reading,
// on texts that place the word, credential parts, comment marks and their look-alikes at every
// offset of blocks and text ends. Each text is an exact-size copy, so a read past it is caught.
TEST(PasswordGates, AgreeWithAByteAtATimeReading) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  };
  auto credential = [&](std::string_view s) {
    const std::string l = lower(s);
    for (const char* part : {"password", "passwd", "pwd", "secret", "token", "credential"}) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  };
  auto may_secret = [&](std::string_view s) {
    if (lower(s).find("password") != std::string::npos) return true;
    size_t k = std::string_view::npos;
    for (const char* mark : {"/*", "--", "//"}) k = std::min(k, s.find(mark));
    return k != std::string_view::npos && credential(s.substr(k + 2));
  };
  static const char* const kPieces[] = {"a", " ", "p", "d", "/", "*", "-", "(", ",", "'", "e",
                                        "PassWord", "passwd", "PWD", "Secret", "tOkEn", "credential",
                                        "sec", "se", "to", "cr", "pa", "pw", "/*", "--", "//", "-(",
                                        "user=1", "route=/api/v1", "sw", "oK", "Cr", "passw", "pass",
                                        "ok", "PW", "tok", "secre", "creden"};
  std::mt19937 rng(45);
  for (int round = 0; round < 40000; ++round) {
    std::string text(rng() % 48, 'x');
    const size_t pieces = 1 + rng() % 4;
    for (size_t k = 0; k < pieces; ++k) {
      text.insert(rng() % (text.size() + 1), kPieces[rng() % (sizeof kPieces / sizeof *kPieces)]);
    }
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    const std::string_view view(exact.get(), text.size());
    SCOPED_TRACE(::testing::PrintToString(text));
    ASSERT_EQ(MaySecret(view), may_secret(text));
    ASSERT_EQ(IsCredentialName(view), credential(text));
    ASSERT_EQ(MentionsPassword(view), lower(text).find("password") != std::string::npos);
  }
}

// The texts that the digest, the tags or the collected comments leaked from.
TEST_F(DigestPasswords, NoValueInDigestTagsOrComments) {
  struct Case {
    std::string text;
    std::string digest;
    std::string tags;
    std::string comments;
  };
  const uint32_t flags = kCstar | kCollectComments;
  const Case cases[] = {
      {"ALTER ROLE \"o'brien\" WITH PASSWORD = 'pw1'", "alter role \"o'brien\" with password=?", "", ""},
      {"SELECT \"it's\" FROM t WHERE a = 'lit1'", "select \"it's\" from t where a=?", "", ""},
      {"--don't\nALTER ROLE r WITH PASSWORD 'pw2'", "alter role r with password ?", "", ""},
      {"--x\rSELECT 1", "select ?", "", ""},
      {"ALTER ROLE r WITH PASSWORD\xE3\x80\x80\"pw3\"", "alter role r with password\xE3\x80\x80?", "", ""},
      {"ALTER ROLE r WITH PASSWORD\xEF\xBB\xBF\"pw3\"", "alter role r with password\xEF\xBB\xBF?", "", ""},
      {"ALTER ROLE r WITH PASSWORD\x7f\"pw3\"", "alter role r with password\x7f?", "", ""},
      {"ALTER ROLE r WITH PASSWORD --x\n\"pw3\"", "alter role r with password ?", "", ""},
      {"ALTER ROLE r WITH PASSWORD = 'x\\'pw5'", "alter role r with password=?", "", ""},
      {"ALTER ROLE r WITH PASSWORD = \"x\\\"pw5\"", "alter role r with password=?", "", ""},
      {"SELECT v FROM t WHERE k = 1 /* password='pw6' */", "select v from t where k=?", "",
       "/*  password=******* */"},
      // A tag whose name holds "password" is dropped, whatever its value, and its value is masked.
      {"SELECT v FROM t WHERE k = 1 /* app=web PassWord=pw6 password_hint=h1 */",
       "select v from t where k=?", "app=web", "/*  app=web PassWord=******* password_hint=******* */"},
      {"SELECT 1 /* password */ /* 'it */ /* password 'pw7' */", "select ?", "",
       "/*  password  'it  password ******* */"},
      {"ALTER ROLE r WITH PASSWORD 'a' 'pw8'", "alter role r with password ?", "", ""},
      {"ALTER ROLE r WITH PASSWORD 'a' \"pw8\" AND LOGIN = true; SELECT 1",
       "alter role r with password ?; select ?", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(DigestByBothLoops(c.text, flags), c.digest);
    const Owned r = DigestCopy(c.text, flags | kDigestTagNames);
    EXPECT_EQ(testing::TagsText(r.tags), c.tags);
    EXPECT_EQ(r.comments, c.comments);
  }
}

// Quoted names are read whole and keep their digests; what changed is only what a quote, "--" or
// "/*" inside one used to start.
TEST_F(DigestPasswords, QuotedNamesKeepTheirDigests) {
  struct Case {
    std::string text;
    std::string digest;
  };
  const Case cases[] = {
      {"SELECT \"MyCol1\", \"user_id\" FROM \"Ks\".\"T\"", "select \"mycol?\", \"user_id\" from \"ks\".\"t\""},
      {"SELECT \"a b\" FROM t WHERE \"x\"\"y\" = 1", "select \"a b\" from t where \"x\"\"y\"=?"},
      {"SELECT \"a--b\", \"c/*d\", \"$$e\" FROM t WHERE k = 'lit'",
       "select \"a--b\", \"c/*d\", \"$$e\" from t where k=?"},
      {"SELECT * FROM t WHERE k IN (\"a'b\", 'c')", "select * from t where k in (?)"},
      // A name that never closes is one value to the end.
      {"SELECT \"unterminated", "select ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(DigestByBothLoops(c.text, kCstar), c.digest);
  }
}

// One pass over the text: a megabyte of PASSWORD values digests and is scanned in linear time
// (a quadratic pass took seconds). The bound is generous for loaded and sanitizer builds.
TEST_F(DigestPasswords, LinearOnAMegabyteOfValues) {
  std::string text = "ALTER ROLE r WITH ";
  while (text.size() < (1u << 20)) text += "PASSWORD \"x\" ";
  SetMaxDigestLength(-1);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<SecretSpan> spans;
  FindPasswords(text, &spans);
  EXPECT_EQ(spans.size(), (text.size() - 18) / 13);
  const Owned r = DigestCopy(text, kCstar);
  const auto s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.digest.substr(0, 34), "alter role r with password ? passw");
  EXPECT_EQ(r.digest.find('x'), std::string::npos);
  EXPECT_LT(s, 5.0);
}

// Line comments ended by CR before the only LF (or none): each is found by one scan on.
TEST_F(DigestPasswords, LinearOnAMegabyteOfCrComments) {
  std::string text;
  while (text.size() < (1u << 20)) text += "--x\r";
  text += "ALTER ROLE r WITH PASSWORD 'pw'";
  SetMaxDigestLength(-1);
  const auto t0 = std::chrono::steady_clock::now();
  const Owned r = DigestCopy(text, kCstar);
  const auto s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.digest, "alter role r with password ?");
  EXPECT_LT(s, 5.0);
}

}  // namespace
}  // namespace qz::digest
