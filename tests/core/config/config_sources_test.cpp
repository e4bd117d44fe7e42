#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "core/config/config_json.h"

namespace qz::config {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testing::ConfigTest;
using testing::Harness;

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(ConfigTest, PrecedenceAcrossEverySource) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  h.args = {"--max-conn=10", "--skip-certs=false", "--query-log="};
  h.env = {"QZ_MAX_CONN=20", "QZ_HOST_ID=42", "PATH=/bin", "QZ_SLOW_QUERY_TIME=250ms"};
  h.cfg.ConfigFile = h.WriteFile("first.conf", R"({"max-conn": 30, "host-id": 43, "log-dir": "/f1",
      "robust-rate": 2.5, "parameter-store-prefix": "/qz/a,/qz/b"})") + "," +
                     h.WriteFile("second.conf", R"({"log-dir": "/f2", "dump-file": "/f2.pcap",
      "capture-buflen": 8388608, "robust-rate": 7})");
  h.store->by_path["/qz/a/"] = {{"/qz/a/log-dir", "/ps"}, {"/qz/a/proxy-uri", "socks5://ps:1080"},
                                {"/qz/a/query-log", "/a.csv"}};
  h.store->by_path["/qz/b/"] = {{"/qz/b/dump-file", "/b.pcap"}, {"/qz/b/api-uri", "https://b.test/api"},
                                {"/qz/b/aggr-uri", "127.0.0.1:7"}};

  ASSERT_TRUE(h.cfg.Parse().ok());
  h.cfg.SetMultipleWithSource("api", {{"dyn-sample-text", "true"}, {"max-conn", "99"}, {"robust-rate", "9"},
                                      {"aggr-uri", "127.0.0.1:9"}});

  const CurrentOptions want = {
      {"aggr-uri", {"127.0.0.1:7", "awsps", false}},  // the API may not name local sockets
      {"api-token", {"", "", true}},
      {"api-uri", {"https://b.test/api", "awsps", false}},
      {"capture-buflen", {"8388608", "cfgfile", false}},
      {"config-file", {h.cfg.ConfigFile, "", false}},
      {"dump-file", {"/f2.pcap", "cfgfile", false}},
      {"dyn-sample-text", {"true", "api", false}},
      {"h", {"false", "", false}},
      {"help", {"false", "", false}},
      {"help-json", {"false", "", false}},
      {"host-id", {"42", "environ", false}},
      {"log-dir", {"/f1", "cfgfile", false}},
      {"max-conn", {"10", "cmdline", false}},
      {"parameter-store-prefix", {"/qz/a,/qz/b", "cfgfile", false}},
      {"proxy-uri", {"socks5://ps:1080", "awsps", false}},
      {"query-log", {"", "", false}},  // set empty on the command line: kept, but no source
      {"robust-rate", {"2.5", "cfgfile", false}},
      {"skip-certs", {"false", "cmdline", false}},
      {"slow-query-time", {"250ms", "environ", false}},
      {"version", {"false", "", false}},
  };
  EXPECT_EQ(h.cfg.CurrentConfig(), want);
  EXPECT_EQ(h.max_conn, 10);
  EXPECT_EQ(h.host_id, 42u);
  EXPECT_EQ(h.slow_query_time, std::chrono::milliseconds(250));
  EXPECT_TRUE(h.cfg.Options().IsSet("skip-certs"));
  EXPECT_EQ(h.store_made, 1);
  ASSERT_EQ(h.store->requests.size(), 2u);
  EXPECT_EQ(h.store->requests[0].path, "/qz/a/");
  EXPECT_TRUE(h.store->requests[0].with_decryption);
  EXPECT_EQ(h.store->requests[0].next_token, "");
  EXPECT_EQ(h.store->requests[1].path, "/qz/b/");
  EXPECT_TRUE(h.exits.empty());
}

