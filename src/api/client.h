// The vendor API client core: one Client per process holds the bearer token, the default
// headers and the service handles; every endpoint operation ends in makeRequest, which builds
// the URL, encodes and gzips the JSON body, sends it through the HTTP client (no redirects,
// 60 s for the whole exchange), checks the status, decodes the JSON answer, counts the traffic
// and disposes of the answer's body.
//
// How a service calls makeRequest:
//   - body: nothing (`Body()`), a JSON value (`nlohmann::json`, e.g. a record's JSON form; an
//     empty object is `nlohmann::json::object()`, never `{}`, which means no body), or a
//     prepared body (`Stream`, e.g. from streamJson).
//   - result holder: a `nlohmann::json*` that receives the first JSON value of the answer, or
//     nullptr when the answer is not wanted; the service converts it into its own type.
//   - it returns ApiResult: the ApiResponse (when an answer came) and the error (when any).
//   Example: auto r = client->makeRequest("GET", "/hosts/42/agents/x/config", {},
//                                          nlohmann::json::object(), &out);
//
// Transports: a client uses the process-wide transport (installed by xnet::NetSetup) unless
// SetTransport gives it another. Code that needs HTTP before NetSetup (the parameter-store
// client) makes its own: xnet::Transport(xnet::TransportOptions{...}) with an
// xnet::HttpClient on it; nothing process-wide is touched.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/services.h"
#include "core/kit/error.h"
#include "core/kit/gofmt.h"
#include "net/client.h"
#include "net/http.h"

namespace qz::apiclient {

// The API root; the agent core sets it from api-uri before NewClient.
inline constexpr const char* kDefaultBaseURL = "https://app.talmaris.com/api";
std::string BaseURL();
void SetBaseURL(const std::string& url);
inline constexpr const char* APIVersion = "v2";
inline constexpr const char* kUserAgent = "talmaris-cpp-api-client/v0.2.4";
inline constexpr const char* kNoRedirects = "api-client does not follow HTTP redirects";

// Answers above this are not decoded (an error), and a discarded answer is read at most this
// far before its connection is closed.
inline constexpr size_t kMaxDecodeBytes = 4 << 20;
inline constexpr size_t kMaxDiscardBytes = 1 << 20;

// Where the client writes its one warning (the unexpected payload).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warn(const std::string& line) = 0;
  template <class... A>
  void Warnf(std::string_view format, const A&... a) {
    Warn(core::Sprintf(format, a...));
  }
};

// The process log at WARN.
class LogLogger : public Logger {
 public:
  void Warn(const std::string& line) override;
};

// A reader of encoded bytes (a prepared body).
class Reader {
 public:
  virtual ~Reader() = default;
  // 0 at the end.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual core::Status Close() { return core::Ok(); }
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string s_;
  size_t pos_ = 0;
};

// A prepared body: its bytes, their content type, and whether to gzip them.
struct Stream {
  std::unique_ptr<Reader> reader;
  std::string contentType;
  bool gzipIt = false;
};

// The value's JSON text (no trailing newline, invalid UTF-8 replaced by U+FFFD),
// "application/json", gzipIt set.
core::Result<Stream> streamJson(const nlohmann::json& v);

// What makeRequest sends.
class Body {
 public:
  Body() = default;
  Body(nlohmann::json v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Body(Stream s) : v_(std::move(s)) {}          // NOLINT(google-explicit-constructor)
  bool none() const { return v_.index() == 0; }
  const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&v_); }
  Stream* stream() { return std::get_if<Stream>(&v_); }

 private:
  std::variant<std::monostate, nlohmann::json, Stream> v_;
};

// An answer; its body is already consumed and closed.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  xnet::Header Header;
  int64_t ContentLength = -1;  // -1: unknown
  // The request that produced it.
  std::string Method;
  std::string URL;  // any password shown as "***"
  int64_t RequestContentLength = 0;
};

struct ApiResult {
  std::optional<ApiResponse> Response;
  std::optional<core::Error> Err;
  bool ok() const { return !Err.has_value(); }
};

using QueryMap = std::map<std::string, std::string>;

struct ClientStats {
  uint64_t requestCount = 0;
  uint64_t totalBytes = 0;
  std::map<std::string, uint64_t> bytesSent;
};

class Client {
 public:
  // Use NewClient.
  explicit Client(const std::string& token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Default headers added to every request (read-only after start-up).
  std::map<std::string, std::string> Headers;

  AgentsService Agents;
  AssertsService Asserts;
  EventsService Events;
  HostsService Hosts;
  MetricsService Metrics;
  PingService Ping;
  QueriesService Queries;
  InstallTokensService Tokens;

  // Dry run: only GET and HEAD go out; others are answered "200 OK" locally.
  void SetReadOnly(bool v) { readOnly_.store(v); }
  bool ReadOnly() const { return readOnly_.load(); }
  void SetCompressionLevel(int64_t level) { compressionLevel_.store(level); }
  // Gzip of request bodies (on from creation; off only in tests).
  void SetGzipEnabled(bool v) { gzipEnabled_.store(v); }
  void SetLog(std::shared_ptr<Logger> l);
  // Another transport than the process-wide one (null: back to it).
  void SetTransport(std::shared_ptr<xnet::Transport> t);

  // The request routine of every service. Path begins with "/" and has no version segment.
  ApiResult makeRequest(const std::string& method, const std::string& path, const QueryMap& query, Body body,
                        nlohmann::json* result);
  std::string buildQueryString(const QueryMap& query) const;
  ClientStats GetStats() const;

 private:
  std::shared_ptr<Logger> Log() const;
  void Count(const std::string& path, uint64_t bytes);

  std::string token_;
  mutable std::mutex httpMu_;
  xnet::HttpClient http_;
  std::atomic<bool> gzipEnabled_{true};
  std::atomic<int64_t> compressionLevel_{-1};
  std::atomic<bool> readOnly_{false};
  mutable std::mutex logMu_;
  std::shared_ptr<Logger> log_;
  mutable std::mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_;
  uint64_t requestCount_ = 0;
};

std::shared_ptr<Client> NewClient(const std::string& token);

// Totals over every client made so far (cumulative since start).
ClientStats GetStats();

// The first path segment bytes are counted under ("_" for short or odd paths).
std::string PathSegment(const std::string& path);

// JSON text of a value, invalid UTF-8 replaced (never throws).
core::Result<std::string> DumpJSON(const nlohmann::json& v);

}  // namespace qz::apiclient
