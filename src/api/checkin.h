// Task check-in: one process-wide table with the last status of every long-running task, the
// handles that tasks report through, and the periodic check-in to the vendor API.
//
// Lock order: a handle's mutex, then the table mutex (inside Update); a subscriber runs under
// its handle's mutex and may take other locks (the feature registry's), never that handle's.
// No lock is held during an API call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "core/kit/clock.h"
#include "core/kit/mutex.h"
#include "core/polytick/polytick.h"
#include "core/kit/signal.h"

namespace qz::apiclient {
class Client;
}

namespace qz::checkin {

class Handle;

inline constexpr const char* kStarted = "Started";
inline constexpr const char* kOK = "OK";
inline constexpr const char* kWarn = "Warn";
inline constexpr const char* kError = "Error";
inline constexpr const char* kUnfinished = "Unfinished";
inline constexpr const char* kTimeout = "Timeout";
inline constexpr const char* kExited = "Exited";
inline constexpr const char* kExitedOK = "ExitedOK";
inline constexpr const char* kExitedWarn = "ExitedWarn";

// A task's check-in handle. After its "Exited" every change raises a core::Fault whose text is
// "checkin <status> for exited <name>".
class State {
 public:
  virtual ~State() = default;
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& text) = 0;
  // Stores "Exited"; while an exception unwinds the caller, "Error" first.
  virtual void Exit() = 0;
  virtual std::string Get() = 0;
  virtual std::string Name() = 0;
  virtual void Ok() = 0;
  // Replaces the subscriber, called with every stored status under the handle's mutex.
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  virtual void Unfinished(const std::string& text) = 0;
  virtual void Warn(const std::string& text) = 0;
  // Exit with the way out told by the caller: fault = the task is left by an exception.
  virtual void ExitFrom(bool fault) = 0;
};

// What the module runs on; members left empty take the real ones.
struct Env {
  const core::Clock* clock = nullptr;
  // The time-out watch's sleep: waits on cv (l held) for d or until woken with done() true.
  std::function<void(std::unique_lock<std::mutex>& l, std::condition_variable& cv, core::Duration d,
                     const std::function<bool()>& done)>
      wait;
};

class Checkin {
 public:
  explicit Checkin(Env env = {});
  // Waits for the time-out watches, which end once their handles have exited.
  ~Checkin();
  Checkin(const Checkin&) = delete;
  Checkin& operator=(const Checkin&) = delete;

  // Prepares the status template and keeps the client and the agent name for Send.
  void Setup(const std::string& agentName, const std::string& version, const std::string& buildInfo,
             std::shared_ptr<apiclient::Client> client);

  // Stores the status of a task ("Exited" becomes ExitedOK, ExitedWarn or Exited by the previous
  // status) and returns what was stored.
  std::string Update(const std::string& name, const std::string& status, const std::string& event);

  // One check-in with the whole table; logs its outcome.
  void Send(uint64_t hostId);
  // Checks in at the first tick, then once a minute at the host's second; returns when the tick
  // queue closes.
  void SendLoop(uint64_t hostId, polytick::TickChan& ticks);
  // One tick of SendLoop: checks in when the tick is due (next 0: at once) and moves `next` to
  // the host's second of the following minute. True when it checked in.
  bool SendIfDue(uint64_t hostId, core::WallTime tick, uint32_t& next);

  // A handle that has recorded "Started"; with a time-out above 0 a watch stores "Timeout" while
  // the task gives no news for that long.
  std::shared_ptr<State> StartWithTimeout(const std::string& name, core::Duration timeout);
  std::shared_ptr<State> Start(const std::string& name) { return StartWithTimeout(name, core::Duration::zero()); }

  // The table's entries (by name) and the status template as Send would post them.
  std::vector<apiclient::AgentTaskStatus> Tasks() const;
  std::string StatusOf(const std::string& name) const;
  apiclient::AgentStatus Snapshot() const;

  const core::Clock& Clock() const { return *clock_; }
  const Env& GetEnv() const { return env_; }

 private:
  friend class Handle;
  Env env_;
  const core::Clock* clock_;
  core::WaitGroup watches_;
  mutable core::Mutex mu_;  // guards everything below
  std::map<std::string, apiclient::AgentTaskStatus> table_;
  apiclient::AgentStatus template_;
  std::shared_ptr<apiclient::Client> client_;
  std::string agentName_;
};

// The process's check-in module.
Checkin& Global();

// File the "Agent Startup" and "Agent Shutdown" events; each logs its outcome and returns the
// event as sent (its UUID names it).
apiclient::Event SendStartupEvent(apiclient::Client& client, uint64_t hostId, const std::string& agentName,
                                  const std::string& version);
apiclient::Event SendShutdownEvent(apiclient::Client& client, uint64_t hostId, const std::string& message);

// The build's revision: the text after the last blank, unless that blank is the first character.
std::string ShaOf(const std::string& buildInfo);

inline std::string Update(const std::string& name, const std::string& status, const std::string& event) {
  return Global().Update(name, status, event);
}
inline std::shared_ptr<State> Start(const std::string& name) { return Global().Start(name); }
inline std::shared_ptr<State> StartWithTimeout(const std::string& name, core::Duration t) {
  return Global().StartWithTimeout(name, t);
}

// Runs a handle's Exit on every way out of a scope; a scope left by an exception stores "Error"
// then "Exited". Never throws.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state);
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> state_;
  int uncaught_;
};

// For tasks that report by name: "Started" now, "Exited" on every way out ("Error" first when
// left by an exception). Never throws.
class UpdateGuard {
 public:
  explicit UpdateGuard(std::string name, Checkin& table = Global());
  ~UpdateGuard();
  UpdateGuard(const UpdateGuard&) = delete;
  UpdateGuard& operator=(const UpdateGuard&) = delete;

 private:
  std::string name_;
  Checkin& table_;
  int uncaught_;
};

}  // namespace qz::checkin
