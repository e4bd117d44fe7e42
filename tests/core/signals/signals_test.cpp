/*
 * Checks what happens between the arrival of a termination signal and the exit of the process: the
 * event that is sent, the optional clean-up, the grace time and the final log line. Death tests
 * start children that install the real handlers and signal themselves, and a matcher then reads
 * their standard error. The other cases call HandleShutdownSignal directly through Handle, which
 * swaps the exit for a recorder and shortens the grace time. In the children, no signal may be
 * sent before the handlers are installed, so they wait for that first.
 */
#include "core/signals/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "core/kit/fault.h"
#include "core/log/log.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

namespace qz::signals {
namespace {

using namespace std::chrono_literals;

// Writes straight to the descriptor, so nothing is left in a stream buffer when the process ends
// abruptly. The odd (void)! discards a result that the compiler may otherwise warn about.
void WriteErr(const std::string& s) { (void)!::write(2, s.data(), s.size()); }

// True once the process-wide handler of `sig` replaced the default action.
bool WaitInstalled(int sig) {
  // Polls for about 5 s. Without this wait a signal could arrive under the default action, which
  // would kill the child before its handler ran.
  for (int i = 0; i < 5000; ++i) {
    struct sigaction sa;
    // A null new action makes sigaction report the current one without changing it.
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

enum class Api { kAnswers, kHangs };

// Written by the child's main thread before the first kill and read by the exit hook to compute
// the elapsed time.
std::chrono::steady_clock::time_point g_signalled;

// The child of the subprocess tests: the agent's signal task with a fake event sender, then
// the signals; the main task would go on for 30 s.
[[noreturn]] void AgentChild(Api api, std::vector<int> sigs) {
  // The time is printed from an exit hook, so it covers the whole path from signal to exit. The
  // std::_Exit calls below run no hooks, so those failures leave no elapsed line.
  core::AtExit([] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_signalled);
    WriteErr("elapsed_ms=" + std::to_string(ms.count()) + "\n");
  });
  ShutdownSender send = [api](uint64_t host, const std::string& text) {
    WriteErr("event host=" + std::to_string(host) + " text=" + text + "\n");
    // Longer than the 30 s the main thread stays alive, so the sender cannot answer before the
    // child has ended one way or the other.
    if (api == Api::kHangs) std::this_thread::sleep_for(60s);
  };
  core::Go("signals", [send] { HandleStandardSignals(send, 42, "qz-cstar-query", "1.7.913", nullptr); });
  for (int s : kStandardSignals) {
    // Status 98 means that a handler was not installed in time, 99 that the signals did not end
    // the process.
    if (!WaitInstalled(s)) std::_Exit(98);
  }
  g_signalled = std::chrono::steady_clock::now();
  for (int s : sigs) {
    ::kill(::getpid(), s);
    // Keeps the signals apart, so the first is being handled when the second arrives.
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(30s);
  std::_Exit(99);
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Expect {
  std::string desc;
  std::string tag;
  // Bounds, both inclusive, on the time from the first signal to the exit hook.
  long minMs, maxMs;
};

// Checks the child's whole standard error: the event text, the exact exit line, the timing.
testing::Matcher<const std::string&> ExitOutput(const Expect& e) {
  return testing::Truly([e](const std::string& err) {
    auto lines = Lines(err);
    std::string event = "event host=42 text=qz-cstar-query 1.7.913 stopped: signal received (" + e.desc + ")";
    // The brackets of the tag are escaped by hand: "[event:sent]" becomes "\[event:sent\]". The
    // blank before the end of the line is required, and it also shows that no clean-up tag
    // follows.
    std::regex exitLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[\d+\] )" +
                        std::string("qz-cstar-query version 1\\.7\\.913 exiting on ") + e.desc + " \\" +
                        e.tag.substr(0, e.tag.size() - 1) + "\\] $");
    // Counted rather than just found, so a duplicated event or exit line fails too. An absent
    // elapsed line leaves ms at -1, below every minimum.
    int events = 0, exits = 0;
    long ms = -1;
    for (const auto& l : lines) {
      if (l == event) ++events;
      if (std::regex_match(l, exitLine)) ++exits;
      if (l.rfind("elapsed_ms=", 0) == 0) ms = std::stol(l.substr(11));
    }
    bool ok = events == 1 && exits == 1 && ms >= e.minMs && ms <= e.maxMs;
    // Printed here because a Truly matcher cannot explain by itself which condition failed.
    if (!ok) std::cerr << "unexpected child output (elapsed " << ms << " ms):\n" << err;
    return ok;
  });
}

TEST(SignalsDeathTest, AgentExitsWithStatus0AfterEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<int> sigs;
    Api api;
    Expect expect;
  };
  // In the last row SIGTERM follows SIGINT by 200 ms, yet both the event and the exit line must
  // name the interrupt.
  const Case cases[] = {
      {{SIGTERM}, Api::kAnswers, {"terminated", "[event:sent]", 0, 1000}},
      {{SIGHUP}, Api::kAnswers, {"hangup", "[event:sent]", 0, 1000}},
      // The API never answers: the grace time runs out; a second signal does not shorten it.
      {{SIGINT, SIGTERM}, Api::kHangs, {"interrupt", "[event:timeout]", 5500, 7000}},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(AgentChild(c.api, c.sigs), testing::ExitedWithCode(0), ExitOutput(c.expect)) << c.expect.desc;
  }
}

[[noreturn]] void TwiceChild() {
  core::Go("signals", [] {
    HandleStandardSignals([](int sig) {
      WriteErr("handled " + std::to_string(sig) + "\n");
      core::Exit(0);
    });
  });
  // Also fixes the order of the two subscriptions: once the handler is in place, the call below is
  // certain to be the second one.
  if (!WaitInstalled(SIGTERM)) std::_Exit(98);
  try {
    // Has to throw on the calling thread. The signal sent afterwards then shows that the first
    // subscription still works.
    HandleStandardSignals([](int) { WriteErr("second handler called\n"); });
  } catch (const core::Fault& f) {
    WriteErr("fault: " + f.Text() + "\n");
  }
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(30s);
  std::_Exit(99);
}

TEST(SignalsDeathTest, SecondSubscriptionFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TwiceChild(), testing::ExitedWithCode(0),
              testing::AllOf(testing::HasSubstr("fault: HandleStandardSignals called twice\n"),
                             testing::HasSubstr("handled 15\n"), testing::Not(testing::HasSubstr("second handler"))));
}

