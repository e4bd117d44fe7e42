// The digest pass. One forward scan rewrites the buffer in place: the read position i and the
// write position j (j <= i) move through the same bytes; the digest is the first j bytes.
#include "digest/digest.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "digest/options.h"
#include "digest/scan.h"

namespace qz::digest {

// ---- Settings ----

namespace {

std::atomic<int64_t> g_max_length{kMaxDigestLengthCap};
std::vector<std::string> g_prefixes;   // installed at start-up, read without a lock
std::vector<std::string> g_stopwords;  // likewise

struct IgnoredTags {
  std::mutex mu;
  std::unordered_set<std::string> names;
};
// The number of ignored names, readable without the mutex (and without the guard of Ignored()).
std::atomic<size_t> g_ignored_count{0};
IgnoredTags& Ignored() {
  static IgnoredTags t;
  return t;
}

}  // namespace

void SetMaxDigestLength(int64_t value) {
  g_max_length.store(static_cast<uint64_t>(value) <= static_cast<uint64_t>(kMaxDigestLengthCap)
                         ? value
                         : kMaxDigestLengthCap,
                     std::memory_order_relaxed);
}
int64_t MaxDigestLength() { return g_max_length.load(std::memory_order_relaxed); }

void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes) { g_prefixes = prefixes; }
void SetStopwords(const std::vector<std::string>& words) { g_stopwords = words; }

void SetBlacklistedTags(const std::vector<std::string>& names) {
  auto& t = Ignored();
  std::lock_guard<std::mutex> lock(t.mu);
  t.names.clear();
  for (const auto& n : names) {
    if (!n.empty()) t.names.insert(n);
  }
  g_ignored_count.store(t.names.size(), std::memory_order_release);
}

void AddBlacklistedTag(std::string_view name) {
  if (name.empty()) return;
  auto& t = Ignored();
  std::lock_guard<std::mutex> lock(t.mu);
  t.names.emplace(name);
  g_ignored_count.store(t.names.size(), std::memory_order_release);
}

bool IsBlacklistedTag(std::string_view name) {
  auto& t = Ignored();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.names.count(std::string(name)) > 0;
}

core::Status DelimitersFlag::Set(std::string_view text) {
  if (text.size() > 2) return core::Error("too many delimiters provided");
  uint8_t a = text.size() > 0 ? static_cast<uint8_t>(text[0]) : ' ';
  uint8_t b = text.size() > 1 ? static_cast<uint8_t>(text[1]) : ' ';
  pair_.store(static_cast<uint16_t>((a << 8) | b), std::memory_order_relaxed);
  return core::Ok();
}

std::string DelimitersFlag::String() const {
  return std::string{NameDelimiter(), PairDelimiter()};
}

char DelimitersFlag::NameDelimiter() const {
  return static_cast<char>(pair_.load(std::memory_order_relaxed) >> 8);
}
char DelimitersFlag::PairDelimiter() const {
  return static_cast<char>(pair_.load(std::memory_order_relaxed) & 0xff);
}

namespace {
// Constant-initialised: ready before any static constructor runs, with no guard to check.
constinit DelimitersFlag g_delimiters;
}  // namespace

DelimitersFlag& TagDelimiters() { return g_delimiters; }

core::Status SetTagDelimiters(std::string_view text) { return TagDelimiters().Set(text); }
std::string TagDelimitersText() { return TagDelimiters().String(); }

std::string SqlDigestFlags::String() const {
  // In listing order.
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kCstar, "cstar"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
  };
  std::string out;
  for (const auto& n : kNames) {
    if (bits & n.bit) {
      if (!out.empty()) out += " | ";
      out += n.name;
    }
  }
  return out;
}

// ---- The pass ----

namespace detail {
thread_local uint64_t g_fold_visits = 0;
uint64_t FoldVisits() { return g_fold_visits; }
thread_local bool g_general_loop = false;
void UseGeneralLoop(bool on) { g_general_loop = on; }
}  // namespace detail

namespace {

using namespace scan;  // NOLINT(google-build-using-namespace)

constexpr int kMaxNesting = 64;
// Group ends compared with the text before them at one closing parenthesis, newest first.
constexpr size_t kMaxFoldCandidates = 64;
constexpr uint32_t kNoEnd = UINT32_MAX;
constexpr int64_t kNone = -1;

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

// The first position at or after k (below end) of a byte that acts inside a VALUES row once
// content was seen: quotes, '$', parentheses and '/' (commas and '!' change nothing there), or
// end. Reads up to n.
inline size_t SkipRowContent(const uint8_t* b, size_t k, size_t end, size_t n) {
#if defined(__SSE2__)
  // Bit i set when b[at + i] is one of those bytes.
  auto stops = [b](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
    auto eq = [&](char t) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(t)); };
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('"'), eq('\'')), eq('$')),
                                   _mm_or_si128(_mm_or_si128(eq('('), eq(')')), eq('/')));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  while (k < end && k + 16 <= n) {
    const unsigned bits = stops(k);
    if (bits != 0) return std::min(end, k + static_cast<size_t>(__builtin_ctz(bits)));
    k += 16;
  }
  if (k < end && n >= 16) {
    // Fewer than sixteen bytes left before n: the last sixteen, shifted to k.
    const size_t base = n - 16;
    const unsigned bits = stops(base) >> (k - base);
    return std::min(end, k + static_cast<size_t>(__builtin_ctz(bits | (1u << (n - k)))));
  }
#endif
  while (k < end) {
    const uint8_t c = b[k];
    if (c == '"' || c == '\'' || c == '$' || c == '(' || c == ')' || c == '/') break;
    k++;
  }
  return std::min(k, end);
}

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
size_t ValueKeywordEnding(uint8_t* b, size_t j, bool cstar) {
  auto ends = [&](std::string_view t) {
    return j >= t.size() && std::memcmp(b + j - t.size(), t.data(), t.size()) == 0;
  };
  size_t n = 0;
  if (ends("=null") || ends("= null")) {
    n = 4;
  } else if (cstar && ends("null")) {
    n = 4;
  } else if (ends("true")) {
    n = 4;
  } else if (j > 6 && ends("false")) {
    n = 5;
  }
  if (n > 0) {
    j -= n;
    b[j++] = '?';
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

// DigestValueTo for a tag name or value of at most 64 bytes read from the text [text_begin,
// text_end) into a buffer of 64 with 16 bytes of room before it: a plain value of at most 16 word
// bytes is lowered sixteen bytes at once, read from the value on or, near the text's end, from
// the sixteen bytes that end with it.
inline size_t NormaliseTagText(uint8_t* out, const uint8_t* in, size_t len,
                               const uint8_t* text_begin, const uint8_t* text_end,
                               bool aggressive) {
#if defined(__SSE2__)
  if (!aggressive && len <= 16) {
    const __m128i a = _mm_set1_epi8(0x20);
    if (text_end - in >= 16) {
      const __m128i v = simd::Load(in);
      const unsigned word = simd::Mask(simd::WordBytes(v)) | (0xFFFFu << len);
      if ((word & 0xFFFFu) == 0xFFFFu) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(v, _mm_and_si128(simd::InRange(v, 'A', 25), a)));
        return len;
      }
    } else if (in + len - text_begin >= 16) {
      const __m128i v = simd::Load(in + len - 16);
      const unsigned word = simd::Mask(simd::WordBytes(v)) | ((1u << (16 - len)) - 1u);
      if (word == 0xFFFFu) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + len - 16),
                         _mm_or_si128(v, _mm_and_si128(simd::InRange(v, 'A', 25), a)));
        return len;
      }
    }
  }
