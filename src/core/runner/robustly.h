// Runs a long-lived function again after every fault, until faults come too fast for too long.
#pragma once

#include <functional>
#include <string>

#include "core/kit/clock.h"

namespace qz::robustly {

using LineLogger = std::function<void(const std::string&)>;

struct RunOptions {
  // Faults per second above which the runner starts counting towards giving up (<= 0: 1.0).
  double RateLimit = 0;
  // How long the rate may stay above RateLimit; also the age of the moving average (<= 0: 1 s).
  core::Duration Timeout{0};
  // Pause after a caught fault (only a value above 0 pauses).
  core::Duration RetryDelay{0};
  // Log each caught fault with its stack trace through Logger.
  bool PrintStack = false;
  // Receives the fault line; empty means a plain dated line on standard error.
  LineLogger Logger;
};

// The clock and the pause the runner uses; replaceable for tests.
struct Env {
  const core::Clock* clock = nullptr;                   // process clock when null
  std::function<void(core::Duration)> sleep;            // real sleep when empty
};

// Calls fn until it returns without a fault; returns the number of faults caught. Gives up by
// throwing a core::Fault "giving up after %d errors at %.2f/sec since %s", which it does not
// catch. `opts` may be null (defaults, no logging); it is copied at the start.
int Run(const std::function<void()>& fn, const RunOptions* opts, const Env& env = {});

// The standard line logger: one line with date and time on standard error.
void StandardLogger(const std::string& line);

}  // namespace qz::robustly
