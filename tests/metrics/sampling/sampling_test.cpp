// The sampling task: outcomes and sample fields per event, the filter set-up, and real
// captures through the CQL decoder into SampleStats with a real digest queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/log/log_test_util.h"
#include "cql/comment.h"
#include "cql/settings.h"
#include "metrics/filter/audit/audit.h"
#include "metrics/filter/pattern/pattern.h"
#include "metrics/sampling.h"
#include "pcap_driver.h"
#include "testkit.h"

namespace qz::queryagent {
namespace {

namespace fs = std::filesystem;
using samplingtest::At;
using samplingtest::kT0;
using samplingtest::TestEvent;
using States = std::vector<SampleDigestState>;

// Accepts every batch and keeps it.
class KeepingApi : public queries::ApiClient {
 public:
  // Copies the queries out of their pointers under the lock. Answering Ok for each batch means the
  // queue never meets a failed send here.
  core::Status BulkCreate(std::vector<queries::QueryPtr> batch) override {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& q : batch) got_.push_back(*q);
    return core::Ok();
  }
  // Returns a copy made under the lock, so a test can walk it without holding the mutex.
  std::vector<apiclient::Query> Got() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }

 private:
  // Guards got_, which the queue's sender may fill while a test reads it.
  std::mutex mu_;
  std::vector<apiclient::Query> got_;
};

// Drives a Sampler directly, event by event, on a fake clock. A test changes s_ or swaps samples_
// first, calls Make, then reads the results from outcomes_ and samples_. Time stands still unless
// a test advances clock_, so events handled in a row fall in the same second.
class SamplerTest : public testing::LogFixture {
 protected:
  void SetUp() override {
    testing::LogFixture::SetUp();
    clock_->SetWall(At(kT0));
    s_ = SamplingSettings();
    s_.HostId = 42;
    api_ = std::make_shared<KeepingApi>();
    ticks_ = std::make_shared<polytick::TickChan>(1);
    samples_ = std::make_shared<QuerySampleChan>(16);
    // Nobody reads this while events are handled, so it has room for far more outcomes than a test
    // reports.
    outcomes_ = std::make_shared<OutcomeChan>(1000);
  }
  // A test that never built a queue leaves dq_ null. Otherwise the queue is closed and released
  // before the base fixture takes down the log and the clock.
  void TearDown() override {
    if (dq_) dq_->Close();
    dq_.reset();
    testing::LogFixture::TearDown();
  }
  // Hands over the channels as they are now: a samples_ swapped in later would not reach the
  // sampler. The sizes are the ones String() shows, "queue[500]" and "lru[1000]".
  std::unique_ptr<Sampler> Make(uint32_t digestQueueSize = 500) {
    dq_ = queries::DigestQueue::New(digestQueueSize, 1000, 0, api_, ticks_);
    return std::make_unique<Sampler>(dq_, samples_, outcomes_, s_);
  }
  // Drains the channel, so each call returns only what was reported since the one before, in
  // order.
  States Outcomes() {
    States out;
    while (auto v = outcomes_->TryRecv().item) out.push_back(*v);
    return out;
  }
  // Returns null when no sample is waiting.
  QuerySamplePtr TakeSample() {
    auto r = samples_->TryRecv();
    return r.item ? *r.item : nullptr;
  }

  SamplingSettings s_;
  std::shared_ptr<KeepingApi> api_;
  std::shared_ptr<polytick::TickChan> ticks_;
  std::shared_ptr<QuerySampleChan> samples_;
  std::shared_ptr<OutcomeChan> outcomes_;
  std::shared_ptr<queries::DigestQueue> dq_;
};

TEST_F(SamplerTest, OutcomesPerEvent) {
  auto blacklisted = samplingtest::Query(1);
  blacklisted.blacklisted = true;
  auto noId = samplingtest::Query(0);
  auto failed = samplingtest::Query(3);
  failed.error = "8704";

  auto sm = Make();
  sm->Handle(blacklisted);
  EXPECT_EQ(Outcomes(), States{});
  // A blacklisted event leaves no trace in the digest queue either: nothing is queued and its id
  // is not remembered.
  EXPECT_EQ(dq_->String(), "queue[500]:0 lru[1000]:{}");

  sm->Handle(samplingtest::Query(2));  // new digest, chosen by the probability filter
  EXPECT_EQ(Outcomes(), (States{DigestSent, SampleSent}));
  sm->Handle(samplingtest::Query(2));  // known digest, same second: dropped
  EXPECT_EQ(Outcomes(), (States{SampleDropped}));
  sm->Handle(noId);  // chosen, but nothing is built for id 0
  EXPECT_EQ(Outcomes(), States{});
  // Id 3 is new, so its digest goes out first; the error then makes the sample important.
  sm->Handle(failed);
  EXPECT_EQ(Outcomes(), (States{DigestSent, SampleImportant, SampleSent}));
  // Exactly two samples wait, for ids 2 and 3. The dropped repeat and the event with id 0 queued
  // none.
  ASSERT_NE(TakeSample(), nullptr);
  ASSERT_NE(TakeSample(), nullptr);
  EXPECT_EQ(TakeSample(), nullptr);
}

