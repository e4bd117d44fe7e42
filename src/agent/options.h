// The driver's options: capture and bindings, API and peers, process, digests and sampling.
// RegisterOptions puts them into the registry in a fixed order; the values live in one
// process-wide record that start-up and the tasks read after parsing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/config/config.h"

namespace qz::snifferagent {

inline constexpr const char* kDefaultApiUri = "https://app.talmaris.com/api";
inline constexpr const char* kDefaultAggrSocket = "/var/run/talmaris/qz-aggregator/ipc.uds";
inline constexpr const char* kDefaultAggrUdp = "127.0.0.1:8034";

// Left out of ordinary usage output, in the order given to Hide. Four of them belong to the
// query-agent side or to nobody.
extern const std::vector<std::string> kHiddenOptions;
// The options RegisterOptions registers, in registration order.
extern const std::vector<std::string> kRegistrationOrder;

struct Options {
  // Capture and bindings.
  std::string dumpFile;
  std::string captureDevice;
  std::string captureMode = "sync";
  int64_t captureBuflen = 8388608;
  int64_t captureSnaplen = 65552;
  int64_t captureTimeout = 0;
  int64_t vlanLevel = 0;
  int64_t vlanId = 0;
  std::string binding;
  std::string bindingAddInterfaces;
  int64_t maxConn = 8000;
  uint64_t captureSubsampling = 0;
  bool subsampleScaling = true;
  int64_t streamLengthLimit = 400;

  // API, network, peers and process.
  std::string apiToken;
  std::string apiUri = kDefaultApiUri;
  std::string proxyUri;
  bool overrideOsCerts = false;
  bool skipCerts = false;
  bool fetchConfig = true;
  config::StringSlice aggrUri{{kDefaultAggrSocket, kDefaultAggrUdp}};
  bool aggrBinProto = true;
  std::string runDir = "/var/run/talmaris";
  std::string lockDir = "/var/lock/talmaris";
  std::string pidDir = "/var/run";
  std::string mysqlMetricsUri;
  std::string logDir = "/var/log/talmaris/";
  std::string logType = "file";
  int64_t logMaxSize = 50;
  int64_t logMaxBackups = 5;
  std::string profiling;
  int64_t numProcs = 1;
  double robustRate = 1;
  core::Duration robustTimeout = std::chrono::seconds(5);

  // Digests, sampling and filters.
  uint64_t tagWithConnIdLevel = 0;
  int64_t sampleBatchSize = 0;
  int64_t queryObfuscation = 0;
  int64_t queryLogBufferSize = 4096;
  bool disableSampling = false;
  bool dynSampleText = false;
  std::string queryCommentPattern;
  int64_t maxDigestLength = 2048;
  int64_t maxQuerySlots = 20000;
  config::StringSlice digestPfxCollapse;
  config::StringSlice digestStopwords;
  std::string queryWhitelistPattern;
  std::string queryBlacklistPattern;
  std::string queryAuditPattern;
  config::StringSlice tagBlacklist{{"uuid"}};
  bool enableAuditFirstFilter = false;
  int64_t digestQueueSize = 500;
  bool blockFanout = false;
  std::string debugQueries;
  bool autolimitDigestRate = true;
};

// The process-wide values.
Options& Flags();

// The built-in default of digest-pfx-collapse ("temp_", "tmp_"); an agent may replace it
// before ConfigInit.
std::vector<std::string>& DigestPfxCollapse();
// Copied into every sniffer.
bool& ReportIncompletePayload();

// Resets `o` to the defaults (digest-pfx-collapse from DigestPfxCollapse()), hides the hidden
// names and registers every option in registration order; api-token is made sensitive. The
// registry must have been initialised.
void RegisterOptions(config::Config& cfg, Options& o);

}  // namespace qz::snifferagent
