#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "core/config/config.h"
#include "core/log/log.h"

namespace qz::config {
namespace {

using namespace std::chrono_literals;

// Expects `fn` to raise a Fault with exactly `text`.
template <class F>
void ExpectFault(F fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no fault, wanted: " << text;
  } catch (const core::Fault& f) {
    EXPECT_EQ(f.Text(), text);
  }
}

struct KindCase {
  const char* kind;
  const char* input;
  const char* want;  // printed value after Set, or the error text when `fails`
  bool fails = false;
};

class Kinds {
 public:
  Kinds() {
    fs.BoolVar(&b, "bool", false, "");
    fs.IntVar(&i, "int", 0, "");
    fs.Int64Var(&i64, "int64", 0, "");
    fs.UintVar(&u, "uint", 0, "");
    fs.Uint64Var(&u64, "uint64", 0, "");
    fs.Float64Var(&f, "float64", 0, "");
    fs.StringVar(&s, "string", "", "");
    fs.DurationVar(&d, "duration", 0s, "");
  }
  FlagSet fs{"kinds"};
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  unsigned u = 0;
  uint64_t u64 = 0;
  double f = 0;
  std::string s;
  core::Duration d{};
};

TEST(ConfigValues, ParseAndPrintEveryKind) {
  const KindCase cases[] = {
      {"bool", "1", "true"},  {"bool", "t", "true"},  {"bool", "T", "true"},  {"bool", "TRUE", "true"},
      {"bool", "true", "true"}, {"bool", "True", "true"}, {"bool", "0", "false"}, {"bool", "f", "false"},
      {"bool", "F", "false"}, {"bool", "FALSE", "false"}, {"bool", "false", "false"}, {"bool", "False", "false"},
      {"bool", "yes", "parse error", true}, {"bool", "tRUE", "parse error", true}, {"bool", "", "parse error", true},
      {"int", "0x1F", "31"},  {"int", "0X1f", "31"},  {"int", "017", "15"},   {"int", "-12", "-12"},
      {"int", "+7", "7"},     {"int", "0", "0"},      {"int", "-2147483648", "-2147483648"},
      {"int", "2147483648", "value out of range", true}, {"int", "1.5", "parse error", true},
      {"int", "", "parse error", true}, {"int", "08", "parse error", true}, {"int", " 1", "parse error", true},
      {"int64", "9223372036854775807", "9223372036854775807"}, {"int64", "-0x10", "-16"},
      {"int64", "-9223372036854775808", "-9223372036854775808"},
      {"int64", "9223372036854775808", "value out of range", true},
      {"uint", "4294967295", "4294967295"}, {"uint", "0x1F", "31"},
      {"uint", "4294967296", "value out of range", true}, {"uint", "-1", "parse error", true},
      {"uint", "+1", "parse error", true},
      {"uint64", "18446744073709551615", "18446744073709551615"}, {"uint64", "0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
      {"uint64", "18446744073709551616", "value out of range", true},
      {"float64", "1e6", "1e+06"},       {"float64", "1000000", "1e+06"}, {"float64", "8388608", "8.388608e+06"},
      {"float64", "999999", "999999"},   {"float64", "10", "10"},         {"float64", "1.5", "1.5"},
      {"float64", "0.0001", "0.0001"},   {"float64", "0.00001", "1e-05"}, {"float64", "-2.5E-7", "-2.5e-07"},
      {"float64", "0.1", "0.1"},         {"float64", "abc", "parse error", true},
      {"float64", "1e400", "value out of range", true},
      {"string", "any text, even = and \"", "any text, even = and \""}, {"string", "", ""},
      {"duration", "1h2m3.5s", "1h2m3.5s"}, {"duration", "1.5\xC2\xB5s", "1.5\xC2\xB5s"},
      {"duration", "1.5\xCE\xBCs", "1.5\xC2\xB5s"}, {"duration", "3us", "3\xC2\xB5s"},
      {"duration", "60s", "1m0s"},  {"duration", "0", "0s"},  {"duration", "-5s", "-5s"},
      {"duration", "100ms", "100ms"}, {"duration", "90m", "1h30m0s"}, {"duration", "1500ns", "1.5\xC2\xB5s"},
      {"duration", "5", "parse error", true}, {"duration", "", "parse error", true},
      {"duration", "1x", "parse error", true},
  };
  for (const auto& c : cases) {
    Kinds k;
    SCOPED_TRACE(std::string(c.kind) + " <- \"" + c.input + "\"");
    const std::string before = k.fs.Lookup(c.kind)->value->String();
    auto st = k.fs.Set(c.kind, c.input);
    if (c.fails) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_EQ(k.fs.Lookup(c.kind)->value->String(), before) << "a rejected value must not change the option";
      EXPECT_FALSE(k.fs.IsSet(c.kind));
    } else {
      ASSERT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(k.fs.Lookup(c.kind)->value->String(), c.want);
      EXPECT_TRUE(k.fs.IsSet(c.kind));
    }
  }
}

TEST(ConfigValues, SetStoresIntoTheBoundVariables) {
  Kinds k;
  ASSERT_TRUE(k.fs.Set("int64", "0x7fffffffffffffff").ok());
  ASSERT_TRUE(k.fs.Set("uint64", "18446744073709551615").ok());
  ASSERT_TRUE(k.fs.Set("duration", "1h2m3.5s").ok());
  ASSERT_TRUE(k.fs.Set("float64", "8388608").ok());
  EXPECT_EQ(k.i64, INT64_MAX);
  EXPECT_EQ(k.u64, UINT64_MAX);
  EXPECT_EQ(k.d, 1h + 2min + 3500ms);
  EXPECT_EQ(k.f, 8388608.0);
}

TEST(ConfigValues, DefaultTextIsTheValueAtRegistration) {
  FlagSet fs("defaults");
  core::Duration d{};
  double f1 = 0, f2 = 0;
  int64_t n = 0;
  fs.DurationVar(&d, "slow-query-time", 100ms, "");
  fs.Float64Var(&f1, "robust-rate", 10, "");
  fs.Float64Var(&f2, "big", 1000000, "");
  fs.Int64Var(&n, "max-conn", 8000, "");
  EXPECT_EQ(fs.Lookup("slow-query-time")->def_value, "100ms");
  EXPECT_EQ(fs.Lookup("robust-rate")->def_value, "10");
  EXPECT_EQ(fs.Lookup("big")->def_value, "1e+06");
  EXPECT_EQ(n, 8000) << "registration sets the variable to the default";
  ASSERT_TRUE(fs.Set("max-conn", "5").ok());
  EXPECT_EQ(fs.Lookup("max-conn")->def_value, "8000") << "the default text stays";
}

TEST(ConfigValues, StringSlice) {
  struct Case {
    const char* input;
    std::vector<std::string> want;
    const char* error;
  } cases[] = {
      {"a,,b", {"a", "b"}, nullptr},
      {"a, b", {"a", " b"}, nullptr},
      {",a,", {"a"}, nullptr},
      {"one", {"one"}, nullptr},
      {",", {}, "empty list"},
      {"", {}, "empty list"},
      {",,,", {}, "empty list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    StringSlice s({"old", "list"});
    auto st = s.Set(c.input);
    EXPECT_EQ(s.items, c.want) << "Set replaces the whole list";
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
    } else {
      EXPECT_TRUE(st.ok());
    }
  }
  StringSlice s({"/run/ipc.sock", "127.0.0.1:8034"});
  EXPECT_EQ(s.String(), "/run/ipc.sock,127.0.0.1:8034");
  EXPECT_EQ(StringSlice().String(), "");
}

TEST(ConfigValues, StringChoose) {
  StringChoose c = NewStringChoose("auto", {"false", "true"});
  EXPECT_EQ(c.String(), "auto");
  ASSERT_TRUE(c.Set("true").ok());
  EXPECT_EQ(c.Int(), 0);
  EXPECT_TRUE(c.Is("true"));
  auto st = c.Set("maybe");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "value not allowed");
  EXPECT_EQ(c.String(), "true") << "a refused value leaves the choice";
  ASSERT_TRUE(c.Set("auto").ok());
  EXPECT_FALSE(c.Set("TRUE").ok()) << "choices are case-sensitive";
  EXPECT_TRUE(c.Is("auto"));

