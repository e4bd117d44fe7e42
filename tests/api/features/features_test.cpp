#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/checkin.h"
#include "api/features.h"
#include "core/kit/fault.h"
#include "core/log/log_test_util.h"

namespace qz::features {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kStart = 1700000000;

struct Recorder : ApiClient {
  struct Call {
    uint32_t at;
    uint64_t host;
    std::string agent;
    std::vector<apiclient::AgentFeature> rows;
  };
  std::atomic<uint32_t>* now = nullptr;
  std::vector<Call> calls;
  bool fail = false;
  apiclient::ApiResult PublishFeatures(uint64_t host, const std::string& agent,
                                       const std::vector<apiclient::AgentFeature>& rows) override {
    calls.push_back({now->load(), host, agent, rows});
    apiclient::ApiResult r;
    if (fail) r.Err = core::Error("HTTP Status Code: 503 Service Unavailable [sending 10 bytes]");
    return r;
  }
};

class Features : public testing::LogFixture {
 protected:
  std::atomic<uint32_t> now_{kStart};
  Registry reg_{[this] { return ts::Ts(now_.load()); }};
  Recorder api_;
  void SetUp() override {
    LogFixture::SetUp();
    api_.now = &now_;
  }
  apiclient::AgentFeature Row(const std::string& name) {
    for (auto& r : reg_.Rows()) {
      if (r.Name == name) return r;
    }
    ADD_FAILURE() << "no row " << name;
    return {};
  }
  // Runs ticks from now up to and including `until`, one per second.
  void TicksTo(Publisher& p, uint32_t until) {
    while (now_ < until) {
      now_++;
      p.Tick(ts::Ts(now_.load()).Time());
    }
  }
  static void ExpectFault(const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no fault, wanted " << text;
    } catch (const core::Fault& e) {
      EXPECT_EQ(e.Text(), text);
    }
  }
};

TEST_F(Features, StatesAndSeverities) {
  auto f = reg_.Register("F", "desc");
  auto r = Row("F");
  EXPECT_EQ(r, (apiclient::AgentFeature{"F", "desc", "Uninitialized", "?", "", {}, kStart}));

  f->SetState(Ok);
  r = Row("F");
  EXPECT_EQ(r.State, "Ok");
  EXPECT_EQ(r.Severity, "info");
  EXPECT_EQ(r.StateExtra, "");

  f->OverrideOkState(Disabled, SeverityDefault, "x");
  EXPECT_EQ(Row("F").State, "Ok") << "an override waits for the next Ok";
  f->SetState(Failed);
  f->SetState(Ok);
  r = Row("F");
  EXPECT_EQ(r.State, "Disabled");
  EXPECT_EQ(r.Severity, "info");
  EXPECT_EQ(r.StateExtra, "x");
  f->OverrideOkState(Uninitialized, SeverityDefault, "gone");
  f->SetStateExtra(Ok, SeverityWarn, "ignored");
  r = Row("F");
  EXPECT_EQ(r.State, "Ok");
  EXPECT_EQ(r.Severity, "warn");
  EXPECT_EQ(r.StateExtra, "") << "Ok carries no extra text";

  struct {
    ServiceState s;
    const char* name;
    const char* severity;
  } defaults[] = {{Unsupported, "Unsupported", "info"},       {Disabled, "Disabled", "info"},
                  {Initializing, "Initializing", "info"},     {Cancelled, "Cancelled", "info"},
                  {SetupRequired, "SetupRequired", "warn"},   {TemporaryFailure, "TemporaryFailure", "warn"},
                  {Failed, "Failed", "error"}};
  for (const auto& c : defaults) {
    f->SetState(c.s);
    r = Row("F");
    EXPECT_EQ(r.State, c.name);
    EXPECT_EQ(r.Severity, c.severity) << c.name;
  }
  EXPECT_EQ(String(ServiceState(0)), "?");
  EXPECT_EQ(String(ServiceState(10)), "?");
  EXPECT_EQ(String(ServiceStateSeverity(4)), "?");
}

TEST_F(Features, SameStateKeepsTheExtraTextAndMarksNothing) {
  auto f = reg_.Register("F", "d");
  f->SetStateExtra(TemporaryFailure, SeverityDefault, "a");
  (void)reg_.Rows();
  Publisher p(reg_, "agent", 1, &api_);
  now_ += 15;
  p.Tick(ts::Ts(now_.load()).Time());  // publishes, clears the flag
  ASSERT_EQ(api_.calls.size(), 1u);
  EXPECT_FALSE(reg_.Changed());
  now_ += 5;
  f->SetStateExtra(TemporaryFailure, SeverityDefault, "b");
  auto r = Row("F");
  EXPECT_EQ(r.StateExtra, "a");
  EXPECT_EQ(r.Ts, now_.load()) << "the report moves the row's time";
  EXPECT_FALSE(reg_.Changed());
  f->SetStateIf(Ok, Failed, SeverityDefault, "");
  f->SetStateIfNot(TemporaryFailure, Failed, SeverityDefault, "");
  EXPECT_EQ(Row("F").State, "TemporaryFailure");
  f->SetStateIf(TemporaryFailure, Failed, SeverityDefault, "c");
  EXPECT_EQ(Row("F").State, "Failed");
  f->SetStateIfNot(Ok, Cancelled, SeverityDefault, "");
  EXPECT_EQ(Row("F").State, "Cancelled");
}

