// The sample filter chain and its filters, as one table of chains, timed events and scripted
// random draws.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/log/log_test_util.h"
#include "metrics/filter/audit/audit.h"
#include "metrics/filter/audit_first/audit_first.h"
#include "metrics/filter/debug_queries/debug_queries.h"
#include "metrics/filter/drop_unsampled/drop_unsampled.h"
#include "metrics/filter/eligible/eligible.h"
#include "metrics/filter/filter.h"
#include "metrics/filter/limit/limit.h"
#include "metrics/filter/long_running/long_running.h"
#include "metrics/filter/pattern/pattern.h"
#include "metrics/filter/probability/probability.h"
#include "metrics/filter/query_error/query_error.h"
#include "testkit.h"

namespace qz::filter {
namespace {

using samplingtest::At;
using samplingtest::kT0;
using samplingtest::TestEvent;

// The default edit is an empty std::function, and calling one throws, so it is tested before the
// call.
TestEvent E(uint64_t id, const std::function<void(TestEvent&)>& edit = {}) {
  TestEvent e = samplingtest::Query(id);
  if (edit) edit(e);
  return e;
}
// The lambda can hold text by reference because E runs it before returning.
TestEvent Text(uint64_t id, std::string text) {
  return E(id, [&](TestEvent& e) { e.text = std::move(text); });
}
TestEvent User(uint64_t id, std::string user) {
  return E(id, [&](TestEvent& e) { e.user = std::move(user); });
}

// Unwraps a builder's result so that it can stand inside an initializer list. EXPECT is used
// because ASSERT needs a void function; the error text is read only when the check fails.
template <class T>
FilterPtr Must(core::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.value();
}

// One event and its expected result. The steps of a case run in order on one chain, so a result
// can depend on the ids, seconds and budgets that earlier steps left behind.
struct Step {
  int64_t sec;  // after kT0
  TestEvent ev;
  std::vector<double> draws;  // scripted uniform values for this step
  // The whole mask is compared, so a missing bit and an extra one both fail.
  uint8_t want;
};

// The filters come from a function because they keep state: calling it when the case runs gives
// that case new ones, and a failed Must inside it is reported under the case's name.
struct Case {
  std::string name;
  std::function<std::vector<FilterPtr>()> filters;
  std::vector<Step> steps;
};

constexpr uint8_t SI = SAMPLE | IMPORTANT;
constexpr uint8_t AUDITED = SAMPLE | IMPORTANT | AUDIT;              // 0x0e
// The refused form of AUDITED: RATELIMITED is added and SAMPLE is gone, so a drop_unsampled
// further down the chain adds DROP.
constexpr uint8_t AUDIT_LIMITED = IMPORTANT | AUDIT | RATELIMITED;  // 0x1c

// The order matters. A DROP ends the chain, so with eligible first a refused event never reaches
// the filters that store seconds or charge budgets. The limit stands behind the filters that can
// set SAMPLE, and drop_unsampled is last because it judges the SAMPLE bit that is left.
std::vector<FilterPtr> DefaultChain() {
  return {eligible::New(),  long_running::New(1.0), Must(probability::New(360, 7500)),
          query_error::New(), Must(limit::New(120)),  drop_unsampled::New()};
}

// Some rows make sense only next to their neighbours. In the probability case id 6 is refused at
// second 0, yet its second is stored, so at second 1 it counts as seen and P is 1/360. That step
// moves the stored second to 1 although nothing was sampled, which is why P at 181 is 180/360, and
// at 182 it is back to 1/360.
std::vector<Case> Cases() {
  using namespace std::chrono_literals;
  // The limit cases show what is charged: with a limit of 2, id 1 takes one unit, its repeat is
  // refused without taking another, and id 2 still gets the second. In the audit-first case 3599 s
  // of absence is too short and 3600 s is enough; bob's audit at 7199 starts his hour again, so
  // 7200 gives 0.
  return {
      {"eligibility drops other actions, cursors and explain queries; the chain stops at DROP",
       [] { return std::vector<FilterPtr>{eligible::New(), debug_queries::New({1})}; },
       {
           {0, E(1, [](TestEvent& e) { e.action = "batch"; }), {}, DROP},
           {0, E(1, [](TestEvent& e) { e.action = "prepare"; }), {}, DROP},
           {0, E(1, [](TestEvent& e) { e.cursor = true; }), {}, DROP},
           {0, E(1, [](TestEvent& e) { e.action = "execute"; }), {}, SI},
           {0, E(1, [](TestEvent& e) { e.tags = {{"qzopts", "sampleexplain"}}; }), {}, DROP},
           {0, E(1, [](TestEvent& e) { e.tags = {{"QZOPTS", "sampleexplain"}}; }), {}, SI},
           {0, E(1, [](TestEvent& e) { e.tags = {{"qzopts", "SampleExplain"}}; }), {}, SI},
           // An empty text is unimportant and skips the tag check.
           {0, E(1, [](TestEvent& e) { e.text.clear(); e.tags = {{"qzopts", "sampleexplain"}}; }), {}, UNIMPORTANT | SI},
       }},
      {"long-running: above the threshold only; 0 and 1000 ns are unimportant",
       [] { return std::vector<FilterPtr>{long_running::New(1.0)}; },
       {
           {0, E(1, [](TestEvent& e) { e.duration = 1s; }), {}, 0},
           {0, E(1, [](TestEvent& e) { e.duration = 1s + 1ns; }), {}, SI},
           {0, E(1, [](TestEvent& e) { e.duration = 1000ns; }), {}, UNIMPORTANT},
           {0, E(1, [](TestEvent& e) { e.duration = 0ns; }), {}, UNIMPORTANT},
           {0, E(1, [](TestEvent& e) { e.duration = 999ns; }), {}, 0},
           {0, E(1, [](TestEvent& e) { e.duration = 1001ns; }), {}, 0},
       }},
      {"error filter: an error code or a warning",
       [] { return std::vector<FilterPtr>{query_error::New()}; },
       {
           {0, E(1, [](TestEvent& e) { e.error = "8704"; }), {}, SI},
           {0, E(1, [](TestEvent& e) { e.warnings = 1; }), {}, SI},
           {0, E(1), {}, 0},
       }},
      {"probability: new ids are chosen, five a second; every id's second is stored",
       [] { return std::vector<FilterPtr>{Must(probability::New(360, 7500))}; },
       {
           {0, E(1), {0.99}, SAMPLE},
           {0, E(1), {}, 0},  // same second: unchanged, nothing drawn
           {0, E(2), {}, SAMPLE},
           {0, E(3), {}, SAMPLE},
           {0, E(4), {}, SAMPLE},
           {0, E(5), {}, SAMPLE},
           {0, E(6), {}, 0},        // chosen, but over the five of this second
           {1, E(6), {0.5}, 0},     // stored above: 1 s away, P = 1/360
           {1, E(7), {}, SAMPLE},   // a new second has a new budget
           {181, E(6), {0.5}, SAMPLE},  // P = 180/360 >= 1 - 0.5
           {182, E(6), {0.9}, 0},       // P = 1/360 < 1 - 0.9
       }},
      {"probability: an unimportant event inside the interval neither samples nor moves the second",
       [] { return std::vector<FilterPtr>{eligible::New(), Must(probability::New(360, 7500))}; },
       {
           {0, Text(1, "SELECT 1"), {}, SAMPLE},
           {10, Text(1, ""), {}, UNIMPORTANT},
           {360, Text(1, ""), {0.0}, UNIMPORTANT | SAMPLE},  // 360 s after the stored second: certain
       }},
      {"limit of 2 a minute: the third id is refused; the next minute is full again",
       [] { return std::vector<FilterPtr>{debug_queries::New({1, 2, 3}), Must(limit::New(2))}; },
       {
           {0, E(1), {}, SI},
           {1, E(2), {}, SI},
           {2, E(3), {}, IMPORTANT | RATELIMITED},
           {60, E(3), {}, SI},
       }},
      {"limit: one id once a minute, charged once; unimportant results pass",
       [] { return std::vector<FilterPtr>{debug_queries::New({1, 2}), Must(limit::New(2))}; },
       {
           {0, E(1), {}, SI},
           {0, E(1), {}, IMPORTANT | RATELIMITED},
           {0, E(2), {}, SI},
           {0, E(9), {}, 0},
       }},
      {"limit: audit samples have their own budget",
       [] {
         // Each budget holds one unit here. Id 1 uses up the audit budget, so id 2 is refused, but
         // id 7 is no audit sample and still passes; with a shared budget it would be refused too.
         return std::vector<FilterPtr>{Must(audit::New("users")), debug_queries::New({7}), Must(limit::New(1))};
       },
       {
           {0, Text(1, "SELECT * FROM ks.users"), {}, AUDITED},
           {1, Text(2, "SELECT * FROM ks.users"), {}, AUDIT_LIMITED},
           {2, E(7), {}, SI},
       }},
      {"audit: once a second per id; the match is remembered per id; part of a text matches",
       [] { return std::vector<FilterPtr>{Must(audit::New("users")), drop_unsampled::New()}; },
       {
           {0, Text(1, "SELECT * FROM ks.users WHERE id = 1"), {}, AUDITED},
           {0, Text(1, "SELECT * FROM ks.users WHERE id = 1"), {}, AUDIT_LIMITED | DROP},
           {1, Text(1, "SELECT 1"), {}, AUDITED},
           {1, Text(2, "SELECT * FROM ks.orders"), {}, DROP},
       }},
      {"audit: SAMPLE set by an earlier filter stays when the second's audit is used up",
       [] { return std::vector<FilterPtr>{debug_queries::New({1}), Must(audit::New("users"))}; },
       {
           {0, Text(1, "SELECT * FROM ks.users"), {}, AUDITED},
           {0, Text(1, "SELECT * FROM ks.users"), {}, AUDIT_LIMITED | SAMPLE},
       }},
      {"audit-first: per query and user, after an hour of absence",
       [] { return std::vector<FilterPtr>{Must(audit_first::New(100))}; },
       {
           {0, User(1, "alice"), {}, AUDITED},
           {0, User(1, "bob"), {}, AUDITED},
           {0, User(1, ""), {}, AUDITED},
           {3599, User(1, "alice"), {}, 0},
           {3599 + 3600, User(1, "alice"), {}, AUDITED},
           {3599 + 3600, User(1, "bob"), {}, AUDITED},
           {3599 + 3601, User(1, "bob"), {}, 0},
       }},
      {"pattern with both lists: the blacklist wins; a whitelist miss drops",
       [] { return std::vector<FilterPtr>{Must(pattern::New(R"(ks\.)", "secret"))}; },
       {
           {0, Text(1, "SELECT * FROM ks.t"), {}, 0},
           {0, Text(1, "SELECT * FROM ks.secret"), {}, DROP},
           {0, Text(1, "SELECT * FROM other.t"), {}, DROP},
       }},
      {"pattern with a blacklist only",
       [] { return std::vector<FilterPtr>{Must(pattern::New("", "secret"))}; },
       {{0, Text(1, "SELECT * FROM other.t"), {}, 0}, {0, Text(1, "SELECT secret FROM t"), {}, DROP}}},
      {"pattern with a whitelist only",
       [] { return std::vector<FilterPtr>{Must(pattern::New(R"(ks\.)", ""))}; },
       {{0, Text(1, "SELECT * FROM other.t"), {}, DROP}, {0, Text(1, "SELECT * FROM ks.t"), {}, 0}}},
      {"the default chain",
       [] { return DefaultChain(); },
       {
           {0, E(1), {}, SAMPLE},
           {0, E(1), {}, DROP},
           {0, E(2, [](TestEvent& e) { e.error = "2200"; }), {}, SI},
           {0, E(3, [](TestEvent& e) { e.action = "batch"; }), {}, DROP},
           {1, E(1, [](TestEvent& e) { e.duration = 2s; }), {0.5}, SI},
           {2, E(1, [](TestEvent& e) { e.duration = 1000ns; }), {}, UNIMPORTANT | DROP},
       }},
  };
}

// Runs chains on scripted random values. The random source belongs to the whole process, so it is
// set before each test and replaced after it.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rnd_ = std::make_shared<samplingtest::ScriptedRandom>();
    core::SetProcessRandom(rnd_);
  }
  // Puts a seeded generator in place of the script, so that tests running later in this process do
  // not draw from it.
  void TearDown() override { core::SetProcessRandom(std::make_shared<core::SeededRandom>(1)); }
  // The same object is installed as the process random source, so values pushed here reach the
  // filters and Draws() counts what they took.
  std::shared_ptr<samplingtest::ScriptedRandom> rnd_;
};