// In-process runs of the handler with a fake exit and a short grace time.
struct Outcome {
  int status = -1;
  std::string line;  // the INFO exit line's text after "pid[N] "
  std::string err;   // everything written
};

// Runs the handler on the calling thread and returns what it did. The log level is process-wide,
// so it is put back afterwards for later tests.
Outcome Handle(int sig, ShutdownSender send, Cleanup cleanup, int level = log::INFO) {
  Outcome o;
  ShutdownOptions opts;
  opts.send = std::move(send);
  opts.host_id = 7;
  opts.name = "qz-cstar-query";
  opts.version = "1.7.913";
  opts.cleanup = std::move(cleanup);
  opts.grace = 300ms;
  // Only records the status, so HandleShutdownSignal returns here instead of ending the test
  // program.
  opts.exit = [&](int s) { o.status = s; };
  int before = log::CurrentLevel();
  log::SetLevel(level);
  testing::internal::CaptureStderr();
  HandleShutdownSignal(sig, opts);
  o.err = testing::internal::GetCapturedStderr();
  log::SetLevel(before);
  for (const auto& l : Lines(o.err)) {
    // The match starts at the bracket that closes "pid[N]", so skipping two characters leaves the
    // text from the program name on. If INFO is disabled, line stays empty.
    auto p = l.find("] qz-cstar-query version");
    if (p != std::string::npos && l.find("[INFO]") != std::string::npos) o.line = l.substr(p + 2);
  }
  return o;
}

