// The parameter-store client: GetParametersByPath of the AWS Systems Manager JSON 1.1
// protocol, signed with AWS Signature Version 4, with the standard credential and region
// chains. It runs before the agent's own network set-up: system roots (SSL_CERT_FILE
// honoured) and the environment's HTTPS proxy rule, 30 s to connect, 60 s per request.
//
// No parameter value, key, signature or session token is ever written to a log or an error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kit/clock.h"
#include "core/config/config.h"
#include "core/kit/error.h"

namespace qz::ssm {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
  std::string source;        // where they came from ("environment", "shared credentials file", ...)
};

// Signature Version 4 of one request.
struct SigningInput {
  std::string method = "POST";
  std::string path = "/";
  std::string query;  // already in canonical form (sorted, encoded), usually empty
  std::vector<std::pair<std::string, std::string>> headers;  // the headers to sign
  std::string payload;
  std::string region;
  std::string service = "ssm";
  std::string amzDate;  // "20240102T030405Z"
};

std::string HexSha256(const std::string& data);
std::string HmacSha256(const std::string& key, const std::string& data);
std::string CanonicalRequest(const SigningInput& in);
// The names of the signed headers, lower case, sorted, joined by ";".
std::string SignedHeaders(const SigningInput& in);
std::string StringToSign(const SigningInput& in);
std::string Signature(const SigningInput& in, const std::string& secretAccessKey);
// "AWS4-HMAC-SHA256 Credential=<key id>/<date>/<region>/<service>/aws4_request, SignedHeaders=...,
// Signature=..."
std::string Authorization(const SigningInput& in, const Credentials& creds);
// The time as "YYYYMMDDTHHMMSSZ".
std::string AmzDate(core::WallTime t);

// One small HTTP exchange of the credential chain.
struct FetchAnswer {
  int status = 0;
  std::string body;
};
using FetchFunc = std::function<core::Result<FetchAnswer>(
    const std::string& method, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    core::Duration timeout)>;

// What the chains read; members left empty take the real ones.
struct Env {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  FetchFunc fetch;  // default: a direct connection (no proxy) with the given time-out
  const core::Clock* clock = nullptr;
};

// AWS_REGION, AWS_DEFAULT_REGION, then the profile's region in the config file
// (AWS_CONFIG_FILE or ~/.aws/config, profile AWS_PROFILE or "default").
core::Result<std::string> ResolveRegion(const Env& env);

// The environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), the shared
// credentials file (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials) and the config file for
// the profile, the container endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI),
// then the instance metadata service (IMDSv2, 1 s; off with AWS_EC2_METADATA_DISABLED=true).
core::Result<Credentials> ResolveCredentials(const Env& env);

// The service endpoint: AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, else
// https://ssm.<region>.amazonaws.com.
std::string Endpoint(const Env& env, const std::string& region);

// Answers larger than this are an error.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

class Client : public config::ParameterStore {
 public:
  explicit Client(Env env = {});
  // One page of the parameters directly under the path. Credentials and region are resolved at
  // the first request; their absence is that request's error.
  core::Result<config::ParameterPage> GetParametersByPath(const config::ParameterRequest& request) override;

 private:
  core::Status Prepare();
  Env env_;
  bool prepared_ = false;
  std::string region_;
  std::string endpoint_;
  Credentials creds_;
};

// One GetParametersByPath answer (200) as a page; errors name no value.
core::Result<config::ParameterPage> ParsePage(const std::string& answer);

// The factory the entry point installs as Config::platform.new_parameter_store.
core::Result<std::shared_ptr<config::ParameterStore>> NewParameterStore();

}  // namespace qz::ssm