// A batch reports what its events would one by one, in order, once it is done; a null event
// is skipped. The batch lets go of its events.
TEST_F(SamplerTest, ABatchReportsItsOutcomesInOrderAtItsEnd) {
  auto failed = samplingtest::Query(3);
  failed.error = "8704";
  auto one = [](TestEvent e) -> query::EventPtr { return std::make_shared<TestEvent>(std::move(e)); };
  std::vector<query::EventPtr> batch = {one(samplingtest::Query(2)), nullptr, one(samplingtest::Query(2)),
                                        one(failed)};
  // Watches the last event without owning it. The batch is the sole owner, so the pointer expires
  // only if neither the batch nor the sampler, nor the sample built from the event, still holds
  // it.
  const std::weak_ptr<const query::QueryEvent> last = batch.back();
  auto sm = Make();
  sm->HandleBatch(batch, At(kT0));
  // Two outcomes for the new digest, one for its repeat, three for the failed query; the null
  // event between them adds nothing.
  EXPECT_EQ(Outcomes(), (States{DigestSent, SampleSent, SampleDropped, DigestSent, SampleImportant, SampleSent}));
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(last.expired());
  std::vector<query::EventPtr> none;
  sm->HandleBatch(none, At(kT0));
  EXPECT_EQ(Outcomes(), States{});
}

TEST_F(SamplerTest, DryRunSamplesButQueuesNoDigest) {
  s_.DryRun = true;
  auto sm = Make();
  sm->Handle(samplingtest::Query(2));
  EXPECT_EQ(Outcomes(), (States{SampleSent}));
  // The id is not remembered either, so a dry run leaves the queue as if the event had never come.
  EXPECT_EQ(dq_->String(), "queue[500]:0 lru[1000]:{}");
}

TEST_F(SamplerTest, WithoutASampleQueueOnlyDigestsAreReported) {
  dq_ = queries::DigestQueue::New(1, 1000, 0, api_, ticks_);
  // Built by hand because Make always passes samples_, and this test needs a null sample queue.
  Sampler sm(dq_, nullptr, outcomes_, s_);
  sm.Handle(samplingtest::Query(2));
  sm.Handle(samplingtest::Query(2));
  sm.Handle(samplingtest::Query(3));  // the digest queue (1 place) is full
  // Id 2 takes the only place and no tick is sent to empty it. Its repeat is already known and
  // reports nothing; id 3 finds no room.
  EXPECT_EQ(Outcomes(), (States{DigestSent, DigestDiscarded}));
}

TEST_F(SamplerTest, AFullSampleQueueCostsTheSample) {
  samples_ = std::make_shared<QuerySampleChan>(1);
  auto sm = Make();
  sm->Handle(samplingtest::Query(2));
  sm->Handle(samplingtest::Query(3));
  // The first sample stays in the one place because nothing takes it. The second is lost, but its
  // digest is still sent: the two queues fail independently.
  EXPECT_EQ(Outcomes(), (States{DigestSent, SampleSent, DigestSent, SampleFailedSend}));
}

TEST_F(SamplerTest, AuditedThenDroppedByThePatternFilter) {
  s_.SampleFilters = {filter::audit::New("users").value()};
  // The second argument is the pattern that drops a matching text.
  s_.SamplePatternFilter = filter::pattern::New("", "secret").value();
  auto sm = Make();
  sm->Handle(samplingtest::Query(5, "SELECT * FROM ks.users"));
  EXPECT_EQ(Outcomes(), (States{DigestSent, SampleImportant, SampleAudit, SampleSent}));
  sm->Handle(samplingtest::Query(5, "SELECT * FROM ks.users"));  // audited already this second
  // No DigestSent this time, as id 5 is known. The event is still marked as audited, but the limit
  // of the current second holds the sample back.
  EXPECT_EQ(Outcomes(), (States{SampleImportant, SampleAudit, SampleRateLimited, SampleDropped}));
  // Moves past the audit's one-second limit, so the next drop can only come from the pattern
  // filter; accordingly no SampleRateLimited is expected.
  clock_->Advance(std::chrono::seconds(1));
  sm->Handle(samplingtest::Query(6, "SELECT secret FROM ks.users"));
  EXPECT_EQ(Outcomes(), (States{DigestSent, SampleImportant, SampleAudit, SampleDropped}));
}

