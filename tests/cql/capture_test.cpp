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
    std::vector<std::shared_ptr<const QueryEvent>> queries;
    std::vector<std::string> texts;
    for (const auto& e : run.events) {
      if (e->action != "query" || e->text.starts_with("SELECT c0,")) continue;
      queries.push_back(e);
      texts.push_back(e->text);
    }
    // From v2 on the scenario sends a batch of the prepared statement and an insert.
    const bool batches = !name.starts_with("cql-v1-");
    std::vector<std::string> want = kScenarioTexts;
    if (batches) want.insert(want.begin() + 6, "INSERT INTO kv (k, v) VALUES (3, 'three')");
    EXPECT_EQ(texts, want);
    ASSERT_GE(queries.size(), want.size());
    const auto& use = *queries[0];
    EXPECT_EQ(use.db, "fixture_ks");
    EXPECT_EQ(use.verb, "use");
    const auto& select = *queries[1];
    EXPECT_EQ(select.rowCount, 3u);
    EXPECT_EQ(select.db, "fixture_ks");
    EXPECT_EQ(select.origin.substr(0, 10), "127.0.0.1:");
    EXPECT_GT(select.duration, std::chrono::microseconds(1)) << "a measured response time";
    EXPECT_EQ(queries[3]->errcode, "2200");
    // The prepared statement and its execution with the bound value written in.
    std::shared_ptr<const QueryEvent> prep, exec;
    for (const auto& e : run.events) {
      if (e->action == "prepare") prep = e;
      if (e->action == "execute" && !exec) exec = e;
    }
    ASSERT_TRUE(prep && exec);
    EXPECT_EQ(prep->text, "SELECT v FROM kv WHERE k = ?");
    EXPECT_EQ(exec->text, "SELECT v FROM kv WHERE k = 7");
    EXPECT_EQ(exec->query, prep->query);
    EXPECT_EQ(exec->verb, "select");
    EXPECT_EQ(exec->db, "fixture_ks");
    EXPECT_TRUE(exec->digest.empty());
    // The batch: its prepared member first (no text: values of batches are not rendered), then
    // its query member, both stamped with the batch's request time.
    size_t batchExecs = 0;
    for (size_t i = 0; i + 1 < run.events.size(); ++i) {
      const auto& m = *run.events[i];
      if (m.action != "execute" || !m.text.empty()) continue;
      ++batchExecs;
      EXPECT_EQ(m.query, prep->query);
      EXPECT_EQ(run.events[i + 1]->action, "query");
      EXPECT_EQ(run.events[i + 1]->timestamp, m.timestamp);
      EXPECT_EQ(run.events[i + 1]->text, "INSERT INTO kv (k, v) VALUES (3, 'three')");
    }
    EXPECT_EQ(batchExecs, batches ? 1u : 0u);
    const std::string wantUser = name == "cql-v4-auth" ? "fixture" : "";
    for (const auto& e : run.events) EXPECT_EQ(e->user, wantUser);
    EXPECT_TRUE(queries[2]->errcode.empty());
    for (const auto& e : run.events) {
      EXPECT_EQ(e->text.find("role-secret"), std::string::npos);
      EXPECT_EQ(e->digest.find("role-secret"), std::string::npos);
      if (e->action != "execute") {
        EXPECT_EQ(e->query, ident::IDFromBytes(e->digest));
      }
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
