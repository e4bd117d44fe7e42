// The sampling task: for every query event it offers the digest to the new-digest queue (and
// logs a CSV row for a newly queued one), runs the sample filter chain, hands chosen samples to
// the query-sample queue without waiting, and reports every decision to the outcome task.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/records.h"
#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "cql/query.h"
#include "metrics/dbagent_options.h"
#include "metrics/filter/filter.h"
#include "metrics/queries.h"
#include "metrics/querylog.h"

namespace qz::queryagent {

// The outcome of one sampling or digest decision.
enum SampleDigestState : uint8_t {
  SampleSent = 0,         // a built sample was accepted by the query-sample queue
  SampleFailedSend = 1,   // the query-sample queue was full; the sample is dropped
  SampleAudit = 2,        // the chain's result has IMPORTANT and AUDIT
  SampleImportant = 3,    // the chain's result has IMPORTANT
  SampleRateLimited = 4,  // the chain's result has RATELIMITED
  SampleDropped = 5,      // the chain's result has DROP
  DigestSent = 6,         // the digest was newly queued for the API
  DigestDiscarded = 7,    // the digest queue was full
};
inline constexpr int kSampleDigestStates = 8;

using EventChan = core::Chan<query::EventPtr>;
using OutcomeChan = core::Chan<SampleDigestState>;
using QuerySamplePtr = std::shared_ptr<apiclient::QuerySample>;
using QuerySampleChan = core::Chan<QuerySamplePtr>;

// Sampling settings, installed once before the tasks start.
struct SamplingSettings {
  uint64_t HostId = 0;
  bool DryRun = false;
  int64_t MaxSampleLength = 4096;             // clamped to 1..63488 by the option set-up
  int64_t MaxImportantSampleLength = 16384;   // likewise, and at least MaxSampleLength
  double SampleMinFamilyTime = 1.0;           // long-running threshold, seconds
  double SampleInterval = 360.0;              // probability filter, seconds
  int64_t MaxSampleSlots = 7500;              // probability and audit-first sketch size
  int64_t SampleRateLimit = 120;              // limit filter, samples per minute
  double MaxAvgDigestRate = 10.0;             // distinct-digest rate threshold
  bool AutolimitDigestRate = true;            // raise the digest level on a high rate
  // Made by MakeSampleFilters: audit, audit-first and debug-queries filters, then the pattern
  // filter for the last place of the chain (or none).
  std::vector<filter::FilterPtr> SampleFilters;
  filter::FilterPtr SamplePatternFilter;
  std::set<uint64_t> DebugQueryIDs;
  // The CSV query log, when query-log names a file that could be opened.
  std::shared_ptr<QueryLogWriter> QueryLog;
};

// The one instance. Tests may change it; nothing else does after start-up.
SamplingSettings& GlobalSamplingSettings();

// The largest sample text; a length limit outside 1..kMaxSampleText becomes kMaxSampleText.
inline constexpr int64_t kMaxSampleText = 63488;

// Copies the query-agent options into `s` (filters and the query log are left alone). The
// length limits are clamped to 1..63488 (63488 outside), then the important limit is raised to
// the other when it is smaller.
void ApplyOptions(const dbagent::Options& f, bool autolimitDigestRate, SamplingSettings& s);

// Operator settings the option set-up makes the filters from.
struct FilterOptions {
  std::string QueryAuditPattern;       // query-audit-pattern
  bool EnableAuditFirstFilter = false; // enable-audit-first-filter
  std::string DebugQueries;            // debug-queries
  std::string WhitelistPattern;        // query-whitelist-pattern
  std::string BlacklistPattern;        // query-blacklist-pattern
};

// The largest sketch size the filters can be made with.
inline constexpr int64_t kMaxSketchKeys = 1'048'588;

// The option set-up's filter makers: checks max-sample-slots and sample-rate-limit against the
// sketch, parses debug-queries, and makes the audit, audit-first, debug-queries and pattern
// filters into `s` (sizes and interval read from `s`). The error names the option at fault; the
// caller ends the process with it.
core::Status MakeSampleFilters(const FilterOptions& o, SamplingSettings& s);
// The same on the process-wide settings; an error ends the process (FATAL line, status 1).
void SetupSampleFilters(const FilterOptions& o);

// debug-queries: pieces split at single blanks, trimmed, empty ones skipped; a non-zero decimal
// id or one of exactly 16 hexadecimal digits. Other pieces are logged at WARN and skipped.
std::set<uint64_t> ParseDebugQueries(const std::string& text);

// The per-event work of the sampling task, for one run of the task: its chain holds fresh
// probability and limit filters.
class Sampler {
 public:
  // `dq`, `samples` and `outcomes` may be none: no digests, no sampling, no reports.
  Sampler(std::shared_ptr<queries::DigestQueue> dq, std::shared_ptr<QuerySampleChan> samples,
          std::shared_ptr<OutcomeChan> outcomes, const SamplingSettings& s = GlobalSamplingSettings());

  // `now` is the time of the check (the task reads the clock once per batch of events).
  void Handle(const query::QueryEvent& e, core::WallTime now);
  void Handle(const query::QueryEvent& e) { Handle(e, core::ProcessClock().Now()); }
  // Handle for each event (null ones skipped), letting go of each one once handled (the batch
  // is left empty); the batch's outcomes go to the outcome queue in order with one batch send
  // at its end.
  void HandleBatch(std::vector<query::EventPtr>& events, core::WallTime now);
  const filter::FilterChain& Chain() const { return chain_; }

 private:
  void Report(SampleDigestState st);
  void LogQuery(const query::QueryEvent& e);

  const SamplingSettings& s_;
  std::shared_ptr<queries::DigestQueue> dq_;
  std::shared_ptr<QuerySampleChan> samples_;
  std::shared_ptr<OutcomeChan> outcomes_;
  filter::FilterChain chain_;
  // Outcomes of the batch being handled (HandleBatch).
  bool batching_ = false;
  std::vector<SampleDigestState> pending_;
};

// The chain of one run: eligibility, long-running (when its threshold is above 0), probability,
// error, limit, the option set-up's filters, drop-unsampled and the pattern filter. Fails only on
// a sketch size that MakeSampleFilters would have refused.
core::Result<filter::FilterChain> BuildChain(const SamplingSettings& s);

// Returns when the event queue is closed and drained.
void SampleStats(std::shared_ptr<EventChan> events, std::shared_ptr<queries::DigestQueue> dq,
                 std::shared_ptr<QuerySampleChan> samples, std::shared_ptr<OutcomeChan> outcomes);

}  // namespace qz::queryagent
