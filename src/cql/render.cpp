/*
 * Turns the bytes of a CQL value into readable text, with the type id choosing the format. build
 * returns a string for any type id; buildInto appends to the caller's string, writing the common
 * types directly and handing the rest to build. buildFast writes the common types into a caller's
 * buffer and returns false for whatever it does not handle. The formats and their length limits
 * are spelled out in each of the three, so a change to one has to be repeated in the others. Long
 * texts and blobs are cut and end in two dots.
 */
#include "cql/render.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/kit/gofmt.h"

namespace qz::cstar {

namespace {

// Stands for a value whose length does not fit its type, or whose type is not known here: type
// 0x0009 with 5 bytes gives <!type=09 len=5>.
std::string Marker(fieldType t, size_t len) { return core::Sprintf("<!type=%02x len=%d>", t, len); }

// The bytes as a big-endian number (the last 8 when longer); ints and longs in one load each.
inline uint64_t BigEndian(ByteView b) {
  // memcpy, because the view may start at any address. A big-endian host goes through the loop
  // below for every length, and an empty view gives 0.
  if constexpr (std::endian::native == std::endian::little) {
    if (b.size() == 8) {
      uint64_t v;
      std::memcpy(&v, b.data(), 8);
      return __builtin_bswap64(v);
    }
    if (b.size() == 4) {
      uint32_t v;
      std::memcpy(&v, b.data(), 4);
      return __builtin_bswap32(v);
    }
  }
  uint64_t v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

// Go's %g of the shortest digits that read back at the value's own precision.
template <typename F>
std::string FormatNumber(F v) {
  // The three specials leave first: to_chars writes them without an exponent, and the parsing
  // below needs one.
  if (v != v) return "NaN";
  if (v == std::numeric_limits<F>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<F>::infinity()) return "-Inf";
  char buf[64];
  // F stays float for a float: 0.1f gives the single digit 1, where widening to double first would
  // give 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const size_t e = s.find('e');
  std::string digits = s.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  const int exp = std::stoi(s.substr(e + 1));
  // Exponent form below -4 and from 6 up: 1000000 gives 1e+06 and 0.00001 gives 1e-05, the
  // exponent padded to two digits.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int a = exp < 0 ? -exp : exp;
    return out + (exp < 0 ? "e-" : "e+") + (a < 10 ? "0" : "") + std::to_string(a);
  }
  // 0.05 comes as digits 5 with exponent -2, so one zero goes between the point and the digit.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t intLen = static_cast<size_t>(exp) + 1;
  // Digits that end before the point are filled up with zeros: 1500 is 15 with intLen 4. Otherwise
  // the point goes in after intLen digits, as in 1234.5 from 12345.
  if (digits.size() <= intLen) return sign + digits + std::string(intLen - digits.size(), '0');
  return sign + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to March 1 of year 0. Years then start in March and the leap day comes last, so it
  // shifts no month.
  z += 719468;
  // Eras are 400 years or 146097 days. The correction rounds down for negative z, which keeps doe
  // in 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 0 of 1970 is day 135080 of era 4: (135080
  // - 92 + 3 - 0) / 365 = 369, hence the March year 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March run in groups of five with 153 days. For 1970-01-01 doy is 306, mp is 10 and
  // d is 1, which the next line turns into January.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March year, so they belong to the next civil one: 1969 becomes
  // 1970 in the example.
  if (m <= 2) ++y;
}

// Rounds towards minus infinity, for b above or below 0. -1 ms falls on day -1, not on day 0, and
// MsOfDay then gives 86399999.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ms - days * 86400000 for days = FloorDiv(ms, 86400000): within a day, though the product
// alone overflows for the earliest times; worked out in unsigned arithmetic.
int64_t MsOfDay(int64_t ms, int64_t days) {
  return static_cast<int64_t>(static_cast<uint64_t>(ms) - static_cast<uint64_t>(days) * 86400000u);
}

void AppendTimestamp(int64_t ms, std::string& out);

std::string Timestamp(int64_t ms) {
  std::string out;
  AppendTimestamp(ms, out);
  return out;
}

// b must hold 4 or 16 bytes, which build checks; with other lengths the reads below would run past
// the end.
std::string Inet(ByteView b) {
  if (b.size() == 4) return core::Sprintf("'%d.%d.%d.%d'", b[0], b[1], b[2], b[3]);
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address mapped into IPv6 prints in dotted form, the same text as its 4-byte value.
  if (std::memcmp(b.data(), kMapped, 12) == 0) return core::Sprintf("'%d.%d.%d.%d'", b[12], b[13], b[14], b[15]);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Groups 1 0 0 2 0 0 3 4 hold two runs of two; the strict comparison keeps the first.
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out = "'";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // No colon right after the opening quote, nor after the double colon, which already separates.
    if (out.size() > 1 && out.back() != ':') out += ":";
    out += core::Sprintf("%x", w[i]);
  }
  return out + "'";
}

// A quoted string literal (escapeString), appended.
void AppendEscaped(std::string_view text, std::string& out) {
  // The limit counts the two quotes but not the escapes: 98 bytes stay whole, 99 are cut to at
  // most 96, leaving room for the quotes and the two dots.
  const bool cut_ = text.size() + 2 > 100;
  if (cut_) {
    // text[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves
    // back, so no character is split: a three-byte one starting at 95 goes entirely.
    size_t cut = 96;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  out.push_back('\'');
  for (char c : text) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\'') {
      out.append("\\'");
    } else {
      out.push_back(c);
    }
  }
  if (cut_) out.append("..");
  out.push_back('\'');
}

