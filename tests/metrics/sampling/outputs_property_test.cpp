// Generated CQL texts through every output (outputs_kit.h): texts with marker passwords and
// marker literals in many positions, quotings, blanks and comment forms, sent as QUERY,
// PREPARE + EXECUTE, BATCH and a SASL login. No password marker may come out anywhere, no
// literal marker in anything that carries digests, and texts of one shape with other values
// give one digest.
#include <algorithm>
#include <cstdio>
#include <random>

#include "outputs_kit.h"

namespace qz::queryagent {
namespace {

using namespace outputstest;
using samplingtest::Hex;

// One shape of request: texts whose {P} stands for a password, {L} for a literal value and {S}
// for a name of the shape's own (letters only, so that every digest keeps it).
struct Shape {
  Shape(std::string n, char m, std::vector<std::string> t, std::vector<std::pair<cstar::fieldType, std::string>> b = {})
      : name(std::move(n)), mode(m), texts(std::move(t)), bound(std::move(b)) {}
  std::string name;
  // StepsOf sends an unlisted letter as a plain QUERY, so a mistyped mode still runs but tests
  // another path.
  char mode = 'q';  // q QUERY, p PREPARE + EXECUTE, b BATCH, l STARTUP and login, then a QUERY
  // Must hold at least one text: StepsOf reads texts[0] and the report in Check prints
  // texts.back(). Modes other than b send the first text only.
  std::vector<std::string> texts;  // one, or the members of a batch
  // One entry per bind marker of texts[0], in marker order, because PrepareExecute declares the
  // column types and sends the values from the same positions.
  std::vector<std::pair<cstar::fieldType, std::string>> bound;  // p: the bound values
};

// Found searches lower-cased bytes, so both stems and the codes that follow them must stay lower
// case. Neither stem may occur in the fixed part of a shape, or it would be reported as a leak.
constexpr std::string_view kPw = "zqpw", kLit = "zqlt";

// Four letters from g..z (no hexadecimal digit, no number): the shape's code.
std::string Code(size_t i) {
  // Base-18 digits of i, lowest first: 0 gives "gggg", 19 gives "hhgg" and 250 gives "wtgg". Codes
  // are distinct below 18^4 = 104976 shapes, which is what lets Found turn a marker back into its
  // shape.
  std::string c;
  for (int k = 0; k < 4; ++k, i /= 18) c += static_cast<char>('g' + i % 18);
  return c;
}

// Fills in the placeholders. With code "gggg", '{P}' becomes 'zqpwgggg' in the first pass and
// 'zqpwggggrstu' in the second. The tail goes after the code, so Found reads the same four letters
// in both passes, and the value changes in length as well as in content. {S} gets no tail: names
// belong to the digest and must match between the passes.
std::string Expand(std::string_view t, const std::string& code, bool other) {
  const std::string tail = other ? "rstu" : "";
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    // Only a brace pair around exactly one of the three letters is replaced. A CQL map such as
    // {'a': '?'} in a text goes through untouched, as does any other brace.
    if (t[i] == '{' && i + 2 < t.size() && t[i + 2] == '}') {
      const char k = t[i + 1];
      if (k == 'P' || k == 'L' || k == 'S') {
        out += k == 'P' ? std::string(kPw) + code + tail : k == 'L' ? std::string(kLit) + code + tail : "qs" + code;
        i += 2;
        continue;
      }
    }
    out += t[i];
  }
  return out;
}

Steps StepsOf(const Shape& s, const std::string& code, bool other) {
  // All shapes of a run share one connection and one prepared-statement cache, so each needs an id
  // of its own for its EXECUTE to find its own text.
  const std::string id = "id" + code;
  switch (s.mode) {
    case 'p': {
      std::vector<cstar::fieldType> types;
      std::vector<std::string> values;
      for (const auto& [type, v] : s.bound) {
        types.push_back(type);
        values.push_back(Expand(v, code, other));
      }
      return PrepareExecute(Expand(s.texts[0], code, other), id, types, values);
    }
    case 'b': {
      std::vector<std::string> texts;
      for (const auto& t : s.texts) texts.push_back(Expand(t, code, other));
      return Batch(texts, {});
    }
    case 'l':
      // The same password marker travels three ways, in two STARTUP options and in the SASL token,
      // before the shape's text follows as a QUERY on the same connection.
      return Then(Login({{"CQL_VERSION", "3.0.0"}, {"PASSWORD", Expand("{P}", code, other)},
                         {"Auth_Token", Expand("{P}", code, other)}},
                        "u" + code, Expand("{P}", code, other)),
                  Query(Expand(s.texts[0], code, other)));
    default:
      return Query(Expand(s.texts[0], code, other));
  }
}

// The cases that got out before, as they were reported.
std::vector<Shape> Reported() {
  std::vector<Shape> v = {
      {"quote in a quoted name", 'q', {"ALTER ROLE \"o'brien{S}\" WITH PASSWORD = '{P}'"}},
      {"quote in a selected name", 'q', {"SELECT \"it's\" FROM {S} WHERE a = '{L}'"}},
      {"quote in a -- comment", 'q', {"--don't\nALTER ROLE {S} WITH PASSWORD '{P}'"}},
      {"backslash before the quote", 'q', {"ALTER ROLE {S} WITH PASSWORD = 'x\\'{P}'"}},
      {"backslash before the double quote", 'q', {"ALTER ROLE {S} WITH PASSWORD = \"x\\\"{P}\""}},
      {"password tag in a comment", 'q', {"SELECT v FROM {S} WHERE k = 1 /* password='{P}' */"}},
      {"two literals", 'q', {"ALTER ROLE {S} WITH PASSWORD 'a' '{P}'"}},
      {"a literal and a quoted name", 'q', {"ALTER ROLE {S} WITH PASSWORD 'a' \"{P}\""}},
      {"DEL before = and a bound value", 'p', {"ALTER ROLE {S} WITH PASSWORD\x7f= ?"}, {{kVarchar, "{P}"}}},
      {"STARTUP option PASSWORD", 'l', {"SELECT v FROM {S} WHERE k = '{L}'"}},
      // Texts that two readings of CQL read apart.
      {"unclosed name before a password", 'q', {"CREATE ROLE {S} \"bob WITH PASSWORD = '{P}' AND LOGIN = true"}},
      {"unclosed name before a literal", 'q', {"SELECT a FROM {S} WHERE k = 1 AND \"x = '{L}'"}},
      {"star glued to a line comment", 'q', {"SELECT *// '\nFROM {S} WHERE a = '{L}' -- '"}},
      {"line comment in a VALUES row", 'q', {"INSERT INTO {S} (a, b) VALUES (1 -- )'\n, '{L}')"}},
      {"// comment in a VALUES row", 'q', {"INSERT INTO {S} (a, b) VALUES (1 // )'\n, '{L}')"}},
      {"CR-ended comment in a VALUES row", 'q', {"INSERT INTO {S} (a, b) VALUES (1 -- )'\r, '{L}')"}},
      {"line comment in an IN list", 'q', {"SELECT a FROM {S} WHERE k IN (1 -- )'\n, '{L}')"}},
      {"comment between WITH and PASSWORD", 'q', {"ALTER ROLE {S} WITH/**/PASSWORD \"{P}\""}},
      {"VALUES comment, then a password", 'q',
       {"INSERT INTO {S} (a) VALUES (1 -- ) '\n, 'x'); ALTER ROLE r WITH PASSWORD = '{P}'"}},
      {"unclosed comment after a password", 'q', {"ALTER ROLE {S} WITH PASSWORD = 'a'/*{P}'"}},
      {"unclosed string before a password", 'q', {"SELECT {S} 'a WITH PASSWORD = $${P}$$"}},
      {"two = before the value", 'q', {"ALTER ROLE {S} WITH PASSWORD = = \"{P}\""}},
      {"credential tag names", 'q', {"SELECT v FROM {S} /* pwd={P} */ /* secret={P} app=web */"}},
      {"credential names in comments", 'q', {"SELECT v FROM {S} /* db_password={P} */ /* password: {P} */"}},
  };
  // Each separator gets a shape of its own, placed directly between PASSWORD and the value with no
  // ordinary space to help. The last one is a whole line comment, whose newline ends it before the
  // value starts.
  for (const char* b : {"\xE3\x80\x80", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\x8B",
                        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xC2\x85", "\xEF\xBB\xBF",
                        "\x7f", "--x\n"}) {
    v.push_back({"blank before a double-quoted value", 'q', {std::string("ALTER ROLE {S} WITH PASSWORD") + b + "\"{P}\""}});
  }
  for (int c = 1; c < 0x20; ++c) {
    // Tab to carriage return (9 to 13) are ordinary white space, so the loop leaves 31 - 5 = 26
    // control bytes. 0x7f lies outside its range and is added after it.
    if (c >= '\t' && c <= '\r') continue;
    v.push_back({"control byte before the value", 'q', {"ALTER ROLE {S} WITH PASSWORD" + std::string(1, static_cast<char>(c)) + "'{P}'"}});
  }
  v.push_back({"control byte before the value", 'q', {"ALTER ROLE {S} WITH PASSWORD\x7f'{P}'"}});
  return v;
}

// The comments of one shape with comments kept as the sample text.
const std::vector<std::string> kKeptComments = {
    "SELECT v FROM {S} /* password */ /* 'it */ /* password '{P}' */",
    "SELECT v FROM {S} WHERE k = '{L}' /* PASSWORD = \"{P}\" */",
    "SELECT v FROM {S} /* x */ /* Password=$${P}$$ */",
};

// Draws random shapes from fixed lists of fragments. One engine feeds each choice, so a new list
// entry or an extra Pick changes the shapes that come after it for the same seed.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  Shape Next() {
    // Values 7 to 9 fall to the default, so a plain password statement comes up in about three of
    // ten shapes, and each other kind in one of ten.
    switch (Pick(10)) {
      case 0:
        return Literals();
      case 1:
        return {"password in a comment", 'q', {Prefix() + "SELECT v FROM {S} WHERE k = " + Literal() + " " + CommentPassword()}};
      case 2:
        return Bound();
      case 3:
        return {"batch", 'b', {"INSERT INTO {S} (k, v) VALUES (1, " + Literal() + ")", Password(), Password()}};
      case 4:
        return {"login, then a password", 'l', {Password()}};
      case 5: {
        // Long enough for the digest's length limit to cut it, before or inside the password.
        std::string t;
        // 2 to 13 repeats. With the first set of values a repeat is 51 bytes, so the password
        // starts after 102 to 663 bytes (plus its prefix), on both sides of the 200 and 300 byte
        // limits in kSettings. The two-byte letter lets a cut fall inside a character too.
        for (uint32_t n = 2 + Pick(12); n > 0; --n) t += "SELECT v FROM t WHERE k = '{L}' AND \"\xC3\xA9\" = 1; ";
        return {"long text", 'q', {t + Password()}};
      }
      case 6:
        return Typo();
      default:
        return {"password", 'q', {Password()}};
    }
  }

  // A number from 0 to n - 1; n must not be 0, so the lists given to One must not be empty.
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

 private:
  template <class T>
  const T& One(const std::vector<T>& v) {
    // A reference into the caller's list. Where the list is a temporary, the element has to be
    // copied within the same statement, as the concatenations in Typo and Bound do.
    return v[Pick(static_cast<uint32_t>(v.size()))];
  }

  std::string Blank() {
    // The space is listed twice to double its chance, 2 in 26.
    static const std::vector<std::string> kBlanks = {
        " ", " ", "\t", "\n", "\r", "\r\n", "\x0b", "\x0c", "\x01", "\x08", "\x0e", "\x1f", "\x7f",
        "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x83", "\xE2\x80\x8A", "\xE2\x80\x8B",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xC2\x85",
        "\xEF\xBB\xBF"};
    return One(kBlanks);
  }
  std::string Comment() {
    // Each line comment here carries its own line end and each block comment is closed, so what
    // follows a gap is never swallowed. Several hold a quote or a comment sign that a reader must
    // not take for the start of something.
    static const std::vector<std::string> kComments = {
        "/* c */", "/* don't */", "/*\"*/", "-- x\n", "--don't\n", "--x\r", "// it's\n", "//c\r\n", "/**/",
        "/*/ x */", "/***/", "//*\n", "--*/\n",
    };
    return One(kComments);
  }
  // Blanks and comments between tokens: none, one or a few.
  std::string Gap(bool some) {
    std::string g;
    // With `some`, one to three pieces; without it, none to two. About one piece in four is a
    // comment.
    const uint32_t n = some ? 1 + Pick(3) : Pick(3);
    for (uint32_t i = 0; i < n; ++i) g += Pick(4) == 0 ? Comment() : Blank();
    // Half of the gaps without any ordinary blank get a space. The other half stay as they are, so
    // that a keyword and its value are also seen parted by nothing but a control byte, a Unicode
    // blank or a comment. A space inside a comment counts as a blank here.
    if (some && g.find_first_of(" \t\n\r") == std::string::npos && Pick(2)) g += " ";
    return g;
  }
  std::string Keyword() {
    static const std::vector<std::string> kWords = {"PASSWORD", "password", "Password", "pAsSwOrD", "HASHED PASSWORD"};
    return One(kWords);
  }
  std::string Value() {
    // Besides well-formed values, some that readers may split differently. CQL escapes a quote by
    // doubling it, not with a backslash, so in 'x\'{P}' the string ends before the marker and the
    // password stands outside it. Others are unclosed, or followed by a second token that holds
    // the marker.
    static const std::vector<std::string> kValues = {
        "'{P}'", "'{P}'", "\"{P}\"", "$${P}$$", "'it''s-{P}'", "\"a\"\"{P}\"", "'x\\'{P}'", "\"x\\\"{P}\"",
        "'{P}\\'", "'{P}", "'a' '{P}'", "'a' \"{P}\"", "'{P}'x", "'a'{P}", "$$it's {P}$$",
    };
    return One(kValues);
  }
  std::string Literal() {
    // The backslash form ends at its last quote in CQL, while a reader that honours backslashes
    // would run on into the rest of the statement.
    static const std::vector<std::string> kLits = {"'{L}'", "'it''s {L}'", "$${L}$$", "'{L}\\'", "'a\"{L}'"};
    return One(kLits);
  }
  std::string Prefix() {
    // Text ahead of the statement under test: other statements, comments with a lone quote, and an
    // open parenthesis. A reader that loses its place here would reach the password in the wrong
    // state.
    static const std::vector<std::string> kPrefixes = {
        "", "", "/* app=web */ ", "-- note\n", "\xEF\xBB\xBF", "GRANT r TO s; ", "SELECT \"it's\" FROM t WHERE a = '{L}'; ",
        "--don't\n", "// a'b\r", "(", "\xC2\xA0", "SELECT *// '\n", "SELECT */* ' */ ",
        "INSERT INTO t (a) VALUES (1 -- )'\n, 'x'); ", "SELECT a FROM t WHERE k IN (1 // )'\r, 2); ",
    };
    return One(kPrefixes);
  }
  std::string Suffix() {
    static const std::vector<std::string> kSuffixes = {
        "", " AND LOGIN = true", " AND SUPERUSER = false", "; SELECT a FROM t WHERE k = '{L}'", " /* end */", ";",
        " -- it's\n",
    };
    return One(kSuffixes);
  }
  std::string Statement() {
    // Each head ends where the keyword can follow directly. The UPDATE and SELECT heads make it a
    // column name, so masking is also tried outside role statements.
    static const std::vector<std::string> kHeads = {
        "ALTER ROLE {S} WITH ", "CREATE ROLE {S} WITH ", "ALTER USER {S} WITH ", "CREATE ROLE \"o'brien{S}\" WITH ",
        "ALTER ROLE \"it\"\"s{S}\" WITH ", "CREATE ROLE {S} WITH LOGIN = true AND ", "UPDATE {S} SET ",
        "SELECT * FROM {S} WHERE ",
    };
    return One(kHeads);
  }
  std::string Password() {
    std::string t = Prefix() + Statement() + Keyword() + Gap(true);
    // Half of the texts have no "=". The gap before it is therefore never empty, while the one
    // after it may be.
    if (Pick(2)) t += "=" + Gap(false);
    return t + Value() + Suffix();
  }
  std::string CommentPassword() {
    // Quoted, bare and differently named credentials in comments. The last form never closes,
    // which works because Next puts the comment at the end of the text.
    static const std::vector<std::string> kForms = {
        "/* password='{P}' */", "/* PASSWORD = '{P}' app=web */", "/* Password=$${P}$$ */",
        "/* app=x password=\"{P}\" */", "/*password='{P}'*/", "-- password '{P}'\n", "// PASSWORD '{P}'\r",
        "/* Password={P} */", "/* app=web PASSWORD={P} */", "/* pwd={P} */", "/* app=web secret={P} */",
        "/* db_password={P} */", "/* password: {P} */", "/* Token = '{P}' */", "/* credential:{P} */",
        "/* password='a'/*{P}' */", "/* passwd={P}",
    };
    return One(kForms);
  }
  Shape Literals() {
    static const std::vector<std::string> kForms = {
        "SELECT v FROM {S} WHERE k = {V}", "SELECT \"it's\" FROM {S} WHERE a = {V}", "--don't\nSELECT v FROM {S} WHERE k = {V}",
        "SELECT v FROM {S} WHERE a = {V} AND b = {V}", "INSERT INTO {S} (k, v) VALUES ({V}, {V})",
        "SELECT v FROM {S} /* it's */ WHERE k = {V}", "SELECT v FROM {S} -- x\rWHERE k = {V}",
        "UPDATE {S} SET v = {V} WHERE k = {V}",
        "INSERT INTO {S} (k, v) VALUES (1 -- )'\n, {V})", "INSERT INTO {S} (k, v) VALUES (1 // )'\r, {V})",
        "SELECT v FROM {S} WHERE k IN (1 -- )'\n, {V})", "SELECT v FROM {S} WHERE k IN ({V} //)\n, {V})",
        "SELECT *//'\nFROM {S} WHERE k = {V}",
    };
    std::string t = One(kForms);
    // Each {V} gets its own draw, so two values in one text can be quoted differently. No literal
    // form contains {V}, so the loop ends. This must happen before Expand, which does not know
    // {V}.
    for (size_t at; (at = t.find("{V}")) != std::string::npos;) t.replace(at, 3, Literal());
    return {"literals", 'q', {Prefix() + t}};
  }
  // An operator's typo: a quote, name, $$ text or comment that never closes, before or after a
  // password, whose value then holds nothing that could close it.
  Shape Typo() {
    struct Form {
      const char* opener;
      std::vector<std::string> values;
    };
    // Each opener is paired only with values that lack its closing sign: "bob goes with '{P}' or
    // $${P}$$, never with a double-quoted value, which would close the name and undo the typo.
    static const std::vector<Form> kForms = {
        {"\"bob ", {"'{P}'", "$${P}$$"}},       {"'a ", {"\"{P}\"", "$${P}$$"}},
        {"$$a ", {"'{P}'", "\"{P}\""}},         {"/* b ", {"'{P}'", "\"{P}\"", "$${P}$$"}},
        {":\"a ", {"'{P}'", "$${P}$$"}},
    };
    const Form& f = One(kForms);
    const std::string value = One(f.values);
    std::string kw = Keyword() + One(std::vector<std::string>{" = ", " ", "/**/=/**/", " = = "});
    if (f.opener[0] == '/' && kw.find("/**/") != std::string::npos) kw = Keyword() + " = ";
    // Gives, for example, CREATE ROLE {S} "bob WITH PASSWORD = '{P}' AND LOGIN = true, where
    // everything from the quote on can be read as one unclosed name. The other form puts a second
    // marker inside the unclosed part, after the password.
    if (Pick(2)) return {"typo before a password", 'q', {"CREATE ROLE {S} " + std::string(f.opener) + "WITH " + kw + value + " AND LOGIN = true"}};
    return {"typo after a password", 'q', {"ALTER ROLE {S} WITH " + kw + value + " AND " + f.opener + "{P}"}};
  }
  Shape Bound() {
    static const std::vector<std::string> kForms = {
        "ALTER ROLE {S} WITH PASSWORD = ?", "ALTER ROLE {S} WITH PASSWORD = :pw", "UPDATE {S} SET password = ? WHERE k = 1",
        "ALTER ROLE {S} WITH PASSWORD\x7f= ?", "ALTER ROLE {S} WITH PASSWORD\xE3\x80\x80?",
        "ALTER ROLE {S} WITH password /* ? */ = :\"Pw\"",
    };
    Shape s{"bound password", 'p', {One(kForms)}, {{kVarchar, "{P}"}}};
    if (Pick(2)) {
      // Another marker after a literal or a comment with a "?" of its own.
      s.texts[0] += One(std::vector<std::string>{" AND LOGIN = ?", " AND OPTIONS = {'a': '?'} AND LOGIN = ?",
                                                 " /* ? */ AND LOGIN = :login", " -- x?\n AND LOGIN = ?"});
      s.bound.push_back({kBoolean, "\x01"});
    }
    return s;
  }

  std::mt19937 rng_;
};

