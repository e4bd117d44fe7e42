/*
 * Binds named options to the fields of an Options object and runs the start-up sequence on them.
 * ConfigInit registers and parses, then serves the switches that print and exit, and only after
 * that sets the log level and demands a host id. The registry is given the addresses of the
 * fields, so the object must stay in place from registration through parsing.
 */
#include "metrics/dbagent_options.h"

#include <algorithm>

#include "core/log/log.h"

namespace qz::dbagent {

namespace {

// A boolean option stored in an atomic, for the one option that changes at run time.
class AtomicBoolValue : public config::Value {
 public:
  explicit AtomicBoolValue(std::atomic<bool>* p) : p_(p) {}
  // Parses into a local first, so rejected text leaves the stored flag as it was; the accepted
  // spellings are those of the ordinary boolean option.
  core::Status Set(std::string_view text) override {
    bool b = false;
    config::kinds::BoolValue v(&b);
    auto st = v.Set(text);
    if (st.ok()) p_->store(b);
    return st;
  }
  std::string String() const override { return p_->load() ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  std::atomic<bool>* p_;
};

}  // namespace

Options& Flags() {
  // Built on the first call, which the language makes thread-safe; its address then stays the same
  // for the registry.
  static Options o;
  return o;
}

void RegisterOptions(config::Config& cfg, Options& f) {
  cfg.Hide(std::vector<std::string>(std::begin(kHidden), std::end(kHidden)));
  cfg.BoolVar(&f.buildVersion, "build-version", false, "Print the packages and versions in this build");
  cfg.BoolVar(&f.license, "license", false, "Print the usage terms of this program");
  cfg.BoolVar(&f.helpSecret, "help-secret", false, "Print all configuration options");
  cfg.Int64Var(&f.logLevel, "log-level", 4,
               core::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(0), log::LevelName(1),
                             log::LevelName(6)));
  // Var is given no default, unlike the typed calls around it, so the starting value is set by
  // hand.
  f.disableTagging.store(false);
  cfg.Options().Var(std::make_unique<AtomicBoolValue>(&f.disableTagging), "disable-tagging",
                    "Disable query comment tagging feature");
  cfg.BoolVar(&f.disableDbMetrics, "disable-db-metrics", false, "Disable per-DB metrics for queries");
  cfg.BoolVar(&f.disableUserMetrics, "disable-user-metrics", false, "Disable per-user metrics for queries");
  cfg.BoolVar(&f.disableCallerMetrics, "disable-caller-metrics", false, "Disable per-host metrics for queries");
  cfg.Uint64Var(&f.hostId, "host-id", 0, "Perform work related to this host ID");
  cfg.BoolVar(&f.digestMetrics, "digest-metrics", true,
              "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Int64Var(&f.maxSampleSlots, "max-sample-slots", 7500,
               "Max number of families to simultaneously keep sample data for");
  cfg.BoolVar(&f.dryRun, "dry-run", false, "If enabled, writes to the API are muted");
  cfg.Float64Var(&f.maxAvgDigestRate, "max-avg-digest-rate", 10.0, "Maximum number of digests to send on average");
  cfg.BoolVar(&f.enableCardinalityMetrics, "enable-cardinality-metrics", false, "DEPRECATED");
  cfg.Int64Var(&f.maxCardinalitySlots, "max-cardinality-slots", 0, "DEPRECATED");
  cfg.Float64Var(&f.sampleInterval, "sample-interval", 360.0,
                 "Number of seconds between mandatory sampling (per family)");
  cfg.Float64Var(&f.sampleMinFamilyTime, "sample-min-family-time", 1.0,
                 "Minimum total family time in seconds to consider for sampling");
  cfg.Int64Var(&f.sampleRateLimit, "sample-rate-limit", 120, "Minimum seconds between samples");
  cfg.Int64Var(&f.maxSampleLength, "max-sample-length", 4096, "Max length [truncation] for queries to be sampled");
  cfg.Int64Var(&f.maxImportantSampleLength, "max-important-sample-length", 16384,
               "Max length [truncation] for important queries to be sampled");
  cfg.StringVar(&f.queryLog, "query-log", "",
                "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
}

void ConfigInit(config::Config& cfg, const std::string& buildInfo) { ConfigInit(cfg, buildInfo, Flags()); }

void ConfigInit(config::Config& cfg, const std::string& buildInfo, Options& f) {
  RegisterOptions(cfg, f);
  auto st = cfg.Parse();
  // Checked before the switches, so a bad option given together with license reports the error and
  // prints no notice.
  if (!st.ok()) log::Fatal(st.error().Text());
  auto out = [&](const std::string& text) {
    if (cfg.platform.out) cfg.platform.out(text);
  };
  // The informational switches end the process (through the registry's exit when it has one).
  auto exit0 = [&] {
    if (!cfg.platform.exit) core::Exit(0);
    // A supplied exit may return, so callers leave ConfigInit right after exit0.
    cfg.platform.exit(0);
  };
  // The first switch set wins: help-secret, then license, then build-version. All three come
  // before the host-id check, so they work without one.
  if (f.helpSecret) {
    cfg.Usage(true);
    return exit0();
  }
  if (f.license) {
    out(LicenseNotice() + "\n");
    return exit0();
  }
  if (f.buildVersion) {
    out(buildInfo + "\n");
    return exit0();
  }
  // Clamped while still 64-bit, so a huge value cannot wrap in the narrowing cast: 12 becomes 7
  // and -3 becomes 0.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(f.logLevel, 0, 7)));
  // Zero is also the registered default, so leaving the option out and giving 0 end the same way.
  if (f.hostId == 0) log::Fatal("host-id flag required.");
}

}  // namespace qz::dbagent
