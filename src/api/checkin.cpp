/*
 * Keeps the latest status of each named task in a table and posts that table to the vendor API
 * about once a minute. A task reports through a Handle, which passes the change to Checkin::Update
 * and gives the status actually stored to its subscriber; UpdateGuard writes to the table
 * directly. An optional watch task per handle records silence as a time-out and ends when the
 * handle exits, which the table's destructor waits for. Setup has to run before Send, which
 * otherwise only logs a warning.
 */
#include "api/checkin.h"

#include <unistd.h>

#include <ctime>
#include <exception>

#include "api/client.h"
#include "core/kit/fault.h"
#include "core/util/uuid.h"
#include "core/log/log.h"
#include "core/kit/task.h"

namespace qz::checkin {

namespace {

// Default for Env::wait. It releases the lock while sleeping, and because the predicate is tested
// first, an exit that happened before the call is not missed.
void RealWait(std::unique_lock<std::mutex>& l, std::condition_variable& cv, core::Duration d,
              const std::function<bool()>& done) {
  cv.wait_for(l, d, done);
}

}  // namespace

// Holds its table by reference, so the table must outlive it. It must also be owned by a
// shared_ptr, as StartWithTimeout arranges, or shared_from_this in Watch would throw.
class Handle final : public State, public std::enable_shared_from_this<Handle> {
 public:
  Handle(Checkin& table, std::string name) : table_(table), name_(std::move(name)) {}

  void CondOk(bool ok) override {
    if (ok) {
      Change(kOK, "");
    } else {
      Change(kError, "");
    }
  }
  void Error(const std::string& text) override { Change(kError, text); }
  // Counts any exception in flight on this thread, even one that began before the task. ExitGuard
  // calls ExitFrom with a more exact comparison.
  void Exit() override { ExitFrom(std::uncaught_exceptions() > 0); }
  void ExitFrom(bool fault) override {
    // One lock covers both changes, so no other report through this handle can fall between
    // "Error" and "Exited".
    std::unique_lock<std::mutex> l(mux_);
    if (fault) {
      // A task left by a fault after its Exit: nothing more to record.
      if (exited_) return;
      // Recorded first because Update derives the final status from the previous one; without it a
      // task that was OK would end as "ExitedOK" despite the fault.
      ChangeLocked(kError, "");
    }
    ChangeLocked(kExited, "");
  }
  // Reads the table by name, so it also shows what another reporter using the same name stored
  // last.
  std::string Get() override { return table_.StatusOf(name_); }
  std::string Name() override { return name_; }
  void Ok() override { Change(kOK, ""); }
  // Earlier statuses are not replayed; a new subscriber hears only of later changes.
  void Subscribe(std::function<void(const std::string&)> cb) override {
    std::lock_guard<std::mutex> g(mux_);
    cb_ = std::move(cb);
  }
  void Unfinished(const std::string& text) override { Change(kUnfinished, text); }
  void Warn(const std::string& text) override { Change(kWarn, text); }

  // Starts the time-out watch (holding this handle until it ends).
  void Watch(core::Duration timeout) {
    {
      // Set before the watch starts, so that silence is measured from now and not from the clock's
      // zero.
      std::lock_guard<std::mutex> g(mux_);
      lastTs_ = table_.Clock().Now();
      hasTimeout_ = true;
    }
    auto self = shared_from_this();
    // Counted before the task is launched, so the destructor's wait cannot see zero while a watch
    // is still starting.
    table_.watches_.Add(1);
    core::Go("checkin-watch", [self, timeout] {
      self->Manage(timeout);
      self->table_.watches_.Done();
    });
  }

 private:
  void Change(const char* status, const std::string& text) {
    std::unique_lock<std::mutex> l(mux_);
    ChangeLocked(status, text);
  }

  // Needs mux_ held by the caller. The subscriber gets the resolved text, so an exit after a
  // warning arrives as "ExitedWarn".
  void ChangeLocked(const char* status, const std::string& text) {
    if (exited_) core::Panic(std::string("checkin ") + status + " for exited " + name_);
    std::string stored = table_.Update(name_, status, text);
    if (hasTimeout_) {
      lastTs_ = table_.Clock().Now();
      timedOut_ = false;  // news ends a timed-out stretch
    }
    if (std::string_view(status) == kExited) {
      exited_ = true;
      cv_.notify_all();
    }
    // Comes last so that a throwing subscriber finds the status stored and, on exit, the watch
    // already told to stop.
    if (cb_) cb_(stored);
  }

