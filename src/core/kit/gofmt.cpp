/*
 * Turns values into text and text into values in the style of Go's fmt, strconv and time packages.
 * FormatArgs parses each verb of a format string into a Spec and hands it with the next argument
 * to FormatOne, which picks the text by kind and verb and applies the width through Pad. Misuse,
 * such as a wrong verb or a missing argument, shows up as a "%!" note in the output instead of an
 * error. The parsers return a Result, and their errors show the input through Quote, so control
 * characters in it come out escaped.
 */
#include "core/kit/gofmt.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qz::core {

namespace {

// One parsed verb with its flags. A width or precision of -1 means none was given, which is not
// the same as 0: %f prints six decimals, %.0f prints none. The defaults describe a plain %v, which
// FormatValue relies on.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
  bool sharpV = false;  // %#v
};

// Number of UTF-8 characters (Go pads and truncates by runes, not bytes).
size_t RuneCount(std::string_view s) {
  // Counts the bytes that are not of the form 10xxxxxx, since those only continue a character. A
  // two-byte "é" thus counts as 1.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The first `n` runes of s.
std::string RunePrefix(const std::string& s, size_t n) {
  size_t i = 0, runes = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of rune n+1, not right after the start of rune n, so the
      // continuation bytes of the last kept rune stay with it.
      if (runes == n) break;
      ++runes;
    }
    ++i;
  }
  return s.substr(0, i);
}

// Fills s up to the width and never cuts it. The '-' flag wins over '0', and zeros are used just
// for numeric text.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  size_t len = RuneCount(s);
  if (sp.width < 0 || static_cast<int>(len) >= sp.width) return s;
  size_t n = static_cast<size_t>(sp.width) - len;
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" at width 6 becomes "-00042", not "000-42".
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, signLen) + std::string(n, '0') + s.substr(signLen);
  }
  return std::string(n, ' ') + s;
}