TEST(Signals, CleanupTags) {
  // Released at the end so that clean-ups still running at the deadline can finish.
  auto release = std::make_shared<core::Signal>();
  auto answers = [](uint64_t, const std::string&) {};
  // Holds the shared pointer by value, because a sender or clean-up that missed the deadline still
  // uses the signal after Handle has returned.
  auto hangs = [release](uint64_t, const std::string&) { release->WaitFor(10s); };
  struct Case {
    const char* name;
    ShutdownSender send;
    Cleanup cleanup;
    std::string tail;
  };
  // Without a clean-up the line ends in a blank after the event tag. With one, its result follows,
  // and a timeout shows the last progress value set, such as 3, or <nil> if there was none.
  const Case cases[] = {
      {"none", answers, nullptr, "[event:sent] "},
      {"clean", answers, [](int, Progress&) { return true; }, "[event:sent] [extra:clean]"},
      {"dirty", answers, [](int, Progress&) { return false; }, "[event:sent] [extra:dirty]"},
      {"panic", answers, [](int, Progress&) -> bool { core::Panic("oops"); }, "[event:sent] [extra:panic]"},
      {"slow", answers,
       [release](int, Progress& p) {
         p.Set(3);
         release->WaitFor(10s);
         return true;
       },
       "[event:sent] [extra:timeout:3]"},
      {"slow, no progress", answers,
       [release](int, Progress&) {
         release->WaitFor(10s);
         return true;
       },
       "[event:sent] [extra:timeout:<nil>]"},
      {"api hangs", hangs, [](int, Progress&) { return true; }, "[event:timeout] [extra:clean]"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    Outcome o = Handle(SIGTERM, c.send, c.cleanup);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(o.line, "qz-cstar-query version 1.7.913 exiting on terminated " + c.tail) << c.name << "\n" << o.err;
    // The expected tag also decides the timing: a timeout has to use up the full 300 ms, while any
    // other outcome must end before it.
    bool waitsForDeadline = c.tail.find("timeout") != std::string::npos;
    if (waitsForDeadline) {
      EXPECT_GE(took, 300ms) << c.name;
    } else {
      EXPECT_LT(took, 300ms) << c.name;
    }
  }
  release->Close();
}

TEST(Signals, CleanupGetsTheSignalAndItsFaultIsLoggedAtDebug) {
  // Atomic because the clean-up may run on another thread than the one that reads the value.
  std::atomic<int> seen{0};
  Outcome o = Handle(
      SIGHUP, [](uint64_t, const std::string&) {},
      [&](int sig, Progress&) -> bool {
        seen = sig;
        core::Panic("oops");
      },
      log::DEBUG);
  EXPECT_EQ(seen.load(), SIGHUP);
  EXPECT_EQ(o.line, "qz-cstar-query version 1.7.913 exiting on hangup [event:sent] [extra:panic]");
  EXPECT_NE(o.err.find("[DEBUG] pid["), std::string::npos);
  EXPECT_NE(o.err.find("PANIC: oops\n"), std::string::npos) << o.err;
}

TEST(Signals, EventTextAndHost) {
  std::string text;
  uint64_t host = 0;
  core::Signal got;
  Outcome o = Handle(
      SIGINT,
      [&](uint64_t h, const std::string& t) {
        host = h;
        text = t;
        got.Close();
      },
      nullptr);
  // The sender closes the signal after both assignments, so host and text may be read only once
  // this wait has succeeded.
  ASSERT_TRUE(got.WaitFor(1s));
  EXPECT_EQ(host, 7u);
  EXPECT_EQ(text, "qz-cstar-query 1.7.913 stopped: signal received (interrupt)");
}

TEST(Signals, ExitLineNeedsInfoButStatusStays0) {
  Outcome o = Handle(SIGTERM, [](uint64_t, const std::string&) {}, nullptr, log::WARN);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
}

TEST(Signals, Describe) {
  EXPECT_EQ(Describe(SIGHUP), "hangup");
  EXPECT_EQ(Describe(SIGINT), "interrupt");
  EXPECT_EQ(Describe(SIGTERM), "terminated");
}

}  // namespace
}  // namespace qz::signals
