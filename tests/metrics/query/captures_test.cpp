// Real captures through the CQL decoder into the per-query metrics: golden points (names,
// types, values) of the committed client captures and the real server capture.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/kit/gofmt.h"
#include "cql/comment.h"
#include "cql/settings.h"
#include "digest/digest.h"
#include "metrics/samplemetrics.h"
#include "metrics_test_util.h"
#include "pcap_driver.h"

namespace qz::queryagent {
namespace {

using metricstest::At;
using metricstest::Points;

// Replays packet captures through the CQL decoder into a MetricsTask and checks the points that
// come out. RunPcap() turns a capture into events, Golden() feeds them to a task with two ticks
// and renders both samples as text, and CompareGolden() sets that text against a stored file.
// Other checks look up single points by name, in one test after a run through the task's own loop
// on a thread. The clock and the digest flags are process-wide, so the fixture sets them before
// each test and resets them after it.
const std::string kCql = QZ_CQL_DATA_DIR;
const std::string kGolden = std::string(QZ_SOURCE_DIR) + "/tests/metrics/query/data/";
// The committed client captures talk to a server on this port.
constexpr uint16_t kFixturePort = 19142;
const std::string kReal = std::string(QZ_SOURCE_DIR) + "/tests/cql/data/cassandra-v4-real-server.pcap";

class CapturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cstar::SetKeepQueryText(true);
    cstar::SetQueryDigestFlags(digest::kDigestTagNames | digest::kDigestTagValues);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
    clock_ = std::make_shared<core::FakeClock>(At(1700000000));
    // SetProcessClock() returns the clock it replaces. TearDown() puts that one back, or later
    // tests would run on a clock that stands still.
    old_ = core::SetProcessClock(clock_);
  }
  void TearDown() override {
    cstar::SetQueryDigestFlags(0);
    core::SetProcessClock(old_);
  }
  static MetricsOptions Opts() {
    MetricsOptions o;
    o.hostId = 4242;
    return o;
  }
  std::shared_ptr<core::FakeClock> clock_;
  std::shared_ptr<const core::Clock> old_;
};

// Writes a header line, then name, type character and value for each point, separated by tabs.
// Lines follow the iteration order of s.Points, so the golden text depends on that order being
// stable.
std::string PointsText(const aggregator::Sample& s) {
  std::string out = core::Sprintf("sample host=%d ts=%d points=%d\n", s.Host, s.Timestamp.Seconds(), s.Points.size());
  for (const auto& [name, p] : s.Points) {
    out += core::Sprintf("%s\t%c\t%s\n", name, static_cast<char>(p.Type), core::FormatFloat(p.Value));
  }
  return out;
}

// Half of the events, a tick, the rest, a tick: both samples as text.
std::string Golden(const cqltest::PcapRun& run, MetricsTask& task) {
  // Nothing reads this queue until both ticks are done, so it needs room for two samples.
  SampleChan stats(4);
  std::string text;
  // With 5 events half is 2: the first sample covers two events and the second three. With a
  // single event half is 0, which i + 1 never equals, so only the closing tick gives a sample.
  const size_t half = run.events.size() / 2;
  for (size_t i = 0; i < run.events.size(); ++i) {
    task.OnEvent(*run.events[i]);
    if (i + 1 == half) task.OnTick(At(1700000001), stats);
  }
  task.OnTick(At(1700000002), stats);
  while (auto s = stats.TryRecv().item) text += PointsText(*s);
  return text;
}

TEST_F(CapturesTest, ClientCapturesGiveTheirGoldenPoints) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kCql)) {
    if (entry.path().extension() != ".pcap") continue;
    const std::string name = entry.path().stem().string();
    if (name == "cassandra-v4-real-server") continue;  // another port; its own test below
    SCOPED_TRACE(name);
    auto run = cqltest::RunPcap(entry.path().string(), kFixturePort);
    ASSERT_TRUE(run.error.empty()) << run.error;
    // Each file gets a new task. Counts left from one capture would otherwise leak into the next,
    // and directory_iterator promises no order.
    MetricsTask task(Opts(), {}, {}, {});
    const std::string diff = cqltest::CompareGolden(kGolden + name + ".points", Golden(run, task));
    EXPECT_TRUE(diff.empty()) << diff;
    ++files;
  }
  // Without this check a wrong or empty directory would pass, with nothing compared.
  EXPECT_GE(files, 13);
}

