/*
 * Tracks the state of named features and publishes them when something changed. State and
 * attribute changes are made under the one registry mutex and raise its changed flag; SendLoop
 * feeds ticks to a Publisher, which copies the rows under that mutex, compares them with the last
 * rows sent, and calls the client after releasing it. The flag only prompts a look, and the
 * comparison decides whether anything is sent. Features refer back to their registry, which must
 * outlive them.
 */
#include "api/features.h"

#include <mutex>

#include "api/checkin.h"
#include "core/kit/fault.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"

namespace qz::features {

namespace {

// A new state needs a row at the index equal to its value and wider bounds in String,
// DefaultSeverity, OverrideOkState and SetLocked, which stop at 9. Slot 0 is a filler.
struct StateInfo {
  const char* name;
  ServiceStateSeverity severity;
};

// Indexed by state value; built once.
constexpr StateInfo kStates[] = {
    {"?", SeverityInfo},
    {"Uninitialized", SeverityInfo},
    {"Unsupported", SeverityInfo},
    {"Disabled", SeverityInfo},
    {"Initializing", SeverityInfo},
    {"Cancelled", SeverityInfo},
    {"Ok", SeverityInfo},
    {"SetupRequired", SeverityWarn},
    {"TemporaryFailure", SeverityWarn},
    {"Failed", SeverityError},
};

// In okState_, Uninitialized means that no override is set.
struct FeatureState {
  ServiceState state = Uninitialized;
  ServiceStateSeverity severity = SeverityDefault;
  std::string extra;
};

// What each check-in status sets.
struct Mirror {
  const char* status;
  ServiceState state;
  const char* extra;
};
// Severity follows from the state: "Warn" and "Error" both end as TemporaryFailure at warn,
// "Exited" as Failed at error.
constexpr Mirror kMirror[] = {
    {"OK", Ok, ""},
    {"Warn", TemporaryFailure, ""},
    {"Error", TemporaryFailure, ""},
    {"Exited", Failed, ""},
    {"Started", Initializing, ""},
    {"Timeout", TemporaryFailure, "timeout"},
    {"ExitedOK", Cancelled, ""},
    {"ExitedWarn", Failed, ""},
    {"Unfinished", TemporaryFailure, "incorrect or missing db credentials"},
};

}  // namespace

std::string String(ServiceState s) { return s >= 1 && s <= 9 ? kStates[s].name : "?"; }

std::string String(ServiceStateSeverity s) {
  switch (s) {
    case SeverityInfo:
      return "info";
    case SeverityWarn:
      return "warn";
    case SeverityError:
      return "error";
    default:
      return "?";
  }
}

ServiceStateSeverity DefaultSeverity(ServiceState s) { return s >= 1 && s <= 9 ? kStates[s].severity : SeverityInfo; }

class FeatureImpl final : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(Registry& r, std::string name, std::string description)
      : reg_(r), name_(std::move(name)), description_(std::move(description)) {
    stateStartingTs_ = stateLastTs_ = reg_.clock_();
  }

  void MirrorCheckin(const std::shared_ptr<checkin::State>& handle) override {
    // The subscription holds a weak pointer, so it does not keep the feature alive, and a status
    // that arrives after the feature is gone is dropped.
    std::weak_ptr<FeatureImpl> self = shared_from_this();
    handle->Subscribe([self](const std::string& status) {
      auto f = self.lock();
      if (!f) return;
      for (const auto& m : kMirror) {
        if (status == m.status) {
          f->SetStateExtra(m.state, SeverityDefault, m.extra);
          return;
        }
      }
      log::Warnln("MirrorCheckin: unknown checkin state", status);
    });
  }

  // Takes effect at the next Ok report and leaves the current state alone. After an override to
  // SetupRequired with SeverityDefault, SetState(Ok) stores SetupRequired at warn. Passing
  // Uninitialized removes the override.
  void OverrideOkState(ServiceState s, ServiceStateSeverity sev, const std::string& extra) override {
    std::lock_guard<core::Mutex> g(reg_.mu_);
    if (s < 1 || s > 9 || sev > 3) core::Panic("invalid state");
    okState_ = FeatureState{s, sev, extra};
  }