TEST_F(ChainTest, Table) {
  for (const Case& c : Cases()) {
    // Set before the filters are built, so that a failed Must also names its case.
    SCOPED_TRACE(c.name);
    // A new chain for each case keeps counters and remembered ids from leaking into the next one;
    // rnd_, however, is shared by all cases of the test.
    FilterChain chain = NewFilterChain(c.filters());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      for (double u : st.draws) rnd_->Push(u);
      // Steps with the same sec get the same instant, a quarter into the second, so their order in
      // the table is the only difference in time between them.
      Result got = chain.Check(At(kT0 + st.sec, 250'000'000), st.ev);
      // Compares bits and uses the text only for the message, since String() hides some bits: 0x24
      // and 0x04 both name IMPORTANT alone. EXPECT lets the later steps run after a mismatch.
      EXPECT_EQ(got.Bits(), st.want) << "step " << i << ": got " << got.String() << ", want "
                                     << Result(st.want).String();
    }
  }
}

// The two checks are 0.9 s apart but fall in the same whole second. The new id costs one draw and
// the repeat none, so the count stays at 1.
TEST_F(ChainTest, ProbabilityDrawsOnlyWhenTheSecondMoved) {
  FilterChain chain = NewFilterChain({Must(probability::New(360, 100))});
  chain.Check(At(kT0), E(1));
  chain.Check(At(kT0, 900'000'000), E(1));
  EXPECT_EQ(rnd_->Draws(), 1);
}

