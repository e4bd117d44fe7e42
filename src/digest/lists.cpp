// Parenthesised groups: the keyword before '(' chooses an IN list, a VALUES (VALUE, FIELD) group
// or an ordinary group; IN-list elements become one '?', VALUES rows likewise, the further tuples
// of an IN list of tuples are dropped (TupleClosed, in pass_inl.h), and at each group end a group
// that repeats the one before it is folded away. For CQL the common IN-list elements are read
// from one sixteen-byte read (CqlListValue); the element rules alone, which detail::UseGeneralLoop
// selects, must give the same results.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "digest/digest.h"
#include "digest/pass.h"
#include "digest/scan.h"

namespace qz::digest::internal {

namespace {

// The first position at or after k (below end) of a byte that acts inside a VALUES row once
// content was seen: quotes, '$', parentheses, '/' and "--" (comments; commas and '!' change nothing
// there), or a 'p' (the row's words are not read, and the PASSWORD keyword may start there), or
// end. Reads up to n.
inline size_t SkipRowContent(const uint8_t* b, size_t k, size_t end, size_t n) {
#if defined(__SSE2__)
  // Bit i set when b[at + i] is one of those bytes, or a '-' before another (a UUID's are not),
  // or a 'p' in either case (the keyword may start there).
  auto stops = [b](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at + 1));
    auto eq = [](__m128i x, char t) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(t)); };
    const __m128i p = eq(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'p');
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(eq(v, '"'), eq(v, '\'')), _mm_or_si128(eq(v, '$'), _mm_and_si128(eq(v, '-'), eq(w, '-')))),
        _mm_or_si128(_mm_or_si128(eq(v, '('), eq(v, ')')), _mm_or_si128(eq(v, '/'), p)));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  while (k < end && k + 17 <= n) {
    const unsigned bits = stops(k);
    if (bits != 0) return std::min(end, k + static_cast<size_t>(__builtin_ctz(bits)));
    k += 16;
  }
  if (k < end && n >= 17) {
    // Fewer than seventeen bytes left before n: the sixteen before the last, shifted to k, then
    // the last byte alone.
    const size_t base = n - 17;
    const unsigned bits = stops(base) >> (k - base);
    if (bits != 0) return std::min(end, k + static_cast<size_t>(__builtin_ctz(bits)));
    k = n - 1;
  }
#endif
  while (k < end) {
    const uint8_t c = b[k];
    if (c == '"' || c == '\'' || c == '$' || c == '(' || c == ')' || c == '/' || (c | 0x20) == 'p') break;
    if (c == '-' && k + 1 < n && b[k + 1] == '-') break;
    k++;
  }
  return std::min(k, end);
}

}  // namespace

Step Pass::OpenParen() {
  if (ins_on_ && ins_pos_ != kNone) {
    if (j_ + 4 <= end_) {
      std::memcpy(b_ + j_, "...)", 4);
      j_ += 4;
    }
    return Step::kStop;
  }
  // The keyword before the '(' (and at most one blank): IN lists, VALUE, VALUES and FIELD groups.
  // The first three stand after a non-word byte (an IN list also at the start of the digest).
  const size_t k = j_ - 1;
  const size_t p = (k > 0 && b_[k - 1] == ' ') ? k - 1 : k;  // the keyword ends before p
  auto ends = [&](const char* t, size_t len) {
    return p >= len && std::memcmp(b_ + p - len, t, len) == 0;
  };
  auto after_non_word = [&](size_t len) { return p > len && !IsWordByte(b_[p - len - 1]); };
  switch (p > 0 ? b_[p - 1] : 0) {
    case 'n':
      if (ends("in", 2) && (p == 2 || after_non_word(2))) return InList();
      break;
    case 'e':
      if (ends("value", 5) && after_non_word(5)) {
        ValueGroup();
        return Step::kContinue;
      }
      break;
    case 's':
      if (ends("values", 6) && after_non_word(6)) {
        ValueGroup();
        return Step::kContinue;
      }
      break;
    case 'd':
      if (ends("field", 5) && p > 5) {
        ValueGroup();
        return Step::kContinue;
      }
      break;
    default:
      break;
  }
  PushOpen();
  i_ = SkipWhitespace(b_, L_, i_);
  depth_++;
  return Step::kContinue;
}

