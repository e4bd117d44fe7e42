// Records that travel to and from the vendor API and the metrics agent. Fields only: the JSON
// forms live with the API services.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/util/ts.h"

namespace qz::apiclient {

// Body of a check-in.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  ts::Ts Ts;
  bool operator==(const AgentTaskStatus&) const = default;
};

struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  ts::Ts Started;
  std::string Sha;
  ts::Ts Ts;
  std::vector<AgentTaskStatus> Tasks;
};

// One feature row.
struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;
  ts::Ts Ts;
  bool operator==(const AgentFeature&) const = default;
};

// One event for the events endpoint.
struct Event {
  ts::Ts Start;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;
  std::string Message;
  std::string Meta;
  std::string Action;
  uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;
};

// One new query digest.
struct Query {
  uint64_t Id = 0;
  ts::Ts Created;
  std::string Type;
  std::string Digest;
  bool operator==(const Query&) const = default;
};

struct RuleResult {
  std::string Id;
  std::string Message;
  bool operator==(const RuleResult&) const = default;
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
  bool operator==(const ExplainError&) const = default;
};

// An execution plan: never set by this agent; kept as the JSON text it would carry.
struct Plan {
  std::string Json;
  bool operator==(const Plan&) const = default;
};

// One full-text sample of a query, as the metrics agent receives it.
struct QuerySample {
  uint64_t Query = 0;
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  ts::Ts Ts;
  double Latency = 0;  // seconds
  std::string Text;    // bytes
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  std::shared_ptr<const apiclient::Plan> Plan;
  std::vector<std::shared_ptr<const RuleResult>> FailedRules;
  std::shared_ptr<const apiclient::ExplainError> ExplainError;
  std::string ConnectionId;
  std::map<std::string, std::string> Internal;  // name -> bytes
  std::string TextEmptyReason;
};

// One effective setting, and the configuration report.
struct ConfigElem {
  std::string Value;
  std::string Source;
  bool Sensitive = false;
  bool operator==(const ConfigElem&) const = default;
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

}  // namespace qz::apiclient
