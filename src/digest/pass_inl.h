// Inline helpers that more than one pass file uses, kept inline so that the token loops keep
// them in their own code: the word rules (the fast lane and Word in pass.cpp and words.cpp, the
// CQL loop in cqlloop.cpp builds its own on the same pieces) and TupleClosed, run at every ')'.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "digest/pass.h"
#include "digest/scan.h"

namespace qz::digest::internal {

#if defined(__SSE2__)
// The length of the run at p of letters and '_' in which no hex letter directly follows '_'
// (`after_underscore`: the byte before p is '_'; updated to the run's last byte), at most 16; the
// run is written lowered at out.
// Reads 16 bytes at p. out may lie before p in the same buffer.
inline size_t LetterRun(const uint8_t* p, bool& after_underscore, uint8_t* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto in_range = [&](__m128i x, uint8_t lo, uint8_t span) {
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo)));
    return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(span))), d);
  };
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letter = in_range(folded, 'a', 25);
  const __m128i upper = _mm_andnot_si128(in_range(v, 'a', 25), letter);
  const __m128i under = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
  const __m128i hex = in_range(folded, 'a', 5);
  const unsigned m_run = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, under)));
  const unsigned m_under = static_cast<unsigned>(_mm_movemask_epi8(under));
  const unsigned m_hex = static_cast<unsigned>(_mm_movemask_epi8(hex));
  const unsigned stop = (~m_run | (m_hex & ((m_under << 1) | (after_underscore ? 1u : 0u)))) |
                        0x10000u;
  const size_t r = static_cast<size_t>(__builtin_ctz(stop));
  if (r > 0) after_underscore = ((m_under >> (r - 1)) & 1u) != 0;
  alignas(16) uint8_t low[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(low),
                  _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
  // r bytes, with two overlapping stores of the largest size that fits.
  if (r >= 8) {
    std::memcpy(out, low, 8);
    std::memcpy(out + r - 8, low + r - 8, 8);
  } else if (r >= 4) {
    std::memcpy(out, low, 4);
    std::memcpy(out + r - 4, low + r - 4, 4);
  } else if (r >= 2) {
    std::memcpy(out, low, 2);
    std::memcpy(out + r - 2, low + r - 2, 2);
  } else if (r == 1) {
    out[0] = low[0];
  }
  return r;
}
#endif

// A run of hex bytes at b[i] becomes one '?'; a run of hex bytes and '?' just written before it
// goes with it unless both are single bytes (t1 gives t?, tab1 gives t?).
__attribute__((always_inline)) inline void HexFoldAt(uint8_t* b, size_t bound, size_t& i,
                                                     size_t& j) {
  const size_t k = SkipHex(b, bound, i) - i;
  size_t s = 0;
  while (s < j && (IsHex(b[j - 1 - s]) || b[j - 1 - s] == '?')) s++;
  if (s > 1 || k > 1 || (s == 1 && b[j - 1] == '?')) j -= s;
  b[j++] = '?';
  i += k;
}

// At a byte from 0xC2 to 0xF4 at b[i]: a valid UTF-8 character is copied whole, so that an 0xA0
// in it stays with it (one cut by the scan end is skipped, so that a cut digest ends on a
// character boundary); any other byte alone, as an ordinary byte. At the no-break space C2 A0,
// which is whitespace, nothing is copied and the result is false.
__attribute__((always_inline)) inline bool CopyHighByte(uint8_t* b, size_t n, size_t end,
                                                        size_t& i, size_t& j) {
  if (IsNoBreakSpace(b + i, n - i)) return false;
  const size_t k = Utf8CharAt(b + i, n - i);
  if (k > end - i) {
    i += k;
    return true;
  }
  const size_t m = k == 0 ? 1 : k;
  for (size_t x = 0; x < m; ++x) b[j + x] = b[i + x];  // j <= i: forwards is safe
  i += m;
  j += m;
  return true;
}

