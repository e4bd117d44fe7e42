// The per-query metrics task: one scripted table of its edge cases with fake ticks and
// 60-second timer, key normalisation, tags, caps, and the task loop over real queues.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/util/dbstatus.h"
#include "metrics/samplemetrics.h"
#include "metrics_test_util.h"

namespace qz::queryagent {
namespace {

using metricstest::At;
using metricstest::FakeEvent;
using metricstest::Ns;
using metricstest::Points;
using metricstest::Under;
using M = std::map<std::string, std::string>;
using Edit = std::function<void(FakeEvent&)>;

// Feeds fake query events to a MetricsTask and compares the points of the samples it puts into a
// channel. Events add to families keyed by query, db, user, caller, verb and tag; a tick flushes
// them into one sample, and the minute call drops families that got no counted event since the
// last flush. The earlier tests call OnEvent, OnTick and OnMinute directly, so a sample is already
// queued when OnTick returns, while the Loop tests run the same task on its own thread over real
// queues. In expected values "c:" marks an amount for the one second and "d:" a running total.
constexpr const char* kQ = "host.queries.q.0000000000001234";
constexpr const char* kBand1 = "host.totals.queries.latency.band_0000000us_0000100us.count";
constexpr const char* kBand3 = "host.totals.queries.latency.band_0000500us_0001000us.count";
constexpr const char* kBand4 = "host.totals.queries.latency.band_0001000us_0005000us.count";

// One line of a scenario's script. Ev, Tick, Silent and Minute fill it by position, so a field
// that is added or moved here must be matched in those helpers.
struct Step {
  char op;         // 'e' event, 't' tick (then check), 'm' 60-second timer
  Edit edit = {};  // for 'e'
  int64_t t = 0;   // for 't' and 'm'
  // Read only for 't': whether this tick must put a sample into the channel. When false, prefix,
  // want and absent are not looked at.
  bool sent = true;
  std::string prefix = {};  // points under the prefix (names without it), compared exactly
  M want = {};
  std::vector<std::string> absent = {};  // prefixes of which no point may exist
};

// Without an edit the event keeps FakeEvent's defaults, which the expected points show to be query
// id 0x1234 and a duration of 1000 us.
Step Ev(Edit e = {}) { return Step{'e', std::move(e)}; }
// Expects a sample whose points under prefix are exactly want. An empty want therefore says that
// no such point may exist, and a narrow prefix such as kBand1 picks out a single point.
Step Tick(int64_t t, std::string prefix, M want, std::vector<std::string> absent = {}) {
  return Step{'t', {}, t, true, std::move(prefix), std::move(want), std::move(absent)};
}
// Expects that the tick sends no sample at all, which is stricter than a sample without points
// under some prefix.
Step Silent(int64_t t) { return Step{'t', {}, t, false}; }
Step Minute(int64_t t) { return Step{'m', {}, t}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::function<void(MetricsOptions&)> opts = {};
};

// Holds the tagging switch that the options point to. The task keeps using that pointer, so the
// flag lives in the fixture and outlasts the tasks made inside a test body.
class SampleMetricsTest : public metricstest::LogFixture {
 protected:
  MetricsOptions Opts() {
    MetricsOptions o;
    o.hostId = 77;
    o.disableTagging = &disableTagging_;
    return o;
  }
  std::atomic<bool> disableTagging_{false};
};

// Runs each scenario against a task of its own. Within a scenario the steps share that task, so an
// expectation depends on the steps before it: the cumulative "d:" points count the events of
// earlier seconds, and a family made by an earlier event decides whether a later quiet tick sends
// anything.
TEST_F(SampleMetricsTest, ScriptedEdgeCases) {
  std::vector<Scenario> scenarios = {
      {"blocked event changes nothing",
       {Ev([](FakeEvent& e) { e.blacklisted = true; }), Silent(1000),
        Ev([](FakeEvent& e) { e.action = "delete"; }), Ev([](FakeEvent& e) { e.action = ""; }), Silent(1001), Ev(),
        Tick(1002, "agents.", {{"qz_cstar_query.queries.tput", "d:1"}})}},
      {"one event: every family, the bands and the cumulative points",
       {Ev([](FakeEvent& e) {
          // The names are chosen to need normalising: "Bob" becomes users.bob, and the origin
          // loses its port and has its dots replaced, giving callers.10_1_2_3.
          e.db = "shop", e.user = "Bob", e.origin = "10.1.2.3:50412", e.verb = "select", e.affected = 3;
          // 2000000 ns is 2000 us, which falls into the band from 1000 to 5000 us and leaves the
          // other twelve at zero. The error text "2200" yields a counter of its own beside the
          // general error counter.
          e.duration = Ns(2000000), e.truncated = true, e.error = "2200", e.warnings = 1;
        }),
        Tick(1000, "host.",
             {{"queries.q.0000000000001234.tput", "c:1"},
              {"queries.q.0000000000001234.time_us", "c:2000"},
              {"queries.q.0000000000001234.p99_latency_us", "c:2000"},
              {"queries.q.0000000000001234.affected_rows.tput", "c:3"},
              {"queries.q.0000000000001234.warnings.tput", "c:1"},
              {"queries.q.0000000000001234.errors.tput", "c:1"},
              {"queries.q.0000000000001234.errors.cstar.tput", "c:1"},
              {"queries.q.0000000000001234.errors.2200.tput", "c:1"},
              {"queries.q.0000000000001234.errors.cstar.2200.tput", "c:1"},
              {"totals.queries.tput", "c:1"}, {"totals.queries.time_us", "c:2000"},
              {"totals.queries.p99_latency_us", "c:2000"}, {"totals.queries.affected_rows.tput", "c:3"},
              {"totals.queries.warnings.tput", "c:1"}, {"totals.queries.errors.tput", "c:1"},
              {"totals.queries.errors.cstar.tput", "c:1"}, {"totals.queries.errors.2200.tput", "c:1"},
              {"totals.queries.errors.cstar.2200.tput", "c:1"},
              {"totals.queries.digest_truncated.tput", "d:1"},
              {"dbs.shop.tput", "c:1"}, {"dbs.shop.time_us", "c:2000"},
              {"dbs.shop.p99_latency_us", "c:2000"}, {"dbs.shop.affected_rows.tput", "c:3"},
              {"dbs.shop.warnings.tput", "c:1"}, {"dbs.shop.errors.tput", "c:1"},
              {"dbs.shop.errors.2200.tput", "c:1"},
              {"users.bob.tput", "c:1"}, {"users.bob.time_us", "c:2000"},
              {"users.bob.p99_latency_us", "c:2000"}, {"users.bob.affected_rows.tput", "c:3"},
              {"users.bob.warnings.tput", "c:1"}, {"users.bob.errors.tput", "c:1"},
              {"users.bob.errors.2200.tput", "c:1"},
              {"callers.10_1_2_3.tput", "c:1"}, {"callers.10_1_2_3.time_us", "c:2000"},
              {"callers.10_1_2_3.p99_latency_us", "c:2000"}, {"callers.10_1_2_3.affected_rows.tput", "c:3"},
              {"callers.10_1_2_3.warnings.tput", "c:1"}, {"callers.10_1_2_3.errors.tput", "c:1"},
              {"callers.10_1_2_3.errors.2200.tput", "c:1"},
              {"verbs.select.tput", "c:1"}, {"verbs.select.time_us", "c:2000"},
              {"verbs.select.p99_latency_us", "c:2000"}, {"verbs.select.affected_rows.tput", "c:3"},
              {"verbs.select.warnings.tput", "c:1"}, {"verbs.select.errors.tput", "c:1"},
              {"verbs.select.errors.2200.tput", "c:1"},
              {"totals.queries.latency.band_0000000us_0000100us.count", "c:0"},
              {"totals.queries.latency.band_0000100us_0000500us.count", "c:0"},
              {"totals.queries.latency.band_0000500us_0001000us.count", "c:0"},
              {"totals.queries.latency.band_0001000us_0005000us.count", "c:1"},
              {"totals.queries.latency.band_0005000us_0010000us.count", "c:0"},
              {"totals.queries.latency.band_0010000us_0020000us.count", "c:0"},
              {"totals.queries.latency.band_0020000us_0040000us.count", "c:0"},
              {"totals.queries.latency.band_0040000us_0080000us.count", "c:0"},
              {"totals.queries.latency.band_0080000us_0160000us.count", "c:0"},
              {"totals.queries.latency.band_0160000us_0320000us.count", "c:0"},
              {"totals.queries.latency.band_0320000us_0640000us.count", "c:0"},
              {"totals.queries.latency.band_0640000us_1000000us.count", "c:0"},
              {"totals.queries.latency.band_1000000us_inf.count", "c:0"}}),
        // Cumulative points stay; the families write nothing in a quiet second.
        Tick(1001, "host.totals.queries.d", {{"igest_truncated.tput", "d:1"}})}},
      {"cursor action counts whatever its duration",
       {Ev([](FakeEvent& e) { e.action = "cursor", e.cursor = true, e.duration = Ns(-7); }),
        Tick(1000, "host.queries.c.0000000000001234", {{".tput", "c:1"}, {".time_us", "c:0"}, {".p99_latency_us", "c:-0.007"}})}},
      {"negative duration counts rows and errors but no time",
       {Ev([](FakeEvent& e) { e.duration = Ns(-5), e.affected = 2, e.warnings = 1, e.error = "x"; }),
        Tick(1000, kQ,
             {{".affected_rows.tput", "c:2"}, {".warnings.tput", "c:1"}, {".errors.tput", "c:1"},
              {".errors.cstar.tput", "c:1"}, {".errors.x.tput", "c:1"}, {".errors.cstar.x.tput", "c:1"}})}},
      {"zero duration counts, but no band",
       {Ev([](FakeEvent& e) { e.duration = Ns(0); }), Tick(1000, kQ, {{".tput", "c:1"}, {".time_us", "c:0"}}),
        Ev([](FakeEvent& e) { e.duration = Ns(0); }), Tick(1001, kBand1, {{"", "c:0"}})}},
      {"explain event counts time and rows only",
       {Ev([](FakeEvent& e) {
          // The tag qzopts=sampleexplain is what marks the event as an explain. Its other tag,
          // app, must then give no tag family, and the warnings and slow flag set here must leave
          // no points either.
          e.db = "d", e.tags = {{"qzopts", "sampleexplain"}, {"app", "x"}}, e.warnings = 3, e.slow = true;
          // Of these only the affected row may show up in the sample; the error and both index
          // flags must be ignored for an explain event.
          e.error = "2200", e.affected = 1, e.noIndex = true, e.badIndex = true;
        }),
        Tick(1000, kQ, {{".tput", "c:1"}, {".time_us", "c:1000"}, {".p99_latency_us", "c:1000"}, {".affected_rows.tput", "c:1"}},
             {"host.queries.tagged", "host.totals.queries.tagged", "host.dbs.d.warnings", "host.dbs.d.errors",
              "host.dbs.d.slow", "host.totals.queries.errors", "host.totals.queries.warnings",
              "host.totals.queries.no_"}),
        Ev([](FakeEvent& e) { e.db = "d", e.tags = {{"qzopts", "sampleexplain"}}, e.affected = 2; }),
        Tick(1001, "host.dbs.d", {{".tput", "c:1"}, {".time_us", "c:1000"}, {".p99_latency_us", "c:1000"}, {".affected_rows.tput", "c:2"}})}},
      {"flags and a slow query",
       {Ev([](FakeEvent& e) { e.slow = true, e.noIndex = true, e.badIndex = true, e.examined = 4; }),
        Tick(1000, kQ,
             {{".tput", "c:1"}, {".time_us", "c:1000"}, {".p99_latency_us", "c:1000"}, {".slow.tput", "c:1"},
              {".no_index.tput", "c:1"}, {".no_good_index.tput", "c:1"}, {".rows_examined.tput", "c:4"}})}},
      {"digest-metrics on: trimmed, scrubbed, numbers digested",
       {Ev([](FakeEvent& e) { e.db = " Shop_2024 "; }), Tick(1000, "host.dbs.", {{"shop_?.tput", "c:1"}, {"shop_?.time_us", "c:1000"}, {"shop_?.p99_latency_us", "c:1000"}})}},
      {"digest-metrics off",
       {Ev([](FakeEvent& e) { e.db = " Shop_2024 "; }), Tick(1000, "host.dbs.", {{"shop_2024.tput", "c:1"}, {"shop_2024.time_us", "c:1000"}, {"shop_2024.p99_latency_us", "c:1000"}})},
       [](MetricsOptions& o) { o.digestMetrics = false; }},
      {"disabled db, user and caller families; verbs always",
       {Ev([](FakeEvent& e) { e.db = "a", e.user = "b", e.origin = "c:1", e.verb = "Select"; }),
        Tick(1000, "host.verbs.", {{"select.tput", "c:1"}, {"select.time_us", "c:1000"}, {"select.p99_latency_us", "c:1000"}},
             {"host.dbs", "host.users", "host.callers"})},
       [](MetricsOptions& o) { o.disableDbMetrics = o.disableUserMetrics = o.disableCallerMetrics = true; }},
      {"names that scrub to nothing give no family",
       {Ev([](FakeEvent& e) { e.db = "\xc3\xa9", e.user = "--", e.origin = ":9042", e.verb = "!", e.error = "..."; }),
        Tick(1000, "host.dbs", {}, {"host.users", "host.callers", "host.verbs", "host.totals.queries.errors"})}},
      {"tag families and tagged totals",
       {Ev([](FakeEvent& e) { e.tags = {{"App", "Web-1"}, {"", "x"}, {"k", "\x01"}, {"App", "Web-1"}}; }),
        Tick(1000, "host.queries.tagged.app.web_1", {{".tput", "c:2"}, {".time_us", "c:2000"}, {".p99_latency_us", "c:1000"}}),
        Ev([](FakeEvent& e) { e.tags = {{"app", "web"}}; }),
        Tick(1001, "host.totals.queries.tagged", {{".tput", "c:1"}, {".time_us", "c:1000"}, {".p99_latency_us", "c:1000"}}),
        Ev([](FakeEvent& e) { e.tags = {{"_", "x"}}; }), Tick(1002, "host.totals.queries.tagged", {})}},
      {"ten tagged events in a second are dropped before the detector is primed",
       {Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }), Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }),
        Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }), Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }),
        Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }), Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }),
        Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }), Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }),
        Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }), Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }),
        Tick(1000, "host.queries.tagged", {}),
        Tick(1001, "agents.qz_cstar_query.tags", {})}},
      {"tagging disabled: no tag family, gauge or totals",
       {Ev([](FakeEvent& e) { e.tags = {{"a", "1"}}; }), Tick(1000, "host.queries.tagged", {}),
        Tick(1001, "agents.qz_cstar_query.tags", {})},
       [](MetricsOptions& o) { o.disableTagging->store(true); }},
      {"no query family and dry-run off: nothing sent",
       {Silent(1000), Ev([](FakeEvent& e) { e.duration = Ns(800000); }), Tick(1001, kBand3, {{"", "c:1"}}),
        Minute(1002), Silent(1003), Silent(1004)}},
      {"families live while counted events reach them within the minute",
       {Ev(), Ev([](FakeEvent& e) { e.id = 0x99, e.duration = Ns(-1); }), Tick(1000, kQ, {{".tput", "c:1"}, {".time_us", "c:1000"}, {".p99_latency_us", "c:1000"}}),
        Ev(), Minute(1001),  // 0x1234 got a counted event since the flush, 0x99 not
        Tick(1002, "host.queries.q.", {{"0000000000001234.tput", "c:1"}, {"0000000000001234.time_us", "c:1000"}, {"0000000000001234.p99_latency_us", "c:1000"}}),
        Minute(1003), Silent(1004)}},
      {"a second of blocked events while families exist: bands and cumulative points only",
       {Ev(), Tick(1000, kQ, {{".tput", "c:1"}, {".time_us", "c:1000"}, {".p99_latency_us", "c:1000"}}),
        Ev([](FakeEvent& e) { e.blacklisted = true; }), Ev([](FakeEvent& e) { e.action = "x"; }),
        Tick(1001, "host.queries", {}), Tick(1002, kBand4, {{"", "c:0"}}),
        Tick(1003, "agents.", {{"qz_cstar_query.queries.tput", "d:1"}})}},
      {"dry-run: a sample every second",
       {Tick(1000, "agents.", {{"qz_cstar_query.queries.tput", "d:0"}}), Tick(1001, kBand1, {{"", "c:0"}})},
       [](MetricsOptions& o) { o.dryRun = true; }},
      {"multiplier 4 scales counts, not p99, bands or cumulative points",
       {Ev([](FakeEvent& e) { e.duration = Ns(4000); }),
        Tick(1000, kQ, {{".tput", "c:4"}, {".time_us", "c:16"}, {".p99_latency_us", "c:4"}}),
        Ev(), Tick(1001, "agents.", {{"qz_cstar_query.queries.tput", "d:2"}})},
       [](MetricsOptions& o) { o.subsampleScale = 4; }},
      {"actions p and e, and a huge duration",
       {Ev([](FakeEvent& e) { e.action = "prepare"; }),
        Ev([](FakeEvent& e) { e.action = "execute", e.duration = Ns(std::numeric_limits<int64_t>::max()); }),
        Ev([](FakeEvent& e) { e.action = "execute", e.duration = Ns(std::numeric_limits<int64_t>::max()); }),
        Tick(1000, "host.queries.",
             {{"p.0000000000001234.tput", "c:1"}, {"p.0000000000001234.time_us", "c:1000"},
              {"p.0000000000001234.p99_latency_us", "c:1000"}, {"e.0000000000001234.tput", "c:2"},
              {"e.0000000000001234.time_us", "c:0"},  // the sum wraps to -2 ns
              {"e.0000000000001234.p99_latency_us", "c:9.223372036854776e+15"}})}},
  };
  // The scenario name and the step index go into the trace, because a failure inside this loop
  // would otherwise show the same source line for every scenario.
  for (auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // One scenario stores true through the options pointer. Without this reset, tagging would stay
    // off for the scenarios after it.
    disableTagging_.store(false);
    MetricsOptions o = Opts();
    // Applied after the defaults and before the task is built, as the task receives its options at
    // construction.
    if (sc.opts) sc.opts(o);
    // The three empty arguments are the function that blocks a single tag, the sender of API
    // events and the check-in update. Tests that need one of them pass it in that order.
    MetricsTask task(o, {}, {}, {});
    SampleChan stats(8);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& st = sc.steps[i];
      SCOPED_TRACE(i);
      if (st.op == 'e') {
        FakeEvent e;
        if (st.edit) st.edit(e);
        task.OnEvent(e);
      } else if (st.op == 'm') {
        task.OnMinute(At(st.t));
      } else {
        // The extra 3 ms imitate a tick that arrives a little late. The sample must still carry
        // the whole second st.t.
        task.OnTick(At(st.t) + std::chrono::milliseconds(3), stats);
        // No waiting is needed, or wanted: OnTick runs on this thread, so a sample that is not
        // here yet was not sent.
        auto got = stats.TryRecv();
        // This has to be an ASSERT, since the lines below dereference item, which is empty when
        // nothing was received.
        ASSERT_EQ(got.status == core::RecvStatus::kItem, st.sent);
        if (!st.sent) continue;
        EXPECT_EQ(got.item->Host, 77u);
        EXPECT_EQ(got.item->Timestamp.Seconds(), static_cast<uint32_t>(st.t));
        EXPECT_EQ(Under(*got.item, st.prefix), st.want);
        // The exact comparison above says nothing about names outside its prefix, so families that
        // must not exist are checked here one prefix at a time.
        for (const auto& a : st.absent) EXPECT_EQ(Under(*got.item, a), M{}) << a;
      }
    }
  }
}

