// Go-style text: printf verbs, operand joining, %q quoting, durations, floats, strict integers.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/error.h"

namespace qz::core {

// One formatting operand, type-erased.
struct FmtArg {
  enum Kind { kInt, kUint, kFloat, kBool, kString, kError, kNil, kDuration, kList, kPointer };
  Kind kind = kNil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;
  std::vector<FmtArg> list;
  const char* type = "";  // Go-ish type name for %T and bad-verb texts
  bool stringKind = false;  // a real string (Go's Sprint puts no blank next to one)
  bool unsignedHex = false;  // %#v prints 0x... (Go's unsigned integers)

  bool IsString() const { return stringKind; }
};

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// A type that formats as another value (e.g. a time stamp as its number of seconds).
template <class T>
concept HasFmtValue = requires(const T& t) { t.FmtValue(); };

template <class T>
concept IterableRange = requires(const T& t) {
  t.begin();
  t.end();
};

template <class T>
FmtArg MakeArg(const T& v);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

template <class T>
FmtArg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::kBool;
    a.b = v;
    a.type = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::kInt;
    a.i = static_cast<unsigned char>(v);
    a.type = "int32";
  } else if constexpr (std::is_enum_v<D>) {
    if constexpr (std::is_signed_v<std::underlying_type_t<D>>) {
      a.kind = FmtArg::kInt;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = FmtArg::kUint;
      a.u = static_cast<uint64_t>(v);
    }
    a.type = "int";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::kInt;
    a.i = v;
    a.type = sizeof(D) == 8 ? "int64" : sizeof(D) == 4 ? "int32" : sizeof(D) == 2 ? "int16" : "int8";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::kUint;
    a.u = v;
    a.unsignedHex = true;
    a.type = sizeof(D) == 8 ? "uint64" : sizeof(D) == 4 ? "uint32" : sizeof(D) == 2 ? "uint16" : "uint8";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::kFloat;
    a.f = static_cast<double>(v);
    a.type = sizeof(D) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<std::remove_cvref_t<T>, const char*> || std::is_same_v<std::remove_cvref_t<T>, char*>) {
    if (v == nullptr) {
      a.kind = FmtArg::kNil;
    } else {
      a.kind = FmtArg::kString;
      a.s = v;
      a.stringKind = true;
    }
    a.type = "string";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::kString;
    a.s = std::string(std::string_view(v));
    a.type = "string";
    a.stringKind = true;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = FmtArg::kError;
    a.s = v.Text();
    a.type = "error";
  } else if constexpr (std::is_same_v<D, Status>) {
    if (v.ok()) {
      a.kind = FmtArg::kNil;
    } else {
      a.kind = FmtArg::kError;
      a.s = v.error().Text();
    }
    a.type = "error";
  } else if constexpr (detail::IsDuration<D>::value) {
    a.kind = FmtArg::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type = "time.Duration";
  } else if constexpr (detail::IsOptional<D>::value) {
    if (!v) {
      a.kind = FmtArg::kNil;
    } else {
      a = MakeArg(*v);
    }
  } else if constexpr (HasFmtValue<D>) {
    a = MakeArg(v.FmtValue());
  } else if constexpr (HasStringMethod<D>) {
    a.kind = FmtArg::kString;
    a.s = v.String();
    a.type = "string";
  } else if constexpr (IterableRange<D>) {
    a.kind = FmtArg::kList;
    for (const auto& e : v) a.list.push_back(MakeArg(e));
    a.type = "[]";
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = v ? FmtArg::kPointer : FmtArg::kNil;
    a.u = reinterpret_cast<uintptr_t>(v);
    a.type = "ptr";
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it a String() method");
  }
  return a;
}

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);
std::string JoinPlain(const std::vector<FmtArg>& args);  // Go fmt.Sprint
std::string JoinLn(const std::vector<FmtArg>& args);     // Go fmt.Sprintln (ends with "\n")
std::string FormatValue(const FmtArg& a);                // %v

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  return FormatArgs(format, std::vector<FmtArg>{MakeArg(a)...});
}
template <class... A>
std::string Sprint(const A&... a) {
  return JoinPlain(std::vector<FmtArg>{MakeArg(a)...});
}
template <class... A>
std::string Sprintln(const A&... a) {
  return JoinLn(std::vector<FmtArg>{MakeArg(a)...});
}

// Go strconv.Quote / %q: double quotes, Go escapes, non-printable and invalid UTF-8 escaped.
std::string Quote(std::string_view s);
// Go %v of a float64: shortest round-trip digits; exponent form ("1e+06") when the decimal
// exponent is below -4 or at least 6 (strconv 'g' with precision -1).
std::string FormatFloat(double f);
// Go strconv.FormatFloat(f, fmt, prec, 64) for fmt in 'e','f','g' (prec -1 = shortest).
std::string FormatFloatFmt(double f, char fmt, int prec);
// Go time.Duration.String: "1h2m3.5s", "100ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);
// Go time.ParseDuration, with Go's error texts ("time: invalid duration \"x\"").
Result<Duration> ParseDuration(std::string_view s);
// Go strconv.ParseInt/ParseUint; base 0 honours "0x", "0o", "0b" and a leading-0 octal;
// bits 8..64. Errors: "strconv.ParseInt: parsing \"x\": invalid syntax" / "value out of range".
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
// Go strconv.ParseFloat(s, 64).
Result<double> ParseFloat(std::string_view s);
// Go strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);
// Go strings.Split: the pieces between every occurrence of a non-empty separator.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep);
// "%016x": a query id as 16 lower-case hexadecimal digits.
std::string HexID(uint64_t id);
// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qz::core
