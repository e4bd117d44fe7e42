#include "digest/scan.h"

#include <algorithm>
#include <cstring>

namespace qz::digest::scan {

bool HexLookahead(const uint8_t* p, size_t n) {
  if (n == 0 || !IsHexLetter(p[0])) return false;
  size_t k = 1;
  while (k < n && IsHexLetter(p[k])) k++;
  return k < n && IsDigit(p[k]);
}

size_t A0EndsAt(const uint8_t* b, size_t start, size_t end) {
  // At most three continuation bytes, the A0 the last, after the character's first byte.
  size_t s = end - 1;
  while (s > start && end - s < 3 && (b[s - 1] & 0xC0) == 0x80) s--;
  if (s == start) return 1;
  s--;
  if (Utf8CharAt(b + s, end - s) != end - s) return 1;
  return b[s] == 0xC2 ? 2 : 0;
}

size_t SkipStringLiteralAt(const uint8_t* p, size_t n, uint8_t quote, uint8_t alt, bool doubled,
                           bool escapes) {
  size_t s = 1;
  while (n > 0 && s < n - 1) {
    const void* hit = std::memchr(p + s, quote, n - s);
    if (hit == nullptr) return n;
    const size_t q = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    if (doubled && quote == '\'' && q + 1 < n && p[q + 1] == '\'') {
      s = q + 2;
      continue;
    }
    if (escapes && p[q - 1] == '\\') {
      size_t run = 0;
      while (run < q && p[q - 1 - run] == '\\') run++;
      if (run % 2 == 1) {
        s = q + 1;
        continue;
      }
    }
    if (q == n - 1) return q + 1;
    const size_t k = SkipWhitespace(p, n, q + 1);
    if (k >= n) return q + 1;
    if (p[k] == quote) {
      s = k + 1;
      continue;
    }
    if (alt != 0 && p[k] == alt) {
      std::swap(quote, alt);
      s = k + 1;
      continue;
    }
    return q + 1;
  }
  return n;
}

namespace {

inline uint8_t Lower(uint8_t c) { return IsUpper(c) ? static_cast<uint8_t>(c + 32) : c; }

// The unit of a duration quantity at p[k]: y mo w d h m s ms us µs ns. Returns its length, 0
// when there is none.
size_t DurationUnit(const uint8_t* p, size_t n, size_t k) {
  if (k >= n) return 0;
  const uint8_t c = Lower(p[k]);
  const uint8_t d = k + 1 < n ? Lower(p[k + 1]) : 0;
  switch (c) {
    case 'm':
      return (d == 'o' || d == 's') ? 2 : 1;
    case 'u':
    case 'n':
      return d == 's' ? 2 : 0;
    case 0xC2:  // the micro sign in UTF-8
      return (d == 0xB5 && k + 2 < n && Lower(p[k + 2]) == 's') ? 3 : 0;
    case 'y':
    case 'w':
    case 'd':
    case 'h':
    case 's':
      return 1;
    default:
      return 0;
  }
}

// ISO 8601 designator groups after 'P' or 'T': digits and one of `designators`, in their order,
// each at most once. Returns the end, or kNotFound when digits are followed by anything else.
size_t DesignatorGroups(const uint8_t* p, size_t n, size_t k, std::string_view designators,
                        int& groups) {
  size_t next = 0;
  while (k < n && IsDigit(p[k])) {
    const size_t e = SkipDigits(p, n, k);
    if (e >= n) return kNotFound;
    const size_t at = designators.find(static_cast<char>(Lower(p[e])), next);
    if (at == std::string_view::npos) return kNotFound;
    next = at + 1;
    k = e + 1;
    groups++;
  }
  return k;
}

// P0001-02-03T04:05:06 after the 'P' at p[k - 1].
size_t IsoAlternative(const uint8_t* p, size_t n, size_t k) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (n - k < kShape.size()) return kNotFound;
  for (size_t x = 0; x < kShape.size(); ++x) {
    const uint8_t c = p[k + x];
    if (kShape[x] == 'd' ? !IsDigit(c) : Lower(c) != Lower(static_cast<uint8_t>(kShape[x]))) {
      return kNotFound;
    }
  }
  return k + kShape.size();
}

}  // namespace