std::string UintText(uint64_t u, int base, bool upper) {
  // The loop below yields no digits for zero, so it needs its own answer.
  if (u == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (u) {
    out.insert(out.begin(), digits[u % base]);
    u /= base;
  }
  return out;
}

// Precision is a minimum digit count. The zeros go in before the sign, so the sign doesn't count:
// %.5d of -42 gives "-00042". A negative number keeps its '-' whatever the flags, and '+' wins
// over a space.
std::string IntWithSign(bool neg, std::string mag, const Spec& sp) {
  if (sp.prec >= 0 && static_cast<int>(mag.size()) < sp.prec) mag.insert(0, sp.prec - mag.size(), '0');
  if (neg) return "-" + mag;
  if (sp.plus) return "+" + mag;
  if (sp.space) return " " + mag;
  return mag;
}

std::string HexOfBytes(const std::string& s, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Makes text such as "%!d(string=hi)". FormatValue comes back into FormatOne with the verb 'v', so
// each kind must accept 'v' there; a kind that didn't would make the two call each other without
// end.
std::string BadVerb(const FmtArg& a, char verb) {
  return std::string("%!") + verb + "(" + a.type + "=" + FormatValue(a) + ")";
}

std::string FormatOne(const FmtArg& a, const Spec& sp);

// The Spec applies to each element, not to the list as a whole: %3d of 1 and 2 gives "[  1   2]".
// Nested lists get their own brackets through FormatOne.
std::string FormatList(const FmtArg& a, const Spec& sp) {
  std::string out = "[";
  for (size_t i = 0; i < a.list.size(); ++i) {
    if (i) out += ' ';
    Spec inner = sp;
    out += FormatOne(a.list[i], inner);
  }
  return out + "]";
}

std::string FormatOne(const FmtArg& a, const Spec& sp) {
  char v = sp.verb;
  if (a.kind == FmtArg::kList) return FormatList(a, sp);
  // Nil has a text just for 'v'; another verb gives a note such as "%!d(<nil>)", without a type
  // because there is none to show.
  if (a.kind == FmtArg::kNil) {
    if (v == 'v') return Pad("<nil>", sp, false);
    return std::string("%!") + v + "(<nil>)";
  }
  switch (a.kind) {
    case FmtArg::kBool:
      if (v == 'v' || v == 't') return Pad(a.b ? "true" : "false", sp, false);
      return BadVerb(a, v);
    case FmtArg::kInt:
    case FmtArg::kUint: {
      bool neg = a.kind == FmtArg::kInt && a.i < 0;
      // Negates in unsigned arithmetic, because the smallest int64 has no positive counterpart:
      // its magnitude 2^63 fits in uint64_t but not in int64_t.
      uint64_t mag = a.kind == FmtArg::kUint ? a.u
                     : neg ? (~static_cast<uint64_t>(a.i) + 1)
                           : static_cast<uint64_t>(a.i);
      if (v == 'v' && sp.sharpV && a.unsignedHex) return Pad("0x" + UintText(mag, 16, false), sp, false);
      switch (v) {
        case 'v':
        case 'd':
          return Pad(IntWithSign(neg, UintText(mag, 10, false), sp), sp, true);
        case 'x':
        case 'X': {
          std::string m = UintText(mag, 16, v == 'X');
          if (sp.sharp) m = (v == 'X' ? "0X" : "0x") + m;
          return Pad(IntWithSign(neg, m, sp), sp, true);
        }
        case 'o':
          return Pad(IntWithSign(neg, (sp.sharp ? "0" : "") + UintText(mag, 8, false), sp), sp, true);
        case 'b':
          return Pad(IntWithSign(neg, UintText(mag, 2, false), sp), sp, true);
        case 'c': {
          std::string s;
          uint32_t r = static_cast<uint32_t>(mag);
          // Encodes the code point as UTF-8 by size. For 0xE9 the two-byte branch gives 0xC0|3 =
          // 0xC3 and 0x80|0x29 = 0xA9. Pad then counts the result as one character.
          if (r < 0x80) {
            s += static_cast<char>(r);
          } else if (r < 0x800) {
            s += static_cast<char>(0xC0 | (r >> 6));
            s += static_cast<char>(0x80 | (r & 0x3F));
          } else if (r < 0x10000) {
            s += static_cast<char>(0xE0 | (r >> 12));
            s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (r & 0x3F));
          } else {
            s += static_cast<char>(0xF0 | (r >> 18));
            s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (r & 0x3F));
          }
          return Pad(s, sp, false);
        }
        case 'e':
        case 'f':
        case 'g':
          return BadVerb(a, v);
        default:
          return BadVerb(a, v);
      }
    }
    case FmtArg::kFloat: {
      std::string s;
      switch (v) {
        case 'v':
          // Without a precision %v prints the shortest digits that read back as the same value;
          // with one it acts like %g.
          s = sp.prec >= 0 ? FormatFloatFmt(a.f, 'g', sp.prec) : FormatFloat(a.f);
          break;
        case 'g':
          s = FormatFloatFmt(a.f, 'g', sp.prec);
          break;
        case 'e':
          // A missing precision means six decimals here and for 'f', whereas 'g' passes -1 on to
          // get the shortest form.
          s = FormatFloatFmt(a.f, 'e', sp.prec < 0 ? 6 : sp.prec);
          break;
        case 'f':
        case 'F':
          s = FormatFloatFmt(a.f, 'f', sp.prec < 0 ? 6 : sp.prec);
          break;
        default:
          return BadVerb(a, v);
      }
      if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
      else if (sp.space && !s.empty() && s[0] != '-') s = " " + s;
      // Infinities and NaN are padded with spaces even under the '0' flag, since "00+Inf" would
      // not be a number.
      bool numeric = std::isfinite(a.f);
      return Pad(s, sp, numeric);
    }
    case FmtArg::kDuration:
      if (v == 'v' || v == 's') return Pad(FormatDuration(Duration(a.i)), sp, false);
      if (v == 'd') {
        // Reformats the nanosecond count as a plain integer, so that sign, precision and zero
        // padding work as for other integers.
        FmtArg n;
        n.kind = FmtArg::kInt;
        n.i = a.i;
        return FormatOne(n, sp);
      }
      return BadVerb(a, v);
    case FmtArg::kString:
    case FmtArg::kError: {
      std::string s = a.s;
      switch (v) {
        case 'v':
        case 's':
          // %#v quotes strings but leaves error text bare.
          if (v == 'v' && sp.sharpV && a.kind == FmtArg::kString) return Pad(Quote(s), sp, false);
          // Cuts before padding, and on rune boundaries: %5.2s of "hello" becomes "he" and then "
          // he".
          if (sp.prec >= 0) s = RunePrefix(s, static_cast<size_t>(sp.prec));
          return Pad(s, sp, false);
        case 'q':
          return Pad(Quote(s), sp, false);
        case 'x':
        case 'X':
          return Pad(HexOfBytes(s, v == 'X'), sp, false);
        default:
          return BadVerb(a, v);
      }
    }
    case FmtArg::kPointer:
      if (v == 'v' || v == 'p') return Pad("0x" + UintText(a.u, 16, false), sp, false);
      return BadVerb(a, v);
    default:
      return BadVerb(a, v);
  }
}

}  // namespace

