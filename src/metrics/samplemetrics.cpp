/*
 * Folds a stream of query events into metric families and sends them as samples. Run hands events
 * to OnEvent, which first lists the families an event belongs to and then adds its numbers to them
 * in one pass. Ticks reach OnTick, which builds and sends a sample, and the minute timer reaches
 * OnMinute, which prunes idle families. Tag families take their own route through TagStep, where
 * the measured tag rate decides whether they are sent or thrown away. The tables have no lock, so
 * these calls must stay on one thread.
 */
#include "metrics/samplemetrics.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/util/dbstatus.h"
#include "core/log/log.h"
#include "metrics/dbagent_options.h"
#include "metrics/settings.h"

namespace qz::queryagent {

namespace {

// Same order as the indexes ActionIndex returns: BuildSample uses a table's index to find the
// letter for its metric names.
constexpr const char kActions[] = {'q', 'f', 'e', 'p', 'c'};
// Events handled between two looks at the timers (the fan-out's batch).
constexpr size_t kBatch = 512;

int ActionIndex(char c) {
  switch (c) {
    case 'q':
      return 0;
    case 'f':
      return 1;
    case 'e':
      return 2;
    case 'p':
      return 3;
    case 'c':
      return 4;
    default:
      return -1;
  }
}

// Length of the Unicode white-space character at the start of s, or 0.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0, the two-byte white space of UTF-8.
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    // The test b(2) <= 0x8A also admits bytes below 0x80, which cannot continue a UTF-8 character;
    // the inner check gives those 0.
    if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return b(2) >= 0x80 ? 3 : 0;  // U+2000..200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode white-space character at the end of s, or 0.
size_t SpaceAtBack(std::string_view s) {
  // The match must fill the whole tail, or white space further in would count: for " ab" the
  // three-byte tail starts with a space, but 1 is not 3, so nothing is trimmed.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (SpaceAtFront(tail) == len) return len;
  }
  return 0;
}

std::string LocalTimeText(core::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(buf, n);
}

}  // namespace

// Returns a view into the caller's text, so that text must outlive the result. Text of white space
// alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string_view CallerHost(std::string_view origin) {
  if (!origin.empty() && origin.front() == '[') {
    size_t close = origin.find(']');
    return close == std::string_view::npos ? origin : origin.substr(1, close - 1);
  }
  return origin.substr(0, origin.find(':'));
}