TEST_F(Features, InvalidStatesAndAttributes) {
  auto f = reg_.Register("F", "d");
  ExpectFault([&] { f->SetState(Uninitialized); }, "invalid state");
  ExpectFault([&] { f->SetStateExtra(Ok, ServiceStateSeverity(4), "x"); }, "invalid state");
  ExpectFault([&] { f->SetState(ServiceState(10)); }, "invalid state");
  ExpectFault([&] { f->OverrideOkState(ServiceState(0), SeverityDefault, "x"); }, "invalid state");
  f->OverrideOkState(Uninitialized, SeverityDefault, "x");  // accepted
  EXPECT_EQ(Row("F").State, "Uninitialized");

  Publisher p(reg_, "agent", 1, &api_);
  now_ += 15;
  p.Tick(ts::Ts(now_.load()).Time());
  ASSERT_FALSE(reg_.Changed());
  f->SetAttribute("k", "v");
  EXPECT_TRUE(reg_.Changed());
  now_ += 15;
  p.Tick(ts::Ts(now_.load()).Time());
  ASSERT_FALSE(reg_.Changed());
  f->SetAttribute("k", "v");
  EXPECT_FALSE(reg_.Changed()) << "the same value twice is one change";
  ExpectFault([&] { f->SetAttribute("", "v"); }, "blank attributes not allowed");
  EXPECT_EQ(Row("F").Attributes, (std::map<std::string, std::string>{{"k", "v"}}));

  // A first attribute whose value is empty is still stored.
  auto g = reg_.Register("G", "d");
  g->SetAttribute("k", "");
  EXPECT_EQ(Row("G").Attributes, (std::map<std::string, std::string>{{"k", ""}}));
}

TEST_F(Features, MirrorsACheckinHandle) {
  checkin::Checkin table;
  auto f = reg_.Register("Query Metrics", "On-host query metrics");
  f->SetState(Initializing);
  auto h = table.Start("Pcap");
  f->MirrorCheckin(h);
  EXPECT_EQ(Row("Query Metrics").State, "Initializing");
  struct {
    std::function<void()> change;
    const char* state;
    const char* extra;
  } steps[] = {
      {[&] { h->Ok(); }, "Ok", ""},
      {[&] { h->Unfinished("u"); }, "TemporaryFailure", "incorrect or missing db credentials"},
      {[&] { h->Warn("w"); }, "TemporaryFailure", "incorrect or missing db credentials"},  // same state
      {[&] { h->Ok(); }, "Ok", ""},
      {[&] { h->Error("e"); }, "TemporaryFailure", ""},
      {[&] { h->Ok(); }, "Ok", ""},
      {[&] { h->Exit(); }, "Cancelled", ""},
  };
  for (const auto& s : steps) {
    s.change();
    auto r = Row("Query Metrics");
    EXPECT_EQ(r.State, s.state);
    EXPECT_EQ(r.StateExtra, s.extra) << s.state;
  }
  auto h2 = table.Start("Other");
  f->MirrorCheckin(h2);
  EXPECT_EQ(Row("Query Metrics").State, "Cancelled") << "the current status is not taken over";
  h2->Warn("w");
  h2->Exit();
  EXPECT_EQ(Row("Query Metrics").State, "Failed") << "ExitedWarn";
}

// A handle whose subscriber the test calls with any status.
struct BareState : checkin::State {
  std::function<void(const std::string&)> cb;
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  std::string Get() override { return ""; }
  std::string Name() override { return "bare"; }
  void Ok() override {}
  void Subscribe(std::function<void(const std::string&)> c) override { cb = std::move(c); }
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
  void ExitFrom(bool) override {}
};

TEST_F(Features, MirrorOfTimeoutAndUnknownStatuses) {
  auto f = reg_.Register("F", "d");
  auto h = std::make_shared<BareState>();
  f->MirrorCheckin(h);
  h->cb("Timeout");
  EXPECT_EQ(Row("F").StateExtra, "timeout");
  EXPECT_EQ(Row("F").State, "TemporaryFailure");
  h->cb("Bogus");
  EXPECT_EQ(Row("F").State, "TemporaryFailure");
  EXPECT_NE(sink_->Joined().find("[WARN] pid[" + Pid() + "] MirrorCheckin: unknown checkin state Bogus"),
            std::string::npos)
      << sink_->Joined();
}