// The text is not a plain list of the set bits. IMPORTANT hides UNIMPORTANT, as in 0x24 = 0x20 |
// 0x04; AUDIT alone, 0x08, gives empty brackets although the mask is not zero; only 0 reads
// PASSTHROUGH.
TEST(ResultTest, String) {
  struct {
    uint8_t bits;
    const char* text;
  } cases[] = {
      {0, "[PASSTHROUGH]"},
      {0x1c, "[IMPORTANT|AUDIT|RATELIMITED]"},
      {0x24, "[IMPORTANT]"},
      {0x20, "[UNIMPORTANT]"},
      {0x08, "[]"},
      {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x23, "[DROP|SAMPLE|UNIMPORTANT]"},
  };
  // The cast makes gtest print a number; a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(Result(c.bits).String(), c.text) << int(c.bits);
}

// Settings under which a filter could not act yield a dummy instead of an error: only id 0 or no
// ids, an interval of 0.5 or NaN, a size of 0, a limit of 0.
TEST(ChainBuildTest, LeavesOutAbsentFiltersAndDummies) {
  EXPECT_TRUE(IsDummy(debug_queries::New({0})));
  EXPECT_TRUE(IsDummy(debug_queries::New({})));
  EXPECT_TRUE(IsDummy(Must(probability::New(0.5, 100))));
  EXPECT_TRUE(IsDummy(Must(probability::New(std::nan(""), 100))));
  EXPECT_TRUE(IsDummy(Must(probability::New(360, 0))));
  EXPECT_TRUE(IsDummy(Must(limit::New(0))));
  FilterPtr e = eligible::New();
  // Of the four entries the null pointer, the dummy made from id 0 and the plain dummy are left
  // out, so one remains.
  FilterChain c = NewFilterChain({nullptr, debug_queries::New({0}), e, NewDummy()});
  // ASSERT, because the next line reads element 0, which an empty vector does not have.
  ASSERT_EQ(c.filters.size(), 1u);
  // Compares pointers: the chain must hold the very filter it was given.
  EXPECT_EQ(c.filters[0], e);
}