uint64_t SaturatingUint64(double v) {
  if (!(v > 0)) return 0;  // NaN too
  // The bound is 2^64, which a double holds exactly, unlike the largest uint64. Converting a value
  // at or above it would be undefined behaviour, so it is caught before the cast.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

MetricsOptions MetricsOptions::FromProcess(int64_t maxQuerySlots) {
  auto& f = dbagent::Flags();
  const auto& g = GlobalSettings();
  MetricsOptions o;
  o.hostId = f.hostId;
  o.dryRun = f.dryRun;
  // Passed as a pointer, so a later change of the flag is seen on both sides; the other options
  // are copied as they stand at this call.
  o.disableTagging = &f.disableTagging;
  o.disableDbMetrics = f.disableDbMetrics;
  o.disableUserMetrics = f.disableUserMetrics;
  o.disableCallerMetrics = f.disableCallerMetrics;
  o.digestMetrics = f.digestMetrics;
  o.maxSampleSlots = f.maxSampleSlots;
  o.maxAvgDigestRate = f.maxAvgDigestRate;
  o.maxQuerySlots = maxQuerySlots;
  o.subsampleScale = static_cast<uint64_t>(g.SubsampleScale);
  o.dbType = g.DbType;
  o.programName = g.ProgramName;
  o.countedDurationFloor = g.LatencyHistogramThreshold;
  return o;
}

// The query cap never falls below kMinQueryFamilies: 500 slots, or a negative number, give 1000,
// while 20000 stays 20000. A tag cap of zero or less becomes 0, which refuses every tag family.
MetricsTask::MetricsTask(MetricsOptions opts, TagBlocker block, EventSender api, CheckinUpdate checkin)
    : opts_(std::move(opts)),
      disableTagging_(opts_.disableTagging ? opts_.disableTagging : &ownDisableTagging_),
      block_(std::move(block)),
      checkin_(std::move(checkin)),
      queryCap_(std::max<size_t>(kMinQueryFamilies, opts_.maxQuerySlots > 0 ? static_cast<size_t>(opts_.maxQuerySlots) : 0)),
      tagCap_(opts_.maxSampleSlots > 0 ? static_cast<size_t>(opts_.maxSampleSlots) : 0),
      bands_(NewLatencyHistogram()),
      taggedLimit_(SaturatingUint64(opts_.maxAvgDigestRate)),
      currentSecond_(ts::Now()) {
  if (!block_) {
    block_ = [flag = disableTagging_](const std::string& name) {
      log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
      flag->store(true);
    };
  }
  if (api) poster_ = std::make_unique<EventPoster>(std::move(api));
  totals_.Quantiles.SetEpsilon(0.001);
  if (!disableTagging_->load()) NewDetector();
  tputName_ = "agents." + opts_.programName + ".queries.tput";
  tagGaugeName_ = "agents." + opts_.programName + ".tags.avg_tput";
  list_.reserve(16);
}

MetricsTask::~MetricsTask() = default;

// Replaces any detector in use, so the rate history starts from nothing.
void MetricsTask::NewDetector() {
  detector_ = std::make_unique<tagrate::Detector>(opts_.maxSampleSlots, 60, opts_.maxAvgDigestRate);
}

uint64_t MetricsTask::Refused() const {
  uint64_t n = 0;
  for (uint64_t r : refused_) n += r;
  return n;
}

// The cap stops only new keys; a key already in the table is found even when the table is full.
// Each failed attempt is counted, so one new key refused three times adds 3. The returned pointer
// survives a rehash, because the table holds its families through unique_ptr, but not the erasing
// of its entry.
Family* MetricsTask::NameFamily(NameTable& t, std::string_view key, Table which, size_t cap) {
  auto it = t.find(key);
  if (it != t.end()) return it->second.get();
  if (t.size() >= cap) {
    ++refused_[which];
    return nullptr;
  }
  return t.emplace(std::string(key), NewFamily()).first->second.get();
}

template <class Normalise>
Family* MetricsTask::HintedFamily(NameHints& h, NameTable& t, std::string_view raw, Table which, bool asIs,
                                  Normalise normalise) {
  // Hints hold bare pointers, so they must be cleared before an event arrives after any erase from
  // these tables.
  if (Family* f = h.Find(raw)) return f;
  Family* f = nullptr;
  if (auto it = asIs ? t.find(raw) : t.end(); it != t.end()) {
    f = it->second.get();
  } else {
    normalise(raw, norm_);
    // Text that normalises to nothing gets no family and is not counted as refused.
    if (!norm_.empty()) f = NameFamily(t, norm_, which, kMaxNameFamilies);
  }
  if (f) h.Put(raw, f);
  return f;
}

// Only the first character of the action selects a table; an event with an empty or unknown action
// leaves no trace, not even in the totals.
void MetricsTask::OnEvent(const query::QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  const std::string& action = e.Action();
  const int ai = action.empty() ? -1 : ActionIndex(action[0]);
  if (ai < 0) return;
  const core::Duration dur = e.Duration();
  // With the default floor of -1 a duration of 0 still counts. An event that does not count still
  // adds its rows and its quantile value below, but leaves Count alone, so it cannot keep a family
  // from being pruned.
  const bool counts = ai == 4 || (dur > opts_.countedDurationFloor && !e.IsCursorOp());

  // The list is rebuilt for each event, since its pointers may dangle after a prune.
  list_.clear();
  list_.push_back(&totals_);
  {
    IdTable& t = actions_[static_cast<size_t>(ai)];
    auto it = t.find(e.QueryID());
    if (it != t.end()) {
      // One cap covers all five action tables together, so an id seen under two actions uses two
      // places. An event refused here still reaches the totals and its name families.
      list_.push_back(it->second.get());
    } else if (queryFamilies_ < queryCap_) {
      list_.push_back(t.emplace(e.QueryID(), NewFamily()).first->second.get());
      ++queryFamilies_;
    } else {
      ++refused_[kQueries];
    }
  }
  if (e.DigestIsTruncated()) ++truncated_;

  if (!opts_.disableDbMetrics && !e.Database().empty()) {
    Family* f = HintedFamily(hints_[kDbs], dbs_, e.Database(), kDbs, true, [&](std::string_view raw, std::string& out) {
      aggregator::ScrubMetricNameComponentInto(TrimSpace(raw), out);
      if (opts_.digestMetrics) aggregator::DigestNumbersInPlace(out);
    });
    if (f) list_.push_back(f);
  }
  auto scrub = [](std::string_view raw, std::string& out) { aggregator::ScrubMetricNameComponentInto(raw, out); };
  if (!opts_.disableUserMetrics && !e.User().empty()) {
    if (Family* f = HintedFamily(hints_[kUsers], users_, e.User(), kUsers, true, scrub)) list_.push_back(f);
  }
  if (!opts_.disableCallerMetrics && !e.Origin().empty()) {
    // Callers are always normalised; the hints still spare a repeated host that work.
    if (Family* f = HintedFamily(hints_[kCallers], callers_, CallerHost(e.Origin()), kCallers, false, scrub)) {
      list_.push_back(f);
    }
  }
  if (!e.Verb().empty()) {
    if (Family* f = HintedFamily(hints_[kVerbs], verbs_, e.Verb(), kVerbs, true, scrub)) list_.push_back(f);
  }

  const auto& tags = e.Tags();
  // An event with this tag skips tag families, warnings, index and slow flags, and errors; its
  // count, times and rows are still added.
  bool explain = false;
  for (const auto& t : tags) {
    if (t.Name == "qzopts" && t.Value == "sampleexplain") {
      explain = true;
      break;
    }
  }
  if (!tags.empty() && !explain && !disableTagging_->load()) {
    // Tagging may have been off when the task was made, or a detector released after a high rate,
    // so one is made on first need.
    if (!detector_) NewDetector();
    bool usable = false;
    for (const auto& t : tags) {
      aggregator::ScrubMetricNameComponentInto(t.Name, tagName_);
      aggregator::ScrubMetricNameComponentInto(t.Value, tagValue_);
      if (tagName_.empty() || tagValue_.empty()) continue;
      usable = true;
      // Scrubbed parts "app" and "web" make the key "app.web". A tag with either part empty after
      // scrubbing is passed over.
      tagKey_.assign(tagName_).append(".").append(tagValue_);
      if (Family* f = NameFamily(tags_, tagKey_, kTags, tagCap_)) list_.push_back(f);
      // Uses the second of the latest tick, not the event's own time, so the detector's clock
      // moves only as OnTick sets it.
      detector_->AddTag(tagName_, tagValue_, currentSecond_);
    }
    // A tag refused a family of its own still counts in the tagged totals.
    if (usable) list_.push_back(&tagged_);
  }

  if (counts) bands_.Inc(dur);

  bool hasError = false;
  if (!explain && !e.Error().empty()) {
    aggregator::ScrubMetricNameComponentInto(e.Error(), errCode_);
    hasError = !errCode_.empty();
  }
  const auto durBits = static_cast<uint64_t>(dur.count());
  const auto lockBits = static_cast<uint64_t>(e.LockTime().count());
  const auto durValue = static_cast<double>(dur.count());
  // Read once per event rather than once per family: virtual calls are not hoisted for us.
  const uint64_t affected = e.AffectedRows(), examined = e.ExaminedRows(), warnings = e.Warnings();
  const bool slow = e.SlowQueryFlag(), badIndex = e.BadIndexFlag(), noIndex = e.NoIndexFlag();
  for (Family* f : list_) {
    if (counts) {
      ++f->Count;
      f->Duration += durBits;
      f->LockTime += lockBits;
    }
    f->AffectedRows += affected;
    f->ExaminedRows += examined;
    if (!explain) {
      f->Warnings += warnings;
      if (slow) ++f->SlowFlag;
      if (badIndex) ++f->NoGoodIndexFlag;
      if (noIndex) ++f->NoIndexFlag;
      if (hasError) f->AddError(errCode_);
    }
    f->Quantiles.Insert(durValue);
  }
  // A plain load and store is enough because the task is the only writer; other threads just read
  // the value.
  tput_.store(tput_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  gathered_ = true;
}

void MetricsTask::BuildSample(aggregator::Sample& s) {
  const uint64_t m = opts_.subsampleScale;
  const std::string_view kind = opts_.dbType;
  // The longest name is 31 characters plus the terminator, so it fits. Id 255 in the first table
  // gives "host.queries.q.00000000000000ff".
  char prefix[48];
  for (size_t a = 0; a < actions_.size(); ++a) {
    for (auto& [id, fam] : actions_[a]) {
      std::snprintf(prefix, sizeof prefix, "host.queries.%c.%016llx", kActions[a], static_cast<unsigned long long>(id));
      AddSpecimens(prefix, true, *fam, s, m, kind);
    }
  }
  if (totals_.Count > 0) AddSpecimens("host.totals.queries", true, totals_, s, m, kind);
  std::string name;
  auto named = [&](const char* base, NameTable& t) {
    for (auto& [key, fam] : t) {
      name.assign(base).append(key);
      AddSpecimens(name, false, *fam, s, m, kind);
    }
  };
  named("host.dbs.", dbs_);
  named("host.users.", users_);
  named("host.verbs.", verbs_);
  named("host.callers.", callers_);
  TagStep(s);
  bands_.AddSpecimen(s);
  bands_.Reset();
  // Cumulative points: neither this counter nor the truncated one is reset between samples, unlike
  // the bands above.
  s.Add(tputName_, static_cast<double>(QueriesTput()), aggregator::SpecimenCumulative);
  s.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), aggregator::SpecimenCumulative);
}