TEST_F(ConfigTest, EmptyCommandLineValueIsSetWithoutSource) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  h.env = {"QZ_PROXY_URI=http://env:3128"};
  ASSERT_TRUE(h.cfg.Parse({"--proxy-uri="}).ok());
  EXPECT_EQ(h.proxy_uri, "");
  EXPECT_EQ(h.cfg.SourceOf("proxy-uri"), "");
  EXPECT_TRUE(h.cfg.Options().IsSet("proxy-uri"));
}

TEST_F(ConfigTest, CallerArgumentsAreTheArgsSource) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  h.args = {"--max-conn=1"};  // the process command line is not read when a list is given
  ASSERT_TRUE(h.cfg.Parse({"--max-conn=2"}).ok());
  EXPECT_EQ(h.max_conn, 2);
  EXPECT_EQ(h.cfg.SourceOf("max-conn"), "args");
}

TEST(ConfigNormalize, EnvironmentNames) {
  Config cfg;
  cfg.EnvPrefix = "QZ";
  const std::vector<std::string> env = {
      "QZ_HOST_ID=41",      "QZ_Host_Id=42",  "QZ_MAX_CONN=a=b", "qz_log_dir=/lower", "QZX_SKIP=1",
      "QZ_NO_VALUE",        "QZ_EMPTY=",      "PATH=/bin",       "QZ_API__URI=x",     "QZ_=nameless",
  };
  EXPECT_EQ(cfg.Normalize(env), (Settings{{"host-id", "42"},
                                          {"max-conn", "a=b"},
                                          {"empty", ""},
                                          {"api--uri", "x"},
                                          {"", "nameless"}}));
  cfg.EnvPrefix = "AGENT";
  EXPECT_EQ(cfg.Normalize({"AGENT_X_Y=1", "QZ_HOST_ID=1"}), (Settings{{"x-y", "1"}}));
}

