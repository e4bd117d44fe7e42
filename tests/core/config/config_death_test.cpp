// The real process end for the switches that print and exit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/config.h"

namespace qz::config {
namespace {

void ParseAndReturn(const std::vector<std::string>* args) {
  Config cfg;  // real exit, real standard output
  cfg.Name = "qz-cstar-query";
  cfg.Version = "1.7.913";
  cfg.EnvPrefix = "QZ";
  cfg.platform.env = [] { return std::vector<std::string>{}; };
  cfg.Init();
  int64_t max_conn = 0;
  cfg.Int64Var(&max_conn, "max-conn", 8000, "Track at most this many connections");
  auto st = args ? cfg.Parse(*args) : cfg.Parse();
  // Reached only when Parse did not end the process.
  std::fprintf(stderr, "returned %s\n", st.ok() ? "ok" : st.error().Text().c_str());
  std::fflush(stderr);
  std::_Exit(42);
}

TEST(ConfigDeathTest, SwitchesEndTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* sw : {"--version", "--help", "-h", "--help-json"}) {
    SCOPED_TRACE(sw);
    const std::vector<std::string> args = {sw};
    EXPECT_EXIT(ParseAndReturn(&args), ::testing::ExitedWithCode(0), "");
  }
  const std::vector<std::string> ok = {"--max-conn=1"}, bad = {"--nope"};
  EXPECT_EXIT(ParseAndReturn(&ok), ::testing::ExitedWithCode(42), "returned ok");
  EXPECT_EXIT(ParseAndReturn(&bad), ::testing::ExitedWithCode(42), "returned flag provided but not defined: -nope");
}

TEST(ConfigDeathTest, DefaultCommandLineIsTheProcessArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-run test process carries gtest's own options, which the registry does not know.
  EXPECT_EXIT(ParseAndReturn(nullptr), ::testing::ExitedWithCode(42), "returned flag provided but not defined: -gtest_");
}

}  // namespace
}  // namespace qz::config
