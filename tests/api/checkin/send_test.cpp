// Check-ins and the agent's events against the fake API server.
#include <gtest/gtest.h>

#include <set>

#include "api/checkin.h"
#include "api/client.h"
#include "api/fake_api_test.h"

namespace qz::checkin {
namespace {

using nlohmann::json;

class CheckinSend : public apitest::FakeApiTest {
 protected:
  CheckinSend() : FakeApiTest("tok") {}
  std::string Line(const char* level, const std::string& text) { return "[" + std::string(level) + "] pid[" + Pid() + "] " + text; }
  bool Logged(const std::string& s) { return sink_->Joined().find(s) != std::string::npos; }
};

TEST_F(CheckinSend, OutcomesOfOneCheckIn) {
  Env env;
  env.clock = clock_.get();
  Checkin t(env);
  t.Setup("qz-cstar-query", "1.7.913", "build 1a2b", client_);

  t.Send(42);  // empty table
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/api/v2/hosts/42/agents/qz-cstar-query/checkin");
  json body = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["tasks"], json::array()) << "an empty list, not null";
  EXPECT_EQ(body["sha"], "1a2b");
  EXPECT_EQ(body["version"], "1.7.913");
  EXPECT_EQ(body["pid"], ::getpid());
  EXPECT_TRUE(Logged(Line("INFO", "checkin OK")));

  t.Update("Pcap", "Started", "");
  clock_->Advance(std::chrono::seconds(30));
  t.Update("Pcap", "Error", "ev-uuid");
  api_->Reset();
  t.Send(42);
  body = json::parse(api_->Requests()[0]["body"].get<std::string>());
  uint32_t now = ts::Now().Seconds();
  EXPECT_EQ(body["ts"], now);
  EXPECT_EQ(body["started"], now - 30);
  EXPECT_EQ(body["tasks"], json::parse(R"([{"name":"Pcap","status":"Error","event":"ev-uuid","ts":)" +
                                       std::to_string(now) + "}]"));

  api_->Script({{"status", 204}});
  t.Send(42);
  EXPECT_TRUE(Logged(Line("INFO", "checkin failed with http status 204 204 No Content")));
  api_->Script({{"status", 503}});
  t.Send(42);
  EXPECT_TRUE(Logged(Line("WARN", "checkin failed: HTTP Status Code: 503 Service Unavailable [sending ")));
  EXPECT_EQ(t.Tasks().size(), 1u) << "a failed check-in leaves the table";

