#include <gtest/gtest.h>

#include <filesystem>

#include "core/ident.h"
#include "cql/comment.h"
#include "cql/settings.h"
#include "pcap_driver.h"

namespace qz::cstar {
namespace {

const std::string kData = std::string(QZ_SOURCE_DIR) + "/tests/cql/data/";

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKeepQueryText(true);
    SetQueryDigestFlags(0);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
  }
};

TEST_F(CaptureTest, RealServerCapture) {
  const std::string path = std::string(QZ_CAPTURES_DIR) + "/cassandra-v4-real-server.pcap";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  auto run = cqltest::RunPcap(path);
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(run.connections, 2u);
  ASSERT_FALSE(run.events.empty());
  const std::string diff = cqltest::CompareGolden(kData + "cassandra-v4-real-server.golden", cqltest::GoldenText(run.events));
  EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
}  // namespace qz::cstar

namespace qz::cstar {
namespace {

constexpr uint16_t kFixturePort = 19142;

std::string FixturePath(const std::string& name) { return kData + name + ".pcap"; }

std::vector<std::string> FullScenarioNames() {
  std::vector<std::string> out;
  for (int v = 1; v <= 4; ++v) {
    for (const char* c : {"none", "lz4", "snappy"}) out.push_back("cql-v" + std::to_string(v) + "-" + c);
  }
  out.push_back("cql-v4-auth");
  return out;
}

// The texts of the scenario's QUERY requests, in the order their responses come.
const std::vector<std::string> kScenarioTexts = {
    "USE fixture_ks",
    "SELECT k, v FROM kv WHERE k = 1",
    "INSERT INTO kv (k, v) VALUES (2, 'two')",
    "SELECT * FROM bad_table",
    "/* app=fixture */ SELECT v FROM kv",
    "CREATE ROLE fixture_role WITH PASSWORD = ******* AND LOGIN = true",
    "SELECT k FROM kv WHERE k = 10",
    "SELECT k FROM kv WHERE k = 11",
    "UPDATE kv SET v = 'x' WHERE k = 12",
};

TEST_F(CaptureTest, RealClientFixtures) {
  for (const auto& name : FullScenarioNames()) {
    SCOPED_TRACE(name);
    auto run = cqltest::RunPcap(FixturePath(name), kFixturePort);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.connections, 1u);
    // Every query of the scenario, with what its response said.
    std::vector<std::string> texts;
    for (const auto& e : run.events) {
      if (e->text.starts_with("SELECT c0,")) continue;
      texts.push_back(e->text);
    }
    EXPECT_EQ(texts, kScenarioTexts);
    ASSERT_GE(run.events.size(), kScenarioTexts.size());
    const auto& use = *run.events[0];
    EXPECT_EQ(use.db, "fixture_ks");
    EXPECT_EQ(use.verb, "use");
    const auto& select = *run.events[1];
    EXPECT_EQ(select.rowCount, 3u);
    EXPECT_EQ(select.db, "fixture_ks");
    EXPECT_EQ(select.origin.substr(0, 10), "127.0.0.1:");
    EXPECT_GT(select.duration, std::chrono::microseconds(1)) << "a measured response time";
    EXPECT_EQ(run.events[3]->errcode, "2200");
    const std::string wantUser = name == "cql-v4-auth" ? "fixture" : "";
    for (const auto& e : run.events) EXPECT_EQ(e->user, wantUser);
    EXPECT_TRUE(run.events[2]->errcode.empty());
    for (const auto& e : run.events) {
      EXPECT_EQ(e->text.find("role-secret"), std::string::npos);
      EXPECT_EQ(e->digest.find("role-secret"), std::string::npos);
      EXPECT_EQ(e->query, ident::IDFromBytes(e->digest));
    }
    const std::string diff = cqltest::CompareGolden(kData + name + ".golden", cqltest::GoldenText(run.events));
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

TEST_F(CaptureTest, RefusedLogin) {
  auto run = cqltest::RunPcap(FixturePath("cql-v3-badauth"), kFixturePort);
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(run.connections, 1u);
  EXPECT_TRUE(run.events.empty());
}

}  // namespace
}  // namespace qz::cstar
