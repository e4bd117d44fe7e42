// Test helpers for the process logger: a capturing destination and a fixture that restores
// the logger, the level and the process clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/log/log.h"

namespace qz::testing {

// Stores each Write as a separate element, so tests can count writes as well as compare text.
class MemorySink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::string Joined() const {
    std::string s;
    // Works on the copy that Lines makes under the lock. Taking mu_ here as well would deadlock,
    // as std::mutex is not recursive.
    for (auto& l : Lines()) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// 2024-03-05 14:07:09 UTC, shown in UTC (TZ=UTC).
inline core::WallTime TestInstant() { return core::WallTime(std::chrono::seconds(1709647629)); }

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ before local times are formatted.
    tzset();
    clock_ = std::make_shared<core::FakeClock>(TestInstant());
    // The call returns the clock used before, which TearDown installs again.
    oldClock_ = core::SetProcessClock(clock_);
    sink_ = std::make_shared<MemorySink>();
    log::UseSink(sink_, log::LineWriter::kDate | log::LineWriter::kTime);
    log::SetLevel(log::INFO);
  }
  void TearDown() override {
    log::SetLevel(log::INFO);
    // Output goes back to descriptor 2 with the date and time flags, whatever destination the test
    // had chosen.
    log::UseSink(std::make_shared<log::FdSink>(2), log::LineWriter::kDate | log::LineWriter::kTime);
    core::SetProcessClock(oldClock_);
  }
  std::string Pid() const { return std::to_string(::getpid()); }

  std::shared_ptr<core::FakeClock> clock_;
  std::shared_ptr<const core::Clock> oldClock_;
  std::shared_ptr<MemorySink> sink_;
};

}  // namespace qz::testing