// Formats with an all-default Spec, that is as %v without flags. The notes for bad verbs and extra
// arguments and the Join functions use it too.
std::string FormatValue(const FmtArg& a) {
  Spec sp;
  return FormatOne(a, sp);
}

// Copies plain text and, for each '%', reads flags, width, precision and verb in that order. argi
// is the next unused argument; a '*' takes one as well, ahead of the value it applies to. "%-5d|"
// with 42 sets minus and width 5 and gives "42   |".
std::string FormatArgs(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    // A '%' with nothing after it ends the output with a note; the same check follows the
    // precision, for formats cut off later, such as "%5".
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    bool badWidth = false, badPrec = false;
    // Reads a width or precision from the arguments. Values beyond a million either way are
    // refused, which bounds the padding one argument can ask for.
    auto starArg = [&](bool* bad) -> int {
      int n = -1;
      if (argi < args.size() && (args[argi].kind == FmtArg::kInt || args[argi].kind == FmtArg::kUint)) {
        int64_t x = args[argi].kind == FmtArg::kInt ? args[argi].i : static_cast<int64_t>(args[argi].u);
        if (x > 1000000 || x < -1000000) *bad = true;
        else n = static_cast<int>(x);
      } else {
        *bad = true;
      }
      // Moves on even when the argument was unsuitable or absent, so argi can pass args.size().
      // The checks on it below therefore compare with < and >= rather than for equality.
      ++argi;
      return n;
    };
    if (i < f.size() && f[i] == '*') {
      ++i;
      sp.width = starArg(&badWidth);
      // A negative '*' width means left alignment: -5 with 42 gives "42   ", like %-5d.
      if (!badWidth && sp.width < 0) {
        sp.minus = true;
        sp.width = -sp.width;
      }
      if (badWidth) sp.width = -1;
    } else {
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // The first digit replaces the -1 that stands for no width: "12" goes from -1 to 1 to 12.
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' without digits means precision 0, not the verb's default.
      sp.prec = 0;
      if (i < f.size() && f[i] == '*') {
        ++i;
        sp.prec = starArg(&badPrec);
        // Unlike a width, a negative precision has no meaning, so it is dropped and reported.
        if (sp.prec < 0) {
          sp.prec = -1;
          badPrec = true;
        }
      }
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The notes come before the value, which is still printed without the bad setting, as in
    // "%!(BADWIDTH)42".
    if (badWidth) out += "%!(BADWIDTH)";
    if (badPrec) out += "%!(BADPREC)";
    sp.verb = f[i++];
    // "%%" is a literal percent sign and must be handled before the argument check, as it uses up
    // no value.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (sp.verb == 'T') {
      out += a.type;
      continue;
    }
    // Moves '#' into a flag of its own, so that FormatOne can tell the %#v form from the base
    // prefix that '#' asks for in %#x and %#o.
    if (sp.verb == 'v' && sp.sharp) {
      sp.sharpV = true;
      sp.sharp = false;
    }
    out += FormatOne(a, sp);
  }
  // Lists the unused arguments at the end: "%d" with the ints 1 and 2 gives "1%!(EXTRA int=2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type;
      out += '=';
      out += FormatValue(args[k]);
    }
    out += ')';
  }
  return out;
}

// Puts a space between two neighbours just when neither is a string: "a", 1, 2, "b" gives "a1 2b".
// JoinLn differs by putting one between all neighbours.
std::string JoinPlain(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i].IsString() && !args[i - 1].IsString()) out += ' ';
    out += FormatValue(args[i]);
  }
  return out;
}

std::string JoinLn(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += FormatValue(args[i]);
  }
  out += '\n';
  return out;
}

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  // min is the smallest value that needs this many bytes. It exposes overlong forms: the bytes C0
  // 80 decode to 0, which is below 0x80.
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the check also keeps the loop below
  // within s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3<<6 | 0x29 gives 0xE9.
    v = (v << 6) | (cc & 0x3F);
  }
  // Also refuses surrogates and values past the Unicode maximum, which valid UTF-8 can't contain.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

