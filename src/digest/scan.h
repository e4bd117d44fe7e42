// Byte classes and scanners of the digest pass. Every byte is unsigned; bytes from 0x80 up are
// ordinary bytes, except the no-break space C2 A0 and an 0xA0 that belongs to no valid UTF-8
// character, which are whitespace like every byte up to 0x20. The scanners read from character
// boundaries, where an 0xA0 is always of the second kind; the pass copies a valid multi-byte
// character whole, so an 0xA0 inside one (the last byte of U+00E0, U+4E20, ...) stays with it.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <string_view>
#include <vector>

namespace qz::digest::scan {

inline constexpr size_t kNotFound = static_cast<size_t>(-1);

// Byte classes, one table lookup each.
enum : uint16_t {
  kClassWhitespace = 1 << 0,
  kClassDigit = 1 << 1,
  kClassLower = 1 << 2,
  kClassUpper = 1 << 3,
  kClassUnderscore = 1 << 4,
  kClassHexLetter = 1 << 5,
  kClassValueTerminator = 1 << 6,  // word bytes and " # * + - / < = > ` % ;
  kClassValueSpecial = 1 << 7,     // bytes a VALUES group scan acts on: " ' $ ( ) , / !
  kClassPlainLetter = 1 << 8,      // letters that start no literal or constant form
  kClassLetter = kClassLower | kClassUpper,
  kClassAlnum = kClassLetter | kClassDigit,
  kClassWord = kClassAlnum | kClassUnderscore,
};

struct ClassTable {
  uint16_t c[256];
  constexpr ClassTable() : c{} {
    for (int b = 0; b < 256; ++b) {
      uint16_t v = 0;
      if (b <= 0x20 || b == 0xA0) v |= kClassWhitespace;
      if (b >= '0' && b <= '9') v |= kClassDigit;
      if (b >= 'a' && b <= 'z') v |= kClassLower;
      if (b >= 'A' && b <= 'Z') v |= kClassUpper;
      if (b == '_') v |= kClassUnderscore;
      if ((b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F')) v |= kClassHexLetter;
      if ((v & kClassWord) != 0) v |= kClassValueTerminator;
      for (char t : {'"', '#', '*', '+', '-', '/', '<', '=', '>', '`', '%', ';'}) {
        if (b == static_cast<uint8_t>(t)) v |= kClassValueTerminator;
      }
      for (char t : {'"', '\'', '$', '(', ')', ',', '/', '!'}) {
        if (b == static_cast<uint8_t>(t)) v |= kClassValueSpecial;
      }
      if ((v & kClassLetter) != 0) {
        v |= kClassPlainLetter;
        for (char t : {'B', 'X', 'E', 'N', 'I', 'P'}) {
          if ((b & ~0x20) == t) v &= static_cast<uint16_t>(~kClassPlainLetter);
        }
      }
      c[b] = v;
    }
  }
};
inline constexpr ClassTable kClasses{};

inline uint16_t ClassOf(uint8_t c) { return kClasses.c[c]; }

struct LowerTable {
  uint8_t c[256];
  constexpr LowerTable() : c{} {
    for (int b = 0; b < 256; ++b) c[b] = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
};
inline constexpr LowerTable kLower{};
// ASCII letters lowered, every other byte as it is.
inline uint8_t ToLower(uint8_t c) { return kLower.c[c]; }
// A byte up to 0x20, or 0xA0 (whitespace where a character starts: see above).
inline bool IsWhitespace(uint8_t c) { return c <= 0x20 || c == 0xA0; }
inline bool IsDigit(uint8_t c) { return static_cast<uint8_t>(c - '0') < 10; }
inline bool IsLower(uint8_t c) { return static_cast<uint8_t>(c - 'a') < 26; }
inline bool IsUpper(uint8_t c) { return static_cast<uint8_t>(c - 'A') < 26; }
inline bool IsLetter(uint8_t c) { return static_cast<uint8_t>((c | 0x20) - 'a') < 26; }
inline bool IsAlnum(uint8_t c) { return (ClassOf(c) & kClassAlnum) != 0; }
inline bool IsWordByte(uint8_t c) { return (ClassOf(c) & kClassWord) != 0; }
inline bool IsHexLetter(uint8_t c) { return (ClassOf(c) & kClassHexLetter) != 0; }
inline bool IsHex(uint8_t c) { return (ClassOf(c) & (kClassDigit | kClassHexLetter)) != 0; }

// Word bytes and " # * + - / < = > ` % ; : the bytes that end a VALUES row list.
inline bool IsValueTerminator(uint8_t c) { return (ClassOf(c) & kClassValueTerminator) != 0; }

// Length of the valid UTF-8 character of two to four bytes at p (of at most n bytes), 0 when p
// holds none (overlong forms, surrogates and code points above U+10FFFF are not valid).
inline size_t Utf8CharAt(const uint8_t* p, size_t n) {
  const uint8_t c = p[0];
  auto cont = [&](size_t k, uint8_t lo, uint8_t hi) { return k < n && p[k] >= lo && p[k] <= hi; };
  if (c < 0xC2 || c > 0xF4) return 0;
  if (c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c <= 0xEF) {
    return cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  return cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2, 0x80, 0xBF) &&
                 cont(3, 0x80, 0xBF)
             ? 4
             : 0;
}

inline bool IsNoBreakSpace(const uint8_t* p, size_t n) {
  return n >= 2 && p[0] == 0xC2 && p[1] == 0xA0;
}

// Length of the whitespace character at p (a character boundary, n > 0): 1 for a byte up to
// 0x20 or 0xA0, 2 for the no-break space C2 A0, 0 for anything else.
inline size_t WhitespaceAt(const uint8_t* p, size_t n) {
  if (IsWhitespace(p[0])) return 1;
  return IsNoBreakSpace(p, n) ? 2 : 0;
}

// WhitespaceEndsAt where b[end - 1] is 0xA0.
size_t A0EndsAt(const uint8_t* b, size_t start, size_t end);
// Length of the whitespace character that ends just before b[end], reading no further back
// than `start` (a character boundary, start < end): 2 for C2 A0, 1 for a byte up to 0x20 or an
// 0xA0 that ends no valid character begun at or after start, 0 otherwise.
inline size_t WhitespaceEndsAt(const uint8_t* b, size_t start, size_t end) {
  const uint8_t c = b[end - 1];
  if (c <= 0x20) return 1;
  return c == 0xA0 ? A0EndsAt(b, start, end) : 0;
}

// Position of the first byte at or after `from` (below `n`) that starts no whitespace character:
// bytes up to 0x20, 0xA0 and C2 A0.
inline size_t SkipWhitespace(const uint8_t* b, size_t n, size_t from) {
  while (from < n) {
    const uint8_t c = b[from];
    if (IsWhitespace(c)) {
      from++;
      continue;
    }
    // The no-break space is rare: one more compare at the byte that ends each run.
    if (c != 0xC2 || from + 1 >= n || b[from + 1] != 0xA0) break;
    from += 2;
  }
  return from;
}
// Position of the first whitespace character at or after `from`; valid characters are stepped
// over whole.
inline size_t SkipNonWhitespace(const uint8_t* b, size_t n, size_t from) {
  while (from < n && !IsWhitespace(b[from])) {
    if (b[from] >= 0xC2) {
      if (IsNoBreakSpace(b + from, n - from)) break;
      const size_t k = Utf8CharAt(b + from, n - from);
      if (k > 0) {
        from += k;
        continue;
      }
    }
    from++;
  }
  return from;
}
#if defined(__SSE2__)
namespace simd {
// Bytes of x in lo..lo+span, as a vector of 0xFF/0x00.
inline __m128i InRange(__m128i x, uint8_t lo, uint8_t span) {
  // x - lo below span + 1, as a signed compare after moving the range to the bottom.
  return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo))),
                        _mm_set1_epi8(static_cast<char>(0x80 + span + 1)));
}
inline unsigned Mask(__m128i x) { return static_cast<unsigned>(_mm_movemask_epi8(x)); }
inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Digits(__m128i v) { return InRange(v, '0', 9); }
inline __m128i Letters(__m128i v) { return InRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 25); }
inline __m128i HexBytes(__m128i v) {
  return _mm_or_si128(Digits(v), InRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 5));
}
inline __m128i WordBytes(__m128i v) {
  return _mm_or_si128(_mm_or_si128(Digits(v), Letters(v)), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
}
// The 16 places from p on where "sw", "pw", "cr" or "ok" starts, in either case (reads p[0, 17)).
// Every credential part holds one, at most three bytes after its start: password and passwd "sw"
// (3), pwd "pw" (0), secret "cr" (2), token "ok" (1), credential "cr" (0). Two loads a block.
inline unsigned CredentialPairs(const uint8_t* p) {
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i a = _mm_or_si128(Load(p), lower);
  const __m128i b = _mm_or_si128(Load(p + 1), lower);
  auto eq = [](__m128i x, char t) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(t)); };
  const __m128i sw_pw = _mm_and_si128(eq(b, 'w'), _mm_or_si128(eq(a, 's'), eq(a, 'p')));
  const __m128i cr_ok =
      _mm_or_si128(_mm_and_si128(eq(a, 'c'), eq(b, 'r')), _mm_and_si128(eq(a, 'o'), eq(b, 'k')));
  return Mask(_mm_or_si128(sw_pw, cr_ok));
}
}  // namespace simd

