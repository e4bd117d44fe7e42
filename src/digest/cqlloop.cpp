// The CQL token loop (Pass::RunCql): for CQL without the other dialects, double-quoted names,
// prefixes or stripping, it reads the commonest tokens itself, on positions held in registers and
// sixteen bytes at a time where it can, and hands every other token to the general dispatch
// (Pass::Dispatch in pass.cpp). Names, strings, $$ texts and comments are read by the one token
// reader (cqltoken.h), here and in the dispatch.
//
// The rule: for every text, option and limit, this loop and the general dispatch give the same
// results. A change to a rule in pass.cpp, words.cpp or lists.cpp that a token read here also
// meets must be made here too. detail::UseGeneralLoop sends CQL through the dispatch instead;
// tests/digest/loops_test.cpp compares the two paths.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "digest/digest.h"
#include "digest/pass.h"
#include "digest/pass_inl.h"
#include "digest/scan.h"

namespace qz::digest::internal {

namespace {

// Whether a word starting at b[i] (a letter or '_') after a separator takes another rule than
// the word rules: '_' (the dispatch's), a quoted B or X form, a CQL constant.
inline bool WordStartsOtherToken(const uint8_t* b, size_t i, size_t n, bool cstar) {
  const uint8_t c = b[i];
  const uint16_t cls = ClassOf(c);
  if ((cls & kClassPlainLetter) != 0) return false;
  if ((cls & kClassLetter) == 0) return true;
  const uint8_t f = c | 0x20;
  if (i + 1 >= n) return false;
  const uint8_t d = b[i + 1];
  if (f == 'b' || f == 'x') return d == '\'';
  if (!cstar) return false;
  // The first bytes of NaN, Infinity and P durations, then the whole check.
  const bool maybe = (f == 'n' && (d | 0x20) == 'a') ||
                     (f == 'i' && (d | 0x20) == 'n' && i + 2 < n && (b[i + 2] | 0x20) == 'f') ||
                     (f == 'p' && (IsDigit(d) || (d | 0x20) == 't'));
  return maybe && SkipCqlConstant(b + i, n - i) > 0;
}

// Whether the letter N, I or P at b[i] may start NaN, Infinity or a P duration: "nan", "inf",
// P and a digit or T. Without branches on the bytes, which are data.
inline bool MayStartCqlConstant(const uint8_t* b, size_t i, size_t n) {
  if (i + 3 > n) return true;
  const uint8_t c = b[i] | 0x20, d = b[i + 1] | 0x20, e = b[i + 2] | 0x20;
  return ((c == 'n') & (d == 'a') & (e == 'n')) | ((c == 'i') & (d == 'n') & (e == 'f')) |
         ((c == 'p') & (IsDigit(b[i + 1]) | (d == 't')));
}

// Whether the two digest bytes before a word's end may be the end of "null", "true" or "false".
inline bool MayEndValueKeyword(uint8_t before, uint8_t last) {
  return (last == 'l' && before == 'l') || (last == 'e' && (before == 'u' || before == 's'));
}

#if defined(__SSE2__)
// Stores the first r bytes of x (r <= 16) at p and nothing else, from registers: the bytes after
// p + r may be text still to be read, and a wider store would also keep a later read of them
// waiting.
__attribute__((always_inline)) inline void StoreLow(uint8_t* p, __m128i x, size_t r) {
  const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(x));
  if (r >= 8) {
    const uint64_t hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
    std::memcpy(p, &lo, 8);
    // The last 8 bytes: the sixteen shifted down by r - 8 (0 to 8 bytes).
    const unsigned __int128 all = (static_cast<unsigned __int128>(hi) << 64) | lo;
    const uint64_t tail = static_cast<uint64_t>(all >> (8 * (r - 8)));
    std::memcpy(p + r - 8, &tail, 8);
  } else if (r >= 4) {
    const uint32_t a = static_cast<uint32_t>(lo), e = static_cast<uint32_t>(lo >> (8 * (r - 4)));
    std::memcpy(p, &a, 4);
    std::memcpy(p + r - 4, &e, 4);
  } else if (r >= 2) {
    const uint16_t a = static_cast<uint16_t>(lo), e = static_cast<uint16_t>(lo >> (8 * (r - 2)));
    std::memcpy(p, &a, 2);
    std::memcpy(p + r - 2, &e, 2);
  } else if (r == 1) {
    p[0] = static_cast<uint8_t>(lo);
  }
}
#endif

// The run of letters at b[i] written lowered at b[j]; returns its length.
inline size_t LetterRun(uint8_t* b, size_t n, size_t i, size_t j) {
  size_t k = 0;
  while (i + k < n && IsLetter(b[i + k])) {
    b[j + k] = b[i + k] | 0x20;
    k++;
  }
  return k;
}

#if defined(__SSE2__)
// Sixteen bytes of CQL text at once, from inside a word at b[i] (i + 16 <= n): the prefix that
// the word rules, single blanks, commas and dots between words would copy unchanged (letters
// lowered) is written at b[j] and its length returned. It stops before a digit, before a hex
// letter after '_' whose run of hex letters a digit follows (or the end of the block), before a
// new word that may start another token or lies at the scan end or beyond, and after a word whose
// last two bytes may end a literal keyword, so that those rules take over. `after_underscore`
// says that the byte before b[i] is '_' inside the word, and on return the same of the last byte
// consumed; `separated` tells that that byte is a blank, comma or dot: the words before it have
// had all their rules.
__attribute__((always_inline)) inline size_t CqlTextRun(uint8_t* b, size_t i, size_t j, size_t n,
                                                        size_t end, bool& after_underscore,
                                                        bool& separated) {
  using simd::Mask;
  auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const __m128i v = simd::Load(b + i);
  const __m128i f = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letter = simd::InRange(f, 'a', 25);
  const __m128i under = eq(v, '_');
  const __m128i word = _mm_or_si128(letter, under);
  const unsigned m_word = Mask(word);
  if ((m_word & 1u) == 0) return 0;
  // Whitespace after each byte; the byte after the block counts as whitespace, and so does every
  // byte from 0x80 up (0xA0, and 0xC2 of a no-break space, among them), for which the run only
  // stops sooner: one signed compare.
  const __m128i ws = _mm_cmplt_epi8(v, _mm_set1_epi8(0x21));
  const __m128i last_lane = _mm_set_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i next_ws = _mm_or_si128(_mm_srli_si128(ws, 1), last_lane);
  // Separators copied as they are: a blank or a dot after a word byte, each before a non-blank,
  // and a comma.
  const __m128i sep = _mm_or_si128(
      _mm_andnot_si128(next_ws, _mm_or_si128(eq(v, ' '), _mm_and_si128(eq(v, '.'),
                                                                       _mm_slli_si128(word, 1)))),
      eq(v, ','));
  const unsigned m_sep = Mask(sep);
  const unsigned m_under = Mask(under);
  const unsigned starts = m_word & (m_sep << 1);
  // Word ends whose last two bytes are "ll", "ue" or "se"; before the first byte stands the
  // digest's last byte.
  const __m128i l = eq(f, 'l');
  const __m128i us = _mm_or_si128(eq(f, 'u'), eq(f, 's'));
  const unsigned m_pair = Mask(_mm_or_si128(_mm_and_si128(l, _mm_slli_si128(l, 1)),
                                            _mm_and_si128(eq(f, 'e'), _mm_slli_si128(us, 1))));
  unsigned keyword_ends = m_word & (m_sep >> 1);
  if ((keyword_ends & 1u) != 0 && !MayEndValueKeyword(j > 0 ? b[j - 1] : 0, b[i] | 0x20)) {
    keyword_ends &= ~1u;
  }
  keyword_ends &= m_pair | 1u;
  const size_t room = end > i ? end - i : 0;  // a word may read on past the scan end
  const unsigned beyond = room >= 16 ? 0u : (0xFFFFu << room) & 0xFFFFu;
  unsigned stop = static_cast<unsigned>(__builtin_ctz((~(m_word | m_sep) & 0xFFFFu) |
                                                      ((m_sep | starts) & beyond) |
                                                      (keyword_ends << 1) | 0x10000u));
  // New words that may start another token: '_', and the letters that may start a quoted B or
  // X form, NaN ("n?n"), Infinity ("i?f") or a P duration (bytes after the block count as
  // matching); WordStartsOtherToken tells those that do. Their masks only where a new word is.
  if (const unsigned words = starts & ((1u << stop) - 1u); words != 0) {
    const __m128i f2 = _mm_srli_si128(f, 2);
    const __m128i last2 = _mm_set_epi8(-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nan_inf =
        _mm_or_si128(_mm_and_si128(eq(f, 'n'), _mm_or_si128(eq(f2, 'n'), last2)),
                     _mm_and_si128(eq(f, 'i'), _mm_or_si128(eq(f2, 'f'), last2)));
    const __m128i other = _mm_or_si128(_mm_or_si128(under, _mm_or_si128(eq(f, 'b'), eq(f, 'x'))),
                                       _mm_or_si128(nan_inf, eq(f, 'p')));
    for (unsigned c = words & Mask(other); c != 0; c &= c - 1) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(c));
      if (b[i + k] == '_' || WordStartsOtherToken(b, i + k, n, true)) {
        stop = k;
        break;
      }
    }
  }
  // A hex letter right after '_' whose hex-letter run is followed by a digit (or by the end of
  // the block) starts a hex fold; its masks only where a '_' is.
  if (const unsigned after = (m_under << 1) | (after_underscore ? 1u : 0u); after != 0) {
    const unsigned m_hex = Mask(simd::InRange(f, 'a', 5)) & m_word;
    const unsigned x = m_hex & after;
    const unsigned bad = ((m_hex + x) & ~m_hex) & (Mask(simd::Digits(v)) | 0x10000u);
    if (bad != 0) {
      const unsigned q = static_cast<unsigned>(__builtin_ctz(bad));
      const unsigned p = 31u - static_cast<unsigned>(__builtin_clz(x & ((1u << q) - 1u)));
      stop = std::min(stop, p);
    }
  }
  // A UUID can start only at the last new word, when it ends within 8 bytes, with a '-' 8 bytes
  // on (bytes past the text count as one).
  if (const unsigned s = starts & ((1u << stop) - 1u); s != 0) {
    const unsigned k = 31u - static_cast<unsigned>(__builtin_clz(s));
    if (stop <= k + 8) {
      const bool dash = i + 24 <= n ? ((Mask(eq(simd::Load(b + i + 8), '-')) >> k) & 1u) != 0
                                    : true;
      if (dash && IsUuid(b + i + k, n - i - k)) stop = k;
    }
  }
  if (stop == 0) return 0;
  const __m128i low = _mm_or_si128(v, _mm_and_si128(letter, _mm_set1_epi8(0x20)));
  if (i - j + stop >= 16) {
    // All sixteen bytes land on text read by now, this run included.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + j), low);
  } else {
    StoreLow(b + j, low, stop);
  }
  separated = ((m_sep >> (stop - 1)) & 1u) != 0;
  after_underscore = ((m_under >> (stop - 1)) & 1u) != 0;
  return stop;
}
#endif

