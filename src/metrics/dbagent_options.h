// The options of the query-metrics and sampling side, and their start-up: registration,
// parsing, the informational switches that print and end the process, the log level and the
// required host id.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/config/config.h"

namespace qz::dbagent {

struct Options {
  bool buildVersion = false;
  bool license = false;
  bool helpSecret = false;
  int64_t logLevel = 4;
  // The tag-rate guard may turn this on while the metrics task runs.
  std::atomic<bool> disableTagging{false};
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  uint64_t hostId = 0;
  bool digestMetrics = true;
  int64_t maxSampleSlots = 7500;
  bool dryRun = false;
  double maxAvgDigestRate = 10.0;
  bool enableCardinalityMetrics = false;  // deprecated, unused
  int64_t maxCardinalitySlots = 0;        // deprecated, unused
  double sampleInterval = 360.0;
  double sampleMinFamilyTime = 1.0;
  int64_t sampleRateLimit = 120;
  int64_t maxSampleLength = 4096;
  int64_t maxImportantSampleLength = 16384;
  std::string queryLog;
};

// The process-wide values; written by ConfigInit, read-only afterwards (but disableTagging).
Options& Flags();

// Hidden from ordinary usage output, in this order.
inline constexpr const char* kHidden[] = {
    "build-version",        "license",        "help-secret",          "disable-tagging",
    "disable-db-metrics",   "disable-user-metrics", "disable-caller-metrics", "enable-cardinality-metrics",
    "max-cardinality-slots", "dry-run"};

// Registers the options (into `flags`) in the registry.
void RegisterOptions(config::Config& cfg, Options& flags);

// Registers the options, parses every source, and handles help-secret, license and
// build-version (print, status 0), log-level and host-id (FATAL "host-id flag required.",
// status 1). A parse error is a FATAL line with its text, status 1.
void ConfigInit(config::Config& cfg, const std::string& buildInfo);
void ConfigInit(config::Config& cfg, const std::string& buildInfo, Options& flags);

// The licence notice printed by `license` (without the final line feed).
const std::string& LicenseNotice();

}  // namespace qz::dbagent