// Approximation of Go's unicode.IsPrint for the ranges that matter in logs.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and NBSP
  if (r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format marks
  if (r == 0x205F || r == 0x3000) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Private-use characters have no agreed look, so they are escaped; the next line does the same
  // for the private-use planes at the top of the range.
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  // Matches the last two code points of each plane, such as 0xFFFE and 0x1FFFF, which are
  // noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    // Escapes just the one offending byte and decodes afresh from the next, so a stray byte
    // doesn't swallow valid text after it.
    if (n == 0) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += hex[r >> 4];
            out += hex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Shortest round-trip decimal digits and exponent: value = 0.d1d2... x 10^dp.
void ShortestDigits(double f, std::string* digits, int* dp) {
  // Without a precision argument std::to_chars writes the shortest digits that read back exactly.
  // The caller has already dealt with zero, NaN, infinity and the sign. 1500 comes out as
  // "1.5e+03", so digits is "15" and dp is 4, for 0.15 x 10^4.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  // s like "1.2345e+06" or "5e-324"
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::atoi(s.c_str() + e + 1);
  digits->clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') *digits += c;
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp + 1;
}

// Writes at least two exponent digits: 6 gives "e+06", -324 gives "e-324".
std::string ExpText(int exp) {
  std::string out = exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

}  // namespace

std::string FormatFloat(double f) { return FormatFloatFmt(f, 'g', -1); }

// With a precision the C library does the rounding; a negative one asks for the shortest exact
// digits, which are laid out by hand below. NaN and the infinities are answered first, in Go's
// spelling.
std::string FormatFloatFmt(double f, char fmt, int prec) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (prec >= 0) {
    char buf[512];
    if (fmt == 'g') {
      // Go: %e when exp < -4 || exp >= eprec; trailing zeros removed (no '#').
      int p = prec == 0 ? 1 : prec;
      std::snprintf(buf, sizeof buf, "%.*g", p, f);
    } else {
      std::snprintf(buf, sizeof buf, fmt == 'e' ? "%.*e" : "%.*f", prec, f);
    }
    return buf;
  }
  // Uses the sign bit rather than f < 0, so that negative zero prints as "-0".
  bool neg = std::signbit(f);
  double a = std::fabs(f);
  std::string out = neg ? "-" : "";
  if (a == 0) return out + (fmt == 'e' ? "0e+00" : "0");
  std::string d;
  int dp;
  ShortestDigits(a, &d, &dp);
  // dp places the point before the first digit, while the exponent form has one digit in front of
  // it, hence the 1.
  int exp = dp - 1;
  // strconv 'g' with shortest precision switches to the exponent form at exp < -4 || exp >= 6.
  bool useExp = fmt == 'e' || (fmt == 'g' && (exp < -4 || exp >= 6));
  // With 'g', 123456 has exp 5 and stays "123456", while 1234567 has exp 6 and becomes
  // "1.234567e+06".
  if (useExp) {
    out += d[0];
    if (d.size() > 1) {
      out += '.';
      out += d.substr(1);
    }
    return out + ExpText(exp);
  }
  // 'f' or 'g' without exponent.
  if (dp <= 0) {
    // The point lies left of the digits: 0.00012 has digits "12" and dp -3, so three zeros come
    // first.
    out += "0.";
    out += std::string(-dp, '0');
    out += d;
  } else if (dp >= static_cast<int>(d.size())) {
    // The point lies at or past the last digit: "15" with dp 4 is filled up to "1500".
    out += d;
    out += std::string(dp - d.size(), '0');
  } else {
    // The point falls inside the digits: "125" with dp 2 gives "12.5".
    out += d.substr(0, dp);
    out += '.';
    out += d.substr(dp);
  }
  return out;
}

// Below one second it uses a single unit, ns, µs or ms, with a fraction; from one second on it
// uses hours, minutes and seconds. 1500000 ns gives "1.5ms" and 90 s gives "1m30s".
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? (~static_cast<uint64_t>(ns) + 1) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, int digits, std::string* out) {
    // v has `digits` fractional digits; writes "int[.frac]" trimmed.
    uint64_t p = 1;
    for (int i = 0; i < digits; ++i) p *= 10;
    uint64_t ip = v / p, fp = v % p;
    std::string s = std::to_string(ip);
    if (fp) {
      std::string f = std::to_string(fp);
      // Puts back the leading zeros that to_string drops: 1050000 with six digits has the fraction
      // 50000, which becomes "050000" and, once trimmed, "05", for "1.05".
      f.insert(0, digits - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    *out += s;
  };
  std::string out = neg ? "-" : "";
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      frac(u, 3, &out);
      out += "\xC2\xB5s";
    } else {
      frac(u, 6, &out);
      out += "ms";
    }
    return out;
  }
  uint64_t h = u / 3600000000000ULL;
  uint64_t rem = u % 3600000000000ULL;
  uint64_t m = rem / 60000000000ULL;
  uint64_t sns = rem % 60000000000ULL;
  if (h) out += std::to_string(h) + "h";
  // Once there are hours, the minutes appear even when zero, so one hour reads "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  frac(sns, 9, &out);
  out += "s";
  return out;
}