  StringChoose m = NewStringChooseMap({{"no", 0}, {"name", 1024}, {"value", 2048}, {"both", 3072}}, "no");
  EXPECT_EQ(m.Int(), 0);
  ASSERT_TRUE(m.Set("both").ok());
  EXPECT_EQ(m.Int(), 3072);
  EXPECT_EQ(m.String(), "both");

  ExpectFault([] { (void)NewStringChooseMap({{"no", 0}}, "yes"); }, "Invalid StringChoose map default option [yes]");
}

TEST(ConfigValues, Bundle) {
  Bundle b({{"quiet", {"log-level=1", "disable-sampling"}}, {"empty", {}}});
  EXPECT_EQ(b.String(), "");
  EXPECT_TRUE(b.BundleSettings().empty()) << "no group selected";
  auto st = b.Set("loud");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid bundle value loud");
  ASSERT_TRUE(b.Set("quiet").ok());
  EXPECT_EQ(b.String(), "quiet");
  EXPECT_EQ(b.BundleSettings(), (Settings{{"log-level", "1"}, {"disable-sampling", "true"}}));
  ASSERT_TRUE(b.Set("empty").ok());
  EXPECT_TRUE(b.BundleSettings().empty());
}

TEST(ConfigValues, VersionPrintsItsText) {
  Version v("1.7.913");
  EXPECT_EQ(v.String(), "1.7.913");
  EXPECT_EQ(core::Sprintf("%s version %v", "x", v), "x version 1.7.913");
}