TEST(ChainBuildTest, PatternErrors) {
  // The whitelist is compiled first, so its error wins when both are invalid.
  auto w = pattern::New("(", "[");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "Invalid whitelist pattern: missing ): (");
  auto b = pattern::New("ok", "[");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "Invalid blacklist pattern: missing ]: [");
  auto a = audit::New("a**");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), "Invalid audit pattern: bad repetition operator: **");
}

// Uses the log fixture because a refusal for a repeated id and one for an empty budget give the
// same bits and differ only in the log.
class LimitLogTest : public testing::LogFixture {};

TEST_F(LimitLogTest, OnlyAnExhaustedCounterLogs) {
  // Set before the first check, so that lines logged at DEBUG reach the sink.
  log::SetLevel(log::DEBUG);
  // With a limit of 2, ids 1 and 2 take both units and the repeat of id 1 takes none, so id 3 is
  // the first to find the counter used up.
  FilterChain chain = NewFilterChain({debug_queries::New({1, 2, 3}), Must(limit::New(2))});
  chain.Check(At(kT0), E(1));
  chain.Check(At(kT0), E(1));  // same id again: refused without a line
  chain.Check(At(kT0), E(2));
  chain.Check(At(kT0), E(3));
  std::string out = sink_->Joined();
  EXPECT_EQ(out.find("rate limiting sample for 0000000000000001"), std::string::npos) << out;
  EXPECT_NE(out.find("rate limiting sample for 0000000000000003/query"), std::string::npos) << out;
}

