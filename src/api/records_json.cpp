/*
 * Turns the API records into ordered JSON documents, turns documents into text, and reads a text
 * map back from an answer. The ToJson overloads call one another: a record that holds other
 * records goes through the header's list template to the overload of the element. They report no
 * error themselves, so a NaN or infinite float stays in the document until Encodable or Encode
 * finds it. A document therefore has to pass one of these two before it is sent.
 */
#include "api/records_json.h"

#include <cmath>
#include <limits>

namespace qz::apiclient {

namespace {

// Integral floats are written without a fraction ("0", not "0.0"), like the API's other clients.
Json Num(double f) {
  // The bound is 2^53: below it a double holds each integer exactly and the cast to int64_t cannot
  // overflow. So 3.0 goes out as 3, while 2.5 and 1e300 stay floats.
  if (std::isfinite(f) && std::trunc(f) == f && std::fabs(f) < 9007199254740992.0) {
    return Json(static_cast<int64_t>(f));
  }
  // NaN and the infinities also end up here unchanged, so that NonFinite can still find them.
  return Json(f);
}

Json Ts(ts::Ts t) { return Json(t.Seconds()); }

Json TextMap(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Word for a value's type in the decoding errors. The three number types share one word, and types
// without a case, such as binary, read "value".
const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Walks the document depth first and returns the name of the first float without a JSON form, or
// nullptr if there is none. The names are literals, so the pointer stays valid after the document
// is gone.
const char* NonFinite(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_float: {
      double f = j.get<double>();
      if (std::isnan(f)) return "NaN";
      if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
      return nullptr;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : j) {
        if (const char* bad = NonFinite(e)) return bad;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

Json ToJson(const AgentTaskStatus& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["status"] = v.Status;
  j["event"] = v.Event;
  j["ts"] = Ts(v.Ts);
  return j;
}

Json ToJson(const AgentStatus& v) {
  Json j = Json::object();
  j["pid"] = v.Pid;
  j["version"] = v.Version;
  j["started"] = Ts(v.Started);
  j["sha"] = v.Sha;
  j["ts"] = Ts(v.Ts);
  j["tasks"] = ToJson(v.Tasks);
  return j;
}

Json ToJson(const AgentFeature& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["state"] = v.State;
  j["severity"] = v.Severity;
  j["extra"] = v.StateExtra;
  if (!v.Attributes.empty()) j["attributes"] = TextMap(v.Attributes);
  j["ts"] = Ts(v.Ts);
  return j;
}

Json ToJson(const Event& v) {
  Json j = Json::object();
  j["start"] = Ts(v.Start);
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  if (!v.Category.empty()) j["category"] = v.Category;
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = Num(v.Duration);
  j["level"] = v.Level;
  j["score"] = Num(v.Score);
  // Sent as text because readers that keep JSON numbers as doubles lose digits above 2^53:
  // 9007199254740993 would arrive as 9007199254740992.
  j["digest"] = std::to_string(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
  return j;
}

Json ToJson(const Query& v) {
  Json j = Json::object();
  j["id"] = std::to_string(v.Id);
  j["created"] = Ts(v.Created);
  j["type"] = v.Type;
  j["digest"] = v.Digest;
  return j;
}

Json ToJson(const RuleResult& v) {
  Json j = Json::object();
  j["id"] = v.Id;
  if (!v.Message.empty()) j["message"] = v.Message;
  return j;
}

Json ToJson(const ExplainError& v) {
  Json j = Json::object();
  j["code"] = v.Code;
  j["codeStr"] = v.CodeStr;
  j["message"] = v.Message;
  return j;
}

Json ToJson(const QuerySample& v) {
  Json j = Json::object();
  j["query"] = std::to_string(v.Query);
  j["db"] = v.Database;
  j["user"] = v.User;
  j["origin"] = v.Origin;
  j["applicationName"] = v.ApplicationName;
  j["host"] = v.Host;
  j["ts"] = Ts(v.Ts);
  j["latency"] = Num(v.Latency);
  // The query text is raw bytes. Put in directly, invalid UTF-8 would be replaced by Encode and
  // the bytes lost; base64 keeps them.
  j["text"] = Base64Encode(v.Text);
  j["truncated"] = v.Truncated;
  if (!v.SampleError.empty()) j["sampleerror"] = v.SampleError;
  if (v.SampleWarnings != 0) j["samplewarnings"] = v.SampleWarnings;
  if (v.Plan) {
    // A plan carries its own JSON text; one that does not parse goes as a text.
    Json p = Json::parse(v.Plan->Json, nullptr, false);
    // Parsing ran with exceptions off, so bad text, the empty one included, gives a discarded
    // value instead of a throw.
    j["plan"] = p.is_discarded() ? Json(v.Plan->Json) : p;
  }
  // This key is present even without failed rules, and is then null, where the list template alone
  // would give [].
  j["FailedRules"] = v.FailedRules.empty() ? Json(nullptr) : ToJson(v.FailedRules);
  if (v.ExplainError) j["explainError"] = ToJson(*v.ExplainError);
  if (!v.ConnectionId.empty()) j["connectionId"] = v.ConnectionId;
  if (!v.TextEmptyReason.empty()) j["textEmptyReason"] = v.TextEmptyReason;
  return j;
}

Json ToJson(const ConfigElem& v) {
  Json j = Json::object();
  j["value"] = v.Value;
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = true;
  return j;
}

Json ToJson(const ConfigData& v) {
  Json j = Json::object();
  // An empty report carries null here, not an empty object.
  if (v.Elems.empty()) {
    j["Elems"] = nullptr;
  } else {
    Json m = Json::object();
    for (const auto& [k, e] : v.Elems) m[k] = ToJson(e);
    j["Elems"] = std::move(m);
  }
  return j;
}

core::Status Encodable(const Json& doc) {
  if (const char* bad = NonFinite(doc)) return core::Error(std::string("json: unsupported value: ") + bad);
  return core::Ok();
}

core::Result<std::string> Encode(const Json& doc) {
  // This has to come before dump, which would write NaN and infinities as null without any error.
  if (const char* bad = NonFinite(doc)) return core::Error(std::string("json: unsupported value: ") + bad);
  // The replace handler matters: with the default one, dump throws on invalid UTF-8.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char prevents sign extension; a byte of 0x80 or more would otherwise
  // set the upper bits of the word.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, which gives 19,
    // 22, 5, 46 and so "TWFu".
    uint32_t w = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(w >> 18) & 63];
    out += kAlphabet[(w >> 12) & 63];
    out += kAlphabet[(w >> 6) & 63];
    out += kAlphabet[w & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    // Eight bits need two characters, the second filled up with four zero bits: "M" becomes
    // "TQ==".
    uint32_t w = b(i) << 16;
    out += kAlphabet[(w >> 18) & 63];
    out += kAlphabet[(w >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Sixteen bits need three characters, the last filled up with two zero bits: "Ma" becomes
    // "TWE=".
    uint32_t w = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(w >> 18) & 63];
    out += kAlphabet[(w >> 12) & 63];
    out += kAlphabet[(w >> 6) & 63];
    out += '=';
  }
  return out;
}

// Stops at the first member that is neither text nor null and returns just the error, so a caller
// gets no half-filled map. {"a":"x","b":null} gives a = "x" and b = "", while {"a":1} fails and
// names member a.
core::Result<std::map<std::string, std::string>> DecodeTextMap(const nlohmann::json& doc) {
  // null decodes as nothing (an empty map, or an empty text for a member).
  if (doc.is_null()) return std::map<std::string, std::string>{};
  if (!doc.is_object()) {
    return core::Error(std::string("json: cannot unmarshal ") + KindName(doc) + " into a map of texts");
  }
  std::map<std::string, std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) {
      return core::Error(std::string("json: cannot unmarshal ") + KindName(it.value()) + " into a text (member " +
                         it.key() + ")");
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace qz::apiclient
