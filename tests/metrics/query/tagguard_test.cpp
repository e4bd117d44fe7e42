// The distinct-tag rate guard: its decision table, and event delivery that never waits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "metrics/samplemetrics.h"
#include "metrics/settings.h"
#include "metrics/tagguard.h"
#include "metrics_test_util.h"

namespace qz::queryagent {
namespace {

// Collects the events a fake API receives; optionally holds every call until released.
struct FakeApi {
  // Guards the fields below, which the sender's thread and the test both touch once a poster is
  // running.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<apiclient::Event> events;
  bool hold = false;
  // Counts calls that have begun, including held ones, whereas events grows only when a call gets
  // past the hold.
  int entered = 0;
  // The returned function keeps a pointer to this object, so the FakeApi has to be declared before
  // the poster that uses it.
  EventSender Sender() {
    return [this](const apiclient::Event& ev) {
      std::unique_lock<std::mutex> l(mu);
      ++entered;
      // Announced before the wait, so a test can learn that a call is hanging. The wait itself
      // gives up the mutex, which lets Release and the test take it.
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
      events.push_back(ev);
      cv.notify_all();
      return core::Ok();
    };
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    hold = false;
    cv.notify_all();
  }
  // Returns false after ten seconds, so a lost event fails the test rather than hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
};

TagFamilies Families(const std::vector<std::pair<std::string, int>>& names) {
  TagFamilies t;
  int v = 0;
  for (const auto& [name, count] : names) {
    // The counter runs on across names to keep the keys unique: {a, 2} and {b, 1} give a.0, a.1
    // and b.2.
    for (int i = 0; i < count; ++i) t.emplace(name + "." + std::to_string(v++), NewFamily());
  }
  return t;
}

class TagGuardTest : public metricstest::LogFixture {};

TEST_F(TagGuardTest, Decisions) {
  const std::string perTag =
      "High distinct tag rate detected for \"requestid\". Tag metrics disabled for that particular tag.";
  const std::string off = "High distinct tag rate detected. Tag metrics disabled. Please contact Talmaris for support.";
  std::vector<std::pair<std::string, int>> spread;
  // 20 names with 5 tags each make 100 tags. The most frequent name has 5, below the square root
  // of 100, so no single name is to blame and tagging is switched off as a whole.
  for (int i = 0; i < 20; ++i) spread.push_back({"n" + std::to_string(i), 5});
  std::vector<std::pair<std::string, int>> one11 = {{"requestid", 11}};
  // 11 + 109 = 120 tags under 110 names. The square root of 120 is about 10.95, so a mode of 11 is
  // just enough to block one name.
  for (int i = 0; i < 109; ++i) one11.push_back({"x" + std::to_string(i), 1});
  // The least number of tags that makes an alarm credible is ten times the rate limit, here 100
  // for a limit of 10.0. With fewer, the guard logs a misfire and changes nothing.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> families;
    bool disabledBefore;
    bool withApi;
    std::string blocked;  // "" none
    bool disabledAfter;
    std::string level, message, log;  // level "" : no event
  } cases[] = {
      {"misfire", {{"requestid", 99}}, false, true, "", false, "", "", "tagrate detector misfire: 99 < 100 tags"},
      {"one name to blame", {{"requestid", 100}}, false, true, "requestid", false, "info", perTag,
       "tag \"requestid\" triggered the Tag Rate detector [100 in 100; 1 tag names], blocking"},
      {"spread over many names", spread, false, true, "", true, "warn", off,
       "too many tag names [20 names for 100 tags, 5 on mode], disabling tag metrics"},
      {"mode at the square root", one11, false, true, "requestid", false, "info", perTag,
       "tag \"requestid\" triggered the Tag Rate detector [11 in 120; 110 tag names], blocking"},
      {"no api", {{"requestid", 100}}, false, false, "requestid", false, "", "", "blocking"},
      {"already disabled", {{"requestid", 100}}, true, true, "requestid", true, "warn", off, "blocking"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink per case keeps a log line of one case from satisfying the search of the next.
    sink_ = std::make_shared<qz::testing::MemorySink>();
    log::UseSink(sink_, 0);
    TagFamilies fams = Families(c.families);
    std::atomic<bool> disabled{c.disabledBefore};
    std::vector<std::string> blocked;
    FakeApi api;
    {
      // Without an API the poster pointer is null. The guard must still block the name, only
      // without an event.
      auto poster = c.withApi ? std::make_unique<EventPoster>(api.Sender()) : nullptr;
      HandleHighTagRate(&fams, [&](const std::string& n) { blocked.push_back(n); }, 42, poster.get(),
                        GuardSettings{10.0, &disabled});
      // The callback runs inside the call, so the blocked names can be compared at once, unlike
      // the event, which arrives on another thread.
      EXPECT_EQ(blocked, c.blocked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.blocked});
      EXPECT_EQ(disabled.load(), c.disabledAfter);
      EXPECT_NE(sink_->Joined().find(c.log), std::string::npos) << sink_->Joined();
      if (!c.level.empty()) {
        // Must come before events[0] is read, since delivery is asynchronous and the vector may
        // still be empty.
        ASSERT_TRUE(api.WaitFor(1));
        std::lock_guard<std::mutex> g(api.mu);
        const auto& ev = api.events[0];
        // When tagging was already disabled, the event is the general warning even though a single
        // name gets blocked.
        EXPECT_EQ(ev.Level, c.level);
        EXPECT_EQ(ev.Message, c.message);
        EXPECT_EQ(ev.Type, "High Distinct Tag Rate");
        EXPECT_EQ(ev.Metric, "agents.qz_cstar_query.tags.avg_tput");
        EXPECT_EQ(ev.Host, 42u);
        EXPECT_EQ(ev.UUID.size(), 32u);
        EXPECT_NE(ev.Start.Seconds(), 0u);
      }
    }
    std::lock_guard<std::mutex> g(api.mu);
    EXPECT_EQ(api.events.size(), c.level.empty() ? 0u : 1u);
  }
  // A tie keeps one of the tied names.
  TagFamilies tie = Families({{"a", 50}, {"b", 50}});
  std::vector<std::string> blocked;
  std::atomic<bool> disabled{false};
  HandleHighTagRate(&tie, [&](const std::string& n) { blocked.push_back(n); }, 1, nullptr, GuardSettings{10.0, &disabled});
  ASSERT_EQ(blocked.size(), 1u);
  // Either name is accepted, so nothing should rely on which one wins a tie.
  EXPECT_TRUE(blocked[0] == "a" || blocked[0] == "b");
  // No families at all: a misfire; a NaN rate never misfires and cannot fault.
  HandleHighTagRate(nullptr, [&](const std::string& n) { blocked.push_back(n); }, 1, nullptr,
                    GuardSettings{10.0, &disabled});
  EXPECT_NE(sink_->Joined().find("tagrate detector misfire: 0 < 100 tags"), std::string::npos);
  HandleHighTagRate(&tie, [&](const std::string& n) { blocked.push_back(n); }, 1, nullptr,
                    GuardSettings{std::nan(""), &disabled});
  // Comparisons with NaN are false, so the misfire check lets the call through and the tied
  // families block a second name. The null call before it added none.
  EXPECT_EQ(blocked.size(), 2u);
}

TEST_F(TagGuardTest, ReturnsWhileTheApiBlocksAndDropsWhenFull) {
  FakeApi api;
  // Set before the poster exists, so the very first send already finds it.
  api.hold = true;
  auto poster = std::make_unique<EventPoster>(api.Sender(), 2);
  TagFamilies fams = Families({{"requestid", 100}});
  std::atomic<bool> disabled{false};
  auto call = [&] { HandleHighTagRate(&fams, [](const std::string&) {}, 1, poster.get(), GuardSettings{10.0, &disabled}); };
  call();  // taken by the sender, which hangs
  {
    std::unique_lock<std::mutex> l(api.mu);
    // The first event must have left the queue before the next calls. Otherwise it would take one
    // of the two places and an event too many would be dropped.
    ASSERT_TRUE(api.cv.wait_for(l, std::chrono::seconds(10), [&] { return api.entered == 1; }));
  }
  auto start = std::chrono::steady_clock::now();
  call();
  call();  // the queue (2) is now full
  call();  // dropped
  // The sender is still held here, so a guard that waited for delivery could not return from these
  // calls in time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The drop is logged by the caller itself, so the message can be looked up without waiting.
  EXPECT_NE(sink_->Joined().find("Failed to send high distinct tag rate event [High distinct tag rate detected for "
                                 "\"requestid\". Tag metrics disabled for that particular tag.]: event queue full"),
            std::string::npos)
      << sink_->Joined();
  api.Release();
  // One event in the sender's hands and two in the queue make three; the fourth was discarded, not
  // postponed.
  EXPECT_TRUE(api.WaitFor(3));
  poster.reset();  // closes; the sender task ends on its own
  std::lock_guard<std::mutex> g(api.mu);
  EXPECT_EQ(api.events.size(), 3u);
}

// The event's metric is named after the task's program, whatever the process-wide name.
TEST_F(TagGuardTest, EventNamesTheTasksProgram) {
  // Makes sure the process-wide name differs from the one passed below; if they were equal, the
  // test could not tell which one was used.
  ASSERT_EQ(GlobalSettings().ProgramName, "qz_cstar_query");
  TagFamilies fams = Families({{"requestid", 100}});
  std::atomic<bool> disabled{false};
  FakeApi api;
  {
    EventPoster poster(api.Sender());
    HandleHighTagRate(&fams, [](const std::string&) {}, 1, &poster, GuardSettings{10.0, &disabled, "qz_other_query"});
    ASSERT_TRUE(api.WaitFor(1));
  }
  std::lock_guard<std::mutex> g(api.mu);
  EXPECT_EQ(api.events[0].Metric, "agents.qz_other_query.tags.avg_tput");
}

// The per-query metrics task hands its own program name to the guard.
TEST_F(TagGuardTest, MetricsTaskPassesItsProgramName) {
  MetricsOptions o;
  o.programName = "qz_other_query";
  o.maxAvgDigestRate = 1;  // one new tag a second is high; ten families make it credible
  std::atomic<bool> disabled{false};
  o.disableTagging = &disabled;
  FakeApi api;
  std::vector<std::string> blocked;
  int64_t t = 9000;
  clock_->SetWall(metricstest::At(t));
  {
    MetricsTask task(o, [&](const std::string& n) { blocked.push_back(n); }, api.Sender(), {});
    SampleChan stats(4);
    uint64_t next = 0;
    // Time here is simulated, so up to 3000 seconds pass without real waiting. The loop ends at
    // the first blocked name, which is why exactly one is expected.
    for (int i = 0; i < 3000 && blocked.empty(); ++i, ++t) {
      for (int k = 0; k < 12; ++k) {
        metricstest::FakeEvent e;
        // The value is never repeated, so each of the 12 events per second brings a new distinct
        // tag, far above the limit of 1.
        e.tags = {{"requestid", std::to_string(next++)}};
        task.OnEvent(e);
      }
      // The process clock moves along with the tick time, so code reading either one sees the same
      // second.
      clock_->SetWall(metricstest::At(t));
      task.OnTick(metricstest::At(t), stats);
      (void)stats.TryRecv();
    }
    ASSERT_EQ(blocked, std::vector<std::string>{"requestid"});
    ASSERT_TRUE(api.WaitFor(1));
  }
  std::lock_guard<std::mutex> g(api.mu);
  EXPECT_EQ(api.events[0].Metric, "agents.qz_other_query.tags.avg_tput");
}

TEST_F(TagGuardTest, FailedSendIsLogged) {
  // Atomic because the poster's thread increments it while the test thread reads it.
  std::atomic<int> calls{0};
  {
    EventPoster poster([&](const apiclient::Event&) {
      ++calls;
      return core::Status(core::Error("503 Service Unavailable"));
    });
    apiclient::Event ev;
    ev.Message = "m";
    // True only means the event was queued. The failure of the send itself shows up in the log,
    // not in this result.
    EXPECT_TRUE(poster.Post(ev));
    // Polls for at most 400 * 5 ms = 2 s, since the log line is written by the sender's thread at
    // some later moment.
    for (int i = 0; i < 400 && sink_->Joined().find("503") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_NE(sink_->Joined().find("Failed to send high distinct tag rate event [m]: 503 Service Unavailable"),
            std::string::npos);
  // The failed send was logged after a single attempt, without a retry.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace qz::queryagent