TEST_F(SamplerTest, SampleFieldsAndTextLimits) {
  // Two limits, so that a text of 11 to 20 bytes is cut for an ordinary event and kept whole for
  // an important one.
  s_.MaxSampleLength = 10;
  s_.MaxImportantSampleLength = 20;
  // The "capturing sample" lines looked for below are written at debug level.
  log::SetLevel(log::DEBUG);
  auto sm = Make();
  struct {
    // The limit counts bytes, not characters: the last text has six two-byte letters, 12 bytes,
    // and is cut to five letters, 10 bytes, though six characters would fit.
    std::string text;
    bool important;
    std::string want;
    bool truncated;
    // A format filled with the case's id: the first case, id 101, is logged as 0000000000000065.
    const char* line;
  } cases[] = {
      {"0123456789", false, "0123456789", false, "capturing sample for %016x/query"},
      {"0123456789A", false, "0123456789", true, "Sample text for query %016x/query is too long, truncating sample."},
      {"0123456789abcdefghij", true, "0123456789abcdefghij", false, "capturing sample for %016x/query"},
      {"0123456789abcdefghijK", true, "0123456789abcdefghij", true,
       "Sample text for important query %016x/query is too long, truncating sample."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true,
       "Sample text for query %016x/query is too long"},
  };
  // Each case gets an id of its own. That makes its digest new, so a sample is taken, and keeps
  // its log line from being matched by an earlier case's.
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TestEvent e = samplingtest::Query(++id, c.text);
    // Warnings are enough to make an event important, so the longer limit applies.
    if (c.important) e.warnings = 2;
    e.db = "ks";
    e.user = "alice";
    e.origin = "10.0.0.9:51234";
    e.appName = "app";
    e.connId = "c7";
    e.emptyReason = "";
    // One nanosecond short of the next second: the sample must keep 1700000123, cut off and not
    // rounded up.
    e.timestamp = At(1700000123, 999'999'999);
    e.duration = std::chrono::milliseconds(500);
    // The length is given because the value holds a zero byte; without it the string would end at
    // "v".
    e.internal = {{"k", std::string("v\0w", 3)}};
    sm->Handle(e);
    QuerySamplePtr qs = TakeSample();
    ASSERT_NE(qs, nullptr);
    EXPECT_EQ(qs->Query, id);
    EXPECT_EQ(qs->Database, "ks");
    EXPECT_EQ(qs->User, "alice");
    EXPECT_EQ(qs->Origin, "10.0.0.9:51234");
    EXPECT_EQ(qs->ApplicationName, "app");
    EXPECT_EQ(qs->Host, 42u);
    EXPECT_EQ(qs->Ts.Seconds(), 1700000123u);
    EXPECT_DOUBLE_EQ(qs->Latency, 0.5);
    EXPECT_EQ(qs->Text, c.want);
    EXPECT_EQ(qs->Truncated, c.truncated);
    EXPECT_EQ(qs->SampleWarnings, c.important ? 2u : 0u);
    EXPECT_EQ(qs->ConnectionId, "c7");
    EXPECT_EQ(qs->Internal, (std::map<std::string, std::string>{{"k", std::string("v\0w", 3)}}));
    EXPECT_EQ(qs->Plan, nullptr);
    EXPECT_TRUE(qs->FailedRules.empty());
    std::string line = core::Sprintf(c.line, id);
    EXPECT_NE(sink_->Joined().find(line), std::string::npos) << line;
  }
  // An empty internal map stays absent; errors are carried.
  TestEvent e = samplingtest::Query(++id);
  e.error = "2200";
  e.emptyReason = "why";
  sm->Handle(e);
  QuerySamplePtr qs = TakeSample();
  ASSERT_NE(qs, nullptr);
  EXPECT_TRUE(qs->Internal.empty());
  EXPECT_EQ(qs->SampleError, "2200");
  EXPECT_EQ(qs->TextEmptyReason, "why");
}

