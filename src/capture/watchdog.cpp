/*
 * Turns devices and their binds into a text fingerprint and compares it on each tick with the
 * reference taken at the start. Run waits for a stop or a tick and calls Check; a verdict with a
 * message ends the checking. Both endings arm the delayed exit before breaking the capture loops,
 * so the process ends even if breaking them hangs. The exit timer and the breaking run as tasks of
 * their own with copied callbacks, while the counters and the reference are touched only by the
 * thread that runs the checks.
 */
#include "capture/watchdog.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "capture/bindings.h"
#include "capture/sniffer.h"
#include "capture/tracking.h"
#include "core/kit/fault.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"

namespace qz::sniffer {

std::vector<std::string> getDeviceList(const std::vector<std::string>& devices, const DeviceEnv& env) {
  if (!devices.empty()) return devices;
  auto d = NetworkDevices(env);
  // A failed listing gives no devices and so an empty fingerprint, which Check counts as
  // unresolvable.
  if (!d.ok()) return {};
  std::vector<std::string> out = d.value();
  // Sorting keeps a mere change in listing order from looking like a change of bindings.
  std::sort(out.begin(), out.end());
  return out;
}

std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& bindings, bool ipv6,
                                   const DeviceEnv& env) {
  return computeCurrentBindings(devices, bindings, ipv6, env, xnet::SystemResolve);
}

std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& bindings, bool ipv6,
                                   const DeviceEnv& env, const xnet::HostResolver& resolver) {
  auto names = getDeviceList(devices, env);
  auto b = ps::ParseBindings(bindings, true, resolver);
  if (!b) return "";
  std::string fp;
  for (const auto& name : names) {
    Netdevice d = DenormalizeBindings(b->GetBinds(), ipv6, true, name, env);
    if (d.Binds.empty()) continue;
    fp += name + "-";
    for (const auto& a : d.Binds) fp += a.String() + "-";
  }
  return fp;
}

CaptureWatchdog::CaptureWatchdog(std::vector<std::string> devices, std::string bindings, bool ipv6,
                                 WatchdogHooks hooks, WatchdogOptions opts)
    : devices_(std::move(devices)), bindings_(std::move(bindings)), ipv6_(ipv6), hooks_(std::move(hooks)),
      o_(std::move(opts)) {
  if (!o_.exit) o_.exit = [](int status) { core::Exit(status); };
  if (!o_.fingerprint) {
    // The default captures this, so the watchdog must stay at one address.
    o_.fingerprint = [this] { return computeCurrentBindings(devices_, bindings_, ipv6_); };
  }
  if (!o_.breakLoops) o_.breakLoops = [] { nukeAllSniffers(); };
  if (o_.requestSeen == nullptr) o_.requestSeen = &requestSeen;
  if (o_.responseSeen == nullptr) o_.responseSeen = &responseSeen;
}

void CaptureWatchdog::Start() {
  // An empty result is accepted here; Check then adopts the first fingerprint that is not empty as
  // the reference, without an alarm.
  reference_ = o_.fingerprint();
  failures_ = 0;
  inactiveMinutes_ = 0;
}

CaptureWatchdog::Verdict CaptureWatchdog::Check() {
  Verdict v;
  std::string current = o_.fingerprint();
  auto changed = [&](const std::string& to) {
    return core::Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices_, bindings_, ipv6_, reference_, to);
  };
  if (!reference_.empty()) {
    if (current == reference_) {
      failures_ = 0;
    } else if (!current.empty()) {
      // A different, non-empty fingerprint alarms at once, with no grace period.
      v.message = changed(current);
      failures_++;
    } else {
      // The test comes before the increment: the first empty result sees 0 and the fifteenth sees
      // 14. A match in between starts the count again.
      if (failures_ == 14) v.message = changed("unresolvable");
      failures_++;
    }
  } else if (current.empty()) {
    if (failures_ == 14) v.message = "Could not resolve bindings";
    failures_++;
  } else {
    reference_ = current;
    failures_ = 0;
  }

  // Without this hook the whole activity check is skipped, including the pcapOk and pcapError
  // reports.
  if (hooks_.noTraffic) {
    uint32_t one = 1;
    // Activity needs both flags. The response flag is taken first, and the request flag is left
    // alone when no response came, so a request seen in one period can pair with a response in the
    // next.
    bool both = o_.responseSeen->compare_exchange_strong(one, 0);
    if (both) {
      one = 1;
      both = o_.requestSeen->compare_exchange_strong(one, 0);
    }
    if (both) {
      if (hooks_.pcapOk) hooks_.pcapOk();
      inactiveMinutes_ = 0;
    } else {
      // The first idle check stays silent; the error is reported from the second in a row.
      if (inactiveMinutes_ > 0 && hooks_.pcapError) hooks_.pcapError("");
      inactiveMinutes_++;
      // Counts checks, which are minutes only at the default period. The 60th idle check still
      // just logs; the 61st raises the alarm, replacing any bindings message from the same check.
      if (inactiveMinutes_ <= 60) {
        log::Debugln("Network watchdog inactivityMinutes =", inactiveMinutes_);
      } else {
        v.message = core::Sprintf("No sniffer activity in %d minutes, forcing agent exit", inactiveMinutes_);
        v.noTraffic = true;
      }
    }
  }
  return v;
}

