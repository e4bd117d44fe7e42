/*
 * Wraps the Cassandra agent's own settings around the shared driver. Main runs configInit and then
 * the driver, which uses newCassaConnectionHandler to make decoders for captured connections. The
 * call to snifferagent::ConfigInit splits configInit in two: what parsing depends on is put in
 * place before it, and what depends on the parsed options goes to the decoder after it.
 */
#include "agent/entry.h"

#include "agent/driver.h"
#include "agent/options.h"
#include "agent/startup.h"
#include "cql/connection.h"
#include "cql/settings.h"
#include "digest/digest.h"
#include "metrics/dbagent_options.h"
#include "metrics/settings.h"
#include "net/ssm.h"

#ifndef QZ_SOURCE_REVISION
#define QZ_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace qz::cstarquery {

const std::string& BuildInfo() {
  static const std::string text = std::string("# Built ") + __DATE__ + " " + __TIME__ + " g++ " + __VERSION__ +
                                  " (static) at " + QZ_SOURCE_REVISION;
  return text;
}

EntryOptions& EntryFlags() {
  // Never deleted, so the field addresses given to the registry stay valid until the process ends.
  static auto* e = new EntryOptions();
  return *e;
}

void SetIdentity(config::Config& cfg) {
  cfg.Name = kAgentName;
  cfg.Version = kVersion;
  cfg.Synopsis.clear();
  cfg.ConfigFile = kConfigFile;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.ParameterStorePrefix.clear();
}

void RegisterEntryOptions(config::Config& cfg, EntryOptions& e) {
  e.slowQueryTime = std::chrono::milliseconds(100);
  // The values are digest flag bits, so "both" is the OR of the two and "no" adds nothing in
  // QueryDigestFlags.
  e.digestTags = config::NewStringChooseMap(
      {{"no", 0}, {"name", static_cast<int>(digest::kDigestTagNames)},
       {"value", static_cast<int>(digest::kDigestTagValues)},
       {"both", static_cast<int>(digest::kDigestTagNames | digest::kDigestTagValues)}},
      "no");
  cfg.Init();
  cfg.Hide("digest-tags");
  cfg.Add(&e.slowQueryTime, "slow-query-time", "If response time is higher than slow-query-time, flag query as Slow");
  cfg.Add(&e.digestTags, "digest-tags", "Whether to digest tag components");
}

// False only when sampling is disabled and queryLog is empty; a query log alone is enough to keep
// the texts.
bool NeedText(bool disableSampling, const std::string& queryLog) { return !disableSampling || !queryLog.empty(); }

uint32_t QueryDigestFlags(bool commentPatternSet, int digestTags) {
  uint32_t flags = 0;
  if (commentPatternSet) flags |= digest::kCollectComments;
  flags |= static_cast<uint32_t>(digestTags);
  return flags;
}

void SetAgentSettings(queryagent::Settings& settings) {
  settings.MetricsAgentName = "qz-cstar-metrics";
  settings.ProgramName = "qz_cstar_query";
  settings.DbType = "cstar";
}

void configInit() {
  auto& settings = queryagent::GlobalSettings();
  SetAgentSettings(settings);

  auto& cfg = config::Global();
  SetIdentity(cfg);
  // Parsing may read the parameter store, long before the network set-up; the client makes its
  // own connections.
  cfg.platform.new_parameter_store = ssm::NewParameterStore;

  snifferagent::ReportIncompletePayload() = true;
  // Has to happen before ConfigInit: RegisterOptions copies this list as the option's default, so
  // clearing it later would leave "temp_" and "tmp_" in force.
  snifferagent::DigestPfxCollapse().clear();

  auto& e = EntryFlags();
  RegisterEntryOptions(cfg, e);
  snifferagent::ConfigInit(BuildInfo());

  // The parsed values can be read only from here on; above ConfigInit these records still hold
  // defaults.
  const auto& o = snifferagent::Flags();
  cstar::SetKeepQueryText(NeedText(o.disableSampling, dbagent::Flags().queryLog));
  cstar::SetQueryDigestFlags(QueryDigestFlags(!o.queryCommentPattern.empty(), e.digestTags.Int()));
  cstar::SetSlowQueryTime(e.slowQueryTime);
  // Every event of the decoders goes through the fan-out, which finishes their digests.
  cstar::SetDeferQueryDigest(true);
  settings.TagBlacklistHook = [](const std::string& name) { digest::AddBlacklistedTag(name); };
  settings.LatencyHistogramThreshold = core::Duration(-1);
}

std::unique_ptr<sniffer::TcpConnectionHandler> newCassaConnectionHandler() {
  // Every decoder gets the same queue, so events of all connections meet there.
  return std::make_unique<cstar::CassaConnectionState>(snifferagent::QueryEvents());
}

void Main() {
  configInit();
  snifferagent::RunSnifferAgent(BuildInfo(), false, newCassaConnectionHandler);
}

}  // namespace qz::cstarquery
