#include "digest/passwords.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qz::digest {

namespace {

constexpr bool IsAsciiAlpha(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool IsWordChar(uint8_t c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '_'; }

// Whether the 8 bytes at p spell "password" in any letter case. Every byte of the word is a
// letter, so setting the 0x20 bit of each maps exactly its two cases onto the lower one.
inline bool PasswordAt(const char* p) {
  static constexpr char kWord[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  uint64_t w, want;
  std::memcpy(&w, p, 8);
  std::memcpy(&want, kWord, 8);
  return (w | 0x2020202020202020ull) == want;
}

// Bytes where the scan outside a PASSWORD keyword has something to do: quotes, '$', the starts
// of comments, the first letter of the keyword, and (when markers are counted) '?' and ':'.
struct SpecialTable {
  bool plain[256];
  bool with_markers[256];
  constexpr SpecialTable() : plain{}, with_markers{} {
    for (char c : {'\'', '"', '$', '-', '/', 'p', 'P'}) {
      plain[static_cast<uint8_t>(c)] = true;
      with_markers[static_cast<uint8_t>(c)] = true;
    }
    with_markers[static_cast<uint8_t>('?')] = true;
    with_markers[static_cast<uint8_t>(':')] = true;
  }
};
constexpr SpecialTable kSpecial{};

class Finder {
 public:
  Finder(std::string_view s, std::vector<SecretSpan>* spans, std::vector<BindMarker>* markers)
      : s_(s), p_(s.data()), n_(s.size()), spans_(spans), markers_(markers) {}

  void Run(bool after_keyword);

 private:
  uint8_t At(size_t i) const { return static_cast<uint8_t>(p_[i]); }
  uint8_t Next(size_t i) const { return i + 1 < n_ ? At(i + 1) : 0; }
  bool DollarAt(size_t i, size_t limit) const {
    return At(i) == '$' && i + 1 < limit && At(i + 1) == '$';
  }
  bool QuoteAt(size_t i, size_t limit) const {
    return At(i) == '\'' || At(i) == '"' || DollarAt(i, limit);
  }
  size_t WordEnd(size_t i) const {
    while (i < n_ && IsWordChar(At(i))) ++i;
    return i;
  }
  size_t Blank(size_t i) const { return PasswordBlankAt(s_, i); }
  // Bytes of the character at i (a valid UTF-8 sequence before limit), else 1.
  size_t CharLen(size_t i, size_t limit) const {
    const uint8_t c = At(i);
    const size_t len = c < 0xC2 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 1;
    if (len == 1 || i + len > limit) return 1;
    for (size_t k = 1; k < len; ++k) {
      if ((At(i + k) & 0xC0) != 0x80) return 1;
    }
    return len;
  }
  size_t SkipBlanks(size_t i, size_t limit) const {
    while (i < limit) {
      const size_t b = Blank(i);
      if (b == 0) break;
      i += b;
    }
    return i;
  }
  // End of a line comment whose body starts at i: the next LF or CR, or the end of the text.
  size_t LineEnd(size_t i) const {
    while (i < n_ && p_[i] != '\n' && p_[i] != '\r') ++i;
    return i;
  }
  // Position of the "*/" that closes a block comment whose body starts at i, or the text's end.
  size_t BlockClose(size_t i) const {
    const size_t e = s_.find("*/", i);
    return e == std::string_view::npos ? n_ : e;
  }
  // A comment starting at i: its length, 0 when none starts there. body_end gets the end of its
  // body (before "*/" or at the end of the line).
  size_t CommentAt(size_t i, size_t* body_end) const {
    const uint8_t c = At(i), d = Next(i);
    if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
      *body_end = LineEnd(i + 2);
      return *body_end - i;
    }
    if (c == '/' && d == '*') {
      *body_end = BlockClose(i + 2);
      return (*body_end < n_ ? *body_end + 2 : n_) - i;
    }
    return 0;
  }
  // End of the quoted text at i ('...', "..." with the quote doubled inside, or $$...$$) read
  // no further than limit; *closed tells whether its closing quote was found.
  size_t QuotedEnd(size_t i, size_t limit, bool* closed) const {
    *closed = false;
    if (At(i) == '$') {
      const size_t e = s_.substr(0, limit).find("$$", i + 2);
      if (e == std::string_view::npos) return limit;
      *closed = true;
      return e + 2;
    }
    const char q = p_[i];
    size_t k = i + 1;
    while (k < limit) {
      const void* hit = std::memchr(p_ + k, q, limit - k);
      if (hit == nullptr) return limit;
      k = static_cast<size_t>(static_cast<const char*>(hit) - p_);
      if (k + 1 < limit && p_[k + 1] == q) {
        k += 2;
        continue;
      }
      *closed = true;
      return k + 1;
    }
    return limit;
  }
  // A bind marker at i (? or :name): its end, or i when none starts there.
  size_t MarkerEnd(size_t i) const {
    const uint8_t c = At(i);
    if (c == '?') return i + 1;
    if (c != ':') return i;
    const uint8_t d = Next(i);
    if (d == '"') {
      bool closed;
      return QuotedEnd(i + 1, n_, &closed);
    }
    if (IsAsciiAlpha(d) || d == '_') return WordEnd(i + 1);
    return i;
  }
  void Marker(size_t b, size_t e, bool password) {
    if (markers_ != nullptr) {
      markers_->push_back(BindMarker{static_cast<uint32_t>(b), static_cast<uint32_t>(e), password});
    }
  }
  void Span(size_t b, size_t e) {
    if (e > b) spans_->push_back(SecretSpan{static_cast<uint32_t>(b), static_cast<uint32_t>(e)});
  }
  size_t NextSpecial(size_t i) const;
  size_t StatementEnd(size_t i);
  size_t Value(size_t i, size_t limit, bool in_comment);
  void ScanComment(size_t b, size_t e);

  std::string_view s_;
  const char* p_;
  size_t n_;
  std::vector<SecretSpan>* spans_;
  std::vector<BindMarker>* markers_;
};

size_t Finder::NextSpecial(size_t i) const {
  const bool markers = markers_ != nullptr;
#if defined(__SSE2__)
  const __m128i lower = _mm_set1_epi8(0x20);
  while (i + 16 <= n_) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i));
    auto eq = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    __m128i m = _mm_or_si128(_mm_or_si128(eq('\''), eq('"')), _mm_or_si128(eq('$'), eq('-')));
    const __m128i p = _mm_cmpeq_epi8(_mm_or_si128(v, lower), _mm_set1_epi8('p'));
    m = _mm_or_si128(m, _mm_or_si128(eq('/'), p));
    if (markers) m = _mm_or_si128(m, _mm_or_si128(eq('?'), eq(':')));
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (bits != 0) return i + static_cast<size_t>(__builtin_ctz(bits));
    i += 16;
  }