// Shows how an origin becomes a caller name. The port goes, brackets around an IPv6 address go,
// and a run of other characters becomes one underscore: "[fe80::1]:9042" gives fe80_1. A missing
// closing bracket is tolerated, and an origin without a host makes no caller family.
TEST_F(SampleMetricsTest, CallerHosts) {
  struct Case {
    const char* origin;
    const char* caller;  // "" for none
  } cases[] = {
      {"10.1.2.3:50412", "10_1_2_3"}, {"[fe80::1]:9042", "fe80_1"}, {"[fe80::1", "fe80_1"},
      {":9042", ""},                   {"host-A", "host_a"},         {"[]:1", ""},
  };
  for (const auto& c : cases) {
    // A new task for each case, so that the caller family of one origin cannot appear in the
    // sample of the next.
    MetricsTask task(Opts(), {}, {}, {});
    FakeEvent e;
    e.origin = c.origin;
    task.OnEvent(e);
    SampleChan stats(1);
    task.OnTick(At(5), stats);
    auto s = stats.TryRecv();
    ASSERT_TRUE(s.item);
    M want;
    // With an empty caller, want stays empty and the comparison below demands that no callers
    // point exists at all. Otherwise the event's default 1000 us gives both the time and the p99.
    if (*c.caller) want = {{std::string(c.caller) + ".tput", "c:1"}, {std::string(c.caller) + ".time_us", "c:1000"}, {std::string(c.caller) + ".p99_latency_us", "c:1000"}};
    EXPECT_EQ(Under(*s.item, "host.callers."), want) << c.origin;
  }
  // Trimming covers Unicode white space too: a no-break space in front and an ideographic space
  // behind are removed together with the ASCII blanks and the tab.
  EXPECT_EQ(TrimSpace("\xc2\xa0\t x \xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8b"), "\xe2\x80\x8b");  // zero-width space is not white space
}

