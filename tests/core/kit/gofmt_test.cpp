/*
 * Pins the exact text that the Go-style formatting helpers produce, and the values and error texts
 * of the matching parsers for durations, integers, floats and booleans. Nearly all of it is table
 * driven: a row holds an input and the expected output, and a loop compares the two as text or as
 * a number. Formatters hand back a plain string, while parsers hand back a result that holds
 * either a value or an error, so their loops test ok() before reading either one. The tests share
 * no state, so they can run in any order.
 */
#include "core/kit/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace qz::core {
namespace {

using namespace std::chrono_literals;

// An operand that is no string but can describe itself through String(). "%v" prints that text,
// yet Sprint still treats it as a non-string and puts a blank between two of them.
struct Stringy {
  std::string String() const { return "S"; }
};

// A bad call does not fail, it shows up in the output: a missing operand, a surplus one, a wrong
// type and a lone "%" at the end each have their own "%!" text. Width and precision count
// characters, not bytes: "\xC2\xB5s" is three bytes but two characters, so "%5s" adds three blanks
// and "%.1s" keeps both bytes of the first character. A negative "*" width pads on the right, as
// the "-" flag does.
TEST(Sprintf, VerbsTable) {
  std::vector<std::string> list{"a", "b"};
  // An empty list still prints its brackets, "[]", whereas the empty optional below prints as
  // "<nil>".
  std::vector<int> empty;
  std::optional<int> none;
  // The got strings are computed while the array is built, so all the Sprintf calls have run
  // before the first comparison.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v %d %s", 42, -7, "x"), "42 -7 x"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("%q", list), "[\"a\" \"b\"]"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", Ok()), "<nil>"},
      {Sprintf("%s", Ok()), "%!s(<nil>)"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", Duration(90s)), "1m30s"},
      {Sprintf("%v", Duration(100ms)), "100ms"},
      {Sprintf("%v", Duration(22500ms)), "22.5s"},
      {Sprintf("%v", Duration(0)), "0s"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%016x", uint64_t{0x900150983cd24fb0}), "900150983cd24fb0"},
      {Sprintf("%05d|%-5d|%5d", 42, 42, 42), "00042|42   |   42"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {Sprintf("%.2f %8.3f %e", 3.14159, 2.5, 1234.5), "3.14    2.500 1.234500e+03"},
      {Sprintf("%g %g", 1e21, 0.0001), "1e+21 0.0001"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v %v", 123456.0, 0.5), "123456 0.5"},
      {Sprintf("%v", 1e-5), "1e-05"},
      {Sprintf("%.3s|%5s|%-5s|", "abcdef", "ab", "ab"), "abc|   ab|ab   |"},
      {Sprintf("%5s|%.1s", "\xC2\xB5s", "\xC2\xB5s"), "   \xC2\xB5s|\xC2\xB5"},
      {Sprintf("%*d|%-*d", 4, 7, 3, 7), "   7|7  "},
      {Sprintf("%*d", -3, 7), "7  "},
      {Sprintf("%d %%", 5), "5 %"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int32=2)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int32=5)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%v", Stringy{}), "S"},
      {Sprintf("%#v %#v", "a\"b", uint64_t{255}), "\"a\\\"b\" 0xff"},
      {Sprintf("%T %T", 1.5, "s"), "float64 string"},
      {Sprintf("%c", 0x263A), "\xE2\x98\xBA"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Sprint puts a blank between two operands only when neither is a string; Sprintln puts one
// between all operands and ends with a newline.
TEST(Sprint, OperandJoining) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  // Of the three gaps here only the one between 1 and 2 has no string beside it, so it alone gets
  // a blank.
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(Error("e"), 3), "e 3");  // an error is not a string: blank
  EXPECT_EQ(Sprint(Stringy{}, Stringy{}), "S S");
  EXPECT_EQ(Sprintln("a", 5), "a 5\n");
  EXPECT_EQ(Sprintln(), "\n");
  EXPECT_EQ(Sprintln("sent", "heap", "profile"), "sent heap profile\n");
}

TEST(Quote, GoEscapes) {
  struct {
    // A std::string rather than a char pointer, because one row starts with a NUL byte and needs
    // its length of 3 given explicitly.
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},              // invalid UTF-8
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},  // printable UTF-8 kept
      {"\xC2\xA0", "\"\\u00a0\""},        // no-break space is not printable
      {"\xC2\x85", "\"\\u0085\""},        // C1 control
      {"\xE2\x80\x8B", "\"\\u200b\""},    // zero-width space
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate half: invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The digits are the fewest that read back as the same double. The exponent form starts at a
// decimal exponent of 6 or below -4: 999999 and 0.0001 stay plain, 1000000 and 0.00001 become
// "1e+06" and "1e-05". The exponent has at least two digits, and negative zero keeps its sign.
TEST(FormatFloat, ShortestRoundTripWithGoExponentRule) {
  struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
  EXPECT_EQ(FormatFloatFmt(2.0 / 3, 'f', 2), "0.67");
  EXPECT_EQ(FormatFloatFmt(1234.5678, 'e', 3), "1.235e+03");
  // Precision -1 asks for as many digits as the value needs. With 'f' that never switches to an
  // exponent, so 1e21 below is written out with all its zeros.
  EXPECT_EQ(FormatFloatFmt(0.5, 'f', -1), "0.5");
  EXPECT_EQ(FormatFloatFmt(1e21, 'f', -1), "1000000000000000000000");
}

// Below one second a single unit with a fraction is used, so 1500 ns is "1.5\xC2\xB5s". From one
// second on the text is split into hours, minutes and seconds, and the smaller units stay even
// when zero: "1h0m0s". The smallest int64 has no positive counterpart, so its row catches code
// that simply negates the value first.
TEST(Duration, FormatTable) {
  struct {
    Duration in;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(999), "999ns"},
      {Duration(1500), "1.5\xC2\xB5s"},
      {Duration(1000000), "1ms"},
      {Duration(1500000), "1.5ms"},
      {1s, "1s"},
      {Duration(22500ms), "22.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {Duration(1h + 2min + 3500ms), "1h2m3.5s"},
      {Duration(-100ms), "-100ms"},
      {Duration(-90s), "-1m30s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.want;
}

// Accepts a sign, a fraction with digits on either side of the point, and several units added up.
// The long row of threes falls just short of a third of an hour, yet must give the full
// 1200000000000 ns.
TEST(Duration, ParseTable) {
  struct {
    const char* in;
    int64_t want;
  } ok[] = {
      {"0", 0},
      {"-0", 0},
      {"5s", 5000000000},
      {"+5s", 5000000000},
      {"-5s", -5000000000},
      {"1.5h", 5400000000000},
      {"1h30m", 5400000000000},
      {"100ms", 100000000},
      {"10us", 10000},
      {"10\xC2\xB5s", 10000},  // micro sign
      {"10\xCE\xBCs", 10000},  // Greek mu
      {"7ns", 7},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1.000000001s", 1000000001},
      {"0.3333333333333333333h", 1200000000000},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    // Stops the test here on failure, since the next line reads the value, which a failed result
    // does not have.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->count(), c.want) << c.in;
  }
  // A number without a unit and an unknown unit have their own messages; other bad input, overflow
  // included, is an "invalid duration". The limit depends on the sign: 2562047h47m16.854775808s is
  // refused here but accepted with a minus above.
  struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

// Base 0 takes the base from the prefix, so "017" is octal 15 and "-0x10" is -16. Underscores are
// accepted only with base 0.
TEST(ParseInt, StrictGoRules) {
  struct {
    const char* in;
    // The bit size narrows the accepted range, not the result type: 8 bits allow -128 to 127,
    // still returned as int64_t.
    int base, bits;
    int64_t want;
  } ok[] = {
      {"42", 10, 64, 42},   {"-42", 10, 64, -42},  {"+7", 10, 64, 7},         {"0x1f", 0, 64, 31},
      {"0X1F", 0, 64, 31},  {"017", 0, 64, 15},    {"0o17", 0, 64, 15},       {"0b101", 0, 64, 5},
      {"0", 0, 64, 0},      {"-0x10", 0, 64, -16}, {"1_000", 0, 64, 1000},    {"0x_1f", 0, 64, 31},
      {"127", 10, 8, 127},  {"-128", 10, 8, -128}, {"9223372036854775807", 10, 64, INT64_MAX},
      {"-9223372036854775808", 10, 64, INT64_MIN}, {"ff", 16, 64, 255},       {"12", 10, 0, 12},
  };
  for (const auto& c : ok) {
    auto r = ParseInt(c.in, c.base, c.bits);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Malformed text and a number that does not fit give different endings. "08" is a syntax error
  // because its leading 0 selects octal, which has no digit 8. An underscore has to stand between
  // digits or right after a prefix, so a leading, doubled or trailing one is refused.
  struct {
    const char* in;
    int base, bits;
    const char* err;
  } bad[] = {
      {"", 10, 64, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"12a", 10, 64, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"08", 0, 64, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", 0, 64, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"1_000", 10, 64, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"_1", 0, 64, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1__0", 0, 64, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"1_", 0, 64, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"128", 10, 8, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-129", 10, 8, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"9223372036854775808", 10, 64, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-99999999999999999999", 10, 64, "strconv.ParseInt: parsing \"-99999999999999999999\": value out of range"},
      {" 1", 10, 64, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
  };
  for (const auto& c : bad) {
    auto r = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

// Either sign is a syntax error here, even the "+" that ParseInt accepts. The range checks sit on
// the edge: the largest value passes and the next one fails, for 64 and for 32 bits.
TEST(ParseUint, RangeAndSign) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").error().Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("-1").error().Text(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(ParseUint("+1").error().Text(), "strconv.ParseUint: parsing \"+1\": invalid syntax");
  EXPECT_EQ(*ParseUint("0xffffffff", 0, 32), 0xffffffffu);
  EXPECT_FALSE(ParseUint("0x100000000", 0, 32).ok());
}

TEST(ParseFloat, GoSyntax) {
  EXPECT_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_EQ(*ParseFloat("-2e3"), -2000);
  EXPECT_EQ(*ParseFloat("1_000.5"), 1000.5);
  // A hexadecimal float needs a binary exponent: 1 times 2 to the power -2 is 0.25, while "0x1f"
  // without one is refused below.
  EXPECT_EQ(*ParseFloat("0x1p-2"), 0.25);
  EXPECT_TRUE(std::isinf(*ParseFloat("+Inf")));
  // NaN compares unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  for (const char* bad : {"", "1.5x", " 1", "0x1f", "1e", "_1", "abc"})
    EXPECT_FALSE(ParseFloat(bad).ok()) << bad;
  // Too large for a double, which ends near 1.8e308: reported as an error instead of being
  // returned as infinity.
  EXPECT_EQ(ParseFloat("1e400").error().Text(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(*ParseBool("True"), true);
  EXPECT_EQ(*ParseBool("0"), false);
  EXPECT_EQ(ParseBool("yes").error().Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  // Padded with zeros to 16 digits, the full width of a 64-bit number.
  EXPECT_EQ(HexID(0xab), "00000000000000ab");
}

}  // namespace
}  // namespace qz::core