#else
  (void)text_begin;
  (void)text_end;
#endif
  return DigestValueTo(out, in, len, aggressive);
}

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

// A word cut by the length limit is dropped with the byte before it (the first byte stays).
inline size_t DropCutWord(const uint8_t* b, size_t j) {
  while (j > 1 && (b[j - 1] == '?' || b[j - 1] == '_' || IsLower(b[j - 1]))) j--;
  return j > 1 ? j - 1 : j;
}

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

// What one call shares between its passes.
struct Ctx {
  uint32_t flags = 0;
  bool mysql = false, pgsql = false, cstar = false, ansi = false;
  uint8_t name_delim = '=', pair_delim = ' ';
  uint8_t alt_quote = 0;  // the alternative quote of quoted literals, 0 for none
  int64_t max_length = kMaxDigestLengthCap;
  bool prefixes = false;  // collapsible prefixes are set
  // The result's lists, filled in place.
  std::vector<Tag>& tags;
  std::string& comments;
  uint64_t fold_visits = 0;  // group ends looked at by the folding walk
};

enum class Step {
  kContinue,
  kBreak,  // the scan ends; end-of-pass processing follows
  kRest,   // top-level ';' under truncate_multi_stmt: the rest is digested for its tags
  kStop,   // INSERT column cut: the pass (and every enclosing one) ends at once
  kParen,  // a nested pass reached its closing parenthesis
};

class Pass {
 public:
  Pass(Ctx& ctx, uint8_t* text, size_t len, bool nested, int level);

  // Runs the scan; returns how it ended (kRest, kStop, or kBreak for any other end).
  Step Run();
  // After kRest: writes ";..." when the rest gave a non-empty digest.
  void ApplyRest(bool rest_non_empty);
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
  Step Dispatch();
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
  void FastLane();
  Step NumberOrWord(uint8_t c);
  Step LineComment(size_t from);
  void BlockComment();
  bool VersionComment();
  bool Literal();
  void QuotedIdentifier(uint8_t quote);
  void Number(size_t n);
  Step Word();
  void HexFold(size_t bound);
  Step Shape(size_t word_start);
  Step Subquery(size_t word_start);
  void Tables(std::string_view w, size_t word_start);
  void Where(std::string_view w, size_t word_start);
  Step Columns(std::string_view w, size_t word_start);
  Step Other(uint8_t c);
  Step OpenParen();
  Step InList();
  void ValueGroup();
  void ArraySubscript();
  void GroupClosed();
  void PushOpen();
  // After a group has closed: drops the further tuples of an IN list of tuples.
  void TupleClosed();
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
    size_t m = FindBytes(b_, L_, p + 2, reinterpret_cast<const uint8_t*>("$$"), 2);
    return m != kNotFound ? m + 2 : std::max(end_, p + 2);
  }

  // Block comment at position p of the buffer: takes tags, collects the body.
  struct CommentEnd {
    size_t consumed;
    bool whitespace;
  };
  CommentEnd SkipComment(size_t p);
  void TagScan(const uint8_t* body, size_t n);
  void TagScanShort(const uint8_t* body, size_t stop);
  void AddTag(const uint8_t* name, size_t name_len, const uint8_t* value, size_t value_len);
  void AddLongTag(const uint8_t* name, size_t name_len, const uint8_t* value, size_t value_len);

  void Replacements(int64_t pos, bool at_end);
  void ReplaceSpan(int64_t a, int64_t e, std::string_view text);
  void WriteAt(int64_t p, std::string_view text);  // digest becomes [0,p) + text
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

Pass::Pass(Ctx& ctx, uint8_t* text, size_t len, bool nested, int level)
    : ctx_(ctx), b_(text), L_(len), end_(len), nested_(nested), level_(level) {
  const uint64_t m = static_cast<uint64_t>(ctx.max_length);
  if (!(m >= len || (ctx.flags & kNoLengthLimit))) {
    if (len > m + 63) L_ = m + 63;
    end_ = m;
    cut_ = true;
  }
  const uint32_t f = ctx.flags;
  constexpr uint32_t kShapingBits =
      kStripSelectColumns | kStripSelectColumnsOnTruncate | kStripUpdateColumns |
      kStripUpdateColumnsOnTruncate | kStripInsertColumns | kStripSelectTablesAlways |
      kStripSelectTablesOnTruncate | kStripWhereConditionsAlways | kStripWhereConditionsOnTruncate;
  truncated_ = cut_ && !nested;
  if ((f & kShapingBits) == 0) return;  // no stripping switch: all stay off
  sel_on_ = (f & kStripSelectColumns) || ((f & kStripSelectColumnsOnTruncate) && cut_);
  upd_on_ = (f & kStripUpdateColumns) || ((f & kStripUpdateColumnsOnTruncate) && cut_);
  ins_on_ = (f & kStripInsertColumns) != 0;
  tables_on_ = (f & kStripSelectTablesAlways) || ((f & kStripSelectTablesOnTruncate) && cut_);
  where_on_ =
      (f & kStripWhereConditionsAlways) || ((f & kStripWhereConditionsOnTruncate) && cut_);
  shaping_ = tables_on_ || where_on_ || sel_on_ || upd_on_ || ins_on_;
}

Step Pass::Run() {
  if (end_ == 0) {
    empty_ = true;
    truncated_ = false;
    return Step::kBreak;
  }
  i_ = SkipWhitespace(b_, L_, 0);
  if (ctx_.cstar && !ctx_.prefixes && !ctx_.pgsql && !ctx_.mysql && !ctx_.ansi && !shaping_ &&
      !detail::g_general_loop) {
    return RunCql();
  }
  // Without prefixes, stripping and the MySQL and PostgreSQL forms, the commonest tokens need
  // none of the dispatch.
  const bool fast = !ctx_.prefixes && !ctx_.pgsql && !ctx_.mysql && !shaping_;
  while (i_ < end_) {
    if (fast) {
      FastLane();
      if (i_ >= end_) break;
    } else if (b_[i_] == ' ' && i_ + 1 < L_ && !IsWhitespace(b_[i_ + 1])) {
      // A single blank between tokens, the commonest byte.
      if (j_ > 0 && b_[j_ - 1] != ' ') b_[j_++] = ' ';
      i_++;
      continue;
    }
    Step s = Dispatch();
    if (s == Step::kContinue) continue;
    if (s == Step::kParen) return Step::kBreak;
    if (s == Step::kStop) {
      stopped_ = true;
      truncated_ = false;
    }
    return s;
  }
  return Step::kBreak;
}

// What the first byte of a token may start; each kind tries its rules in the order of the
// dispatch (whitespace, comments, literals, numbers, words, the dot, ';', other bytes).
enum Kind : uint8_t {
  kOther,
  kSpace,
  kPlainLetter,  // starts a word and nothing else
  kLetter,       // B X E N I P in either case: may start a literal or a CQL constant
  kDigit,
  kSlash,
  kStar,
  kDash,
  kHash,
  kQuote,
  kDoubleQuote,
  kDollar,
  kBackquote,
  kUnderscore,
  kPlus,
  kDot,
  kSemicolon,
};

