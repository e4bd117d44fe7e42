// The feature registry: named product features with a service state, published to the vendor
// API by SendLoop when anything changed (batching quick successions, at most every 15 s).
//
// One registry mutex guards the registry, every feature and the changed flag; SendLoop holds it
// only while it takes a snapshot, never during the API call. A MirrorCheckin subscriber runs
// under the check-in handle's mutex and then takes the registry mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "core/kit/error.h"
#include "core/kit/mutex.h"
#include "core/polytick/polytick.h"
#include "core/util/ts.h"

namespace qz::checkin {
class State;
}

namespace qz::features {

enum ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

enum ServiceStateSeverity : uint8_t {
  SeverityDefault = 0,  // given to a setter: the state's default severity
  SeverityInfo = 1,
  SeverityWarn = 2,
  SeverityError = 3,
};

// "Uninitialized" ... "Failed"; any other value "?".
std::string String(ServiceState s);
// "info", "warn", "error"; any other value "?".
std::string String(ServiceStateSeverity s);
// The state's default severity (info for an unknown state).
ServiceStateSeverity DefaultSeverity(ServiceState s);

// A feature's handle. Invalid states or severities raise the core::Fault "invalid state", an
// empty attribute key "blank attributes not allowed"; nothing changes then.
class Feature {
 public:
  virtual ~Feature() = default;
  // From now on every stored status of the handle sets this feature (the status it already has
  // is not taken over).
  virtual void MirrorCheckin(const std::shared_ptr<checkin::State>& handle) = 0;
  // What a later request for Ok turns into; state Uninitialized removes the override.
  virtual void OverrideOkState(ServiceState s, ServiceStateSeverity sev, const std::string& extra) = 0;
  virtual void SetAttribute(const std::string& key, const std::string& value) = 0;
  virtual void SetState(ServiceState s) = 0;
  virtual void SetStateExtra(ServiceState s, ServiceStateSeverity sev, const std::string& extra) = 0;
  virtual void SetStateIf(ServiceState cond, ServiceState s, ServiceStateSeverity sev, const std::string& extra) = 0;
  virtual void SetStateIfNot(ServiceState cond, ServiceState s, ServiceStateSeverity sev,
                             const std::string& extra) = 0;
};

// Where SendLoop publishes (only the error matters); AgentsClient puts the client's Agents
// service behind it.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual apiclient::ApiResult PublishFeatures(uint64_t hostId, const std::string& agentName,
                                               const std::vector<apiclient::AgentFeature>& rows) = 0;
};

class AgentsClient : public ApiClient {
 public:
  explicit AgentsClient(apiclient::AgentsService agents) : agents_(agents) {}
  apiclient::ApiResult PublishFeatures(uint64_t hostId, const std::string& agentName,
                                       const std::vector<apiclient::AgentFeature>& rows) override {
    return agents_.PublishFeatures(hostId, agentName, rows);
  }

 private:
  apiclient::AgentsService agents_;
};

// Whole seconds.
struct Timing {
  uint32_t first = 15;   // first publication after SendLoop starts
  uint32_t period = 15;  // least time between publications
  uint32_t settle = 3;   // delay for changes after a quiet spell
  uint32_t retry = 37;   // retry after a failed publication
};

class FeatureImpl;

class Registry {
 public:
  explicit Registry(std::function<ts::Ts()> clock = ts::Now, Timing timing = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new feature in state Uninitialized, replacing one of the same name.
  std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);

  // Publishes on the ticks that are due; returns when the tick queue closes. `client` may be null
  // (rows are only logged).
  void SendLoop(const std::string& agentName, uint64_t hostId, ApiClient* client, polytick::TickChan& ticks);

  // All rows as SendLoop would publish them, in name order.
  std::vector<apiclient::AgentFeature> Rows();
  bool Changed();

 private:
  friend class FeatureImpl;
  friend class Publisher;
  std::vector<apiclient::AgentFeature> RowsLocked();

  const std::function<ts::Ts()> clock_;
  const Timing timing_;
  core::Mutex mu_;  // guards everything below and every feature's fields
  std::map<std::string, std::shared_ptr<FeatureImpl>> features_;
  bool changed_ = false;
};

// SendLoop's state; Tick handles one tick.
class Publisher {
 public:
  Publisher(Registry& reg, std::string agentName, uint64_t hostId, ApiClient* client);
  void Tick(core::WallTime tick);

 private:
  Registry& reg_;
  const std::string agentName_;
  const uint64_t hostId_;
  ApiClient* const client_;
  uint32_t next_;
  bool settle_ = false;
  std::map<std::string, apiclient::AgentFeature> lastSent_;
};

// The process's registry.
Registry& Global();
inline std::shared_ptr<Feature> Register(const std::string& name, const std::string& description) {
  return Global().Register(name, description);
}

// Same entries (a key missing from b reads as the empty text); copy: none when empty.
bool mapsEqual(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

// A row with its field names, for the log.
std::string FormatRows(const std::vector<apiclient::AgentFeature>& rows);

}  // namespace qz::features