// The word rules of CQL from a word start at b[i]: as WordRules with the UUID check and the
// literal keywords at the end left to the caller; runs on into the following words while they
// need none of the other rules. True when the run ended with a blank, ',' or '.' after a word
// (j >= 2 then).
__attribute__((always_inline)) inline bool CqlWordRules(uint8_t* b, size_t n, size_t end, size_t& i,
                                                        size_t& j) {
  // Whether the text byte before i is '_' (the bytes before i that were rewritten keep '_').
  bool after_underscore = i > 0 && b[i - 1] == '_';
  for (;;) {
#if defined(__SSE2__)
    if (i + 16 <= n && (ClassOf(b[i]) & (kClassLetter | kClassUnderscore)) != 0) {
      bool separated = false;
      const size_t r = CqlTextRun(b, i, j, n, end, after_underscore, separated);
      i += r;
      j += r;
      if (separated) return true;
      if (r == 16) continue;
    } else if (i + 16 <= n) {
      // Not a letter or '_': the rules below.
    } else
#endif
    if (!after_underscore) {
      // Near the end of the buffer, a byte at a time.
      const size_t r = LetterRun(b, n, i, j);
      i += r;
      j += r;
    }
    if (i >= n) break;
    const uint8_t c = b[i];
    const uint16_t cls = ClassOf(c);
    if (c == '_') {
      b[j++] = '_';
      i++;
      after_underscore = true;
      continue;
    }
    if ((cls & kClassLetter) != 0) {
      // After '_' a hex letter may start a hex run; other letters were taken by the runs.
      if (after_underscore && (cls & kClassHexLetter) != 0 && HexLookahead(b + i, n - i)) {
        HexFoldAt(b, n, i, j);
      } else {
        b[j++] = c | 0x20;
        i++;
      }
      after_underscore = false;
      continue;
    }
    if ((cls & kClassDigit) == 0) break;
    HexFoldAt(b, n, i, j);
    after_underscore = false;
  }
  return false;
}