  // The mutex is held except while waiting. With a 30 s time-out and news 20 s after the start,
  // the watch wakes at 30 s, sees 10 s of silence, sleeps the remaining 20 s and looks again at 50
  // s.
  void Manage(core::Duration timeout) {
    auto wait = table_.GetEnv().wait ? table_.GetEnv().wait : RealWait;
    std::unique_lock<std::mutex> l(mux_);
    core::Duration d = timeout;
    bool warned = false;
    core::WallTime lastWarn{};
    for (;;) {
      wait(l, cv_, d, [this] { return exited_; });
      if (exited_) return;
      core::WallTime now = table_.Clock().Now();
      auto since = now - lastTs_;
      if (since < timeout) {
        d = std::chrono::duration_cast<core::Duration>(timeout - since);
        timedOut_ = false;
        continue;
      }
      if (!timedOut_) {
        timedOut_ = true;
        // Goes straight to the table, not through ChangeLocked, which would count the time-out as
        // news and restart the silence.
        std::string stored = table_.Update(name_, kTimeout, "");
        if (cb_) cb_(stored);
      }
      // Limits the log to one line a minute: with a 10 s time-out and no news, warnings come at 10
      // s, 70 s and so on, though the loop wakes every 10 s.
      if (!warned || now - lastWarn >= std::chrono::seconds(60)) {
        warned = true;
        lastWarn = now;
        log::Warnln("checkin timeout for", name_);
      }
      d = timeout;
    }
  }

