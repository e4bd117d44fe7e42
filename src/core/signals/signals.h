// SIGHUP, SIGINT and SIGTERM: the process-wide subscription, and the agent's handler that
// files a shutdown event, runs the clean-up within the grace time and exits with status 0.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/kit/clock.h"
#include "core/kit/gofmt.h"
#include "core/kit/task.h"

namespace qz::signals {

// SIGHUP, SIGINT, SIGTERM, in this order.
extern const int kStandardSignals[3];

// "hangup", "interrupt", "terminated"; other signals as "signal N".
std::string Describe(int sig);

// Subscribes the process to the standard signals (their default action no longer ends it),
// then calls `handler` in the calling task with each signal that arrives; never returns.
// Signals are caught by a process-wide handler, whatever the threads' signal masks are.
// A second call raises a Fault "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& handler);

// Progress that a clean-up reports while it runs; safe to set from the clean-up's task.
class Progress {
 public:
  template <class T>
  void Set(const T& v) {
    SetText(core::Sprint(v));
  }
  void SetText(std::string text);
  // The value in its default text form; "<nil>" while never set.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

// Files the shutdown event (host id, event text); returns when the call has finished,
// delivered or not.
using ShutdownSender = std::function<void(uint64_t host_id, const std::string& text)>;
// Cleans up after the signal; true when it cleaned up fully.
using Cleanup = std::function<bool(int sig, Progress& progress)>;

struct ShutdownOptions {
  ShutdownSender send;
  uint64_t host_id = 0;
  std::string name;
  std::string version;
  Cleanup cleanup;  // optional
  core::Duration grace = std::chrono::milliseconds(5500);
  core::ExitFunc exit;  // core::Exit when empty
};

// Handles one signal: sends the event "%s %s stopped: signal received (%s)", runs the clean-up,
// waits for both at most the grace time, writes the INFO exit line and exits with status 0.
void HandleShutdownSignal(int sig, const ShutdownOptions& opts);

// The agent's signal task: subscribes and handles the first signal with HandleShutdownSignal.
[[noreturn]] void HandleStandardSignals(ShutdownSender send, uint64_t host_id, std::string name,
                                        std::string version, Cleanup cleanup);

}  // namespace qz::signals