// Add chooses the kind from the variable's type.
enum class Small : int16_t { kA };
enum Flagged : bool { kOff = false, kOn = true };

TEST(ConfigRegistry, AddChoosesTheKindFromTheType) {
  Config cfg;
  cfg.Init();
  log::LogLevel level = log::INFO;
  bool on = true;
  double rate = 2.5;
  core::Duration timeout = 5s;
  std::string text = "x";
  int native = -3;
  int64_t wide = 1LL << 40;
  unsigned unative = 7;
  uint64_t uwide = 1ULL << 63;
  StringChoose choose = NewStringChoose("auto", {"false", "true"});
  Version version("1.2");
  Flagged flagged = kOff;
  cfg.Add(&level, "log-level", "Logging level");
  cfg.Add(&on, "on", "");
  cfg.Add(&rate, "rate", "");
  cfg.Add(&timeout, "timeout", "");
  cfg.Add(&text, "text", "");
  cfg.Add(&native, "native", "");
  cfg.Add(&wide, "wide", "");
  cfg.Add(&unative, "unative", "");
  cfg.Add(&uwide, "uwide", "");
  cfg.Add(&choose, "support-ipv6", "");
  cfg.Add(&version, "ver", "");
  cfg.Add(&flagged, "flagged", "");

  FlagSet& fs = cfg.Options();
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"log-level", "4"}, {"on", "true"},       {"rate", "2.5"},   {"timeout", "5s"},
      {"text", "x"},      {"native", "-3"},     {"wide", "1099511627776"}, {"unative", "7"},
      {"uwide", "9223372036854775808"}, {"support-ipv6", "auto"}, {"ver", "1.2"}, {"flagged", "false"},
  };
  for (const auto& [name, def] : defaults) {
    ASSERT_NE(fs.Lookup(name), nullptr) << name;
    EXPECT_EQ(fs.Lookup(name)->def_value, def) << name;
  }
  // The options write the caller's variables.
  ASSERT_TRUE(fs.Set("log-level", "6").ok());
  EXPECT_EQ(level, log::DEBUG);
  EXPECT_EQ(fs.Set("log-level", "x").error().Text(), "parse error");
  EXPECT_EQ(fs.Set("native", "4294967296").error().Text(), "value out of range") << "int is range-checked";
  ASSERT_TRUE(fs.Set("wide", "0x10000000000").ok());
  EXPECT_EQ(wide, 1LL << 40);
  ASSERT_TRUE(fs.Set("support-ipv6", "false").ok());
  EXPECT_TRUE(choose.Is("false"));
  ASSERT_TRUE(fs.Set("ver", "2.0").ok());
  EXPECT_EQ(version.String(), "2.0");
  ASSERT_TRUE(fs.Parse({"-flagged", "-on=false"}).ok()) << "a bool-based type is a switch";
  EXPECT_EQ(flagged, kOn);
  EXPECT_FALSE(on);
  ASSERT_TRUE(fs.Set("timeout", "1m").ok());
  EXPECT_EQ(timeout, 1min);

  std::vector<int> ids;
  ExpectFault([&] { cfg.Add(&ids, "debug-ids", ""); }, "variable type not supported for option debug-ids");
  int16_t narrow = 0;
  ExpectFault([&] { cfg.Add(&narrow, "narrow", ""); }, "variable type not supported for option narrow");
  Small small = Small::kA;
  ExpectFault([&] { cfg.Add(&small, "small", ""); }, "variable type not supported for option small");
  float single = 0;
  ExpectFault([&] { cfg.Add(&single, "single", ""); }, "variable type not supported for option single");
  EXPECT_EQ(fs.Lookup("debug-ids"), nullptr);
}

