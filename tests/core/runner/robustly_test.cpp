/*
 * Exercises Run, which restarts a function that faults and gives up by throwing a fault of its own
 * once the fault rate has stayed above a limit for the timeout. The cases about rate run on a fake
 * clock that moves only inside the faulting function or the fake sleep, so fault numbers and
 * give-up times can be checked exactly. Faulter produces faults at chosen gaps, and RunUntilGiveUp
 * wraps it and returns what was seen when Run threw. A real sleep and a subprocess cover the parts
 * a fake clock cannot show.
 */
#include "core/runner/robustly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/kit/fault.h"
#include "core/kit/task.h"

namespace qz::robustly {
namespace {

using namespace std::chrono_literals;

// A function that faults `faults` times, advancing the fake clock by the next gap before each
// fault, then returns.
struct Faulter {
  // Borrowed: it must outlive the Faulter and be the same clock that Run gets through Env, or Run
  // would see no time pass between faults.
  core::FakeClock* clock;
  std::vector<core::Duration> gaps;  // gap before fault i (the last one repeats)
  int faults = std::numeric_limits<int>::max();
  int calls = 0;
  std::vector<core::MonoTime> callTimes;

  void operator()() {
    // Taken before the advance, so the difference between two entries is the gap plus whatever Run
    // slept in between.
    callTimes.push_back(clock->Mono());
    int i = calls++;
    // With faults = 3, calls 0, 1 and 2 fault and the fourth call returns, so Run reports 3.
    if (i >= faults) return;
    // The index is clamped to the last entry, so {10ms} gives a steady 100 faults/sec. The list
    // needs at least one entry.
    clock->Advance(gaps[std::min<size_t>(i, gaps.size() - 1)]);
    core::Panic("boom");
  }
};

struct GiveUp {
  int count = -1;  // faults when Run gave up
  std::string text;
  core::Duration at{};  // clock time of the give-up since Run started
};

// The Faulter has no practical end here, so the helper finishes when Run throws. Had Run returned
// normally, count would stay -1 and match no expected value.
GiveUp RunUntilGiveUp(const RunOptions& o, std::vector<core::Duration> gaps) {
  core::FakeClock clock;
  auto start = clock.Mono();
  Faulter f{&clock, std::move(gaps), std::numeric_limits<int>::max(), 0, {}};
  // The sleep leaves the clock alone, so time passes only through the gaps.
  Env env{&clock, [](core::Duration) {}};
  GiveUp g;
  try {
    robustly::Run([&] { f(); }, &o, env);
  } catch (const core::Fault& e) {
    // Each call up to here faulted, so the number of calls equals the number of faults.
    g.count = f.calls;
    g.text = e.Text();
    g.at = clock.Mono() - start;
  }
  return g;
}

TEST(Robustly, ReturnsAtOnceWithoutLogging) {
  int logs = 0;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](const std::string&) { ++logs; };
  EXPECT_EQ(robustly::Run([] {}, &o), 0);
  EXPECT_EQ(logs, 0);
}

TEST(Robustly, LogsEachFaultWithStack) {
  struct Case {
    std::function<void()> fault;
    std::string value;
  };
  const Case cases[] = {
      {[] { core::Panic("disk on fire"); }, "disk on fire"},
      {[] { throw std::runtime_error("bad state"); }, "bad state"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    RunOptions o;
    o.PrintStack = true;
    o.Logger = [&](const std::string& l) { lines.push_back(l); };
    int calls = 0;
    EXPECT_EQ(robustly::Run(
                  [&] {
                    if (calls++ == 0) c.fault();
                  },
                  &o),
              1);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(lines.size(), 1u);
    std::string head = "[robustly] " + c.value + "\n";
    EXPECT_EQ(lines[0].substr(0, head.size()), head);
    EXPECT_GT(lines[0].size(), head.size() + 10) << "no stack trace: " << lines[0];
  }
}

TEST(Robustly, AbsentOptionsRestartSilently) {
  testing::internal::CaptureStderr();
  int calls = 0;
  int n = robustly::Run(
      [&] {
        if (calls++ < 3) core::Panic("again");
      },
      nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 3);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(err, "");
}

TEST(Robustly, GivesUpAfterRateStaysHighForTimeout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double rate;
    core::Duration timeout;
    core::Duration gap;
    int count;  // faults when it gives up
    const char* avg;
  };
  // The last two rows differ by the warm-up. At 30 s the first fault, at 1 s, is already over the
  // limit, and 30 s later is fault 31. At 29 s the average needs ten samples first, so fault 11 at
  // 11 s is the first one over, and 29 s later is fault 40.
  const Case cases[] = {
      // Ten faults of warm-up, over the limit from the 11th (110 ms), 5 s later: 5110 ms.
      {1, 5s, 10ms, 511, "100.00"},
      // Zero, negative and NaN settings behave as 1/sec and 1 s.
      {1, 1s, 10ms, 111, "100.00"},
      {0, 0s, 10ms, 111, "100.00"},
      {-3, -2s, 10ms, 111, "100.00"},
      {nan, 1s, 10ms, 111, "100.00"},
      // Age 30: no warm-up, over the limit from the first fault.
      {0.5, 30s, 1s, 31, "1.00"},
      {0.5, 29s, 1s, 40, "1.00"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.RateLimit = c.rate;
    o.Timeout = c.timeout;
    GiveUp g = RunUntilGiveUp(o, {c.gap});
    EXPECT_EQ(g.count, c.count) << c.rate << " " << c.timeout.count();
    EXPECT_EQ(g.at, c.gap * c.count);
    std::string head = "giving up after " + std::to_string(c.count) + " errors at " + c.avg + "/sec since ";
    EXPECT_EQ(g.text.substr(0, head.size()), head) << g.text;
    // Only the shape of the time is checked: date, time with six decimals, zone offset and zone
    // name, which must end the text.
    static const std::regex since(R"(since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d{4} \S+$)");
    EXPECT_TRUE(std::regex_search(g.text, since)) << g.text;
  }
}

TEST(Robustly, SlowFaultsNeverGiveUp) {
  core::FakeClock clock;
  // A gap of 2 s is 0.5/sec, under the limit of 1, so 400 s of faults pass without a give-up
  // although the timeout is 5 s.
  Faulter f{&clock, {2s}, 200, 0, {}};
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5s;
  EXPECT_EQ(robustly::Run([&] { f(); }, &o, Env{&clock, {}}), 200);
}

TEST(Robustly, OneFaultAtOrBelowLimitStartsANewRun) {
  // Timeout 1 s: decay 1, so after warm-up the average is the latest rate.
  std::vector<core::Duration> gaps(90, 10ms);  // over the limit from fault 11 (110 ms)
  gaps.push_back(2s);                          // fault 91 at 2900 ms: 0.5/sec ends the run
  gaps.push_back(10ms);                        // over again from fault 92 (2910 ms)
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 1s;
  GiveUp g = RunUntilGiveUp(o, gaps);
  // The first stretch over the limit lasts from 110 ms to 900 ms, short of the timeout. The second
  // starts at 2910 ms and needs 1 s more, which is 100 gaps of 10 ms: 92 + 100 = 192.
  EXPECT_EQ(g.count, 192);
  EXPECT_EQ(g.at, 3910ms);
  // The count covers every fault since the start.
  EXPECT_EQ(g.text.rfind("giving up after 192 errors at 100.00/sec", 0), 0u) << g.text;
}

TEST(Robustly, RetryDelayPausesAfterEachFault) {
  struct Case {
    core::Duration delay;
    std::vector<core::Duration> sleeps;
  };
  // A zero or negative delay must not call the sleep at all, hence the empty lists.
  const Case cases[] = {{200ms, {200ms, 200ms, 200ms}}, {0ms, {}}, {-1s, {}}};
  for (const auto& c : cases) {
    core::FakeClock clock;
    std::vector<core::Duration> sleeps;
    Env env{&clock, [&](core::Duration d) {
              sleeps.push_back(d);
              clock.Advance(d);
            }};
    // With a gap of zero, the call times differ only by what the fake sleep added to the clock.
    Faulter f{&clock, {0ms}, 3, 0, {}};
    RunOptions o;
    o.RetryDelay = c.delay;
    EXPECT_EQ(robustly::Run([&] { f(); }, &o, env), 3);
    EXPECT_EQ(sleeps, c.sleeps);
    for (size_t i = 1; i < f.callTimes.size(); ++i) {
      EXPECT_GE(f.callTimes[i] - f.callTimes[i - 1], std::max(c.delay, core::Duration(0)));
    }
  }
}

TEST(Robustly, RealSleepHonoursRetryDelay) {
  int calls = 0;
  RunOptions o;
  o.RetryDelay = 50ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(robustly::Run(
                [&] {
                  if (calls++ < 2) core::Panic("x");
                },
                &o),
            2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

[[noreturn]] void GiveUpInTask() {
  core::Go("robust-task", [] {
    // Static, so the inner lambda can use it without a capture.
    static core::FakeClock clock;
    RunOptions o;
    o.RateLimit = 1;
    o.Timeout = 1s;
    robustly::Run(
        [] {
          clock.Advance(10ms);
          core::Panic("storm");
        },
        &o, Env{&clock, {}});
  });
  std::this_thread::sleep_for(30s);
  // Reached only if the task's fault failed to end the process; 99 cannot be mistaken for the
  // expected status 2.
  std::_Exit(99);
}

TEST(RobustlyDeathTest, GivingUpInATaskEndsProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GiveUpInTask(), testing::ExitedWithCode(2), "giving up after 111 errors at 100.00/sec since ");
}

}  // namespace
}  // namespace qz::robustly
