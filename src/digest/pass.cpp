// The digest pass. One forward scan rewrites the buffer in place: the read position i and the
// write position j (j <= i) move through the same bytes; the digest is the first j bytes.
// This file holds the pass's frame: construction, Run with its fast lane, the general token
// dispatch that every dialect goes through (the CQL loop in cqlloop.cpp hands it every token it
// does not read itself), the end of a pass, and DigestInto. The rules it dispatches to are in
// words.cpp, comments.cpp and lists.cpp.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest/options.h"
#include "digest/pass.h"
#include "digest/pass_inl.h"
#include "digest/scan.h"

namespace qz::digest {

namespace detail {
thread_local uint64_t g_fold_visits = 0;
uint64_t FoldVisits() { return g_fold_visits; }
constinit thread_local bool g_general_loop = false;
void UseGeneralLoop(bool on) { g_general_loop = on; }
}  // namespace detail

namespace internal {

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
  if (ctx_.cql_loop && !shaping_) return RunCql();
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

namespace {

// What the first byte of a token may start; each kind tries its rules in the order of the
// dispatch (whitespace, comments, literals, numbers, words, the dot, ';', other bytes).
enum Kind : uint8_t {
  kOther,
  kSpace,
  kHigh,         // 0xC2..0xF4: may start a multi-byte character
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
      } else if (b >= 0xC2 && b <= 0xF4) {
        v = kHigh;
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

}  // namespace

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
    if (cstar && AfterPasswordKeyword(b, j, i, n) && !ctx_.secrets_found) [[unlikely]] {
      BlotPasswordsFrom(i, true);
    }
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
    case kHigh:
      if (CopyHighByte(b_, L_, end_, i_, j_)) return Step::kContinue;
      [[fallthrough]];  // the no-break space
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
        if (i_ + 2 == end_) {
          ctx_.may_secret = true;  // a comment that never closes, or one cut by the limit
          return Step::kBreak;
        }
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
      // In CQL "*/" outside a comment is '*' and whatever '/' starts ("*//" a line comment).
      if (next_in_scan && b_[i_ + 1] == '/' && !ctx_.cql) {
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
        // In CQL "--" starts a comment whatever follows it.
        if (ctx_.cql || WhitespaceAt(b_ + i_ + 2, L_ - i_ - 2) != 0) return LineComment(i_ + 2);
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

// The dispatch's steps for "/*!" (MySQL version comments) and "/*"; the body is comments.cpp's.
bool Pass::VersionComment() {
  // "/*!" and five digits 10000..89999 followed by whitespace.
  const size_t bang = i_ + 2;
  if (bang >= L_ || b_[bang] != '!' || L_ - bang < 10) return false;
  if (WhitespaceAt(b_ + bang + 6, L_ - bang - 6) == 0) return false;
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
  if (r.whitespace && j_ > 0 && b_[j_ - 1] != ' ') {
    b_[j_++] = ' ';
  } else {
    SeparateWords();
  }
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
    if (cut_ && !nested_) j_ = CharBoundaryBefore(b_, j_);
    if (!nested_) verb_ = VerbSpan(b_, j_);
    return;
  }
  // A nested pass hands its digest back to a pass that reads on, so its placeholders must not
  // reach past what it has read.
  // Without stripping no span was recorded.
  if (shaping_) Replacements(static_cast<int64_t>(nested_ ? std::min(end_, i_) : end_), true);
  // A cut digest ends on a character boundary.
  if (cut_ && !nested_) j_ = CharBoundaryBefore(b_, j_);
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

namespace {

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

// A PASSWORD value becomes a quoted text of as many bytes that holds none of its own: one
// literal to the digest, nothing a tag can carry. The rest of a text from an unclosed block
// comment stays an unclosed comment.
void BlotOut(uint8_t* b, const SecretSpan& s) {
  if (s.end - s.begin >= 2 && b[s.begin] == '/' && b[s.begin + 1] == '*') {
    std::memset(b + s.begin + 2, 'x', s.end - s.begin - 2);
    return;
  }
  b[s.begin] = '\'';
  if (s.end - s.begin > 1) {
    std::memset(b + s.begin + 1, 'x', s.end - s.begin - 2);
    b[s.end - 1] = '\'';
  }
}

}  // namespace

void Pass::BlotPasswordsFrom(size_t p, bool after_keyword) {
  ctx_.secrets_found = true;
  ctx_.may_secret = true;
  const size_t from = static_cast<size_t>(b_ + p - ctx_.base);
  if (from >= ctx_.length) return;
  std::vector<SecretSpan>& spans = *ctx_.secrets;
  FindPasswords({reinterpret_cast<const char*>(ctx_.base + from), ctx_.length - from}, &spans,
                nullptr, after_keyword);
  for (SecretSpan& s : spans) {
    s.begin += static_cast<uint32_t>(from);
    s.end += static_cast<uint32_t>(from);
    BlotOut(const_cast<uint8_t*>(ctx_.base), s);
  }
}

void Pass::BlotCommentSecrets(size_t p, size_t body_end) {
  const size_t from = static_cast<size_t>(b_ + p - ctx_.base);
  const size_t len = body_end + 2 <= L_ ? body_end + 2 - p : body_end - p;
  thread_local std::vector<SecretSpan> found;
  FindPasswords({reinterpret_cast<const char*>(ctx_.base + from), len}, &found);
  for (SecretSpan s : found) {
    s.begin += static_cast<uint32_t>(from);
    s.end += static_cast<uint32_t>(from);
    BlotOut(const_cast<uint8_t*>(ctx_.base), s);
    ctx_.secrets->push_back(s);
  }
}

}  // namespace internal

using internal::BlotOut;
using internal::Ctx;
using internal::g_prefixes;
using internal::Pass;
using internal::RestPasses;
using internal::Step;
using scan::Span;

namespace {

// Whether every collapsible prefix holds word bytes only: one then stands for a whole word to the
// pass, as the token reader reads it.
__attribute__((noinline)) bool PrefixesTakeWords() {
  for (const std::string& p : g_prefixes) {
    for (char c : p) {
      if (!scan::IsWordByte(static_cast<uint8_t>(c))) return false;
    }
  }
  return true;
}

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
  ctx.escapes = !ctx.cstar;
  ctx.cql = ctx.cstar && !ctx.mysql && !ctx.ansi;
  ctx.max_length = MaxDigestLength();
  ctx.prefixes = !g_prefixes.empty();
  ctx.cql_loop = ctx.cql && !ctx.pgsql && !ctx.prefixes && !detail::g_general_loop;
  // PASSWORD values: found when the pass first meets the keyword (or a comment that names it),
  // from there to the end of the text, by the reading that the masked texts honour too, and
  // blotted out before the pass reads on, so that no rule of the pass can copy one into the
  // digest, a tag or the collected comments. The pass reads CQL through the same token reader,
  // so it meets the keyword where the reading does, before any value; a text without the word
  // costs nothing.
  thread_local std::vector<SecretSpan> secrets;
  secrets.clear();
  ctx.base = query.data();
  ctx.length = query.size();
  ctx.secrets = &secrets;
  if (ctx.cstar && (ctx.mysql || ctx.pgsql || ctx.ansi)) {
    // Other quoting rules than CQL's: the pass may not meet the keyword where the reading does,
    // so the whole text is searched first.
    const std::string_view text(reinterpret_cast<const char*>(query.data()), query.size());
    ctx.secrets_found = true;
    ctx.may_secret = true;
    if (MentionsPassword(text)) {
      FindPasswords(text, &secrets);
      for (const SecretSpan& s : secrets) BlotOut(query.data(), s);
    }
  }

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
  // Whether the PASSWORD reading finds nothing in this text, proven by the pass: under options
  // where it reads a text as that reading does (CQL alone, no stripping or statement cut that may
  // end it early, prefixes that take words only: asked here once, since under others the pass's
  // notes only cost), it read the text whole (not cut by the length limit) to its end and met
  // nothing that gives that reading a value. (Without stripping, no INSERT column cut stops it.)
  constexpr uint32_t kHintFlags = 0x1 | kCstar | kDigestTagNames | kDigestTagValues |
                                  kCollectComments | kNoLengthLimit;
  out.no_secrets = ((flags.bits & (~kHintFlags | kCstar)) == kCstar) & !ctx.may_secret &
                   !out.truncated & (top.ReadPos() >= query.size()) &&
                   (!ctx.prefixes || PrefixesTakeWords());
  detail::g_fold_visits += ctx.fold_visits;
  if (!out.comments.empty()) out.comments += "*/";
  if (secrets.capacity() > 4096) std::vector<SecretSpan>().swap(secrets);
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
