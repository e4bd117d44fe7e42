#include "core/kit/jsonerror.h"

#include <nlohmann/json.hpp>

#include "core/kit/gofmt.h"

namespace qz::core {

namespace {

// What the parser's message says is wrong, without the bytes it quotes. The message reads
// "[json.exception.parse_error.101] parse error at line L, column C: syntax error while parsing
// CONTEXT - WHAT", where WHAT is either the lexer's fixed text followed by "; last read: '" and
// the bytes read, or "unexpected TOKEN"; both may end in "; expected TOKEN". Token names and the
// lexer's texts are fixed; only the quoted bytes come from the input, and they are dropped.
std::string WhatIsWrong(const std::string& what, const std::string* lastRead, bool* lexical) {
  *lexical = false;
  const size_t syntax = what.find("syntax error");
  const size_t dash = syntax == std::string::npos ? syntax : what.find(" - ", syntax);
  // "[json.exception.out_of_range.406] number overflow parsing '1e999'" has no context part.
  if (what.find("] number overflow parsing '") != std::string::npos) return "number overflow";
  if (dash == std::string::npos) return "invalid JSON";
  std::string desc = what.substr(dash + 3);
  static const std::string kLastRead = "; last read: '";
  const size_t quoted = desc.find(kLastRead);
  if (quoted == std::string::npos) return desc;
  *lexical = true;
  // With the quoted bytes known, what follows them is kept; otherwise it cannot be told apart.
  std::string rest;
  if (lastRead) {
    const size_t from = quoted + kLastRead.size();
    const size_t after = from + lastRead->size();
    if (desc.compare(from, lastRead->size(), *lastRead) == 0 && after < desc.size() && desc[after] == '\'')
      rest = desc.substr(after + 1);
  }
  static const std::string kExpected = "; expected ";
  if (rest.compare(0, kExpected.size(), kExpected) != 0) rest.clear();
  desc.resize(quoted);
  // "control character U+000A (LF) must be escaped to \u000A or \n" names the byte.
  static const std::string kControl = "invalid string: control character ";
  if (desc.compare(0, kControl.size(), kControl) == 0) desc = "invalid string: control character must be escaped";
  return desc + rest;
}

bool IsLetter(char c) { return c >= 'a' && c <= 'z'; }
bool InNumber(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// The byte offset to show. A bad byte is the last one read; a token out of place ends at the
// last byte read and is shown at its first.
size_t ErrorOffset(std::string_view text, size_t position, bool lexical) {
  size_t off = position > 0 ? position - 1 : 0;
  if (off >= text.size()) return text.size();
  if (lexical) return off;
  const char last = text[off];
  if (last == '"') {
    // The opening quote is the nearest one before with an even run of backslashes in front.
    for (size_t i = off; i-- > 0;) {
      if (text[i] != '"') continue;
      size_t slashes = 0;
      while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return i;
    }
    return off;
  }
  // A number the lexer took ends in a digit, so a letter ends true, false or null.
  if (IsLetter(last)) {
    while (off > 0 && IsLetter(text[off - 1])) --off;
  } else if (InNumber(last)) {
    while (off > 0 && InNumber(text[off - 1])) --off;
  }
  return off;
}

}  // namespace

std::string JsonParseError(std::string_view text, size_t position, const std::string& what,
                           const std::string* lastRead) {
  bool lexical = false;
  std::string desc = WhatIsWrong(what, lastRead, &lexical);
  const size_t off = ErrorOffset(text, position, lexical);
  size_t line = 1, start = 0;
  for (size_t i = 0; i < off; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return Sprintf("parse error at line %d column %d: %s", line, off - start + 1, desc);
}

bool JsonErrorRecord::Record(size_t pos, const std::string& last, const std::exception& ex) {
  if (!failed) {
    failed = true;
    position = pos;
    what = ex.what();
    lastRead = last;
  }
  return false;
}

namespace {

// The parser's own tree builder, with its errors recorded instead of thrown.
class ValueReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit ValueReader(nlohmann::json& root) : json_sax_dom_parser(root, false) {}
  bool parse_error(std::size_t position, const std::string& lastRead, const nlohmann::detail::exception& ex) {
    return error.Record(position, lastRead, ex);
  }
  JsonErrorRecord error;
};

}  // namespace

std::optional<std::string> ReadFirstJsonValue(std::string_view text, nlohmann::json* out) {
  nlohmann::json v;
  ValueReader r(v);
  // Not strict: the first value ends the parse, as a stream reader's would.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &r, nlohmann::json::input_format_t::json, false);
  if (r.error.failed) return r.error.Text(text);
  if (!ok) return std::string("invalid JSON");
  *out = std::move(v);
  return std::nullopt;
}

}  // namespace qz::core
