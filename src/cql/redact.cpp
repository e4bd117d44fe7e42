#include "cql/redact.h"

namespace qz::cstar {

namespace {

// The "C" locale's classes (the process never changes its locale), without a call per byte.
constexpr bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr unsigned char AsciiUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

bool IsWordChar(char c) { return IsAsciiAlnum(static_cast<unsigned char>(c)) || c == '_'; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(static_cast<unsigned char>(a[i])) != AsciiUpper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Skips blanks and comments from i.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    const char d = i + 1 < s.size() ? s[i + 1] : '\0';
    if (IsAsciiSpace(static_cast<unsigned char>(c))) {
      ++i;
    } else if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
      const size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if (c == '/' && d == '*') {
      const size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else {
      break;
    }
  }
  return i;
}

size_t WordEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsWordChar(s[i])) ++i;
  return i;
}

// End of a quoted run starting at i (quote q doubled inside); the text's end when unterminated.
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

// End of the literal starting at i, or i when none starts there.
size_t LiteralEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '\'') return QuotedEnd(s, i, '\'');
  if (s.substr(i, 2) == "$$") {
    const size_t e = s.find("$$", i + 2);
    return e == std::string_view::npos ? s.size() : e + 2;
  }
  return i;
}

// The look past leading blanks and comments, kept out of line so that the common first-byte
// answer below costs no saved registers.
[[gnu::noinline]] bool VerbMayHoldPassword(std::string_view s) {
  size_t i = SkipSpace(s, 0);
  // The same look at the first word after leading comments.
  if (i < s.size()) {
    const unsigned char c = AsciiUpper(static_cast<unsigned char>(s[i]));
    if (c != 'C' && c != 'A') return false;
  }
  size_t e = WordEnd(s, i);
  const auto verb = s.substr(i, e - i);
  if (!EqualFold(verb, "CREATE") && !EqualFold(verb, "ALTER")) return false;
  i = SkipSpace(s, e);
  e = WordEnd(s, i);
  const auto object = s.substr(i, e - i);
  return EqualFold(object, "ROLE") || EqualFold(object, "USER");
}

}  // namespace

bool MayHoldPassword(std::string_view s) {
  // A text that starts with a word other than CREATE or ALTER: nothing to skip before it.
  if (!s.empty() && IsWordChar(s[0])) {
    const unsigned char c = AsciiUpper(static_cast<unsigned char>(s[0]));
    if (c != 'C' && c != 'A') return false;
  }
  return VerbMayHoldPassword(s);
}

void RedactPasswordsInto(std::string_view s, std::string* out) {
  if (!MayHoldPassword(s)) {
    out->assign(s);
    return;
  }
  size_t i = SkipSpace(s, 0);
  size_t e = WordEnd(s, i);
  i = SkipSpace(s, e);
  e = WordEnd(s, i);

  out->clear();
  size_t copied = 0;
  i = e;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      i = QuotedEnd(s, i, c);
    } else if (s.substr(i, 2) == "$$") {
      i = LiteralEnd(s, i);
    } else if (s.substr(i, 2) == "--" || s.substr(i, 2) == "//" || s.substr(i, 2) == "/*") {
      i = SkipSpace(s, i);
    } else if (IsWordChar(c)) {
      e = WordEnd(s, i);
      const bool password = EqualFold(s.substr(i, e - i), "PASSWORD");
      i = e;
      if (!password) continue;
      size_t j = SkipSpace(s, i);
      if (j < s.size() && s[j] == '=') j = SkipSpace(s, j + 1);
      const size_t end = LiteralEnd(s, j);
      if (end == j) continue;
      out->append(s.substr(copied, j - copied));
      out->append(kPasswordMask);
      copied = end;
      i = end;
    } else {
      ++i;
    }
  }
  if (copied == 0) {
    out->assign(s);
    return;
  }
  out->append(s.substr(copied));
}

std::string RedactPasswords(std::string_view s) {
  std::string out;
  RedactPasswordsInto(s, &out);
  return out;
}

}  // namespace qz::cstar
