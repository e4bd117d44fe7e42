#include "core/kit/task.h"

#include <gtest/gtest.h>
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
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TaskDeath, EscapingFaultOfAPlainTaskEndsWithStatusTwo) {
  EXPECT_EXIT(
      {
        Go("sampler", [] { Panic("giving up after 11 errors"); });
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(2), "^panic in task sampler: giving up after 11 errors\n\n.*qz::core::Panic");
  EXPECT_EXIT(
      {
        auto t = Spawn("other", [] { throw std::runtime_error("plain"); });
        t.join();
      },
      ::testing::ExitedWithCode(2), "^panic in task other: plain\n");
}

TEST_F(TaskDeath, ExitRunsHooksOnceAndAnExitInsideAHookDoesNotLoop) {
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
