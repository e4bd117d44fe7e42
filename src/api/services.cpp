/*
 * Builds the request of each endpoint and hands it to the Client behind the handle, whose pointer
 * must be set because it is used unchecked. Records go through Send, which refuses a document
 * without a JSON form before any request is made. GetConfig calls makeRequest directly, since its
 * body is a fixed empty object. The two configuration calls then run the answer through
 * CheckTextMap, which turns an answer of the wrong shape into an error.
 */
#include "api/services.h"

#include "api/client.h"
#include "api/records_json.h"
#include "core/kit/gofmt.h"

namespace qz::apiclient {

namespace {

// The rest is appended after formatting, so a percent sign in it is not read as a format verb.
// Host 7, agent "db1" and "/checkin" give "/hosts/7/agents/db1/checkin".
std::string AgentPath(uint64_t hostId, const std::string& agentName, const char* rest) {
  return core::Sprintf("/hosts/%d/agents/%s", hostId, agentName) + rest;
}

// Sends a record: the encoder's error when it has no JSON form (nothing sent).
ApiResult Send(Client* c, const char* method, const std::string& path, const Json& doc, nlohmann::json* result) {
  core::Status st = Encodable(doc);
  if (!st.ok()) {
    ApiResult r;
    r.Err = st.error();
    return r;
  }
  return c->makeRequest(method, path, {}, Body(nlohmann::json(doc)), result);
}

// A decoded answer that must be a JSON object of texts.
ApiResult CheckTextMap(ApiResult r, const nlohmann::json& answer, std::map<std::string, std::string>* out) {
  // A failed request keeps its own error; its answer is not decoded.
  if (!r.ok()) return r;
  auto m = DecodeTextMap(answer);
  if (!m.ok()) {
    // Only the error is replaced, so the caller still gets the other fields of the result.
    r.Err = m.error();
    return r;
  }
  if (out != nullptr) *out = std::move(m.value());
  return r;
}

}  // namespace

ApiResult AgentsService::CheckIn(uint64_t hostId, const std::string& agentName, const AgentStatus& status) const {
  return Send(client, "POST", AgentPath(hostId, agentName, "/checkin"), ToJson(status), nullptr);
}

ApiResult AgentsService::PublishFeatures(uint64_t hostId, const std::string& agentName,
                                         const std::vector<AgentFeature>& features) const {
  return Send(client, "POST", AgentPath(hostId, agentName, "/features"), ToJson(features), nullptr);
}

ApiResult AgentsService::GetConfig(uint64_t hostId, const std::string& agentName,
                                   std::map<std::string, std::string>& out) const {
  // Cleared before the request, so after a failure the caller holds no settings from an earlier
  // call.
  out.clear();
  // Starts as null, which decodes as an empty map if nothing is stored in it.
  nlohmann::json answer;
  ApiResult r =
      client->makeRequest("GET", AgentPath(hostId, agentName, "/config"), {}, Body(nlohmann::json::object()), &answer);
  return CheckTextMap(std::move(r), answer, &out);
}

std::map<std::string, ConfigElem> ReportedConfig(const std::map<std::string, ConfigElem>& settings) {
  std::map<std::string, ConfigElem> copy = settings;
  for (auto& [name, e] : copy) {
    // An empty secret stays empty, so the report still shows whether it is set. The order of the
    // two rules counts: "secret-key" with value "abc" becomes "secret", and is then emptied if it
    // is also sensitive.
    if (name.size() >= 7 && name.compare(0, 7, "secret-") == 0 && !e.Value.empty()) e.Value = "secret";
    // A sensitive setting's value never leaves the process.
    if (e.Sensitive) e.Value.clear();
  }
  return copy;
}

ApiResult AgentsService::ReportConfig(uint64_t hostId, const std::string& agentName,
                                      const std::map<std::string, ConfigElem>& settings) const {
  ConfigData data;
  data.Elems = ReportedConfig(settings);
  nlohmann::json answer;
  ApiResult r = Send(client, "PUT", AgentPath(hostId, agentName, "/config/current?version=1"), ToJson(data), &answer);
  // Without an output map the answer is only checked and then dropped.
  return CheckTextMap(std::move(r), answer, nullptr);
}

ApiResult AgentsService::SendProfile(uint64_t hostId, const std::string& agentName, const std::string& profileName,
                                     const std::string& bytes) const {
  return Send(client, "POST", AgentPath(hostId, agentName, "/profiles/") + profileName, Json(Base64Encode(bytes)),
              nullptr);
}

ApiResult EventsService::Create(Event& event) const {
  if (event.Group.empty()) event.Group = "system";
  return Send(client, "POST", "/events", ToJson(event), nullptr);
}

ApiResult QueriesService::BulkCreate(const std::vector<std::shared_ptr<Query>>& queries) const {
  return Send(client, "PUT", "/queries", ToJson(queries), nullptr);
}

ApiResult QueriesService::BulkCreate(const std::vector<Query>& queries) const {
  return Send(client, "PUT", "/queries", ToJson(queries), nullptr);
}

}  // namespace qz::apiclient