// The end of the run of bytes of a class from `from`, sixteen bytes at a time while they are
// there; `in_class` is one of the simd functions, `scalar` the byte test.
template <typename Vec, typename Byte>
inline size_t SkipRun(const uint8_t* b, size_t n, size_t from, Vec in_class, Byte scalar) {
  while (from + 16 <= n) {
    const unsigned m = ~simd::Mask(in_class(simd::Load(b + from))) & 0xFFFFu;
    if (m != 0) return from + static_cast<size_t>(__builtin_ctz(m));
    from += 16;
  }
  while (from < n && scalar(b[from])) from++;
  return from;
}
#endif

inline size_t SkipWord(const uint8_t* b, size_t n, size_t from) {
#if defined(__SSE2__)
  return SkipRun(b, n, from, simd::WordBytes, IsWordByte);
#else
  while (from < n && IsWordByte(b[from])) from++;
  return from;
#endif
}
inline size_t SkipDigits(const uint8_t* b, size_t n, size_t from) {
#if defined(__SSE2__)
  return SkipRun(b, n, from, simd::Digits, IsDigit);
#else
  while (from < n && IsDigit(b[from])) from++;
  return from;
#endif
}
inline size_t SkipHex(const uint8_t* b, size_t n, size_t from) {
#if defined(__SSE2__)
  return SkipRun(b, n, from, simd::HexBytes, IsHex);
#else
  while (from < n && IsHex(b[from])) from++;
  return from;
#endif
}

