// CQL texts built from pieces, with what their masked text must be: PASSWORD values in every
// quoting (clear and unclear ends), passwords in comments, literals and quoted names holding
// marker texts, blanks of every kind; with bind markers on, the true bind markers and their
// places, and look-alikes ("?", ":x") inside literals, quoted names, $$ texts and comments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "cql/redact.h"

namespace qz::cstar::textgen {

// A bind marker the generator placed outside literals and comments: its bytes in the text and,
// unless it went with a masked value (lost), in the masked text.
struct Bind {
  size_t begin, end;
  bool password;
  bool lost;
  size_t masked_begin;
};

// A statement built from pieces, with what its masked text must be.
struct Built {
  std::string text;
  std::string masked;
  std::vector<std::string> secrets;   // marker passwords
  std::vector<std::string> literals;  // marker literals
  std::vector<Bind> binds;            // with bind markers on: every true one, in order
};

class Generator {
 public:
  // With binds, bind markers stand in values' places and look-alikes in literals, quoted names
  // and comments; without, the texts hold none.
  explicit Generator(uint32_t seed, bool binds = false) : rng_(seed), binds_(binds) {}

  // One to three statements; `values` seeds the marker texts, so that two calls with one shape
  // seed and different value seeds give texts of one shape.
  Built Text(uint32_t shape_seed, uint32_t value_seed) {
    rng_.seed(shape_seed);
    values_.seed(value_seed);
    Built b;
    const int statements = 1 + static_cast<int>(rng_() % 3);
    for (int s = 0; s < statements; ++s) {
      if (s > 0) Both(b, Pick({"; ", ";\n", ";"}));
      if (!Statement(b)) break;
    }
    return b;
  }