// Adds up number-and-unit pairs after one optional sign: "1h30m" is 3600 s plus 1800 s. The sum is
// kept as an unsigned magnitude, and the sign is applied at the end.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also as "+0" or "-0".
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;  // in ns
  while (!s.empty()) {
    uint64_t v = 0;
    bool pre = false, post = false, overflow = false;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The limit is 2^63, one above the largest int64, because the smallest duration has that
      // magnitude. Testing before the multiplication keeps the product itself from wrapping
      // unnoticed.
      if (v > (1ULL << 63) / 10) overflow = true;
      v = v * 10 + (s[i] - '0');
      if (v > (1ULL << 63)) overflow = true;
      ++i;
      pre = true;
    }
    if (overflow) return invalid();
    // Fraction digits as an integer with a scale, as Go does (float only for the final step).
    uint64_t fracv = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool fracOver = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        post = true;
        // Once the fraction no longer fits, further digits are skipped but not refused; they just
        // add no precision.
        if (!fracOver) {
          if (fracv > ((1ULL << 63) - 1) / 10) {
            fracOver = true;
          } else {
            uint64_t y = fracv * 10 + static_cast<uint64_t>(s[i] - '0');
            if (y > (1ULL << 63)) {
              fracOver = true;
            } else {
              fracv = y;
              scale *= 10;
            }
          }
        }
        ++i;
      }
    }
    // Digits may be missing on one side of the point, as in ".5s" or "1.s", but not on both.
    if (!pre && !post) return invalid();
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) ++j;
    if (j == i) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view unit = s.substr(i, j - i);
    uint64_t mult;
    // Accepts "us" and two look-alike spellings in UTF-8, one with the micro sign and one with the
    // Greek letter mu.
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60000000000ULL;
    else if (unit == "h") mult = 3600000000000ULL;
    else return Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    // Dividing the limit tests the product before it is computed, so the multiplication can't
    // wrap.
    if (v > (1ULL << 63) / mult) return invalid();
    v *= mult;
    if (fracv > 0) {
      // For "1.5h" fracv is 5 and scale 10, so this adds half of 3600 s to the whole hour. What is
      // left below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(fracv) * (static_cast<double>(mult) / scale));
      if (v > (1ULL << 63)) return invalid();
    }
    total += v;
    if (total > (1ULL << 63)) return invalid();
    s.remove_prefix(j);
  }
  // Negates while still unsigned, so a magnitude of 2^63 becomes the smallest int64; without the
  // minus sign the next line refuses it.
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid();
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Go's underscoreOK: underscores only between digits or after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Remembers the last thing seen: '^' for the start, '0' for a digit, '_' for an underscore and
  // '!' for anything else. "1_000" passes, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      // A base prefix counts as a digit, which allows an underscore straight after it, as in
      // "0x_1f".
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Shared by ParseUint and ParseInt; fn is the name that appears in the error text. Base 0 means
// that the prefix picks the base, and underscores are accepted just in that case.
Result<uint64_t> ParseUintImpl(std::string_view orig, int base, int bits, const char* fn) {
  auto syntax = [&] {
    return Error(std::string("strconv.") + fn + ": parsing " + Quote(orig) + ": invalid syntax");
  };
  auto range = [&] {
    return Error(std::string("strconv.") + fn + ": parsing " + Quote(orig) + ": value out of range");
  };
  std::string_view s = orig;
  if (s.empty()) return syntax();
  if (bits <= 0 || bits > 64) bits = 64;
  bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else {
        // A leading zero alone means octal: "017" gives 15 and "08" fails because 8 is no octal
        // digit. "0" itself is left with nothing after the prefix and returns at once.
        base = 8;
        s.remove_prefix(1);
        if (s.empty()) return uint64_t{0};
      }
    }
  }
  if (base < 2 || base > 36) return Error(std::string("strconv.") + fn + ": parsing " + Quote(orig) + ": invalid base " + std::to_string(base));
  // Shifting a 64-bit value by 64 is undefined, so the full width needs its own case.
  uint64_t maxVal = bits >= 64 ? ~0ULL : ((1ULL << bits) - 1);
  uint64_t v = 0;
  bool any = false, over = false, underscores = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return syntax();
    if (d >= base) return syntax();
    any = true;
    // After an overflow the scan goes on, so that a bad character further along is reported as a
    // syntax error rather than a range error.
    if (!over) {
      // Checks before multiplying. With 8 bits, "255" reaches v = 25 and passes, as (255-5)/10 is
      // 25; "256" fails, as (255-6)/10 is 24.
      if (v > (maxVal - d) / base) over = true;
      else v = v * base + d;
    }
  }
  // Looks at orig, not s, because the removed prefix decides whether a leading underscore is
  // allowed.
  if (underscores && !UnderscoreOK(orig)) return syntax();
  if (!any) return syntax();
  if (over) return range();
  return v;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-'))
    return Error("strconv.ParseUint: parsing " + Quote(s) + ": invalid syntax");
  return ParseUintImpl(s, base, bits, "ParseUint");
}

