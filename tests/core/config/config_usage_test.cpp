#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "config_fixture.h"

namespace qz::config {
namespace {

using testing::ConfigTest;
using testing::Harness;

// The registry of the golden outputs below.
struct UsageRegistry {
  explicit UsageRegistry(Harness& h) : h(h) {
    Config& c = h.cfg;
    c.Synopsis = "a Cassandra query agent";
    c.ConfigFile = "/etc/talmaris/qz-cstar-query.conf,/etc/talmaris/global.conf";
    c.Init();
    c.Hide("dump-file", "not-registered", "dump-file");
    c.StringVar(&api_token, "api-token", "", "The token to use for API communications");
    c.Sensitive("api-token");
    c.StringVar(&dump_file, "dump-file", "", "Read from this tcpdump file");
    c.StringVar(&greeting, "greeting-for-logins", "\"hi\"", "Text with \"quotes\"");
    c.StringVar(&log_dir, "log-dir", "/var/log/talmaris/",
                "Directory where this program will write its log (for --log-type=file)");
    c.Int64Var(&max_conn, "max-conn", 8000, "Track at most this many connections");
    c.StringVar(&proxy_uri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
    c.StringVar(&run_dir, "run-dir", "/var/run/talmaris", "Base run directory for Talmaris's agents");
    c.StringVar(&long_name, "this-option-name-is-too-long", "", "A name longer than the table column");
    api_token = "s3cret";
    dump_file = "/tmp/x.pcap";
    greeting = "line1\nline2";
    max_conn = 500;
    proxy_uri = "http://user:secret@proxy:3128";
  }
  Harness& h;
  std::string api_token, dump_file, greeting, log_dir, proxy_uri, run_dir, long_name;
  int64_t max_conn = 0;
};

const char kGoldenUsage[] = R"(qz-cstar-query is a Cassandra query agent