// Repeated raw texts are found again without normalising: the families stay those of the
// normalised keys across more texts than the task remembers, after pruning, and under the cap.
TEST_F(SampleMetricsTest, RepeatedNamesKeepTheirFamilies) {
  MetricsTask task(Opts(), {}, {}, {});
  // Seven texts but five keys, because three of them are spellings of select.
  const char* verbs[] = {"SELECT", "select", "INSERT", "UPDATE", "DELETE", "BATCH", "Select"};
  for (int round = 0; round < 3; ++round) {
    for (const char* v : verbs) {
      FakeEvent e;
      e.db = " Shop_2024 ";
      // The port alternates by round, so the raw text differs while the host, and with it the
      // family, stays the same.
      e.origin = round % 2 ? "10.0.0.1:1" : "10.0.0.1:2";
      e.verb = v;
      task.OnEvent(e);
    }
  }
  // One db family although the name is padded and holds digits: " Shop_2024 " is trimmed,
  // lowercased and digested to shop_?.
  EXPECT_EQ(task.DbFamilies(), 1u);
  EXPECT_EQ(task.CallerFamilies(), 1u);
  EXPECT_EQ(task.VerbFamilies(), 5u);
  SampleChan stats(4);
  task.OnTick(At(1), stats);
  auto s = stats.TryRecv();
  ASSERT_TRUE(s.item);
  auto p = Points(*s.item);
  // 3 rounds of 7 events make 21. For select it is 3 spellings times 3 rounds, so 9, and for batch
  // one spelling times 3 rounds.
  EXPECT_EQ(p["host.dbs.shop_?.tput"], "c:21");
  EXPECT_EQ(p["host.callers.10_0_0_1.tput"], "c:21");
  EXPECT_EQ(p["host.verbs.select.tput"], "c:9");
  EXPECT_EQ(p["host.verbs.batch.tput"], "c:3");
  // Pruned families are made anew by the next event with the same text.
  task.OnMinute(At(60));
  // The tick at second 1 flushed the families and no event came after it, so the minute call
  // dropped them. This matters for the remembered texts: they must not lead the next event to a
  // family that is gone.
  EXPECT_EQ(task.DbFamilies(), 0u);
  EXPECT_EQ(task.VerbFamilies(), 0u);
  FakeEvent e;
  e.db = " Shop_2024 ";
  e.verb = "BATCH";
  task.OnEvent(e);
  // The second event takes the remembered path to the newly made family. If it went anywhere else,
  // the count below would be 1 instead of 2.
  task.OnEvent(e);
  EXPECT_EQ(task.DbFamilies(), 1u);
  EXPECT_EQ(task.VerbFamilies(), 1u);
  task.OnTick(At(61), stats);
  s = stats.TryRecv();
  ASSERT_TRUE(s.item);
  p = Points(*s.item);
  EXPECT_EQ(p["host.dbs.shop_?.tput"], "c:2");
  EXPECT_EQ(p["host.verbs.batch.tput"], "c:2");
  // A name refused a family is refused, and counted, every time.
  for (size_t i = 0; i < kMaxNameFamilies; ++i) {
    FakeEvent u;
    u.user = "u" + std::to_string(i);
    task.OnEvent(u);
  }
  FakeEvent late;
  late.user = "late";
  task.OnEvent(late);
  task.OnEvent(late);
  // The limit holds for each table by itself: the db and verb families made above take no room
  // from the users.
  EXPECT_EQ(task.UserFamilies(), kMaxNameFamilies);
  EXPECT_EQ(task.Refused(), 2u);
}