namespace {

// What the first byte of an IN-list element may start.
enum InKind : uint8_t { inStop, inSpace, inMark, inQuote, inSlash, inLetter, inDigit, inSign,
                        inDoubleQuote, inDollar, inParen };

struct InKindTable {
  InKind k[256];
  constexpr InKindTable() : k{} {
    for (int b = 0; b < 256; ++b) {
      const uint16_t cls = kClasses.c[b];
      InKind v = inStop;
      if ((cls & kClassWhitespace) != 0) v = inSpace;
      if ((cls & kClassLetter) != 0) v = inLetter;
      if ((cls & kClassDigit) != 0) v = inDigit;
      switch (b) {
        case ',':
        case '?': v = inMark; break;
        case '\'': v = inQuote; break;
        case '/': v = inSlash; break;
        case '-':
        case '+':
        case '.': v = inSign; break;
        case '"': v = inDoubleQuote; break;
        case '$': v = inDollar; break;
        case '(': v = inParen; break;
        default: break;
      }
      k[b] = v;
    }
  }
};
constexpr InKindTable kInKinds{};

// Four bytes at p, ASCII letters lowered (exact for comparisons with lower-case letters).
inline uint32_t Fold4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v | 0x20202020u;
}
inline uint32_t Text4(const char* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

#if defined(__SSE2__)
// The length of the CQL value at b[i] when it is one of the common list elements: a UUID, a
// quoted text, or, followed directly by ',' or ')', a decimal number with at most one '.', a
// 0x/0X/0b hex number, null, true or false; 0 for anything else, which the element rules then
// read. The same lengths the element rules give, the numbers and keywords from masks of the
// sixteen bytes at i (i + 16 <= n).
inline size_t CqlListValue(const uint8_t* b, size_t i, size_t n) {
  const uint8_t c = b[i], c1 = b[i + 1];
  if (c == '\'') {
    // One that reaches the end is left to the element rules, which tell whether it closes.
    const size_t e = cql::StringRunEnd(b, n, i, [b, n](size_t k) { return SkipWhitespace(b, n, k); });
    return e < n ? e - i : 0;
  }
  // A UUID has its first '-' at 8 (a short element with one there is left to the rules).
  if (b[i + 8] == '-') return IsUuid(b + i, n - i) ? 36 : 0;
  const __m128i v = simd::Load(b + i);
  auto eq = [&v](char x) { return simd::Mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(x))); };
  const unsigned term = eq(',') | eq(')');
  const unsigned digit = simd::Mask(simd::Digits(v)), hex = simd::Mask(simd::HexBytes(v));
  const unsigned dot = eq('.');
  const unsigned t = static_cast<unsigned>(__builtin_ctz(term | 0x10000u));
  const unsigned low = (1u << t) - 1u;  // the bytes before the first ',' or ')'
  const unsigned dots = dot & low;
  const bool decimal =
      ((digit & 1u) != 0) & (((digit | dot) & low) == low) & ((dots & (dots - 1u)) == 0);
  const bool hex_number = (c == '0') & (t >= 2) & (((c1 | 0x20) == 'x') | (c1 == 'b')) &
                          (((hex | 3u) & low) == low);
  const uint32_t w4 = Fold4(b + i);
  const uint32_t null4 = Text4("null"), true4 = Text4("true"), fals4 = Text4("fals");
  const bool keyword = ((t == 4) & ((w4 == null4) | (w4 == true4))) |
                       ((t == 5) & (w4 == fals4) & ((b[i + 4] | 0x20) == 'e'));
  return ((decimal | hex_number | keyword) & (t < 16)) ? t : 0;
}
#endif

}  // namespace

