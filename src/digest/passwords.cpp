#include "digest/passwords.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "digest/cqltoken.h"
#include "digest/scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qz::digest {

namespace {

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
      : s_(s),
        p_(s.data()),
        b_(reinterpret_cast<const uint8_t*>(s.data())),
        n_(s.size()),
        spans_(spans),
        markers_(markers) {}

  void Run(bool after_keyword);

 private:
  uint8_t At(size_t i) const { return b_[i]; }
  cql::Token TokenAt(size_t i, size_t limit) const { return cql::Next(b_, limit, i); }
  size_t Blank(size_t i, size_t limit) const { return cql::BlankAt(b_, limit, i); }
  // Bytes of the character at i (a valid UTF-8 sequence before limit), else 1.
  size_t CharLen(size_t i, size_t limit) const {
    const size_t k = scan::Utf8CharAt(b_ + i, limit - i);
    return k == 0 ? 1 : k;
  }
  static bool Quoted(const cql::Token& t) {
    return t.kind == cql::Tok::kString || t.kind == cql::Tok::kName ||
           t.kind == cql::Tok::kDollar;
  }
  void Marker(size_t b, size_t e, bool password) {
    if (markers_ != nullptr) {
      markers_->push_back(BindMarker{static_cast<uint32_t>(b), static_cast<uint32_t>(e), password});
    }
  }
  void Span(size_t b, size_t e) {
    if (e > b) spans_->push_back(SecretSpan{static_cast<uint32_t>(b), static_cast<uint32_t>(e)});
  }
  bool Mentions() {
    if (mentions_ < 0) mentions_ = MentionsPassword(s_) ? 1 : 0;
    return mentions_ == 1;
  }
  size_t NextSpecial(size_t i) const;
  size_t StatementEnd(size_t i);
  size_t Value(size_t i, const cql::Token& t, size_t limit, bool in_comment);
  void ScanComment(size_t b, size_t e);

  std::string_view s_;
  const char* p_;
  const uint8_t* b_;
  size_t n_;
  std::vector<SecretSpan>* spans_;
  std::vector<BindMarker>* markers_;
  int mentions_ = -1;  // whether the text mentions the word, once asked
};

// The first place at or after i where the scan outside a PASSWORD keyword may have something
// to do. Every byte it passes lies inside a word, constant, blank or operator run, so it stops on
// the first byte of every token that matters, or inside a word on a 'p' (Run checks for that).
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
    const cql::Token t = TokenAt(i, n_);
    if (t.kind == cql::Tok::kOperator && At(i) == ';') return i;
    if (t.kind == cql::Tok::kMarker) Marker(i, t.end, true);
    i = t.end;
  }
  return n_;
}

// The value t (a quoted text at i, closed), read no further than limit (a comment's end, or the
// text's); records its span and returns the position after it. A value whose end is unclear (a
// backslash before its closing quote, a word, quote or backslash glued to it, another quoted text
// after blanks and comments, or an unclosed token there) runs to the end of its statement.
size_t Finder::Value(size_t i, const cql::Token& t, size_t limit, bool in_comment) {
  const size_t e = t.end;
  const size_t open = t.kind == cql::Tok::kDollar ? 2 : 1;
  // A backslash before the closing quote: other readings of the text escape the quote.
  bool unclear = e - i > 2 * open && At(e - open - 1) == '\\';
  if (!unclear && e < limit) {
    const uint8_t c = At(e);
    if (scan::IsWordByte(c) || c == '\'' || c == '"' || c == '$' || c == '\\') {
      unclear = true;
    } else {
      size_t k = e;
      for (;;) {
        k = cql::SkipBlanks(b_, limit, k);
        if (k >= limit) break;
        const cql::Token next = TokenAt(k, limit);
        if (!in_comment && (next.kind == cql::Tok::kLineComment ||
                            next.kind == cql::Tok::kBlockComment)) {
          k = next.end;
          continue;
        }
        unclear = Quoted(next) || next.kind == cql::Tok::kUnclosed;
        break;
      }
    }
  }
  const size_t end = !unclear ? e : in_comment ? limit : StatementEnd(e);
  Span(i, end);
  return end;
}