TEST_F(SampleMetricsTest, TablesAreCapped) {
  MetricsOptions o = Opts();
  o.maxQuerySlots = 10;  // the cap is at least 1000
  // Limits the tag families, as the count of 3 below shows.
  o.maxSampleSlots = 3;
  MetricsTask task(o, {}, {}, {});
  for (uint64_t i = 0; i < 1005; ++i) {
    // 1005 ids against a limit of 1000 leave 5 refused. The same events bring 1005 db names, which
    // all fit, and 1005 tag values, of which 3 fit and 1002 are refused.
    FakeEvent e;
    e.id = i;
    e.db = "db" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);  // 1005 distinct names
    e.tags = {{"t", std::to_string(i)}};
    task.OnEvent(e);
  }
  for (int i = 0; i < 10010; ++i) {
    FakeEvent e;
    // This id already has a family, so the second loop puts pressure on the user table only: 10010
    // names with 10 refused.
    e.id = 1;
    e.user = "u" + std::to_string(i);
    task.OnEvent(e);
  }
  EXPECT_EQ(task.QueryFamilies(), 1000u);
  EXPECT_EQ(task.UserFamilies(), kMaxNameFamilies);
  EXPECT_EQ(task.TagFamilyCount(), 3u);
  // 1005 events from the first loop and 10010 from the second.
  EXPECT_EQ(task.Totals().Count, 11015u);  // refused keys still count in the totals
  EXPECT_EQ(task.TaggedTotals().Count, 1005u);
  // Queries, users and tags, 1017 together, the same figure that the log line below must show.
  EXPECT_EQ(task.Refused(), 5u + 10u + 1002u);
  task.OnMinute(At(60));
  EXPECT_NE(sink_->Joined().find("metric family tables full: 1017 new families refused in the last minute "
                                 "(queries 5, dbs 0, users 10, callers 0, verbs 0, tags 1002)"),
            std::string::npos)
      << sink_->Joined();
  // The minute call reports the refusals and then starts the count again, so each report covers
  // one minute.
  EXPECT_EQ(task.Refused(), 0u);
  // Hostile names end up scrubbed in the sample.
  FakeEvent e;
  e.id = 1;
  // The explicit length keeps the NUL inside the name. Built from the plain literal, the string
  // would end there and lose its final y.
  e.db = std::string("x\n\x1b[31m;rm -rf /\0y", 18);
  task.OnEvent(e);
  SampleChan stats(1);
  task.OnTick(At(61), stats);
  auto s = stats.TryRecv();
  ASSERT_TRUE(s.item);
  for (const auto& [name, p] : s.item->Points) {
    for (char c : name) {
      // The question mark is allowed because digesting puts it in place of numbers; dots separate
      // the parts of a point's name.
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || c == '_' || c == '.') << name;
    }
  }
  // Line break, escape and bracket collapse into one underscore, 31 turns into ?, and the later
  // runs of punctuation, blanks and the NUL become one underscore each, giving x_?m_rm_rf_y.
  EXPECT_TRUE(s.item->Points.count("host.dbs.x_?m_rm_rf_y.tput")) << ::testing::PrintToString(Points(*s.item));
}