void CaptureWatchdog::ArmExit(core::Duration d) {
  // Set before the task starts, so a fault from here on makes Run's handler exit at once.
  exitArmed_ = true;
  core::ExitFunc exitFn = o_.exit;
  core::Go("watchdogExit", [exitFn, d] {
    std::this_thread::sleep_for(d);
    exitFn(0);
  });
}

void CaptureWatchdog::WaitForever() {
  if (o_.release) {
    o_.release->Wait();
    return;
  }
  // No one else can reach this local signal, so the thread stays parked until the armed exit ends
  // the process.
  core::Signal never;
  never.Wait();
}

void CaptureWatchdog::Run(const std::shared_ptr<core::Chan<bool>>& stop) {
  // A fault is logged and checking goes on; once the exit is armed it ends the process at once.
  auto onFault = [this](std::exception_ptr e) -> bool {
    std::string stack;
    std::string text = core::DescribeException(e, &stack);
    log::Warnln("Network watchdog recovered from fault:", text, stack);
    if (exitArmed_) {
      o_.exit(0);
      // Reached only if the exit function returns, as a replaced one may; false tells Run to
      // return.
      return false;
    }
    return true;
  };
  // A task of its own keeps a blocking break from holding up Run, and its faults are dropped
  // because the exit is already armed.
  auto breakAll = [fn = o_.breakLoops] {
    core::Go("nukeAllSniffers", [fn] {
      try {
        fn();
      } catch (...) {
      }
    });
  };

  // After a fault here the reference is still empty, so a later check supplies it.
  try {
    Start();
  } catch (...) {
    if (!onFault(std::current_exception())) return;
  }
  log::Debugf("Network watchdog started");

  core::MonoTime next = core::ProcessClock().Mono() + o_.period;
  for (;;) {
    bool stopped = false;
    bool tick = false;
    if (o_.ticks) {
      core::Select sel;
      // A value and a close both count as a stop.
      sel.Recv(*stop, [&](std::optional<bool>) { stopped = true; });
      sel.Recv(*o_.ticks, [&](std::optional<core::MonoTime> t) { tick = t.has_value(); });
      if (sel.Wait() == core::Select::kAllClosed) stopped = true;
    } else {
      auto r = stop->RecvUntil(next);
      if (r.status == core::RecvStatus::kEmpty) {
        tick = true;
        // Stepping from the planned time avoids drift. With a 60 s period, if the check at 60
        // lasts until 210, the wait for 120 ends at once and next becomes 180; that is past, so it
        // is set to 270 and missed ticks are not made up.
        next += o_.period;
        core::MonoTime now = core::ProcessClock().Mono();
        if (next < now) next = now + o_.period;  // the check took longer than a period
      } else {
        stopped = true;
      }
    }
    if (stopped) {
      try {
        log::Debugf("Network watchdog was asked to quit");
        ArmExit(o_.stopExitDelay);
        breakAll();
      } catch (...) {
        if (!onFault(std::current_exception())) return;
      }
      WaitForever();
      return;
    }
    if (!tick) continue;

    Verdict v;
    try {
      v = Check();
    } catch (...) {
      if (!onFault(std::current_exception())) return;
      // A faulted check raises no alarm; the next tick tries again.
      continue;
    }
    if (!v.message) continue;
    try {
      log::Warnf("%s", *v.message);
      // Armed before the hook and the break, so neither can prevent the exit by blocking.
      ArmExit(o_.alarmExitDelay);
      if (v.noTraffic && hooks_.noTraffic) hooks_.noTraffic();
      breakAll();
    } catch (...) {
      if (!onFault(std::current_exception())) return;
    }
    (void)stop->Recv();
    log::Debugf("BreakLoop worked");
    // A stop arriving during the alarm delay does not cancel the armed exit.
    WaitForever();
    return;
  }
}

void Watchdog(const std::vector<std::string>& devices, const std::string& bindings, bool ipv6,
              const std::shared_ptr<core::Chan<bool>>& stop, WatchdogHooks hooks, WatchdogOptions opts) {
  CaptureWatchdog w(devices, bindings, ipv6, std::move(hooks), std::move(opts));
  w.Run(stop);
}

}  // namespace qz::sniffer
