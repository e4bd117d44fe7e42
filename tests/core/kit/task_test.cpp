/*
 * Checks how a process ends when a fault escapes a task, how exit hooks run, and how a task name
 * reaches its thread. Statements that end the process run in a child through EXPECT_EXIT, which
 * compares the exit status and matches standard error, so the test itself goes on. The last case
 * stays in process and joins its thread before it reads the name that the thread wrote.
 */
#include "core/kit/task.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/kit/fault.h"
#include "core/kit/gofmt.h"

namespace qz::core {
namespace {

using namespace std::chrono_literals;

class TaskDeath : public ::testing::Test {
 protected:
  // Threadsafe style runs the test binary anew for the child rather than only forking, so no lock
  // is inherited from a thread that fork did not copy.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TaskDeath, EscapingFaultOfAPlainTaskEndsWithStatusTwo) {
  EXPECT_EXIT(
      {
        Go("sampler", [] { Panic("giving up after 11 errors"); });
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(2), "^panic in task sampler: giving up after 11 errors\n\n.*qz::core::Panic");
  // A thrown standard exception ends the process the same way as Panic; join keeps the statement
  // from returning first.
  EXPECT_EXIT(
      {
        auto t = Spawn("other", [] { throw std::runtime_error("plain"); });
        t.join();
      },
      ::testing::ExitedWithCode(2), "^panic in task other: plain\n");
}

TEST_F(TaskDeath, EscapingFaultEndsWithStatusTwoAlsoWhenStandardErrorIsFull) {
  // Single bytes follow once 4096 no longer fit, so no room is left; clearing O_NONBLOCK then
  // makes a write to standard error block instead of fail.
  EXPECT_EXIT(
      {
        // Standard error becomes a pipe that is full and never read.
        int fds[2];
        if (pipe(fds) != 0) _exit(90);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        char chunk[4096] = {};
        while (write(fds[1], chunk, sizeof chunk) > 0 || write(fds[1], chunk, 1) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
        dup2(fds[1], 2);
        Go("sampler", [] { Panic("boom"); });
        std::this_thread::sleep_for(8s);
        _exit(91);  // the report's write hung and nothing ended the process
      },
      ::testing::ExitedWithCode(2), "");
}

TEST_F(TaskDeath, ExitRunsHooksOnceAndAnExitInsideAHookDoesNotLoop) {
  // The closing `$` would reject a hook that ran twice.
  EXPECT_EXIT(
      {
        AtExit([] { fputs("hook1\n", stderr); });
        AtExit([] { fputs("hook2\n", stderr); });
        Exit(3);
      },
      ::testing::ExitedWithCode(3), "^hook1\nhook2\n$");
  EXPECT_EXIT(
      {
        AtExit([] {
          fputs("hook\n", stderr);
          Exit(4);  // a second exit ends the process at once
        });
        Exit(3);
      },
      ::testing::ExitedWithCode(4), "^hook\n$");
}

TEST_F(TaskDeath, ExitDoesNotWaitForAStreamHeldByAnotherTask) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own exit path flushes the standard streams";
#endif
  EXPECT_EXIT(
      {
        std::atomic<bool> held{false};
        std::thread([&] {
          flockfile(stdout);  // as a task stuck in a write would
          held = true;
          std::this_thread::sleep_for(1h);
        }).detach();
        while (!held) std::this_thread::yield();
        Exit(6);
      },
      ::testing::ExitedWithCode(6), "");
}

// Linux keeps 16 bytes for a thread name with its terminator, so 15 characters remain.
TEST(Task, NamesAndNullTextOperand) {
  std::string name;
  auto t = Spawn("a-very-long-task-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  t.join();
  EXPECT_EQ(name, "a-very-long-tas");
  const char* none = nullptr;
  EXPECT_EQ(Sprint(none), "<nil>");
}

}  // namespace
}  // namespace qz::core
