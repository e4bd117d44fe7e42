// Word, number and literal rules of the general dispatch (pass.cpp): words (collapsible prefixes,
// the word rules of pass_inl.h), numbers and CQL constants, quoted literals and identifiers; then
// what a word means for the statement's shape: a subquery after '(', and the stripping of
// columns, tables and conditions the flags ask for, with its replacements at the end of a pass.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "digest/digest.h"
#include "digest/pass.h"
#include "digest/pass_inl.h"
#include "digest/scan.h"

namespace qz::digest::internal {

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

bool Pass::Literal() {
  const uint8_t c = b_[i_];
  const bool has_next = i_ + 1 < L_;
  auto quoted = [&](size_t qpos, uint8_t quote, uint8_t alt, bool doubled) {
    size_t n = SkipStringLiteral(b_ + qpos, L_ - qpos, quote, alt, doubled, ctx_.escapes);
    b_[j_++] = '?';
    i_ = qpos + n;
    return true;
  };
  // Prefixed forms first.
  if ((c == 'B' || c == 'X' || c == 'b' || c == 'x') && has_next && b_[i_ + 1] == '\'') {
    if (ctx_.cql && !ctx_.pgsql) {
      i_ = CqlStringEnd(i_ + 1);
      b_[j_++] = '?';
      return true;
    }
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
  if (c == '\'' && ctx_.cql && !ctx_.pgsql) {
    i_ = CqlStringEnd(i_);
    b_[j_++] = '?';
    return true;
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
    // Read before the '?' is written: the digest may not be shorter than the text yet.
    i_ = SkipCqlDollar(i_);
    b_[j_++] = '?';
    return true;
  }

  // In CQL a double-quoted text is a name, whatever it holds.
  if (c == '"' && ctx_.cql) {
    CqlName();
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
  const size_t len = SkipStringLiteral(b_ + i_, L_ - i_, quote, 0, false, ctx_.escapes);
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

size_t Pass::SkipDoubleQuoted(size_t k) const {
  if (ctx_.cql) {
    const cql::Token t = cql::NextAny(b_, L_, k);
    if (t.kind == cql::Tok::kUnclosed) ctx_.may_secret = true;
    return t.end - k;
  }
  return SkipStringLiteral(b_ + k, L_ - k, '"', '\'', false, ctx_.escapes);
}

// A CQL quoted name at i_, found whole (a doubled quote stays inside): its words take the word
// rules, whitespace folds to one blank, a dot joins, every other byte is copied; nothing in it
// starts a literal or a comment. A name that never closes is one value to the end of the text.
void Pass::CqlName() {
  const cql::Token t = cql::NextAny(b_, L_, i_);
  if (t.kind == cql::Tok::kUnclosed) {
    ctx_.may_secret = true;
    b_[j_++] = '?';
    i_ = L_;
    return;
  }
  const size_t close = t.end - 1;  // the closing quote
  const size_t stop = close;
  const size_t start = j_;
  b_[j_++] = '"';
  i_++;
  while (i_ < stop && i_ < end_) {
    const uint8_t c = b_[i_];
    if (IsWordByte(c)) {
      NameWord(stop);
      continue;
    }
    if (c >= 0xC2 && c <= 0xF4 && CopyHighByte(b_, stop, end_, i_, j_)) continue;
    if (const size_t w = WhitespaceAt(b_ + i_, stop - i_); w > 0) {
      if (b_[j_ - 1] != ' ') b_[j_++] = ' ';
      i_ = SkipWhitespace(b_, stop, i_ + w);
      continue;
    }
    if (c == '.') {
      if (b_[j_ - 1] == ' ' && j_ - 1 > start) {
        b_[j_ - 1] = '.';
      } else {
        b_[j_++] = '.';
      }
      i_ = SkipWhitespace(b_, stop, i_ + 1);
      continue;
    }
    b_[j_++] = c;
    i_++;
  }
  if (close < end_ && i_ == close) b_[j_++] = '"';
  i_ = std::max(i_, close + 1);
  if (tables_on_ && t_end_ == kNone && name_expected_ && !in_version_) {
    tables_.emplace_back(View(start, j_));
    name_expected_ = false;
  }
}

// A word inside a CQL quoted name that ends at stop: a collapsible prefix, or the word rules.
void Pass::NameWord(size_t stop) {
  if (Prefix(stop)) return;
  size_t i = i_, j = j_, word_start = j_;
  WordRules(b_, stop, ctx_.cstar, i, j, word_start);
  i_ = i;
  j_ = j;
  if (j_ > end_) j_ = DropCutWord(b_, j_);
}

bool Pass::Prefix(size_t bound) {
  for (const auto& p : g_prefixes) {
    if (i_ + p.size() <= end_ && i_ + p.size() <= bound && EqualFoldAscii(b_ + i_, p)) {
      // PASSWORD under a prefix is still the keyword.
      const bool keyword = ctx_.cstar && !ctx_.secrets_found && bound == L_ && L_ - i_ >= 8 &&
                           EqualFoldAscii(b_ + i_, "password") &&
                           (L_ - i_ == 8 || !IsWordByte(b_[i_ + 8]));
      std::memcpy(b_ + j_, p.data(), p.size());
      j_ += p.size();
      i_ += p.size();
      const size_t r = SkipWord(b_, bound, i_) - i_;
      i_ += r;
      if (r > 0) b_[j_++] = '?';
      if (keyword) BlotPasswordsFrom(i_, true);
      return true;
    }
  }
  return false;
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
  if (Prefix(L_)) return Step::kContinue;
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
  AfterWord();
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

// The table span is dropped when a rewrite cut through it: its ends would point at other text.
void Pass::DropTablesWithin(int64_t a, int64_t e) {
  if ((t_start_ > a && t_start_ < e) || (t_end_ > a && t_end_ < e)) {
    t_start_ = t_end_ = kNone;
    tables_.clear();
    name_expected_ = false;
  }
}

// The text from p on was dropped (a folded repeat): a span with an end there would point at
// the text written next.
void Pass::DropSpansFrom(int64_t p) {
  DropTablesWithin(p, INT64_MAX);
  for (auto [a, e] : {std::pair{&sel_pos_, &sel_end_}, std::pair{&upd_pos_, &upd_end_},
                      std::pair{&where_pos_, &where_end_}}) {
    if (*a > p || *e > p) *a = *e = kNone;
  }
}

void Pass::WriteAt(int64_t p, std::string_view text) {
  DropTablesWithin(p, INT64_MAX);
  size_t at = static_cast<size_t>(p);
  size_t n = std::min(text.size(), L_ - std::min(L_, at));
  std::memcpy(b_ + at, text.data(), n);
  j_ = at + n;
}

void Pass::ReplaceSpan(int64_t a, int64_t e, std::string_view text) {
  // The text is never longer than the span, so the tail moves up.
  DropTablesWithin(a, e);
  // A column or condition span with an end inside the rewritten one would point at other text.
  const auto inside = [&](int64_t x) { return x > a && x < e; };
  for (auto [p, q] : {std::pair{&sel_pos_, &sel_end_}, std::pair{&upd_pos_, &upd_end_},
                      std::pair{&where_pos_, &where_end_}}) {
    if (inside(*p) || inside(*q)) *p = *q = kNone;
  }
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
        DropTablesWithin(p, INT64_MAX);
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

}  // namespace qz::digest::internal