// The literal keywords at the end of the digest b[0, j): "null" after '=', "null" in CQL, "true"
// and "false" endings become '?'.
// Positions are passed and returned by value, so that callers keep them in registers.
size_t ValueKeywordEnding(uint8_t* b, size_t j, bool cstar);
inline size_t ValueKeywordsAt(uint8_t* b, size_t j, bool cstar) {
  // Every ending below is "null", "true" or "false": "ll", "ue" or "se".
  if (j <= 5) return j;
  const uint8_t last = b[j - 1], before = b[j - 2];
  if ((last == 'l' && before == 'l') || (last == 'e' && (before == 'u' || before == 's'))) {
    return ValueKeywordEnding(b, j, cstar);
  }
  return j;
}

// The word rules from b[i] on positions the caller holds in registers: a CQL UUID first, then
// letters lowered, digit and hex runs folded, and the literal keywords at its end. `n` bounds
// the reading; word_start may move back over what a fold removed.
__attribute__((always_inline)) inline void WordRules(uint8_t* b, size_t n, bool cstar, size_t& i,
                                                     size_t& j, size_t& word_start) {
  if (cstar && IsUuid(b + i, n - i)) {
    b[j++] = '?';
    i += 36;
  }
  // Whether the text byte before i is '_' (the bytes before i that were rewritten keep '_').
  bool after_underscore = i > 0 && b[i - 1] == '_';
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      // Sixteen bytes at once: the run of letters and '_' (a hex letter right after '_' ends
      // it) is copied lowered; the byte that ends it takes the rules below.
      const size_t r = LetterRun(b + i, after_underscore, b + j);
      i += r;
      j += r;
      if (r == 16) continue;
    }
#endif
    const uint8_t c = b[i];
    const uint16_t cls = ClassOf(c);
    if ((cls & (kClassLetter | kClassUnderscore)) != 0 &&
        ((cls & kClassHexLetter) == 0 || !after_underscore)) {
      b[j++] = ToLower(c);
      after_underscore = c == '_';
      i++;
      continue;
    }
    if ((cls & kClassWord) == 0) break;
    if ((cls & kClassDigit) != 0 || HexLookahead(b + i, n - i)) {
      HexFoldAt(b, n, i, j);
      after_underscore = false;
      word_start = std::min(word_start, j - 1);
      continue;
    }
    b[j++] = ToLower(c);
    after_underscore = false;
    i++;
  }
  j = ValueKeywordsAt(b, j, cstar);
  word_start = std::min(word_start, j);
}

// j, or the start of the incomplete UTF-8 character that ends the digest b[0, j).
inline size_t CharBoundaryBefore(const uint8_t* b, size_t j) {
  size_t k = j;
  while (j - k < 3 && k > 0 && (b[k - 1] & 0xC0) == 0x80) k--;
  if (k == 0 || b[k - 1] < 0xC2 || b[k - 1] > 0xF4) return j;
  k--;
  return Utf8CharAt(b + k, j - k) == j - k ? j : k;
}

// A word cut by the length limit is dropped with the byte before it (the first byte stays).
inline size_t DropCutWord(const uint8_t* b, size_t j) {
  while (j > 1 && (b[j - 1] == '?' || b[j - 1] == '_' || IsLower(b[j - 1]))) j--;
  return j > 1 ? j - 1 : j;
}

// Here rather than in lists.cpp (which reads the lists) so that it inlines at every ')'.
inline void Pass::TupleClosed() {
  if (tuple_depth_ == kNone || depth_ > tuple_depth_) return;
  const bool first_closed = depth_ == tuple_depth_;
  tuple_depth_ = kNone;
  if (!first_closed) return;
  for (;;) {
    size_t k = SkipWhitespace(b_, L_, i_);
    if (k >= end_ || b_[k] != ',') return;
    k = SkipWhitespace(b_, L_, k + 1);
    if (k >= end_ || b_[k] != '(') return;
    i_ = SkipGroup(k);
    SkippedText(k, i_);
  }
}

}  // namespace qz::digest::internal
