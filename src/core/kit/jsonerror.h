// The text of a JSON parse error that quotes no byte of the input.
#pragma once

#include <cstddef>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qz::core {

// "parse error at line L column C: WHAT" for a parse error of nlohmann-json over `text`.
// `position` is the parser's count of bytes read when it failed (the failing byte included, one
// past the end at the end of input), `what` its message, and `lastRead`, when known, the bytes
// that message quotes. Lines and columns count from 1, columns in bytes; a bad byte is shown
// where it is, a token out of place at its first byte. WHAT keeps only the parser's fixed texts
// ("unexpected end of input; expected '}'", "invalid string: control character must be
// escaped"): the input may hold a secret.
std::string JsonParseError(std::string_view text, size_t position, const std::string& what,
                           const std::string* lastRead = nullptr);

// The first error of a SAX parse: a SAX reader's parse_error hands its arguments to Record, and
// Text gives JsonParseError of them.
struct JsonErrorRecord {
  bool failed = false;
  size_t position = 0;   // the parser's count of bytes read
  std::string what;      // its message, which may quote the input
  std::string lastRead;  // the bytes it quotes

  // Keeps the first error; false, which stops the parse.
  bool Record(size_t pos, const std::string& last, const std::exception& ex);
  std::string Text(std::string_view text) const { return JsonParseError(text, position, what, &lastRead); }
};

// Reads the first JSON value of `text` into *out; what follows it is not looked at. The error
// is JsonParseError's text (never the bytes read) or "invalid JSON".
std::optional<std::string> ReadFirstJsonValue(std::string_view text, nlohmann::json* out);

}  // namespace qz::core
