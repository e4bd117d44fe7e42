#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config_fixture.h"

namespace qz::config {
namespace {

using testing::ConfigTest;
using testing::Harness;

struct CmdCase {
  std::vector<std::string> args;
  std::string error;                         // empty: Parse succeeds
  std::map<std::string, std::string> want;   // option -> value text afterwards
  std::vector<std::string> rest;             // arguments left unread
};

TEST_F(ConfigTest, CommandLineSyntaxAndMessages) {
  const CmdCase cases[] = {
      {{"--max-conn=10"}, "", {{"max-conn", "10"}}, {}},
      {{"-max-conn", "10"}, "", {{"max-conn", "10"}}, {}},
      {{"--max-conn", "-5"}, "", {{"max-conn", "-5"}}, {}},
      {{"--max-conn=1", "--max-conn=0x20"}, "", {{"max-conn", "32"}}, {}},
      {{"--proxy-uri=a=b"}, "", {{"proxy-uri", "a=b"}}, {}},
      {{"--skip-certs", "false", "--max-conn=3"}, "", {{"skip-certs", "true"}, {"max-conn", "8000"}}, {"false", "--max-conn=3"}},
      {{"-skip-certs=false"}, "", {{"skip-certs", "false"}}, {}},
      {{"--", "--max-conn=3"}, "", {{"max-conn", "8000"}}, {"--max-conn=3"}},
      {{"-", "--max-conn=3"}, "", {{"max-conn", "8000"}}, {"-", "--max-conn=3"}},
      {{"", "--max-conn=3"}, "", {{"max-conn", "8000"}}, {"", "--max-conn=3"}},
      {{"binding", "--max-conn=3"}, "", {{"max-conn", "8000"}}, {"binding", "--max-conn=3"}},
      {{"--max-conn"}, "flag needs an argument: -max-conn", {}, {}},
      {{"--max-conn=abc"}, "invalid value \"abc\" for flag -max-conn: parse error", {{"max-conn", "8000"}}, {}},
      {{"--max-conn=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-conn: value out of range", {}, {}},
      {{"--host-id=-1"}, "invalid value \"-1\" for flag -host-id: parse error", {}, {}},
      {{"--aggr-uri=,"}, "invalid value \",\" for flag -aggr-uri: empty list", {}, {}},
      {{"--slow-query-time=5"}, "invalid value \"5\" for flag -slow-query-time: parse error", {}, {}},
      {{"--skip-certs=maybe"}, "invalid boolean value \"maybe\" for -skip-certs: parse error", {}, {}},
      {{"--skip-certs="}, "invalid boolean value \"\" for -skip-certs: parse error", {}, {}},
      {{"--nope"}, "flag provided but not defined: -nope", {}, {}},
      {{"--nope=1"}, "flag provided but not defined: -nope", {}, {}},
      {{"---max-conn=1"}, "bad flag syntax: ---max-conn=1", {}, {}},
      {{"-=1"}, "bad flag syntax: -=1", {}, {}},
      {{"--=1"}, "bad flag syntax: --=1", {}, {}},
      // The first failure ends parsing: host-id is never read.
      {{"--max-conn=1", "--nope", "--host-id=5"}, "flag provided but not defined: -nope",
       {{"max-conn", "1"}, {"host-id", "0"}}, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    auto st = h.cfg.Parse(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
    }
    for (const auto& [name, want] : c.want) EXPECT_EQ(h.Text(name), want) << name;
    if (c.error.empty()) {
      EXPECT_EQ(h.cfg.Options().Args(), c.rest);
    }
    EXPECT_TRUE(h.exits.empty());
  }
}

}  // namespace
}  // namespace qz::config