Step Pass::InList() {
  const size_t open = j_;
  PushOpen();
  bool mark = false;
  uint8_t* const b = b_;
  const size_t n = L_, end = end_;
  const bool cstar = ctx_.cstar;
  // The read position in a local while the list is scanned.
  size_t i = i_;
#if defined(__SSE2__)
  // The common elements by masks, everything else by the element rules.
  const bool common = cstar && !ctx_.pgsql && !ctx_.mysql && !detail::g_general_loop;
#endif
  while (i < end) {
    uint8_t c;
    InKind kind;
#if defined(__SSE2__)
    if (common && i + 16 <= n) {
      if (const size_t k = CqlListValue(b, i, n); k > 0) {
        i += k;
        goto value;
      }
    }
#endif
    c = b[i];
    kind = kInKinds.k[c];
    if (kind == inSpace || (kind == inStop && IsNoBreakSpace(b + i, n - i))) {
      i = SkipWhitespace(b, n, i + 1);
      if (i >= end) break;
      c = b[i];
      kind = kInKinds.k[c];
    }
    switch (kind) {
      case inMark:
        // With the blank that usually follows a comma.
        i += (i + 1 < end && b[i + 1] == ' ') ? 2 : 1;
        mark = true;
        continue;
      case inQuote:
        i += SkipSingleQuoted(i);
        goto value;
      case inSlash:
        if (const size_t e = GroupComment(i); e > 0) {
          i = e;
          continue;
        }
        break;
      case inLetter: {
        if (cstar) {
          // A UUID first, whether it starts with a digit or a letter.
          if (IsUuid(b + i, n - i)) {
            i += 36;
            goto value;
          }
          if (CqlConstantAllowed(c)) {
            if (const size_t k = SkipCqlConstant(b + i, n - i); k > 0) {
              i += k;
              goto value;
            }
          }
        }
        const size_t wl = SkipWord(b, n, i) - i;
        if (!mark && wl == 6 && EqualFoldAscii(b + i, "select") && i + wl <= end &&
            level_ < kMaxNesting) {
          i_ = i;
          const size_t s = i_;
          Pass sub(ctx_, b_ + s, L_ - s, true, level_ + 1);
          Step r = sub.Run();
          sub.Finish();
          if (j_ + sub.Length() <= end_) {
            std::memmove(b_ + j_, b_ + s, sub.Length());
            j_ += sub.Length();
          }
          i_ = s + sub.ReadPos();
          if (j_ < end_ && j_ < i_) b_[j_++] = ')';
          return r == Step::kStop ? Step::kStop : Step::kContinue;
        }
        // null, true and false are values; other words stay, without a separator.
        if ((wl == 4 && (Fold4(b + i) == Text4("null") || Fold4(b + i) == Text4("true"))) ||
            (wl == 5 && Fold4(b + i) == Text4("fals") && (b[i + 4] | 0x20) == 'e')) {
          i += wl;
          goto value;
        }
        // The keyword: its values blotted out before the list reads on.
        if (wl == 8 && cstar && !ctx_.secrets_found && EqualFoldAscii(b + i, "password")) {
          BlotPasswordsFrom(i + wl, true);
        }
        std::memmove(b + j_, b + i, wl);
        j_ += wl;
        i += wl;
        continue;
      }
      case inDigit:
        if (cstar && IsUuid(b + i, n - i)) {
          i += 36;
          goto value;
        }
        [[fallthrough]];
      case inSign: {
        if (const size_t e = GroupComment(i); e > 0) {
          i = e;
          continue;
        }
        size_t k = SkipNumberLiteral(b + i, n - i, b, j_, cstar);
        if ((k == 0 || (i + k < n && b[i + k] == 0xC2)) && CqlConstantAllowed(c)) {
          k = std::max(k, SkipCqlConstant(b + i, n - i));
        }
        if (k > 0) {
          i += k;
          goto value;
        }
        break;
      }
      case inDoubleQuote:
        if (!ctx_.ansi) {
          i += SkipDoubleQuoted(i);
          goto value;
        }
        break;
      case inDollar:
        if (CqlDollarAt(i)) {
          i = SkipCqlDollar(i);
          goto value;
        }
        if (ctx_.pgsql && i + 1 < n && IsDigit(b[i + 1])) {
          i = SkipDigits(b, n, i + 1);
          goto value;
        }
        break;
      case inParen:
        if (ctx_.pgsql) {
          size_t k = SkipWhitespace(b, n, i + 1);
          if (k + 1 < n && b[k] == '$' && IsDigit(b[k + 1])) {
            k = SkipWhitespace(b, n, SkipDigits(b, n, k + 1));
            if (k < n && b[k] == ')') {
              i = k + 1;
              goto value;
            }
          }
        }
        break;
      case inSpace:
      case inStop:
        break;
    }
    break;
  value:
    // A value, with the comma (and the blank) that usually follows it.
    mark = true;
    if (i < end && b[i] == ',') i += (i + 1 < end && b[i + 1] == ' ') ? 2 : 1;
  }
  i_ = i;
  if (mark && j_ < end_) b_[j_++] = '?';
  if (i_ < end_ && b_[i_] == ')') {
    Put(')');
    i_++;
    GroupClosed();
  } else if (i_ < end_ && b_[i_] == '(' && !mark && j_ == open && tuple_depth_ == kNone) {
    // A list of tuples: the first is digested as an ordinary group, the others are dropped once
    // it has closed.
    tuple_depth_ = depth_;
  }
  return Step::kContinue;
}