std::string Hex(ByteView b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * b.size());
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Magnitude digits and sign of a two's-complement big-endian integer.
std::string Magnitude(ByteView b, bool& negative) {
  std::vector<uint8_t> mag(b.begin(), b.end());
  negative = !mag.empty() && (mag[0] & 0x80) != 0;
  // Negation in two's complement: invert, then add one from the last byte while it carries. FF 00
  // becomes 00 FF and then 01 00, the 256 of -256.
  if (negative) {
    for (auto& c : mag) c = static_cast<uint8_t>(~c);
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  std::string digits;
  size_t start = 0;
  while (start < mag.size() && mag[start] == 0) ++start;
  // Long division by ten in place; each round yields the lowest digit left, so digits grow
  // backwards and are reversed at the end. 01 00 gives 6, 5, 2 and so 256. The work grows with the
  // square of the length, which build limits to kMaxBigNumberLen.
  while (start < mag.size()) {
    uint32_t rem = 0;
    for (size_t i = start; i < mag.size(); ++i) {
      const uint32_t cur = rem << 8 | mag[i];
      mag[i] = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits += static_cast<char>('0' + rem);
    while (start < mag.size() && mag[start] == 0) ++start;
  }
  // Zero and empty input leave no digits. negative is false for both, so no minus sign is put
  // before the 0.
  if (digits.empty()) digits = "0";
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace

std::string escapeString(std::string_view text) {
  std::string out;
  AppendEscaped(text, out);
  return out;
}

std::string decodeBigint(ByteView b) {
  if (b.empty()) return "0";
  bool neg = false;
  std::string s = Magnitude(b, neg);
  return neg ? "-" + s : s;
}

// The length alone decides how the bytes are read, not the declared type. An empty result means a
// length that cannot be read, which build shows as a marker.
std::string decodeInteger(ByteView b, bool anyLength) {
  switch (b.size()) {
    case 0:
      return "0";
    case 1:
      return std::to_string(static_cast<int8_t>(b[0]));
    case 2:
      return std::to_string(static_cast<int16_t>(BigEndian(b)));
    case 3: {
      int32_t v = static_cast<int32_t>(BigEndian(b));
      // Extends the sign of a 24-bit number: FF FF FE is 16777214, less 16777216 is -2.
      if (v & 0x800000) v -= 0x1000000;
      return std::to_string(v);
    }
    case 4:
      return std::to_string(static_cast<int32_t>(BigEndian(b)));
    case 8:
      return std::to_string(static_cast<int64_t>(BigEndian(b)));
    default:
      return anyLength ? decodeBigint(b) : std::string();
  }
}

// b must hold at least the 4 bytes of the scale; build checks that. The rest is the unscaled
// integer, and when it is missing the value is 0.
std::string decodeDecimal(ByteView b) {
  if (b.size() == 4) return "0";
  const auto scale = static_cast<int32_t>(BigEndian(b.first(4)));
  bool neg = false;
  const std::string s = Magnitude(b.subspan(4), neg);
  const std::string sign = neg ? "-" : "";
  const auto n = static_cast<int64_t>(s.size());
  if (scale == 0) return sign + s;
  // Plain notation when the point falls before or inside the digits: 12 at scale 2 is 0.12, and
  // 12345 at scale 2 is 123.45.
  if (scale > 0 && scale == n) return sign + "0." + s;
  if (scale > 0 && scale < n) {
    const auto k = static_cast<size_t>(n - scale);
    return sign + s.substr(0, k) + "." + s.substr(k);
  }
  // Other scales use an exponent: 5 at scale 3 is 5E-3, at scale -2 it is 5E2. Widened before
  // negating, since the lowest int32 has no positive counterpart.
  return core::Sprintf("%sE%d", sign + s, -static_cast<int64_t>(scale));
}

std::string build(fieldType t, std::optional<ByteView> value) {
  if (!value) return "null";
  const ByteView v = *value;
  // A case that breaks has met a length its type does not allow, and ends at the marker after the
  // switch.
  switch (t) {
    case 0x0000:
      return core::Sprintf("<!custom len=%d>", v.size());
    case 0x0001:
    case 0x000A:
    case 0x000D:
      return escapeString(AsText(v));
    case 0x0002:
    case 0x0005:
    case 0x0009:
    case 0x0012:
    case 0x0013:
    case 0x0014: {
      std::string s = decodeInteger(v, false);
      return s.empty() ? Marker(t, v.size()) : s;
    }
    case 0x0003:
      if (v.empty()) return "''";
      // 49 bytes make exactly 100 characters and stay whole. From 50 on, the first 48 and the two
      // dots make 100 as well.
      if (2 * v.size() + 2 <= 100) return "0x" + Hex(v);
      return "0x" + Hex(v.first(48)) + "..";
    case 0x0004:
      if (v.size() != 1) break;
      return v[0] == 0 ? "false" : "true";
    case 0x0006:
      if (v.size() < 4 || v.size() > kMaxBigNumberLen) break;
      return decodeDecimal(v);
    case 0x0007:
      if (v.size() != 8) break;
      return FormatNumber(std::bit_cast<double>(BigEndian(v)));
    case 0x0008:
      if (v.size() != 4) break;
      return FormatNumber(std::bit_cast<float>(static_cast<uint32_t>(BigEndian(v))));
    case 0x000B:
      if (v.size() != 8) break;
      return Timestamp(static_cast<int64_t>(BigEndian(v)));
    case 0x000C:
    case 0x000F:
      if (v.size() != 16) break;
      return Hex(v.first(4)) + "-" + Hex(v.subspan(4, 2)) + "-" + Hex(v.subspan(6, 2)) + "-" + Hex(v.subspan(8, 2)) +
             "-" + Hex(v.subspan(10, 6));
    case 0x000E:
      if (v.size() > kMaxBigNumberLen) break;
      return decodeInteger(v, true);
    case 0x0010:
      if (v.size() != 4 && v.size() != 16) break;
      return Inet(v);
    case 0x0011: {
      if (v.empty()) return "0";
      if (v.size() != 4) break;
      // Dates are unsigned with 2^31 standing for 1970-01-01, so 80 00 00 00 gives day 0.
      const int64_t days = static_cast<int64_t>(BigEndian(v)) - (int64_t{1} << 31);
      int64_t y;
      unsigned m, d;
      CivilFromDays(days, y, m, d);
      return core::Sprintf("'%04d-%02d-%02d'", y, m, d);
    }
    case 0x0020:
      // Collections, user types and tuples are named only; their elements are not decoded.
      return "list<!>";
    case 0x0021:
      return "map<!,!>";
    case 0x0022:
      return "set<!>";
    case 0x0030:
      return "udt<!>";
    case 0x0031:
      return "tuple<!>";
    default:
      break;
  }
  return Marker(t, v.size());
}

namespace {

void AppendHex(ByteView b, std::string& out) {
  static const char kDigits[] = "0123456789abcdef";
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

template <class I>
void AppendInt(I v, std::string& out) {
  // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendMarker(fieldType t, size_t len, std::string& out) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "<!type=%02x len=%zu>", static_cast<unsigned>(t), len);
  out.append(buf, static_cast<size_t>(n));
}

// decodeInteger without any length allowed, appended; false for other lengths.
bool AppendInteger(ByteView b, std::string& out) {
  switch (b.size()) {
    case 0:
      out.push_back('0');
      return true;
    case 1:
      AppendInt(static_cast<int>(static_cast<int8_t>(b[0])), out);
      return true;
    case 2:
      AppendInt(static_cast<int>(static_cast<int16_t>(BigEndian(b))), out);
      return true;
    case 3: {
      int32_t v = static_cast<int32_t>(BigEndian(b));
      if (v & 0x800000) v -= 0x1000000;
      AppendInt(v, out);
      return true;
    }
    case 4:
      AppendInt(static_cast<int32_t>(BigEndian(b)), out);
      return true;
    case 8:
      AppendInt(static_cast<int64_t>(BigEndian(b)), out);
      return true;
    default:
      return false;
  }
}

// Timestamp appended.
void AppendTimestamp(int64_t ms, std::string& out) {
  // -1 ms gives day -1 and rest 86399999, which prints as '1969-12-31T23:59:59.999Z'.
  const int64_t days = FloorDiv(ms, 86400000);
  const int64_t rest = MsOfDay(ms, days);
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  const int64_t secs = rest / 1000;
  const int64_t frac = rest % 1000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "'%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  out.append(buf, static_cast<size_t>(n));
  if (frac != 0) {
    // Trailing zeros are dropped: 120 ms prints as .12 and 5 ms as .005. The loop ends because
    // frac is not 0, so one digit differs from '0'.
    char f[4] = {char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10), 0};
    size_t len = 3;
    while (f[len - 1] == '0') --len;
    out.push_back('.');
    out.append(f, len);
  }
  out.append("Z'");
}

// Writers at a position with the room checked by the caller.
char* PutHex(ByteView b, char* p) {
  static const char kDigits[] = "0123456789abcdef";
  for (uint8_t c : b) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
  return p;
}

char* PutText(std::string_view t, char* p) {
  std::memcpy(p, t.data(), t.size());
  return p + t.size();
}

// n (below 10^digits) as exactly `digits` digits.
char* PutDigits(uint64_t n, int digits, char* p) {
  // Filled from the right with leading zeros: 7 in two digits is 07. Higher digits that do not fit
  // are lost, hence the bound on n.
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = char('0' + n % 10);
    n /= 10;
  }
  return p + digits;
}

template <class I>
char* PutInt(I v, char* p, char* end) {
  // The error of to_chars is not looked at: buildFast asks for 24 bytes before it calls this.
  return std::to_chars(p, end, v).ptr;
}

}  // namespace

// On true the text stands before the new p, without a terminator. On false nothing was written and
// p has not moved: too little room, a length that does not fit, or a type left to the other two
// functions, such as floats, decimals, varints and inet.
bool buildFast(fieldType t, std::optional<ByteView> value, char*& p, char* end) {
  const auto room = static_cast<size_t>(end - p);
  if (!value) {
    if (room < 4) return false;
    p = PutText("null", p);
    return true;
  }
  const ByteView v = *value;
  switch (t) {
    case 0x0001:
    case 0x000A:
    case 0x000D: {
      std::string_view text = AsText(v);
      const bool cut_ = text.size() + 2 > 100;
      if (cut_) {
        size_t cut = 96;
        while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
      }
      // The worst case: every byte escaped, two quotes and two dots. This can refuse a text that
      // would have fitted.
      if (room < 2 * text.size() + 4) return false;
      char* q = p;
      *q++ = '\'';
      for (char c : text) {
        if (c == '\\' || c == '\'') *q++ = '\\';
        *q++ = c;
      }
      if (cut_) q = PutText("..", q);
      *q++ = '\'';
      p = q;
      return true;
    }
    case 0x0002:
    case 0x0005:
    case 0x0009:
    case 0x0012:
    case 0x0013:
    case 0x0014:
      if (room < 24) return false;
      switch (v.size()) {
        case 0:
          *p++ = '0';
          return true;
        case 1:
          p = PutInt(static_cast<int>(static_cast<int8_t>(v[0])), p, end);
          return true;
        case 2:
          p = PutInt(static_cast<int>(static_cast<int16_t>(BigEndian(v))), p, end);
          return true;
        case 3: {
          int32_t x = static_cast<int32_t>(BigEndian(v));
          if (x & 0x800000) x -= 0x1000000;
          p = PutInt(x, p, end);
          return true;
        }
        case 4:
          p = PutInt(static_cast<int32_t>(BigEndian(v)), p, end);
          return true;
        case 8:
          p = PutInt(static_cast<int64_t>(BigEndian(v)), p, end);
          return true;
        default:
          return false;
      }
    case 0x0003:
      // Covers the longest form, 100 characters, and is asked for even when the blob is short.
      if (room < 102) return false;
      if (v.empty()) {
        p = PutText("''", p);
      } else if (2 * v.size() + 2 <= 100) {
        p = PutHex(v, PutText("0x", p));
      } else {
        p = PutText("..", PutHex(v.first(48), PutText("0x", p)));
      }
      return true;
    case 0x0004:
      if (v.size() != 1 || room < 5) return false;
      p = PutText(v[0] == 0 ? "false" : "true", p);
      return true;
    case 0x000B: {
      if (v.size() != 8 || room < 32) return false;
      const auto ms = static_cast<int64_t>(BigEndian(v));
      const int64_t days = FloorDiv(ms, 86400000);
      const int64_t rest = MsOfDay(ms, days);
      int64_t y;
      unsigned mo, d;
      CivilFromDays(days, y, mo, d);
      // PutDigits has four places for the year. buildInto and build print years outside them.
      if (y < 0 || y > 9999) return false;
      const int64_t secs = rest / 1000;
      const int64_t frac = rest % 1000;
      char* q = p;
      *q++ = '\'';
      q = PutDigits(uint64_t(y), 4, q);
      *q++ = '-';
      q = PutDigits(mo, 2, q);
      *q++ = '-';
      q = PutDigits(d, 2, q);
      *q++ = 'T';
      q = PutDigits(uint64_t(secs / 3600), 2, q);
      *q++ = ':';
      q = PutDigits(uint64_t(secs / 60 % 60), 2, q);
      *q++ = ':';
      q = PutDigits(uint64_t(secs % 60), 2, q);
      if (frac != 0) {
        char f[3] = {char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10)};
        size_t len = 3;
        while (f[len - 1] == '0') --len;
        *q++ = '.';
        q = PutText(std::string_view(f, len), q);
      }
      p = PutText("Z'", q);
      return true;
    }
    case 0x000C:
    case 0x000F: {
      // 32 hex digits and 4 dashes.
      if (v.size() != 16 || room < 36) return false;
      char* q = PutHex(v.first(4), p);
      *q++ = '-';
      q = PutHex(v.subspan(4, 2), q);
      *q++ = '-';
      q = PutHex(v.subspan(6, 2), q);
      *q++ = '-';
      q = PutHex(v.subspan(8, 2), q);
      *q++ = '-';
      p = PutHex(v.subspan(10, 6), q);
      return true;
    }
    case 0x0011: {
      if (room < 12) return false;
      if (v.empty()) {
        *p++ = '0';
        return true;
      }
      if (v.size() != 4) return false;
      const int64_t days = static_cast<int64_t>(BigEndian(v)) - (int64_t{1} << 31);
      int64_t y;
      unsigned m, d;
      CivilFromDays(days, y, m, d);
      if (y < 0 || y > 9999) return false;
      char* q = p;
      *q++ = '\'';
      q = PutDigits(uint64_t(y), 4, q);
      *q++ = '-';
      q = PutDigits(m, 2, q);
      *q++ = '-';
      q = PutDigits(d, 2, q);
      *q++ = '\'';
      p = q;
      return true;
    }
    default:
      return false;
  }
}

// Gives the text of build, but the types handled here are appended without a temporary string.
void buildInto(fieldType t, std::optional<ByteView> value, std::string& out) {
  if (!value) {
    out.append("null");
    return;
  }
  const ByteView v = *value;
  switch (t) {
    case 0x0001:
    case 0x000A:
    case 0x000D:
      AppendEscaped(AsText(v), out);
      return;
    case 0x0002:
    case 0x0005:
    case 0x0009:
    case 0x0012:
    case 0x0013:
    case 0x0014:
      // AppendInteger appends nothing when it returns false, so the marker stands alone.
      if (!AppendInteger(v, out)) AppendMarker(t, v.size(), out);
      return;
    case 0x0003:
      if (v.empty()) {
        out.append("''");
      } else if (2 * v.size() + 2 <= 100) {
        out.append("0x");
        AppendHex(v, out);
      } else {
        out.append("0x");
        AppendHex(v.first(48), out);
        out.append("..");
      }
      return;
    case 0x0004:
      if (v.size() != 1) break;
      out.append(v[0] == 0 ? "false" : "true");
      return;
    case 0x000B:
      if (v.size() != 8) break;
      AppendTimestamp(static_cast<int64_t>(BigEndian(v)), out);
      return;
    case 0x000C:
    case 0x000F:
      if (v.size() != 16) break;
      AppendHex(v.first(4), out);
      out.push_back('-');
      AppendHex(v.subspan(4, 2), out);
      out.push_back('-');
      AppendHex(v.subspan(6, 2), out);
      out.push_back('-');
      AppendHex(v.subspan(8, 2), out);
      out.push_back('-');
      AppendHex(v.subspan(10, 6), out);
      return;
    case 0x0011: {
      if (v.empty()) {
        out.push_back('0');
        return;
      }
      if (v.size() != 4) break;
      const int64_t days = static_cast<int64_t>(BigEndian(v)) - (int64_t{1} << 31);
      int64_t y;
      unsigned m, d;
      CivilFromDays(days, y, m, d);
      char buf[48];
      const int n = std::snprintf(buf, sizeof buf, "'%04lld-%02u-%02u'", static_cast<long long>(y), m, d);
      out.append(buf, static_cast<size_t>(n));
      return;
    }
    default:
      break;
  }
  // Reached by types not handled above and by lengths that do not fit. No case appends before it
  // breaks, so out gains only what build returns, a marker for a bad length.
  out.append(build(t, value));
}

}  // namespace qz::cstar