  void SetAttribute(const std::string& key, const std::string& value) override {
    std::lock_guard<core::Mutex> g(reg_.mu_);
    if (key.empty()) core::Panic("blank attributes not allowed");
    // Once attributes exist, a missing key equals an empty value, so setting it empty changes
    // nothing; the first attribute is stored even when empty.
    if (hasAttributes_) {
      auto it = attributes_.find(key);
      if ((it == attributes_.end() ? std::string() : it->second) == value) return;
    }
    hasAttributes_ = true;
    attributes_[key] = value;
    stateLastTs_ = reg_.clock_();
    reg_.changed_ = true;
  }

  void SetState(ServiceState s) override {
    std::lock_guard<core::Mutex> g(reg_.mu_);
    SetLocked(s, SeverityDefault, "");
  }
  void SetStateExtra(ServiceState s, ServiceStateSeverity sev, const std::string& extra) override {
    std::lock_guard<core::Mutex> g(reg_.mu_);
    SetLocked(s, sev, extra);
  }
  // Test and change share one lock, so no other report slips in between. cond is compared with the
  // stored state: where Ok is overridden to Disabled, cond Ok does not match.
  void SetStateIf(ServiceState cond, ServiceState s, ServiceStateSeverity sev, const std::string& extra) override {
    std::lock_guard<core::Mutex> g(reg_.mu_);
    if (cur_.state == cond) SetLocked(s, sev, extra);
  }
  void SetStateIfNot(ServiceState cond, ServiceState s, ServiceStateSeverity sev, const std::string& extra) override {
    std::lock_guard<core::Mutex> g(reg_.mu_);
    if (cur_.state != cond) SetLocked(s, sev, extra);
  }

  // Under the registry mutex.
  apiclient::AgentFeature RowLocked() const {
    apiclient::AgentFeature r;
    r.Name = name_;
    r.Description = description_;
    r.State = String(cur_.state);
    r.Severity = String(cur_.severity);
    r.StateExtra = cur_.extra;
    if (hasAttributes_) r.Attributes = attributes_;
    r.Ts = stateLastTs_;
    return r;
  }

 private:
  void SetLocked(ServiceState s, ServiceStateSeverity sev, std::string extra) {
    if (s < 2 || s > 9 || sev > 3) core::Panic("invalid state");
    if (s == Ok && okState_.state != Uninitialized) {
      s = okState_.state;
      sev = okState_.severity;
      extra = okState_.extra;
    }
    // Resolved before the comparison, so Failed with SeverityDefault repeats Failed with
    // SeverityError; a repeat moves the timestamp but does not raise the flag.
    if (sev == SeverityDefault) sev = DefaultSeverity(s);
    ts::Ts now = reg_.clock_();
    if (s != cur_.state || sev != cur_.severity) {
      reg_.changed_ = true;
      cur_.state = s;
      cur_.severity = sev;
      cur_.extra = s == Ok ? "" : std::move(extra);
      stateStartingTs_ = now;
    }
    stateLastTs_ = now;
    ++totalReports_;
  }

  Registry& reg_;
  const std::string name_;
  const std::string description_;
  FeatureState cur_;
  FeatureState okState_;
  bool hasAttributes_ = false;
  std::map<std::string, std::string> attributes_;
  ts::Ts stateStartingTs_;
  ts::Ts stateLastTs_;
  uint32_t totalReports_ = 0;
};

Registry::Registry(std::function<ts::Ts()> clock, Timing timing) : clock_(std::move(clock)), timing_(timing) {}

// A second feature of the same name takes the first one's place in the rows; the older handle
// still works but is no longer published.
std::shared_ptr<Feature> Registry::Register(const std::string& name, const std::string& description) {
  auto f = std::make_shared<FeatureImpl>(*this, name, description);
  std::lock_guard<core::Mutex> g(mu_);
  features_[name] = f;
  changed_ = true;
  return f;
}

std::vector<apiclient::AgentFeature> Registry::RowsLocked() {
  std::vector<apiclient::AgentFeature> rows;
  rows.reserve(features_.size());
  for (const auto& [_, f] : features_) rows.push_back(f->RowLocked());
  return rows;
}

std::vector<apiclient::AgentFeature> Registry::Rows() {
  std::lock_guard<core::Mutex> g(mu_);
  return RowsLocked();
}

bool Registry::Changed() {
  std::lock_guard<core::Mutex> g(mu_);
  return changed_;
}