struct KindTable {
  Kind k[256];
  constexpr KindTable() : k{} {
    for (int b = 0; b < 256; ++b) {
      const uint16_t cls = kClasses.c[b];
      Kind v = kOther;
      if ((cls & kClassWhitespace) != 0) {
        v = kSpace;
      } else if ((cls & kClassPlainLetter) != 0) {
        v = kPlainLetter;
      } else if ((cls & kClassLetter) != 0) {
        v = kLetter;
      } else if ((cls & kClassDigit) != 0) {
        v = kDigit;
      }
      switch (b) {
        case '/': v = kSlash; break;
        case '*': v = kStar; break;
        case '-': v = kDash; break;
        case '#': v = kHash; break;
        case '\'': v = kQuote; break;
        case '"': v = kDoubleQuote; break;
        case '$': v = kDollar; break;
        case '`': v = kBackquote; break;
        case '_': v = kUnderscore; break;
        case '+': v = kPlus; break;
        case '.': v = kDot; break;
        case ';': v = kSemicolon; break;
        default: break;
      }
      k[b] = v;
    }
  }
};
constexpr KindTable kKinds{};

// Single blanks, commas and words that start no literal, constant or subquery, as the dispatch
// would treat them; stops at the first other token.
void Pass::FastLane() {
  uint8_t* const b = b_;
  const size_t n = L_, end = end_;
  const bool cstar = ctx_.cstar;
  size_t i = i_, j = j_;
  while (i < end) {
    const uint8_t c = b[i];
    if (c == ' ') {
      if (i + 1 >= n || IsWhitespace(b[i + 1])) break;
      if (j > 0 && b[j - 1] != ' ') b[j++] = ' ';
      i++;
      continue;
    }
    if (c == ',') {
      b[j++] = ',';
      i++;
      continue;
    }
    const uint16_t cls = ClassOf(c);
    if ((cls & kClassPlainLetter) == 0) {
      if ((cls & kClassLetter) == 0) break;
      // B X E N I P: quoted forms and CQL constants are the dispatch's.
      const uint8_t f = c | 0x20;
      if ((f == 'b' || f == 'x') && i + 1 < n && b[i + 1] == '\'') break;
      if ((f == 'n' || f == 'i' || f == 'p') && cstar && SkipCqlConstant(b + i, n - i) > 0) break;
    }
    if (j > 0 && b[j - 1] == '(' && level_ < kMaxNesting && n - i >= 6 &&
        EqualFoldAscii(b + i, "select") && (n - i == 6 || !IsWordByte(b[i + 6]))) {
      break;  // a subquery
    }
    size_t word_start = j;
    WordRules(b, n, cstar, i, j, word_start);
    if (j > end) j = DropCutWord(b, j);
  }
  i_ = i;
  j_ = j;
}