// Values of credential names inside a comment body [b, e): quotes are not lexed there, so each
// word whose name holds a credential part counts, with a quoted value after blanks, or after '='
// or ':' a value quoted or not (up to the next blank).
void Finder::ScanComment(size_t b, size_t e) {
  size_t k = b;
  while (k < e) {
    if (!scan::IsWordByte(At(k))) {
      ++k;
      continue;
    }
    const size_t w = scan::SkipWord(b_, e, k);
    const bool name = IsCredentialName({p_ + k, w - k});
    size_t j = w;
    if (!name) {
      k = j;
      continue;
    }
    while (j < e && Blank(j, e) > 0) j += Blank(j, e);
    bool delimited = false;
    if (j < e && (p_[j] == '=' || p_[j] == ':')) {
      delimited = true;
      ++j;
      while (j < e && Blank(j, e) > 0) j += Blank(j, e);
    }
    if (j < e) {
      const cql::Token t = TokenAt(j, e);
      if (Quoted(t)) {
        k = Value(j, t, e, true);
        continue;
      }
      if (t.kind == cql::Tok::kUnclosed && t.opened != cql::Tok::kBlockComment) {
        Span(j, e);
        return;
      }
    }
    if (delimited) {
      // Whole characters, so that the 0xA0 that ends one is no blank.
      size_t v = j;
      while (v < e && Blank(v, e) == 0) v += CharLen(v, e);
      v = std::min(v, e);
      Span(j, v);
      j = v;
    }
    k = j;
  }
}

void Finder::Run(bool after_keyword) {
  // What came last, blanks and comments aside. What may stand between the keyword and its value
  // is decided here alone: blanks, comments and '=' signs.
  enum { kOther, kKeyword, kEquals } st = after_keyword ? kKeyword : kOther;
  if (after_keyword) mentions_ = 1;  // the text this is the rest of names the word
  size_t i = 0;
  while (i < n_) {
    if (st == kOther) {
      i = NextSpecial(i);
      if (i >= n_) break;
    }
    const cql::Token t = TokenAt(i, n_);
    switch (t.kind) {
      case cql::Tok::kBlank:
        break;
      case cql::Tok::kLineComment:
        ScanComment(i + 2, t.end);
        break;
      case cql::Tok::kBlockComment:
        ScanComment(i + 2, t.end - 2);
        break;
      case cql::Tok::kUnclosed:
        // What is not read whole is one value to the end of the text (else a comment's values).
        if (st != kOther || Mentions()) {
          Span(i, n_);
        } else if (t.opened == cql::Tok::kBlockComment) {
          ScanComment(i + 2, n_);
        }
        return;
      case cql::Tok::kString:
      case cql::Tok::kName:
      case cql::Tok::kDollar:
        if (st != kOther) {
          st = kOther;
          i = Value(i, t, n_, false);
          continue;
        }
        break;
      case cql::Tok::kMarker:
        Marker(i, t.end, st != kOther);
        st = kOther;
        break;
      case cql::Tok::kWord:
        // The scan may stop at a 'p' inside a word: that word is no keyword.
        st = (i == 0 || !scan::IsWordByte(At(i - 1))) && t.end - i == 8 && PasswordAt(p_ + i)
                 ? kKeyword
                 : kOther;
        break;
      case cql::Tok::kOperator:
        st = At(i) == '=' && st != kOther ? kEquals : kOther;
        break;
      case cql::Tok::kConstant:
        st = kOther;
        break;
    }
    i = t.end;
  }
}

}  // namespace

size_t PasswordBlankAt(std::string_view s, size_t i) {
  return cql::BlankAt(reinterpret_cast<const uint8_t*>(s.data()), s.size(), i);
}

// Whether a credential part (password, passwd, pwd, secret, token, credential, any case) starts
// at p[k] (k + 3 <= n).
static inline bool CredentialPartAt(const uint8_t* p, size_t n, size_t k) {
  auto at = [&](size_t x, std::string_view part) {
    return x + part.size() <= n && scan::EqualFoldAscii(p + x, part);
  };
  switch (p[k] | 0x20) {
    case 'p':
      return (p[k + 1] | 0x20) == 'w' ? (p[k + 2] | 0x20) == 'd'
                                      : at(k, "passw") && (at(k + 5, "ord") || at(k + 5, "d"));
    case 's':
      return at(k, "secret");
    case 't':
      return at(k, "token");
    case 'c':
      return at(k, "credential");
    default:
      return false;
  }
}

