// The link to the local metrics agent: query samples out, server variables in, each as a gob
// record stream over a Unix socket that this agent dials.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/records.h"
#include "capture/connection.h"
#include "core/kit/chan.h"
#include "core/config/config.h"
#include "core/links/links.h"

namespace qz::queryagent {

using QuerySampleChan = core::Chan<std::shared_ptr<apiclient::QuerySample>>;
using ServerVarChan = core::Chan<sniffer::MetricAgentData>;
using DoneChan = core::Chan<int>;

// Holds the link's stop request once the link runs; a Stop before that is kept and applied.
class StopHandle {
 public:
  void Store(std::shared_ptr<common::SignalChan> exitRequest);
  // Asks the link to end. Idempotent.
  void Stop();

 private:
  std::mutex mu_;
  std::shared_ptr<common::SignalChan> ch_;
  bool stopped_ = false;
};

// <run dir>/<metrics agent name>_<host id>/ipc
std::string MetricsSocketPath(const std::string& runDir, uint64_t hostId);

// Keeps the link up until the query-sample queue closes or the stop handle is used; then puts 1
// on `done`. `samples` and `serverVars` may be null.
void ConnectToMetrics(std::shared_ptr<QuerySampleChan> samples, std::shared_ptr<DoneChan> done,
                      const std::string& runDir, uint64_t hostId, std::shared_ptr<ServerVarChan> serverVars,
                      StopHandle* stop, common::StatusSink sink = {}, common::LinkEnv env = {});

// The per-connection routines: reading server variables, and writing query samples.
common::CommFunc CollectServerVars(std::shared_ptr<ServerVarChan> serverVars, common::StatusSink sink);
common::CommFunc ForwardSamples(std::shared_ptr<QuerySampleChan> samples, common::StatusSink sink);

// The choice value of the option support-ipv6 ("auto", "false", "true"; default "auto"), made
// at the package's start for the entry point to register.
config::StringChoose& SupportIPv6();

}  // namespace qz::queryagent