void MetricsTask::TagStep(aggregator::Sample& s) {
  // Without a counted tagged event nothing is sent for tags, not even the rate gauge.
  if (tagged_.Count == 0) return;
  auto drop = [&] {
    // Swapping with an empty table also releases its buckets, which clear() would keep. No hints
    // need clearing, as tag lookups do not use them.
    if (!tags_.empty()) TagFamilies().swap(tags_);
    tagged_.Reset();
  };
  // The flag is shared and may have been turned on after these families were filled, so it is
  // tested again before sending.
  if (disableTagging_->load()) return drop();
  s.Add(tagGaugeName_, detector_ ? detector_->RealRate() : 0, aggregator::SpecimenGauge);
  if (detector_ && detector_->HighRate()) {
    HandleHighTagRate(&tags_, block_, opts_.hostId, poster_.get(),
                      GuardSettings{opts_.maxAvgDigestRate, disableTagging_, opts_.programName});
    // The handler is given the flag and may have set it, hence the fresh read. If tagging stays
    // on, a new detector measures from scratch; in both cases the tag data gathered so far is
    // dropped.
    if (disableTagging_->load()) {
      detector_.reset();
    } else {
      NewDetector();
    }
    return drop();
  }
  // Until the detector is primed, a small count stands in for its verdict. With the default limit
  // of 10, 9 counted tagged events are sent and 10 are dropped, though the gauge has already gone
  // out.
  if ((detector_ && detector_->Primed()) || tagged_.Count < taggedLimit_) {
    const uint64_t m = opts_.subsampleScale;
    std::string name;
    for (auto& [key, fam] : tags_) {
      name.assign("host.queries.tagged.").append(key);
      AddSpecimens(name, false, *fam, s, m, opts_.dbType);
    }
    AddSpecimens("host.totals.queries.tagged", false, tagged_, s, m, opts_.dbType);
    return;
  }
  drop();
}