TEST_F(SamplerTest, NewDigestsAreLoggedOnce) {
  std::string path = (fs::temp_directory_path() / ("qz_sampling_log_" + std::to_string(getpid()))).string();
  // The query log appends, so a file left from an earlier run would add its rows to this one's.
  fs::remove(path);
  s_.QueryLog = OpenQueryLog(path, 4096);
  ASSERT_TRUE(s_.QueryLog);
  auto sm = Make();
  sm->Handle(samplingtest::Query(7, "SELECT a, b FROM t"));
  sm->Handle(samplingtest::Query(7, "SELECT a, b FROM t"));
  auto bl = samplingtest::Query(8);
  bl.blacklisted = true;
  sm->Handle(bl);
  // Switched on after the sampler was built. The file below has no row for id 9, so the sampler
  // must see changes made to s_ later on.
  s_.DryRun = true;
  sm->Handle(samplingtest::Query(9));
  // The row is still in the writer's buffer; closing writes it out before the file is read.
  ASSERT_TRUE(s_.QueryLog->Close().ok());
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // One row for two events of id 7. Only the text is quoted, because only it holds a comma. The
  // time is in the process's own zone, here UTC.
  EXPECT_EQ(ss.str(), "1970-01-01 00:00:00 +0000 UTC,7,select * from ks.t where k = ?,\"SELECT a, b FROM t\"\n");
  fs::remove(path);
}

TEST(FilterSetupTest, OptionsAndLengthClamps) {
  // The plain limit is settled first: zero or anything above 63488 becomes 63488. A negative
  // important limit also becomes 63488, and one below the plain limit is raised to it, so {100,
  // 50} gives 100 and 100.
  struct {
    int64_t plain, important, wantPlain, wantImportant;
  } cases[] = {
      {4096, 16384, 4096, 16384}, {0, 16384, 63488, 63488}, {63489, 100, 63488, 63488},
      {100, 50, 100, 100},        {1, -3, 1, 63488},         {63488, 63488, 63488, 63488},
  };
  for (const auto& c : cases) {
    dbagent::Options f;
    f.hostId = 9;
    f.dryRun = true;
    f.maxSampleLength = c.plain;
    f.maxImportantSampleLength = c.important;
    SamplingSettings s;
    ApplyOptions(f, false, s);
    EXPECT_EQ(s.MaxSampleLength, c.wantPlain) << c.plain;
    EXPECT_EQ(s.MaxImportantSampleLength, c.wantImportant) << c.important;
    EXPECT_EQ(s.HostId, 9u);
    EXPECT_TRUE(s.DryRun);
    EXPECT_FALSE(s.AutolimitDigestRate);
    EXPECT_EQ(s.SampleRateLimit, 120);
  }
}

TEST(FilterSetupTest, MakesTheOptionFilters) {
  SamplingSettings s;
  FilterOptions o;
  ASSERT_TRUE(MakeSampleFilters(o, s).ok());
  EXPECT_EQ(s.SampleFilters.size(), 1u);  // debug queries, a dummy
  EXPECT_TRUE(filter::IsDummy(s.SampleFilters[0]));
  EXPECT_EQ(s.SamplePatternFilter, nullptr);

  o.QueryAuditPattern = "users";
  o.EnableAuditFirstFilter = true;
  // Blanks around and between ids are ignored. "12" is read as decimal, while sixteen digits are
  // read as hexadecimal, so the second id is 255.
  o.DebugQueries = "  12  00000000000000ff ";
  o.BlacklistPattern = "secret";
  ASSERT_TRUE(MakeSampleFilters(o, s).ok());
  // The audit, audit-first and debug filters. The same settings are used a second time, so a count
  // of 3 and not 4 shows that the call replaces the earlier list instead of adding to it.
  EXPECT_EQ(s.SampleFilters.size(), 3u);
  EXPECT_EQ(s.DebugQueryIDs, (std::set<uint64_t>{12, 255}));
  EXPECT_NE(s.SamplePatternFilter, nullptr);
  auto chain = BuildChain(s);
  ASSERT_TRUE(chain.ok());
  // eligible, long-running, probability, error, limit, audit, audit-first, debug, drop, pattern
  EXPECT_EQ(chain->filters.size(), 10u);
}