Publisher::Publisher(Registry& reg, std::string agentName, uint64_t hostId, ApiClient* client)
    : reg_(reg), agentName_(std::move(agentName)), hostId_(hostId), client_(client),
      next_(reg.clock_().Seconds() + reg.timing_.first) {}

void Publisher::Tick(core::WallTime tick) {
  const Timing& timing = reg_.timing_;
  uint32_t t = ts::FromTime(tick).Seconds();
  if (t < next_) return;
  std::vector<apiclient::AgentFeature> rows, changedRows;
  {
    std::lock_guard<core::Mutex> g(reg_.mu_);
    if (!reg_.changed_) {
      if (timing.settle > 0) settle_ = true;
      return;
    }
    // After a quiet look, the first change waits timing.settle seconds for others to join it: seen
    // at 100 with settle 5, it is handled from 105 on. The changed flag stays up meanwhile.
    if (settle_) {
      next_ = t + timing.settle;
      settle_ = false;
      return;
    }
    // Cleared under the same lock as the copy, so a change made during the send raises it again
    // and is not lost.
    reg_.changed_ = false;
    rows = reg_.RowsLocked();
  }
  for (const auto& r : rows) {
    auto it = lastSent_.find(r.Name);
    if (it == lastSent_.end() || it->second.State != r.State || it->second.Severity != r.Severity ||
        it->second.StateExtra != r.StateExtra || !mapsEqual(it->second.Attributes, r.Attributes)) {
      changedRows.push_back(r);
    }
  }
  // The flag can be up with nothing to send, as when a feature went Ok, Failed, Ok between two
  // looks.
  if (changedRows.empty()) {
    next_ = t + timing.period;
    return;
  }
  if (changedRows.size() == rows.size()) {
    log::Printf("features.SendLoop: %s", FormatRows(rows));
  } else {
    log::Printf("features.SendLoop changed: %s", FormatRows(changedRows));
  }
  if (!client_) {
    next_ = t + timing.period;
    return;
  }
  // Sends the full set even if one row differs, and without the mutex, so setters do not wait for
  // the network.
  apiclient::ApiResult st = client_->PublishFeatures(hostId_, agentName_, rows);
  if (!st.ok()) {
    log::Warnln("SendLoop error:", *st.Err);
    // lastSent_ still has the rows of the last success, so the retry compares against those again.
    next_ = t + timing.retry;
    std::lock_guard<core::Mutex> g(reg_.mu_);
    reg_.changed_ = true;
    return;
  }
  next_ = t + timing.period;
  lastSent_.clear();
  // The key is looked up before the assignment moves the row, as std::move by itself moves
  // nothing.
  for (auto& r : rows) lastSent_[r.Name] = std::move(r);
}

void Registry::SendLoop(const std::string& agentName, uint64_t hostId, ApiClient* client, polytick::TickChan& ticks) {
  Publisher p(*this, agentName, hostId, client);
  while (auto tick = ticks.Recv()) p.Tick(*tick);
}

Registry& Global() {
  // Never deleted, so features can still refer to it while static objects are destroyed at exit.
  static auto* r = new Registry();
  return *r;
}

bool mapsEqual(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if ((it == b.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

// An empty list gives "[]apiclient.AgentFeature{}", and a row without attributes shows
// map[string]string(nil).
std::string FormatRows(const std::vector<apiclient::AgentFeature>& rows) {
  std::string s = "[]apiclient.AgentFeature{";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (i) s += ", ";
    s += "apiclient.AgentFeature{Name:" + core::Quote(r.Name) + ", Description:" + core::Quote(r.Description) +
         ", State:" + core::Quote(r.State) + ", Severity:" + core::Quote(r.Severity) +
         ", StateExtra:" + core::Quote(r.StateExtra) + ", Attributes:map[string]string";
    if (r.Attributes.empty()) {
      s += "(nil)";
    } else {
      s += "{";
      bool first = true;
      for (const auto& [k, v] : r.Attributes) {
        if (!first) s += ", ";
        first = false;
        s += core::Quote(k) + ":" + core::Quote(v);
      }
      s += "}";
    }
    s += ", Ts:" + std::to_string(r.Ts.Seconds()) + "}";
  }
  return s + "}";
}

}  // namespace qz::features