// What the last digest byte of a run of words that ends with a word may end: "null", "true" or
// "false" ('l', 'e'), or the keyword PASSWORD ('d'). One lookup passes most runs by, before the
// checks of ValueKeywordsAt and AfterPasswordKeyword, which hold nothing for other last bytes.
enum RunEnd : uint8_t { kEndPlain, kEndValueKeyword, kEndPassword };
struct RunEndTable {
  RunEnd k[256];
  constexpr RunEndTable() : k{} {
    k['l'] = k['e'] = kEndValueKeyword;
    k['d'] = kEndPassword;
  }
};
constexpr RunEndTable kRunEnds{};

// Token kinds of the CQL loop: the dispatch's rules as they stand for CQL without the other
// dialects, double-quoted names, prefixes or stripping.
enum CqlKind : uint8_t {
  cSlow,     // the dispatch's
  cSpace,
  cHigh,     // 0xC2..0xF4: may start a multi-byte character
  cCopy,     // copied, with no rule after it
  cWord,     // a letter that starts a word and nothing else
  cWordHex,  // likewise, and may start a UUID
  cLetterB,  // B or X: a quoted form when a quote follows
  cLetterN,  // N, I or P: maybe a CQL constant
  cDigit,
  cQuote,
  cDoubleQuote,  // a quoted name
  cOperator,  // < = >
  cBang,      // ! and :, operators before '='
  cDot,
  cStar,
  cSemicolon,
  cOpen,
  cClose,
};