#endif
  const bool* table = markers ? kSpecial.with_markers : kSpecial.plain;
  while (i < n_ && !table[At(i)]) ++i;
  return i;
}

// The end of the statement that holds position i: the next ';' outside quotes and comments, or
// the end of the text. Bind markers on the way stand in a password's place.
size_t Finder::StatementEnd(size_t i) {
  while (i < n_) {
    const uint8_t c = At(i);
    if (c == ';') return i;
    size_t body_end;
    if (QuoteAt(i, n_)) {
      bool closed;
      i = QuotedEnd(i, n_, &closed);
    } else if (const size_t len = CommentAt(i, &body_end)) {
      i += len;
    } else if (const size_t e = MarkerEnd(i); e > i) {
      Marker(i, e, true);
      i = e;
    } else {
      ++i;
    }
  }
  return n_;
}

// The value whose opening quote is at i, read no further than limit (a comment's end, or the
// text's); records its span and returns the position after it.
size_t Finder::Value(size_t i, size_t limit, bool in_comment) {
  bool closed;
  const size_t e = QuotedEnd(i, limit, &closed);
  bool unclear = !closed;
  if (closed) {
    const size_t open = At(i) == '$' ? 2 : 1;
    // A backslash before the closing quote: other readings of the text escape the quote.
    if (e - i > 2 * open && p_[e - open - 1] == '\\') unclear = true;
    if (!unclear && e < limit) {
      const uint8_t c = At(e);
      if (IsWordChar(c) || c == '\'' || c == '"' || c == '$' || c == '\\') {
        unclear = true;
      } else {
        // Another quoted text after blanks and comments.
        size_t k = e, body_end;
        for (;;) {
          k = SkipBlanks(k, limit);
          if (in_comment || k >= limit) break;
          const size_t len = CommentAt(k, &body_end);
          if (len == 0) break;
          k += len;
        }
        unclear = k < limit && QuoteAt(k, limit);
      }
    }
  }
  const size_t end = !unclear ? e : in_comment ? limit : StatementEnd(e);
  Span(i, end);
  return end;
}

// PASSWORD values inside a comment body [b, e): quotes are not lexed there, so each PASSWORD
// word with a value behind it counts, the value also unquoted after "=".
void Finder::ScanComment(size_t b, size_t e) {
  size_t k = b;
  while (k + 8 <= e) {
    if ((At(k) | 0x20) != 'p' || !PasswordAt(p_ + k)) {
      ++k;
      continue;
    }
    const bool whole = (k == b || !IsWordChar(At(k - 1))) && (k + 8 == e || !IsWordChar(At(k + 8)));
    size_t j = k + 8;
    if (!whole) {
      k = j;
      continue;
    }
    j = SkipBlanks(j, e);
    bool equals = false;
    if (j < e && p_[j] == '=') {
      equals = true;
      j = SkipBlanks(j + 1, e);
    }
    if (j < e && QuoteAt(j, e)) {
      k = Value(j, e, true);
      continue;
    }
    if (equals) {
      // Whole characters, so that the 0xA0 that ends one is no blank.
      size_t v = j;
      while (v < e && Blank(v) == 0) v += CharLen(v, e);
      v = std::min(v, e);
      Span(j, v);
      j = v;
    }
    k = j;
  }
}