// Whether a credential part starts at one of the places from..n-3 of p[0, n); reads only there.
static bool CredentialIn(const uint8_t* p, size_t from, size_t n) {
  if (n < from + 3) return false;
  // A part's pair lies at most three places on from its start, so each pair found is checked
  // at the four places up to it.
  auto around = [&](size_t x) {
    for (size_t k = x >= from + 3 ? x - 3 : from; k <= x; ++k) {
      if (k + 3 <= n && CredentialPartAt(p, n, k)) return true;
    }
    return false;
  };
  auto check = [&](size_t at, unsigned bits) {
    for (; bits != 0; bits &= bits - 1) {
      if (around(at + static_cast<size_t>(__builtin_ctz(bits)))) return true;
    }
    return false;
  };
  size_t x = from;  // pairs start at from..n-2
#if defined(__SSE2__)
  // Sixteen pairs at a time; the last ones in one block that overlaps the ones before.
  for (; x + 17 <= n; x += 16) {
    if (check(x, scan::simd::CredentialPairs(p + x))) return true;
  }
  if (x + 2 <= n && n >= 17) {
    const size_t skip = x - (n - 17);
    return check(n - 17, scan::simd::CredentialPairs(p + n - 17) >> skip << skip);
  }
#endif
  for (; x + 2 <= n; ++x) {
    if (around(x)) return true;
  }
  return false;
}

bool IsCredentialName(std::string_view name) {
  return CredentialIn(reinterpret_cast<const uint8_t*>(name.data()), 0, name.size());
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

// Whether a place of the text starts a comment mark: "/*", "--" or "//".
static inline bool CommentMarkAt(const char* p, size_t i) {
  return (p[i] == '/' && (p[i + 1] == '*' || p[i + 1] == '/')) || (p[i] == '-' && p[i + 1] == '-');
}

// One pass: the word "password" anywhere, or from the first comment mark on (wherever it stands,
// in a literal too, so that every comment the reading finds lies there) a credential part.
bool MaySecret(std::string_view s) {
  const size_t n = s.size();
  const char* p = s.data();
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 23) {
    auto load = [u](size_t x) { return scan::simd::Load(u + x); };
    auto eq = [](__m128i x, char t) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(t)); };
    // Places at..at+15 that may start a comment mark: '-' or '/' (the bytes x with x | 2 == '/'),
    // then a byte from '(' to '/' (x | 7 == '/'), which holds '*', '-' and '/'.
    auto marks = [&](size_t at) {
      return _mm_and_si128(eq(_mm_or_si128(load(at), _mm_set1_epi8(2)), '/'),
                           eq(_mm_or_si128(load(at + 1), _mm_set1_epi8(7)), '/'));
    };
    // Places at..at+15 that may start the word or a mark: a 'p' with a 'd' 7 bytes on (either
    // case), or a mark. Texts without either have none; those found are checked whole.
    auto places = [&](size_t at) {
      const __m128i lower = _mm_set1_epi8(0x20);
      const __m128i word = _mm_and_si128(eq(_mm_or_si128(load(at), lower), 'p'),
                                         eq(_mm_or_si128(load(at + 7), lower), 'd'));
      return _mm_or_si128(word, marks(at));
    };
    // The places of one block in order: true when one decides.
    auto decide = [&](size_t at, unsigned bits, bool* done) {
      for (; bits != 0; bits &= bits - 1) {
        const size_t k = at + static_cast<size_t>(__builtin_ctz(bits));
        if (CommentMarkAt(p, k)) {
          *done = true;
          return CredentialIn(u, k + 2, n);
        }
        if (k + 8 <= n && PasswordAt(p + k)) {
          *done = true;
          return true;
        }
      }
      return false;
    };
    bool done = false;
    // Two blocks per step.
    for (; i + 7 + 32 <= n; i += 32) {
      const __m128i c0 = places(i), c1 = places(i + 16);
      if (_mm_movemask_epi8(_mm_or_si128(c0, c1)) == 0) [[likely]]
        continue;
      const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(c0)) |
                         static_cast<unsigned>(_mm_movemask_epi8(c1)) << 16;
      const bool r = decide(i, m, &done);
      if (done) return r;
    }
    for (; i + 23 <= n; i += 16) {
      const bool r = decide(i, static_cast<unsigned>(_mm_movemask_epi8(places(i))), &done);
      if (done) return r;
    }
    // The places left: up to n - 8 in one block that overlaps the ones before, then the marks of
    // the last seven places.
    const size_t base = n - 23, skip = i - base;
    const bool r = decide(base, static_cast<unsigned>(_mm_movemask_epi8(places(base))) >> skip << skip, &done);
    if (done) return r;
    const size_t last = n - 17, from = std::max(i, n - 7) - last;
    return decide(last, static_cast<unsigned>(_mm_movemask_epi8(marks(last))) >> from << from, &done);
  }
#endif
  for (; i + 1 < n; ++i) {
    if (CommentMarkAt(p, i)) return CredentialIn(u, i + 2, n);
    if (i + 8 <= n && PasswordAt(p + i)) return true;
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
