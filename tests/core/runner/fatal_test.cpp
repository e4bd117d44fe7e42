/*
 * Checks how the process ends on a fatal error: the exit status, the exact text on stderr, and
 * that the exit still happens when the log's destination hangs. Each exit runs as a death test, so
 * log levels, sinks and helper threads set up in its statement belong to the child process and
 * leave the test process alone. The statuses must hold at any log level tested, including
 * DISABLED, where nothing is printed.
 */
#include "core/runner/fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/kit/fault.h"
#include "core/log/log.h"
#include "core/kit/signal.h"

namespace qz::common {
namespace {

using namespace std::chrono_literals;

// The FATAL line: date, time, "[FATAL] pid[N] " and the text.
std::string FatalLine(const std::string& textRegex) {
  // The anchors at both ends reject extra output before or after the line. The text is a regular
  // expression, so callers escape characters such as the final dot of "required.".
  return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[FATAL\\] pid\\[[0-9]+\\] " + textRegex + "\n$";
}

class FatalDeath : public ::testing::Test {
 protected:
  // In this style the child runs the test binary anew instead of continuing from a fork, which
  // matters because some statements start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeath, StatusesAndTheFormWithPidAtEveryLevel) {
  // The arguments are joined with a blank, so "bad proxy:" and the error become "bad proxy:
  // unknown scheme". The last row expects empty output but the same status.
  struct Case {
    int level, status;
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {log::INFO, kExitPrivileges, [] { Fatalln(kExitPrivileges, "need to run as root / elevated admin"); },
       FatalLine("need to run as root / elevated admin")},
      {log::WARN, kExitPrivileges, [] { Fatalln(kExitPrivileges, "need to run as root / elevated admin"); },
       FatalLine("need to run as root / elevated admin")},
      {log::FATAL, kExitNoAPIToken, [] { Fatalln(kExitNoAPIToken, "api-token flag required."); },
       FatalLine("api-token flag required\\.")},
      {log::INFO, kExitBadProxy, [] { Fatalln(kExitBadProxy, "bad proxy:", core::Error("unknown scheme")); },
       FatalLine("bad proxy: unknown scheme")},
      {log::DEBUG, kExitConfigFetch,
       [] { Fatalln(kExitConfigFetch, "failed to get config from the API:", core::Error("timeout")); },
       FatalLine("failed to get config from the API: timeout")},
      {log::DISABLED, kExitPrivileges, [] { Fatalln(kExitPrivileges, "need to run as root / elevated admin"); }, "^$"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          log::SetLevel(c.level);
          c.call();
        },
        ::testing::ExitedWithCode(c.status), c.want);
  }
}

TEST_F(FatalDeath, FileLineNamesTheCallerOfFatalln) {
  // The call to Fatalln has to stay on the line right after this one, because the expected number
  // is computed from here. The test then calls the lambda from elsewhere, which shows that the
  // reported place is the Fatalln call and not the call of die.
  int line = __LINE__ + 1;
  auto die = [] { Fatalln(kExitPrivileges, "x"); };
  EXPECT_EXIT(
      {
        log::SetLevel(log::SOURCE);
        die();
      },
      ::testing::ExitedWithCode(9), "fatal_test\\.cpp:" + std::to_string(line) + ": \\[FATAL\\] pid\\[[0-9]+\\] x\n$");
}

TEST_F(FatalDeath, CatchPanicTurnsAFaultIntoStatus125) {
  EXPECT_EXIT(CatchPanic([] { core::Panic("invalid PEM"); }), ::testing::ExitedWithCode(kExitDriverFault),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: invalid PEM [^\n]*\n(.*\n)*$");
  // The stack names the faulting function; the entry ends in exactly one newline.
  EXPECT_EXIT(CatchPanic([] { core::Panic("boom"); }), ::testing::ExitedWithCode(kExitDriverFault),
              "PANIC: boom .*qz::core::Panic[^\n]*\n(.*[^\n]\n)*$");
  // Standard exceptions take the same path as core::Panic, with the text from what(). The literal
  // 125 also pins the number behind kExitDriverFault.
  EXPECT_EXIT(CatchPanic([] { throw std::runtime_error("std fault"); }), ::testing::ExitedWithCode(125),
              "PANIC: std fault ");
  // Turning the log off hides the message and the stack but must not change the status.
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        CatchPanic([] { core::Panic("quiet"); });
      },
      ::testing::ExitedWithCode(125), "^$");
}

TEST(CatchPanic, NoFaultWritesNothingAndReturns) {
  bool ran = false;
  CatchPanic([&] { ran = true; });
  EXPECT_TRUE(ran);
  // An empty exception_ptr means no fault, so the call has to return. An exit here would end the
  // whole test run.
  CatchPanic(std::exception_ptr());
}

// A destination whose write never returns.
class HangingSink : public log::Sink {
 public:
  // Nothing can close this temporary signal, so the wait has no end and any lock held by the
  // writer stays held.
  void Write(std::string_view) override { core::Signal().Wait(); }
};

TEST_F(FatalDeath, HungLogWriteStillExitsAfterFiveSecondsWithTheStatus) {
  EXPECT_EXIT(
      {
        log::UseSink(std::make_shared<HangingSink>());
        std::thread([] {
          // Another task holds the line writer too.
          log::Println("stuck");
        }).detach();
        // The expected text fails if the exit comes before 4.5 s or after 7.5 s (a thread
        // sanitizer adds a second at exit).
        std::thread([] {
          // The two messages bracket the 5 s limit: the first must appear, which rules out an
          // early exit, and the second, due 7.5 s after the start, must not.
          std::this_thread::sleep_for(4500ms);
          fprintf(stderr, "still alive at 4.5s\n");
          std::this_thread::sleep_for(3000ms);
          fprintf(stderr, "too late\n");
        }).detach();
        Fatalln(kExitPrivileges, "need to run as root / elevated admin");
      },
      ::testing::ExitedWithCode(kExitPrivileges), "^still alive at 4.5s\n$");
}

// Every Fatal form of the log arms the same guard before it writes: a hung destination still
// ends the process with status 1 after 5 seconds.
TEST_F(FatalDeath, HungLogWriteStillEndsEveryLogFatalFormWithStatusOne) {
  // Covers the different ways into the fatal path: the plain and formatted functions, the raw line
  // writer and a Logger object.
  const std::function<void()> forms[] = {
      [] { log::Fatal("bad ", "value"); },
      [] { log::Fatalf("error creating locking directory (%s): %s", "/x", "denied"); },
      [] { log::rawLineWriter().Fatalln("plain line logger"); },
      [] { log::Logger{}.Fatalln("through", "Logger"); },
  };
  for (const auto& form : forms) {
    EXPECT_EXIT(
        {
          log::UseSink(std::make_shared<HangingSink>());
          std::thread([] {
            std::this_thread::sleep_for(4500ms);
            fprintf(stderr, "still alive at 4.5s\n");
            std::this_thread::sleep_for(3000ms);
            fprintf(stderr, "too late\n");
            // If the guard doesn't end the child, this does, with a status that fails the check,
            // so the test can't hang.
            _exit(97);
          }).detach();
          form();
        },
        ::testing::ExitedWithCode(kExitFatalLog), "^still alive at 4.5s\n$");
  }
}

}  // namespace
}  // namespace qz::common