TEST_F(ConfigTest, EnvironmentPrefixWithEqualsSignFails) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  h.cfg.EnvPrefix = "Q=Z";
  auto st = h.cfg.Parse({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, BadEnvironmentValueIsIgnoredAndWarnedOnce) {
  {
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    h.env = {"QZ_MAX_CONN=abc", "QZ_NO_SUCH_OPTION=1", "QZ_HOST_ID=7"};
    h.cfg.ConfigFile = h.WriteFile("a.conf", R"({"max-conn": 30})");
    CaptureStderr();
    ASSERT_TRUE(h.cfg.Parse({}).ok());
    std::string err = GetCapturedStderr();
    EXPECT_EQ(h.max_conn, 30) << "the option stays unset, so a file may set it";
    EXPECT_EQ(h.cfg.SourceOf("max-conn"), "cfgfile");
    EXPECT_EQ(h.host_id, 7u);
    EXPECT_EQ(Count(err, "[WARN]"), 1u) << err;
    EXPECT_EQ(Count(err, "Ignoring invalid value from environ for option max-conn: parse error"), 1u) << err;
    EXPECT_EQ(Count(err, "no-such-option"), 0u) << "unknown options are ignored silently";
  }
  {
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    h.env = {"QZ_MAX_CONN=abc"};
    CaptureStderr();
    ASSERT_TRUE(h.cfg.Parse({}).ok());
    GetCapturedStderr();
    EXPECT_EQ(h.max_conn, 8000);
    EXPECT_EQ(h.cfg.SourceOf("max-conn"), "");
    EXPECT_FALSE(h.cfg.Options().IsSet("max-conn"));
  }
}

// A value whose error repeats the value, as a custom reader may.
class EchoingValue : public Value {
 public:
  Status Set(std::string_view text) override { return Error("cannot use " + std::string(text)); }
  std::string String() const override { return ""; }
};

TEST_F(ConfigTest, WarningsNeverCarrySecrets) {
  Harness& h = *h_;
  EchoingValue secret, proxy;
  h.cfg.Init();
  h.cfg.Var(&secret, "api-token", "");
  h.cfg.Sensitive("api-token");
  h.cfg.Var(&proxy, "proxy-uri", "");
  h.env = {"QZ_API_TOKEN=hunter2", "QZ_PROXY_URI=http://user:pw123@proxy:3128"};
  CaptureStderr();
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_EQ(err.find("pw123"), std::string::npos) << err;
  EXPECT_NE(err.find("option api-token: cannot use <sensitive>"), std::string::npos) << err;
  EXPECT_NE(err.find("option proxy-uri: cannot use http://user:xxxxx@proxy:3128"), std::string::npos) << err;
}

TEST_F(ConfigTest, ErrorsNeverCarrySecrets) {
  struct Case {
    std::vector<std::string> args;
    std::string conf;
    std::string error;  // "$" stands for the file path
  } cases[] = {
      {{"--api-token=hunter2"}, "", "invalid value \"<sensitive>\" for flag -api-token: cannot use <sensitive>"},
      {{"--api-token", "hunter2"}, "", "invalid value \"<sensitive>\" for flag -api-token: cannot use <sensitive>"},
      {{"--proxy-uri=http://u:pw123@p:1"}, "",
       "invalid value \"http://u:xxxxx@p:1\" for flag -proxy-uri: cannot use http://u:xxxxx@p:1"},
      {{}, R"({"api-token": "hunter2"})", "$: invalid value \"<sensitive>\" for option api-token: cannot use <sensitive>"},
      {{}, R"({"proxy-uri": "http://u:pw123@p:1"})",
       "$: invalid value \"http://u:xxxxx@p:1\" for option proxy-uri: cannot use http://u:xxxxx@p:1"},
      // A malformed argument that names a secret option hides its value as that option would.
      {{"---api-token=hunter2"}, "", "bad flag syntax: ---api-token=<sensitive>"},
      {{"---proxy-uri=http://u:pw123@p:1"}, "", "bad flag syntax: ---proxy-uri=http://u:xxxxx@p:1"},
      // A broken file: where and what, never the bytes the parser read.
      {{}, "{\"api-token\": \"hunter2", "$: parse error at line 1 column 23: invalid string: missing closing quote"},
      {{}, "{\n  \"api-token\": \"hunter2\n\"}",
       "$: parse error at line 2 column 24: invalid string: control character must be escaped"},
      {{}, "{\"proxy-uri\": \"http://u:pw123@p:1\t\"}",
       "$: parse error at line 1 column 34: invalid string: control character must be escaped"},
      {{}, "{\"proxy-uri\": \"http://u:pw123@p:1\"\n,,}",
       "$: parse error at line 2 column 2: unexpected ','; expected string literal"},
      {{}, R"({"api-token": "hunter2"} hunter2)",
       "$: parse error at line 1 column 26: invalid literal; expected end of input"},
      {{}, R"({"api-token": "hun\qter2"})",
       "$: parse error at line 1 column 20: invalid string: forbidden character after backslash"},
      {{}, "{\"api-token\": \"hunter2\xff\"}", "$: parse error at line 1 column 23: invalid string: ill-formed UTF-8 byte"},
      {{}, R"({"api-token": "hunter2")", "$: parse error at line 1 column 24: unexpected end of input; expected '}'"},
      {{}, R"({"api-token" "hunter2"})", "$: parse error at line 1 column 14: unexpected string literal; expected ':'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.conf : c.args[0]);
    Harness& h = NewHarness();
    EchoingValue secret, proxy;
    h.cfg.Init();
    h.cfg.Var(&secret, "api-token", "");
    h.cfg.Sensitive("api-token");
    h.cfg.Var(&proxy, "proxy-uri", "");
    if (!c.conf.empty()) h.cfg.ConfigFile = h.WriteFile("s.conf", c.conf);
    auto st = h.cfg.Parse(c.args);
    ASSERT_FALSE(st.ok());
    std::string want = c.error;
    if (auto p = want.find('$'); p != std::string::npos) want.replace(p, 1, h.Path("s.conf"));
    EXPECT_EQ(st.error().Text(), want);
    for (const char* secret : {"hunter2", "hun", "pw123"}) EXPECT_EQ(st.error().Text().find(secret), std::string::npos);
  }
}

TEST_F(ConfigTest, FirstConfigFileWins) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  h.cfg.ConfigFile = h.WriteFile("qz-cstar-query.conf", R"({"log-dir": "/own", "unknown-option": 1})") + "," +
                     h.WriteFile("global.conf", R"({"log-dir": "/global", "dump-file": "/g.pcap"})");
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  EXPECT_EQ(h.log_dir, "/own");
  EXPECT_EQ(h.dump_file, "/g.pcap");
  EXPECT_EQ(h.cfg.SourceOf("log-dir"), "cfgfile");
  EXPECT_EQ(h.cfg.SourceOf("dump-file"), "cfgfile");
}

TEST_F(ConfigTest, ConfigFileValuesBecomeOptionTexts) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  std::string big, nested, nul, rate_text;
  h.cfg.StringVar(&big, "big", "", "");
  h.cfg.StringVar(&nested, "nested", "", "");
  h.cfg.StringVar(&nul, "nul", "", "");
  h.cfg.StringVar(&rate_text, "rate-text", "", "");
  h.cfg.ConfigFile = h.WriteFile("c.conf", R"({
      "capture-buflen": 8388608,
      "host-id": 18446744073709551615,
      "max-conn": -9223372036854775808,
      "big": 123456789012345678901234567890,
      "robust-rate": 1e6,
      "rate-text": 0.1,
      "skip-certs": true,
      "dyn-sample-text": false,
      "slow-query-time": "1h2m3.5s",
      "nested": [1, "a\"b", {"k": null, "l": [true, 2.50]}, []],
      "nul": null,
      "aggr-uri": ",x,,y,"})");
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  EXPECT_EQ(h.capture_buflen, 8388608);
  EXPECT_EQ(h.host_id, 18446744073709551615u);
  EXPECT_EQ(h.max_conn, INT64_MIN);
  EXPECT_EQ(big, "123456789012345678901234567890") << "integers are copied digit for digit";
  EXPECT_EQ(h.Text("robust-rate"), "1e+06");
  EXPECT_EQ(rate_text, "0.1");
  EXPECT_TRUE(h.skip_certs);
  EXPECT_FALSE(h.dyn_sample_text);
  EXPECT_EQ(h.Text("slow-query-time"), "1h2m3.5s");
  EXPECT_EQ(nested, R"([1,"a\"b",{"k":null,"l":[true,2.5]},[]])");
  EXPECT_EQ(nul, "null");
  EXPECT_EQ(h.aggr_uri.items, (std::vector<std::string>{"x", "y"}));
}