TEST(FilterSetupTest, Refusals) {
  struct {
    const char* name;
    // Filled by position: the audit pattern comes first, the audit-first switch second, the
    // whitelist fourth and the blacklist fifth. A change in the order of the fields would move the
    // patterns without a compile error.
    FilterOptions o;
    // The largest size accepted is 1048588. Slots are checked only where they are used: an
    // interval of 0.5 lets an oversized number pass, and -1 is refused only with the audit-first
    // filter on. A negative rate limit is accepted.
    int64_t slots, rateLimit;
    double interval;
    const char* want;  // empty: accepted
  } cases[] = {
      {"audit", {"(", false, "", "", ""}, 7500, 120, 360, "Invalid audit pattern: missing ): ("},
      {"whitelist first", {"", false, "", "(", "["}, 7500, 120, 360, "Invalid whitelist pattern: missing ): ("},
      {"blacklist", {"", false, "", "", "["}, 7500, 120, 360, "Invalid blacklist pattern: missing ]: ["},
      {"slots", {}, 1048589, 120, 360, "max-sample-slots 1048589: NewSketch unsupported size"},
      {"slots largest", {}, 1048588, 120, 360, ""},
      {"slots unused", {}, 1048589, 120, 0.5, ""},
      {"slots negative", {}, -1, 120, 360, ""},
      {"slots negative audit-first", {"", true, "", "", ""}, -1, 120, 360,
       "max-sample-slots -1: NewSketch unsupported size"},
      {"rate limit", {}, 7500, 1048589, 360, "sample-rate-limit 1048589: NewSketch unsupported size"},
      {"rate limit off", {}, 7500, -5, 360, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SamplingSettings s;
    s.MaxSampleSlots = c.slots;
    s.SampleRateLimit = c.rateLimit;
    s.SampleInterval = c.interval;
    core::Status st = MakeSampleFilters(c.o, s);
    if (*c.want == 0) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      // Accepted settings must also build a chain, so a bad size cannot slip through the first
      // check and fail later.
      EXPECT_TRUE(BuildChain(s).ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

class DebugQueriesTest : public testing::LogFixture {};

TEST_F(DebugQueriesTest, Parsing) {
  auto ids = ParseDebugQueries("5 0 abc 0000000000000000 00000000000000Ab 18446744073709551616  \t ");
  // Only two of the six words count: decimal 5, and the sixteen hexadecimal digits in mixed case.
  // Zero is refused in both forms, and 18446744073709551616 is 2^64, one more than 64 bits hold.
  EXPECT_EQ(ids, (std::set<uint64_t>{5, 0xab}));
  std::string out = sink_->Joined();
  const std::string all = "5 0 abc 0000000000000000 00000000000000Ab 18446744073709551616  \t ";
  // The error told is the hexadecimal parse's: none when only the length or the zero failed.
  for (std::string want : {"parsing error for [0]: \n", "parsing error for [abc]: \n",
                           "parsing error for [0000000000000000]: \n",
                           "parsing error for [18446744073709551616]: strconv.ParseUint: parsing "
                           "\"18446744073709551616\": value out of range"}) {
    // Each warning repeats the whole option, its trailing blanks included, before naming the word
    // at fault.
    EXPECT_NE(out.find("[WARN] pid[" + Pid() + "] debugQueries(" + all + ") " + want), std::string::npos)
        << want << "\n"
        << out;
  }
}

TEST(FilterSetupDeathTest, AnInvalidPatternEndsTheProcessWithStatusOne) {
  // This style runs the test program anew for the child instead of only forking, which matters in
  // a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FilterOptions o;
        o.WhitelistPattern = "(";
        SetupSampleFilters(o);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] Invalid whitelist pattern: missing \\): \\(");
}

// Real traffic through the decoder into the sampling task, with a real digest queue whose
// sender ends as the driver ends it: ticks first, then Close.
class CaptureSamplingTest : public ::testing::Test {
 protected:
  // The decoder's settings are global to the process, so they are set here whatever an earlier
  // test left: texts kept, no digest flags, no comment pattern.
  void SetUp() override {
    cstar::SetKeepQueryText(true);
    cstar::SetQueryDigestFlags(0);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
    saved_ = GlobalSamplingSettings();
    log::SetLevel(log::WARN);
  }
  // The sampling settings are global as well. Putting the saved ones back also lets go of the last
  // capture's query log.
  void TearDown() override {
    GlobalSamplingSettings() = saved_;
    log::SetLevel(log::INFO);
  }
  SamplingSettings saved_;
};

TEST_F(CaptureSamplingTest, EveryNewDigestReachesTheApiAndTheLogOnce) {
  // The real-server capture talks to 9042, the generated ones to 19142.
  std::vector<std::pair<std::string, uint16_t>> files;
  // The directory comes in no fixed order, which does no harm: each capture gets fresh settings,
  // channels, queue and log.
  for (const auto& e : fs::directory_iterator(QZ_CQL_DATA_DIR)) {
    if (e.path().extension() != ".pcap") continue;
    const bool real = e.path().stem() == "cassandra-v4-real-server";
    files.push_back({e.path().string(), real ? uint16_t(9042) : uint16_t(19142)});
  }
  size_t ran = 0;
  for (const auto& [path, port] : files) {
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(path);
    auto run = cqltest::RunPcap(path, port);
    ASSERT_TRUE(run.error.empty()) << run.error;
    // A fixed count, because the checks below compare the task only with the events decoded and
    // would not notice traffic the decoder lost.
    if (path.find("real-server") != std::string::npos) {
      EXPECT_EQ(run.events.size(), 96u);
    }
    ++ran;

    std::string logPath = (fs::temp_directory_path() / ("qz_capture_log_" + std::to_string(getpid()))).string();
    fs::remove(logPath);
    // SampleStats is given no settings, so the test reaches it through the global ones. The reset
    // on the next line keeps one capture's values out of the next.
    SamplingSettings& s = GlobalSamplingSettings();
    s = SamplingSettings();
    s.HostId = 7;
    s.QueryLog = OpenQueryLog(logPath, 512);
    ASSERT_TRUE(s.QueryLog);

    // Has room for every event, so the sends cannot block although nobody reads yet. Closing it
    // lets SampleStats end once it has drained the channel.
    auto events = std::make_shared<EventChan>(run.events.size() + 1);
    for (const auto& e : run.events) ASSERT_TRUE(events->Send(e));
    events->Close();
    auto api = std::make_shared<KeepingApi>();
    auto ticks = std::make_shared<polytick::TickChan>(1);
    auto dq = queries::DigestQueue::New(500, 20000, 0, api, ticks);
    auto samples = std::make_shared<QuerySampleChan>(102);
    // SampleStats runs on this thread, so nothing is read until it returns; the channel must hold
    // the outcomes of the whole capture.
    auto outcomes = std::make_shared<OutcomeChan>(10000);
    SampleStats(events, dq, samples, outcomes);
    ticks->Close();  // the driver ends the subscription, then closes the queue
    dq->Close();
    // The last digests may still be on their way to the API; reading it before the sender has
    // ended could miss them.
    dq->Wait();
    ASSERT_TRUE(s.QueryLog->Close().ok());

    // What should come out, worked out from the events alone: the first event of each id gives
    // both the digest sent and the row logged, with that event's time and text.
    std::map<uint64_t, std::string> distinct;
    std::vector<std::string> wantRows;
    for (const auto& e : run.events) {
      // These events have no digest to report, so neither the API nor the log may show them.
      if (e->blacklist || e->digest.empty() || e->query == 0) continue;
      if (distinct.emplace(e->query, e->digest).second) {
        std::string row;
        AppendCsvField(row, GoTimeString(e->timestamp));
        row += "," + std::to_string(e->query) + ",";
        AppendCsvField(row, e->digest);
        row += ",";
        AppendCsvField(row, e->text);
        wantRows.push_back(row + "\n");
      }
    }
    std::map<uint64_t, std::string> got;
    for (const auto& q : api->Got()) EXPECT_TRUE(got.emplace(q.Id, q.Digest).second) << "sent twice: " << q.Id;
    EXPECT_EQ(got, distinct);

    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string want;
    for (const auto& r : wantRows) want += r;
    // Compared as one string, so the order of the rows counts too: that in which the digests first
    // appeared.
    EXPECT_EQ(ss.str(), want);
    fs::remove(logPath);

    std::map<SampleDigestState, size_t> n;
    while (auto v = outcomes->TryRecv().item) ++n[*v];
    EXPECT_EQ(n[DigestSent], distinct.size());
    EXPECT_EQ(n[DigestDiscarded], 0u);
    // Samples are left in their queue until now, so its size must match the sends reported; one
    // that found no room has another outcome.
    EXPECT_EQ(n[SampleSent], samples->Size());
    // A capture without a single usable digest may rightly give no sample.
    if (!distinct.empty()) {
      EXPECT_GT(n[SampleSent], 0u);
    }
    while (auto qs = samples->TryRecv().item) {
      EXPECT_EQ((*qs)->Host, 7u);
      EXPECT_NE((*qs)->Query, 0u);
    }
  }
  // Without this, an empty or wrong data directory would pass with nothing checked.
  EXPECT_GT(ran, 1u);
}

}  // namespace
}  // namespace qz::queryagent