void MetricsTask::SendSample(ts::Ts second, SampleChan& stats) {
  aggregator::Sample s;
  s.Host = opts_.hostId;
  s.Timestamp = second;
  BuildSample(s);
  // Cleared once the data is in the sample, so Finish does not send a second one for the same
  // events.
  gathered_ = false;
  stats.Send(std::move(s));
  dbstatus::SetCheckPoint();
}

void MetricsTask::OnTick(core::WallTime tick, SampleChan& stats) {
  // Comes before the early return, so a task with no queries still checks in on each tick.
  if (checkin_) checkin_("SampleMetrics", "OK");
  const ts::Ts second = ts::FromTime(tick);
  if (queryFamilies_ == 0 && !opts_.dryRun) {
    currentSecond_ = second;
    return;
  }
  SendSample(second, stats);
  currentSecond_ = second;
}

void MetricsTask::Finish(SampleChan& stats) {
  if (!gathered_ || (queryFamilies_ == 0 && !opts_.dryRun)) return;
  // Stamped with the second the next tick would have carried.
  const uint32_t now = ts::Now().Seconds();
  // One past the later of the last tick and the clock, so the stamp stays above the last sample's
  // even if the clock stepped back: last tick 100 and clock 103 give 104, and clock 98 gives 101.
  const uint32_t next = std::max(currentSecond_.Seconds(), now) + 1;
  SendSample(next, stats);
  currentSecond_ = next;
}

