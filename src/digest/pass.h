// The digest pass as its files share it: the Pass class, what one call shares between its passes
// (Ctx), and the settings the pass reads. Internal to the digester; the public entry points are in
// digest/digest.h. Where each part of Pass is defined:
//   pass.cpp      construction, Run (with the fast lane), the general token dispatch, the end of
//                 a pass, and DigestInto
//   cqlloop.cpp   RunCql, the CQL token loop (and the rule that it agrees with the dispatch)
//   words.cpp     word, number and literal rules; subqueries and the stripping of columns, tables
//                 and conditions
//   comments.cpp  comments and the tags they carry
//   lists.cpp     parenthesised groups: IN lists and their elements, VALUES groups, tuples, and the
//                 folding of repeated groups
//   pass_inl.h    the inline helpers more than one of these files uses
//   settings.cpp  the settings themselves
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "digest/cqltoken.h"
#include "digest/digest.h"
#include "digest/passwords.h"
#include "digest/scan.h"

namespace qz::digest {

namespace detail {
// Set by UseGeneralLoop (pass.cpp).
extern constinit thread_local bool g_general_loop;
}  // namespace detail

namespace internal {

using namespace scan;  // NOLINT(google-build-using-namespace)

// ---- Settings read by the pass (settings.cpp) ----

extern std::vector<std::string> g_prefixes;   // installed at start-up, read without a lock
extern std::vector<std::string> g_stopwords;  // likewise

struct IgnoredTags {
  std::mutex mu;
  std::unordered_set<std::string> names;
};
// The number of ignored names, readable without the mutex (and without the guard of Ignored()).
extern std::atomic<size_t> g_ignored_count;
IgnoredTags& Ignored();

// ---- The pass ----

inline constexpr int kMaxNesting = 64;
// Group ends compared with the text before them at one closing parenthesis, newest first.
inline constexpr size_t kMaxFoldCandidates = 64;
inline constexpr uint32_t kNoEnd = UINT32_MAX;
inline constexpr int64_t kNone = -1;

// A vector that keeps its first N elements in place, so that a typical statement allocates
// nothing for its group positions. A longer one takes its storage from the thread's spare buffer
// and hands it back when done, so that a warm thread allocates none for it either.
template <typename T, size_t N>
class SmallVec {
 public:
  SmallVec() = default;
  SmallVec(const SmallVec&) = delete;
  SmallVec& operator=(const SmallVec&) = delete;
  ~SmallVec() {
    if (heap_ == nullptr || cap_ > kMaxSpare) return;
    Spare& s = ThreadSpare();
    if (cap_ > s.cap) {
      s.buf = std::move(heap_);
      s.cap = cap_;
    }
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t k) { return data_[k]; }
  const T& operator[](size_t k) const { return data_[k]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  void resize(size_t n) { size_ = n; }  // only ever shrinks
  void push_back(const T& v) {
    if (size_ == cap_) Grow();
    data_[size_++] = v;
  }

 private:
  // The largest spare storage kept per thread, in elements.
  static constexpr size_t kMaxSpare = 4096;
  struct Spare {
    std::unique_ptr<T[]> buf;
    size_t cap = 0;
  };
  static Spare& ThreadSpare() {
    thread_local Spare spare;
    return spare;
  }
  void Grow() {
    size_t cap = cap_ * 2;
    std::unique_ptr<T[]> heap;
    Spare& s = ThreadSpare();
    if (s.buf != nullptr && s.cap >= cap) {
      heap = std::move(s.buf);
      cap = s.cap;
      s.cap = 0;
    } else {
      heap.reset(new T[cap]);
    }
    std::copy(data_, data_ + size_, heap.get());
    heap_ = std::move(heap);
    data_ = heap_.get();
    cap_ = cap;
  }
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = N;
};

// Whether the digest b[0, j) ends with the whole word "password" (the keyword, as the token reader
// reads words: the pass writes every word it reads lowered).
inline bool EndsWithPasswordWord(const uint8_t* b, size_t j) {
  if (j < 8 || b[j - 1] != 'd' || b[j - 2] != 'r' || std::memcmp(b + j - 8, "password", 8) != 0) {
    return false;
  }
  return j == 8 || !IsWordByte(b[j - 9]);
}

// Whether the pass, having written a run of words into b[0, j) and read the text up to i, stands
// after the keyword PASSWORD where a value may follow it: the digest ends with the word (a blank
// may follow it) and the text's next byte after whitespace starts no word, ',' or '.'. Every place
// where the PASSWORD reading takes a value after the keyword is one of these; the CQL loop and the
// word rules of the dispatch find the same ones, since a run of words ends at each of them.
inline bool AfterPasswordKeyword(const uint8_t* b, size_t j, size_t i, size_t n) {
  // The last two bytes ("rd", or "d" and a blank) pass most runs by in one 16-bit compare: this
  // runs after every run of words.
  if (j < 8) return false;
  uint16_t end2, rd, d_blank;
  std::memcpy(&end2, b + j - 2, 2);
  std::memcpy(&rd, "rd", 2);
  std::memcpy(&d_blank, "d ", 2);
  if (end2 != rd && end2 != d_blank) [[likely]] return false;
  const size_t w = j - (b[j - 1] == ' ');
  if (!EndsWithPasswordWord(b, w)) return false;
  const size_t k = SkipWhitespace(b, n, i);
  return k >= n || !(IsWordByte(b[k]) || b[k] == ',' || b[k] == '.');
}

// Places [p, p + places) of a buffer [begin, end) where a test may succeed, in one to three
// blocks of sixteen: `block(x)` gives the bits of places x..x+15 and reads x[0, 16 + reach); the
// places' own reads, [p, p + places + reach), lie within the buffer. The blocks end where the
// places do (or, near the buffer's start, start where they do), so that all reads stay within
// it. 1 when a place has its bit, 0 when none has, -1 when there are more than 48 places or the
// buffer is too short for the blocks.
template <size_t reach, typename Block>
__attribute__((always_inline)) inline int AnyPlace(const uint8_t* p, size_t places,
                                                   const uint8_t* begin, const uint8_t* end,
                                                   Block block) {
  const size_t blocks = (places + 15) / 16;
  if (blocks - 1 >= 3) return places == 0 ? 0 : -1;
  const ptrdiff_t span = static_cast<ptrdiff_t>(16 * blocks + reach);
  auto read = [&](const uint8_t* x) {
    uint64_t bits = block(x);
    if (blocks > 1) bits |= static_cast<uint64_t>(block(x + 16)) << 16;
    if (blocks > 2) bits |= static_cast<uint64_t>(block(x + 32)) << 32;
    return bits;
  };
  const uint8_t* const last = p + places + reach;  // the end of what the places read
  if (last - begin >= span) return (read(last - span) >> (16 * blocks - places)) != 0 ? 1 : 0;
  if (end - p >= span) return (read(p) & ((1ull << places) - 1)) != 0 ? 1 : 0;
  return -1;
}

// Whether text [p, p + m) of a buffer [begin, end) may hold the word "password": passed by when
// no 'p' has a 'd' seven bytes on (either case), else MentionsPassword decides.
inline bool MayNamePassword(const uint8_t* p, size_t m, const uint8_t* begin, const uint8_t* end) {
  if (m < 8) return false;
#if defined(__SSE2__)
  const int any = AnyPlace<7>(p, m - 7, begin, end, [](const uint8_t* x) {
    const __m128i lower = _mm_set1_epi8(0x20);
    const __m128i a = _mm_cmpeq_epi8(_mm_or_si128(simd::Load(x), lower), _mm_set1_epi8('p'));
    const __m128i d = _mm_cmpeq_epi8(_mm_or_si128(simd::Load(x + 7), lower), _mm_set1_epi8('d'));
    return simd::Mask(_mm_and_si128(a, d));
  });
  if (any == 0) return false;
#else
  (void)begin;
  (void)end;
#endif
  return MentionsPassword({reinterpret_cast<const char*>(p), m});
}

// What one call shares between its passes.
struct Ctx {
  uint32_t flags = 0;
  bool mysql = false, pgsql = false, cstar = false, ansi = false;
  uint8_t name_delim = '=', pair_delim = ' ';
  uint8_t alt_quote = 0;  // the alternative quote of quoted literals, 0 for none
  bool escapes = true;    // a backslash may escape a quote (every dialect but CQL)
  bool cql = false;       // CQL lexing: double-quoted names, "--" comments whatever follows
  // CQL without the PostgreSQL forms or prefixes, outside UseGeneralLoop: a pass without
  // stripping reads it by the CQL loop (told once per call, not per pass).
  bool cql_loop = false;
  int64_t max_length = kMaxDigestLengthCap;
  bool prefixes = false;  // collapsible prefixes are set
  // The result's lists, filled in place.
  std::vector<Tag>& tags;
  std::string& comments;
  uint64_t fold_visits = 0;  // group ends looked at by the folding walk
  // The PASSWORD values of the text (positions from base, in order), blotted out of the buffer
  // before the pass reads it; collected comments show the mask in their place.
  const uint8_t* base = nullptr;
  size_t length = 0;
  bool secrets_found = false;  // the values from the keyword or comment met first on were found
  // The pass met what may give the PASSWORD reading a value (the options are DigestInto's to
  // judge): the keyword (a reading ran), a token that never closes, a comment whose
  // body holds a credential part, or the word in text a group scan skipped. While false,
  // DigestInto may tell the caller that the reading finds nothing.
  bool may_secret = false;
  std::vector<SecretSpan>* secrets = nullptr;
};

enum class Step {
  kContinue,
  kBreak,  // the scan ends; end-of-pass processing follows
  kRest,   // top-level ';' under truncate_multi_stmt: the rest is digested for its tags
  kStop,   // INSERT column cut: the pass (and every enclosing one) ends at once
  kParen,  // a nested pass reached its closing parenthesis
};

// A member marked QZ_PASS_INLINE is used only in the file that defines it (TupleClosed: in
// pass_inl.h) and always inlines there, as it did when the pass was one file; a call from another
// file fails to compile.
#define QZ_PASS_INLINE __attribute__((always_inline)) inline

// One scan over a text: the whole text, a subquery, or one statement of a multi-statement text.
class Pass {
 public:
  Pass(Ctx& ctx, uint8_t* text, size_t len, bool nested, int level);
  __attribute__((always_inline)) ~Pass() = default;