size_t Pass::SkipGroup(size_t k) {
  int depth = 0;
  while (k < end_) {
    const uint8_t c = b_[k];
    if (c == '"' && !ctx_.ansi) {
      k += SkipDoubleQuoted(k);
    } else if (c == '\'') {
      k += SkipSingleQuoted(k);
    } else if (CqlDollarAt(k)) {
      k = SkipCqlDollar(k);
    } else if (const size_t e = GroupComment(k); e > 0) {
      k = e;
    } else {
      k++;
      if (c == '(') {
        depth++;
      } else if (c == ')' && --depth == 0) {
        break;
      }
    }
  }
  return k;
}

void Pass::ValueGroup() {
  PushOpen();
  int depth = 1;
  bool empty = true, comma = false;
  uint8_t* const b = b_;
  const size_t n = L_, end = end_;
  // The read position in a local while the rows are scanned.
  const size_t start = i_;
  size_t i = i_;
  while (i < end) {
    // Inside a row the trailing-comma mark is clear; once content was seen, commas and other
    // bytes change nothing.
    if (depth > 0 && !empty) {
      i = SkipRowContent(b, i, end, n);
      if (i >= end) break;
    }
    const uint8_t c = b[i];
    if ((c | 0x20) == 'p') [[unlikely]] KeywordMayStartAt(i);
    if (depth > 0 && (ClassOf(c) & kClassValueSpecial) == 0 && c != '-') {
      if (!IsWhitespace(c) && !IsNoBreakSpace(b + i, n - i)) empty = false;
      i++;
      continue;
    }
    if (c == '"' && !ctx_.ansi) {
      i += SkipDoubleQuoted(i);
      empty = false;
    } else if (c == '\'') {
      i += SkipSingleQuoted(i);
      empty = false;
    } else if (CqlDollarAt(i)) {
      i = SkipCqlDollar(i);
      empty = false;
    } else if (c == '(') {
      depth++;
      comma = false;
      i++;
    } else if (c == ')') {
      if (depth == 0) break;
      depth--;
      i++;
    } else if (c == ',') {
      comma = depth == 0;
      i++;
    } else if (const size_t e = c == '-' && depth == 0 ? 0 : GroupComment(i); e > 0) {
      // A line comment after the rows ends them, as any '-' there does.
      i = e;
    } else if (depth > 0) {
      if (!IsWhitespace(c) && !IsNoBreakSpace(b + i, n - i)) empty = false;
      i++;
    } else if (IsValueTerminator(c) || (c == '!' && i + 1 < n && b[i + 1] == '=')) {
      break;
    } else {
      i++;
    }
  }
  i_ = i;
  const bool stopped = i_ < end_;
  // Before anything is written: the text before the read position is still there.
  const bool blank_before = stopped && i_ > start && WhitespaceEndsAt(b_, start, i_) != 0;
  bool closed = false;
  if (j_ < end_) {
    if (!empty) b_[j_++] = '?';
    if (j_ < end_) {
      b_[j_++] = ')';
      if (comma && stopped) Put(',');
      closed = true;
    }
  }
  if (closed && stopped) GroupClosed();
  if (blank_before && j_ < i_) b_[j_++] = ' ';
}

