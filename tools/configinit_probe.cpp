// Runs the query agent's option start-up on the real command line and environment, then prints
// the values it settled on and ends with status 42. The option tests run it as a child, since
// the start-up ends the process on its informational and fatal paths.
#include <cstdio>

#include "core/config/config.h"
#include "core/log/log.h"
#include "metrics/dbagent_options.h"

int main() {
  auto& cfg = qz::config::Global();
  cfg.Name = "qz-cstar-query";
  cfg.Version = "1.7.913";
  cfg.EnvPrefix = "QZ";
  cfg.Init();
  qz::dbagent::ConfigInit(cfg, "qz-cstar-query 1.7.913 (probe build)");
  const auto& f = qz::dbagent::Flags();
  std::printf("host-id=%llu log-level=%d max-sample-length=%lld max-important-sample-length=%lld "
              "max-avg-digest-rate=%g disable-tagging=%d dry-run=%d sample-rate-limit=%lld query-log=%s\n",
              static_cast<unsigned long long>(f.hostId), qz::log::CurrentLevel(),
              static_cast<long long>(f.maxSampleLength), static_cast<long long>(f.maxImportantSampleLength),
              f.maxAvgDigestRate, f.disableTagging.load() ? 1 : 0, f.dryRun ? 1 : 0,
              static_cast<long long>(f.sampleRateLimit), f.queryLog.c_str());
  std::fflush(stdout);
  return 42;
}