TEST_F(Features, PublicationSchedule) {
  auto a = reg_.Register("Query Metrics", "On-host query metrics");
  auto b = reg_.Register("Query Samples", "Query samples");
  a->SetState(Initializing);
  b->SetState(Ok);
  Publisher p(reg_, "qz-cstar-query", 42, &api_);

  TicksTo(p, kStart + 14);
  EXPECT_TRUE(api_.calls.empty()) << "nothing before 15 s";
  TicksTo(p, kStart + 15);
  ASSERT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(api_.calls[0].at, kStart + 15);
  EXPECT_EQ(api_.calls[0].host, 42u);
  EXPECT_EQ(api_.calls[0].agent, "qz-cstar-query");
  ASSERT_EQ(api_.calls[0].rows.size(), 2u);
  EXPECT_NE(sink_->Joined().find("features.SendLoop: []apiclient.AgentFeature{apiclient.AgentFeature{Name:\"Query "
                                 "Metrics\", Description:\"On-host query metrics\", State:\"Initializing\", "
                                 "Severity:\"info\", StateExtra:\"\", Attributes:map[string]string(nil), Ts:" +
                                 std::to_string(kStart) + "}, apiclient.AgentFeature{Name:\"Query Samples\""),
            std::string::npos)
      << sink_->Joined();

  // A quick change is held until 15 s after the publication.
  TicksTo(p, kStart + 17);
  a->SetState(Ok);
  TicksTo(p, kStart + 29);
  EXPECT_EQ(api_.calls.size(), 1u);
  TicksTo(p, kStart + 30);
  ASSERT_EQ(api_.calls.size(), 2u);
  EXPECT_EQ(api_.calls[1].at, kStart + 30) << "no closer than 15 s";

  // After a quiet spell a change settles for 3 s; both rows go, the log shows the changed one.
  TicksTo(p, kStart + 60);
  EXPECT_EQ(api_.calls.size(), 2u);
  b->SetStateExtra(TemporaryFailure, SeverityDefault, "slow");
  TicksTo(p, kStart + 61);  // first tick that sees it
  TicksTo(p, kStart + 63);
  EXPECT_EQ(api_.calls.size(), 2u);
  TicksTo(p, kStart + 64);
  ASSERT_EQ(api_.calls.size(), 3u);
  EXPECT_EQ(api_.calls[2].at, kStart + 64);
  EXPECT_EQ(api_.calls[2].rows.size(), 2u);
  std::string log = sink_->Joined();
  auto pos = log.find("features.SendLoop changed: []apiclient.AgentFeature{apiclient.AgentFeature{Name:\"Query "
                      "Samples\", Description:\"Query samples\", State:\"TemporaryFailure\", Severity:\"warn\", "
                      "StateExtra:\"slow\"");
  ASSERT_NE(pos, std::string::npos) << log;
  EXPECT_EQ(log.find("Query Metrics", pos), std::string::npos) << "only the changed row is logged";

  // A failure is retried 37 s later with nothing changed meanwhile; then every 15 s again.
  api_.fail = true;
  a->SetState(Failed);
  TicksTo(p, kStart + 79);
  ASSERT_EQ(api_.calls.size(), 4u);
  EXPECT_EQ(api_.calls[3].at, kStart + 79);
  EXPECT_NE(sink_->Joined().find("[WARN] pid[" + Pid() +
                                 "] SendLoop error: HTTP Status Code: 503 Service Unavailable [sending 10 bytes]"),
            std::string::npos);
  api_.fail = false;
  TicksTo(p, kStart + 115);
  EXPECT_EQ(api_.calls.size(), 4u);
  TicksTo(p, kStart + 116);
  ASSERT_EQ(api_.calls.size(), 5u);
  EXPECT_EQ(api_.calls[4].rows.size(), 2u);
  TicksTo(p, kStart + 200);
  EXPECT_EQ(api_.calls.size(), 5u) << "nothing changed";
}

TEST_F(Features, SendLoopRunsOnATickQueueAndWithoutClient) {
  auto a = reg_.Register("F", "d");
  polytick::TickChan ticks(100);
  for (uint32_t t = kStart + 1; t <= kStart + 20; ++t) ASSERT_TRUE(ticks.Send(ts::Ts(t).Time()));
  ticks.Close();
  reg_.SendLoop("agent", 1, nullptr, ticks);  // returns once the queue is closed and drained
  EXPECT_FALSE(reg_.Changed()) << "rows were taken (and only logged)";
  EXPECT_NE(sink_->Joined().find("features.SendLoop: []apiclient.AgentFeature{apiclient.AgentFeature{Name:\"F\""),
            std::string::npos);
}

TEST(FeatureMaps, Equal) {
  using M = std::map<std::string, std::string>;
  EXPECT_TRUE(mapsEqual(M{}, M{}));
  EXPECT_TRUE(mapsEqual(M{{"a", "1"}}, M{{"a", "1"}}));
  EXPECT_FALSE(mapsEqual(M{{"a", "1"}}, M{{"a", "2"}}));
  EXPECT_FALSE(mapsEqual(M{{"a", "1"}}, M{}));
  EXPECT_TRUE(mapsEqual(M{{"a", ""}}, M{{"b", ""}})) << "a missing key reads as the empty text";
}

}  // namespace
}  // namespace qz::features