void Pass::PushOpen() {
  const auto p = static_cast<int64_t>(j_);
  if ((!ends_.empty() && p <= ends_.back().pos) || (!opens_.empty() && p < opens_.back())) {
    ordered_ = false;
  }
  opens_.push_back(p);
}

void Pass::GroupClosed() {
  const auto j = static_cast<int64_t>(j_);
  const auto ne = static_cast<int64_t>(ends_.size()), no = static_cast<int64_t>(opens_.size());
  const int64_t lead = no - ne;  // the end at index x pairs with the open at x + lead
  int64_t level = lead;
  bool folded = false;
  // Compares the text after end x with the text before it; on a match the repeat is dropped
  // and both lists are cut back to the pair.
  auto try_fold = [&](int64_t x) {
    const int64_t e = ends_[x].pos, o = opens_[x + lead];
    if (e > 0 && o > e && j > e + 1 && j <= 2 * e) {
      const auto len = static_cast<size_t>(j - e);
      if (std::memcmp(b_ + e, b_ + e - len, len) == 0) {
        j_ = static_cast<size_t>(e);
        DropSpansFrom(e);
        level = ends_[x].level;  // the end stands where the dropped one stood
        ends_.resize(x);
        opens_.resize(x + lead);
        folded = true;
        return true;
      }
    }
    return false;
  };
  size_t candidates = 0;
  int64_t x = ne - 1;
  if (ordered_) {
    // Ends grow with time here: none older than one that fails j <= 2e can fold.
    while (x >= 0 && x + lead >= 0) {
      ctx_.fold_visits++;
      if (ends_[x].level > lead) {
        x = ends_[x].below == kNoEnd ? -1 : static_cast<int64_t>(ends_[x].below);
        continue;
      }
      if (2 * ends_[x].pos < j || try_fold(x) || ++candidates == kMaxFoldCandidates) break;
      x--;
    }
  } else {
    for (; x >= 0 && x + lead >= 0 && candidates < kMaxFoldCandidates; x--, candidates++) {
      ctx_.fold_visits++;
      if (try_fold(x)) break;
    }
  }
  const auto p = static_cast<int64_t>(j_);
  if (!ends_.empty() && p < ends_.back().pos) ordered_ = false;
  if (!folded && !opens_.empty() && p < opens_.back()) ordered_ = false;
  int64_t y = static_cast<int64_t>(ends_.size()) - 1;
  while (y >= 0 && ends_[y].level >= level) {
    ctx_.fold_visits++;
    y = ends_[y].below == kNoEnd ? -1 : static_cast<int64_t>(ends_[y].below);
  }
  ends_.push_back(End{p, level, y < 0 ? kNoEnd : static_cast<uint32_t>(y)});
}

}  // namespace qz::digest::internal
