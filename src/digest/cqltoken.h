// The one reader of CQL tokens. From a position in a CQL text it tells the kind of the token that
// starts there and where it ends. Every reader of CQL in the digester (the digest pass, its group
// scans and comments, the PASSWORD reading and the bind-marker cut) asks it where a literal, a
// quoted name or a comment begins and ends, so that no two of them read a text apart.
//
// Tokens (a backslash is an ordinary byte; nothing nests):
//   blank      a run of bytes up to 0x20, DEL, a lone 0xA0, and the Unicode blanks and byte-order
//              mark in UTF-8
//   word       a letter or '_', then letters, digits and '_'
//   name       "..." with "" inside
//   string     '...' with '' inside
//   dollar     $$...$$
//   constant   a number, blob or duration: an optional '-' and a digit, then letters, digits, '_',
//              a '.' before a digit and a sign after 'e' or 'E' before a digit; a UUID; the words
//              true, false, NaN and Infinity in any case; a P duration (P and a digit, PT and a
//              digit) to the end of its word
//   line       "--" or "//" up to the next LF or CR (not included) or the end of the text
//   block      "/*" up to and including the next "*/"
//   marker     ?, :name, :"name"
//   operator   any other character (a valid UTF-8 character whole, else one byte)
//   unclosed   a name, string, $$ text, block comment or :"name" that never closes: the rest of
//              the text; `opened` tells which
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "digest/scan.h"

namespace qz::digest::cql {

enum class Tok : uint8_t {
  kBlank,
  kWord,
  kName,
  kString,
  kDollar,
  kConstant,
  kLineComment,
  kBlockComment,
  kMarker,
  kOperator,
  kUnclosed,
};

struct Token {
  Tok kind;
  Tok opened;  // for kUnclosed: kName, kString, kDollar, kBlockComment or kMarker; else kind
  size_t end;
};

// BlankAt for a first byte from 0xC2 up: the Unicode blanks in UTF-8.
[[gnu::noinline]] inline size_t BlankAtHigh(const uint8_t* b, size_t n, size_t i) {
  const uint8_t c = b[i];
  auto at = [&](size_t k) -> unsigned { return i + k < n ? b[i + k] : 0u; };
  const unsigned x = at(1);
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return x == 0x85 || x == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680, U+180E
      return (x == 0x9A && at(2) == 0x80) || (x == 0xA0 && at(2) == 0x8E) ? 3 : 0;
    case 0xE2: {
      const unsigned d = at(2);
      // U+2000..U+200D, U+2028, U+2029, U+202F; U+205F, U+2060
      if (x == 0x80) return (d >= 0x80 && d <= 0x8D) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
      if (x == 0x81) return d == 0x9F || d == 0xA0 ? 3 : 0;
      return 0;
    }
    case 0xE3:  // U+3000
      return x == 0x80 && at(2) == 0x80 ? 3 : 0;
    case 0xEF:  // U+FEFF
      return x == 0xBB && at(2) == 0xBF ? 3 : 0;
    default:
      return 0;
  }
}

// The length of the blank at b[i] (i < n), 0 when none starts there: small, so that the ASCII
// bytes are told inline; the rest out of line.
inline size_t BlankAt(const uint8_t* b, size_t n, size_t i) {
  const uint8_t c = b[i];
  if (c <= 0x20 || c == 0x7F || c == 0xA0) return 1;
  if (c < 0xC2) return 0;
  return BlankAtHigh(b, n, i);
}

// The end of the run of blanks from i.
inline size_t SkipBlanks(const uint8_t* b, size_t n, size_t i) {
  while (i < n) {
    const size_t k = BlankAt(b, n, i);
    if (k == 0) break;
    i += k;
  }
  return i;
}

// The position after the closing quote q of the quoted text at b[i] (q doubled stays inside), or
// n when it never closes.
inline size_t QuotedEnd(const uint8_t* b, size_t n, size_t i, uint8_t q, bool* closed) {
  size_t k = i + 1;
  while (k < n) {
#if defined(__SSE2__)
    // Most quoted texts are short: sixteen bytes at a time, inline.
    while (k + 16 <= n) {
      const unsigned m = scan::simd::Mask(
          _mm_cmpeq_epi8(scan::simd::Load(b + k), _mm_set1_epi8(static_cast<char>(q))));
      if (m != 0) {
        k += static_cast<size_t>(__builtin_ctz(m));
        break;
      }
      k += 16;
    }
    if (k + 16 > n) {
      const void* hit = std::memchr(b + k, q, n - k);
      if (hit == nullptr) break;
      k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - b);
    }
#else
    const void* hit = std::memchr(b + k, q, n - k);
    if (hit == nullptr) break;
    k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - b);