TEST(ConfigRegistry, RedefinedNameIsAFault) {
  Config cfg;
  cfg.Init();
  int64_t a = 0, b = 0;
  cfg.Int64Var(&a, "max-conn", 1, "");
  ExpectFault([&] { cfg.Int64Var(&b, "max-conn", 2, ""); }, "flag redefined: max-conn");
  std::string s;
  ExpectFault([&] { cfg.StringVar(&s, "config-file", "", ""); }, "flag redefined: config-file");
  ExpectFault([&] { (void)cfg.Bool("help", false, ""); }, "flag redefined: help");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0) << "a refused registration leaves the variable";
}

TEST(ConfigRegistry, RegistrationBeforeInitIsAFault) {
  Config cfg;
  bool b = false;
  EXPECT_THROW(cfg.BoolVar(&b, "x", true, ""), core::Fault);
}

TEST(ConfigRegistry, InitRegistersTheBuiltInsOnceAndEmptiesSources) {
  Config cfg;
  cfg.ConfigFile = "/etc/talmaris/qz-cstar-query.conf,/etc/talmaris/global.conf";
  for (int round = 0; round < 3; ++round) {
    cfg.Init();
    std::vector<std::string> names;
    cfg.Options().VisitAll([&](const FlagSet::Flag& f) { names.push_back(f.name); });
    EXPECT_EQ(names, (std::vector<std::string>{"config-file", "h", "help", "help-json", "parameter-store-prefix", "version"}));
    EXPECT_EQ(cfg.SourceOf("version"), "") << "round " << round;
    EXPECT_EQ(cfg.SourceOf("parameter-store-prefix"), "") << "round " << round;
    // Give an option a source before the next Init empties it.
    const std::string name = round == 0 ? "version" : "parameter-store-prefix";
    cfg.SetMultipleWithSource("environ", {{name, round == 0 ? "false" : "/a"}});
    EXPECT_EQ(cfg.SourceOf(name), round < 2 ? "environ" : "") << "round " << round;
    EXPECT_EQ(cfg.CurrentConfig().size(), 6u);
  }
  const auto* cf = cfg.Options().Lookup("config-file");
  EXPECT_EQ(cf->def_value, "/etc/talmaris/qz-cstar-query.conf,/etc/talmaris/global.conf");
  EXPECT_EQ(cf->usage, "Read configuration from this array of files");
  EXPECT_EQ(cfg.Options().Lookup("h")->usage, "Show this usage message");
  EXPECT_TRUE(cfg.IsHidden("h"));
  EXPECT_FALSE(cfg.IsHidden("help"));
  // h and help are one switch.
  ASSERT_TRUE(cfg.Options().Set("h", "true").ok());
  EXPECT_EQ(cfg.Options().Lookup("help")->value->String(), "true");
}

TEST(ConfigRegistry, BoolReturnsANewVariable) {
  Config cfg;
  cfg.Init();
  bool* p = cfg.Bool("build-version", false, "Print the packages and versions in this build");
  bool* q = cfg.Bool("license", true, "");
  ASSERT_NE(p, q);
  EXPECT_FALSE(*p);
  EXPECT_TRUE(*q);
  ASSERT_TRUE(cfg.Options().Parse({"--build-version"}).ok());
  EXPECT_TRUE(*p);
}

}  // namespace
}  // namespace qz::config