  -api-token=""                The token to use for API communications
  -config-file="/etc/talmaris/qz-cstar-query.conf,/etc/talmaris/global.conf"
                               Read configuration from this array of files
  -greeting-for-logins="\"hi\""
                               Text with "quotes"
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -log-dir="/var/log/talmaris/"
                               Directory where this program will write its log (for --log-type=file)
  -max-conn="8000"             Track at most this many connections
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -proxy-uri=""                The URI for a http, https or socks5 proxy
  -run-dir="/var/run/talmaris" Base run directory for Talmaris's agents
  -this-option-name-is-too-long=""
                               A name longer than the table column
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -api-token                   "<sensitive>"
  -config-file                 "/etc/talmaris/qz-cstar-query.conf,/etc/talmaris/global.conf"
  -greeting-for-logins         "line1\nline2"
  -help                        "false"
  -help-json                   "false"
  -log-dir                     "/var/log/talmaris/"
  -max-conn                    "500"
  -parameter-store-prefix      ""
  -proxy-uri                   "http://user:xxxxx@proxy:3128"
  -run-dir                     "/var/run/talmaris"
  -this-option-name-is-too-long ""
  -version                     "false"
)";

TEST_F(ConfigTest, UsageGolden) {
  Harness& h = *h_;
  UsageRegistry r(h);
  h.cfg.SetMultipleWithSource("cfgfile", {{"run-dir", "/var/run/talmaris"}});
  ASSERT_EQ(h.cfg.SourceOf("run-dir"), "cfgfile");
  h.cfg.Usage(false);
  EXPECT_EQ(h.out, kGoldenUsage);
  EXPECT_EQ(h.cfg.SourceOf("run-dir"), "") << "usage runs Init, which empties the sources";
  EXPECT_EQ(h.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(h.out.find("secret@"), std::string::npos);
}

TEST_F(ConfigTest, UsageWithHiddenOptions) {
  Harness& h = *h_;
  UsageRegistry r(h);
  h.cfg.Usage(true);
  EXPECT_NE(h.out.find("\n  -dump-file=\"\"                Read from this tcpdump file\n"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("\n  -h=\"false\"                   Show this usage message\n"), std::string::npos);
  EXPECT_NE(h.out.find("\n  -dump-file                   \"/tmp/x.pcap\"\n"), std::string::npos);
  EXPECT_NE(h.out.find("\n  -h                           \"false\"\n"), std::string::npos);
  EXPECT_EQ(h.out.find("not-registered"), std::string::npos);
  // Without hidden options the golden text has neither.
  EXPECT_EQ(std::string(kGoldenUsage).find("dump-file"), std::string::npos);
  EXPECT_EQ(std::string(kGoldenUsage).find("  -h="), std::string::npos);
}

TEST_F(ConfigTest, UsageOfSensitiveEmptyValueAndEmptySynopsis) {
  Harness& h = *h_;
  h.cfg.Init();
  std::string token;
  h.cfg.StringVar(&token, "api-token", "", "The token to use for API communications");
  h.cfg.Sensitive("api-token");
  h.cfg.Usage(false);
  EXPECT_EQ(h.out.substr(0, 20), "qz-cstar-query is \n\n");
  EXPECT_NE(h.out.find("\n  -api-token                   \"<sensitive>\"\n"), std::string::npos) << h.out;
}

TEST_F(ConfigTest, UsageJsonBytes) {
  Harness& h = *h_;
  h.cfg.ConfigFile = "/etc/a.conf";
  h.cfg.Init();
  h.cfg.Hide("dump-file");
  std::string profiling, dump;
  int64_t max_conn;
  h.cfg.StringVar(&profiling, "profiling", "", "Run-time profile as \"<type>/<interval>\", e.g. cpu/30s & more");
  h.cfg.StringVar(&dump, "dump-file", "", "Read from this tcpdump file");
  h.cfg.Int64Var(&max_conn, "max-conn", 8000, "Track at most this many connections");
  h.cfg.UsageJSON(false);
  EXPECT_EQ(h.out,
            R"({"name":"qz-cstar-query","version":"1.7.913","options":[)"
            R"({"name":"config-file","description":"Read configuration from this array of files","default":"/etc/a.conf"},)"
            R"({"name":"help","description":"Show this usage message","default":"false"},)"
            R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
            R"({"name":"max-conn","description":"Track at most this many connections","default":"8000"},)"
            R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
            R"({"name":"profiling","description":"Run-time profile as \"<type>/<interval>\", e.g. cpu/30s & more","default":""},)"
            R"({"name":"version","description":"Show version and exit","default":"false"}]})"
            "\n");

  h.cfg.Synopsis = "agent";
  const std::string doc = h.cfg.MarshalJSON();
  EXPECT_EQ(doc.find('\n'), std::string::npos);
  EXPECT_EQ(doc.substr(0, 66), R"({"name":"qz-cstar-query","version":"1.7.913","synopsis":"agent","o)");
  EXPECT_NE(doc.find(R"({"name":"dump-file","description":"Read from this tcpdump file","default":"","scope":"hidden"})"),
            std::string::npos) << doc;
  EXPECT_NE(doc.find(R"({"name":"h","description":"Show this usage message","default":"false","scope":"hidden"})"),
            std::string::npos);
  EXPECT_NE(doc.find(R"({"name":"max-conn","description":"Track at most this many connections","default":"8000","scope":"public"})"),
            std::string::npos);
  auto parsed = nlohmann::json::parse(doc);
  EXPECT_EQ(parsed["options"].size(), 9u);
}

TEST_F(ConfigTest, UsageJsonSurvivesInvalidText) {
  Harness& h = *h_;
  h.cfg.Init();
  std::string s;
  h.cfg.StringVar(&s, "odd", "a\xff", "bad \xfe byte\ttab");
  h.cfg.UsageJSON(false);
  auto parsed = nlohmann::json::parse(h.out);
  std::string description;
  for (const auto& o : parsed["options"])
    if (o["name"] == "odd") description = o["description"];
  EXPECT_EQ(description, "bad \xEF\xBF\xBD byte\ttab");
}

TEST_F(ConfigTest, CurrentConfigHidesSecrets) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  ASSERT_TRUE(h.cfg.Parse({"--api-token=tok", "--proxy-uri=socks5://bob:hunter2@127.0.0.1:1080", "--dump-file=/d"}).ok());
  const CurrentOptions cur = h.cfg.CurrentConfig();
  EXPECT_EQ(cur.at("api-token"), (CurrentOption{"", "args", true}));
  EXPECT_EQ(cur.at("proxy-uri"), (CurrentOption{"socks5://bob:xxxxx@127.0.0.1:1080", "args", false}));
  EXPECT_EQ(cur.at("dump-file"), (CurrentOption{"/d", "args", false})) << "hidden options are reported";
  EXPECT_EQ(h.api_token, "tok") << "the option itself keeps the value";
  EXPECT_EQ(h.proxy_uri, "socks5://bob:hunter2@127.0.0.1:1080");
}

TEST(ConfigShownText, UrlPasswordsAreMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"socks5://u:p@ss/w:rd@10.0.0.1:1080", "socks5://u:xxxxx@10.0.0.1:1080"},
      {"user:pw@proxy:3128", "user:xxxxx@proxy:3128"},
      {"https://user@proxy:3128", "https://user@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://:pw@proxy", "http://:xxxxx@proxy"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Config::ShownText("proxy-uri", in), want) << in;
    EXPECT_EQ(Config::ShownText("api-uri", in), want) << in;
  }
  EXPECT_EQ(Config::ShownText("aggr-uri", "http://user:pw@host"), "http://user:pw@host") << "only the URL options";
}

}  // namespace
}  // namespace qz::config