// Integer options take numbers with an integral value in any JSON form.
TEST_F(ConfigTest, ConfigFileIntegralNumbersSetIntegerOptions) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  h.cfg.ConfigFile = h.WriteFile("n.conf", R"({"capture-buflen": 8388608.0, "max-conn": 1e6, "host-id": 2.5e7})");
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  EXPECT_EQ(h.capture_buflen, 8388608);
  EXPECT_EQ(h.max_conn, 1000000);
  EXPECT_EQ(h.host_id, 25000000u);
  EXPECT_EQ(h.cfg.SourceOf("max-conn"), "cfgfile");
}

TEST(ConfigJson, MemberTexts) {
  struct Case {
    const char* doc;
    Settings want;
    const char* error;
  } cases[] = {
      {R"({})", {}, nullptr},
      {R"({"a": 1, "a": 2})", {{"a", "2"}}, nullptr},
      {R"({"n": -0, "f": 1.0, "e": 2E3, "s": 1.5e-7, "u": 18446744073709551616})",
       {{"n", "0"}, {"f", "1"}, {"e", "2000"}, {"s", "1.5e-07"}, {"u", "18446744073709551616"}}, nullptr},
      // Integral values in plain decimal, whatever their form.
      {R"({"a": 8388608.0, "b": 1e6, "c": 2.5e7, "d": -3E2, "e": -0.0, "f": 1e21, "g": 2.5, "h": 1e-3})",
       {{"a", "8388608"}, {"b", "1000000"}, {"c", "25000000"}, {"d", "-300"}, {"e", "0"},
        {"f", "1000000000000000000000"}, {"g", "2.5"}, {"h", "0.001"}}, nullptr},
      {R"({"t": "<&>\u00e9"})", {{"t", "<&>\xC3\xA9"}}, nullptr},
      {R"({"o": {"x": [1, {"y": "z"}], "w": {}}})", {{"o", R"({"x":[1,{"y":"z"}],"w":{}})"}}, nullptr},
      {R"({"n": 31415926e400})", {}, "parse error at line 1 column 7: number overflow"},
      {R"([1, 2])", {}, "JSON document is not an object"},
      {R"("text")", {}, "JSON document is not an object"},
      {R"(42)", {}, "JSON document is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = detail::JsonMembers(c.doc);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
  for (const char* bad : {"", "{", R"({"a": })", R"({"a": 1} x)", R"({'a': 1})", R"({"a": 01})"}) {
    auto r = detail::JsonMembers(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text().rfind("parse error at", 0), 0u) << r.error().Text();
  }
}

// Every way a file holding secrets can be cut short or spoiled: the error names a place inside
// the text and quotes none of it.
TEST(ConfigJson, BrokenDocumentsNeverQuoteTheirBytes) {
  const std::string doc = "{\"api-token\": \"hunter2\",\n \"proxy-uri\": \"http://u:pw123@p:1\", \"n\": [1, true]}";
  std::vector<std::string> broken;
  for (size_t n = 0; n < doc.size(); ++n) broken.push_back(doc.substr(0, n));
  for (size_t at = 0; at < doc.size(); ++at)
    for (char c : {'\n', '\x01', '"', '}', '\\', 'x', '\xff'}) broken.push_back(doc.substr(0, at) + c + doc.substr(at));
  size_t failures = 0;
  for (const auto& text : broken) {
    auto r = detail::JsonMembers(text);
    if (r.ok()) continue;
    ++failures;
    const std::string err = r.error().Text();
    SCOPED_TRACE(text);
    if (err == "JSON document is not an object") continue;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    EXPECT_EQ(err.find("pw123"), std::string::npos) << err;
    EXPECT_EQ(err.find("last read"), std::string::npos) << err;
    unsigned line = 0, column = 0;
    ASSERT_EQ(std::sscanf(err.c_str(), "parse error at line %u column %u: ", &line, &column), 2) << err;
    // The place lies within the text, or just after its end.
    size_t lineStart = 0;
    for (unsigned l = 1; l < line; ++l) {
      lineStart = text.find('\n', lineStart);
      ASSERT_NE(lineStart, std::string::npos) << err;
      ++lineStart;
    }
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    EXPECT_GE(column, 1u) << err;
    EXPECT_LE(lineStart + column - 1, lineEnd) << err;
  }
  EXPECT_GT(failures, broken.size() / 2);
}

TEST_F(ConfigTest, ConfigFileErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string file;  // written as bad.conf when not empty and used as the only file
    std::string error;  // with "$" for the file path
  } cases[] = {
      // A bad value fails even when the command line gives the option.
      {{"--max-conn=10"}, R"({"max-conn": "abc"})", "$: invalid value \"abc\" for option max-conn: parse error"},
      {{}, R"({"host-id": -1})", "$: invalid value \"-1\" for option host-id: parse error"},
      {{}, R"({"host-id": 2.5})", "$: invalid value \"2.5\" for option host-id: parse error"},
      {{}, R"({"host-id": "18446744073709551616"})",
       "$: invalid value \"18446744073709551616\" for option host-id: value out of range"},
      {{}, R"({"max-conn": true})", "$: invalid value \"true\" for option max-conn: parse error"},
      {{}, R"({"skip-certs": "maybe"})", "$: invalid value \"maybe\" for option skip-certs: parse error"},
      {{}, R"({"aggr-uri": ","})", "$: invalid value \",\" for option aggr-uri: empty list"},
      {{}, R"({"max-conn": "a\"b"})", "$: invalid value \"a\\\"b\" for option max-conn: parse error"},
      {{}, R"([{"max-conn": 1}])", "$: JSON document is not an object"},
      {{"--version"}, R"({"max-conn": )", "$: parse error at line 1 column 14: unexpected end of input; expected '[', '{', or a literal"},
      // Lines and columns count from 1; a token out of place is shown at its first byte.
      {{}, "\n \n", "$: parse error at line 3 column 1: unexpected end of input; expected '[', '{', or a literal"},
      {{}, R"({"a": 1 23})", "$: parse error at line 1 column 9: unexpected number literal; expected '}'"},
      {{}, R"({"a": 1 true})", "$: parse error at line 1 column 9: unexpected true literal; expected '}'"},
      {{}, R"({"a": 1 "x\"y"})", "$: parse error at line 1 column 9: unexpected string literal; expected '}'"},
      {{}, R"({"a": 1 "x\\"})", "$: parse error at line 1 column 9: unexpected string literal; expected '}'"},
      {{}, "{\"a\": 1,\r\n\"b\": tru}", "$: parse error at line 2 column 9: invalid literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    h.cfg.ConfigFile = h.WriteFile("bad.conf", c.file);
    auto st = h.cfg.Parse(c.args);
    ASSERT_FALSE(st.ok());
    std::string want = c.error;
    if (auto p = want.find('$'); p != std::string::npos) want.replace(p, 1, h.Path("bad.conf"));
    EXPECT_EQ(st.error().Text(), want);
    EXPECT_TRUE(h.out.empty()) << "a broken file fails before the version is printed";
    EXPECT_TRUE(h.exits.empty());
  }
}