// True when p starts with a hex letter and, after a run of hex letters, a digit follows.
bool HexLookahead(const uint8_t* p, size_t n);
// 8-4-4-4-12 hex digits (each group exactly that long). Always inlined, its block test too: the
// CQL loop asks after every comparison operator, and a call there costs more than the test.
__attribute__((always_inline)) inline bool IsUuid(const uint8_t* p, size_t n) {
  if (n < 36 || p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') return false;
  if (n > 36 && IsHex(p[36])) return false;
#if defined(__SSE2__)
  // Bytes 0..15, 16..31 and 20..35: hex everywhere but at the dashes already checked.
  auto hex_mask = [](const uint8_t* q) __attribute__((always_inline)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    auto in_range = [](__m128i x, char lo, char span) {
      const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
      return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(span)), d);
    };
    const __m128i h = _mm_or_si128(in_range(v, '0', 9),
                                   in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 5));
    return static_cast<unsigned>(_mm_movemask_epi8(h));
  };
  constexpr unsigned kDashes0 = (1u << 8) | (1u << 13), kDashes16 = (1u << 2) | (1u << 7);
  return (hex_mask(p) | kDashes0) == 0xFFFF && (hex_mask(p + 16) | kDashes16) == 0xFFFF &&
         (hex_mask(p + 20) | (1u << 3)) == 0xFFFF;
