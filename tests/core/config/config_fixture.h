// A registry with a fake process around it: arguments, environment, standard output, exit,
// configuration files in a temporary directory and a fake parameter store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"

namespace qz::config::testing {

// Pages the parameters of each path in pages of `page_size`; tokens are "p<n>".
class FakeParameterStore : public ParameterStore {
 public:
  std::map<std::string, std::vector<Parameter>> by_path;
  size_t page_size = 10;
  std::optional<std::string> fail_with;  // every request fails with this text
  std::vector<ParameterRequest> requests;

  Result<ParameterPage> GetParametersByPath(const ParameterRequest& r) override {
    requests.push_back(r);
    if (fail_with) return Error(*fail_with);
    ParameterPage page;
    size_t from = r.next_token.empty() ? 0 : std::stoul(r.next_token.substr(1));
    auto it = by_path.find(r.path);
    if (it == by_path.end()) return page;
    const auto& all = it->second;
    for (size_t i = from; i < all.size() && i < from + page_size; ++i) page.parameters.push_back(all[i]);
    if (from + page_size < all.size()) page.next_token = "p" + std::to_string(from + page_size);
    return page;
  }
};

// A registry with fake process hooks and a few of the agent's options.
struct Harness {
  explicit Harness(std::string dir) : dir(std::move(dir)) {
    cfg.Name = "qz-cstar-query";
    cfg.Version = "1.7.913";
    cfg.EnvPrefix = "QZ";
    // Default files that do not exist, as on a host without them.
    cfg.ConfigFile = Path("qz-cstar-query.conf") + "," + Path("global.conf");
    cfg.platform.args = [this] { return args; };
    cfg.platform.env = [this] { return env; };
    cfg.platform.out = [this](std::string_view s) { out.append(s); };
    cfg.platform.exit = [this](int status) { exits.push_back(status); };
    store = std::make_shared<FakeParameterStore>();
    cfg.platform.new_parameter_store = [this]() -> Result<std::shared_ptr<ParameterStore>> {
      ++store_made;
      if (!store_available) return Error("no credentials");
      return std::static_pointer_cast<ParameterStore>(store);
    };
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }
  std::string Text(const std::string& option) const { return cfg.OptionsOrNull()->Lookup(option)->value->String(); }

  // A few driver options of the agent, registered as its start-up does.
  void RegisterDriverOptions() {
    cfg.Init();
    cfg.Hide("dump-file", "skip-certs", "query-log");
    cfg.Int64Var(&max_conn, "max-conn", 8000, "Track at most this many connections");
    cfg.Int64Var(&capture_buflen, "capture-buflen", 8388608, "Buffer size, in bytes, for the packet sniffer");
    cfg.Uint64Var(&host_id, "host-id", 0, "Perform work related to this host ID");
    cfg.StringVar(&proxy_uri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
    cfg.StringVar(&api_token, "api-token", "", "The token to use for API communications");
    cfg.Sensitive("api-token");
    cfg.StringVar(&api_uri, "api-uri", "https://api.example.test/api", "The URI of the Talmaris API");
    cfg.StringVar(&log_dir, "log-dir", "/var/log/talmaris/",
                  "Directory where this program will write its log (for --log-type=file)");
    cfg.StringVar(&dump_file, "dump-file", "", "Read from this tcpdump file");
    cfg.StringVar(&query_log, "query-log", "", "CSV file to log queries as they are first seen.");
    cfg.BoolVar(&skip_certs, "skip-certs", false, "Make TLS accept any certificate");
    cfg.BoolVar(&dyn_sample_text, "dyn-sample-text", false, "Allow dynamically enabling full query sampling");
    cfg.Float64Var(&robust_rate, "robust-rate", 1, "Maximum permitted panics per second");
    cfg.DurationVar(&slow_query_time, "slow-query-time", std::chrono::milliseconds(100),
                    "If response time is higher than slow-query-time, flag query as Slow");
    cfg.Var(&aggr_uri, "aggr-uri", "The URI of the Talmaris qz-aggregator agent");
  }

  std::string dir;
  Config cfg;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string out;
  std::vector<int> exits;
  std::shared_ptr<FakeParameterStore> store;
  bool store_available = true;
  int store_made = 0;

  int64_t max_conn = 0;
  int64_t capture_buflen = 0;
  uint64_t host_id = 0;
  std::string proxy_uri, api_token, api_uri, log_dir, dump_file, query_log;
  bool skip_certs = false;
  bool dyn_sample_text = false;
  double robust_rate = 0;
  core::Duration slow_query_time{};
  StringSlice aggr_uri{{"/var/run/talmaris/qz-aggregator/ipc.sock", "127.0.0.1:8034"}};
};

// A temporary directory per test and a harness in it (NewHarness makes a fresh one).
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qz-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    NewHarness();
  }
  void TearDown() override {
    h_.reset();
    std::filesystem::remove_all(dir_);
  }
  Harness& NewHarness() {
    h_.reset();
    h_ = std::make_unique<Harness>(dir_);
    return *h_;
  }

  std::string dir_;
  std::unique_ptr<Harness> h_;
};

}  // namespace qz::config::testing
