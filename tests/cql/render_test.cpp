/*
 * Pins the text that build gives for a type id and raw value bytes, then uses build as the
 * reference for two other writers. buildInto must append the same text after whatever the string
 * already holds. buildFast writes between two pointers and may decline; on success it moves the
 * first pointer past the text, and on refusal it leaves that pointer alone. A change to the format
 * therefore has to be made in all three alike, or the comparison tests fail.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "cql/render.h"

namespace qz::cstar {
namespace {

using Bytes = std::vector<uint8_t>;

// Lays out the low n bytes of v, highest first: BE(1500, 8) ends in 05 DC, and BE(12345, 2) is 30
// 39. n must not pass 8, since a shift by 64 or more is undefined.
Bytes BE(uint64_t v, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The bit pattern is taken as it stands, so NaN and the infinities reach the renderer unchanged.
Bytes Dbl(double d) { return BE(std::bit_cast<uint64_t>(d), 8); }
Bytes Flt(float f) { return BE(std::bit_cast<uint32_t>(f), 4); }
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// A decimal is a 4-byte signed scale followed by the unscaled integer. The cast keeps a negative
// scale in two's complement: Dec(-2, {5}) is FF FF FF FE 05, which means 5 * 10^2 and renders as
// 5E2.
Bytes Dec(int32_t scale, const Bytes& unscaled) { return Cat(BE(static_cast<uint32_t>(scale), 4), unscaled); }

struct Case {
  fieldType type;
  Bytes value;
  std::string want;
};

// A length that does not suit the type gives a marker with the id in hex and the length, rather
// than an error. Several rows sit on either side of a limit: varints are taken up to 64 bytes,
// blobs print whole up to 49 bytes and are cut to 48 from 50 on, and doubles change to exponent
// form between 123456 and 1000000 and between 0.0001 and 0.00001.
TEST(RenderTest, ValuesByType) {
  // Some results worked out: the varint 01 followed by eight zero bytes is 2^64, and 80 followed
  // by eight zero bytes is -2^71. A decimal with a scale but no unscaled bytes is 0 whatever the
  // scale. Dates count days from 0x80000000 as 1970-01-01, so 0x7FFFFFFF is the day before. In
  // IPv6 text the first of two equally long zero runs becomes "::", a single zero group stays "0",
  // and an IPv4-mapped address prints as plain IPv4.
  const std::vector<Case> cases = {
      // Integers: width follows the length, not the type.
      {0x0009, {}, "0"},
      {0x0009, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {0x0009, {0x80, 0x00, 0x00}, "-8388608"},
      {0x0014, {0x80}, "-128"},
      {0x0013, {0x7F, 0xFF}, "32767"},
      {0x0009, BE(0x8000000000000000ull, 8), "-9223372036854775808"},
      {0x0002, BE(1, 5), "<!type=02 len=5>"},
      {0x0012, BE(1500, 8), "1500"},
      // Varint of any length.
      {0x000E, {0x00, 0xFF}, "255"},
      {0x000E, {0xFF, 0x00}, "-256"},
      {0x000E, {}, "0"},
      {0x000E, Cat({0x01}, Bytes(8, 0)), "18446744073709551616"},
      {0x000E, Cat({0x80}, Bytes(8, 0)), "-2361183241434822606848"},
      {0x000E, Bytes(64, 0xFF), "-1"},
      {0x000E, Bytes(65, 0x01), "<!type=0e len=65>"},
      // Decimal.
      {0x0006, Dec(2, BE(12345, 2)), "123.45"},
      {0x0006, Dec(1, {5}), "0.5"},
      {0x0006, Dec(3, {5}), "5E-3"},
      {0x0006, Dec(-2, {5}), "5E2"},
      {0x0006, Dec(1, {0xFB}), "-0.5"},
      {0x0006, Dec(2, BE(static_cast<uint16_t>(-12345), 2)), "-123.45"},
      {0x0006, Dec(0, {42}), "42"},
      {0x0006, BE(7, 4), "0"},
      {0x0006, {1, 2, 3}, "<!type=06 len=3>"},
      {0x0006, Dec(1, Bytes(61, 1)), "<!type=06 len=65>"},
      // Floats.
      {0x0007, Dbl(1.0), "1"},
      {0x0007, Dbl(1000000.0), "1e+06"},
      {0x0007, Dbl(1234567.0), "1.234567e+06"},
      {0x0007, Dbl(123456.0), "123456"},
      {0x0007, Dbl(0.0001), "0.0001"},
      {0x0007, Dbl(0.00001), "1e-05"},
      {0x0007, Dbl(-2.5), "-2.5"},
      {0x0007, Dbl(1e300), "1e+300"},
      {0x0007, Dbl(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {0x0007, Dbl(std::numeric_limits<double>::infinity()), "+Inf"},
      {0x0007, Dbl(-std::numeric_limits<double>::infinity()), "-Inf"},
      {0x0008, Flt(0.1f), "0.1"},
      {0x0008, Flt(-std::numeric_limits<float>::infinity()), "-Inf"},
      {0x0007, Flt(0.1f), "<!type=07 len=4>"},
      // Timestamps, dates.
      {0x000B, BE(1500, 8), "'1970-01-01T00:00:01.5Z'"},
      {0x000B, BE(0, 8), "'1970-01-01T00:00:00Z'"},
      {0x000B, BE(static_cast<uint64_t>(-1), 8), "'1969-12-31T23:59:59.999Z'"},
      {0x000B, BE(951782400123ull, 8), "'2000-02-29T00:00:00.123Z'"},
      // The extremes: the day's milliseconds come out right though days * 86400000 overflows.
      {0x000B, BE(0x8000000000000000ull, 8), "'-292275055-05-16T16:47:04.192Z'"},
      {0x000B, BE(0x7FFFFFFFFFFFFFFFull, 8), "'292278994-08-17T07:12:55.807Z'"},
      {0x000B, BE(1, 4), "<!type=0b len=4>"},
      {0x0011, BE(0x80000000u, 4), "'1970-01-01'"},
      {0x0011, BE(0x80000001u, 4), "'1970-01-02'"},
      {0x0011, BE(0x7FFFFFFFu, 4), "'1969-12-31'"},
      {0x0011, {}, "0"},
      {0x0011, {1, 2}, "<!type=11 len=2>"},
      // UUIDs, inet.
      {0x000C, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
       "12345678-9abc-def0-0123-456789abcdef"},
      {0x000F, Bytes(16, 0), "00000000-0000-0000-0000-000000000000"},
      {0x000C, Bytes(15, 0), "<!type=0c len=15>"},
      {0x0010, {127, 0, 0, 1}, "'127.0.0.1'"},
      {0x0010, Cat(Bytes(15, 0), {1}), "'::1'"},
      {0x0010, Cat(Bytes(10, 0), {0xff, 0xff, 10, 1, 2, 3}), "'10.1.2.3'"},
      {0x0010, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "'2001:db8::1:0:0:1'"},
      {0x0010, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "'2001:db8:0:1:1:1:1:1'"},
      {0x0010, Bytes(16, 0), "'::'"},
      {0x0010, {1, 2, 3}, "<!type=10 len=3>"},
      // Blobs, booleans, text.
      {0x0003, {}, "''"},
      {0x0003, {0x00, 0xAB}, "0x00ab"},
      {0x0003, Bytes(49, 0xAB), "0x" + Repeat("ab", 49)},
      {0x0003, Bytes(50, 0xCD), "0x" + Repeat("cd", 48) + ".."},
      {0x0004, {0}, "false"},
      {0x0004, {2}, "true"},
      {0x0004, {0, 0}, "<!type=04 len=2>"},
      {0x000D, Str("abc"), "'abc'"},
      {0x0001, Str("it's"), "'it\\'s'"},
      {0x000A, Str("a\\b"), "'a\\\\b'"},
      {0x000D, {}, "''"},
      // Collections and others.
      {0x0000, {1, 2, 3}, "<!custom len=3>"},
      {0x0020, {1}, "list<!>"},
      {0x0021, {1}, "map<!,!>"},
      {0x0022, {1}, "set<!>"},
      {0x0030, {1}, "udt<!>"},
      {0x0031, {1}, "tuple<!>"},
      {0x0015, {1, 2}, "<!type=15 len=2>"},
      {0x0100, {}, "<!type=100 len=0>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " len " << c.value.size());
    EXPECT_EQ(build(c.type, ByteView(c.value)), c.want);
  }
}

// A missing value differs from an empty one: type 0x0009 with no bytes renders as 0, but without a
// value as null.
TEST(RenderTest, NullWhateverTheType) {
  for (fieldType t : {0x0000, 0x0001, 0x0003, 0x0009, 0x000E, 0x0011, 0x0020, 0x0015}) {
    EXPECT_EQ(build(static_cast<fieldType>(t), std::nullopt), "null") << t;
  }
}

TEST(RenderTest, StringCuts) {
  // The limit is 100 characters with the quotes: 98 + 2 just fits. At 99 the text is cut to 96, so
  // that 96 + 2 dots + 2 quotes is 100 again.
  EXPECT_EQ(escapeString(std::string(98, 'x')), "'" + std::string(98, 'x') + "'");
  EXPECT_EQ(escapeString(std::string(99, 'x')), "'" + std::string(96, 'x') + "..'");
  // Escaping happens after the cut, so the result may pass 100 bytes.
  EXPECT_EQ(escapeString(std::string(98, '\'')).size(), 2u + 2 * 98);
  // The cut counts source bytes: 96 backslashes are kept and each is then doubled, giving 192.
  EXPECT_EQ(escapeString(std::string(120, '\\')), "'" + std::string(192, '\\') + "..'");
  // A cut never splits a UTF-8 character: "é" is 2 bytes, so 95 + 2 straddles byte 96.
  const std::string accented = std::string(95, 'a') + std::string(10, 'e').replace(0, 10, "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(escapeString(accented), "'" + std::string(95, 'a') + "..'");
  // The three bytes of the euro sign sit at offsets 94 to 96, so the cut at 96 would leave its
  // last byte behind; the whole character is dropped.
  const std::string euro = std::string(94, 'a') + "\xE2\x82\xAC" + std::string(10, 'b');
  EXPECT_EQ(escapeString(euro), "'" + std::string(94, 'a') + "..'");
  // One byte earlier the sign fills offsets 93 to 95 and ends exactly at the cut, so it is kept.
  const std::string fits = std::string(93, 'a') + "\xE2\x82\xAC" + std::string(10, 'b');
  EXPECT_EQ(escapeString(fits), "'" + std::string(93, 'a') + "\xE2\x82\xAC..'");
}

TEST(RenderTest, IntegerDecoders) {
  const Bytes five = {0, 0, 0, 0, 5};
  // Five bytes is not a fixed integer width. With false the result is an empty string, while true
  // lets the bytes be read as an integer of any length.
  EXPECT_EQ(decodeInteger(five, false), "");
  EXPECT_EQ(decodeInteger(five, true), "5");
  EXPECT_EQ(decodeBigint({}), "0");
  const Bytes minus = {0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(decodeBigint(minus), "-2");
}

}  // namespace
}  // namespace qz::cstar

namespace qz::cstar {
namespace {

// The appending form gives exactly what build gives, for every type id, many lengths and
// random bytes (quotes, backslashes and UTF-8 continuation bytes included), after any prefix.
TEST(BuildInto, AppendsExactlyWhatBuildGives) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(20260);
  const char special[] = {'\'', '\\', 'a', char(0xC3), char(0xA9), char(0x80), ' ', '\0'};
  std::vector<fieldType> types;
  for (fieldType t = 0; t <= 0x0022; ++t) types.push_back(t);
  for (fieldType t : {0x0030, 0x0031, 0x00FF, 0xFFFF}) types.push_back(t);
  // The lengths surround the points where rendering changes: the fixed widths 4, 8 and 16, the
  // blob cut after 49 and the string cut after 98.
  const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 47, 48, 49, 50, 95, 96, 97, 98, 99, 100, 200};
  size_t checked = 0;
  size_t fast = 0;
  for (fieldType t : types) {
    std::string out = "x = ";
    buildInto(t, std::nullopt, out);
    EXPECT_EQ(out, "x = null") << t;
    for (size_t len : lengths) {
      for (int round = 0; round < 12; ++round) {
        std::vector<uint8_t> v(len);
        for (auto& b : v) {
          // Every third round draws from the special bytes alone, as uniform random bytes would
          // seldom place a quote, backslash or broken UTF-8 sequence right at a cut.
          b = round % 3 == 0 ? uint8_t(special[rng() % sizeof special]) : uint8_t(rng());
        }
        // The top bit of the first byte is the sign of an integer and the half of the range a date
        // lies in; rounds 1 and 2 force it each way.
        if (round == 1 && len > 0) v[0] |= 0x80;  // negative numbers, late dates
        if (round == 2 && len > 0) v[0] &= 0x7F;
        std::string got = "p ";
        buildInto(t, ByteView(v), got);
        ASSERT_EQ(got, "p " + build(t, ByteView(v))) << "type " << t << " len " << len << " round " << round;
        ++checked;
        // The in-place writer: the same text when it takes the value; nothing when short of room.
        char buf[256];
        char* p = buf;
        if (buildFast(t, ByteView(v), p, buf + sizeof buf)) {
          ASSERT_EQ(std::string(buf, p), build(t, ByteView(v))) << "type " << t << " len " << len << " round " << round;
          ++fast;
          char* q = buf;
          // need is the exact size of the text just written. With room for one byte less the
          // writer must decline and leave q unmoved, so a partly written value is never taken for
          // a whole one.
          const size_t need = static_cast<size_t>(p - buf);
          EXPECT_FALSE(buildFast(t, ByteView(v), q, buf + need - 1)) << "type " << t << " len " << len;
          EXPECT_EQ(q, buf);
        }
      }
    }
  }
  EXPECT_GT(checked, 9000u);
  // buildFast is free to decline, so without this floor a writer that refused everything would
  // pass the test.
  EXPECT_GT(fast, 1000u);
}

// Time stamps and dates around the years the in-place writer takes (0 to 9999) and beyond,
// fractions included: the same text as build, or declined.
TEST(BuildInto, InPlaceTimesMatchBuild) {
  // The mean Gregorian year, 365.2425 days, in milliseconds.
  const int64_t msPerYear = 31556952000LL;
  // -62167219200000 is the first millisecond of year 0 and 253402300799999 the last of year 9999.
  // Each stands beside the neighbour that falls outside, where an error of one in the range check
  // would show.
  std::vector<int64_t> stamps = {0, 1, -1, 999, 1000, 1700000000123LL, -62167219200000LL, -62167219200001LL,
                                 253402300799999LL, 253402300800000LL, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max()};
  // Steps of 997 years reach from before year 0 to past 9999; y * 7919 shifts the time of day and
  // the fraction, so the stamps are not all round.
  for (int64_t y = -3; y <= 12000; y += 997) stamps.push_back((y - 1970) * msPerYear + y * 7919);
  size_t taken = 0;
  for (int64_t ms : stamps) {
    const Bytes v = BE(static_cast<uint64_t>(ms), 8);
    char buf[64];
    char* p = buf;
    if (buildFast(0x000B, ByteView(v), p, buf + sizeof buf)) {
      EXPECT_EQ(std::string(buf, p), build(0x000B, ByteView(v))) << ms;
      ++taken;
    } else {
      EXPECT_EQ(p, buf);
    }
  }
  // The same edges in days around the 2^31 offset: 719528 days before 1970-01-01 is 0000-01-01,
  // and 2932896 days after it is 9999-12-31. The next day outwards on each side is out of range.
  for (int64_t days : {int64_t{0}, int64_t{1} << 31, (int64_t{1} << 31) - 719528, (int64_t{1} << 31) - 719529,
                       (int64_t{1} << 31) + 2932896, (int64_t{1} << 31) + 2932897, (int64_t{1} << 32) - 1}) {
    const Bytes v = BE(static_cast<uint64_t>(days), 4);
    char buf[64];
    char* p = buf;
    if (buildFast(0x0011, ByteView(v), p, buf + sizeof buf)) {
      EXPECT_EQ(std::string(buf, p), build(0x0011, ByteView(v))) << days;
      ++taken;
    } else {
      EXPECT_EQ(p, buf);
    }
  }
  EXPECT_GT(taken, 12u);
}

}  // namespace
}  // namespace qz::cstar
