// The agent's own statistics tasks, driven by a fake clock and hand-fed ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "capture/connection.h"
#include "capture/sniffer.h"
#include "capture/tcpreader.h"
#include "core/util/dbstatus.h"
#include "core/log/log_test_util.h"
#include "metrics/selfstats.h"
#include "metrics/settings.h"
#include "testkit.h"

namespace qz::queryagent {
namespace {

using samplingtest::At;
using Points = std::map<std::string, std::pair<double, uint8_t>>;

// Flattens a sample into name -> (value, type), so a test can compare the whole set of points at
// once: a missing or extra point fails as much as a wrong value. It also checks that each map key
// matches the name stored in the point.
Points PointsOf(const aggregator::Sample& s) {
  Points p;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(name, sp.Name);
    p[name] = {sp.Value, sp.Type};
  }
  return p;
}

// Waits until the queue's reader took everything (it handles items one by one, in order).
template <class T>
void Drained(core::Chan<T>& c) {
  while (c.Size() != 0) std::this_thread::yield();
}

// Runs one statistics task on its own thread. The test feeds ticks in through ticks_ and takes the
// resulting samples out of stats_, which is roomy enough that the task need not wait for a sample
// to be read.
class StatsTest : public testing::LogFixture {
 protected:
  void SetUp() override {
    testing::LogFixture::SetUp();
    ticks_ = std::make_shared<polytick::TickChan>(1);
    stats_ = std::make_shared<SampleChan>(400);
  }
  // Closing the ticks ends a task that is still waiting for one, for instance after a failed
  // ASSERT left the test early. The join has to come before task_ is destroyed, because destroying
  // a joinable std::thread terminates the process.
  void TearDown() override {
    ticks_->Close();
    if (task_.joinable()) task_.join();
    testing::LogFixture::TearDown();
  }
  // An earlier task must have been joined first: assigning over a joinable std::thread terminates
  // the process.
  void Start(std::function<void()> fn) { task_ = std::thread(std::move(fn)); }
  // One tick at second s; the sample it made.
  aggregator::Sample Tick(int64_t s) {
    // The tick falls inside second s, not on its start; the sample is still expected to carry the
    // whole second s.
    EXPECT_TRUE(ticks_->Send(At(s, 400'000'000)));
    // Blocks until the task has answered the tick, which also makes it safe to read what the task
    // wrote before that sample. Dry-run tasks send no sample, so tests of those send their ticks
    // directly instead of calling this.
    auto got = stats_->Recv();
    EXPECT_TRUE(got.has_value());
    if (!got) return {};
    EXPECT_EQ(got->Timestamp.Seconds(), static_cast<uint32_t>(s));
    EXPECT_EQ(got->Host, 77u);
    return *got;
  }
  void Join() {
    if (task_.joinable()) task_.join();
  }

  // Tests that run several tasks in turn replace this queue. They do so only after Join, because
  // the lambdas given to Start read the member on the task's thread.
  std::shared_ptr<polytick::TickChan> ticks_;
  std::shared_ptr<SampleChan> stats_;
  std::thread task_;
};

const std::string kA = "agents.qz_cstar_query";

// The full set of points expected from TrackSamplesDigests while no high rate is reported.
// Counters that stay untouched are still expected, at 0. The counters have type 'd' and the
// average has type 'g'.
Points OutcomePoints(double sent, double dropped, double avg) {
  Points p;
  for (const char* n : {".samples_failedsend.tput", ".samples_audit.tput", ".samples_important.tput",
                        ".samples_ratelimited.tput", ".digests_sent.tput", ".digests_discarded.tput"}) {
    p[kA + n] = {0, 'd'};
  }
  p[kA + ".samples_sent.tput"] = {sent, 'd'};
  p[kA + ".samples_dropped.tput"] = {dropped, 'd'};
  p[kA + ".digests.avg_tput"] = {avg, 'g'};
  return p;
}

// Grants the first `allow` increases and refuses the rest, counting both kinds. With allow = 0 the
// very first call gives 1 <= 0, which is false.
class DigestLevelStub : public digestlevel::DigestLevel {
 public:
  bool Increase() override { return ++calls <= allow; }
  void Reset() override {}
  int calls = 0;
  int allow = 100;
};

class TrackTest : public StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    clock_->SetWall(At(900));
    outcomes_ = std::make_shared<OutcomeChan>(0);  // each send returns once the task took it
  }
  // Closes the outcomes as well, so the task can end by either queue. The autolimit switch is
  // shared by the whole process, so it goes back to true only after the base class has joined the
  // task that may read it.
  void TearDown() override {
    outcomes_->Close();
    StatsTest::TearDown();
    GlobalSamplingSettings().AutolimitDigestRate = true;
  }
  // Starts TrackSamplesDigests with an event sender that records each event and answers with
  // sendResult_. The sender runs on the task's thread. A null level stands for an agent without
  // digest levels.
  void Run(digestlevel::DigestLevel* level, bool dryRun = false) {
    Start([=, this] {
      TrackSamplesDigests(
          [this](const apiclient::Event& e) {
            events_.push_back(e);
            return sendResult_;
          },
          outcomes_, ticks_, stats_, 77, dryRun, level);
    });
  }
  // On the capacity 0 queue from SetUp, the task has taken all n outcomes when this returns, so
  // the next Tick counts them. A failed ASSERT leaves only this helper, not the calling test.
  void Send(SampleDigestState s, int n = 1) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(outcomes_->Send(s));
  }
  std::shared_ptr<OutcomeChan> outcomes_;
  std::vector<apiclient::Event> events_;  // written by the task, read after a tick's sample
  // Answer of the recording event sender. Set it before Run, since the task's thread reads it.
  core::Status sendResult_;
};