#endif
    if (k + 1 < n && b[k + 1] == q) {
      k += 2;
      continue;
    }
    *closed = true;
    return k + 1;
  }
  *closed = false;
  return n;
}

// The first LF or CR at or after k, or n: one scan, so that many CR-ended comments before the
// only LF (or none) cost no more than the text.
inline size_t LineEnd(const uint8_t* b, size_t n, size_t k) {
#if defined(__SSE2__)
  for (; k + 16 <= n; k += 16) {
    const __m128i v = scan::simd::Load(b + k);
    const unsigned m = scan::simd::Mask(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    if (m != 0) return k + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  while (k < n && b[k] != '\n' && b[k] != '\r') k++;
  return k;
}

// The line comment ("--" or "//") at b[k] (k < n): its end, or 0 when none starts there.
inline size_t LineCommentAt(const uint8_t* b, size_t n, size_t k) {
  if (k + 1 >= n || b[k + 1] != b[k] || (b[k] != '-' && b[k] != '/')) return 0;
  return LineEnd(b, n, k + 2);
}

// StringRunEnd for any literal: out of line, so that the loops that inline the common case keep
// their registers.
template <typename SkipWs>
[[gnu::noinline]] size_t StringRunEndLoop(const uint8_t* b, size_t n, size_t i, SkipWs skip_ws) {
  for (;;) {
    bool closed = false;
    const size_t e = QuotedEnd(b, n, i, '\'', &closed);
    if (!closed) return n;
    const size_t k = skip_ws(e);
    if (k >= n || b[k] != '\'') return e;
    i = k;
  }
}

// The end of the string constant at b[i] (a quote), and of the string constants that follow it
// after whitespace (skip_ws gives the end of a whitespace run): one literal to a digest. n when
// one never closes.
template <typename SkipWs>
inline size_t StringRunEnd(const uint8_t* b, size_t n, size_t i, SkipWs skip_ws) {
#if defined(__SSE2__)
  // Most literals close within 32 bytes with no quote doubled in them and none after them: their
  // end from one or two sixteen-byte reads, inline. A doubled quote or a literal after this one
  // puts a quote at k below, and the loop reads them.
  if (i + 17 <= n) {
    const __m128i q = _mm_set1_epi8('\'');
    uint32_t quotes = scan::simd::Mask(_mm_cmpeq_epi8(scan::simd::Load(b + i + 1), q));
    if (quotes == 0 && i + 33 <= n) {
      quotes = scan::simd::Mask(_mm_cmpeq_epi8(scan::simd::Load(b + i + 17), q)) << 16;
    }
    if (quotes != 0) {
      const size_t e = i + 2 + static_cast<size_t>(__builtin_ctz(quotes));
      const size_t k = skip_ws(e);
      if (k >= n || b[k] != '\'') return e;
    }
  }
#endif
  return StringRunEndLoop(b, n, i, skip_ws);
}

// The position after the first "*/" at or after k, or kNotFound.
inline size_t BlockEnd(const uint8_t* b, size_t n, size_t k) {
  const size_t e = scan::FindCommentEnd(b, n, k);
  return e == scan::kNotFound ? scan::kNotFound : e + 2;
}

// The end of a number, blob or duration whose first digit is at b[k].
inline size_t ConstantRunEnd(const uint8_t* b, size_t n, size_t k) {
  while (k < n) {
    const uint8_t c = b[k];
    if (scan::IsWordByte(c)) {
      k++;
    } else if (c == '.' && k + 1 < n && scan::IsDigit(b[k + 1])) {
      k += 2;
    } else if ((c == '-' || c == '+') && (b[k - 1] | 0x20) == 'e' && k + 1 < n &&
               scan::IsDigit(b[k + 1])) {
      k += 2;
    } else {
      break;
    }
  }
  return k;
}

// Whether the word b[i, e) reads as a constant: true, false, NaN, Infinity, a P duration.
inline bool WordIsConstant(const uint8_t* b, size_t i, size_t e) {
  const size_t len = e - i;
  auto is = [&](const char* w) { return scan::EqualFoldAscii(b + i, w); };
  switch (b[i] | 0x20) {
    case 't':
      return len == 4 && is("true");
    case 'f':
      return len == 5 && is("false");
    case 'n':
      return len == 3 && is("nan");
    case 'i':
      return len == 8 && is("infinity");
    case 'p':
      return len >= 2 && (scan::IsDigit(b[i + 1]) ||
                          ((b[i + 1] | 0x20) == 't' && len >= 3 && scan::IsDigit(b[i + 2])));
    default:
      return false;
  }
}

// Next for any token, out of line: Next calls it for all but the commonest, and the readers at a
// quote call it directly.
[[gnu::noinline]] inline Token NextAny(const uint8_t* b, size_t n, size_t i) {
  const uint8_t c = b[i];
  const uint8_t d = i + 1 < n ? b[i + 1] : 0;
  const uint16_t cls = scan::ClassOf(c);
  auto token = [](Tok k, size_t e) { return Token{k, k, e}; };
  auto unclosed = [n](Tok k) { return Token{Tok::kUnclosed, k, n}; };
  if ((cls & (scan::kClassLetter | scan::kClassUnderscore)) != 0) {
    if ((cls & scan::kClassHexLetter) != 0 && scan::IsUuid(b + i, n - i) &&
        !(i + 36 < n && scan::IsWordByte(b[i + 36]))) {
      return token(Tok::kConstant, i + 36);
    }
    const size_t e = scan::SkipWord(b, n, i);
    return token(WordIsConstant(b, i, e) ? Tok::kConstant : Tok::kWord, e);
  }
  if ((cls & scan::kClassDigit) != 0) {
    if (scan::IsUuid(b + i, n - i) && !(i + 36 < n && scan::IsWordByte(b[i + 36]))) {
      return token(Tok::kConstant, i + 36);
    }
    return token(Tok::kConstant, ConstantRunEnd(b, n, i));
  }
  if (const size_t k = BlankAt(b, n, i); k > 0) {
    size_t e = i + k;
    return token(Tok::kBlank, SkipBlanks(b, n, e));
  }
  bool closed = false;
  switch (c) {
    case '\'': {
      const size_t e = QuotedEnd(b, n, i, '\'', &closed);
      return closed ? token(Tok::kString, e) : unclosed(Tok::kString);
    }
    case '"': {
      const size_t e = QuotedEnd(b, n, i, '"', &closed);
      return closed ? token(Tok::kName, e) : unclosed(Tok::kName);
    }
    case '$':
      if (d == '$') {
        const size_t e = scan::FindBytes(b, n, i + 2, reinterpret_cast<const uint8_t*>("$$"), 2);
        return e != scan::kNotFound ? token(Tok::kDollar, e + 2) : unclosed(Tok::kDollar);
      }
      break;
    case '-':
      if (d == '-') return token(Tok::kLineComment, LineEnd(b, n, i + 2));
      if (scan::IsDigit(d)) return token(Tok::kConstant, ConstantRunEnd(b, n, i + 1));
      break;
    case '/':
      if (d == '/') return token(Tok::kLineComment, LineEnd(b, n, i + 2));
      if (d == '*') {
        const size_t e = BlockEnd(b, n, i + 2);
        return e != scan::kNotFound ? token(Tok::kBlockComment, e) : unclosed(Tok::kBlockComment);
      }
      break;
    case '?':
      return token(Tok::kMarker, i + 1);
    case ':':
      if ((scan::ClassOf(d) & (scan::kClassLetter | scan::kClassUnderscore)) != 0) {
        return token(Tok::kMarker, scan::SkipWord(b, n, i + 1));
      }
      if (d == '"') {
        const size_t e = QuotedEnd(b, n, i + 1, '"', &closed);
        return closed ? token(Tok::kMarker, e) : unclosed(Tok::kMarker);
      }
      break;
    default:
      if (c >= 0xC2) {
        const size_t k = scan::Utf8CharAt(b + i, n - i);
        if (k > 1) return token(Tok::kOperator, i + k);
      }
      break;
  }
  return token(Tok::kOperator, i + 1);
}

// The token that starts at b[i] (i < n). A word that starts with no hex letter (so no UUID) and
// an ASCII blank inline, every other token by NextAny.
__attribute__((always_inline)) inline Token Next(const uint8_t* b, size_t n, size_t i) {
  const uint8_t c = b[i];
  const uint16_t cls = scan::ClassOf(c);
  if ((cls & (scan::kClassLetter | scan::kClassUnderscore)) != 0 &&
      (cls & scan::kClassHexLetter) == 0) {
    const size_t e = scan::SkipWord(b, n, i);
    const Tok k = WordIsConstant(b, i, e) ? Tok::kConstant : Tok::kWord;
    return Token{k, k, e};
  }
  if (c <= 0x20) return Token{Tok::kBlank, Tok::kBlank, SkipBlanks(b, n, i + 1)};
  return NextAny(b, n, i);
}

// Whether a token of this kind is a comment (an unclosed block comment among them).
inline bool IsComment(const Token& t) {
  return t.kind == Tok::kLineComment || t.kind == Tok::kBlockComment ||
         (t.kind == Tok::kUnclosed && t.opened == Tok::kBlockComment);
}

}  // namespace qz::digest::cql