Step Pass::Dispatch() {
  const uint8_t c = b_[i_];
  const bool next_in_scan = i_ + 1 < end_;
  switch (kKinds.k[c]) {
    case kPlainLetter:
      return Word();
    case kSpace:
      // Whitespace folds to one blank, never at the start.
      if (j_ > 0 && b_[j_ - 1] != ' ') b_[j_++] = ' ';
      i_ = SkipWhitespace(b_, L_, i_);
      return Step::kContinue;
    case kLetter:
      if (Literal()) return Step::kContinue;
      if (CqlConstantAllowed(c)) {
        if (const size_t n = SkipCqlConstant(b_ + i_, L_ - i_); n > 0) {
          Number(n);
          return Step::kContinue;
        }
      }
      return Word();
    case kDigit:
      return NumberOrWord(c);
    case kSlash:
      if (next_in_scan && b_[i_ + 1] == '*') {
        if (i_ + 2 == end_) return Step::kBreak;
        if (ctx_.mysql && VersionComment()) return Step::kContinue;
        BlockComment();
        return Step::kContinue;
      }
      if (ctx_.cstar && next_in_scan && b_[i_ + 1] == '/') {
        if (i_ + 2 == end_) return Step::kBreak;
        return LineComment(i_ + 2);
      }
      return Other(c);
    case kStar:
      if (next_in_scan && b_[i_ + 1] == '/') {
        b_[j_++] = '*';
        b_[j_++] = '/';
        i_ += 2;
        in_version_ = false;
        return Step::kContinue;
      }
      return Other(c);
    case kDash:
      if (next_in_scan && b_[i_ + 1] == '-') {
        if (i_ + 2 == end_) return Step::kBreak;
        if (IsWhitespace(b_[i_ + 2])) return LineComment(i_ + 2);
      }
      return NumberOrWord(c);
    case kHash:
      if (ctx_.mysql) return LineComment(i_ + 1);
      return Other(c);
    case kQuote:
    case kDoubleQuote:
    case kDollar:
    case kBackquote:
    case kUnderscore:
      if (Literal()) return Step::kContinue;
      return Other(c);
    case kPlus:
      return NumberOrWord(c);
    case kDot:
      if (const size_t n = SkipNumberLiteral(b_ + i_, L_ - i_, b_, j_, ctx_.cstar); n > 0) {
        Number(n);
        return Step::kContinue;
      }
      if (in_version_) return Other(c);
      if (j_ > 0 && b_[j_ - 1] == ' ') {
        b_[j_ - 1] = '.';
      } else {
        b_[j_++] = '.';
      }
      i_ = SkipWhitespace(b_, L_, i_ + 1);
      return Step::kContinue;
    case kSemicolon:
      if ((ctx_.flags & kTruncateMultiStmt) && !nested_) {
        if (j_ > 0 && b_[j_ - 1] == ' ') j_--;
        rest_at_ = i_;
        if (j_ + 2 <= end_) return Step::kRest;
        return Step::kBreak;
      }
      return Other(c);
    case kOther:
      break;
  }
  return Other(c);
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
  // Whitespace after each byte; the byte after the block counts as whitespace.
  const __m128i ws = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x20)), v),
                                  eq(v, static_cast<char>(0xA0)));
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
  // New words that may start another token: '_', B or X before a quote, and the first bytes of
  // NaN, Infinity and P durations (bytes after the block count as matching).
  const __m128i f1 = _mm_srli_si128(f, 1), f2 = _mm_srli_si128(f, 2);
  const __m128i last2 = _mm_set_epi8(-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i next_quote = _mm_or_si128(eq(_mm_srli_si128(v, 1), '\''), last_lane);
  const __m128i other = _mm_or_si128(
      _mm_or_si128(under, _mm_and_si128(_mm_or_si128(eq(f, 'b'), eq(f, 'x')), next_quote)),
      _mm_or_si128(
          _mm_or_si128(
              _mm_and_si128(_mm_and_si128(eq(f, 'n'), _mm_or_si128(eq(f1, 'a'), last_lane)),
                            _mm_or_si128(eq(f2, 'n'), last2)),
              _mm_and_si128(_mm_and_si128(eq(f, 'i'), _mm_or_si128(eq(f1, 'n'), last_lane)),
                            _mm_or_si128(eq(f2, 'f'), last2))),
          _mm_and_si128(eq(f, 'p'),
                        _mm_or_si128(_mm_or_si128(eq(f1, 't'), simd::Digits(_mm_srli_si128(v, 1))),
                                     last_lane))));
  for (unsigned c = starts & Mask(other) & ((1u << stop) - 1u); c != 0; c &= c - 1) {
    const unsigned k = static_cast<unsigned>(__builtin_ctz(c));
    if (b[i + k] == '_' || WordStartsOtherToken(b, i + k, n, true)) {
      stop = k;
      break;
    }
  }
  // A hex letter right after '_' whose hex-letter run is followed by a digit (or by the end of
  // the block) starts a hex fold.
  const unsigned after = (m_under << 1) | (after_underscore ? 1u : 0u);
  const unsigned m_hex = Mask(simd::InRange(f, 'a', 5)) & m_word;
  const unsigned x = m_hex & after;
  const unsigned bad = ((m_hex + x) & ~m_hex) & (Mask(simd::Digits(v)) | 0x10000u);
  if (bad != 0) {
    const unsigned q = static_cast<unsigned>(__builtin_ctz(bad));
    const unsigned p = 31u - static_cast<unsigned>(__builtin_clz(x & ((1u << q) - 1u)));
    stop = std::min(stop, p);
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

// The word rules of CQL from a word start at b[i]: as WordRules with the UUID check left to the
// caller; runs on into the following words while they need none of the other rules.
__attribute__((always_inline)) inline void CqlWordRules(uint8_t* b, size_t n, size_t end, size_t& i,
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
      if (separated) return;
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
  j = ValueKeywordsAt(b, j, true);
}

// Token kinds of the CQL loop: the dispatch's rules as they stand for CQL without the other
// dialects, double-quoted names, prefixes or stripping.
enum CqlKind : uint8_t {
  cSlow,     // the dispatch's
  cSpace,
  cCopy,     // copied, with no rule after it
  cWord,     // a letter that starts a word and nothing else
  cWordHex,  // likewise, and may start a UUID
  cLetterB,  // B or X: a quoted form when a quote follows
  cLetterN,  // N, I or P: maybe a CQL constant
  cDigit,
  cQuote,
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
  static void* const kJump[] = {&&slow,   &&space, &&copy,  &&word_start, &&hex_word,
                                &&letter_b, &&letter_n, &&digit, &&quote,    &&op,
                                &&bang,   &&dot,   &&star,  &&semicolon,  &&open,
                                &&close};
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
    i += 1 + SkipStringLiteral(b + i + 1, n - i - 1, '\'', 0, false);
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
  i += SkipStringLiteral(b + i, n - i, '\'', 0, false);
  b[j++] = '?';
  QZ_NEXT_TOKEN();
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
  if (i + 1 < end && b[i + 1] == '/') goto slow;
  goto copy;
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
  CqlWordRules(b, n, end, i, j);
  if (j > end) j = DropCutWord(b, j);
  QZ_NEXT_TOKEN();
#undef QZ_NEXT_TOKEN
done:
  i_ = i;
  j_ = j;
  return Step::kBreak;
}

// A digit, '-' or '+': a UUID, a number or a CQL constant; otherwise a digit starts a word and
// a sign is an ordinary byte.
Step Pass::NumberOrWord(uint8_t c) {
  const bool digit = IsDigit(c);
  // A UUID is one literal, whatever its first character.
  if (digit && ctx_.cstar && IsUuid(b_ + i_, L_ - i_)) return Word();
  size_t n = SkipNumberLiteral(b_ + i_, L_ - i_, b_, j_, ctx_.cstar);
  // A duration in microseconds reads as a number followed by the micro sign.
  if ((n == 0 || (i_ + n < L_ && b_[i_ + n] == 0xC2)) && CqlConstantAllowed(c)) {
    n = std::max(n, SkipCqlConstant(b_ + i_, L_ - i_));
  }
  if (n > 0) {
    Number(n);
    return Step::kContinue;
  }
  return digit ? Word() : Other(c);
}

Step Pass::LineComment(size_t from) {
  const void* nl = from < L_ ? std::memchr(b_ + from, '\n', L_ - from) : nullptr;
  if (nl == nullptr) {
    i_ = std::max(i_, end_);
    return Step::kBreak;
  }
  i_ = SkipWhitespace(b_, L_, static_cast<size_t>(static_cast<const uint8_t*>(nl) - b_) + 1);
  return Step::kContinue;
}

bool Pass::VersionComment() {
  // "/*!" and five digits 10000..89999 followed by whitespace.
  const size_t bang = i_ + 2;
  if (bang >= L_ || b_[bang] != '!' || L_ - bang < 10) return false;
  if (!IsWhitespace(b_[bang + 6])) return false;
  int v = 0;
  for (size_t k = bang + 1; k <= bang + 5; ++k) {
    if (!IsDigit(b_[k])) return false;
    v = v * 10 + (b_[k] - '0');
  }
  if (v < 10000 || v > 89999) return false;
  b_[j_++] = '/';
  b_[j_++] = '*';
  b_[j_++] = '!';
  i_ += 3;
  in_version_ = true;
  return true;
}

void Pass::BlockComment() {
  CommentEnd r = SkipComment(i_);
  i_ += r.consumed;
  if (r.whitespace && j_ > 0 && b_[j_ - 1] != ' ') b_[j_++] = ' ';
}

Pass::CommentEnd Pass::SkipComment(size_t p) {
  const uint8_t* rest = b_ + p;
  const size_t n = L_ - p;
  const bool collect = (ctx_.flags & kCollectComments) != 0;
  size_t e = FindCommentEnd(rest, n, 2);
  auto gather = [&](const uint8_t* body, size_t len) {
    if (ctx_.comments.empty()) ctx_.comments = "/* ";
    ctx_.comments.append(reinterpret_cast<const char*>(body), len);
    if (ctx_.comments.back() != ' ') ctx_.comments.push_back(' ');
  };
  if (e == kNotFound) {
    if (collect && n > 2) gather(rest + 2, n - 2);
    return {n, false};
  }
  const size_t body_len = e - 2;
  if (collect && body_len > 0) gather(rest + 2, body_len);
  if (body_len >= 3) TagScan(rest + 2, body_len);
  const size_t after = e + 2;
  const size_t ws = SkipWhitespace(rest, n, after) - after;
  return {after + ws, ws > 0};
}

void Pass::TagScan(const uint8_t* body, size_t n) {
  const uint8_t nd = ctx_.name_delim, pd = ctx_.pair_delim;
  const size_t stop = IsWhitespace(body[n - 1]) ? n - 1 : n;
#if defined(__SSE2__)
  if (n <= 64 && L_ >= 16) {
    TagScanShort(body, stop);
    return;
  }
#endif
  size_t s = 0;
  while (s < stop) {
    const size_t d = FindByte(body, stop, s, nd);
    if (d == kNotFound || d == s) break;
    size_t ns = d;
    while (ns > s && IsWordByte(body[ns - 1])) ns--;
    if (ns == d) {
      s = d + 1;
      continue;
    }
    if (d + 1 < stop && body[d + 1] == nd) {
      s = d + 2;
      continue;
    }
    const size_t vs = d + 1;
    size_t ve = FindByte(body, stop, vs, pd);
    if (ve == kNotFound) ve = stop;
    if (ve == vs) {
      s = d + 2;
      continue;
    }
    s = ve + 1;
    AddTag(body + ns, d - ns, body + vs, ve - vs);
  }
}

#if defined(__SSE2__)
// TagScan over a body of at most 64 bytes, on bit masks of its delimiters and word bytes.
void Pass::TagScanShort(const uint8_t* body, size_t stop) {
  const size_t base = static_cast<size_t>(body - b_);
  const __m128i nd = _mm_set1_epi8(static_cast<char>(ctx_.name_delim));
  const __m128i pd = _mm_set1_epi8(static_cast<char>(ctx_.pair_delim));
  uint64_t names = 0, pairs = 0, words = 0;
  for (size_t k = 0; k < stop; k += 16) {
    // Sixteen bytes from body + k, or the last sixteen of the buffer when they would pass its end.
    const size_t at = std::min(base + k, L_ - 16);
    const unsigned drop = static_cast<unsigned>(base + k - at);
    const __m128i v = simd::Load(b_ + at);
    names |= static_cast<uint64_t>(simd::Mask(_mm_cmpeq_epi8(v, nd)) >> drop) << k;
    pairs |= static_cast<uint64_t>(simd::Mask(_mm_cmpeq_epi8(v, pd)) >> drop) << k;
    words |= static_cast<uint64_t>(simd::Mask(simd::WordBytes(v)) >> drop) << k;
  }
  auto from = [](size_t k) { return k >= 64 ? 0ull : ~0ull << k; };
  const uint64_t body_bits = stop >= 64 ? ~0ull : (1ull << stop) - 1;
  names &= body_bits;
  pairs &= body_bits;
  size_t s = 0;
  while (s < stop) {
    const uint64_t dm = names & from(s);
    if (dm == 0) break;
    const size_t d = static_cast<size_t>(__builtin_ctzll(dm));
    if (d == s) break;
    // The name: the word bytes just before the delimiter, from s on.
    const uint64_t non_word = ~words & from(s) & ((1ull << d) - 1);
    const size_t ns = non_word != 0 ? 64 - static_cast<size_t>(__builtin_clzll(non_word)) : s;
    if (ns == d) {
      s = d + 1;
      continue;
    }
    if (d + 1 < stop && ((names >> (d + 1)) & 1) != 0) {
      s = d + 2;
      continue;
    }
    const size_t vs = d + 1;
    const uint64_t pm = pairs & from(vs);
    const size_t ve = pm != 0 ? static_cast<size_t>(__builtin_ctzll(pm)) : stop;
    if (ve == vs) {
      s = d + 2;
      continue;
    }
    s = ve + 1;
    AddTag(body + ns, d - ns, body + vs, ve - vs);
  }
}
#endif

void Pass::AddTag(const uint8_t* name_in, size_t name_in_len, const uint8_t* value_in,
                  size_t value_in_len) {
  // Normalised on the stack while short, then copied into the tag once.
  constexpr size_t kShort = 64;
  if (name_in_len > kShort || value_in_len > kShort) {
    AddLongTag(name_in, name_in_len, value_in, value_in_len);
    return;
  }
  // 16 bytes of room before each for the stores of NormaliseTagText.
  uint8_t name_room[16 + kShort], value_room[16 + kShort];
  uint8_t* const name = name_room + 16;
  uint8_t* const value = value_room + 16;
  const uint8_t* const text_end = b_ + L_;
  const size_t name_len = NormaliseTagText(name, name_in, name_in_len, b_, text_end,
                                           (ctx_.flags & kDigestTagNames) != 0);
  if (name_len == 0) return;
  if (g_ignored_count.load(std::memory_order_acquire) != 0) {
    auto& ig = Ignored();
    std::lock_guard<std::mutex> lock(ig.mu);
    if (ig.names.count(std::string(reinterpret_cast<const char*>(name), name_len)) > 0) return;
  }
  const size_t value_len = NormaliseTagText(value, value_in, value_in_len, b_, text_end,
                                            (ctx_.flags & kDigestTagValues) != 0);
  if (value_len == 0) return;
  // Filled in place: no string is moved.
  if (ctx_.tags.capacity() == 0) ctx_.tags.reserve(4);
  Tag& t = ctx_.tags.emplace_back();
  t.Name.append(reinterpret_cast<const char*>(name), name_len);
  t.Value.append(reinterpret_cast<const char*>(value), value_len);
}

void Pass::AddLongTag(const uint8_t* name_in, size_t name_in_len, const uint8_t* value_in,
                      size_t value_in_len) {
  Tag t;
  DigestValueInto(t.Name, {reinterpret_cast<const char*>(name_in), name_in_len},
                  (ctx_.flags & kDigestTagNames) != 0);
  if (t.Name.empty()) return;
  if (g_ignored_count.load(std::memory_order_acquire) != 0) {
    auto& ig = Ignored();
    std::lock_guard<std::mutex> lock(ig.mu);
    if (ig.names.count(t.Name) > 0) return;
  }
  DigestValueInto(t.Value, {reinterpret_cast<const char*>(value_in), value_in_len},
                  (ctx_.flags & kDigestTagValues) != 0);
  if (t.Value.empty()) return;
  if (ctx_.tags.capacity() == 0) ctx_.tags.reserve(4);
  ctx_.tags.push_back(std::move(t));
}

bool Pass::Literal() {
  const uint8_t c = b_[i_];
  const bool has_next = i_ + 1 < L_;
  auto quoted = [&](size_t qpos, uint8_t quote, uint8_t alt, bool doubled) {
    size_t n = SkipStringLiteral(b_ + qpos, L_ - qpos, quote, alt, doubled);
    b_[j_++] = '?';
    i_ = qpos + n;
    return true;
  };
  // Prefixed forms first.
  if ((c == 'B' || c == 'X' || c == 'b' || c == 'x') && has_next && b_[i_ + 1] == '\'') {
    return quoted(i_ + 1, '\'', 0, false);
  }
  if (ctx_.pgsql && (c == 'E' || c == 'e') && has_next && b_[i_ + 1] == '\'') {
    return quoted(i_ + 1, '\'', 0, false);
  }
  if (ctx_.mysql) {
    if ((c == 'N' || c == 'n') && i_ + 1 < end_ && b_[i_ + 1] == '\'') {
      return quoted(i_ + 1, '\'', ctx_.alt_quote, false);
    }
    if (c == '_') {
      size_t k = i_ + 1;
      while (k < L_ && IsAlnum(b_[k])) k++;
      if (k > i_ + 1) {
        k = SkipWhitespace(b_, L_, k);
        if (k < L_ && b_[k] == '\'') return quoted(k, '\'', ctx_.alt_quote, false);
        if (k < L_ && b_[k] == '"' && !ctx_.ansi) return quoted(k, '"', '\'', false);
      }
    }
  }
  if (c == '\'') {
    if (!ctx_.mysql) return quoted(i_, '\'', 0, ctx_.pgsql);
    return quoted(i_, '\'', ctx_.alt_quote, false);
  }
  if (c == '"' && ctx_.mysql && !ctx_.ansi) return quoted(i_, '"', '\'', false);

  // Dollar-quoted strings.
  if (c == '$' && ctx_.pgsql && !(i_ + 1 < end_ && IsDigit(b_[i_ + 1]))) {
    const void* second = has_next ? std::memchr(b_ + i_ + 1, '$', L_ - i_ - 1) : nullptr;
    size_t next = end_;
    if (second != nullptr) {
      const size_t k = static_cast<size_t>(static_cast<const uint8_t*>(second) - b_);
      const size_t tag_len = k - i_ + 1;
      size_t m = FindBytes(b_, L_, k + 1, b_ + i_, tag_len);
      if (m != kNotFound) next = m + tag_len;
    }
    b_[j_++] = '?';
    i_ = next;
    return true;
  }
  if (CqlDollarAt(i_)) {
    b_[j_++] = '?';
    i_ = SkipCqlDollar(i_);
    return true;
  }

  // Quoted identifiers.
  if ((c == '`' && ctx_.mysql) || (c == '"' && ctx_.ansi)) {
    QuotedIdentifier(c);
    return true;
  }
  return false;
}

void Pass::QuotedIdentifier(uint8_t quote) {
  const size_t len = SkipStringLiteral(b_ + i_, L_ - i_, quote, 0, false);
  const size_t stop = i_ + len;
  const size_t start = j_;
  b_[j_++] = quote;
  size_t k = i_ + 1;
  bool at_start = true;
  while (k < stop) {
    if (at_start) {
      at_start = false;
      bool matched = false;
      for (const auto& p : g_prefixes) {
        if (k + p.size() <= stop && EqualFoldAscii(b_ + k, p)) {
          std::memcpy(b_ + j_, p.data(), p.size());
          j_ += p.size();
          k += p.size();
          size_t r = SkipWord(b_, stop, k) - k;
          k += r;
          if (r > 0) b_[j_++] = '?';
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    const uint8_t c = b_[k];
    if (IsDigit(c) || (IsHexLetter(c) && k > 0 && b_[k - 1] == '_' && HexLookahead(b_ + k, stop - k))) {
      i_ = k;
      HexFold(stop);
      k = i_;
      continue;
    }
    b_[j_++] = IsUpper(c) ? static_cast<uint8_t>(c + 32) : c;
    k++;
    if (c == '.') at_start = true;
  }
  i_ = stop;
  if (j_ > end_) j_ = start + 1;
  if (tables_on_ && t_end_ == kNone && name_expected_ && !in_version_) {
    tables_.emplace_back(View(start, j_));
    name_expected_ = false;
  }
}

void Pass::Number(size_t n) {
  const uint8_t c = b_[i_];
  if (c == '-' || c == '+') {
    bool keep = false;
    if (j_ > 0) {
      const uint8_t last = b_[j_ - 1];
      keep = last == '?' || last == '_' || IsLower(last) || (last == ' ' && j_ >= 2 && b_[j_ - 2] == '?');
    }
    if (keep) b_[j_++] = c;
  }
  if (j_ < end_) b_[j_++] = '?';
  i_ += n;
}

void Pass::HexFold(size_t bound) { HexFoldAt(b_, bound, i_, j_); }

Step Pass::Word() {
  size_t word_start = j_;
  for (const auto& p : g_prefixes) {
    if (i_ + p.size() <= end_ && EqualFoldAscii(b_ + i_, p)) {
      std::memcpy(b_ + j_, p.data(), p.size());
      j_ += p.size();
      i_ += p.size();
      const size_t r = SkipWord(b_, L_, i_) - i_;
      i_ += r;
      if (r > 0) b_[j_++] = '?';
      return Step::kContinue;
    }
  }
  {
    // Locals: the stores through the byte pointer would otherwise reload the positions.
    size_t i = i_, j = j_;
    WordRules(b_, L_, ctx_.cstar, i, j, word_start);
    i_ = i;
    j_ = j;
  }
  if (ctx_.pgsql && i_ < end_ && View(word_start, j_) == "start_replication") {
    const size_t k = SkipWhitespace(b_, L_, i_);
    const size_t e = SkipNonWhitespace(b_, L_, k);
    if (e > k && !(e - k == 4 && EqualFoldAscii(b_ + k, "slot"))) {
      if (j_ + 2 <= e) {
        b_[j_++] = ' ';
        b_[j_++] = '?';
      }
      i_ = e;
    }
  }
  if (j_ > end_) {
    j_ = DropCutWord(b_, j_);
    return Step::kContinue;
  }
  return Shape(word_start);
}

Step Pass::Shape(size_t word_start) {
  const std::string_view w = View(word_start, j_);
  if (w == "select" && word_start > 0 && b_[word_start - 1] == '(' && level_ < kMaxNesting) {
    return Subquery(word_start);
  }
  if (in_version_ || !shaping_) return Step::kContinue;
  Tables(w, word_start);
  Where(w, word_start);
  return Columns(w, word_start);
}

Step Pass::Subquery(size_t word_start) {
  j_ = word_start;
  const size_t s = i_ - 6;
  std::memcpy(b_ + s, "select", 6);
  if (tables_on_ && t_end_ == kNone && name_expected_) {
    tables_.emplace_back("...");
    name_expected_ = false;
  }
  Pass sub(ctx_, b_ + s, L_ - s, true, level_ + 1);
  Step r = sub.Run();
  sub.Finish();
  const size_t dl = sub.Length();
  if (j_ + dl <= end_) {
    std::memmove(b_ + j_, b_ + s, dl);
    j_ += dl;
    if (sub.HitParen() && j_ < end_ && j_ < s + sub.ReadPos()) {
      b_[j_++] = ')';
      depth_--;
      GroupClosed();
      TupleClosed();
    }
  } else {
    size_t k = end_ > j_ ? std::min(dl, end_ - j_) : 0;
    while (k > 0 && b_[s + k - 1] != ' ') k--;
    std::memmove(b_ + j_, b_ + s, k);
    j_ += k;
  }
  i_ = s + sub.ReadPos();
  return r == Step::kStop ? Step::kStop : Step::kContinue;
}

void Pass::Tables(std::string_view w, size_t word_start) {
  if (!tables_on_ || t_end_ != kNone) return;
  if (name_expected_) {
    tables_.emplace_back(w);
    name_expected_ = false;
  } else if (w == "select") {
    select_seen_ = true;
  } else if (select_seen_ && (w == "from" || w == "join")) {
    if (t_start_ == kNone) t_start_ = static_cast<int64_t>(j_);
    name_expected_ = true;
  } else if (t_start_ != kNone &&
             (w == "where" || w == "limit" || w == "group" || w == "order" || w == "having")) {
    t_end_ = static_cast<int64_t>(word_start);
  }
}

void Pass::Where(std::string_view w, size_t word_start) {
  if (!where_on_ || where_end_ != kNone) return;
  if (w == "where") {
    if (where_pos_ == kNone) where_pos_ = static_cast<int64_t>(j_);
    return;
  }
  if (where_pos_ == kNone) return;
  static constexpr std::string_view kEnds[] = {"limit", "group",  "order",  "having", "union",
                                               "intersect", "for", "lock", "except", "into",
                                               "fetch", "window", "offset", "procedure"};
  for (auto e : kEnds) {
    if (w == e) {
      where_end_ = static_cast<int64_t>(word_start);
      return;
    }
  }
}

Step Pass::Columns(std::string_view w, size_t word_start) {
  const int64_t j = static_cast<int64_t>(j_), ws = static_cast<int64_t>(word_start);
  if (sel_on_) {
    if (sel_pos_ == kNone) {
      if (w == "select") {
        columns_pos_ = Cols::kSel;
        sel_pos_ = j;
        sel_depth_ = depth_;
        ins_on_ = upd_on_ = false;
      } else if (w == "explain") {
        ins_on_ = upd_on_ = false;
        explain_seen_ = true;
      } else if (!explain_seen_) {
        sel_on_ = false;
      }
    } else if (sel_end_ == kNone && w == "from" && depth_ == sel_depth_) {
      if (ws - sel_pos_ < 12) {
        sel_pos_ = 0;
      } else {
        sel_end_ = ws;
      }
    }
  }
  if (upd_on_) {
    if (upd_pos_ == kNone) {
      if (w == "update") {
        columns_pos_ = Cols::kUpd;
        upd_pos_ = j;
        sel_on_ = ins_on_ = false;
      } else {
        upd_on_ = false;
      }
    } else if (w == "set" && depth_ == 0 && set_depth_ == kNone) {
      set_depth_ = 0;
      upd_pos_ = j;
    } else if (w == "where" && set_depth_ != kNone && depth_ == set_depth_ && upd_end_ == kNone) {
      if (ws - upd_pos_ < 12) {
        upd_pos_ = 0;
      } else {
        upd_end_ = ws;
      }
    }
  }
  if (ins_on_) {
    if (ins_pos_ == kNone) {
      if (w == "insert" || w == "replace") {
        ins_pos_ = j;
        sel_on_ = upd_on_ = false;
      } else {
        ins_on_ = false;
      }
    } else if (w == "set") {
      if (j_ + 10 <= L_) {
        std::memcpy(b_ + j_, " <columns>", 10);
        j_ += 10;
      }
      return Step::kBreak;
    }
  }
  return Step::kContinue;
}

Step Pass::Other(uint8_t c) {
  if (c == ';' && shaping_) Replacements(static_cast<int64_t>(i_), false);
  b_[j_++] = c;
  i_++;
  switch (c) {
    case '[':
      if (ctx_.pgsql) ArraySubscript();
      return Step::kContinue;
    case '(':
      return OpenParen();
    case ')':
      if (j_ >= 2 && b_[j_ - 2] == ' ') {
        b_[j_ - 2] = ')';
        j_--;
      }
      if (nested_ && depth_ == 0) {
        j_--;
        hit_paren_ = true;
        return Step::kParen;
      }
      depth_--;
      GroupClosed();
      TupleClosed();
      return Step::kContinue;
    case '<':
    case '=':
    case '>':
      break;
    case '!':
    case ':':
      if (!(i_ < L_ && b_[i_] == '=')) return Step::kContinue;
      break;
    default:
      return Step::kContinue;
  }
  // Comparison operators: no blank before, none after.
  if (j_ >= 2 && b_[j_ - 2] == ' ') {
    b_[j_ - 2] = b_[j_ - 1];
    j_--;
  }
  i_ = SkipWhitespace(b_, L_, i_);
  return Step::kContinue;
}

void Pass::ArraySubscript() {
  const bool plain = j_ > 7 && EndsWith("array[") && !IsWordByte(b_[j_ - 7]);
  const bool spaced = j_ > 8 && EndsWith("array [") && !IsWordByte(b_[j_ - 8]);
  if (!plain && !spaced) return;
  int depth = 1;
  bool valued = false;
  while (i_ < end_) {
    const uint8_t c = b_[i_];
    if (IsDigit(c)) {
      valued = true;
    } else if (c == '[') {
      valued = true;
      depth++;
    } else if (c == ']') {
      if (depth == 1) break;
      depth--;
    }
    i_++;
  }
  if (valued) Put('?');
  if (i_ < end_) {
    Put(']');
    i_++;
  }
}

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
  if (c == '\'') return SkipStringLiteral(b + i, n - i, '\'', 0, false);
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
  const bool keyword = ((t == 4) & ((w4 == Text4("null")) | (w4 == Text4("true")))) |
                       ((t == 5) & (w4 == Text4("fals")) & ((b[i + 4] | 0x20) == 'e'));
  return ((decimal | hex_number | keyword) & (t < 16)) ? t : 0;
}
#endif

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
    if (kind == inSpace) {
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
        i += SkipStringLiteral(b + i, n - i, '\'', ctx_.alt_quote, ctx_.pgsql);
        goto value;
      case inSlash:
        if (i + 2 < end && b[i + 1] == '*') {
          i += SkipComment(i).consumed;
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
          i += SkipStringLiteral(b + i, n - i, '"', '\'', false);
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

void Pass::TupleClosed() {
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
  }
}

size_t Pass::SkipGroup(size_t k) {
  int depth = 0;
  while (k < end_) {
    const uint8_t c = b_[k];
    if (c == '"' && !ctx_.ansi) {
      k += SkipStringLiteral(b_ + k, L_ - k, '"', '\'', false);
    } else if (c == '\'') {
      k += SkipStringLiteral(b_ + k, L_ - k, '\'', ctx_.alt_quote, ctx_.pgsql);
    } else if (CqlDollarAt(k)) {
      k = SkipCqlDollar(k);
    } else if (c == '/' && k + 2 < end_ && b_[k + 1] == '*') {
      k += SkipComment(k).consumed;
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
  size_t i = i_;
  while (i < end) {
    // Inside a row the trailing-comma mark is clear; once content was seen, commas and other
    // bytes change nothing.
    if (depth > 0 && !empty) {
      i = SkipRowContent(b, i, end, n);
      if (i >= end) break;
    }
    const uint8_t c = b[i];
    if (depth > 0 && (ClassOf(c) & kClassValueSpecial) == 0) {
      if (!IsWhitespace(c)) empty = false;
      i++;
      continue;
    }
    if (c == '"' && !ctx_.ansi) {
      i += SkipStringLiteral(b + i, n - i, '"', '\'', false);
      empty = false;
    } else if (c == '\'') {
      i += SkipStringLiteral(b + i, n - i, '\'', ctx_.alt_quote, ctx_.pgsql);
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
    } else if (c == '/' && i + 2 < end && b[i + 1] == '*') {
      i += SkipComment(i).consumed;
    } else if (depth > 0) {
      if (!IsWhitespace(c)) empty = false;
      i++;
    } else if (IsValueTerminator(c) || (c == '!' && i + 1 < n && b[i + 1] == '=')) {
      break;
    } else {
      i++;
    }
  }
  i_ = i;
  const bool stopped = i_ < end_;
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
  if (stopped && IsWhitespace(b_[i_ - 1]) && j_ < i_) b_[j_++] = ' ';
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

void Pass::ApplyRest(bool rest_non_empty) {
  if (!rest_non_empty) return;
  for (char c : std::string_view(";...")) {
    if (j_ < end_) b_[j_++] = static_cast<uint8_t>(c);
  }
  truncated_ = true;
}

void Pass::Finish() {
  if (empty_) {
    j_ = 0;
    return;
  }
  if (stopped_) {
    if (!nested_) verb_ = VerbSpan(b_, j_);
    return;
  }
  // A nested pass hands its digest back to a pass that reads on, so its placeholders must not
  // reach past what it has read.
  // Without stripping no span was recorded.
  if (shaping_) Replacements(static_cast<int64_t>(nested_ ? std::min(end_, i_) : end_), true);
  while (j_ > 0 && (b_[j_ - 1] == ' ' || b_[j_ - 1] == ';')) j_--;
  if (nested_) return;
  verb_ = VerbSpan(b_, j_);
  size_t cut = j_;
  for (const auto& sw : g_stopwords) {
    size_t at = FindBytes(b_, j_, 0, reinterpret_cast<const uint8_t*>(sw.data()), sw.size());
    if (at != kNotFound && at < cut) cut = at + sw.size();
  }
  j_ = cut;
}

void Pass::WriteAt(int64_t p, std::string_view text) {
  size_t at = static_cast<size_t>(p);
  size_t n = std::min(text.size(), L_ - std::min(L_, at));
  std::memcpy(b_ + at, text.data(), n);
  j_ = at + n;
}

void Pass::ReplaceSpan(int64_t a, int64_t e, std::string_view text) {
  // The text is never longer than the span, so the tail moves up.
  const size_t tail = j_ - static_cast<size_t>(e);
  std::memmove(b_ + a + text.size(), b_ + e, tail);
  std::memcpy(b_ + a, text.data(), text.size());
  const int64_t delta = static_cast<int64_t>(text.size()) - (e - a);
  j_ = static_cast<size_t>(static_cast<int64_t>(j_) + delta);
  for (int64_t* p : {&sel_pos_, &sel_end_, &upd_pos_, &upd_end_, &ins_pos_, &where_pos_,
                     &where_end_, &t_start_, &t_end_}) {
    if (*p >= e) *p += delta;
  }
}

void Pass::Replacements(int64_t pos, bool at_end) {
  const auto len = [&] { return static_cast<int64_t>(j_); };
  if (at_end && t_start_ != kNone && t_start_ <= len()) {
    std::string text = BuildTablesText(tables_);
    const auto n = static_cast<int64_t>(text.size());
    if (t_end_ != kNone) {
      if (n < t_end_ - t_start_ && t_end_ <= len()) ReplaceSpan(t_start_, t_end_, text);
    } else if (n < pos - t_start_) {
      WriteAt(t_start_, text);
    }
  }
  if (sel_pos_ > 0 && sel_pos_ < sel_end_ && sel_end_ <= len()) {
    ReplaceSpan(sel_pos_, sel_end_, " <columns> ");
  } else if (upd_pos_ > 0 && upd_pos_ < upd_end_ && upd_end_ <= len()) {
    ReplaceSpan(upd_pos_, upd_end_, " <columns> ");
  } else if (columns_pos_ != Cols::kNone) {
    const int64_t p = columns_pos_ == Cols::kSel ? sel_pos_ : upd_pos_;
    const bool started = (ins_on_ && ins_pos_ != kNone) ||
                         (sel_on_ && columns_pos_ == Cols::kSel && sel_pos_ != kNone) ||
                         (upd_on_ && columns_pos_ == Cols::kUpd && upd_pos_ != kNone);
    if (p > 0 && p <= len() && !hit_paren_ && started) {
      if (pos - p < 10) {
        j_ = static_cast<size_t>(p);
      } else {
        WriteAt(p, " <columns>");
      }
    }
  }
  if (where_pos_ > 0 && where_pos_ <= len()) {
    if (where_end_ != kNone) {
      if (where_end_ - where_pos_ > 14 && where_end_ <= len()) {
        ReplaceSpan(where_pos_, where_end_, " <conditions> ");
      }
    } else if (pos - where_pos_ > 13) {
      WriteAt(where_pos_, " <conditions>");
    }
  }
  sel_pos_ = sel_end_ = upd_pos_ = upd_end_ = ins_pos_ = where_pos_ = where_end_ = kNone;
}

// The further top-level passes of one multi-statement text, in slots kept per thread, so that a
// warm thread allocates none for them; at most kKeptSlots stay between calls.
class RestPasses {
 public:
  RestPasses() : slots_(Slots()) {}
  RestPasses(const RestPasses&) = delete;
  RestPasses& operator=(const RestPasses&) = delete;
  ~RestPasses() {
    for (size_t k = 0; k < used_; ++k) slots_[k]->reset();
    if (slots_.size() > kKeptSlots) slots_.resize(kKeptSlots);
  }
  Pass& Add(Ctx& ctx, uint8_t* text, size_t len) {
    if (used_ == slots_.size()) slots_.push_back(std::make_unique<std::optional<Pass>>());
    std::optional<Pass>& slot = *slots_[used_++];
    slot.emplace(ctx, text, len, false, 0);
    return *slot;
  }
  size_t size() const { return used_; }
  Pass& operator[](size_t k) { return **slots_[k]; }

 private:
  static constexpr size_t kKeptSlots = 64;
  static std::vector<std::unique_ptr<std::optional<Pass>>>& Slots() {
    thread_local std::vector<std::unique_ptr<std::optional<Pass>>> slots;
    return slots;
  }
  std::vector<std::unique_ptr<std::optional<Pass>>>& slots_;
  size_t used_ = 0;
};

}  // namespace

void DigestInto(std::span<uint8_t> query, SqlDigestFlags flags, DigestResult& out,
                std::span<const std::string> delimiters) {
  out.verb.clear();
  out.tags.clear();
  out.comments.clear();
  Ctx ctx{.tags = out.tags, .comments = out.comments};
  ctx.flags = flags.bits;
  ctx.mysql = flags & kMysql;
  ctx.pgsql = flags & kPgsql;
  ctx.cstar = flags & kCstar;
  ctx.ansi = flags & kAnsiQuotes;
  if (!delimiters.empty() && delimiters[0].size() == 2) {
    ctx.name_delim = static_cast<uint8_t>(delimiters[0][0]);
    ctx.pair_delim = static_cast<uint8_t>(delimiters[0][1]);
  } else {
    const uint16_t pair = TagDelimiters().Pair();
    ctx.name_delim = static_cast<uint8_t>(pair >> 8);
    ctx.pair_delim = static_cast<uint8_t>(pair & 0xff);
  }
  ctx.alt_quote = (ctx.mysql && !ctx.ansi) ? '"' : 0;
  ctx.max_length = MaxDigestLength();
  ctx.prefixes = !g_prefixes.empty();

  // The rest of a multi-statement text is digested by further top-level passes, one after
  // another; each pass is finished once the one after it is known.
  Pass top(ctx, query.data(), query.size(), false, 0);
  if (top.Run() != Step::kRest) {
    top.Finish();
  } else {
    RestPasses chain;
    Pass* last = &top;
    do {
      const size_t at = last->RestStart();
      last = &chain.Add(ctx, last->Buffer() + at, last->BufferLength() - at);
    } while (last->Run() == Step::kRest);
    bool rest_non_empty = false;
    for (size_t k = chain.size(); k-- > 0;) {
      Pass& p = chain[k];
      if (k + 1 < chain.size()) p.ApplyRest(rest_non_empty);
      p.Finish();
      rest_non_empty = p.Length() > 0;
    }
    top.ApplyRest(rest_non_empty);
    top.Finish();
  }
  out.digest = query.first(top.Length());
  const Span verb = top.Verb();
  out.verb.append(reinterpret_cast<const char*>(query.data() + verb.pos), verb.len);
  out.truncated = top.Truncated();
  detail::g_fold_visits += ctx.fold_visits;
  if (!out.comments.empty()) out.comments += "*/";
}

void DigestInto(std::string& query, SqlDigestFlags flags, DigestResult& out,
                std::span<const std::string> delimiters) {
  DigestInto(std::span<uint8_t>(reinterpret_cast<uint8_t*>(query.data()), query.size()), flags,
             out, delimiters);
}

DigestResult Digest(std::span<uint8_t> query, SqlDigestFlags flags,
                    std::span<const std::string> delimiters) {
  DigestResult out;
  DigestInto(query, flags, out, delimiters);
  return out;
}

DigestResult Digest(std::string& query, SqlDigestFlags flags,
                    std::span<const std::string> delimiters) {
  return Digest(std::span<uint8_t>(reinterpret_cast<uint8_t*>(query.data()), query.size()), flags,
                delimiters);
}

}  // namespace qz::digest