  // Runs the scan; returns how it ended (kRest, kStop, or kBreak for any other end).
  Step Run();
  // After kRest: writes ";..." when the rest gave a non-empty digest.
  QZ_PASS_INLINE void ApplyRest(bool rest_non_empty);
  // End-of-pass processing: replacements, trimming, verb and stopwords.
  void Finish();

  size_t Length() const { return j_; }
  size_t ReadPos() const { return i_; }
  size_t RestStart() const { return rest_at_ + 1; }
  size_t BufferLength() const { return L_; }
  uint8_t* Buffer() const { return b_; }
  bool HitParen() const { return hit_paren_; }
  bool Stopped() const { return stopped_; }
  bool Truncated() const { return truncated_; }
  Span Verb() const { return verb_; }

 private:
  // pass.cpp: the general token dispatch, the fast lane before it, and the bytes no rule takes.
  Step Dispatch();
  QZ_PASS_INLINE void FastLane();
  QZ_PASS_INLINE bool VersionComment();
  QZ_PASS_INLINE void BlockComment();
  Step Other(uint8_t c);
  QZ_PASS_INLINE void ArraySubscript();
  // cqlloop.cpp: the CQL token loop, which gives the same results as the dispatch.
  Step RunCql();
  // How a scan that ended with s ends the pass.
  Step Finished(Step s) {
    if (s == Step::kParen) return Step::kBreak;
    if (s == Step::kStop) {
      stopped_ = true;
      truncated_ = false;
    }
    return s;
  }
  // words.cpp: words, numbers and literals, then what a word means for the statement's shape.
  Step NumberOrWord(uint8_t c);
  bool Literal();
  QZ_PASS_INLINE void QuotedIdentifier(uint8_t quote);
  void CqlName();
  void NameWord(size_t stop);
  bool Prefix(size_t bound);  // a collapsible prefix at i_, written; false when none matches
  size_t SkipDoubleQuoted(size_t k) const;  // length of the double-quoted text at b_[k]
  // Length of the single-quoted literal at b_[k] with those that follow it after whitespace.
  size_t SkipSingleQuoted(size_t k) const {
    if (ctx_.cql && !ctx_.pgsql) return CqlStringEnd(k) - k;
    return SkipStringLiteral(b_ + k, L_ - k, '\'', ctx_.alt_quote, ctx_.pgsql, ctx_.escapes);
  }
  void Number(size_t n);
  Step Word();
  QZ_PASS_INLINE void HexFold(size_t bound);
  QZ_PASS_INLINE Step Shape(size_t word_start);
  Step Subquery(size_t word_start);
  QZ_PASS_INLINE void Tables(std::string_view w, size_t word_start);
  QZ_PASS_INLINE void Where(std::string_view w, size_t word_start);
  QZ_PASS_INLINE Step Columns(std::string_view w, size_t word_start);
  // lists.cpp: groups, IN lists and folding.
  Step OpenParen();
  Step InList();
  void ValueGroup();
  void GroupClosed();
  void PushOpen();
  // After a group has closed: drops the further tuples of an IN list of tuples (pass_inl.h).
  QZ_PASS_INLINE void TupleClosed();
  size_t SkipGroup(size_t k);  // the position after the group that opens at b_[k]
  // Durations, NaN and Infinity (CQL) start with a digit, '-' or one of n, i, p; in a double-quoted
  // name they are part of the name.
  bool CqlConstantAllowed(uint8_t c) const {
    switch (c) {
      case '-':
      case 'n':
      case 'N':
      case 'i':
      case 'I':
      case 'p':
      case 'P':
        break;
      default:
        if (!IsDigit(c)) return false;
    }
    return ctx_.cstar && !(j_ > 0 && b_[j_ - 1] == '"');
  }
  // CQL string constants $$...$$ (role passwords among them) are always one literal.
  bool CqlDollarAt(size_t p) const {
    return ctx_.cstar && b_[p] == '$' && p + 1 < L_ && b_[p + 1] == '$';
  }
  size_t SkipCqlDollar(size_t p) const {
    const cql::Token t = cql::NextAny(b_, L_, p);
    if (t.kind == cql::Tok::kDollar) return t.end;
    ctx_.may_secret = true;  // never closes
    return std::max(end_, L_);
  }
  // The end of the CQL string constant at b_[p] with those that follow it after whitespace.
  __attribute__((always_inline)) size_t CqlStringEnd(size_t p) const {
    const size_t e =
        cql::StringRunEnd(b_, L_, p, [this](size_t k) { return SkipWhitespace(b_, L_, k); });
    if (e == L_) [[unlikely]] NoteStringRunAtEnd(p);
    return e;
  }
  // A run of string constants from b_[p] that reaches the buffer's end: whether its last one
  // closes there is asked again (rare: a text that ends with a literal). comments.cpp.
  __attribute__((noinline)) void NoteStringRunAtEnd(size_t p) const;
  // Text [a, e) that a group scan passed without reading its words: the keyword may stand there.
  void SkippedText(size_t a, size_t e) const {
    if (e > a && !ctx_.may_secret && MayNamePassword(b_ + a, e - a, b_, b_ + L_)) ctx_.may_secret = true;
  }
  // A 'p' at b_[k] that a group scan passes by (it stops at every one): the keyword may start
  // there.
  void KeywordMayStartAt(size_t k) const {
    if (!ctx_.may_secret && k + 8 <= L_ && MentionsPassword(View(k, k + 8))) ctx_.may_secret = true;
  }