#else
  bool hex = true;
  for (size_t k = 0; k < 36; ++k) {
    if (k != 8 && k != 13 && k != 18 && k != 23) hex &= IsHex(p[k]);
  }
  return hex;
#endif
}

// Length of the quoted literal at p (p[0] is the opening quote), adjacent literals merged.
// `alt` is the alternative quote (0 for none); `doubled` lets '' continue a single-quoted text;
// `escapes`: an odd run of backslashes before a quote escapes it (not in CQL, where a backslash
// is an ordinary byte).
size_t SkipStringLiteralAt(const uint8_t* p, size_t n, uint8_t quote, uint8_t alt, bool doubled,
                           bool escapes);
// The same, first for a literal that closes within 32 bytes, has no escaping backslash before its
// closing quote and no adjacent literal after it.
inline size_t SkipStringLiteral(const uint8_t* p, size_t n, uint8_t quote, uint8_t alt,
                                bool doubled, bool escapes) {
#if defined(__SSE2__)
  if (n >= 17) {
    const __m128i qv = _mm_set1_epi8(static_cast<char>(quote)), bs = _mm_set1_epi8('\\');
    const __m128i v = simd::Load(p + 1);
    uint32_t quotes = simd::Mask(_mm_cmpeq_epi8(v, qv));
    uint32_t slashes = simd::Mask(_mm_cmpeq_epi8(v, bs));
    if (quotes == 0 && n >= 33) {
      const __m128i w = simd::Load(p + 17);
      quotes = simd::Mask(_mm_cmpeq_epi8(w, qv)) << 16;
      slashes |= simd::Mask(_mm_cmpeq_epi8(w, bs)) << 16;
    }
    if (quotes != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(quotes));
      const size_t q = 1 + k;
      if ((!escapes || (slashes & ((1u << k) - 1u)) == 0) && q + 1 < n) {
        const size_t after = SkipWhitespace(p, n, q + 1);
        if (after >= n || (p[after] != quote && (alt == 0 || p[after] != alt))) return q + 1;
      }
    }
  }
#endif
  return SkipStringLiteralAt(p, n, quote, alt, doubled, escapes);
}

// Length of the number at p, 0 when there is none. The digest written so far decides whether a
// leading '.' is a qualifying dot. `cstar` (CQL's forms) also takes "0X" as a hex prefix, and
// takes a sign after the exponent's 'e' only before a digit, as the CQL token reader does: "1e--"
// is the number 1e and a comment.
__attribute__((always_inline)) inline size_t SkipNumberLiteral(
    const uint8_t* p, size_t n, const uint8_t* digest, size_t digest_len, bool cstar = false) {
  size_t k = 0;
  if (k < n && (p[k] == '-' || p[k] == '+')) k++;
  if (k + 1 < n && p[k] == '0' &&
      (p[k + 1] == 'x' || p[k + 1] == 'b' || (cstar && p[k + 1] == 'X'))) {
    k = SkipHex(p, n, k + 2);
    if (k < n && IsWordByte(p[k])) return 0;
    return k;
  }
  const size_t int_end = SkipDigits(p, n, k);
  size_t digits = int_end - k;
  k = int_end;
  if (k < n && p[k] == '.') {
    if (k == 0 && digest_len > 0) {
      const uint8_t last = digest[digest_len - 1];
      if (last == '?' || IsWordByte(last)) return 0;
    }
    const size_t frac_end = SkipDigits(p, n, k + 1);
    digits += frac_end - (k + 1);
    k = frac_end;
  }
  if (digits == 0) return 0;
  if (k < n && (p[k] == 'e' || p[k] == 'E')) {
    k++;
    if (k < n && (p[k] == '-' || p[k] == '+') && (!cstar || (k + 1 < n && IsDigit(p[k + 1])))) k++;
    k = SkipDigits(p, n, k);
  }
  if (k < n && IsWordByte(p[k])) return 0;
  return k;
}