TEST_F(CapturesTest, AuthCaptureNamesUsersKeyspacesErrorsAndTags) {
  auto run = cqltest::RunPcap(kCql + "/cql-v4-auth.pcap", kFixturePort);
  ASSERT_TRUE(run.error.empty()) << run.error;
  MetricsTask task(Opts(), {}, {}, {});
  SampleChan stats(2);
  for (const auto& e : run.events) task.OnEvent(*e);
  task.OnTick(At(1700000001), stats);
  auto s = stats.TryRecv();
  ASSERT_TRUE(s.item);
  auto p = Points(*s.item);
  // The agent's own point has type d and the host points type c. substr(2) cuts off the "d:", so
  // for 12 events "d:12" gives "c:12" below.
  const std::string events = core::Sprintf("d:%d", run.events.size());
  EXPECT_EQ(p.at("agents.qz_cstar_query.queries.tput"), events);
  EXPECT_EQ(p.at("host.totals.queries.tput"), "c:" + events.substr(2));
  EXPECT_EQ(p.at("host.users.fixture.tput"), "c:" + events.substr(2));
  EXPECT_EQ(p.at("host.dbs.fixture_ks.tput"), "c:" + events.substr(2));
  // The capture's one 2200 error counts once in each family it belongs to: the host totals, its
  // database and its verb. The totals also carry it under "cstar".
  EXPECT_EQ(p.at("host.totals.queries.errors.2200.tput"), "c:1");
  EXPECT_EQ(p.at("host.totals.queries.errors.cstar.2200.tput"), "c:1");
  EXPECT_EQ(p.at("host.dbs.fixture_ks.errors.2200.tput"), "c:1");
  EXPECT_EQ(p.at("host.queries.tagged.app.fixture.tput"), "c:1");
  EXPECT_EQ(p.at("host.queries.tagged.app.fixture.time_us"), "c:49");
  EXPECT_EQ(p.at("host.totals.queries.tagged.tput"), "c:1");
  // The dots of the address become underscores, because a dot separates the parts of a metric
  // name.
  EXPECT_EQ(p.at("host.callers.127_0_0_1.tput"), "c:" + events.substr(2));
  EXPECT_EQ(p.at("host.verbs.select.errors.2200.tput"), "c:1");
  EXPECT_TRUE(p.count("agents.qz_cstar_query.tags.avg_tput"));
}

TEST_F(CapturesTest, RealServerCaptureEndsWithItsLastSample) {
  ASSERT_TRUE(std::filesystem::exists(kReal)) << kReal;
  auto run = cqltest::RunPcap(kReal);
  ASSERT_TRUE(run.error.empty()) << run.error;
  ASSERT_FALSE(run.events.empty());
  {
    MetricsTask task(Opts(), {}, {}, {});
    const std::string diff = cqltest::CompareGolden(kGolden + "cassandra-v4-real-server.points", Golden(run, task));
    EXPECT_TRUE(diff.empty()) << diff;
  }
  // A file run through the task loop: the queue ends before any tick, and the last sample
  // carries every event.
  MetricsTask task(Opts(), {}, {}, {});
  EventChan events(1024);
  SampleChan stats(4);
  // Nothing is ever sent on these two channels, so the closed event queue is the loop's only cue
  // to emit a sample.
  polytick::TickChan ticks(1), minute(1);
  std::thread t([&] { task.Run(events, stats, ticks, minute); });
  for (const auto& e : run.events) events.Send(e);
  events.Close();
  t.join();
  auto s = stats.TryRecv();
  ASSERT_TRUE(s.item);
  // The fake clock still stands at 1700000000 and no tick came; the closing sample is stamped one
  // second later.
  EXPECT_EQ(s.item->Timestamp.Seconds(), 1700000001u);
  auto p = Points(*s.item);
  EXPECT_EQ(p.at("agents.qz_cstar_query.queries.tput"), core::Sprintf("d:%d", run.events.size()));
  EXPECT_EQ(p.at("host.totals.queries.tput"), core::Sprintf("c:%d", run.events.size()));
  // The end of the queue gives exactly one sample, with no empty one after it.
  EXPECT_EQ(stats.TryRecv().status, core::RecvStatus::kEmpty);
}

}  // namespace
}  // namespace qz::queryagent
