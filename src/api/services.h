// The service handles of the API client: one per group of endpoints, each pointing back to the
// Client that made it, with the endpoint operations. Each operation formats its path (the host
// id in decimal, names inserted unchanged), picks the method and hands its record to
// Client::makeRequest; every error comes back unchanged, with the answer when there was one.
// The handles without operations need none.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"

namespace qz::apiclient {

class Client;
struct ApiResult;

struct AgentsService {
  Client* client = nullptr;

  // POST /hosts/%d/agents/%s/checkin
  ApiResult CheckIn(uint64_t hostId, const std::string& agentName, const AgentStatus& status) const;
  // POST /hosts/%d/agents/%s/features
  ApiResult PublishFeatures(uint64_t hostId, const std::string& agentName,
                            const std::vector<AgentFeature>& features) const;
  // GET /hosts/%d/agents/%s/config (body "{}"): the settings, which must be a JSON object of
  // texts; an empty answer gives none.
  ApiResult GetConfig(uint64_t hostId, const std::string& agentName, std::map<std::string, std::string>& out) const;
  // PUT /hosts/%d/agents/%s/config/current?version=1 with a copy of the settings in which a
  // "secret-..." setting's non-empty value reads "secret" and a sensitive one's value is empty.
  // The answer must be empty or a JSON object of texts.
  ApiResult ReportConfig(uint64_t hostId, const std::string& agentName,
                         const std::map<std::string, ConfigElem>& settings) const;
  // POST /hosts/%d/agents/%s/profiles/%s: the bytes as one JSON string (base64).
  ApiResult SendProfile(uint64_t hostId, const std::string& agentName, const std::string& profileName,
                        const std::string& bytes) const;
};
struct AssertsService {
  Client* client = nullptr;
};
struct EventsService {
  Client* client = nullptr;

  // POST /events; an empty Group becomes "system" in the caller's event first.
  ApiResult Create(Event& event) const;
};
struct HostsService {
  Client* client = nullptr;
};
struct InstallTokensService {
  Client* client = nullptr;
};
struct MetricsService {
  Client* client = nullptr;
};
struct PingService {
  Client* client = nullptr;
};
struct QueriesService {
  Client* client = nullptr;

  // PUT /queries; an absent reference goes as null.
  ApiResult BulkCreate(const std::vector<std::shared_ptr<Query>>& queries) const;
  ApiResult BulkCreate(const std::vector<Query>& queries) const;
};

// The copy ReportConfig sends.
std::map<std::string, ConfigElem> ReportedConfig(const std::map<std::string, ConfigElem>& settings);

}  // namespace qz::apiclient
