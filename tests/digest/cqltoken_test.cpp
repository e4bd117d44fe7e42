// The CQL token reader against a small reference reader written here from the CQL lexical rules,
// one character at a time, on generated texts full of the forms that readers get wrong.
#include "digest/cqltoken.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qz::digest::cql {
namespace {

// Turns a kind into a word for failure messages. The switch has no default, so a compiler that
// warns about unhandled enumerators points here when a kind is added.
const char* KindName(Tok k) {
  switch (k) {
    case Tok::kBlank: return "blank";
    case Tok::kWord: return "word";
    case Tok::kName: return "name";
    case Tok::kString: return "string";
    case Tok::kDollar: return "dollar";
    case Tok::kConstant: return "constant";
    case Tok::kLineComment: return "line";
    case Tok::kBlockComment: return "block";
    case Tok::kMarker: return "marker";
    case Tok::kOperator: return "operator";
    case Tok::kUnclosed: return "unclosed";
  }
  return "?";
}

// ---- The reference reader ----

struct Ref {
  // Held by reference, so the text must outlive the reader; ExpectSame builds a Ref for a single
  // Read while its string is alive.
  const std::string& s;

  bool Has(size_t i) const { return i < s.size(); }
  // Past the end this gives 0, which lets lookahead such as At(i + 1) go without a bounds check. A
  // NUL byte in the text gives 0 too, so loops that must tell the two apart ask Has.
  unsigned char At(size_t i) const { return Has(i) ? static_cast<unsigned char>(s[i]) : 0; }
  static bool Letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool WordChar(unsigned char c) { return Letter(c) || Digit(c) || c == '_'; }
  static bool Hex(unsigned char c) {
    return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  // compare clips the range at the end of the text, so a character cut short there is unequal
  // rather than read out of bounds.
  bool StartsWith(size_t i, const std::string& w) const { return s.compare(i, w.size(), w) == 0; }

  // Blanks: control bytes and space, DEL, a lone 0xA0, and these characters in UTF-8.
  size_t Blank(size_t i) const {
    // The result is the blank's length in bytes, or 0 for none. The 0 that At gives past the end
    // counts as a blank here, so callers check Has first.
    const unsigned char c = At(i);
    if (c <= 0x20 || c == 0x7F || c == 0xA0) return 1;
    static const char* const kUnicode[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE1\xA0\x8E", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE2\x81\xA0", "\xE3\x80\x80", "\xEF\xBB\xBF"};
    for (const char* u : kUnicode) {
      if (StartsWith(i, u)) return std::char_traits<char>::length(u);
    }
    // U+2000 to U+200D share their first two bytes, so just the third one varies.
    for (unsigned t = 0x80; t <= 0x8D; ++t) {
      if (StartsWith(i, std::string("\xE2\x80") + static_cast<char>(t))) return 3;
    }
    return 0;
  }

  // Needs 32 hex digits and four dashes, 36 bytes in all. Text that ends early fails by itself,
  // since the 0 from At is neither a hex digit nor a dash.
  bool Uuid(size_t i) const {
    static const int kGroups[] = {8, 4, 4, 4, 12};
    size_t k = i;
    for (int g = 0; g < 5; ++g) {
      for (int x = 0; x < kGroups[g]; ++x, ++k) {
        if (!Hex(At(k))) return false;
      }
      if (g < 4 && At(k++) != '-') return false;
    }
    // A word byte right after the last group makes the whole thing something else, which Read then
    // takes as a number or a word.
    return !WordChar(At(k));
  }

  // Takes the index of the opening quote and returns the index after the closing one. In 'it''s'
  // the quotes at 3 and 4 are a pair and are skipped, the one at 6 closes, and the result is 7.
  // Without a closing quote the end of the text is returned and closed is false.
  size_t Quoted(size_t i, char q, bool* closed) const {
    for (size_t k = i + 1; Has(k); ++k) {
      if (s[k] != q) continue;
      if (Has(k + 1) && s[k + 1] == q) {
        ++k;
        continue;
      }
      *closed = true;
      return k + 1;
    }
    *closed = false;
    return s.size();
  }

  size_t Number(size_t k) const {
    // Callers start on a digit, so the first pass takes the word branch and At(k - 1) below has a
    // byte to look at. For -12.5e-3 the scan starts at 1, takes 12, then .5, then e, then -3
    // because e stands before the sign, and stops at 8.
    for (;;) {
      if (WordChar(At(k))) {
        ++k;
      } else if (At(k) == '.' && Digit(At(k + 1))) {
        k += 2;
      } else if ((At(k) == '+' || At(k) == '-') && (At(k - 1) == 'e' || At(k - 1) == 'E') &&
                 Digit(At(k + 1))) {
        k += 2;
      } else {
        return k;
      }
    }
  }

  static std::string Lower(std::string w) {
    for (char& c : w) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return w;
  }

  Token Read(size_t i) const {
    // The order of the tests matters. A UUID may begin like a number or a word, so it is tried
    // before both, and blanks come before the UTF-8 step at the end, which would otherwise return
    // a no-break space as an operator.
    const unsigned char c = At(i), d = At(i + 1);
    auto tok = [](Tok k, size_t e) { return Token{k, k, e}; };
    // An unclosed form takes the rest of the text, and opened keeps the kind it would have had.
    auto open = [this](Tok k) { return Token{Tok::kUnclosed, k, s.size()}; };
    bool closed = false;
    if (Letter(c) || c == '_' || Digit(c)) {
      if (Hex(c) && Uuid(i)) return tok(Tok::kConstant, i + 36);
      if (Digit(c)) return tok(Tok::kConstant, Number(i));
      size_t e = i;
      while (WordChar(At(e))) ++e;
      const std::string w = Lower(s.substr(i, e - i));
      // A p needs a digit after it, or a t and then a digit: P1D and PT2H are constants, while pt
      // alone stays a word.
      const bool duration = w[0] == 'p' && w.size() >= 2 &&
                            (Digit(w[1]) || (w[1] == 't' && w.size() >= 3 && Digit(w[2])));
      if (w == "true" || w == "false" || w == "nan" || w == "infinity" || duration) {
        return tok(Tok::kConstant, e);
      }
      return tok(Tok::kWord, e);
    }
    if (Blank(i) > 0) {
      size_t e = i;
      while (Has(e) && Blank(e) > 0) e += Blank(e);
      return tok(Tok::kBlank, std::min(e, s.size()));
    }
    if (c == '\'') {
      const size_t e = Quoted(i, '\'', &closed);
      return closed ? tok(Tok::kString, e) : open(Tok::kString);
    }
    if (c == '"') {
      const size_t e = Quoted(i, '"', &closed);
      return closed ? tok(Tok::kName, e) : open(Tok::kName);
    }
    if (c == '$' && d == '$') {
      // Searching from i + 2 keeps the opening pair from closing itself: $$$ is unclosed.
      const size_t e = s.find("$$", i + 2);
      return e != std::string::npos ? tok(Tok::kDollar, e + 2) : open(Tok::kDollar);
    }
    if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
      // The line break is left out of the comment and starts the next token.
      size_t e = i + 2;
      while (Has(e) && s[e] != '\n' && s[e] != '\r') ++e;
      return tok(Tok::kLineComment, e);
    }
    if (c == '-' && Digit(d)) return tok(Tok::kConstant, Number(i + 1));
    if (c == '/' && d == '*') {
      const size_t e = s.find("*/", i + 2);
      return e != std::string::npos ? tok(Tok::kBlockComment, e + 2) : open(Tok::kBlockComment);
    }
    if (c == '?') return tok(Tok::kMarker, i + 1);
    if (c == ':' && (Letter(d) || d == '_')) {
      size_t e = i + 1;
      while (WordChar(At(e))) ++e;
      return tok(Tok::kMarker, e);
    }
    if (c == ':' && d == '"') {
      const size_t e = Quoted(i + 1, '"', &closed);
      return closed ? tok(Tok::kMarker, e) : open(Tok::kMarker);
    }
    // A valid UTF-8 character whole.
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    if (c >= 0xE0 && c <= 0xEF) len = 3;
    if (c >= 0xF0 && c <= 0xF4) len = 4;
    // A missing or wrong continuation byte sets len back to 1, which also ends the loop, so a
    // broken character is read one byte at a time.
    for (size_t k = 1; k < len; ++k) {
      if (!Has(i + k) || (At(i + k) & 0xC0) != 0x80) len = 1;
    }
    // These second bytes would make an overlong form or a surrogate; the next line does the same
    // for overlong four-byte forms and code points above U+10FFFF.
    if (len == 3 && ((c == 0xE0 && At(i + 1) < 0xA0) || (c == 0xED && At(i + 1) > 0x9F))) len = 1;
    if (len == 4 && ((c == 0xF0 && At(i + 1) < 0x90) || (c == 0xF4 && At(i + 1) > 0x8F))) len = 1;
    return tok(Tok::kOperator, i + len);
  }
};

// ---- Generated texts ----

std::string Generate(std::mt19937& rng) {
  // Pieces are joined without separators, so neighbours form tokens that neither holds: "/" before
  // "*" opens a comment, and "$" before "$" a dollar string.
  static const char* const kPieces[] = {
      "SELECT", "a", "FROM", "t", "WHERE", "k", "=", "IN", "(", ")", ",", "VALUES", "PASSWORD",
      "WITH", " ", "  ", "\n", "\r", "\t", "'lit'", "'it''s'", "'", "\"", "\"Name\"", "\"a\"\"b\"",
      "$$", "$$x y$$", "$", "--", "-- c\n", "//", "// c\r", "/*", "*/", "/* a=b */", "/**/", "*",
      "/", "*//", "*/*", "?", ":name", ":\"n\"", ":", "1", "-1", "1.5e-3", "0x1F", "12ab",
      "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "12345678-1234-1234-1234-123456789012", "true",
      "False", "NaN", "Infinity", "P1D", "PT2H", "pt", "1h30m", ".", ";", "\xC2\xA0", "\xE2\x80\x83",
      "\xEF\xBB\xBF", "\xC3\xA9", "\xE2\x82\xAC", "\xC2", "\xFF", "\x7F", "\\", "_x1", "-",
      "(1 -- )'\n, 'x')", "IN (1 // )\n, 2)", "(1 -- )'\r, 'x')",
  };
  constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
  std::uniform_int_distribution<size_t> pick(0, kCount - 1), len(1, 24);
  std::string s;
  for (size_t k = len(rng); k > 0; --k) s += kPieces[pick(rng)];
  return s;
}

void ExpectSame(const std::string& s, size_t i) {
  const Token got = Next(reinterpret_cast<const uint8_t*>(s.data()), s.size(), i);
  const Token want = Ref{s}.Read(i);
  EXPECT_TRUE(got.kind == want.kind && got.opened == want.opened && got.end == want.end)
      << "text [" << s << "] at " << i << ": reader " << KindName(got.kind) << "/"
      << KindName(got.opened) << " to " << got.end << ", reference " << KindName(want.kind) << "/"
      << KindName(want.opened) << " to " << want.end;
}

TEST(CqlTokenTest, AgreesWithReferenceAtEveryPosition) {
  std::mt19937 rng(45);
  for (int round = 0; round < 4000; ++round) {
    const std::string s = Generate(rng);
    for (size_t i = 0; i < s.size(); ++i) {
      // Starting at every byte also covers starts inside literals, comments and multi-byte
      // characters, which a walk from token to token would not reach.
      ExpectSame(s, i);
      if (HasFailure()) return;
    }
  }
}

// The token walk from the start covers the text, each token ending after it starts.
TEST(CqlTokenTest, WalkCoversText) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    const std::string s = Generate(rng);
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    size_t i = 0, steps = 0;
    while (i < s.size()) {
      const Token t = Next(b, s.size(), i);
      // Has to be an ASSERT: a token that ends where it starts would keep this loop running
      // forever.
      ASSERT_GT(t.end, i) << s;
      ASSERT_LE(t.end, s.size()) << s;
      i = t.end;
      ++steps;
    }
    EXPECT_LE(steps, s.size());
  }
}