  // comments.cpp. Block comment at position p of the buffer: takes tags, collects the body.
  Step LineComment(size_t from);
  // After a comment in CQL: a blank when the words on its two sides would run together, since a
  // comment separates tokens (WITH/**/PASSWORD is two words).
  void SeparateWords() {
    if (ctx_.cql && j_ > 0 && i_ < end_ && IsWordByte(b_[j_ - 1]) &&
        (ClassOf(b_[i_]) & (kClassLetter | kClassUnderscore)) != 0) {
      b_[j_++] = ' ';
    }
  }
  // The comment of a CQL text at b_[k] in a group scan: its end (tags taken from a block
  // comment), or 0 when none starts there.
  __attribute__((always_inline)) size_t GroupComment(size_t k) {
    if (k + 1 >= L_ || (b_[k] != '/' && b_[k] != '-')) return 0;
    if (b_[k] == '/' && b_[k + 1] == '*') {
      if (k + 2 < end_) return k + SkipComment(k).consumed;
      ctx_.may_secret = true;  // "/*" ends the text: a comment that never closes
      return 0;
    }
    if (!ctx_.cql) return 0;
    const size_t e = cql::LineCommentAt(b_, L_, k);
    if (e > 0) [[unlikely]] LineCommentBody(k + 2, e);
    return e;
  }
  // A line comment's body [a, e): a credential part there is a value to the PASSWORD reading.
  // comments.cpp.
  __attribute__((noinline)) void LineCommentBody(size_t a, size_t e) const;
  void AppendComment(const uint8_t* body, size_t len);  // collected, PASSWORD values masked
  // The credential values of the block comment at b_[p] whose body is [p + 2, body_end), blotted
  // out, when no PASSWORD reading ran before it.
  void BlotCommentSecrets(size_t p, size_t body_end);
  // Finds and blots out the PASSWORD values from b_[p] on (after_keyword: p follows the keyword),
  // once per call of the digester: the pass meets the keyword, or a comment that names it, before
  // any value, since it reads the text's tokens as the PASSWORD reading does.
  void BlotPasswordsFrom(size_t p, bool after_keyword);
  // After a word: when it is the keyword, the values after it.
  void AfterWord() {
    if (ctx_.cstar && AfterPasswordKeyword(b_, j_, i_, L_) && !ctx_.secrets_found) [[unlikely]] {
      BlotPasswordsFrom(i_, true);
    }
  }
  struct CommentEnd {
    size_t consumed;
    bool whitespace;
  };
  CommentEnd SkipComment(size_t p);
  QZ_PASS_INLINE void TagScan(const uint8_t* body, size_t n);
  QZ_PASS_INLINE void TagScanShort(const uint8_t* body, size_t stop);
  void AddTag(const uint8_t* name, size_t name_len, const uint8_t* value, size_t value_len);
  QZ_PASS_INLINE void AddLongTag(const uint8_t* name, size_t name_len, const uint8_t* value,
                                 size_t value_len);

