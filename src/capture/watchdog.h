// The capture watchdog: once a minute it checks that the capture still matches the configured
// bindings and that traffic flows; on a change, bindings unresolvable 15 times in a row, or an
// hour without traffic it logs why, arms a forced exit and breaks every capture loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/devices.h"
#include "core/inet/bindstr.h"
#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

namespace qz::sniffer {

// The devices when given, else the platform's list, sorted.
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices,
                                       const DeviceEnv& env = SystemDeviceEnv());
// "any-10.0.0.5:9042-127.0.0.1:9042-": each device with binds, then each bind and '-';
// "" when the bindings cannot be parsed or resolved.
std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& bindings, bool ipv6,
                                   const DeviceEnv& env = SystemDeviceEnv());
std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& bindings, bool ipv6,
                                   const DeviceEnv& env, const xnet::HostResolver& resolver);

// What the watchdog reports to the other layers (wired by the driver).
struct WatchdogHooks {
  std::function<void()> pcapOk;                       // Ok of the "Pcap" check-in handle
  std::function<void(const std::string&)> pcapError;  // Error of that handle
  std::function<void()> noTraffic;                    // files the no-traffic event; may be empty
};

struct WatchdogOptions {
  core::Duration period = std::chrono::seconds(60);
  core::Duration alarmExitDelay = std::chrono::seconds(20);
  core::Duration stopExitDelay = std::chrono::seconds(10);
  core::ExitFunc exit;  // default: core::Exit
  // The fingerprint of one check; default: computeCurrentBindings.
  std::function<std::string()> fingerprint;
  // Breaks every capture loop; default: nukeAllSniffers.
  std::function<void()> breakLoops;
  // The sniffers' activity flags; default: the process-wide ones.
  std::atomic<uint32_t>* requestSeen = nullptr;
  std::atomic<uint32_t>* responseSeen = nullptr;
  // When set, checks happen on the values of this queue instead of the watchdog's own timer.
  std::shared_ptr<core::Chan<core::MonoTime>> ticks;
  // When closed, a watchdog waiting for the end of the process returns instead (tests).
  std::shared_ptr<core::Signal> release;
};

// The checks of one watchdog, one call per tick.
class CaptureWatchdog {
 public:
  CaptureWatchdog(std::vector<std::string> devices, std::string bindings, bool ipv6, WatchdogHooks hooks,
                  WatchdogOptions opts);
  CaptureWatchdog(const CaptureWatchdog&) = delete;
  CaptureWatchdog& operator=(const CaptureWatchdog&) = delete;

  // Takes the reference fingerprint.
  void Start();
  struct Verdict {
    std::optional<std::string> message;  // an alarm
    bool noTraffic = false;
  };
  // One check: bindings, then activity.
  Verdict Check();

  const std::string& Reference() const { return reference_; }
  int Failures() const { return failures_; }
  uint32_t InactiveMinutes() const { return inactiveMinutes_; }

  // The whole task: checks on every tick until the stop signal or an alarm, then arms the exit,
  // breaks the capture loops and waits for the end of the process.
  void Run(const std::shared_ptr<core::Chan<bool>>& stop);

 private:
  void ArmExit(core::Duration d);
  void WaitForever();

  std::vector<std::string> devices_;
  std::string bindings_;
  bool ipv6_;
  WatchdogHooks hooks_;
  WatchdogOptions o_;
  std::string reference_;
  int failures_ = 0;
  uint32_t inactiveMinutes_ = 0;
  bool exitArmed_ = false;
};

// Starts nothing itself: the driver runs it as a task of its own. Never returns in normal use.
void Watchdog(const std::vector<std::string>& devices, const std::string& bindings, bool ipv6,
              const std::shared_ptr<core::Chan<bool>>& stop, WatchdogHooks hooks, WatchdogOptions opts = {});

}  // namespace qz::sniffer