// Each check of id 1 comes in a later second, because an id is audited at most once a second and a
// repeat within one would be refused whatever its text.
TEST(AuditFilterTest, AnEvictedIdIsMatchedAgain) {
  FilterChain chain = NewFilterChain({Must(audit::New("users"))});
  EXPECT_EQ(chain.Check(At(kT0), Text(1, "SELECT * FROM users")).Bits(), AUDITED);
  // This text does not match; the result comes from the remembered id alone.
  EXPECT_EQ(chain.Check(At(kT0 + 1), Text(1, "SELECT 1")).Bits(), AUDITED);
  // 20,000 other matching ids push id 1 out of the remembered set.
  for (uint64_t id = 100; id < 100 + audit::kAuditedIds; ++id) chain.Check(At(kT0 + 2), Text(id, "users"));
  // With id 1 forgotten the text is matched again and fails. That miss is not held against the id:
  // the next check, with a matching text, is audited.
  EXPECT_EQ(chain.Check(At(kT0 + 3), Text(1, "SELECT 1")).Bits(), 0);
  EXPECT_EQ(chain.Check(At(kT0 + 4), Text(1, "SELECT * FROM users")).Bits(), AUDITED);
}

// Both patterns nest one repetition in another and both fail on this text, which is the costly
// outcome for an engine that tries every split.
TEST(AuditFilterTest, HostileTextsMatchInLinearTime) {
  // A pattern that backtracking engines take exponential time on; RE2 does not.
  FilterChain chain = NewFilterChain({Must(audit::New("(a+)+$")), Must(pattern::New("(x+x+)+y", ""))});
  std::string text(1 << 20, 'a');
  text += '!';
  // The string keeps its full length past the zero byte. A matcher that stopped there would see
  // 1000 letters up to the end, match the audit pattern and change the expected bits.
  text[1000] = '\0';
  // This byte cannot occur in valid UTF-8, so the matchers must also get past malformed text.
  text[2000] = '\xff';
  auto start = std::chrono::steady_clock::now();
  Result r = chain.Check(At(kT0), Text(1, text));
  EXPECT_EQ(r.Bits(), DROP);  // no audit match; the whitelist does not match either
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qz::filter