  Checkin& table_;
  const std::string name_;
  std::mutex mux_;
  std::condition_variable cv_;
  bool hasTimeout_ = false;
  bool timedOut_ = false;
  core::WallTime lastTs_{};
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
};

// "1.2 abc" gives "abc". Text without a blank, or ending in its last blank, gives an empty string.
std::string ShaOf(const std::string& buildInfo) {
  auto blank = buildInfo.rfind(' ');
  if (blank == std::string::npos || blank == 0) return "";
  return buildInfo.substr(blank + 1);
}

// Reads env_ because env has been moved from by then; this works since env_ is declared before
// clock_. A clock passed in must outlive this object.
Checkin::Checkin(Env env) : env_(std::move(env)), clock_(env_.clock ? env_.clock : &core::ProcessClock()) {}

void Checkin::Setup(const std::string& agentName, const std::string& version, const std::string& buildInfo,
                    std::shared_ptr<apiclient::Client> client) {
  std::lock_guard<core::Mutex> g(mu_);
  template_.Pid = ::getpid();
  template_.Version = version;
  template_.Started = template_.Ts = ts::FromTime(clock_->Now());
  template_.Sha = ShaOf(buildInfo);
  client_ = std::move(client);
  agentName_ = agentName;
}

std::string Checkin::Update(const std::string& name, const std::string& status, const std::string& event) {
  std::lock_guard<core::Mutex> g(mu_);
  std::string stored = status;
  // Started, OK or no entry becomes ExitedOK, and Warn becomes ExitedWarn; Error, Unfinished and
  // Timeout stay plain Exited. The exited forms are listed too, so a repeated exit under one name
  // keeps its verdict.
  if (status == kExited) {
    auto it = table_.find(name);
    std::string prev = it == table_.end() ? "" : it->second.Status;
    if (prev.empty() || prev == kOK || prev == kStarted || prev == kExitedOK) {
      stored = kExitedOK;
    } else if (prev == kWarn || prev == kExitedWarn) {
      stored = kExitedWarn;
    } else {
      stored = kExited;
    }
  }
  // Replaces the whole row, so an exit with empty text also clears the message of an earlier
  // error.
  table_[name] = apiclient::AgentTaskStatus{name, stored, event, ts::FromTime(clock_->Now())};
  return stored;
}

std::shared_ptr<State> Checkin::StartWithTimeout(const std::string& name, core::Duration timeout) {
  log::Debugln("checkin start for", name);
  auto h = std::make_shared<Handle>(*this, name);
  // Written before the watch starts, so "Started" cannot overwrite a "Timeout".
  Update(name, kStarted, "");
  if (timeout > core::Duration::zero()) h->Watch(timeout);
  return h;
}

Checkin::~Checkin() { watches_.Wait(); }

std::string Checkin::StatusOf(const std::string& name) const {
  std::lock_guard<core::Mutex> g(mu_);
  auto it = table_.find(name);
  return it == table_.end() ? "" : it->second.Status;
}

std::vector<apiclient::AgentTaskStatus> Checkin::Tasks() const {
  std::lock_guard<core::Mutex> g(mu_);
  std::vector<apiclient::AgentTaskStatus> out;
  out.reserve(table_.size());
  for (const auto& [_, t] : table_) out.push_back(t);
  return out;
}

apiclient::AgentStatus Checkin::Snapshot() const {
  std::lock_guard<core::Mutex> g(mu_);
  apiclient::AgentStatus s = template_;
  s.Ts = ts::FromTime(clock_->Now());
  s.Tasks.reserve(table_.size());
  for (const auto& [_, t] : table_) s.Tasks.push_back(t);
  return s;
}

void Checkin::Send(uint64_t hostId) {
  apiclient::AgentStatus status;
  std::shared_ptr<apiclient::Client> client;
  std::string agentName;
  {
    // Everything needed is copied under the lock, so tasks can keep reporting while the request is
    // in progress.
    std::lock_guard<core::Mutex> g(mu_);
    template_.Ts = ts::FromTime(clock_->Now());
    status = template_;
    status.Tasks.reserve(table_.size());
    for (const auto& [_, t] : table_) status.Tasks.push_back(t);
    client = client_;
    agentName = agentName_;
  }
  if (!client) {
    log::Warnln("checkin failed:", "no API client (check-in not set up)");
    return;
  }
  apiclient::ApiResult r = client->Agents.CheckIn(hostId, agentName, status);
  if (!r.ok()) {
    log::Warnln("checkin failed:", *r.Err);
  } else if (r.Response && r.Response->StatusCode != 200) {
    log::Println("checkin failed with http status", r.Response->StatusCode, r.Response->Status);
  } else {
    log::Println("checkin OK");
  }
}

namespace {

// A second as the local date and time.
std::string LocalTime(ts::Ts t) {
  time_t secs = static_cast<time_t>(t.Seconds());
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

}  // namespace

// The new due time is computed from the clock after Send, which may have taken a while. If that
// reads 125 s and the host's offset is 17, the minute rounds up to 180 and the next check-in is
// due at 197; a reading of exactly 120 stays 120 and gives 137.
bool Checkin::SendIfDue(uint64_t hostId, core::WallTime tick, uint32_t& next) {
  uint32_t t = ts::FromTime(tick).Seconds();
  if (next != 0 && t < next) return false;
  Send(hostId);
  uint32_t now = ts::FromTime(clock_->Now()).Seconds();
  uint32_t minute = now % 60 == 0 ? now : now - now % 60 + 60;
  next = ts::Ts(minute).RandomlyWithin(60, static_cast<uint32_t>(hostId)).Seconds();
  log::Debugln("\tCheckin done! Go again at", LocalTime(next));
  return true;
}

// Starting at 0 makes the first tick send at once. Sending happens inside the loop, so a slow
// request delays the handling of later ticks.
void Checkin::SendLoop(uint64_t hostId, polytick::TickChan& ticks) {
  uint32_t next = 0;
  while (auto tick = ticks.Recv()) SendIfDue(hostId, *tick, next);
}

namespace {

apiclient::Event MakeEvent(uint64_t hostId, const char* type, const std::string& message) {
  apiclient::Event e;
  e.Start = ts::Now();
  e.UUID = uuid::Rand();
  e.Host = hostId;
  e.Type = type;
  e.Level = "info";
  e.Message = message;
  return e;
}

}  // namespace

// A failed request is only logged, and the event is returned either way, so start-up does not
// depend on it.
apiclient::Event SendStartupEvent(apiclient::Client& client, uint64_t hostId, const std::string& agentName,
                                  const std::string& version) {
  apiclient::Event e = MakeEvent(hostId, "Agent Startup", core::Sprintf("%s starting version %s", agentName, version));
  apiclient::ApiResult r = client.Events.Create(e);
  if (!r.ok()) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
  return e;
}

apiclient::Event SendShutdownEvent(apiclient::Client& client, uint64_t hostId, const std::string& message) {
  log::Println("sending shutdown event");
  apiclient::Event e = MakeEvent(hostId, "Agent Shutdown", message);
  apiclient::ApiResult r = client.Events.Create(e);
  if (!r.ok()) log::Println("could not send shutdown event:", *r.Err);
  return e;
}

// Never destroyed, so process exit does not wait in the destructor for watches whose tasks are
// still running.
Checkin& Global() {
  static auto* c = new Checkin();
  return *c;
}

// Remembers how many exceptions were already in flight. A guard created during unwinding starts at
// 1, and leaving its scope normally compares 1 with 1, which is no fault.
ExitGuard::ExitGuard(std::shared_ptr<State> state) : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

ExitGuard::~ExitGuard() {
  if (!state_) return;
  // Destructors are noexcept by default, so an exception escaping from here would end the process.
  try {
    state_->ExitFrom(std::uncaught_exceptions() > uncaught_);
  } catch (...) {
    // An exited handle or a throwing subscriber: the way out goes on regardless.
  }
}

UpdateGuard::UpdateGuard(std::string name, Checkin& table)
    : name_(std::move(name)), table_(table), uncaught_(std::uncaught_exceptions()) {
  table_.Update(name_, kStarted, "");
}

UpdateGuard::~UpdateGuard() {
  try {
    // Stored first so that the exit below resolves to "Exited" and not "ExitedOK".
    if (std::uncaught_exceptions() > uncaught_) table_.Update(name_, kError, "");
    table_.Update(name_, kExited, "");
  } catch (...) {
  }
}

}  // namespace qz::checkin
