// Start-up configuration: ConfigInit registers the driver's options, has the query-agent side
// register its own and parse every source, then checks the result and turns it into the
// process-wide settings below. Each bad setting ends the process with a fixed line and status.
// The steps that decide something are small functions of their inputs, for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/connection.h"
#include "capture/devices.h"
#include "core/config/config.h"
#include "core/kit/error.h"
#include "core/runner/robustly.h"

namespace qz::apiclient {
class Client;
}

namespace qz::snifferagent {

struct Options;

// Written once by ConfigInit, read without locks afterwards.
struct Settings {
  std::shared_ptr<apiclient::Client> apiClient;
  robustly::RunOptions robustOptions;
  // The binding text before it was replaced by the resolved binds.
  std::string configuredBinding;
  bool supportIPv6 = false;
  sniffer::CapSyncMode captureSyncMode = sniffer::CapSyncModeSync;
  // capture-subsampling as the sniffers take it (at most 8).
  uint8_t subsampling = 0;
};
Settings& Process();

// Largest sample lengths.
inline constexpr int64_t kMaxSampleLength = 63488;
// Largest exponent of capture-subsampling the sniffers can apply.
inline constexpr uint64_t kMaxSubsampling = 8;

struct SampleLengths {
  int64_t maxSample;
  int64_t maxImportant;
  bool operator==(const SampleLengths&) const = default;
};
// Each outside 1..63488 becomes 63488; then the important one is raised to the other.
SampleLengths ClampSampleLengths(int64_t maxSample, int64_t maxImportant);

// Lower-cases `mode` in place; "sync", "async" or "auto", else none.
std::optional<sniffer::CapSyncMode> ParseCaptureMode(std::string& mode);

// The exponent the sniffers use: above 8 is lowered to 8 (`lowered` tells).
uint64_t EffectiveSubsampling(uint64_t exponent, bool* lowered = nullptr);
// 2 to the exponent with scaling on (0 from 64 up), else 1.
int64_t SubsampleScale(uint64_t exponent, bool scaling);

// max-digest-length: the value when it is 0..2147483583 read as unsigned, else 2147483583.
int64_t EffectiveMaxDigestLength(int64_t value);

// support-ipv6 "true", "false", or "auto" (the bindings' need).
bool DecideIPv6(const std::string& choice, bool bindingsRequireIPv6);
// "auto->enabled", "disabled", ...
std::string IPv6Text(const std::string& choice, bool supportIPv6);

// The FATAL text of an option outside min..max, or none.
std::optional<std::string> CheckRange(const std::string& name, int64_t value, int64_t min, int64_t max);
// The FATAL text of a count option outside 1..max, or none.
std::optional<std::string> CheckCount(const std::string& name, int64_t value, int64_t max);
// The FATAL text of the first capture option (capture-buflen, capture-snaplen, capture-timeout,
// vlan-level, vlan-id) the capture cannot honour, or none.
std::optional<std::string> CheckCaptureOptions(const Options& o);
// The FATAL text of the first option whose value reaches an HTTP request head (api-token,
// api-uri, proxy-uri) and holds a byte a head may not carry, or none. It names the option only.
std::optional<std::string> CheckHeaderOptions(const Options& o);

// interfaceRegex:port items expanded into the addresses of the matching interfaces with that
// port, in order of first appearance, without duplicates. Invalid items are skipped and make
// one WARN line.
std::vector<std::string> parseIfaceBinding(const std::string& text, bool includeIPv6,
                                           const sniffer::DeviceEnv& env = sniffer::SystemDeviceEnv());

// Applies the API's settings as the source "api": unknown names get one WARN each; the value of
// dyn-sample-text stays what it was.
void ApplyFetchedConfig(config::Config& cfg, const std::map<std::string, std::string>& settings,
                        bool& dynSampleText);

// Limits the process to the first `n` CPUs it may run on (below 1: unchanged).
core::Status LimitProcessors(int64_t n);

// Starts `f` in a task of its own under the fault-tolerant runner with the process's options.
void GoRobust(const std::string& name, std::function<void()> f);

// The whole start-up; returns with every setting in place, or ends the process.
void ConfigInit(const std::string& buildInfo);

}  // namespace qz::snifferagent