 private:
  std::string Pick(std::initializer_list<const char*> xs) {
    return *(xs.begin() + rng_() % xs.size());
  }
  // A marker of random length: the values differ between texts of one shape.
  std::string Marker(const char* kind) {
    std::string m = std::string("Zq") + kind + std::to_string(values_() % 100000);
    m += std::string(values_() % 4, 'k');
    return m;
  }
  static void Both(Built& b, const std::string& s) {
    b.text += s;
    b.masked += s;
  }
  std::string Blank() {
    return Pick({" ", "  ", "\t", "\n", "\r\n", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8B", "\xEF\xBB\xBF",
                 "\x7F", "\x01", " /* c */ ", " -- don't\n", "--x\r", " // it's\n", "\xE2\x80\xA8"});
  }
  // Filler that holds no PASSWORD keyword: names in every quoting, comments with quotes.
  void Filler(Built& b) {
    switch (rng_() % (binds_ ? 17 : 9)) {
      case 0: Both(b, " \"o'brien\""); break;
      case 1: Both(b, " \"it's\""); break;
      case 2: Both(b, " \"a\"\"b\""); break;
      case 3: Both(b, " /* 'it */"); break;
      case 4: Both(b, " --don't\n"); break;
      case 5: Both(b, " /* password */"); break;
      case 6: Both(b, " \"--x\""); break;
      case 7: Both(b, " password_hash"); break;
      case 9: BindAt(b, Pick({" k = ", " x = '\\' AND k = ", " x = \"a\\\" AND k = "}), "?"); break;
      case 10: BindAt(b, " k IN ", Pick({":k", ":_k2", ":Kv"})); break;
      case 11: BindAt(b, " k = ", Pick({":\"Odd ?\"", ":\"a\"\":x\"", ":\"--x\""})); break;
      case 12: Both(b, Pick({" /* ? :c */", " -- why?\n", " // or :d\r", " --:x\r\n", " /*:\"y\"*/"})); break;
      case 13: Both(b, Pick({" \"a?b\"", " \"c\"\":x\"", " \":q\""})); break;
      case 14: Both(b, Pick({" x = '?'", " x = 'it''s :x'", " x = $$? :y$$", " x = '\\?'", " x = '' '?'"})); break;
      case 15: {
        // The mask and the "/" after it close the comment early in the masked text: its "?" is
        // still no marker.
        const std::string m = Marker("pw");
        b.secrets.push_back(m);
        b.text += " /* password='" + m + "'/ ? */";
        b.masked += " /* password=" + std::string(kPasswordMask) + "/ ? */";
        break;
      }
      default: Literal(b); break;
    }
  }
  // A bind marker after the head.
  void BindAt(Built& b, const std::string& head, const std::string& marker) {
    Both(b, head);
    b.binds.push_back({b.text.size(), b.text.size() + marker.size(), false, false, b.masked.size()});
    Both(b, marker);
  }
  void Literal(Built& b) {
    const std::string m = Marker("lit");
    b.literals.push_back(m);
    std::string lit;
    switch (rng_() % 4) {
      case 0: lit = "'" + m + "'"; break;
      case 1: lit = "'it''s " + m + "'"; break;
      case 2: lit = "$$" + m + "$$"; break;
      default: lit = "'" + m + "\\'"; break;  // a backslash is an ordinary byte
    }
    Both(b, " x = " + lit);
  }
  // How far the mask of a value reaches.
  enum class Reach { kValue, kStatement, kText };
  // PASSWORD, what stands between it and its value, and the value in one of its quotings. A value
  // whose end is unclear is masked to the end of its statement, or of the text when the quotes
  // after it no longer pair up (such a value ends the generated text).
  Reach Password(Built& b) {
    const std::string m = Marker("pw");
    b.secrets.push_back(m);
    Both(b, Pick({" PASSWORD", " password", " HASHED PASSWORD", " PassWord"}));
    Both(b, Blank());
    if (rng_() % 2 == 0) Both(b, "=" + Blank());
    if (binds_ && rng_() % 4 == 0) {
      // A bind marker in the value's place: the value is bound, the marker is kept.
      b.secrets.pop_back();
      const std::string marker = Pick({"?", ":pw", ":\"P w\""});
      b.binds.push_back({b.text.size(), b.text.size() + marker.size(), true, false, b.masked.size()});
      Both(b, marker + Pick({" AND LOGIN = true", " WHERE k = 1", ","}));
      return Reach::kValue;
    }
    switch (rng_() % 10) {
      case 0: b.text += "'" + m + "'"; break;
      case 1: b.text += "\"" + m + "\""; break;
      case 2: b.text += "$$" + m + "$$"; break;
      case 3: b.text += "'it''s" + m + "'"; break;
      case 4: b.text += "\"a\"\"" + m + "\""; break;
      case 5: b.text += "'a' '" + m + "'"; return Reach::kStatement;
      case 6: b.text += "'a' /* c */ \"" + m + "\""; return Reach::kStatement;
      case 7: b.text += "'a'" + m; return Reach::kStatement;
      case 8: b.text += (rng_() % 2 ? "'x\\'" : "\"x\\\"") + m + (rng_() % 2 ? "'" : "\""); return Reach::kText;
      default: b.text += "'" + m; return Reach::kText;  // unterminated
    }
    b.masked += kPasswordMask;
    // A word after it: a quoted text next would make the value's end unclear.
    Both(b, Pick({" AND LOGIN = true", " WHERE k = 1", ","}));
    return Reach::kValue;
  }
  // A password inside a comment: masked to its own end.
  void CommentPassword(Built& b) {
    const std::string m = Marker("pw");
    b.secrets.push_back(m);
    switch (rng_() % 3) {
      case 0:
        b.text += " /* password='" + m + "' */";
        b.masked += " /* password=" + std::string(kPasswordMask) + " */";
        break;
      case 1:
        b.text += " /* app=web PASSWORD = " + m + " */";
        b.masked += " /* app=web PASSWORD = " + std::string(kPasswordMask) + " */";
        break;
      default:
        b.text += " -- password '" + m + "'\n";
        b.masked += " -- password " + std::string(kPasswordMask) + "\n";
        break;
    }
  }
  // One statement; false when the text must end after it.
  bool Statement(Built& b) {
    Both(b, Pick({"ALTER ROLE", "CREATE USER", "UPDATE creds SET k = 1,", "SELECT * FROM t WHERE"}));
    const int parts = 1 + static_cast<int>(rng_() % 5);
    for (int p = 0; p < parts; ++p) {
      const unsigned kind = rng_() % 4;
      if (kind == 3) {
        CommentPassword(b);
        continue;
      }
      if (kind != 2) {
        Filler(b);
        continue;
      }
      const Reach reach = Password(b);
      if (reach == Reach::kValue) continue;
      b.masked += kPasswordMask;
      if (reach == Reach::kText) return false;
      // The rest of the statement is part of the unclear value.
      Built rest;
      for (int q = p + 1; q < parts; ++q) Filler(rest);
      for (Bind x : rest.binds) {
        x.begin += b.text.size();
        x.end += b.text.size();
        x.password = x.lost = true;
        b.binds.push_back(x);
      }
      b.text += rest.text;
      b.literals.insert(b.literals.end(), rest.literals.begin(), rest.literals.end());
      return true;
    }
    return true;
  }

  std::mt19937 rng_, values_;
  bool binds_;
};

}  // namespace qz::cstar::textgen