// Parses the magnitude with the full 64 bits and applies the range afterwards, as the limit
// depends on the sign.
Result<int64_t> ParseInt(std::string_view orig, int base, int bits) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (bits <= 0 || bits > 64) bits = 64;
  auto u = ParseUintImpl(s, base, 64, "ParseInt");
  // The inner parser saw the text without its sign, so its error is changed to quote the input as
  // the caller gave it.
  auto fix = [&](const Error& e) {
    std::string t = e.Text();
    auto p = t.find(Quote(s));
    if (p != std::string::npos) t.replace(p, Quote(s).size(), Quote(orig));
    return Error(t);
  };
  if (!u.ok()) return fix(u.error());
  // With 8 bits the cutoff is 128: "127" and "-128" pass, "128" and "-129" don't.
  uint64_t cutoff = 1ULL << (bits - 1);
  if (!neg && *u >= cutoff) return Error("strconv.ParseInt: parsing " + Quote(orig) + ": value out of range");
  if (neg && *u > cutoff) return Error("strconv.ParseInt: parsing " + Quote(orig) + ": value out of range");
  return neg ? static_cast<int64_t>(~*u + 1) : static_cast<int64_t>(*u);
}

// Checks the form first and leaves the conversion to strtod, which by itself accepts more than is
// wanted here, such as leading blanks.
Result<double> ParseFloat(std::string_view orig) {
  std::string s(orig);
  auto syntax = [&] { return Error("strconv.ParseFloat: parsing " + Quote(orig) + ": invalid syntax"); };
  if (s.empty()) return syntax();
  std::string low;
  for (char c : s) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view body = low;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The special words come before the character check, which would refuse their letters.
  if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::nan("");
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' ||
          c == '-' || c == '_' || c == 'x' || c == 'X' || c == 'p' || c == 'P' ||
          std::isxdigit(static_cast<unsigned char>(c))))
      return syntax();
  }
  bool hexForm = body.size() > 1 && body[0] == '0' && body[1] == 'x';
  // A hexadecimal number needs a binary exponent: "0x1p4" gives 16, while "0x10" is a syntax
  // error.
  if (hexForm && body.find('p') == std::string_view::npos) return syntax();
  if (!hexForm && (body.find('p') != std::string_view::npos ||
                   body.find_first_of("abcdf") != std::string_view::npos))
    return syntax();
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  // Different lengths mean that underscores were removed for strtod; the original text must then
  // have had them in allowed places.
  if (clean.size() != s.size() && !UnderscoreOK(s)) return syntax();
  char* end = nullptr;
  // strtod sets errno on failure but doesn't clear it on success, so an old ERANGE would be taken
  // for a new one.
  errno = 0;
  double v = std::strtod(clean.c_str(), &end);
  // strtod stops at the first character it can't use, so "1.2.3" ends early and is refused here.
  if (end != clean.c_str() + clean.size()) return syntax();
  // ERANGE is also set for values too small to represent; those aren't infinite and are returned
  // as the tiny or zero result.
  if (errno == ERANGE && std::isinf(v)) return Error("strconv.ParseFloat: parsing " + Quote(orig) + ": value out of range");
  return v;
}

// Accepts just these exact spellings; mixed case such as "tRUE" is an error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error("strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
}

std::string HexID(uint64_t id) {
  // Room for 16 digits and the terminating zero. Short values are filled with zeros, so 255 gives
  // "00000000000000ff".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

// Returns one piece more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty s gives one empty piece. The pieces are views into s, so its characters must
// outlive them. sep must not be empty, as the search moves on by its length.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace qz::core
