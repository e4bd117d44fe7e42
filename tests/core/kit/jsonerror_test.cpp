#include "core/kit/jsonerror.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qz::core {
namespace {

// What json::parse throws for the text, as the caller of JsonParseError sees it.
std::string ThrownText(const std::string& text) {
  try {
    (void)nlohmann::json::parse(text);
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

TEST(JsonParseError, MessageOfAnotherShape) {
  EXPECT_EQ(JsonParseError("{}", 1, "something else s3cr3t"), "parse error at line 1 column 1: invalid JSON");
  // Past the end counts as the end.
  EXPECT_EQ(JsonParseError("ab", 99, "x"), "parse error at line 1 column 3: invalid JSON");
}

}  // namespace
}  // namespace qz::core
