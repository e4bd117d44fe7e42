// Byte classes and scanners of the digest pass. Every byte is unsigned; bytes from 0x80 up are
// ordinary bytes, except 0xA0, which is whitespace like every byte up to 0x20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz::digest::scan {

inline constexpr size_t kNotFound = static_cast<size_t>(-1);

inline bool IsWhitespace(uint8_t c) { return c <= 0x20 || c == 0xA0; }
inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool IsLower(uint8_t c) { return c >= 'a' && c <= 'z'; }
inline bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
inline bool IsLetter(uint8_t c) { return IsLower(c) || IsUpper(c); }
inline bool IsAlnum(uint8_t c) { return IsLetter(c) || IsDigit(c); }
inline bool IsWordByte(uint8_t c) { return IsAlnum(c) || c == '_'; }
inline bool IsHexLetter(uint8_t c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool IsHex(uint8_t c) { return IsDigit(c) || IsHexLetter(c); }

// Word bytes and " # * + - / < = > ` % ; : the bytes that end a VALUES row list.
bool IsValueTerminator(uint8_t c);

// Position of the first byte at or after `from` (below `n`) that is not in the class.
size_t SkipWhitespace(const uint8_t* b, size_t n, size_t from);
size_t SkipNonWhitespace(const uint8_t* b, size_t n, size_t from);
size_t SkipWord(const uint8_t* b, size_t n, size_t from);
size_t SkipDigits(const uint8_t* b, size_t n, size_t from);
size_t SkipHex(const uint8_t* b, size_t n, size_t from);

// True when p starts with a hex letter and, after a run of hex letters, a digit follows.
bool HexLookahead(const uint8_t* p, size_t n);
// 8-4-4-4-12 hex digits (each group exactly that long).
bool IsUuid(const uint8_t* p, size_t n);

// Length of the quoted literal at p (p[0] is the opening quote), adjacent literals merged.
// `alt` is the alternative quote (0 for none); `doubled` lets '' continue a single-quoted text.
size_t SkipStringLiteral(const uint8_t* p, size_t n, uint8_t quote, uint8_t alt, bool doubled);

// Length of the number at p, 0 when there is none. The digest written so far decides whether a
// leading '.' is a qualifying dot. `upper_hex` also takes "0X" as a hex prefix (CQL).
size_t SkipNumberLiteral(const uint8_t* p, size_t n, const uint8_t* digest, size_t digest_len,
                         bool upper_hex = false);

// Length of the CQL constant at p that no other rule reads as one value, 0 when there is none:
// a duration (12h30m, 1mo2w, P1DT2H, P3W, P0001-02-03T04:05:06), NaN or Infinity, each with an
// optional '-', in any case, and not followed by a word byte.
size_t SkipCqlConstant(const uint8_t* p, size_t n);

// Offset of "*/" at or after `from`, or kNotFound.
size_t FindCommentEnd(const uint8_t* p, size_t n, size_t from);
// Offset of the first occurrence of pat in b[from, n), or kNotFound (an empty pat is at from).
size_t FindBytes(const uint8_t* b, size_t n, size_t from, const uint8_t* pat, size_t pat_len);

// p holds at least s.size() bytes; equal ignoring ASCII case.
bool EqualFoldAscii(const uint8_t* p, std::string_view s);

// Normalises a tag name or value: plain mode keeps [a-z0-9_] (lowering A-Z) and folds other
// runs to one '_'; the aggressive mode also cuts digit and hex-looking tails.
std::string DigestValue(std::string_view v, bool aggressive);

// The statement verb of a digest: the first lower-case word after version comments, blanks and
// opening parentheses.
std::string GetVerb(const uint8_t* d, size_t n);

// The table-list placeholder: " <tables: a, b> ", " <tables: a, ...> " or " <tables> ".
std::string BuildTablesText(std::vector<std::string> names);

}  // namespace qz::digest::scan
