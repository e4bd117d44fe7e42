// The text of a JSON parse error that quotes no byte of the input.
#pragma once

#include <cstddef>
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

}  // namespace qz::core