void MetricsTask::OnMinute(core::WallTime t) {
  log::Debugln("minute ticker", LocalTimeText(t));
  auto idle = [](const auto& kv) { return kv.second->Count == 0; };
  // Subtracting the number erased keeps queryFamilies_ equal to the combined size of the tables,
  // on which the cap and the idle check in OnTick depend.
  for (auto& table : actions_) queryFamilies_ -= std::erase_if(table, idle);
  std::erase_if(dbs_, idle);
  std::erase_if(users_, idle);
  std::erase_if(callers_, idle);
  std::erase_if(verbs_, idle);
  std::erase_if(tags_, idle);
  // The erased families are gone from memory, and a hint left behind would hand the next event a
  // dangling pointer.
  for (NameHints& h : hints_) h.Clear();
  const uint64_t refused = Refused();
  if (refused != 0) {
    log::Warnf(
        "metric family tables full: %d new families refused in the last minute (queries %d, dbs %d, users %d, "
        "callers %d, verbs %d, tags %d)",
        refused, refused_[kQueries], refused_[kDbs], refused_[kUsers], refused_[kCallers], refused_[kVerbs],
        refused_[kTags]);
    refused_.fill(0);
  }
}

// Ready events are taken in batches without waiting; the select serves only when none are ready.
// Both paths need the same handling of each queue, so a change to one belongs in the other too.
void MetricsTask::Run(EventChan& events, SampleChan& stats, polytick::TickChan& ticks, polytick::TickChan& minute) {
  bool eventsEnded = false, ticksEnded = false;
  core::Select sel;
  sel.Recv(events,
           [&](std::optional<query::EventPtr> e) {
             if (e) {
               OnEvent(**e);
             } else {
               eventsEnded = true;
             }
           })
      .Recv(minute,
            [&](std::optional<polytick::Tick> t) {
              // A closed minute queue is ignored: it stops the pruning but not the task.
              if (t) OnMinute(*t);
            })
      .Recv(ticks, [&](std::optional<polytick::Tick> t) {
        if (t) {
          OnTick(*t, stats);
        } else {
          ticksEnded = true;
        }
      });
  std::vector<query::EventPtr> batch;
  batch.reserve(kBatch);
  for (;;) {
    if (!eventsEnded) {
      auto st = events.TryRecvBatch(batch, kBatch);
      if (st == core::RecvStatus::kItem) {
        ConsumeBatch(batch, [this](const query::QueryEvent& e) { OnEvent(e); });
        // Timers get their turn between two batches.
        if (auto t = minute.TryRecv(); t.status == core::RecvStatus::kItem) OnMinute(*t.item);
        if (auto t = ticks.TryRecv(); t.status == core::RecvStatus::kItem) {
          OnTick(*t.item, stats);
        } else if (t.status == core::RecvStatus::kClosed) {
          // The end of the ticks stops the task at once, without Finish, so whatever was gathered
          // since the last tick is not sent.
          return;
        }
        continue;
      }
      if (st == core::RecvStatus::kClosed) eventsEnded = true;
    }
    // With dry-run on, the task goes on after the events end and keeps sending samples until the
    // ticks end.
    if (eventsEnded && !opts_.dryRun) return Finish(stats);
    int r = sel.Wait();
    if (ticksEnded || r == core::Select::kAllClosed) return;
  }
}

// Blocks the calling thread until Run returns. The options are read once, at the start.
void SampleMetrics(EventChan& events, SampleChan& stats, polytick::TickChan& ticks, polytick::TickChan& minute,
                   TagBlocker block, EventSender api, CheckinUpdate checkin, int64_t maxQuerySlots) {
  MetricsTask task(MetricsOptions::FromProcess(maxQuerySlots), std::move(block), std::move(api), std::move(checkin));
  task.Run(events, stats, ticks, minute);
}

}  // namespace qz::queryagent
