/*
 * Turns the agent's options into sampling settings and filters, then runs query events through
 * them. ApplyOptions fills the sizes that MakeSampleFilters reads, and both must be done before a
 * Sampler is made, because its constructor builds the filter chain from the settings. For an
 * event, Handle first offers the digest and then, however that went, puts the event through the
 * chain and may queue a sample. Report holds the outcomes back while a batch is running.
 */
#include "metrics/sampling.h"

#include <algorithm>

#include "core/kit/clock.h"
#include "core/kit/fault.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"
#include "core/util/ts.h"
#include "metrics/fanout.h"
#include "metrics/filter/audit/audit.h"
#include "metrics/filter/audit_first/audit_first.h"
#include "metrics/filter/debug_queries/debug_queries.h"
#include "metrics/filter/drop_unsampled/drop_unsampled.h"
#include "metrics/filter/eligible/eligible.h"
#include "metrics/filter/limit/limit.h"
#include "metrics/filter/long_running/long_running.h"
#include "metrics/filter/pattern/pattern.h"
#include "metrics/filter/probability/probability.h"
#include "metrics/filter/query_error/query_error.h"

namespace qz::queryagent {

SamplingSettings& GlobalSamplingSettings() {
  static SamplingSettings s;
  return s;
}

void ApplyOptions(const dbagent::Options& f, bool autolimitDigestRate, SamplingSettings& s) {
  auto clamp = [](int64_t v) { return v < 1 || v > kMaxSampleText ? kMaxSampleText : v; };
  s.HostId = f.hostId;
  s.DryRun = f.dryRun;
  s.MaxSampleLength = clamp(f.maxSampleLength);
  // Needs MaxSampleLength already clamped, since a value below 1 becomes the maximum and not 1:
  // options of 0 and 16384 give 63488 for both limits.
  s.MaxImportantSampleLength = std::max(clamp(f.maxImportantSampleLength), s.MaxSampleLength);
  s.SampleMinFamilyTime = f.sampleMinFamilyTime;
  s.SampleInterval = f.sampleInterval;
  s.MaxSampleSlots = f.maxSampleSlots;
  s.SampleRateLimit = f.sampleRateLimit;
  s.MaxAvgDigestRate = f.maxAvgDigestRate;
  s.AutolimitDigestRate = autolimitDigestRate;
}

namespace {

core::Error SketchRefused(const char* option, int64_t value) {
  return core::Error(core::Sprintf("%s %d: NewSketch unsupported size", option, value));
}

bool ProbabilityFilterUsed(const SamplingSettings& s) { return s.SampleInterval >= 1 && s.MaxSampleSlots > 0; }

std::string_view TrimAsciiSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Tries decimal before hexadecimal, so 16 digits without letters are a decimal id:
// 1000000000000000 is ten to the fifteenth power. The piece 00000000000000ff fails as decimal and
// gives 255, while ff is valid hexadecimal but too short and is skipped with a warning.
std::set<uint64_t> ParseDebugQueries(const std::string& text) {
  std::set<uint64_t> ids;
  if (text.empty()) return ids;
  for (std::string_view raw : core::SplitAll(text, " ")) {
    std::string_view piece = TrimAsciiSpace(raw);
    if (piece.empty()) continue;
    auto dec = core::ParseUint(piece, 10, 64);
    if (dec.ok() && *dec != 0) {
      ids.insert(*dec);
      continue;
    }
    // Only the hexadecimal parse's error is told; the length and the zero value have none.
    auto hex = core::ParseUint(piece, 16, 64);
    if (hex.ok() && *hex != 0 && piece.size() == 16) {
      ids.insert(*hex);
      continue;
    }
    log::Warnf("debugQueries(%s) parsing error for [%s]: %v", text, piece, hex.ok() ? std::string() : hex.error().Text());
  }
  return ids;
}

// Reads MaxSampleSlots, SampleInterval and SampleRateLimit from s, so ApplyOptions has to come
// first. New filters stay in locals until the last check has passed; an error leaves the installed
// filters as they were, though DebugQueryIDs may already hold the new set.
core::Status MakeSampleFilters(const FilterOptions& o, SamplingSettings& s) {
  std::vector<filter::FilterPtr> filters;
  if (!o.QueryAuditPattern.empty()) {
    auto f = filter::audit::New(o.QueryAuditPattern);
    if (!f.ok()) return f.error();
    filters.push_back(std::move(f.value()));
  }
  if (o.EnableAuditFirstFilter) {
    auto f = filter::audit_first::New(s.MaxSampleSlots);
    if (!f.ok()) return SketchRefused("max-sample-slots", s.MaxSampleSlots);
    filters.push_back(std::move(f.value()));
  }
  s.DebugQueryIDs = ParseDebugQueries(o.DebugQueries);
  filters.push_back(filter::debug_queries::New(s.DebugQueryIDs));
  filter::FilterPtr pattern;
  if (!o.WhitelistPattern.empty() || !o.BlacklistPattern.empty()) {
    auto f = filter::pattern::New(o.WhitelistPattern, o.BlacklistPattern);
    if (!f.ok()) return f.error();
    pattern = std::move(f.value());
  }
  // The sampling task makes the probability and limit filters on each start; a size their
  // sketches refuse is refused here, once.
  if (ProbabilityFilterUsed(s) && s.MaxSampleSlots > kMaxSketchKeys) {
    return SketchRefused("max-sample-slots", s.MaxSampleSlots);
  }
  // The bound itself is allowed: 1048588 passes and 1048589 is refused. Zero and negative limits
  // pass here and reach limit::New in BuildChain.
  if (s.SampleRateLimit > kMaxSketchKeys) return SketchRefused("sample-rate-limit", s.SampleRateLimit);
  s.SampleFilters = std::move(filters);
  s.SamplePatternFilter = std::move(pattern);
  return core::Ok();
}

void SetupSampleFilters(const FilterOptions& o) {
  core::Status st = MakeSampleFilters(o, GlobalSamplingSettings());
  if (!st.ok()) log::Fatalln(st.error().Text());
}

// The order of the pushes is the order handed to NewFilterChain. With a threshold of 1.0, a
// debug-queries filter alone in SampleFilters and no pattern, the chain has seven entries; a
// threshold of 0 leaves out long-running and makes it six.
core::Result<filter::FilterChain> BuildChain(const SamplingSettings& s) {
  std::vector<filter::FilterPtr> l;
  l.push_back(filter::eligible::New());
  if (s.SampleMinFamilyTime > 0) l.push_back(filter::long_running::New(s.SampleMinFamilyTime));
  auto prob = filter::probability::New(s.SampleInterval, s.MaxSampleSlots);
  if (!prob.ok()) return SketchRefused("max-sample-slots", s.MaxSampleSlots);
  l.push_back(std::move(prob.value()));
  l.push_back(filter::query_error::New());
  auto lim = filter::limit::New(s.SampleRateLimit);
  if (!lim.ok()) return SketchRefused("sample-rate-limit", s.SampleRateLimit);
  l.push_back(std::move(lim.value()));
  for (const auto& f : s.SampleFilters) l.push_back(f);
  l.push_back(filter::drop_unsampled::New());
  if (s.SamplePatternFilter) l.push_back(s.SamplePatternFilter);
  return filter::NewFilterChain(l);
}

// Keeps a reference to the settings, which must outlive the Sampler. Handle sees later changes to
// the text limits, but the chain stays as built here.
Sampler::Sampler(std::shared_ptr<queries::DigestQueue> dq, std::shared_ptr<QuerySampleChan> samples,
                 std::shared_ptr<OutcomeChan> outcomes, const SamplingSettings& s)
    : s_(s), dq_(std::move(dq)), samples_(std::move(samples)), outcomes_(std::move(outcomes)) {
  auto chain = BuildChain(s_);
  if (!chain.ok()) core::Panic(chain.error().Text());
  chain_ = std::move(chain.value());
}

// Lets Handle report the same way alone or in a batch: outside one the outcome is sent at once,
// inside one it waits in pending_.
void Sampler::Report(SampleDigestState st) {
  if (!outcomes_) return;
  if (batching_) {
    pending_.push_back(st);
  } else {
    outcomes_->Send(st);
  }
}

void Sampler::HandleBatch(std::vector<query::EventPtr>& events, core::WallTime now) {
  // A destructor does this so that an exception out of the loop still sends the outcomes gathered
  // so far and resets batching_. Were the flag left set, a later direct Handle would only fill
  // pending_.
  struct Flush {
    Sampler& s;
    ~Flush() {
      s.batching_ = false;
      if (s.outcomes_ && !s.pending_.empty()) (void)s.outcomes_->SendRange(s.pending_.begin(), s.pending_.end());
      s.pending_.clear();
    }
  };
  batching_ = true;
  Flush flush{*this};
  ConsumeBatch(events, [&](const query::QueryEvent& e) { Handle(e, now); });
}

void Sampler::LogQuery(const query::QueryEvent& e) {
  core::Status st = s_.QueryLog->WriteRow(e.Timestamp(), e.QueryID(), e.Digest(), e.Text());
  if (!st.ok()) log::Debugf("Couldn't log query %v", e.QueryID());
}

// A blacklisted event takes part in neither half. DryRun holds back the digest half only; the
// sample half runs whenever samples_ is set.
void Sampler::Handle(const query::QueryEvent& e, core::WallTime now) {
  if (e.IsBlacklisted()) return;
  const uint64_t id = e.QueryID();

  if (!s_.DryRun && dq_) {
    const std::string& digest = e.Digest();
    if (!digest.empty()) {
      // A known digest is neither reported nor logged, so the CSV log gets a row per newly queued
      // digest, not per event.
      queries::QueueStatus st = dq_->QueueQueryDigest(id, digest);
      switch (st) {
        case queries::QueueStatusQueued:
          Report(DigestSent);
          if (s_.QueryLog) LogQuery(e);
          break;
        case queries::QueueStatusKnown:
          break;
        case queries::QueueStatusFull:
          Report(DigestDiscarded);
          break;
        default:
          log::Debugln("Unknown status queueing digest:", static_cast<int>(st));
      }
    }
  }

  if (!samples_) return;
  filter::Result r = chain_.Check(now, e);
  // One event can report several outcomes: important, rate limited and dropped together add to
  // three counters, so the counters don't sum to the number of events.
  if (r.Important()) Report(SampleImportant);
  if (r.Audit()) Report(SampleAudit);
  if (r.RateLimited()) Report(SampleRateLimited);
  if (r.Drop()) {
    Report(SampleDropped);
    return;
  }
  if (!r.Sample() || id == 0) return;

  const std::string& text = e.Text();
  const std::string& action = e.Action();
  // The floor of 0 matters for settings filled in without ApplyOptions: a negative limit would
  // become a huge size_t in the substr call.
  int64_t limit = std::max<int64_t>(r.Important() ? s_.MaxImportantSampleLength : s_.MaxSampleLength, 0);
  // Counted in bytes: at a limit of 4096 a text of 4096 stays whole and one of 4097 loses its last
  // byte.
  bool cut = static_cast<int64_t>(text.size()) > limit;
  if (cut && r.Important()) {
    log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", id, action);
  } else if (cut) {
    log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", id, action);
  } else {
    log::Debugf("capturing sample for %016x/%s", id, action);
  }

  auto qs = std::make_shared<apiclient::QuerySample>();
  qs->Query = id;
  qs->Database = e.Database();
  qs->User = e.User();
  qs->Origin = e.Origin();
  qs->ApplicationName = e.ApplicationName();
  qs->Host = s_.HostId;
  qs->Ts = ts::FromTime(e.Timestamp());
  int64_t ns = e.Duration().count();
  // Whole seconds and the remainder are converted apart, so a large nanosecond count is not
  // rounded before the division: 1500000000 gives 1 + 0.5 = 1.5.
  qs->Latency = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  qs->Text = cut ? text.substr(0, static_cast<size_t>(limit)) : text;
  qs->Truncated = cut;
  qs->SampleError = e.Error();
  qs->SampleWarnings = e.Warnings();
  qs->ConnectionId = e.ConnectionId();
  qs->TextEmptyReason = e.TextEmptyReason();
  if (const auto* in = dynamic_cast<const query::QueryEventInternal*>(&e)) {
    auto m = in->Internal();
    if (!m.empty()) qs->Internal = std::move(m);
  }
  // Does not wait, and anything but kSent counts as a failed send. The id and action used after
  // the move belong to the event, not to the moved sample.
  if (samples_->TrySend(std::move(qs)) == core::SendStatus::kSent) {
    Report(SampleSent);
  } else {
    log::Debugf("unable to send sample for %016x/%s", id, action);
    Report(SampleFailedSend);
  }
}

void SampleStats(std::shared_ptr<EventChan> events, std::shared_ptr<queries::DigestQueue> dq,
                 std::shared_ptr<QuerySampleChan> samples, std::shared_ptr<OutcomeChan> outcomes) {
  Sampler s(std::move(dq), std::move(samples), std::move(outcomes));
  // The fan-out hands events over in gathered batches, each in one range: taking what is
  // queued wakes the sampler once per batch. The fan-out's batch size.
  constexpr size_t kBatch = 512;
  std::vector<query::EventPtr> batch;
  batch.reserve(kBatch);
  while (events->RecvBatch(batch, kBatch) == core::RecvStatus::kItem) {
    // One clock read per batch: the filters look at whole seconds only.
    core::WallTime now = core::ProcessClock().Now();
    // HandleBatch leaves batch empty, so it keeps no event alive while RecvBatch waits for more.
    s.HandleBatch(batch, now);
  }
}

}  // namespace qz::queryagent