  // words.cpp: the stripping's replacements.
  void Replacements(int64_t pos, bool at_end);
  void ReplaceSpan(int64_t a, int64_t e, std::string_view text);
  void DropTablesWithin(int64_t a, int64_t e);
  void DropSpansFrom(int64_t p);
  QZ_PASS_INLINE void WriteAt(int64_t p, std::string_view text);  // digest becomes [0,p) + text
  void Put(uint8_t c) {
    if (j_ < L_) b_[j_++] = c;
  }
  bool EndsWith(std::string_view s) const {
    return j_ >= s.size() && std::memcmp(b_ + j_ - s.size(), s.data(), s.size()) == 0;
  }
  std::string_view View(size_t a, size_t e) const {
    return {reinterpret_cast<const char*>(b_ + a), e - a};
  }

  Ctx& ctx_;
  uint8_t* b_;
  size_t L_;    // buffer length after the length-limit shortening
  size_t end_;  // scan end
  bool cut_ = false;
  bool nested_;
  int level_;
  size_t i_ = 0, j_ = 0;
  bool empty_ = false;
  bool in_version_ = false;
  bool hit_paren_ = false;
  bool stopped_ = false;
  bool truncated_ = false;
  size_t rest_at_ = 0;
  Span verb_;  // in the buffer, before the stopwords cut