struct CqlKindTable {
  CqlKind k[256];
  constexpr CqlKindTable() : k{} {
    for (int b = 0; b < 256; ++b) {
      const uint16_t cls = kClasses.c[b];
      CqlKind v = cCopy;
      if ((cls & kClassWhitespace) != 0) {
        v = cSpace;
      } else if ((cls & kClassLetter) != 0) {
        const int f = b | 0x20;
        v = (f == 'b' || f == 'x')               ? cLetterB
            : (f == 'n' || f == 'i' || f == 'p') ? cLetterN
            : (cls & kClassHexLetter) != 0       ? cWordHex
                                                 : cWord;
      } else if ((cls & kClassDigit) != 0) {
        v = cDigit;
      } else if (b >= 0xC2 && b <= 0xF4) {
        v = cHigh;
      }
      switch (b) {
        case '/':
        case '-':
        case '+':
        case '$':
          v = cSlow;
          break;
        case '(': v = cOpen; break;
        case ')': v = cClose; break;
        case '\'': v = cQuote; break;
        case '"': v = cDoubleQuote; break;
        case '<':
        case '=':
        case '>': v = cOperator; break;
        case '!':
        case ':': v = cBang; break;
        case '.': v = cDot; break;
        case '*': v = cStar; break;
        case ';': v = cSemicolon; break;
        default: break;
      }
      k[b] = v;
    }
  }
};
constexpr CqlKindTable kCqlKinds{};

}  // namespace