// One tag name with an endless supply of values pushes the rate of new tags over the limit. The
// task must then name that one tag to the blocker, start over with a new detector and empty tag
// tables, and keep tagging on for the other names.
TEST_F(SampleMetricsTest, HighTagRateBlocksTheNameToBlame) {
  MetricsOptions o = Opts();
  o.maxAvgDigestRate = 1;  // one new tag a second is high; ten families make it credible
  std::vector<std::string> blocked;
  std::atomic<int> sent{0};
  std::string message;
  // The sender may run on another thread than the test, so message is guarded. The sent counter is
  // atomic so that the wait below can poll it without the lock.
  std::mutex mu;
  EventSender api = [&](const apiclient::Event& ev) {
    std::lock_guard<std::mutex> g(mu);
    message = ev.Message;
    EXPECT_EQ(ev.Type, "High Distinct Tag Rate");
    EXPECT_EQ(ev.Metric, "agents.qz_cstar_query.tags.avg_tput");
    EXPECT_EQ(ev.Host, 77u);
    EXPECT_EQ(ev.Level, "info");
    EXPECT_EQ(ev.UUID.size(), 32u);
    // Counted only after message is stored. A non-zero count therefore tells the test that the
    // text is ready to read.
    ++sent;
    return core::Ok();
  };
  int64_t t = 9000;
  // The clock is set before the task is built, so that the time at its creation and the times of
  // the ticks lie on one line.
  clock_->SetWall(At(t));
  MetricsTask task(o, [&](const std::string& n) { blocked.push_back(n); }, api, {});
  const tagrate::Detector* first = task.TagDetector();
  SampleChan stats(4);
  uint64_t next = 0;
  // The bound of 3000 simulated seconds only stops a detector that does not trigger; normally the
  // loop ends on the first blocked name.
  for (int i = 0; i < 3000 && blocked.empty(); ++i) {
    for (int k = 0; k < 12; ++k) {
      FakeEvent e;
      // Same name, new value each time: twelve new tags a second against a limit of 1, all of them
      // under one name.
      e.tags = {{"requestid", std::to_string(next++)}};
      task.OnEvent(e);
    }
    // Clock and tick time advance together. A clock left behind would disagree with the times
    // handed to the task.
    clock_->SetWall(At(t));
    task.OnTick(At(t), stats);
    (void)stats.TryRecv();
    // The minute timer is imitated here, as nothing else calls OnMinute in this test.
    if (t % 60 == 0) task.OnMinute(At(t));
    ++t;
  }
  // Comparing the whole vector also proves that the blocker was called just once.
  ASSERT_EQ(blocked, std::vector<std::string>{"requestid"});
  EXPECT_FALSE(task.TaggingDisabled());
  EXPECT_NE(task.TagDetector(), nullptr);
  EXPECT_NE(task.TagDetector(), first);  // replaced
  // Families and totals gathered under the blocked name go too, so its old values take up no slots
  // afterwards.
  EXPECT_EQ(task.TagFamilyCount(), 0u);
  EXPECT_EQ(task.TaggedTotals().Count, 0u);
  // The event is not sent as part of the tick, so the test waits for it, for up to 200 times 5 ms,
  // which is one second.
  for (int i = 0; i < 200 && sent.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(message, "High distinct tag rate detected for \"requestid\". Tag metrics disabled for that particular tag.");
  EXPECT_NE(sink_->Joined().find("tag \"requestid\" triggered the Tag Rate detector"), std::string::npos);
}

// Here each event has a new tag name as well as a new value, so no single name is to blame and
// tagging is turned off as a whole. The API call blocks throughout, which must not delay the
// ticks.
TEST_F(SampleMetricsTest, DiverseTagsSwitchTagMetricsOffWhileTheApiHangs) {
  MetricsOptions o = Opts();
  o.maxAvgDigestRate = 1;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and used as the wait condition, so neither an early release nor a spurious
  // wake-up confuses the sender.
  bool release = false;
  std::atomic<int> calls{0};
  EventSender hang = [&](const apiclient::Event&) {
    ++calls;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
    // An error is returned after the release so that the failure message can be checked as well.
    return core::Status(core::Error("timeout"));
  };
  int64_t t = 9000;
  clock_->SetWall(At(t));
  MetricsTask task(o, {}, hang, {});
  SampleChan stats(4);
  uint64_t next = 0;
  int ticks = 0;
  for (; ticks < 3000 && !task.TaggingDisabled(); ++ticks) {
    for (int k = 0; k < 12; ++k) {
      FakeEvent e;
      // Name and value both change with next, which is what separates this traffic from the
      // single-name case above.
      e.tags = {{"n" + std::to_string(next), std::to_string(next)}};
      ++next;
      task.OnEvent(e);
    }
    clock_->SetWall(At(t));
    task.OnTick(At(t), stats);
    ASSERT_EQ(stats.TryRecv().status, core::RecvStatus::kItem);  // never held up by the API
    if (t % 60 == 0) task.OnMinute(At(t));
    ++t;
  }
  ASSERT_TRUE(task.TaggingDisabled());
  // Unlike after a single blocked name, no new detector is made, since there are no tags left to
  // watch.
  EXPECT_EQ(task.TagDetector(), nullptr);
  // Tag metrics stay off; samples keep coming while the API call hangs.
  for (int i = 0; i < 3; ++i) {
    FakeEvent e;
    e.tags = {{"a", "b"}};
    task.OnEvent(e);
    task.OnTick(At(t++), stats);
    auto s = stats.TryRecv();
    ASSERT_TRUE(s.item);
    EXPECT_TRUE(Under(*s.item, "host.queries.tagged").empty());
    EXPECT_TRUE(Under(*s.item, "agents.qz_cstar_query.tags").empty());
  }
  EXPECT_NE(sink_->Joined().find("disabling tag metrics"), std::string::npos);
  {
    std::lock_guard<std::mutex> g(mu);
    // Set under the mutex before the notify, so the waiting sender cannot miss it. It must happen
    // before the test returns, because the sender refers to locals of this function.
    release = true;
  }
  cv.notify_all();
  // The failure is logged by whichever thread ran the sender, so the log is polled for up to a
  // second before it is checked.
  for (int i = 0; i < 200 && sink_->Joined().find("Failed to send high distinct tag rate event") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(sink_->Joined().find("Failed to send high distinct tag rate event [High distinct tag rate detected. Tag "
                                 "metrics disabled. Please contact Talmaris for support.]: timeout"),
            std::string::npos);
  // The switch-off is reported once, even though tagged events and ticks went on after it.
  EXPECT_EQ(calls.load(), 1);
}

// The same single-name traffic as in the blocking test, but without a blocking function. The task
// can then not turn off the one name and falls back to turning tag metrics off altogether.
TEST_F(SampleMetricsTest, DefaultBlockerTurnsTaggingOff) {
  MetricsOptions o = Opts();
  o.maxAvgDigestRate = 1;
  int64_t t = 9000;
  clock_->SetWall(At(t));
  MetricsTask task(o, {}, {}, {});
  SampleChan stats(4);
  uint64_t next = 0;
  for (int i = 0; i < 3000 && !task.TaggingDisabled(); ++i) {
    for (int k = 0; k < 12; ++k) {
      FakeEvent e;
      e.tags = {{"requestid", std::to_string(next++)}};
      task.OnEvent(e);
    }
    clock_->SetWall(At(t));
    task.OnTick(At(t), stats);
    (void)stats.TryRecv();
    if (t % 60 == 0) task.OnMinute(At(t));
    ++t;
  }
  EXPECT_TRUE(task.TaggingDisabled());
  EXPECT_EQ(task.TagDetector(), nullptr);
  EXPECT_NE(sink_->Joined().find("cannot blacklist individual tags [\"requestid\"]; disabling tag metrics"),
            std::string::npos);
}

// Checks both sides of the start-up period. Seconds with this many tagged events write no tag
// points until the detector is primed, and from then on every second must write them. The tag
// stays the same, so the rate of new tags gives no cause to block it.
TEST_F(SampleMetricsTest, PrimedDetectorKeepsBusyTagSeconds) {
  MetricsOptions o = Opts();
  int64_t t = 1700000000;
  clock_->SetWall(At(t));
  MetricsTask task(o, {}, {}, {});
  SampleChan stats(2);
  // Twelve tagged events a second, always the same tag: no high rate; once the detector is
  // primed (two buckets after creation) the tag points are written.
  int written = 0, firstWritten = -1;
  for (int i = 0; i < 400; ++i) {
    for (int k = 0; k < 12; ++k) {
      FakeEvent e;
      e.tags = {{"app", "web"}};
      task.OnEvent(e);
    }
    clock_->SetWall(At(t));
    task.OnTick(At(t), stats);
    auto s = stats.TryRecv();
    ASSERT_TRUE(s.item);
    if (!Under(*s.item, "host.queries.tagged.app.web").empty()) {
      ++written;
      if (firstWritten < 0) firstWritten = i;
      // All twelve events of the second are there. What was held back in earlier seconds must not
      // be added to the first one that is written.
      EXPECT_EQ(Points(*s.item).at("host.queries.tagged.app.web.tput"), "c:12");
    }
    ++t;
  }
  EXPECT_GE(firstWritten, 179);
  EXPECT_LE(firstWritten, 270);
  // No gaps once writing has begun: if the first points come at i = 200, the remaining 200 ticks
  // must each have them.
  EXPECT_EQ(written, 400 - firstWritten);
}

TEST_F(SampleMetricsTest, CheckinAndCheckPoint) {
  std::vector<std::string> updates;
  MetricsTask task(Opts(), {}, {}, [&](const std::string& n, const std::string& s) { updates.push_back(n + "=" + s); });
  SampleChan stats(2);
  // A tick without events reports OK as well. The check-in tells that the task is running, not
  // that it had something to send.
  task.OnTick(At(1), stats);
  FakeEvent e;
  task.OnEvent(e);
  task.OnTick(At(2), stats);
  EXPECT_EQ(updates, (std::vector<std::string>{"SampleMetrics=OK", "SampleMetrics=OK"}));
  EXPECT_TRUE(dbstatus::IsAlive());
}

// The task loop over real queues.
struct Loop {
  // The thread starts in the constructor's body, when the queues, the task and done all exist. It
  // captures this, so a Loop must stay where it was built.
  explicit Loop(MetricsOptions o) : task(std::move(o), {}, {}, {}) {
    thread = std::thread([this] { task.Run(events, stats, ticks, minute); done = true; });
  }
  // Closing the queues is what makes Run return, so it has to come before the join. The ticks must
  // be closed as well as the events, because under dry-run the end of the events does not stop the
  // task. Tests that joined by themselves leave the thread not joinable.
  ~Loop() {
    ticks.Close();
    events.Close();
    if (thread.joinable()) thread.join();
  }
  // Waits up to ten seconds, so a task that sends nothing fails the test instead of hanging it.
  // The failure is not fatal, and the caller goes on with an empty sample.
  aggregator::Sample Next() {
    auto s = stats.RecvFor(std::chrono::seconds(10));
    EXPECT_EQ(s.status, core::RecvStatus::kItem);
    return s.item ? std::move(*s.item) : aggregator::Sample{};
  }
  void Send(int n, uint64_t id = 0x1234) {
    for (int i = 0; i < n; ++i) {
      // Each event is an object of its own, since the task's thread may still be reading one while
      // the next is being filled in.
      auto e = std::make_shared<FakeEvent>();
      e->id = id;
      events.Send(e);
    }
  }
  EventChan events{1024};
  SampleChan stats{16};
  polytick::TickChan ticks{1};
  polytick::TickChan minute{1};
  MetricsTask task;
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST_F(SampleMetricsTest, RunSendsALastSampleWhenTheEventsEnd) {
  // The 300 ms put the clock between two seconds. The last sample is then stamped 5001, the second
  // at which the next tick would have come.
  clock_->SetWall(At(5000) + std::chrono::milliseconds(300));
  MetricsOptions o = Opts();
  Loop loop(o);
  loop.Send(3);
  // Closing does not discard what is queued: the three events are still counted, as the values
  // below show.
  loop.events.Close();  // a capture file ends before the first tick
  auto s = loop.Next();
  EXPECT_EQ(s.Timestamp.Seconds(), 5001u);
  EXPECT_EQ(Points(s).at("host.queries.q.0000000000001234.tput"), "c:3");
  EXPECT_EQ(Points(s).at("agents.qz_cstar_query.queries.tput"), "d:3");
  loop.thread.join();
  EXPECT_TRUE(loop.done);
  // The last sample is sent once; after the join nothing more can arrive.
  EXPECT_EQ(loop.stats.Size(), 0u);
}

TEST_F(SampleMetricsTest, RunTicksThenEndsWithWhatFollowedTheLastTick) {
  clock_->SetWall(At(6000));
  Loop loop(Opts());
  loop.Send(2);
  while (loop.task.QueriesTput() < 2) std::this_thread::yield();
  // Sent only after both events are counted. Events and ticks come through separate queues, so an
  // earlier tick could be served first and carry fewer than two.
  loop.ticks.Send(At(6001));
  auto first = loop.Next();
  EXPECT_EQ(first.Timestamp.Seconds(), 6001u);
  EXPECT_EQ(Points(first).at("host.queries.q.0000000000001234.tput"), "c:2");
  loop.Send(1, 0x55);
  loop.events.Close();
  auto last = loop.Next();
  // One second after the last tick, although the clock still stands at 6000. Going by the clock
  // would give a time that does not follow the sample already sent.
  EXPECT_EQ(last.Timestamp.Seconds(), 6002u);
  // The family of 0x1234 still exists but has nothing new, so only 0x55 may appear; repeating the
  // old query would count it twice.
  EXPECT_EQ(Under(last, "host.queries.q."), (M{{"0000000000000055.tput", "c:1"}, {"0000000000000055.time_us", "c:1000"}, {"0000000000000055.p99_latency_us", "c:1000"}}));
  loop.thread.join();
}

TEST_F(SampleMetricsTest, RunWithNothingNewSendsNoLastSample) {
  Loop loop(Opts());
  loop.Send(1);
  while (loop.task.QueriesTput() < 1) std::this_thread::yield();
  loop.ticks.Send(At(7001));
  (void)loop.Next();
  // The one event already left with the tick above, so the end of the events finds nothing to
  // flush.
  loop.events.Close();
  loop.thread.join();
  EXPECT_EQ(loop.stats.Size(), 0u);
}

TEST_F(SampleMetricsTest, RunEndsWhenTheTicksEnd) {
  Loop loop(Opts());
  // The events stay open here: the end of the ticks alone must stop the task.
  loop.ticks.Close();
  loop.thread.join();
  EXPECT_TRUE(loop.done);
}

TEST_F(SampleMetricsTest, RunUnderDryRunOutlivesTheEvents) {
  MetricsOptions o = Opts();
  o.dryRun = true;
  Loop loop(o);
  // Without dry-run this would end the task. With it the ticks below must still be answered, and
  // only closing the ticks lets Run return.
  loop.events.Close();
  loop.ticks.Send(At(8001));
  EXPECT_EQ(loop.Next().Timestamp.Seconds(), 8001u);
  loop.minute.Send(At(8002));
  loop.ticks.Send(At(8002));
  EXPECT_EQ(loop.Next().Timestamp.Seconds(), 8002u);
  // Checked before the ticks are closed, to show that the task is still running two samples after
  // its events ended.
  EXPECT_FALSE(loop.done);
  loop.ticks.Close();
  loop.thread.join();
}

TEST_F(SampleMetricsTest, RunServesTicksWhileEventsFlood) {
  Loop loop(Opts());
  // Gives the task a query family to begin with, for without one a tick sends nothing when dry-run
  // is off.
  loop.Send(1);
  while (loop.task.QueriesTput() < 1) std::this_thread::yield();
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop) loop.Send(64);
  });
  for (int i = 0; i < 5; ++i) {
    // Each tick is answered before the next is sent. If a steady stream of events kept the task
    // from its tick queue, Next would run into its timeout.
    loop.ticks.Send(At(9000 + i));
    auto s = loop.Next();
    EXPECT_EQ(s.Timestamp.Seconds(), static_cast<uint32_t>(9000 + i));
  }
  stop = true;
  // Joined while the loop is still running, so the producer has stopped before Loop's destructor
  // closes the event queue.
  producer.join();
}

}  // namespace
}  // namespace qz::queryagent