// C escape form of a text, for reports.
std::string Escaped(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up fail the printable test by value and print as two digits:
  // 0xE3 becomes \xe3 and not a sign-extended number.
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// Digest flags, comment restriction, log level and digest length limit of a run.
struct Setting {
  uint32_t flags = 0;
  std::string commentPattern;
  bool debug = false;
  // Settings that name no limit run at the cap.
  int64_t maxDigestLength = digest::kMaxDigestLengthCap;
};

class OutputsPropertyTest : public OutputsTest {
 protected:

  // Runs the shapes once with each set of values; returns one line per leak or differing
  // digest.
  std::vector<std::string> Check(const std::vector<Shape>& shapes, const Setting& b);
  // Each marker of kind `stem` in bytes: the shape it belongs to, by its code.
  static void Found(std::string_view bytes, std::string_view stem, const std::vector<Shape>& shapes,
                    const std::function<void(size_t)>& at);
};

void OutputsPropertyTest::Found(std::string_view bytes, std::string_view stem, const std::vector<Shape>& shapes,
                                const std::function<void(size_t)>& at) {
  // Lower-casing lets one search find markers in text whose case an output has folded, and brings
  // hexadecimal digits to the form that the decoding below expects.
  const std::string low = Lower(bytes);
  auto scan = [&](std::string_view needle, size_t width) {
    // The search goes on one byte after each hit, so every occurrence is reported, not just the
    // first of each shape.
    for (size_t i = low.find(needle); i != std::string::npos; i = low.find(needle, i + 1)) {
      // The code after the stem, as letters or as a blob's hexadecimal digits.
      std::string code = low.substr(i + needle.size(), width);
      if (width == 8) {
        std::string raw;
        // Two digits make one letter: "67" is 6 * 16 + 7 = 103, 'g', so "67676767" is the code
        // "gggg". An odd digit left by a cut is dropped.
        for (size_t k = 0; k + 1 < code.size(); k += 2) {
          const auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
          raw += static_cast<char>(digit(code[k]) * 16 + digit(code[k + 1]));
        }
        code = raw;
      }
      // Stays at shapes.size() when the code matches no shape, as when an output was cut within
      // the marker. Callers must handle that index; a cut marker still counts as a leak.
      size_t index = shapes.size();
      for (size_t k = 0; k < shapes.size(); ++k) {
        if (Code(k) == code) index = k;
      }
      at(index);
    }
  };
  scan(stem, 4);
  scan(Hex(stem), 8);
}

std::vector<std::string> OutputsPropertyTest::Check(const std::vector<Shape>& shapes, const Setting& b) {
  std::vector<std::string> problems;
  // Shared by both passes, so a leak seen in each of them, or many times in one output, gives one
  // entry.
  std::set<std::string> seen;
  // "shape `text`: what in" -> the outputs it was found in, in order of first finding.
  std::vector<std::pair<std::string, std::vector<std::string>>> found;
  auto report = [&](size_t shape, const std::string& what, const std::string& where) {
    const std::string text = shape < shapes.size() ? shapes[shape].name + " `" + Escaped(shapes[shape].texts.back()) + "`"
                                                   : std::string("(a marker cut short)");
    const std::string key = text + ": " + what + " in ";
    if (!seen.insert(key + where).second) return;
    for (auto& [k, places] : found) {
      if (k == key) {
        places.push_back(where);
        return;
      }
    }
    found.push_back({key, {where}});
  };
  std::vector<std::vector<std::string>> digests(2);
  // Two passes over the same shapes, with the short values first and the longer ones second. Leaks
  // are looked for in each pass, and the digests are compared after both.
  for (int other = 0; other < 2; ++other) {
    Steps steps;
    // The position in the list is the shape's code. Found relies on this to name the shape that a
    // marker came from.
    for (size_t i = 0; i < shapes.size(); ++i) steps = Then(std::move(steps), StepsOf(shapes[i], Code(i), other != 0));
    // A new sink for each pass, put in place before Run, so that the lines searched below are
    // those of this pass.
    sink_ = std::make_shared<testing::MemorySink>();
    log::UseSink(sink_, log::LineWriter::kDate | log::LineWriter::kTime);
    log::SetLevel(b.debug ? log::DEBUG : log::INFO);
    digest::SetMaxDigestLength(b.maxDigestLength);
    const Outputs o = Run(steps, b.flags, b.commentPattern);
    digest::SetMaxDigestLength(digest::kMaxDigestLengthCap);
    log::SetLevel(log::INFO);
    size_t keptLiterals = 0;
    for (const Output& out : o.all) {
      // Literals are allowed in sample texts and are only counted here. Passwords are searched for
      // in every output, literals only in those marked as digests.
      if (out.where == "sample text") Found(out.bytes, kLit, shapes, [&](size_t) { ++keptLiterals; });
      Found(out.bytes, kPw, shapes, [&](size_t k) { report(k, "password", out.where); });
      if (out.digests) Found(out.bytes, kLit, shapes, [&](size_t k) { report(k, "literal", out.where); });
    }
    // Searched at either log level, so a password in an INFO line is caught as well, under the
    // same label.
    Found(sink_->Joined(), kPw, shapes, [&](size_t k) { report(k, "password", "debug lines"); });
    // The markers are looked for where they are: literals stay in the texts of samples.
    const bool literals = std::any_of(shapes.begin(), shapes.end(), [](const Shape& s) {
      return std::any_of(s.texts.begin(), s.texts.end(), [](const std::string& t) { return t.find("{L}") != t.npos; });
    });
    // Guards against a pass that proves nothing: if texts never reached the samples, or the search
    // were broken, no leak could be found either. Runs with a comment restriction are exempt.
    if (literals && b.commentPattern.empty() && keptLiterals == 0) problems.push_back("no literal reached a sample");
    // The length limit counts the text's bytes: longer values cut elsewhere, so a cut digest
    // is compared with nothing.
    for (const auto& e : o.events) digests[other].push_back(e->DigestIsTruncated() ? "(cut)" : e->Digest());
  }
  // One line per shape and kind of marker, with its outputs joined: "... password in event text,
  // CSV query log".
  for (const auto& [key, places] : found) {
    std::string line = key;
    for (size_t i = 0; i < places.size(); ++i) line += (i ? ", " : "") + places[i];
    problems.push_back(line);
  }
  // Digests are compared by position, which means something only if both passes gave the same
  // number of events.
  if (digests[0].size() != digests[1].size()) {
    problems.push_back("other values gave other events: " + std::to_string(digests[0].size()) + " and " +
                       std::to_string(digests[1].size()));
  } else {
    for (size_t i = 0; i < digests[0].size(); ++i) {
      if (digests[0][i] != digests[1][i] && digests[0][i] != "(cut)" && digests[1][i] != "(cut)") {
        problems.push_back("other values, other digest: `" + Escaped(digests[0][i]) + "` and `" +
                           Escaped(digests[1][i]) + "`");
      }
    }
  }
  return problems;
}

std::string Joined(const std::vector<std::string>& lines, size_t most = 40) {
  // Prints the first 40 lines at most, then how many were left out, as one weak spot can show up
  // in hundreds of shapes.
  std::string s;
  for (size_t i = 0; i < lines.size() && i < most; ++i) s += lines[i] + "\n";
  if (lines.size() > most) s += "... and " + std::to_string(lines.size() - most) + " more\n";
  return s;
}

// Flags, comment restriction, debug lines, digest length limit. GeneratedTexts takes these in turn
// by index, so their order decides which generated shapes meet which setting.
const Setting kSettings[] = {
    {0, "", false},
    {digest::kDigestTagNames | digest::kDigestTagValues, "", true},
    {digest::kStripSelectColumns | digest::kStripWhereConditionsAlways, "", false, 300},
    {0, "", false, 200},
    {digest::kCollectComments, "*", false},
};

TEST_F(OutputsPropertyTest, ReportedCases) {
  const auto shapes = Reported();
  for (const auto& b : kSettings) {
    SCOPED_TRACE(b.flags);
    const auto problems = Check(shapes, b);
    EXPECT_TRUE(problems.empty()) << Joined(problems);
  }
}

TEST_F(OutputsPropertyTest, KeptCommentsAreMaskedOneByOne) {
  std::vector<Shape> shapes;
  // The first of these texts has the bare word in one comment, an open quote in the next and the
  // password in the third. Read as one run of text, that quote would pair with the one before the
  // password.
  for (const auto& t : kKeptComments) shapes.push_back({"kept comments", 'q', {t}});
  for (bool debug : {false, true}) {
    const auto problems = Check(shapes, {digest::kCollectComments, "*", debug});
    EXPECT_TRUE(problems.empty()) << Joined(problems);
  }
}

TEST_F(OutputsPropertyTest, GeneratedTexts) {
  Generator g(38);
  // 2000 / 250 = 8 runs over five settings: the first three are used twice (500 shapes each), the
  // last two once. Codes restart at 0 in each run, which is fine because Check gathers outputs
  // afresh.
  constexpr size_t kShapes = 2000, kPerRun = 250;
  std::vector<std::string> problems;
  for (size_t done = 0, run = 0; done < kShapes; done += kPerRun, ++run) {
    std::vector<Shape> shapes;
    for (size_t i = 0; i < kPerRun; ++i) shapes.push_back(g.Next());
    const auto got = Check(shapes, kSettings[run % std::size(kSettings)]);
    // Collected over all the runs and checked once at the end, so one failing setting does not
    // hide the others.
    problems.insert(problems.end(), got.begin(), got.end());
  }
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << Joined(problems);
}

}  // namespace
}  // namespace qz::queryagent
