// JSON forms of the API records: keys, omitted-when-empty fields, numbers as strings, byte
// strings as base64. Objects keep their fields in declaration order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records.h"
#include "core/kit/error.h"

namespace qz::apiclient {

using Json = nlohmann::ordered_json;

Json ToJson(const AgentTaskStatus& v);
Json ToJson(const AgentStatus& v);
Json ToJson(const AgentFeature& v);
Json ToJson(const Event& v);
Json ToJson(const Query& v);
Json ToJson(const RuleResult& v);
Json ToJson(const ExplainError& v);
Json ToJson(const QuerySample& v);
Json ToJson(const ConfigElem& v);
Json ToJson(const ConfigData& v);

// A list is a JSON array (empty: []); an absent reference is null.
template <class T>
Json ToJson(const std::vector<T>& list) {
  Json a = Json::array();
  for (const auto& e : list) a.push_back(ToJson(e));
  return a;
}
template <class T>
Json ToJson(const std::shared_ptr<T>& p) {
  return p ? ToJson(*p) : Json(nullptr);
}
template <class T>
Json ToJson(const T* p) {
  return p ? ToJson(*p) : Json(nullptr);
}

// The compact JSON text of a document. Invalid UTF-8 in texts becomes U+FFFD; a float that is
// NaN or infinite has no JSON form: "json: unsupported value: NaN" (or +Inf, -Inf).
core::Result<std::string> Encode(const Json& doc);
// The same check without the text.
core::Status Encodable(const Json& doc);

// Standard padded base64.
std::string Base64Encode(std::string_view bytes);

// Decodes an API answer that must be a JSON object of texts (null reads as empty). Anything
// else gives the decoding error "json: cannot unmarshal <kind> into a map of texts" (or
// "... into a text" for a member).
core::Result<std::map<std::string, std::string>> DecodeTextMap(const nlohmann::json& doc);

}  // namespace qz::apiclient
