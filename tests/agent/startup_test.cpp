// The entry point's derivations and the start-up's decisions, as tables.
#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent_test_util.h"
#include "agent/entry.h"
#include "agent/options.h"
#include "agent/startup.h"
#include "core/config/config.h"
#include "metrics/dbagent_options.h"
#include "metrics/metricsagent/link.h"
#include "metrics/sampling.h"

namespace qz::snifferagent {
namespace {

using agenttest::LogCapture;

TEST(Entry, QueryDigestFlagsAndNeedText) {
  struct Case {
    std::vector<std::string> args;
    uint32_t flags;
  };
  const Case cases[] = {
      {{}, 0},
      {{"--digest-tags=name"}, 0x400},
      {{"--digest-tags=value"}, 0x800},
      {{"--digest-tags=both", "--query-comment-pattern=*"}, 0x1C00},
      {{"--digest-tags=no", "--query-comment-pattern=app=(\\w+)"}, 0x1000},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cstarquery::SetIdentity(cfg);
    cstarquery::EntryOptions e;
    cstarquery::RegisterEntryOptions(cfg, e);
    Options o;
    RegisterOptions(cfg, o);
    ASSERT_TRUE(cfg.Parse(c.args).ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(cstarquery::QueryDigestFlags(!o.queryCommentPattern.empty(), e.digestTags.Int()), c.flags)
        << testing::PrintToString(c.args);
    if (c.args.empty()) {
      EXPECT_EQ(e.slowQueryTime, std::chrono::milliseconds(100));
    }
  }
  {
    config::Config cfg;
    cstarquery::EntryOptions e;
    cstarquery::RegisterEntryOptions(cfg, e);
    EXPECT_FALSE(cfg.Parse({"--digest-tags=all"}).ok());
    EXPECT_TRUE(cfg.IsHidden("digest-tags"));
  }

  EXPECT_TRUE(cstarquery::NeedText(false, ""));
  EXPECT_TRUE(cstarquery::NeedText(false, "/q.csv"));
  EXPECT_FALSE(cstarquery::NeedText(true, ""));
  EXPECT_TRUE(cstarquery::NeedText(true, "/q.csv"));
}

TEST(Entry, AgentSettings) {
  queryagent::Settings s;
  EXPECT_EQ(s.MetricsAgentName, "queryagent");
  cstarquery::SetAgentSettings(s);
  EXPECT_EQ(s.MetricsAgentName, "qz-cstar-metrics");
  EXPECT_EQ(s.ProgramName, "qz_cstar_query");
  EXPECT_EQ(s.DbType, "cstar");

  // The agent's link dials its peer's socket.
  const queryagent::Settings saved = queryagent::GlobalSettings();
  queryagent::GlobalSettings() = queryagent::Settings{};
  EXPECT_EQ(queryagent::MetricsSocketPath("/var/run/talmaris", 42), "/var/run/talmaris/queryagent_42/ipc");
  cstarquery::SetAgentSettings(queryagent::GlobalSettings());
  EXPECT_EQ(queryagent::MetricsSocketPath("/var/run/talmaris", 42), "/var/run/talmaris/qz-cstar-metrics_42/ipc");
  queryagent::GlobalSettings() = saved;
}

TEST(Startup, Clamps) {
  struct Case {
    int64_t sample, important;
    SampleLengths want;
  };
  const Case cases[] = {
      {4096, 16384, {4096, 16384}},  {0, 16384, {63488, 63488}},   {5000, 1000, {5000, 5000}},
      {70000, 100, {63488, 63488}},  {100, 70000, {100, 63488}},   {63488, 63488, {63488, 63488}},
      {-5, 1, {63488, 63488}},       {1, 0, {1, 63488}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClampSampleLengths(c.sample, c.important), c.want) << c.sample << " " << c.important;
  }

  const std::pair<int64_t, int64_t> digest[] = {{-1, 2147483583},         {2147483583, 2147483583},
                                                {2147483584, 2147483583}, {0, 0},
                                                {2048, 2048},             {INT64_MIN, 2147483583}};
  for (auto [in, want] : digest) EXPECT_EQ(EffectiveMaxDigestLength(in), want) << in;

  EXPECT_EQ(CheckCount("max-conn", 0, 1 << 20), "invalid max-conn: 0 (allowed 1..1048576)");
  EXPECT_EQ(CheckCount("digest-queue-size", -3, 10), "invalid digest-queue-size: -3 (allowed 1..10)");
  EXPECT_EQ(CheckCount("max-query-slots", 11, 10), "invalid max-query-slots: 11 (allowed 1..10)");
  EXPECT_EQ(CheckCount("max-conn", 1, 10), std::nullopt);
  EXPECT_EQ(CheckCount("max-conn", 10, 10), std::nullopt);
}

// The query agent's options and ours, in a registry of the test's own.
struct Registry {
  config::Config cfg;
  cstarquery::EntryOptions entry;
  Options o;
  dbagent::Options q;
  Registry() {
    cstarquery::SetIdentity(cfg);
    cstarquery::RegisterEntryOptions(cfg, entry);
    RegisterOptions(cfg, o);
    dbagent::RegisterOptions(cfg, q);
  }
};

TEST(Startup, CaptureOptionRanges) {
  const int64_t k31 = int64_t{1} << 31, k32 = int64_t{1} << 32;
  struct Case {
    std::string name;
    int64_t value;
    std::string fatal;  // empty: accepted
  };
  const Case cases[] = {
      {"capture-snaplen", 65552, ""},
      {"capture-snaplen", 1, ""},
      {"capture-snaplen", 262144, ""},
      {"capture-snaplen", 0, "invalid capture-snaplen: 0 (allowed 1..262144)"},
      {"capture-snaplen", 262145, "invalid capture-snaplen: 262145 (allowed 1..262144)"},
      {"capture-snaplen", k32 + 1, "invalid capture-snaplen: 4294967297 (allowed 1..262144)"},
      {"capture-snaplen", -1, "invalid capture-snaplen: -1 (allowed 1..262144)"},
      {"capture-buflen", 1, ""},
      {"capture-buflen", k31 - 1, ""},
      {"capture-buflen", 0, "invalid capture-buflen: 0 (allowed 1..2147483647)"},
      {"capture-buflen", k31, "invalid capture-buflen: 2147483648 (allowed 1..2147483647)"},
      {"capture-buflen", k32, "invalid capture-buflen: 4294967296 (allowed 1..2147483647)"},
      {"capture-buflen", k32 + 1, "invalid capture-buflen: 4294967297 (allowed 1..2147483647)"},
      {"capture-buflen", -8388608, "invalid capture-buflen: -8388608 (allowed 1..2147483647)"},
      {"capture-timeout", 0, ""},
      {"capture-timeout", k31 - 1, ""},
      {"capture-timeout", -1, "invalid capture-timeout: -1 (allowed 0..2147483647)"},
      {"capture-timeout", k31, "invalid capture-timeout: 2147483648 (allowed 0..2147483647)"},
      {"capture-timeout", k32, "invalid capture-timeout: 4294967296 (allowed 0..2147483647)"},
      {"vlan-id", 0, ""},
      {"vlan-id", 4095, ""},
      {"vlan-id", 4096, "invalid vlan-id: 4096 (allowed 0..4095)"},
      {"vlan-id", -1, "invalid vlan-id: -1 (allowed 0..4095)"},
      {"vlan-id", k32 + 100, "invalid vlan-id: 4294967396 (allowed 0..4095)"},
      {"vlan-level", 0, ""},
      {"vlan-level", 2, ""},
      {"vlan-level", 65522, ""},
      {"vlan-level", 65523, "invalid vlan-level: 65523 (allowed 0..65522)"},
      {"vlan-level", -1, "invalid vlan-level: -1 (allowed 0..65522)"},
      {"vlan-level", k32 + 1, "invalid vlan-level: 4294967297 (allowed 0..65522)"},
  };
  for (const auto& c : cases) {
    Registry r;
    ASSERT_TRUE(r.cfg.Parse({"--" + c.name + "=" + std::to_string(c.value)}).ok()) << c.name << " " << c.value;
    auto bad = CheckCaptureOptions(r.o);
    EXPECT_EQ(bad.value_or(""), c.fatal) << c.name << " " << c.value;
  }
  // The defaults pass; the first bad option in registration order is named.
  Registry r;
  EXPECT_EQ(CheckCaptureOptions(r.o), std::nullopt);
  ASSERT_TRUE(r.cfg.Parse({"--vlan-id=-2", "--capture-snaplen=0"}).ok());
  EXPECT_EQ(CheckCaptureOptions(r.o), "invalid capture-snaplen: 0 (allowed 1..262144)");
}

// One parameter-store page holding the given values under /qz/.
class OnePageStore : public config::ParameterStore {
 public:
  explicit OnePageStore(std::vector<config::Parameter> p) : params_(std::move(p)) {}
  core::Result<config::ParameterPage> GetParametersByPath(const config::ParameterRequest& req) override {
    config::ParameterPage page;
    if (req.path == "/qz/") page.parameters = params_;
    return page;
  }

 private:
  std::vector<config::Parameter> params_;
};

// A value that would reach a request head with a byte a head may not carry is refused from
// every source that can set it; the text names the option, never the value.
TEST(Startup, HeaderOptionsFromEverySource) {
  const std::string evil = "tok-SECRET\r\nX-Evil: 1";
  const std::string file = ::testing::TempDir() + "/header-options.conf";
  const std::string why = ": holds CR, LF or another byte an HTTP header may not carry";
  struct Case {
    const char* source;  // args, environ, cfgfile, awsps
    std::string option, value;
    std::string fatal;  // empty: accepted
  } cases[] = {
      {"args", "api-token", "tok-3f9a1c77", ""},
      {"args", "api-token", "tok with\tblanks \xc3\xa9", ""},
      {"args", "api-token", evil, "invalid api-token" + why},
      {"args", "api-token", "tok-SECRET\n", "invalid api-token" + why},
      {"args", "api-token", std::string("tok-SECRET\0", 11), "invalid api-token" + why},
      {"environ", "api-token", evil, "invalid api-token" + why},
      {"cfgfile", "api-token", evil, "invalid api-token" + why},
      {"awsps", "api-token", evil, "invalid api-token" + why},
      {"args", "api-uri", "https://api.example:8443/api", ""},
      {"args", "api-uri", "https://api.example/api\r\nX-Evil: 1", "invalid api-uri" + why},
      {"cfgfile", "api-uri", "https://api%0d%0aX-Evil:%201.example/api", "invalid api-uri" + why},
      {"args", "proxy-uri", "http://user:p%40ss@proxy:3128", ""},
      {"args", "proxy-uri", "http://user%0d%0aX-Evil:%201:SECRET@proxy:3128", "invalid proxy-uri" + why},
      {"environ", "proxy-uri", "socks5://u:SECRET%0a@proxy:1080", "invalid proxy-uri" + why},
      {"awsps", "proxy-uri", "http://proxy:3128/\n", "invalid proxy-uri" + why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.option + " " + testing::PrintToString(c.value));
    Registry r;
    r.cfg.ConfigFile = "";
    r.cfg.platform.env = [] { return std::vector<std::string>{}; };
    std::vector<std::string> args;
    const std::string source = c.source;
    if (source == "args") {
      args.push_back("--" + c.option + "=" + c.value);
    } else if (source == "environ") {
      std::string name = "QZ_" + c.option;
      for (auto& ch : name) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      r.cfg.platform.env = [e = name + "=" + c.value] { return std::vector<std::string>{e}; };
    } else if (source == "cfgfile") {
      nlohmann::json doc = {{c.option, c.value}};
      std::ofstream(file) << doc.dump();
      r.cfg.ConfigFile = file;
    } else {
      auto store = std::make_shared<OnePageStore>(std::vector<config::Parameter>{{"/qz/" + c.option, c.value}});
      r.cfg.platform.new_parameter_store = [store]() -> core::Result<std::shared_ptr<config::ParameterStore>> {
        return std::static_pointer_cast<config::ParameterStore>(store);
      };
      args.push_back("--parameter-store-prefix=/qz");
    }
    auto st = r.cfg.Parse(args);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    ASSERT_EQ(r.cfg.SourceOf(c.option), source);
    EXPECT_EQ(CheckHeaderOptions(r.o).value_or(""), c.fatal);
  }
  // The API may not set any of them at all.
  Registry r;
  ASSERT_TRUE(r.cfg.Parse({"--api-token=tok-1"}).ok());
  LogCapture logs;
  ApplyFetchedConfig(r.cfg, {{"api-token", evil}, {"api-uri", "https://x/\n"}, {"proxy-uri", "http://p/\n"}},
                     r.o.dynSampleText);
  EXPECT_EQ(CheckHeaderOptions(r.o), std::nullopt);
  EXPECT_EQ(r.o.apiToken, "tok-1");
  EXPECT_EQ(logs.Text().find("SECRET"), std::string::npos) << logs.Text();
}

TEST(Startup, CaptureModeSubsamplingAndIPv6) {
  const std::tuple<std::string, std::optional<sniffer::CapSyncMode>, std::string> modes[] = {
      {"sync", sniffer::CapSyncModeSync, "sync"},   {"ASYNC", sniffer::CapSyncModeAsync, "async"},
      {"Auto", sniffer::CapSyncModeAuto, "auto"},   {"fast", std::nullopt, "fast"},
      {"", std::nullopt, ""},
  };
  for (const auto& [in, want, text] : modes) {
    std::string m = in;
    EXPECT_EQ(ParseCaptureMode(m), want) << in;
    EXPECT_EQ(m, text) << "the option keeps the lower-cased text";
  }

  struct Sub {
    uint64_t exponent;
    bool scaling;
    uint64_t used;
    bool lowered;
    int64_t scale;
  };
  const Sub subs[] = {{0, true, 0, false, 1}, {3, true, 3, false, 8},  {3, false, 3, false, 1},
                      {8, true, 8, false, 256}, {9, true, 8, true, 256}, {70, false, 8, true, 1}};
  for (const auto& c : subs) {
    bool lowered = false;
    uint64_t used = EffectiveSubsampling(c.exponent, &lowered);
    EXPECT_EQ(used, c.used) << c.exponent;
    EXPECT_EQ(lowered, c.lowered) << c.exponent;
    EXPECT_EQ(SubsampleScale(used, c.scaling), c.scale) << c.exponent;
  }

  EXPECT_TRUE(DecideIPv6("true", false));
  EXPECT_FALSE(DecideIPv6("false", true));
  EXPECT_TRUE(DecideIPv6("auto", true));
  EXPECT_FALSE(DecideIPv6("auto", false));
  EXPECT_EQ(IPv6Text("auto", true), "auto->enabled");
  EXPECT_EQ(IPv6Text("auto", false), "auto->disabled");
  EXPECT_EQ(IPv6Text("true", true), "enabled");
  EXPECT_EQ(IPv6Text("false", false), "disabled");
}

sniffer::DeviceEnv FakeInterfaces() {
  sniffer::DeviceEnv env;
  env.interfaces = [] {
    auto ip = [](const char* t) { return *xnet::GetIP(t); };
    std::vector<sniffer::OsInterface> ifs(3);
    ifs[0].Name = "lo";
    ifs[0].Addrs = {{ip("127.0.0.1"), 8}};
    ifs[1].Name = "eth0";
    ifs[1].Addrs = {{ip("10.0.0.5"), 24}, {ip("fe80::1"), 64}, {ip("2001:db8::5"), 64}};
    ifs[2].Name = "eth1";
    ifs[2].Addrs = {{ip("192.168.1.7"), 24}, {ip("10.0.0.5"), 24}};
    return core::Result<std::vector<sniffer::OsInterface>>(ifs);
  };
  env.pcapDevices = [] { return core::Result<std::vector<pcap::Interface>>(std::vector<pcap::Interface>{}); };
  env.inNamespace = [](const std::function<void()>& f) { f(); };
  return env;
}

TEST(Startup, ParseIfaceBinding) {
  struct Case {
    std::string text;
    bool ipv6;
    std::vector<std::string> want;
    bool warned;
  };
  const Case cases[] = {
      {"eth0:9042", true, {"10.0.0.5:9042", "[2001:db8::5]:9042"}, false},
      {"eth0:9042", false, {"10.0.0.5:9042"}, false},
      {"eth.*:9042", false, {"10.0.0.5:9042", "192.168.1.7:9042"}, false},
      {"eth0:9042,eth1:9042,eth0:9042", false, {"10.0.0.5:9042", "192.168.1.7:9042"}, false},
      {"eth0:9042,eth1:0", false, {"10.0.0.5:9042"}, true},
      {"eth0:65535", false, {"10.0.0.5:65535"}, false},
      {"eth0:65536", false, {}, true},
      {":9042", false, {}, true},
      {"eth0:", false, {}, true},
      {" eth1 : 7000 ", false, {"192.168.1.7:7000", "10.0.0.5:7000"}, false},
      {"eth1:x", false, {}, true},
      {"lo:9042", false, {}, false},  // loopback addresses are not global unicast
  };
  const auto env = FakeInterfaces();
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(parseIfaceBinding(c.text, c.ipv6, env), c.want) << c.text;
    EXPECT_EQ(logs.Count("parseIfaceBinding: invalid interface/port in"), c.warned ? 1u : 0u) << logs.Text();
    EXPECT_EQ(logs.Count("[INFO] pid[") + logs.Count("[WARN] pid["), 1u) << logs.Text();
  }
}

TEST(Startup, FetchedConfigAsALaterSource) {
  Registry r;
  ASSERT_TRUE(r.cfg.Parse({"--max-conn=10", "--host-id=42"}).ok());
  LogCapture logs;
  ApplyFetchedConfig(r.cfg,
                     {{"dyn-sample-text", "true"},
                      {"max-conn", "99"},
                      {"max-query-slots", "123"},
                      {"capture-buflen", "lots"},
                      {"no-such-option", "1"},
                      {"log-dir", "/elsewhere"},
                      {"aggr-uri", "/tmp/other.sock"},
                      {"disable-sampling", "true"}},
                     r.o.dynSampleText);
  EXPECT_FALSE(r.o.dynSampleText) << "the API never sets dyn-sample-text";
  EXPECT_EQ(r.o.maxConn, 10) << "an earlier source wins";
  EXPECT_EQ(r.o.maxQuerySlots, 123);
  EXPECT_EQ(r.cfg.SourceOf("max-query-slots"), "api");
  EXPECT_TRUE(r.o.disableSampling);
  EXPECT_EQ(r.o.captureBuflen, 8388608);
  EXPECT_EQ(r.o.logDir, "/var/log/talmaris/");
  EXPECT_EQ(r.o.aggrUri.items.size(), 2u);
  EXPECT_EQ(logs.Count("[WARN]"), 4u) << logs.Text();
  EXPECT_EQ(logs.Count("Ignoring unknown option no-such-option from source api"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("Ignoring invalid value from api for option capture-buflen"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("Refusing option log-dir from source api"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("Refusing option aggr-uri from source api"), 1u) << logs.Text();

  // dyn-sample-text set locally stays on whatever the API says.
  Registry on;
  ASSERT_TRUE(on.cfg.Parse({"--dyn-sample-text", "--host-id=42"}).ok());
  ApplyFetchedConfig(on.cfg, {{"dyn-sample-text", "false"}}, on.o.dynSampleText);
  EXPECT_TRUE(on.o.dynSampleText);
}

TEST(Startup, DebugQueries) {
  struct Case {
    std::string text;
    std::set<uint64_t> ids;
    std::vector<std::string> warnings;  // each warning's text after the piece
  };
  const Case cases[] = {
      {"12345 00000000000004d2", {12345, 1234}, {}},
      {"12345,1234", {}, {"12345,1234]: strconv.ParseUint: parsing \"12345,1234\": invalid syntax\n"}},
      {"0", {}, {"0]: \n"}},
      {"abc", {}, {"abc]: \n"}},                             // hexadecimal, but too short
      {"abcdef012345678", {}, {"abcdef012345678]: \n"}},     // 15 hexadecimal digits
      {"xyz 12", {12}, {"xyz]: strconv.ParseUint: parsing \"xyz\": invalid syntax\n"}},
      {"abcdef0123456789a", {}, {"abcdef0123456789a]: strconv.ParseUint: parsing \"abcdef0123456789a\": value out of range\n"}},
      {"1234567890123456", {1234567890123456}, {}},  // 16 decimal digits: a decimal id
      {"  77   ff000000000000ff  ", {77, 0xff000000000000ffull}, {}},
      {"0000000000000000", {}, {"0000000000000000]: \n"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(queryagent::ParseDebugQueries(c.text), c.ids) << c.text;
    const std::string head = "debugQueries(" + c.text + ") parsing error for [";
    EXPECT_EQ(logs.Count(head), c.warnings.size()) << logs.Text();
    for (const auto& w : c.warnings) EXPECT_EQ(logs.Count(head + w), 1u) << logs.Text();
  }
}

TEST(Startup, LimitProcessors) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = LimitProcessors(1).ok();
        cpu_set_t now;
        sched_getaffinity(0, sizeof now, &now);
        std::exit(ok && CPU_COUNT(&now) == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        bool ok = LimitProcessors(0).ok();
        cpu_set_t now;
        sched_getaffinity(0, sizeof now, &now);
        std::exit(ok && CPU_COUNT(&now) == CPU_COUNT(&all) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qz::snifferagent