// The pass for CQL without the other dialects, double-quoted names, prefixes or stripping: the
// commonest tokens on positions held in registers, everything else through the dispatch.
Step Pass::RunCql() {
  uint8_t* const b = b_;
  const size_t n = L_, end = end_;
  size_t i = i_, j = j_;
  uint8_t c = 0;
  // CQL constants read as one value, except in a double-quoted name.
  auto constant_allowed = [&] { return !(j > 0 && b[j - 1] == '"'); };
  // Each token goes on to the next through a jump of its own (in the order of CqlKind), so that
  // the jump after a kind of token learns what usually follows it.
  static void* const kJump[] = {&&slow,     &&space,    &&high,   &&copy,  &&word_start,
                                &&hex_word, &&letter_b, &&letter_n, &&digit, &&quote,
                                &&double_quote, &&op,   &&bang,   &&dot,   &&star,
                                &&semicolon, &&open,    &&close};
  static_assert(sizeof kJump / sizeof kJump[0] == cClose + 1);
#define QZ_NEXT_TOKEN()               \
  do {                                \
    if (i >= end) goto done;          \
    c = b[i];                         \
    goto* kJump[kCqlKinds.k[c]];      \
  } while (0)

  QZ_NEXT_TOKEN();

space:
  if (j > 0 && b[j - 1] != ' ') b[j++] = ' ';
  i = SkipWhitespace(b, n, i + 1);
  QZ_NEXT_TOKEN();
high:
  if (!CopyHighByte(b, n, end, i, j)) goto space;  // the no-break space
  QZ_NEXT_TOKEN();
copy:
  b[j++] = c;
  i++;
  QZ_NEXT_TOKEN();
word_start:
  // A subquery starts at "select" after '('.
  if (j > 0 && b[j - 1] == '(' && (c | 0x20) == 's' && i + 6 <= n &&
      EqualFoldAscii(b + i, "select")) {
    goto slow;
  }
  goto word;
hex_word:
  goto uuid_or_word;
letter_b:
  if (i + 1 < n && b[i + 1] == '\'') {
    i = CqlStringEnd(i + 1);
    b[j++] = '?';
    QZ_NEXT_TOKEN();
  }
  goto uuid_or_word;
letter_n:
  if (MayStartCqlConstant(b, i, n) && constant_allowed()) {
    if (const size_t k = SkipCqlConstant(b + i, n - i); k > 0) {
      if (j < end) b[j++] = '?';
      i += k;
      QZ_NEXT_TOKEN();
    }
  }
  goto word;
digit: {
  if (IsUuid(b + i, n - i)) goto uuid;
  size_t k = SkipNumberLiteral(b + i, n - i, b, j, true);
  // A duration in microseconds reads as a number followed by the micro sign.
  if ((k == 0 || (i + k < n && b[i + k] == 0xC2)) && constant_allowed()) {
    k = std::max(k, SkipCqlConstant(b + i, n - i));
  }
  if (k == 0) goto word;
  if (j < end) b[j++] = '?';
  i += k;
  QZ_NEXT_TOKEN();
}
quote:
  i = CqlStringEnd(i);
  b[j++] = '?';
  QZ_NEXT_TOKEN();
double_quote:
  goto slow;  // a quoted name
bang:
  if (!(i + 1 < n && b[i + 1] == '=')) goto copy;
  goto op;
op:
  // No blank before a comparison operator, none after.
  b[j++] = c;
  if (j >= 2 && b[j - 2] == ' ') {
    b[j - 2] = c;
    j--;
  }
  i = SkipWhitespace(b, n, i + 1);
  // A UUID compared with, whichever byte it starts with.
  if (i < end && IsUuid(b + i, n - i)) goto uuid;
  QZ_NEXT_TOKEN();
dot:
  if (const size_t k = SkipNumberLiteral(b + i, n - i, b, j, true); k > 0) {
    if (j < end) b[j++] = '?';
    i += k;
    QZ_NEXT_TOKEN();
  }
  if (j > 0 && b[j - 1] == ' ') {
    b[j - 1] = '.';
  } else {
    b[j++] = '.';
  }
  i = SkipWhitespace(b, n, i + 1);
  QZ_NEXT_TOKEN();
star:
  goto copy;  // in CQL "*/" outside a comment is '*' and whatever '/' starts
semicolon:
  if ((ctx_.flags & kTruncateMultiStmt) && !nested_) goto slow;
  goto copy;
open: {
  b[j++] = '(';
  i_ = i + 1;
  j_ = j;
  const Step s = OpenParen();
  i = i_;
  j = j_;
  if (s != Step::kContinue) return Finished(s);
  QZ_NEXT_TOKEN();
}
close:
  b[j++] = ')';
  i++;
  if (j >= 2 && b[j - 2] == ' ') {
    b[j - 2] = ')';
    j--;
  }
  if (nested_ && depth_ == 0) {
    j--;
    hit_paren_ = true;
    i_ = i;
    j_ = j;
    return Step::kBreak;
  }
  depth_--;
  i_ = i;
  j_ = j;
  GroupClosed();
  TupleClosed();
  i = i_;
  j = j_;
  QZ_NEXT_TOKEN();
slow: {
  i_ = i;
  j_ = j;
  const Step s = Dispatch();
  i = i_;
  j = j_;
  if (s != Step::kContinue) return Finished(s);
  QZ_NEXT_TOKEN();
}
uuid_or_word:
  if (!IsUuid(b + i, n - i)) goto word;
uuid:
  b[j++] = '?';
  i += 36;
word:
  // The literal keywords at the run's end; or the keyword where a value may follow: its values,
  // and all after them, blotted out before the pass reads on. A run that ends with a separator
  // can end with the keyword and a blank only; one that ends otherwise wrote at least one byte.
  if (CqlWordRules(b, n, end, i, j)) {
    if (b[j - 2] == 'd' && AfterPasswordKeyword(b, j, i, n) && !ctx_.secrets_found) [[unlikely]] {
      BlotPasswordsFrom(i, true);
    }
  } else if (const RunEnd e = kRunEnds.k[b[j - 1]]; e != kEndPlain) [[unlikely]] {
    if (e == kEndValueKeyword) {
      j = ValueKeywordsAt(b, j, true);
    } else if (AfterPasswordKeyword(b, j, i, n) && !ctx_.secrets_found) [[unlikely]] {
      BlotPasswordsFrom(i, true);
    }
  }
  if (j > end) j = DropCutWord(b, j);
  QZ_NEXT_TOKEN();
#undef QZ_NEXT_TOKEN
done:
  i_ = i;
  j_ = j;
  return Step::kBreak;
}

}  // namespace qz::digest::internal