  api_->Reset();
  client_->SetReadOnly(true);
  sink_->Lines();
  t.Send(42);
  EXPECT_TRUE(api_->Requests().empty());
  auto lines = sink_->Lines();
  EXPECT_NE(lines.back().find("checkin OK"), std::string::npos);
}

// An interim answer (1xx) is not the answer: the check-in reports the final one.
TEST_F(CheckinSend, InterimAnswersAreNotTheOutcome) {
  Checkin t;
  t.Setup("qz-cstar-query", "1.7.913", "", client_);
  api_->Script({{"interim", json::array({100})}, {"status", 503}});
  t.Send(42);
  EXPECT_TRUE(Logged(Line("WARN", "checkin failed: HTTP Status Code: 503 Service Unavailable [sending "))) << sink_->Joined();
  EXPECT_FALSE(Logged("100 Continue")) << sink_->Joined();
  api_->Script({{"interim", json::array({102, {{"status", 103}, {"headers", {{"Link", "</x>; rel=preload"}}}}})}});
  t.Send(42);
  EXPECT_TRUE(Logged(Line("INFO", "checkin OK")));
  EXPECT_EQ(api_->Requests().size(), 2u);
}

TEST_F(CheckinSend, LoopChecksInAtTheHostsSecondOfEveryMinute) {
  const uint32_t start = 1700000017;  // 17 s into a minute
  std::map<uint64_t, std::vector<uint32_t>> sent;
  for (uint64_t host : {uint64_t{0x100000001}, uint64_t{0x100000002}}) {
    core::FakeClock clock{ts::Ts(start).Time()};
    Env env;
    env.clock = &clock;
    Checkin t(env);
    t.Setup("qz-cstar-query", "1.7.913", "", client_);
    uint32_t next = 0;
    for (uint32_t s = start; s < start + 240; ++s) {
      clock.SetWall(ts::Ts(s).Time());
      if (t.SendIfDue(host, ts::Ts(s).Time(), next)) sent[host].push_back(s);
    }
    // At the first tick, then at the first tick at or after each whole minute plus this host's
    // second for that minute.
    std::vector<uint32_t> want = {start};
    for (uint32_t m = 1700000040; m < start + 240; m += 60) {
      uint32_t at = ts::Ts(m).RandomlyWithin(60, static_cast<uint32_t>(host)).Seconds();
      if (at < start + 240) want.push_back(at);
    }
    EXPECT_EQ(sent[host], want) << host;
    auto reqs = api_->Requests();
    ASSERT_EQ(reqs.size(), want.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(json::parse(reqs[i]["body"].get<std::string>())["ts"], want[i]);
      EXPECT_EQ(reqs[i]["target"], "/api/v2/hosts/" + std::to_string(host) + "/agents/qz-cstar-query/checkin");
    }
    api_->Reset();
  }
  EXPECT_NE(sent.begin()->second, sent.rbegin()->second) << "the two hosts check in at different seconds";
  EXPECT_TRUE(Logged("\tCheckin done! Go again at") == false) << "DEBUG lines stay below INFO";

  // The loop itself: a queue of ticks, ended by its close.
  Checkin t;
  t.Setup("qz-cstar-query", "1.7.913", "", client_);
  polytick::TickChan ticks(10);
  ASSERT_TRUE(ticks.Send(core::ProcessClock().Now()));
  ASSERT_TRUE(ticks.Send(core::ProcessClock().Now()));
  ticks.Close();
  t.SendLoop(7, ticks);
  EXPECT_EQ(api_->Requests().size(), 1u) << "the second tick is before the next minute's second";
}

TEST_F(CheckinSend, StartupAndShutdownEvents) {
  apiclient::Event e = SendStartupEvent(*client_, 42, "qz-cstar-query", "1.7.913");
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(e.Group, "system");
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/api/v2/events");
  json body = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["type"], "Agent Startup");
  EXPECT_EQ(body["level"], "info");
  EXPECT_EQ(body["group"], "system");
  EXPECT_EQ(body["host"], 42);
  EXPECT_EQ(body["uuid"], e.UUID);
  EXPECT_EQ(body["start"], ts::Now().Seconds());
  EXPECT_EQ(body["message"], "qz-cstar-query starting version 1.7.913");
  EXPECT_TRUE(Logged(Line("INFO", "sent agent startup event to API")));

  api_->Reset();
  apiclient::Event s = SendShutdownEvent(*client_, 42, "qz-cstar-query 1.7.913 stopped: signal received (terminated)");
  body = json::parse(api_->Requests()[0]["body"].get<std::string>());
  EXPECT_EQ(body["type"], "Agent Shutdown");
  EXPECT_EQ(body["message"], "qz-cstar-query 1.7.913 stopped: signal received (terminated)");
  EXPECT_NE(s.UUID, e.UUID);
  EXPECT_TRUE(Logged(Line("INFO", "sending shutdown event")));

  api_->Script(json::array({{{"status", 500}}, {{"status", 500}}}));
  SendStartupEvent(*client_, 42, "qz-cstar-query", "1.7.913");
  EXPECT_TRUE(Logged(Line("INFO", "could not send agent startup event to API")));
  SendShutdownEvent(*client_, 42, "bye");
  EXPECT_TRUE(Logged(Line("INFO", "could not send shutdown event: HTTP Status Code: 500 Internal Server Error")));
}

}  // namespace
}  // namespace qz::checkin
