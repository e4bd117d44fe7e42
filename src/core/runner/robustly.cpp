/*
 * Reruns a function until it returns, and gives up when it fails too fast for too long. Each
 * exception is turned into text, and the time since the previous failure feeds a moving average of
 * failures per second. Run throws a core::Fault once that average has stayed above RateLimit for
 * Timeout; a dip back to the limit restarts the timing. Otherwise it logs if asked, waits
 * RetryDelay and tries again.
 */
#include "core/runner/robustly.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "core/util/ewma.h"
#include "core/kit/fault.h"
#include "core/kit/gofmt.h"

namespace qz::robustly {

namespace {

// "2006-01-02 15:04:05.000000 -0700 MST" in local time.
std::string FormatSince(core::WallTime t) {
  auto since = t.time_since_epoch();
  // Flooring keeps the microseconds non-negative for times before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tmv;
  localtime_r(&tt, &tmv);
  char date[32];
  char zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tmv);
  std::strftime(zone, sizeof zone, "%z %Z", &tmv);
  char frac[32];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
  return std::string(date) + frac + " " + zone;
}

}  // namespace

void StandardLogger(const std::string& line) {
  static std::mutex mu;
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char hdr[32];
  std::strftime(hdr, sizeof hdr, "%Y/%m/%d %H:%M:%S ", &tmv);
  std::string out = hdr + line;
  if (out.back() != '\n') out += '\n';
  // The line is built first and written by one call under the lock, so lines from different
  // threads don't mix.
  std::lock_guard<std::mutex> g(mu);
  (void)!::write(2, out.data(), out.size());
}

int Run(const std::function<void()>& fn, const RunOptions* given, const Env& env) {
  RunOptions o;
  if (given) {
    o = *given;
    // Zero, negative and NaN limits are all treated as unset.
    if (!(o.RateLimit > 0)) o.RateLimit = 1.0;
    if (o.Timeout.count() <= 0) o.Timeout = std::chrono::seconds(1);
    if (!o.Logger) o.Logger = StandardLogger;
  } else {
    o.RateLimit = 1.0;
    o.Timeout = std::chrono::seconds(1);
  }
  const core::Clock& clock = env.clock ? *env.clock : core::ProcessClock();
  auto age = std::chrono::duration<double>(o.Timeout).count();
  auto avg = ewma::NewMovingAverage(age);

  int count = 0;
  core::MonoTime prev = clock.Mono();
  bool belowLimit = true;
  bool withinTimeout = true;
  core::MonoTime overSince{};
  core::WallTime overSinceWall{};

  for (;;) {
    std::string text;
    std::string stack;
    try {
      fn();
      // The result is the number of failed attempts before this success.
      return count;
    } catch (...) {
      text = core::DescribeException(std::current_exception(), &stack);
    }
    if (stack.empty()) stack = core::CaptureStackTrace(1);

    ++count;
    core::MonoTime now = clock.Mono();
    double elapsed = std::chrono::duration<double>(now - prev).count();
    // Skips failures with no measurable gap, which would divide by zero. A gap of 0.1 s adds a
    // rate of 10.
    if (elapsed > 0) {
      avg->Add(1 / elapsed);
      double v = avg->Value();
      if (v > o.RateLimit) {
        if (belowLimit) {
          overSince = now;
          overSinceWall = clock.Now();
        }
        // At the crossing itself now equals overSince, so with a positive Timeout at least one
        // more failure is needed before giving up.
        withinTimeout = now < overSince + o.Timeout;
        belowLimit = false;
      } else {
        belowLimit = true;
      }
    }
    prev = now;
    if (!belowLimit && !withinTimeout) {
      throw core::Fault(core::Sprintf("giving up after %d errors at %.2f/sec since %s", count, avg->Value(),
                                      FormatSince(overSinceWall)));
    }
    if (o.PrintStack) o.Logger(core::Sprintf("[robustly] %v\n%s", text, stack));
    if (o.RetryDelay.count() > 0) {
      if (env.sleep) {
        env.sleep(o.RetryDelay);
      } else {
        std::this_thread::sleep_for(o.RetryDelay);
      }
    }
  }
}

}  // namespace qz::robustly
