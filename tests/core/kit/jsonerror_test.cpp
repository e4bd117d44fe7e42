#include "core/kit/jsonerror.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qz::core {
namespace {

// What json::parse throws for the text, as the caller of JsonParseError sees it.
std::string ThrownText(const std::string& text) {
  try {
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    return JsonParseError(text, e.byte, e.what());
  }
  return "parsed";
}

// Without the quoted bytes at hand, everything from the quote on is dropped; the position is
// still right.
TEST(JsonParseError, ThrownErrorsKeepNoByteOfTheInput) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"token\": \"s3cr3t\n\"}", "parse error at line 1 column 18: invalid string: control character must be escaped"},
      {"{\"token\": \"s3cr3t", "parse error at line 1 column 18: invalid string: missing closing quote"},
      {"{\"token\": \"s3cr3t\"} s3cr3t", "parse error at line 1 column 21: invalid literal"},
      {"{\"token\":\n \"s3cr3t\" 1}", "parse error at line 2 column 11: unexpected number literal; expected '}'"},
      {"{\"token\":\n \"s3cr3t\" \"s3\"}", "parse error at line 2 column 11: unexpected string literal; expected '}'"},
      {"", "parse error at line 1 column 1: unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ThrownText(c.text), c.want);
  }
}

// The first value of a text, or where and what went wrong: never a byte of the input, a
// number too large for a double included.
TEST(ReadFirstJsonValue, ValuesAndErrorsWithoutInputBytes) {
  struct Case {
    std::string text;
    std::string want;  // the value's dump, or the error
    bool ok;
  } cases[] = {
      {R"({"sample-rate": 0.5})", R"({"sample-rate":0.5})", true},
      {R"({"a": [1, "x"]} trailing s3cr3t)", R"({"a":[1,"x"]})", true},
      {"18446744073709551616", "1.8446744073709552e+19", true},
      {R"({"sample-rate": 31415926e400})", "parse error at line 1 column 17: number overflow", false},
      {"{\"s3cr3t\": 1,\n \"n\": [1, -9e99999]}", "parse error at line 2 column 11: number overflow", false},
      {"1E400", "parse error at line 1 column 1: number overflow", false},
      {"{\"token\": \"s3cr3t", "parse error at line 1 column 18: invalid string: missing closing quote", false},
      {"{\"token\": \"s3cr3t\n\"}", "parse error at line 1 column 18: invalid string: control character must be escaped",
       false},
      {"{\"token\": s3cr3t}", "parse error at line 1 column 11: invalid literal", false},
      {"", "parse error at line 1 column 1: unexpected end of input; expected '[', '{', or a literal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nlohmann::json v = "untouched";
    auto err = ReadFirstJsonValue(c.text, &v);
    if (c.ok) {
      ASSERT_FALSE(err.has_value()) << *err;
      EXPECT_EQ(v.dump(), c.want);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(*err, c.want);
      EXPECT_EQ(v, "untouched");
      EXPECT_EQ(err->find("s3cr3t"), std::string::npos);
      EXPECT_EQ(err->find("e400"), std::string::npos);
    }
  }
}

TEST(JsonParseError, MessageOfAnotherShape) {
  EXPECT_EQ(JsonParseError("{}", 1, "something else s3cr3t"), "parse error at line 1 column 1: invalid JSON");
  // Past the end counts as the end.
  EXPECT_EQ(JsonParseError("ab", 99, "x"), "parse error at line 1 column 3: invalid JSON");
}

}  // namespace
}  // namespace qz::core
