// Replaceable clock and random source, so time- and chance-driven code is testable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

namespace qz::core {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const { return std::chrono::system_clock::now(); }
  virtual MonoTime Mono() const { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to (for tests).
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)))
      : wall_(start), mono_(MonoTime(std::chrono::seconds(1000))) {}
  WallTime Now() const override {
    std::lock_guard<std::mutex> g(m_);
    return wall_;
  }
  MonoTime Mono() const override {
    std::lock_guard<std::mutex> g(m_);
    return mono_;
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> g(m_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }
  void SetWall(WallTime t) {
    std::lock_guard<std::mutex> g(m_);
    wall_ = t;
  }

 private:
  mutable std::mutex m_;
  WallTime wall_;
  MonoTime mono_;
};

// The process clock (a real one unless a test installs another). Returns the previous one.
const Clock& ProcessClock();
std::shared_ptr<const Clock> SetProcessClock(std::shared_ptr<const Clock> c);

// Random source: uniform values; replaceable for tests.
class Random {
 public:
  virtual ~Random() = default;
  virtual uint64_t Uint64() = 0;
  // Uniform in [0, 1).
  double Float64() { return static_cast<double>(Uint64() >> 11) * (1.0 / 9007199254740992.0); }
};

// Seeded pseudo-random generator (thread-safe).
class SeededRandom : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  uint64_t Uint64() override {
    std::lock_guard<std::mutex> g(m_);
    return gen_();
  }

 private:
  std::mutex m_;
  std::mt19937_64 gen_;
};

// The process-wide pseudo-random source, seeded with the time in nanoseconds at first use.
Random& ProcessRandom();
void SetProcessRandom(std::shared_ptr<Random> r);

}  // namespace qz::core