TEST_F(ConfigTest, MissingConfigFiles) {
  {
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    EXPECT_TRUE(h.cfg.Parse({}).ok()) << "missing default files are skipped";
  }
  {
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    h.cfg.ConfigFile = dir_ + "," + h.WriteFile("after.conf", R"({"max-conn": 7})");
    auto st = h.cfg.Parse({});
    EXPECT_TRUE(st.ok()) << "an unreadable default file is skipped: " << st.error().Text();
    EXPECT_EQ(h.max_conn, 7);
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {{"--config-file=" + dir_ + "/none.conf"}, {}, "open " + dir_ + "/none.conf: no such file or directory"},
      {{}, {"QZ_CONFIG_FILE=" + dir_ + "/none.conf"}, "open " + dir_ + "/none.conf: no such file or directory"},
      {{"--config-file", "," + dir_ + "/none.conf"}, {}, "open : no such file or directory"},
      // Named files that open but cannot be read fail as those that cannot be opened.
      {{"--config-file=" + dir_}, {}, "read " + dir_ + ": is a directory"},
      {{}, {"QZ_CONFIG_FILE=" + dir_}, "read " + dir_ + ": is a directory"},
      {{"--config-file=/proc/self/mem"}, {}, "read /proc/self/mem: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.env[0] : c.args[0]);
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    h.env = c.env;
    auto st = h.cfg.Parse(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// Files that are not regular files or are far too large are refused, never read without end
// and never waited on; a default file of that kind is skipped.
TEST_F(ConfigTest, ConfigFilesThatNeverEndOrNeverOpen) {
  const std::string fifo = dir_ + "/fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ + "/big.conf";
  const std::string limit = dir_ + "/limit.conf";
  {
    std::ofstream(big) << "{}";
    std::filesystem::resize_file(big, (size_t(16) << 20) + 1);
    std::string full = "{\"max-conn\": 9}";
    full.resize(size_t(16) << 20, ' ');
    std::ofstream(limit) << full;
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string configFile;  // the default list, when args and env name none
    std::string error;       // empty: Parse succeeds
    int64_t maxConn = 8000;
  } cases[] = {
      {{"--config-file=/dev/zero"}, {}, "", "read /dev/zero: not a regular file"},
      {{"--config-file=" + fifo}, {}, "", "read " + fifo + ": not a regular file"},
      {{}, {"QZ_CONFIG_FILE=" + fifo}, "", "read " + fifo + ": not a regular file"},
      {{"--config-file=" + big}, {}, "", "read " + big + ": larger than 16 MiB"},
      {{"--config-file=" + limit}, {}, "", "", 9},
      {{}, {}, fifo + ",/dev/zero," + big, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? (c.env.empty() ? c.configFile : c.env[0]) : c.args[0]);
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    h.env = c.env;
    if (!c.configFile.empty()) h.cfg.ConfigFile = c.configFile;
    auto run = std::async(std::launch::async, [&] { return h.cfg.Parse(c.args); });
    // A reader that blocks never ends; parsing 16 MiB under a sanitizer on a busy machine
    // may take a while, so the guard is generous.
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Let a reader blocked on the FIFO go, so the test fails instead of hanging.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      run.wait();
      ADD_FAILURE() << "Parse blocked";
      continue;
    }
    auto st = run.get();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(h.max_conn, c.maxConn);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST_F(ConfigTest, VersionAndHelpSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string conf;     // a configuration file, when not empty
    std::string out;      // exact output, or a prefix when it ends with "..."
    bool exits;
  } cases[] = {
      {{"--version"}, {}, "", "qz-cstar-query version 1.7.913\n", true},
      {{"--version", "--help"}, {}, "", "qz-cstar-query version 1.7.913\n", true},
      {{}, {"QZ_VERSION=true"}, "", "", false},
      {{}, {}, R"({"version": true})", "", false},
      {{"--help"}, {}, "", "qz-cstar-query is \n\n...", true},
      {{"-h"}, {}, "", "qz-cstar-query is \n\n...", true},
      {{}, {"QZ_HELP=true"}, "", "qz-cstar-query is \n\n...", true},
      {{}, {}, R"({"help": true})", "qz-cstar-query is \n\n...", true},
      {{"--help", "--help-json"}, {}, "", "{\"name\":\"qz-cstar-query\",\"version\":\"1.7.913\",\"options\":[...", true},
      {{"--help=false"}, {"QZ_HELP=true"}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? (c.env.empty() ? c.conf : c.env[0]) : c.args[0]);
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    h.env = c.env;
    if (!c.conf.empty()) h.cfg.ConfigFile = h.WriteFile("v.conf", c.conf);
    ASSERT_TRUE(h.cfg.Parse(c.args).ok());
    if (c.out.size() > 3 && c.out.compare(c.out.size() - 3, 3, "...") == 0) {
      std::string prefix = c.out.substr(0, c.out.size() - 3);
      EXPECT_EQ(h.out.substr(0, prefix.size()), prefix);
    } else {
      EXPECT_EQ(h.out, c.out);
    }
    EXPECT_EQ(h.exits, c.exits ? std::vector<int>{0} : std::vector<int>{});
  }
}

TEST_F(ConfigTest, LaterSourceKeepsEarlierValues) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  h.cfg.ConfigFile = h.WriteFile("a.conf", R"({"max-conn": 30})");
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  CaptureStderr();
  h.cfg.SetMultipleWithSource("api", {{"max-conn", "99"}, {"host-id", "bad"}, {"no-such", "1"}, {"robust-rate", "3"}});
  h.cfg.SetMultipleWithSource("api", {{"host-id", "bad"}});
  std::string err = GetCapturedStderr();
  EXPECT_EQ(h.max_conn, 30);
  EXPECT_EQ(h.cfg.SourceOf("max-conn"), "cfgfile");
  EXPECT_EQ(h.robust_rate, 3);
  EXPECT_EQ(h.cfg.SourceOf("robust-rate"), "api");
  EXPECT_EQ(h.cfg.SourceOf("host-id"), "");
  EXPECT_EQ(Count(err, "Ignoring invalid value from api for option host-id: parse error"), 1u) << err;
  EXPECT_EQ(Count(err, "no-such"), 0u);
}

TEST_F(ConfigTest, ApiSourceMayNotSetLocalSettings) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  std::string lock_dir = "/l", run_dir = "/r", pid_dir = "/p";
  bool override_os_certs = false;
  h.cfg.StringVar(&lock_dir, "lock-dir", "/var/lock/talmaris", "");
  h.cfg.StringVar(&run_dir, "run-dir", "/var/run/talmaris", "");
  h.cfg.StringVar(&pid_dir, "pid-dir", "/var/run", "");
  h.cfg.BoolVar(&override_os_certs, "override-os-certs", false, "");
  Bundle profile({{"risky", {"skip-certs", "max-conn=5"}}});
  h.cfg.Var(&profile, "profile", "");
  h.cfg.ConfigFile = h.WriteFile("a.conf", R"({"log-dir": "/local/log"})");
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  const CurrentOptions before = h.cfg.CurrentConfig();

  const std::vector<std::string> refused = {
      "query-log", "log-dir",  "lock-dir",  "run-dir",   "pid-dir",    "dump-file",        "config-file",
      "parameter-store-prefix", "api-uri", "api-token", "proxy-uri", "skip-certs", "override-os-certs",
      "aggr-uri"};
  Settings api;
  for (const auto& name : refused) api[name] = name == "skip-certs" || name == "override-os-certs" ? "true" : "/api/" + name;
  api["host-id"] = "77";
  api["profile"] = "risky";
  CaptureStderr();
  h.cfg.SetMultipleWithSource("api", api);
  h.cfg.SetMultipleWithSource("api", api);
  std::string err = GetCapturedStderr();

  const CurrentOptions after = h.cfg.CurrentConfig();
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(after.at(name), before.at(name)) << "the local value and source stay";
    EXPECT_EQ(Count(err, "Refusing option " + name + " from source api"), 1u) << err;
  }
  EXPECT_EQ(h.log_dir, "/local/log");
  EXPECT_FALSE(h.skip_certs) << "a bundle cannot bring a refused option in either";
  EXPECT_EQ(h.max_conn, 5) << "the bundle's other settings apply";
  EXPECT_EQ(h.cfg.SourceOf("max-conn"), "api");
  EXPECT_EQ(h.host_id, 77u);
  EXPECT_EQ(h.cfg.SourceOf("host-id"), "api");
  EXPECT_EQ(Count(err, "[WARN]"), refused.size()) << err;
  EXPECT_EQ(err.find("/api/api-token"), std::string::npos) << "refusals never show the value";

  // The same settings from a local source are taken.
  Harness& local = NewHarness();
  local.RegisterDriverOptions();
  local.cfg.SetMultipleWithSource("cfgfile", {{"proxy-uri", "http://p:1"}, {"skip-certs", "true"}});
  EXPECT_EQ(local.proxy_uri, "http://p:1");
  EXPECT_TRUE(local.skip_certs);
}

TEST_F(ConfigTest, BundlesSelectedInASourceApplyUnderIt) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string conf;
    std::string max_conn, max_conn_source, skip_certs_source;
  } cases[] = {
      {{"--profile=fast"}, {}, "", "5", "args", "args"},
      {{"--profile=fast", "--max-conn=9"}, {}, "", "9", "args", "args"},
      {{}, {"QZ_PROFILE=fast"}, "", "5", "environ", "environ"},
      {{}, {"QZ_PROFILE=fast", "QZ_MAX_CONN=6"}, "", "6", "environ", "environ"},
      {{}, {}, R"({"profile": "fast"})", "5", "cfgfile", "cfgfile"},
      {{"--max-conn=3"}, {}, R"({"profile": "fast"})", "3", "args", "cfgfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? (c.env.empty() ? c.conf : c.env[0]) : c.args.back());
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    Bundle profile({{"fast", {"max-conn=5", "skip-certs"}}, {"slow", {}}});
    h.cfg.Var(&profile, "profile", "Named groups of settings");
    h.env = c.env;
    if (!c.conf.empty()) h.cfg.ConfigFile = h.WriteFile("b.conf", c.conf);
    ASSERT_TRUE(h.cfg.Parse(c.args).ok());
    EXPECT_EQ(h.Text("max-conn"), c.max_conn);
    EXPECT_EQ(h.cfg.SourceOf("max-conn"), c.max_conn_source);
    EXPECT_TRUE(h.skip_certs);
    EXPECT_EQ(h.cfg.SourceOf("skip-certs"), c.skip_certs_source);
    EXPECT_EQ(profile.String(), "fast");
  }
}

}  // namespace
}  // namespace qz::config