TEST(CqlTokenTest, Kinds) {
  struct Case {
    const char* text;
    Tok kind;
    Tok opened;
    size_t end;
  };
  const Case cases[] = {
      {"*// '", Tok::kOperator, Tok::kOperator, 1},
      {"// '\nx", Tok::kLineComment, Tok::kLineComment, 4},
      {"-- )'\r, 'x'", Tok::kLineComment, Tok::kLineComment, 5},
      {"/**/PASSWORD", Tok::kBlockComment, Tok::kBlockComment, 4},
      {"/*pw8'", Tok::kUnclosed, Tok::kBlockComment, 6},
      {"\"bob WITH", Tok::kUnclosed, Tok::kName, 9},
      {"'a WITH", Tok::kUnclosed, Tok::kString, 7},
      {"$$pw8", Tok::kUnclosed, Tok::kDollar, 5},
      {":\"n", Tok::kUnclosed, Tok::kMarker, 3},
      {"'it''s' x", Tok::kString, Tok::kString, 7},
      {"\"a\"\"b\".c", Tok::kName, Tok::kName, 6},
      {":name,", Tok::kMarker, Tok::kMarker, 5},
      {"-12.5e-3,", Tok::kConstant, Tok::kConstant, 8},
      {"TRUE)", Tok::kConstant, Tok::kConstant, 4},
      {"PT1H30M ", Tok::kConstant, Tok::kConstant, 7},
      {"password=", Tok::kWord, Tok::kWord, 8},
      {"\xE2\x80\x83x", Tok::kBlank, Tok::kBlank, 3},
      {"\xC3\xA9x", Tok::kOperator, Tok::kOperator, 2},
  };
  for (const Case& c : cases) {
    const std::string s = c.text;
    const Token t = Next(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0);
    EXPECT_EQ(KindName(t.kind), std::string(KindName(c.kind))) << s;
    EXPECT_EQ(KindName(t.opened), std::string(KindName(c.opened))) << s;
    EXPECT_EQ(t.end, c.end) << s;
  }
}

}  // namespace
}  // namespace qz::digest::cql