TEST_F(TrackTest, CountersAreCumulativeAndUnknownCodesAreLogged) {
  Run(nullptr);
  EXPECT_EQ(PointsOf(Tick(900)), OutcomePoints(0, 0, 0));
  Send(SampleSent, 3);
  Send(SampleDropped);
  // A code the task does not know: it is logged, and neither counter below moves because of it.
  Send(static_cast<SampleDigestState>(9));
  EXPECT_EQ(PointsOf(Tick(901)), OutcomePoints(3, 1, 0));
  // No outcomes came since the last tick, yet 3 and 1 are repeated: the counters are not reset by
  // a sample.
  EXPECT_EQ(PointsOf(Tick(902)), OutcomePoints(3, 1, 0));
  EXPECT_NE(sink_->Joined().find("[WARN] pid[" + Pid() + "] Unknown Sample status sent to TrackSamplesDigests 9\n"),
            std::string::npos)
      << sink_->Joined();
}

// Outcomes sent in batches, as the sampling task sends them, are all counted: more than one
// drain's worth queued at once as well.
TEST_F(TrackTest, BatchesOfOutcomesAreCountedWhole) {
  // Buffered, unlike the queue from SetUp, so that a backlog can build up. The 705 outcomes of the
  // first batch and the 3 of the second fit into 1000 together.
  outcomes_ = std::make_shared<OutcomeChan>(1000);
  Run(nullptr);
  EXPECT_EQ(PointsOf(Tick(900)), OutcomePoints(0, 0, 0));
  std::vector<SampleDigestState> batch(700, SampleSent);
  batch.insert(batch.end(), 5, SampleDropped);
  ASSERT_EQ(outcomes_->SendRange(batch.begin(), batch.end()), batch.size());
  ASSERT_EQ(outcomes_->SendRange(batch.begin(), batch.begin() + 3), 3u);
  while (outcomes_->Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The queue is empty, so the task has taken everything, and being a single thread it counts what
  // it took before it turns to this tick. 700 + 3 sent gives 703, since the first three entries of
  // the batch are SampleSent.
  EXPECT_EQ(PointsOf(Tick(901)), OutcomePoints(703, 5, 0));
}

// 12 new digests in every second from t = 900, threshold 10.
TEST_F(TrackTest, TwelveNewDigestsASecond) {
  Run(nullptr);  // this agent: no digest level
  for (int64_t s = 900; s <= 1300; ++s) {
    clock_->SetWall(At(s));
    Send(DigestSent, 12);
    Points p = PointsOf(Tick(s));
    // The input is a steady 12 a second, but the average is expected to be 0 for the first 90
    // ticks (900 to 989), then 9 up to 1259, and 12 from 1260 on. Only 12 is above the threshold
    // of 10.
    double want = s < 990 ? 0 : s < 1260 ? 9 : 12;
    ASSERT_EQ(p[kA + ".digests.avg_tput"].first, want) << s;
    // Below the threshold the point is absent rather than 0. count() is used because operator[]
    // would insert the missing name, so this check has to come before the lookup below.
    ASSERT_EQ(p.count(kA + ".digests.high_rate"), s >= 1260 ? 1u : 0u) << s;
    if (s >= 1260) {
      ASSERT_EQ(p[kA + ".digests.high_rate"], std::make_pair(1.0, uint8_t('g')));
    }
  }
  // Without a digest level a high rate shows up only as a point in the sample; no event is filed.
  EXPECT_TRUE(events_.empty());
}

TEST_F(TrackTest, ARisingDigestLevelFilesAnEventAndRestartsTheDetector) {
  DigestLevelStub level;
  // The event cannot be delivered in this test. The level must still go up and the detector must
  // still restart, with the failure only logged.
  sendResult_ = core::Error("403 Forbidden");
  Run(&level);
  // Ends one tick after the rate is first found high. The sample of 1261 shows the restarted
  // detector, and receiving it means that the task has finished its work for 1260, so level.calls
  // and events_ can be read below.
  for (int64_t s = 900; s <= 1261; ++s) {
    clock_->SetWall(At(s));
    Send(DigestSent, 12);
    Points p = PointsOf(Tick(s));
    if (s == 1260) {
      EXPECT_EQ(p[kA + ".digests.high_rate"].first, 1);
      EXPECT_EQ(p[kA + ".digests.avg_tput"].first, 12);
    }
    if (s == 1261) {
      EXPECT_EQ(p[kA + ".digests.avg_tput"].first, 0);  // a new detector
      EXPECT_EQ(p.count(kA + ".digests.high_rate"), 0u);
    }
  }
  EXPECT_EQ(level.calls, 1);
  ASSERT_EQ(events_.size(), 1u);
  const apiclient::Event& e = events_[0];
  // The rate is written with one decimal, so the average of 12 appears as 12.0. The same text is
  // expected in the event and in the INFO log line.
  const std::string msg =
      "High distinct query rate detected at ~12.0 new queries / sec. The digest level has been increased in the "
      "agent to limit the number of distinct queries. Please contact Talmaris for support.";
  EXPECT_EQ(e.Start.Seconds(), 1260u);
  // The value itself is not predictable here, so only its form is checked: 32 lowercase hex digits
  // without dashes.
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(e.UUID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(e.Host, 77u);
  EXPECT_EQ(e.Type, "High Distinct Query Rate");
  EXPECT_EQ(e.Metric, kA + ".digests.avg_tput");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Message, msg);
  EXPECT_EQ(e.Digest, 0u);
  std::string out = sink_->Joined();
  EXPECT_NE(out.find("[WARN] pid[" + Pid() + "] Failed to send high distinct query rate event:403 Forbidden\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[INFO] pid[" + Pid() + "] " + msg + "\n"), std::string::npos) << out;
}

// Two ways to get no event from a high rate: the level refuses to rise, or autolimit is off and
// the level is not asked at all.
TEST_F(TrackTest, ALevelAtItsTopOrAutolimitOffFilesNothing) {
  for (bool autolimit : {true, false}) {
    SCOPED_TRACE(autolimit);
    GlobalSamplingSettings().AutolimitDigestRate = autolimit;
    DigestLevelStub level;
    level.allow = 0;
    // No task is running at this point, so the vector and both queues can be reset for the next
    // round.
    events_.clear();
    ticks_ = std::make_shared<polytick::TickChan>(1);
    outcomes_ = std::make_shared<OutcomeChan>(0);
    clock_->SetWall(At(900));
    Run(&level);
    for (int64_t s = 900; s <= 1262; ++s) {
      clock_->SetWall(At(s));
      Send(DigestSent, 12);
      Points p = PointsOf(Tick(s));
      if (s >= 1260) {
        ASSERT_EQ(p[kA + ".digests.high_rate"].first, 1) << s;  // the same detector goes on
      }
    }
    // A refusal does not stop the task from asking again: ticks 1260, 1261 and 1262 each see a
    // high rate, which makes 3 calls. With autolimit off there are none.
    EXPECT_EQ(level.calls, autolimit ? 3 : 0);
    EXPECT_TRUE(events_.empty());
    // The task holds a pointer to level, which dies with this loop round, so it is ended and
    // joined first.
    outcomes_->Close();
    Join();
  }
}

TEST_F(TrackTest, DryRunSendsNothingAndAClosedQueueEndsTheTask) {
  Run(nullptr, true);
  Send(SampleSent);
  // Sent directly, because Tick would wait for a sample that a dry run does not send.
  ASSERT_TRUE(ticks_->Send(At(900)));
  Send(SampleSent);
  outcomes_->Close();
  Join();
  EXPECT_EQ(stats_->Size(), 0u);

  ticks_ = std::make_shared<polytick::TickChan>(1);
  outcomes_ = std::make_shared<OutcomeChan>(0);
  Run(nullptr);
  Send(SampleSent);
  // The ticks end while the outcome queue is still open. That ends the task without a last sample,
  // so the one outcome already counted is not sent.
  ticks_->Close();
  Join();
  EXPECT_EQ(stats_->Size(), 0u);
}

// When the outcome queue closes, what was counted since the last tick goes out in one last
// sample, stamped with the second the next tick would have carried.
TEST_F(TrackTest, AClosedQueueEndsWithALastSample) {
  const auto kUnknown = static_cast<SampleDigestState>(9);
  struct Case {
    const char* name;
    std::vector<int64_t> ticks;  // seconds of the ticks before the outcomes
    std::vector<SampleDigestState> outcomes;
    bool dryRun;
    int64_t now;                   // the clock when the queue closes
    std::optional<uint32_t> last;  // second of the last sample; none: no last sample
    double sent, dropped, digests;
  } cases[] = {
      {"closed before any tick", {}, {SampleSent, SampleSent, DigestSent}, false, 500, 501, 2, 0, 1},
      {"outcomes after a tick", {600}, {SampleDropped}, false, 600, 601, 0, 1, 0},
      {"clock behind the last tick", {700}, {DigestSent}, false, 650, 701, 0, 0, 1},
      {"unknown codes only", {}, {kUnknown}, false, 500, std::nullopt, 0, 0, 0},
      {"no outcomes", {}, {}, false, 500, std::nullopt, 0, 0, 0},
      {"nothing since the last tick", {800}, {}, false, 800, std::nullopt, 0, 0, 0},
      {"dry run", {}, {SampleSent}, true, 500, std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ticks_ = std::make_shared<polytick::TickChan>(1);
    outcomes_ = std::make_shared<OutcomeChan>(0);
    Run(nullptr, c.dryRun);
    for (int64_t t : c.ticks) {
      ASSERT_TRUE(ticks_->Send(At(t, 400'000'000)));
      if (!c.dryRun) {
        // Takes the tick's own sample away, so that anything left in stats_ later can only be the
        // last sample.
        ASSERT_TRUE(stats_->Recv());
      }
    }
    for (SampleDigestState o : c.outcomes) Send(o);
    // Must be set before the queue closes, as the stamp of the last sample depends on it. The
    // expected second is one past the later of clock and last tick: 600 and 600 give 601, while
    // 650 and 700 give 701, so the time does not run backwards.
    clock_->SetWall(At(c.now));
    outcomes_->Close();
    Join();
    if (c.last) {
      auto got = stats_->TryRecv();
      ASSERT_EQ(got.status, core::RecvStatus::kItem);
      EXPECT_EQ(got.item->Timestamp.Seconds(), *c.last);
      EXPECT_EQ(got.item->Host, 77u);
      Points want = OutcomePoints(c.sent, c.dropped, 0);
      // OutcomePoints expects 0 digests sent, so this point is overwritten with the count of the
      // case.
      want[kA + ".digests_sent.tput"] = {c.digests, 'd'};
      EXPECT_EQ(PointsOf(*got.item), want);
    }
    // Either the one last sample has been taken above or none was due; in both cases nothing more
    // may follow.
    EXPECT_EQ(stats_->Size(), 0u);
    ticks_->Close();
  }
}

// The ticks may end while the closed outcome queue still holds outcomes: they are counted and
// sent.
TEST_F(TrackTest, OutcomesLeftWhenTheTicksEnd) {
  // Both queues are filled or closed before the task starts, so it finds both at their end at
  // once. Whichever it looks at first, the three queued outcomes must be counted.
  outcomes_ = std::make_shared<OutcomeChan>(16);
  for (auto o : {SampleSent, SampleDropped, SampleDropped}) ASSERT_TRUE(outcomes_->Send(o));
  outcomes_->Close();
  ticks_->Close();
  clock_->SetWall(At(300));
  Run(nullptr);
  Join();
  auto got = stats_->TryRecv();
  ASSERT_EQ(got.status, core::RecvStatus::kItem);
  EXPECT_EQ(got.item->Timestamp.Seconds(), 301u);
  EXPECT_EQ(PointsOf(*got.item), OutcomePoints(1, 2, 0));
  EXPECT_EQ(stats_->Size(), 0u);
}

// Compares pointers, so each name must yield the very object its CurrentLevel() returns, not an
// equal copy. Other names, the empty one included, give null, which TrackSamplesDigests accepts.
TEST(DigestLevelForTest, OnlyTheFourAgentsWithLevels) {
  EXPECT_EQ(DigestLevelFor("qz_cstar_query"), nullptr);
  EXPECT_EQ(DigestLevelFor(""), nullptr);
  EXPECT_EQ(DigestLevelFor("qz_mysql_query"), digestlevel::mysql::CurrentLevel());
  EXPECT_EQ(DigestLevelFor("qz_pgsql_query"), digestlevel::pgsql::CurrentLevel());
  EXPECT_EQ(DigestLevelFor("qz_redis_query"), digestlevel::redis::CurrentLevel());
  EXPECT_EQ(DigestLevelFor("qz_mongo_query"), digestlevel::mongo::CurrentLevel());
}

const std::string kC = "agents.qz_cstar_query.connections";

// Expected points of the connection task. c is indexed in the order of the suffixes; slot 0 is
// only a placeholder and yields no point. tracked is a 'g' point, the counters are 'd' points.
Points ConnectionPoints(std::array<double, 10> c, double tracked) {
  const char* suffix[] = {"",           ".open.syn.tput",  ".open.nosyn.tput", ".open.hint.tput",     ".close.fin.tput",
                          ".close.rst.tput", ".close.lru.tput", ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput"};
  Points p;
  for (int i = 1; i < 10; ++i) p[kC + suffix[i]] = {c[i], 'd'};
  p[kC + ".tracked.count"] = {tracked, 'g'};
  return p;
}

TEST_F(StatsTest, ConnectionEvents) {
  auto events = std::make_shared<ConnectionEventChan>(64);
  Start([=, this] { SampleSnifferEvents(events, ticks_, stats_, 77, false); });
  using S = sniffer::ConnectionState;
  for (auto e : {sniffer::ConnOpenSyn, sniffer::ConnOpenSyn, sniffer::ConnOpenSyn, sniffer::ConnOpenNoSyn,
                 sniffer::ConnCloseFin, sniffer::ConnCloseFin, sniffer::ConnEncrypted}) {
    events->Send(e);
  }
  // Codes 0 and 10 lie just outside the nine counted ones and must not change any point.
  events->Send(static_cast<S>(0));
  events->Send(static_cast<S>(10));
  Drained(*events);
  // 3 + 1 openings less 2 closings leave 2 tracked connections. The encrypted event has its own
  // counter and does not affect that number.
  EXPECT_EQ(PointsOf(Tick(100)), ConnectionPoints({0, 3, 1, 0, 2, 0, 0, 0, 0, 1}, 2));
  EXPECT_EQ(PointsOf(Tick(101)), ConnectionPoints({0, 3, 1, 0, 2, 0, 0, 0, 0, 1}, 2));
  // More closings than openings (a restarted task): held at 0, not wrapped.
  for (auto e : {sniffer::ConnCloseRst, sniffer::ConnCloseLru, sniffer::ConnCloseDecoder, sniffer::ConnCloseHint}) {
    events->Send(e);
  }
  Drained(*events);
  // The 4 openings now face 2 + 4 closings, which would be -2 tracked connections; 0 is expected.
  // The separate counters still show every closing.
  EXPECT_EQ(PointsOf(Tick(102)), ConnectionPoints({0, 3, 1, 0, 2, 1, 1, 1, 1, 1}, 0));
  events->Close();
  Join();
  EXPECT_EQ(stats_->Size(), 0u);
}

TEST_F(StatsTest, ConnectionEventsOfARealCapture) {
  const std::string path = std::string(QZ_SOURCE_DIR) + "/tests/cql/data/cassandra-v4-real-server.pcap";
  // Checked separately, so that a missing capture is reported with its path and not as a sniffer
  // error.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  auto events = std::make_shared<ConnectionEventChan>(64);
  Start([=, this] { SampleSnifferEvents(events, ticks_, stats_, 77, false); });
  // Decodes nothing: it discards the data of each request or response and reports that it is done.
  // The connection events tested here therefore do not depend on a protocol decoder.
  class Quiet : public sniffer::TcpConnectionHandler {
   public:
    void OnClear() override {}
    void OnConninfo(const sniffer::MetricAgentData*) override {}
    void OnReset() override {}
    sniffer::DecoderResponse OnRequest(core::WallTime, sniffer::TcpReader* r) override { return Done(r); }
    sniffer::DecoderResponse OnResponse(core::WallTime, sniffer::TcpReader* r) override { return Done(r); }

   private:
    static sniffer::DecoderResponse Done(sniffer::TcpReader* r) {
      if (r) r->Clear();
      return sniffer::DecoderDone;
    }
  };
  sniffer::FileSnifferOptions o;
  o.events = events;
  core::Status st = sniffer::RunFileSniffer(path, "127.0.0.1:9042", [] { return std::make_unique<Quiet>(); }, o);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  Drained(*events);
  // Two connections opened by SYN and closed by FIN, so none is left. The DecoderDone answers of
  // the handler are not counted as closings by the decoder.
  EXPECT_EQ(PointsOf(Tick(100)), ConnectionPoints({0, 2, 0, 0, 2, 0, 0, 0, 0, 0}, 0));
}

// When the capture ends, what came since the last tick goes out in one last sample, stamped with
// the second the next tick would have carried.
TEST_F(StatsTest, ConnectionEventsEndWithALastSample) {
  using E = sniffer::ConnectionState;
  struct Case {
    const char* name;
    std::vector<int64_t> ticks;  // seconds of the ticks before the events
    std::vector<E> events;
    bool dryRun;
    int64_t now;                   // the clock when the queue closes
    std::optional<uint32_t> last;  // second of the last sample; none: no last sample
    // Indexed as in ConnectionPoints. The initializers below may be shorter than ten values; the
    // remaining ones are 0.
    std::array<double, 10> counts;
    double tracked;
  } cases[] = {
      {"closed before any tick", {}, {sniffer::ConnOpenSyn, sniffer::ConnOpenSyn, sniffer::ConnCloseFin}, false, 500,
       501, {0, 2, 0, 0, 1}, 1},
      {"events after a tick", {600}, {sniffer::ConnOpenSyn, sniffer::ConnCloseFin}, false, 600, 601, {0, 1, 0, 0, 1}, 0},
      {"clock behind the last tick", {700}, {sniffer::ConnEncrypted}, false, 650, 701, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       0},
      {"unknown codes only", {}, {static_cast<E>(0), static_cast<E>(10)}, false, 500, std::nullopt, {}, 0},
      {"no events", {}, {}, false, 500, std::nullopt, {}, 0},
      {"nothing since the last tick", {800}, {}, false, 800, std::nullopt, {}, 0},
      {"dry run", {}, {sniffer::ConnOpenSyn}, true, 500, std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ticks_ = std::make_shared<polytick::TickChan>(1);
    auto events = std::make_shared<ConnectionEventChan>(64);
    Start([=, this] { SampleSnifferEvents(events, ticks_, stats_, 77, c.dryRun); });
    for (int64_t t : c.ticks) {
      ASSERT_TRUE(ticks_->Send(At(t, 400'000'000)));
      if (!c.dryRun) {
        ASSERT_TRUE(stats_->Recv());
      }
    }
    for (E e : c.events) ASSERT_TRUE(events->Send(e));
    // The event queue is buffered, so a successful Send does not mean the task has taken the
    // event; this waits until it has.
    Drained(*events);
    clock_->SetWall(At(c.now));
    events->Close();
    Join();
    if (c.last) {
      auto got = stats_->TryRecv();
      ASSERT_EQ(got.status, core::RecvStatus::kItem);
      EXPECT_EQ(got.item->Timestamp.Seconds(), *c.last);
      EXPECT_EQ(got.item->Host, 77u);
      EXPECT_EQ(PointsOf(*got.item), ConnectionPoints(c.counts, c.tracked));
    }
    EXPECT_EQ(stats_->Size(), 0u);
    ticks_->Close();
  }
}

// The ticks may end while the closed event queue still holds events: they are counted and sent.
TEST_F(StatsTest, ConnectionEventsLeftWhenTheTicksEnd) {
  auto events = std::make_shared<ConnectionEventChan>(64);
  for (auto e : {sniffer::ConnOpenSyn, sniffer::ConnOpenNoSyn, sniffer::ConnCloseFin}) ASSERT_TRUE(events->Send(e));
  events->Close();
  ticks_->Close();
  clock_->SetWall(At(300));
  Start([=, this] { SampleSnifferEvents(events, ticks_, stats_, 77, false); });
  Join();
  auto got = stats_->TryRecv();
  ASSERT_EQ(got.status, core::RecvStatus::kItem);
  EXPECT_EQ(got.item->Timestamp.Seconds(), 301u);
  // Two openings less one closing leave 1 tracked connection.
  EXPECT_EQ(PointsOf(*got.item), ConnectionPoints({0, 1, 1, 0, 1, 0, 0, 0, 0, 0}, 1));
  EXPECT_EQ(stats_->Size(), 0u);
}

TEST_F(StatsTest, SynResponses) {
  auto d = std::make_shared<SynResponseChan>(64);
  Start([=, this] { SampleSynResponseEvents(d, ticks_, stats_, 77, false); });
  using P = Points;
  d->Send(0);
  Drained(*d);
  // A response time of 0 is reported as 1, so a tick with responses differs from one without,
  // where the time is 0.
  EXPECT_EQ(PointsOf(Tick(1)), (P{{"host.connections.tput", {1, 'g'}}, {"host.connections.time_us", {1, 'g'}}}));
  d->Send(1500);
  d->Send(2500);
  Drained(*d);
  // The times are added up before the division by 1000: 1500 + 2500 gives 4. Rounding each one
  // down first would give 3, and an average would give 2.
  EXPECT_EQ(PointsOf(Tick(2)), (P{{"host.connections.tput", {2, 'g'}}, {"host.connections.time_us", {4, 'g'}}}));
  EXPECT_EQ(PointsOf(Tick(3)), (P{{"host.connections.tput", {0, 'g'}}, {"host.connections.time_us", {0, 'g'}}}));
  d->Send(-5);
  Drained(*d);
  // A negative time is also reported as 1, and the response still counts.
  EXPECT_EQ(PointsOf(Tick(4)), (P{{"host.connections.tput", {1, 'g'}}, {"host.connections.time_us", {1, 'g'}}}));
  d->Close();
  Join();
  EXPECT_EQ(stats_->Size(), 0u);
}

TEST_F(StatsTest, PacketStats) {
  // Selects what the source returns next. It is atomic because the test changes it while the
  // task's thread reads it.
  std::atomic<int> step{0};
  auto source = [&]() -> core::Result<stat::Stat> {
    switch (step.load()) {
      case 1: return core::Error("pcap_stats: boom");
      case 2: return sniffer::ErrEOF();
      default: {
        stat::Stat s;
        s.Received = 10;
        s.Captured = 9;
        s.Dropped = 1;
        s.IfDropped = 2;
        s.ConnTracked = 3;
        s.DecodeErr = {{"Truncated", 3}};
        return s;
      }
    }
  };
  // The scale is a process-wide setting. It is changed before the task starts and put back after
  // the last one is joined.
  auto savedScale = GlobalSettings().SubsampleScale;
  GlobalSettings().SubsampleScale = 4;
  {
    std::lock_guard<std::mutex> g(sniffer::snifferMutex);
    sniffer::totalRequestBytes = 1000;
    sniffer::totalResponseBytes = 5000;
  }
  // The colon of the device name eth0:1 becomes an underscore in the metric name.
  const std::string d = "agents.all.libpcap.eth0_1";
  Points device = {{d + ".packets_received.tput", {10, 'd'}},        {d + ".packets_captured.tput", {9, 'd'}},
                   {d + ".packets_dropped.tput", {1, 'd'}},          {d + ".packets_ifdropped.tput", {2, 'd'}},
                   {d + ".packets_decerr_Truncated.tput", {3, 'd'}}, {d + ".connections_tracked.count", {3, 'g'}}};
  Points withHost = device;
  // The totals are multiplied by the scale of 4: 1000 request bytes give 4000 received, and 5000
  // response bytes give 20000 sent.
  withHost["host.status.bytes_received"] = {4000, 'd'};
  withHost["host.status.bytes_sent"] = {20000, 'd'};

  Start([=, this] { SamplePacketStats("eth0:1", source, ticks_, stats_, 77, true, false); });
  dbstatus::SetCheckPoint();
  EXPECT_EQ(PointsOf(Tick(1)), withHost);
  clock_->Advance(std::chrono::seconds(15));  // no query metrics for 15 s: the database is not alive
  // The device values stay the same as in the first sample: the source's totals are passed on as
  // they are, not added up from tick to tick.
  EXPECT_EQ(PointsOf(Tick(2)), device);
  step = 1;
  ASSERT_TRUE(ticks_->Send(At(3)));
  // The error costs this tick's sample; the next tick tries again.
  while (sink_->Joined().find("PacketStats: pcap_stats: boom") == std::string::npos) std::this_thread::yield();
  // Changed only after the error has been logged; any earlier, the task could read 0 while
  // handling tick 3 and send a sample.
  step = 0;
  EXPECT_EQ(PointsOf(Tick(4)), device);
  EXPECT_NE(sink_->Joined().find("[WARN] pid[" + Pid() + "] PacketStats: pcap_stats: boom\n"), std::string::npos);
  step = 2;  // the sniffer is gone
  // The end-of-file result ends the task without a sample, so Join returns although the ticks are
  // still open.
  ASSERT_TRUE(ticks_->Send(At(5)));
  Join();
  EXPECT_EQ(stats_->Size(), 0u);

  // Without the host flag no host metrics, alive or not.
  step = 0;
  ticks_ = std::make_shared<polytick::TickChan>(1);
  Start([=, this] { SamplePacketStats("eth0:1", source, ticks_, stats_, 77, false, false); });
  // Marks the database as alive again, so that only the flag can be the reason for the missing
  // host metrics.
  dbstatus::SetCheckPoint();
  EXPECT_EQ(PointsOf(Tick(6)), device);
  ticks_->Close();
  Join();
  GlobalSettings().SubsampleScale = savedScale;
}

TEST_F(StatsTest, LoginOutcomes) {
  auto login = std::make_shared<LoginEventChan>(64);
  // The task is not given its queue as an argument but finds it in this global, so it has to be
  // stored before Start.
  LoginEvents.store(login);
  auto done = std::make_shared<polytick::SignalChan>(0);
  Start([=, this] { SampleLoginFailureEvents(ticks_, stats_, 77, false, done); });
  using P = Points;
  P zero = {{"host.auth.blocked.tput", {0, 'g'}}, {"host.auth.failure.tput", {0, 'g'}}, {"host.auth.other.tput", {0, 'g'}}};
  EXPECT_EQ(PointsOf(Tick(1)), zero);
  login->Send(LoginBlocked);
  login->Send(LoginFailure);
  login->Send(static_cast<LoginEvent>(7));
  // Code 7 is unknown and is counted as "other", which together with LoginOther makes 2.
  login->Send(LoginOther);
  Drained(*login);
  EXPECT_EQ(PointsOf(Tick(2)),
            (P{{"host.auth.blocked.tput", {1, 'g'}}, {"host.auth.failure.tput", {1, 'g'}}, {"host.auth.other.tput", {2, 'g'}}}));
  // Unlike the connection counters, these values start again from 0 after each tick.
  EXPECT_EQ(PointsOf(Tick(3)), zero);
  login->Close();
  Join();
  // When its queue closes, the task clears the global and then signals completion by closing done.
  EXPECT_EQ(LoginEvents.load(), nullptr);
  EXPECT_TRUE(done->IsClosed());
  EXPECT_EQ(stats_->Size(), 0u);

  // Outcomes since the last tick go out before the completion queue closes; none without
  // outcomes or under dry-run.
  struct LastCase {
    const char* name;
    std::vector<LoginEvent> events;
    bool dryRun;
    bool last;
  } lastCases[] = {
      {"outcomes since the tick", {LoginFailure, LoginFailure, LoginBlocked}, false, true},
      {"none since the tick", {}, false, false},
      {"dry run", {LoginFailure}, true, false},
  };
  for (const auto& c : lastCases) {
    SCOPED_TRACE(c.name);
    LoginEvents.store(login = std::make_shared<LoginEventChan>(64));
    done = std::make_shared<polytick::SignalChan>(0);
    ticks_ = std::make_shared<polytick::TickChan>(1);
    Start([=, this] { SampleLoginFailureEvents(ticks_, stats_, 77, c.dryRun, done); });
    // A dry run would leave Tick waiting forever, so that case skips the first tick.
    if (!c.dryRun) {
      EXPECT_EQ(PointsOf(Tick(40)), zero);
    }
    for (LoginEvent e : c.events) ASSERT_TRUE(login->Send(e));
    Drained(*login);
    // Clock and last tick are both at 40, so the last sample is expected at 41.
    clock_->SetWall(At(40));
    login->Close();
    Join();
    EXPECT_TRUE(done->IsClosed());
    if (c.last) {
      auto got = stats_->TryRecv();
      ASSERT_EQ(got.status, core::RecvStatus::kItem);
      EXPECT_EQ(got.item->Timestamp.Seconds(), 41u);
      EXPECT_EQ(PointsOf(*got.item), (P{{"host.auth.blocked.tput", {1, 'g'}},
                                        {"host.auth.failure.tput", {2, 'g'}},
                                        {"host.auth.other.tput", {0, 'g'}}}));
    }
    EXPECT_EQ(stats_->Size(), 0u);
    ticks_->Close();
  }

  // Ticks ending first leave the completion queue open.
  LoginEvents.store(login = std::make_shared<LoginEventChan>(64));
  done = std::make_shared<polytick::SignalChan>(0);
  ticks_ = std::make_shared<polytick::TickChan>(1);
  Start([=, this] { SampleLoginFailureEvents(ticks_, stats_, 77, false, done); });
  ticks_->Close();
  Join();
  EXPECT_FALSE(done->IsClosed());
  EXPECT_EQ(LoginEvents.load(), login);
  // The task left its queue in the global, so the test clears it for the tests that follow.
  LoginEvents.store(nullptr);
}

TEST_F(StatsTest, DryRunSendsNoSample) {
  auto events = std::make_shared<ConnectionEventChan>(64);
  auto syn = std::make_shared<SynResponseChan>(64);
  PacketStatsSource source = [] { return core::Result<stat::Stat>(stat::Stat{}); };
  std::vector<std::function<void(std::shared_ptr<polytick::TickChan>)>> tasks = {
      [&](auto t) { SampleSnifferEvents(events, t, stats_, 77, true); },
      [&](auto t) { SampleSynResponseEvents(syn, t, stats_, 77, true); },
      [&](auto t) { SamplePacketStats("eth0", source, t, stats_, 77, true, true); },
      [&](auto t) { SampleLoginFailureEvents(t, stats_, 77, true, nullptr); },
  };
  // Each task gets its own tick queue and ends when that closes; the event queues stay open and
  // empty throughout.
  for (auto& task : tasks) {
    auto t = std::make_shared<polytick::TickChan>(1);
    std::thread th([&] { task(t); });
    // The queue holds one tick, so a further Send waits until the task has taken the one before.
    for (int s = 0; s < 3; ++s) t->Send(At(s));
    t->Close();
    th.join();
    EXPECT_EQ(stats_->Size(), 0u);
  }
}

}  // namespace
}  // namespace qz::queryagent
