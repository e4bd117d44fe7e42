#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_fixture.h"

namespace qz::config {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testing::ConfigTest;
using testing::Harness;

TEST_F(ConfigTest, ParameterStoreReadsEveryPage) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  std::vector<std::string> extra(23);
  for (size_t i = 0; i < extra.size(); ++i) h.cfg.StringVar(&extra[i], "opt-" + std::to_string(i), "", "");
  auto& params = h.store->by_path["/qz/agent/"];
  for (size_t i = 0; i < extra.size(); ++i) params.push_back({"/qz/agent/opt-" + std::to_string(i), "v" + std::to_string(i)});
  params.push_back({"/qz/agent/host-id", "42"});
  params.push_back({"/qz/agent/host-id", "43"});  // a later page repeats a name: the first wins
  h.store->page_size = 10;
  ASSERT_TRUE(h.cfg.Parse({"--parameter-store-prefix=/qz/agent"}).ok());
  ASSERT_EQ(h.store->requests.size(), 3u);
  EXPECT_EQ(h.store->requests[0].path, "/qz/agent/") << "a \"/\" is appended";
  EXPECT_EQ(h.store->requests[0].next_token, "");
  EXPECT_EQ(h.store->requests[1].next_token, "p10");
  EXPECT_EQ(h.store->requests[2].next_token, "p20");
  for (const auto& r : h.store->requests) EXPECT_TRUE(r.with_decryption);
  for (size_t i = 0; i < extra.size(); ++i) EXPECT_EQ(extra[i], "v" + std::to_string(i));
  EXPECT_EQ(h.host_id, 42u);
  EXPECT_EQ(h.cfg.SourceOf("host-id"), "awsps");
  EXPECT_EQ(h.cfg.SourceOf("opt-22"), "awsps");
  EXPECT_EQ(h.cfg.SourceOf("parameter-store-prefix"), "args");
}

TEST_F(ConfigTest, ParameterStorePathsInOrder) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  h.store->by_path["/a/"] = {{"/a/host-id", "1"}, {"/a/log-dir", "/from-a"}, {"/elsewhere/max-conn", "5"}};
  h.store->by_path["/b/"] = {{"/b/host-id", "2"}, {"/b/dump-file", "/from-b"}};
  h.store->by_path["/"] = {{"/api-uri", "https://root.test/api"}};
  h.env = {"QZ_PARAMETER_STORE_PREFIX=/a,/b/,", "QZ_LOG_DIR=/env"};
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  std::vector<std::string> paths;
  for (const auto& r : h.store->requests) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/", "/b/", "/"}));
  EXPECT_EQ(h.host_id, 1u) << "the first path wins";
  EXPECT_EQ(h.dump_file, "/from-b");
  EXPECT_EQ(h.log_dir, "/env") << "the environment comes first";
  EXPECT_EQ(h.api_uri, "https://root.test/api");
  EXPECT_EQ(h.max_conn, 8000) << "a name outside the path keeps its whole name, which is no option";
}

TEST_F(ConfigTest, ParameterStoreFailures) {
  {
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    ASSERT_TRUE(h.cfg.Parse({}).ok());
    EXPECT_EQ(h.store_made, 0) << "no prefix: no client";
  }
  {
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    h.store_available = false;
    auto st = h.cfg.Parse({"--parameter-store-prefix=/qz"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "Failed to create ssm client");
  }
  {
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    h.store->fail_with = "AccessDeniedException: not authorized to perform ssm:GetParametersByPath";
    h.cfg.ConfigFile = h.WriteFile("p.conf", R"({"parameter-store-prefix": "/qz"})");
    auto st = h.cfg.Parse({"--help"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), *h.store->fail_with);
    EXPECT_TRUE(h.out.empty()) << "the store is read before help is served";
  }
  {
    // A store that hands back the same page token forever.
    struct Looping : ParameterStore {
      int calls = 0;
      Result<ParameterPage> GetParametersByPath(const ParameterRequest&) override {
        ++calls;
        return ParameterPage{{{"/qz/host-id", "1"}}, "again"};
      }
    };
    Harness& h = NewHarness();
    h.RegisterDriverOptions();
    auto looping = std::make_shared<Looping>();
    h.cfg.platform.new_parameter_store = [looping]() -> Result<std::shared_ptr<ParameterStore>> { return std::static_pointer_cast<ParameterStore>(looping); };
    auto st = h.cfg.Parse({"--parameter-store-prefix=/qz"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "parameter store repeated the page token under /qz/");
    EXPECT_EQ(looping->calls, 2);
    EXPECT_EQ(h.host_id, 0u) << "nothing of a failed read is applied";
  }
}

TEST_F(ConfigTest, ParameterStoreBadValuesAreIgnored) {
  Harness& h = *h_;
  h.RegisterDriverOptions();
  h.store->by_path["/qz/"] = {{"/qz/max-conn", "many"}, {"/qz/unknown", "1"}, {"/qz/host-id", "9"}};
  CaptureStderr();
  ASSERT_TRUE(h.cfg.Parse({"--parameter-store-prefix=/qz/"}).ok());
  std::string err = GetCapturedStderr();
  EXPECT_EQ(h.max_conn, 8000);
  EXPECT_EQ(h.cfg.SourceOf("max-conn"), "");
  EXPECT_EQ(h.host_id, 9u);
  EXPECT_NE(err.find("[WARN]"), std::string::npos);
  EXPECT_NE(err.find("Ignoring invalid value from awsps for option max-conn: parse error"), std::string::npos) << err;
  EXPECT_EQ(err.find("unknown"), std::string::npos) << err;
  ASSERT_EQ(h.store->requests.size(), 1u);
  EXPECT_EQ(h.store->requests[0].path, "/qz/") << "no second \"/\"";
}

}  // namespace
}  // namespace qz::config