// Length of the CQL constant at p that no other rule reads as one value, 0 when there is none:
// a duration (12h30m, 1mo2w, P1DT2H, P3W, P0001-02-03T04:05:06), NaN or Infinity, each with an
// optional '-', in any case, and not followed by a word byte.
size_t SkipCqlConstantAt(const uint8_t* p, size_t n);
// The same, after a quick look at the first bytes that turns most words and numbers away.
inline size_t SkipCqlConstant(const uint8_t* p, size_t n) {
  size_t k = (n > 0 && p[0] == '-') ? 1 : 0;
  if (k + 1 >= n) return 0;
  const uint8_t c = p[k] | 0x20, d = p[k + 1] | 0x20;
  bool maybe;
  if (IsDigit(p[k])) {
    const size_t e = SkipDigits(p, n, k);
    if (e >= n) return 0;
    const uint8_t u = p[e] | 0x20;
    maybe = u == 'y' || u == 'm' || u == 'w' || u == 'd' || u == 'h' || u == 's' || u == 'u' ||
            u == 'n' || p[e] == 0xC2;
  } else if (c == 'n') {
    maybe = d == 'a';
  } else if (c == 'i') {
    maybe = d == 'n' && k + 2 < n && (p[k + 2] | 0x20) == 'f';
  } else if (c == 'p') {
    maybe = IsDigit(p[k + 1]) || d == 't';
  } else {
    maybe = false;
  }
  return maybe ? SkipCqlConstantAt(p, n) : 0;
}

// Offset of "*/" at or after `from`, or kNotFound.
size_t FindCommentEnd(const uint8_t* p, size_t n, size_t from);
// Offset of the first occurrence of pat in b[from, n), or kNotFound (an empty pat is at from).
size_t FindBytes(const uint8_t* b, size_t n, size_t from, const uint8_t* pat, size_t pat_len);

// p holds at least s.size() bytes; equal ignoring ASCII case.
inline bool EqualFoldAscii(const uint8_t* p, std::string_view s) {
  for (size_t k = 0; k < s.size(); ++k) {
    if (ToLower(p[k]) != ToLower(static_cast<uint8_t>(s[k]))) return false;
  }
  return true;
}

// Normalises a tag name or value: plain mode keeps [a-z0-9_] (lowering A-Z) and folds other
// runs to one '_'; the aggressive mode also cuts digit and hex-looking tails.
std::string DigestValue(std::string_view v, bool aggressive);
// The same into out, which keeps its storage.
void DigestValueInto(std::string& out, std::string_view v, bool aggressive);
// The same into out[0, len) (out may be in), returning the length of the result.
size_t DigestValueTo(uint8_t* out, const uint8_t* in, size_t len, bool aggressive);

// Offset of the first `c` in b[from, n), or kNotFound.
inline size_t FindByte(const uint8_t* b, size_t n, size_t from, uint8_t c) {
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
  for (; from + 16 <= n; from += 16) {
    const unsigned m = simd::Mask(_mm_cmpeq_epi8(simd::Load(b + from), needle));
    if (m != 0) return from + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  for (; from < n; ++from) {
    if (b[from] == c) return from;
  }
  return kNotFound;
}

// The statement verb of a digest: the first lower-case word after version comments, blanks and
// opening parentheses.
std::string GetVerb(const uint8_t* d, size_t n);
// The same as a position and length in d.
struct Span {
  size_t pos = 0, len = 0;
};
Span VerbSpan(const uint8_t* d, size_t n);

// The table-list placeholder: " <tables: a, b> ", " <tables: a, ...> " or " <tables> ".
std::string BuildTablesText(std::vector<std::string> names);

}  // namespace qz::digest::scan
