// The Cassandra query agent's entry point: its identity, its two own options, the settings it
// hands to the decoder and the metrics side, and the handler factory that makes one CQL
// decoder per captured connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture/connection.h"
#include "core/kit/clock.h"
#include "core/config/config.h"
#include "metrics/settings.h"

namespace qz::cstarquery {

inline constexpr const char* kAgentName = "qz-cstar-query";
inline constexpr const char* kVersion = "1.7.913";
inline constexpr const char* kConfigFile = "/etc/talmaris/qz-cstar-query.conf,/etc/talmaris/global.conf";
inline constexpr const char* kEnvPrefix = "QZ";

// "# Built <date> <time> <compiler> <version> (static) at <40-digit source revision>".
const std::string& BuildInfo();

// The options only this agent has.
struct EntryOptions {
  core::Duration slowQueryTime = std::chrono::milliseconds(100);
  config::StringChoose digestTags;
};
EntryOptions& EntryFlags();

// Writes the identity record (every other field cleared).
void SetIdentity(config::Config& cfg);
// Makes the digest-tags choice, initialises the registry, hides digest-tags and registers
// slow-query-time and digest-tags.
void RegisterEntryOptions(config::Config& cfg, EntryOptions& e);

// Whether decoded events keep their query texts.
bool NeedText(bool disableSampling, const std::string& queryLog);
// The digest flag word of the CQL decoder: 0x1000 when a comment pattern was given, OR the
// digest-tags value.
uint32_t QueryDigestFlags(bool commentPatternSet, int digestTags);

// This agent's names in the metrics side's settings: the metrics agent it dials
// ("qz-cstar-metrics"), the program and database components of its metric names.
void SetAgentSettings(queryagent::Settings& settings);

// The whole option and identity set-up: identity, own options, the driver's ConfigInit (which
// parses every source and may end the process), then the decoder and metrics settings.
void configInit();

// A new CQL decoder on the driver's query-event queue.
std::unique_ptr<sniffer::TcpConnectionHandler> newCassaConnectionHandler();

// configInit, then the driver; returns after an orderly shutdown.
void Main();

}  // namespace qz::cstarquery
