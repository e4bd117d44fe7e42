#include "cql/redact.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qz::cstar {

namespace {

// The "C" locale's classes (the process never changes its locale), without a call per byte.
constexpr bool IsAsciiAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool IsWordChar(unsigned char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '_'; }
bool IsWordChar(char c) { return IsWordChar(static_cast<unsigned char>(c)); }

// Whether the 8 bytes at p spell "password" in any letter case. Every byte of the word is a
// letter, so setting the 0x20 bit of each maps exactly its two cases onto the lower one.
inline bool PasswordAt(const char* p) {
  static constexpr char kWord[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  uint64_t w, want;
  std::memcpy(&w, p, 8);
  std::memcpy(&want, kWord, 8);
  return (w | 0x2020202020202020ull) == want;
}

bool IsPasswordWord(std::string_view s, size_t b, size_t e) { return e - b == 8 && PasswordAt(s.data() + b); }

size_t WordEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsWordChar(s[i])) ++i;
  return i;
}

// Bytes of the blank at i: ASCII white space, the Unicode blanks (no-break spaces, the spaces
// of U+2000..U+200D, the line and paragraph separators, the ideographic space) and the
// byte-order mark, in UTF-8. 0 when none starts there.
size_t BlankLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xC2) return 0;
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned b = at(1);
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return b == 0x85 || b == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680, U+180E
      return (b == 0x9A && at(2) == 0x80) || (b == 0xA0 && at(2) == 0x8E) ? 3 : 0;
    case 0xE2: {
      const unsigned d = at(2);
      if (b == 0x80) return (d >= 0x80 && d <= 0x8D) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
      if (b == 0x81) return d == 0x9F || d == 0xA0 ? 3 : 0;  // U+205F, U+2060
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

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size()) {
    const size_t b = BlankLen(s, i);
    if (b == 0) break;
    i += b;
  }
  return i;
}

// End of a run quoted by q starting at i (q doubled stays inside); the text's end when
// unterminated.
size_t QuotedEnd(std::string_view s, size_t i, char q) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != q) continue;
    if (j + 1 < s.size() && s[j + 1] == q) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

// End of the quoted value ('...', "..." or $$...$$) starting at i, or i when none starts there.
size_t QuotedValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '\'' || s[i] == '"') return QuotedEnd(s, i, s[i]);
  if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '$') {
    const size_t e = s.find("$$", i + 2);
    return e == std::string_view::npos ? s.size() : e + 2;
  }
  return i;
}

// PASSWORD values inside a comment whose body is s from i to its end: quotes are not lexed
// there, so each PASSWORD word with a quoted value behind it counts.
template <class Value>
void ScanComment(std::string_view s, size_t i, Value& value) {
  while (i < s.size()) {
    if (!IsWordChar(s[i])) {
      ++i;
      continue;
    }
    const size_t w = i;
    i = WordEnd(s, i);
    if (!IsPasswordWord(s, w, i)) continue;
    size_t j = SkipBlanks(s, i);
    if (j < s.size() && s[j] == '=') j = SkipBlanks(s, j + 1);
    const size_t end = QuotedValueEnd(s, j);
    if (end == j) continue;
    value(j, end);
    i = end;
  }
}

// One walk over a CQL text: value(begin, end) for each PASSWORD value, in order, and
// marker(password) for each bind marker outside literals and comments.
template <class Value, class Marker>
void Scan(std::string_view s, Value&& value, Marker&& marker) {
  enum { kOther, kKeyword, kEquals } st = kOther;  // what came last, blanks and comments aside
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    const char d = i + 1 < n ? s[i + 1] : '\0';
    if (const size_t b = BlankLen(s, i)) {
      i += b;
      continue;
    }
    if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
      size_t e = i + 2;
      while (e < n && s[e] != '\n' && s[e] != '\r') ++e;
      ScanComment(s.substr(0, e), i + 2, value);
      i = e;
      continue;
    }
    if (c == '/' && d == '*') {
      const size_t close = s.find("*/", i + 2);
      ScanComment(s.substr(0, close == std::string_view::npos ? n : close), i + 2, value);
      i = close == std::string_view::npos ? n : close + 2;
      continue;
    }
    const auto was = st;
    st = kOther;
    if (c == '\'' || c == '"' || (c == '$' && d == '$')) {
      const size_t e = QuotedValueEnd(s, i);
      if (was != kOther) value(i, e);
      i = e;
    } else if (c == '?') {
      marker(was != kOther);
      ++i;
    } else if (c == ':' && (IsAsciiAlpha(static_cast<unsigned char>(d)) || d == '_' || d == '"')) {
      i = d == '"' ? QuotedEnd(s, i + 1, '"') : WordEnd(s, i + 1);
      marker(was != kOther);
    } else if (c == '=' && was == kKeyword) {
      st = kEquals;
      ++i;
    } else if (IsWordChar(c)) {
      const size_t e = WordEnd(s, i);
      if (IsPasswordWord(s, i, e)) st = kKeyword;
      i = e;
    } else {
      ++i;
    }
  }
}

}  // namespace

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

namespace {

// MaskPasswords past the word search.
bool MaskScanned(std::string_view s, std::string* out) {
  bool masked = false;
  size_t copied = 0;
  Scan(
      s,
      [&](size_t b, size_t e) {
        if (!masked) out->clear();
        masked = true;
        out->append(s.substr(copied, b - copied));
        out->append(kPasswordMask);
        copied = e;
      },
      [](bool) {});
  if (!masked) return false;
  out->append(s.substr(copied));
  return true;
}

}  // namespace

bool MaskPasswords(std::string_view s, std::string* out) {
  return MentionsPassword(s) && MaskScanned(s, out);
}

void RedactPasswordsInto(std::string_view s, std::string* out) {
  if (!MaskPasswords(s, out)) out->assign(s);
}

std::string RedactPasswords(std::string_view s) {
  std::string out;
  RedactPasswordsInto(s, &out);
  return out;
}

void RedactPasswordsInPlace(std::string* text) {
  if (!MentionsPassword(*text)) return;
  // Masked into this thread's buffer, which then trades places with the text's.
  thread_local std::string masked;
  if (!MaskScanned(*text, &masked)) return;
  text->swap(masked);
  if (masked.capacity() > (64 << 10)) std::string().swap(masked);
}

std::vector<uint8_t> PasswordMarkers(std::string_view s) {
  std::vector<uint8_t> flags;
  if (!MentionsPassword(s)) return flags;
  bool any = false;
  Scan(
      s, [](size_t, size_t) {},
      [&](bool password) {
        flags.push_back(password ? 1 : 0);
        any = any || password;
      });
  if (!any) flags.clear();
  return flags;
}

}  // namespace qz::cstar