void Finder::Run(bool after_keyword) {
  // What came last, blanks and comments aside.
  enum { kOther, kKeyword, kEquals } st = after_keyword ? kKeyword : kOther;
  size_t i = 0;
  while (i < n_) {
    if (st == kOther) {
      i = NextSpecial(i);
      if (i >= n_) break;
    } else if (const size_t b = Blank(i)) {
      i += b;
      continue;
    }
    size_t body_end;
    if (const size_t len = CommentAt(i, &body_end)) {
      ScanComment(i + 2, body_end);
      i += len;
      continue;
    }
    const auto was = st;
    st = kOther;
    const uint8_t c = At(i);
    if (QuoteAt(i, n_)) {
      if (was != kOther) {
        i = Value(i, n_, false);
      } else {
        bool closed;
        i = QuotedEnd(i, n_, &closed);
      }
    } else if (const size_t e = MarkerEnd(i); e > i) {
      Marker(i, e, was != kOther);
      i = e;
    } else if (c == '=' && was == kKeyword) {
      st = kEquals;
      ++i;
    } else if (IsWordChar(c)) {
      // The scan may stop at a 'p' inside a word: that word is no keyword.
      const bool starts = i == 0 || !IsWordChar(At(i - 1));
      const size_t e = WordEnd(i);
      if (starts && e - i == 8 && PasswordAt(p_ + i)) st = kKeyword;
      i = e;
    } else {
      ++i;
    }
  }
}

}  // namespace

size_t PasswordBlankAt(std::string_view s, size_t i) {
  const auto c = static_cast<uint8_t>(s[i]);
  if (c <= 0x20 || c == 0x7F || c == 0xA0) return 1;
  if (c < 0xC2) return 0;
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0u;
  };
  const unsigned b = at(1);
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return b == 0x85 || b == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680, U+180E
      return (b == 0x9A && at(2) == 0x80) || (b == 0xA0 && at(2) == 0x8E) ? 3 : 0;
    case 0xE2: {
      const unsigned d = at(2);
      // U+2000..U+200D, U+2028, U+2029, U+202F; U+205F, U+2060
      if (b == 0x80) return (d >= 0x80 && d <= 0x8D) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
      if (b == 0x81) return d == 0x9F || d == 0xA0 ? 3 : 0;
      return 0;
    }
    case 0xE3:  // U+3000
      return b == 0x80 && at(2) == 0x80 ? 3 : 0;
    case 0xEF:  // U+FEFF
      return b == 0xBB && at(2) == 0xBF ? 3 : 0;
    default:
      return 0;
  }
}

bool MentionsPassword(std::string_view s) {
  const size_t n = s.size();
  const char* p = s.data();
#if defined(__SSE2__)
  if (n >= 23) {
    // 16 places at a time: those with a 'p' and, 7 bytes on, a 'd' (either case) are checked
    // whole; texts without the word rarely have any. Two blocks per step, and the last places
    // in one block that overlaps the ones before.
    const __m128i lower = _mm_set1_epi8(0x20);
    const __m128i first = _mm_set1_epi8('p');
    const __m128i last = _mm_set1_epi8('d');
    auto candidates = [&](size_t i) {
      const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), lower);
      const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 7)), lower);
      return _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
    };
    auto check = [&](size_t i, unsigned m) {
      for (; m != 0; m &= m - 1) {
        if (PasswordAt(p + i + static_cast<size_t>(__builtin_ctz(m)))) return true;
      }
      return false;
    };
    size_t i = 0;
    for (; i + 7 + 32 <= n; i += 32) {
      const __m128i c0 = candidates(i), c1 = candidates(i + 16);
      if (_mm_movemask_epi8(_mm_or_si128(c0, c1)) == 0) [[likely]]
        continue;
      const auto m =
          static_cast<unsigned>(_mm_movemask_epi8(c0)) | static_cast<unsigned>(_mm_movemask_epi8(c1)) << 16;
      if (check(i, m)) return true;
    }
    for (; i + 7 + 16 <= n; i += 16) {
      if (check(i, static_cast<unsigned>(_mm_movemask_epi8(candidates(i))))) return true;
    }
    return i + 8 <= n && check(n - 23, static_cast<unsigned>(_mm_movemask_epi8(candidates(n - 23))));
  }
#endif
  for (size_t i = 0; i + 8 <= n; ++i) {
    if (PasswordAt(p + i)) return true;
  }
  return false;
}

void FindPasswords(std::string_view text, std::vector<SecretSpan>* spans,
                   std::vector<BindMarker>* markers, bool after_keyword) {
  spans->clear();
  if (markers != nullptr) markers->clear();
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return;
  Finder(text, spans, markers).Run(after_keyword);
}

}  // namespace qz::digest
