// The new-digest queue against the fake API server through the real client: what the API
// answers decides whether a batch counts as sent.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "api/client.h"
#include "api/fake_api_test.h"
#include "metrics/queries.h"

namespace qz::queries {
namespace {

using nlohmann::json;

// The queue's view of the client, as the driver gives it.
class ClientApi : public ApiClient {
 public:
  explicit ClientApi(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  core::Status BulkCreate(std::vector<QueryPtr> batch) override {
    auto r = c_->Queries.BulkCreate(batch);
    if (r.ok()) return core::Ok();
    return *r.Err;
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

class DigestQueueApi : public apitest::FakeApiTest {
 protected:
  DigestQueueApi() : FakeApiTest("tok-q") {}
  void TearDown() override {
    q_.reset();
    FakeApiTest::TearDown();
  }
  void Make() {
    ticks_ = std::make_shared<polytick::TickChan>(1);
    rounds_ = std::make_shared<core::Chan<int>>(100);
    DigestQueue::Hooks hooks;
    hooks.afterRound = [r = rounds_] { r->Send(1); };
    q_ = DigestQueue::New(
        500, 20000, 0, std::make_shared<ClientApi>(client_), ticks_, {},
        [this](const std::string&, const std::string& status, const std::string&) {
          std::lock_guard<std::mutex> g(mu_);
          statuses_.push_back(status);
        },
        hooks);
  }
  void Tick() {
    ASSERT_TRUE(ticks_->Send(clock_->Now()));
    ASSERT_TRUE(rounds_->Recv().has_value());
  }
  std::vector<std::string> Statuses() {
    std::lock_guard<std::mutex> g(mu_);
    return statuses_;
  }
  // The ids of each upload the server saw.
  std::vector<std::set<uint64_t>> Uploads() {
    std::vector<std::set<uint64_t>> out;
    for (const auto& r : api_->Requests()) {
      if (r["method"] != "PUT" || r["path"] != "/api/v2/queries") continue;
      std::set<uint64_t> ids;
      for (const auto& q : json::parse(r["body"].get<std::string>())) ids.insert(std::stoull(q["id"].get<std::string>()));
      out.push_back(ids);
    }
    return out;
  }

  std::shared_ptr<polytick::TickChan> ticks_;
  std::shared_ptr<core::Chan<int>> rounds_;
  std::shared_ptr<DigestQueue> q_;
  std::mutex mu_;
  std::vector<std::string> statuses_;
};

// An upload answered 103 Early Hints and then 500 failed: it is reported as such and the same
// digests go again on the next tick.
TEST_F(DigestQueueApi, AnInterimAnswerThenAFailureIsAFailedBatch) {
  log::SetLevel(log::DEBUG);
  Make();
  api_->Script({{"match", {{"method", "PUT"}, {"path", "/api/v2/queries"}}},
                {"interim", json::array({{{"status", 103}, {"headers", {{"Link", "</q>; rel=preload"}}}}})},
                {"status", 500}});
  std::set<uint64_t> ids;
  for (uint64_t id = 1; id <= 10; ++id) {
    ASSERT_EQ(q_->QueueQueryDigest(id, "select ?"), QueueStatusQueued);
    ids.insert(id);
  }
  Tick();
  std::string out = sink_->Joined();
  EXPECT_NE(out.find("error sending 10 digests to the API: HTTP Status Code: 500 Internal Server Error [sending "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("without error"), std::string::npos) << out;
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Started", "Error"}));

  Tick();  // no rule left: 200
  EXPECT_EQ(Uploads(), (std::vector<std::set<uint64_t>>{ids, ids}));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Started", "Error", "OK"}));
  EXPECT_NE(sink_->Joined().find("Sent 10 Digests to the API without error"), std::string::npos);
}

}  // namespace
}  // namespace qz::queries