  int64_t depth_ = 0;
  int64_t tuple_depth_ = kNone;  // depth of an IN list whose first tuple is open
  // Group positions for folding. A pair of the k-th newest end and the k-th newest open is a
  // candidate when the open lies after the end. While positions grow with time (`ordered_`),
  // that holds exactly when the opens that outnumber the ends now (no - ne) are at least as
  // many as when the end was recorded (`level`); `below` links each end to the newest older one
  // of a lower level, so that the walk steps over the ends that cannot pair.
  struct End {
    int64_t pos;
    int64_t level;
    uint32_t below;
  };
  SmallVec<int64_t, 16> opens_;
  SmallVec<End, 16> ends_;
  bool ordered_ = true;

  // Effective stripping switches; once off, a switch stays off for the pass.
  bool shaping_ = false;  // any of them on when the pass started
  bool sel_on_ = false, upd_on_ = false, ins_on_ = false, tables_on_ = false, where_on_ = false;

  // Table list.
  bool select_seen_ = false, name_expected_ = false;
  std::vector<std::string> tables_;
  int64_t t_start_ = kNone, t_end_ = kNone;

  // Column and condition spans.
  enum class Cols { kNone, kSel, kUpd };
  Cols columns_pos_ = Cols::kNone;
  int64_t sel_pos_ = kNone, sel_end_ = kNone, upd_pos_ = kNone, upd_end_ = kNone;
  int64_t ins_pos_ = kNone, where_pos_ = kNone, where_end_ = kNone;
  int64_t sel_depth_ = 0, set_depth_ = kNone;
  bool explain_seen_ = false;
};

}  // namespace internal
}  // namespace qz::digest