size_t SkipCqlConstantAt(const uint8_t* p, size_t n) {
  size_t k = 0;
  if (k < n && p[k] == '-') k++;
  if (k >= n) return 0;
  size_t e = kNotFound;
  const uint8_t c = Lower(p[k]);
  if (IsDigit(c)) {
    // Quantities with units: 1h30m.
    while (k < n && IsDigit(p[k])) {
      k = SkipDigits(p, n, k);
      const size_t u = DurationUnit(p, n, k);
      if (u == 0) return 0;
      k += u;
    }
    e = k;
  } else if (c == 'p') {
    k++;
    int groups = 0;
    if (size_t alt = IsoAlternative(p, n, k); alt != kNotFound) {
      e = alt;
    } else if (size_t w = SkipDigits(p, n, k); w > k && w < n && Lower(p[w]) == 'w') {
      e = w + 1;
    } else {
      e = DesignatorGroups(p, n, k, "ymd", groups);
      if (e != kNotFound && e < n && Lower(p[e]) == 't') {
        e = DesignatorGroups(p, n, e + 1, "hms", groups);
      }
      if (groups == 0) return 0;
    }
  } else if (c == 'n' && n - k >= 3 && EqualFoldAscii(p + k, "nan")) {
    e = k + 3;
  } else if (c == 'i' && n - k >= 8 && EqualFoldAscii(p + k, "infinity")) {
    e = k + 8;
  }
  if (e == kNotFound || (e < n && IsWordByte(p[e]))) return 0;
  return e;
}

size_t FindCommentEnd(const uint8_t* p, size_t n, size_t from) {
#if defined(__SSE2__)
  // A '*' at each position with a '/' at the next, sixteen positions at a time.
  for (; from + 17 <= n; from += 16) {
    const unsigned stars = simd::Mask(_mm_cmpeq_epi8(simd::Load(p + from), _mm_set1_epi8('*')));
    const unsigned slashes =
        simd::Mask(_mm_cmpeq_epi8(simd::Load(p + from + 1), _mm_set1_epi8('/')));
    if ((stars & slashes) != 0) {
      return from + static_cast<size_t>(__builtin_ctz(stars & slashes));
    }
  }
  if (n >= 17 && from + 1 < n) {
    // The rest, fewer than sixteen positions after `from`: the last sixteen of the text.
    const size_t base = n - 17;
    const unsigned stars = simd::Mask(_mm_cmpeq_epi8(simd::Load(p + base), _mm_set1_epi8('*')));
    const unsigned slashes =
        simd::Mask(_mm_cmpeq_epi8(simd::Load(p + base + 1), _mm_set1_epi8('/')));
    const unsigned m = stars & slashes & (~0u << (from - base));
    return m != 0 ? base + static_cast<size_t>(__builtin_ctz(m)) : kNotFound;
  }
#endif
  while (from + 1 < n) {
    const void* hit = std::memchr(p + from, '*', n - 1 - from);
    if (hit == nullptr) return kNotFound;
    const size_t k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    if (p[k + 1] == '/') return k;
    from = k + 1;
  }
  return kNotFound;
}

size_t FindBytes(const uint8_t* b, size_t n, size_t from, const uint8_t* pat, size_t pat_len) {
  if (from > n) return kNotFound;
  if (pat_len == 0) return from;
  const uint8_t* end = b + n;
  const uint8_t* it = std::search(b + from, end, pat, pat + pat_len);
  return it == end ? kNotFound : static_cast<size_t>(it - b);
}


std::string DigestValue(std::string_view in, bool aggressive) {
  std::string out;
  DigestValueInto(out, in, aggressive);
  return out;
}

void DigestValueInto(std::string& out, std::string_view in, bool aggressive) {
  out.resize(in.size());
  out.resize(DigestValueTo(reinterpret_cast<uint8_t*>(out.data()),
                           reinterpret_cast<const uint8_t*>(in.data()), in.size(), aggressive));
}

size_t DigestValueTo(uint8_t* o, const uint8_t* in, size_t len, bool aggressive) {
  if (!aggressive) {
    // Word bytes lowered; 0 for every other byte.
    static constexpr struct Map {
      uint8_t c[256];
      constexpr Map() : c{} {
        for (int b = 0; b < 256; ++b) {
          if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_') c[b] = static_cast<uint8_t>(b);
          if (b >= 'A' && b <= 'Z') c[b] = static_cast<uint8_t>(b + 32);
        }
      }
    } kMap{};
    // Without branches on the bytes: each is written, and kept unless it is a '_' for another
    // byte right after a '_' (or at the start).
    size_t k = 0;
    uint8_t last = '_';  // nothing written yet: like a '_', no '_' follows
    for (size_t x = 0; x < len; ++x) {
      const uint8_t m = kMap.c[in[x]];
      const uint8_t out = m != 0 ? m : static_cast<uint8_t>('_');
      const bool keep = (m != 0) | (last != '_');
      o[k] = out;
      k += keep ? 1 : 0;
      last = keep ? out : last;
    }
    return k;
  }
  if (o != in) std::memmove(o, in, len);
  // The leading run of word bytes, ':' and '=' (lowered, ':' and '=' become '_'), the first
  // digit d and the start h of the trailing hex-looking run.
  size_t n = 0;
  int64_t d = -1, h = -1;
  for (; n < len; ++n) {
    uint8_t c = o[n];
    if (IsUpper(c)) {
      c = static_cast<uint8_t>(c + 32);
      o[n] = c;
    }
    if (c == ':' || c == '=') {
      o[n] = '_';
      continue;
    }
    if (!IsWordByte(c)) break;
    if (IsDigit(c)) {
      if (d < 0) d = static_cast<int64_t>(n);
      if (h < 0) h = static_cast<int64_t>(n);
    } else if (c >= 'a' && c <= 'f') {
      if (h < 0) h = static_cast<int64_t>(n);
    } else if (c >= 'g' && c <= 'z') {
      h = -1;
    }
  }
  if (n == 0 || d == 0 || (h == 0 && len >= 4)) return 0;
  size_t cut;
  const auto nn = static_cast<int64_t>(n);
  if (d < 0) {
    cut = (h > 0 && nn - h >= 4) ? static_cast<size_t>(h) : n;
  } else {
    cut = (h > 0 && h < d) ? static_cast<size_t>(h) : static_cast<size_t>(d);
  }
  if (cut == len || o[cut - 1] == '_') return cut;
  o[cut] = '_';
  return cut + 1;
}

std::string GetVerb(const uint8_t* d, size_t n) {
  const Span v = VerbSpan(d, n);
  return std::string(reinterpret_cast<const char*>(d + v.pos), v.len);
}

Span VerbSpan(const uint8_t* d, size_t n) {
#if defined(__SSE2__)
  // A digest that starts with its verb: the run of lower-case letters and '_' within 16 bytes.
  if (n >= 16 && IsLower(d[0])) {
    const __m128i v = simd::Load(d);
    const unsigned word = simd::Mask(simd::InRange(v, 'a', 25)) |
                          (simd::Mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('_'))) & ~1u);
    const size_t q = static_cast<size_t>(__builtin_ctz((~word & 0xFFFFu) | 0x10000u));
    if (q < 16) {
      if (d[q] >= 0x7F) return {};
      return {0, q};
    }
  }
#endif
  size_t p = 0;
  while (p < n) {
    if (p + 2 < n && d[p] == '/' && d[p + 1] == '*' && d[p + 2] == '!') {
      const size_t e = FindCommentEnd(d, n, p + 2);
      if (e == kNotFound) return {};
      p = e + 2;
    } else if (IsWhitespace(d[p])) {
      p = SkipWhitespace(d, n, p);
    } else if (d[p] == '(') {
      p++;
    } else {
      break;
    }
  }
  size_t q = p;
  while (q < n && (IsLower(d[q]) || (q > p && d[q] == '_'))) q++;
  if (q < n && d[q] >= 0x7F) return {};
  return {p, q - p};
}

std::string BuildTablesText(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = " <tables: ";
  bool dots = false;
  for (const auto& n : names) {
    if (n == "...") {
      dots = true;
      continue;
    }
    out += n;
    out += ", ";
  }
  if (dots) {
    out += "...> ";
  } else {
    out.resize(out.size() - 2);
    out += "> ";
  }
  return out;
}

}  // namespace qz::digest::scan
