// The per-query metrics task: folds every query event into per-second metric families (per
// query and action, database, user, caller, verb, tag, and totals) and, on each tick, sends
// one metric Sample with their points, the latency bands and two cumulative counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/telemetry/aggregator.h"
#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "core/polytick/polytick.h"
#include "core/util/ts.h"
#include "cql/query.h"
#include "metrics/bands.h"
#include "metrics/families.h"
#include "metrics/fanout.h"
#include "metrics/tagguard.h"
#include "metrics/tagrate.h"

namespace qz::queryagent {

using SampleChan = core::Chan<aggregator::Sample>;
// The check-in table's update (task name, status).
using CheckinUpdate = std::function<void(const std::string& task, const std::string& status)>;

struct MetricsOptions {
  uint64_t hostId = 0;
  bool dryRun = false;
  // Shared with the option registry; the tag guard may turn it on. Null: the task's own.
  std::atomic<bool>* disableTagging = nullptr;
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  bool digestMetrics = true;
  int64_t maxSampleSlots = 7500;  // tag detector size and the tag-family cap
  double maxAvgDigestRate = 10.0;
  int64_t maxQuerySlots = 20000;  // the query-family cap is the larger of this and 1000
  // Process-wide values.
  uint64_t subsampleScale = 1;
  std::string dbType = "cstar";
  std::string programName = "qz_cstar_query";
  core::Duration countedDurationFloor{-1};

  // The registered options and the process settings.
  static MetricsOptions FromProcess(int64_t maxQuerySlots);
};

// Caps on the family tables.
inline constexpr size_t kMinQueryFamilies = 1000;
inline constexpr size_t kMaxNameFamilies = 10000;  // each of databases, users, callers, verbs

class MetricsTask {
 public:
  // block: the tag-blocking operation (empty: one that turns tag metrics off);
  // api: the event sender (empty: no events); checkin: the check-in update (may be empty).
  MetricsTask(MetricsOptions opts, TagBlocker block, EventSender api, CheckinUpdate checkin);
  ~MetricsTask();

  // Serves the three inputs until the tick queue ends or, with dry-run off, the event queue
  // ends (then one last sample carries what was gathered since the last tick).
  void Run(EventChan& events, SampleChan& stats, polytick::TickChan& ticks, polytick::TickChan& minute);

  void OnEvent(const query::QueryEvent& e);
  // The one-second tick: sends a sample (waiting while the queue is full) unless no query
  // family exists and dry-run is off.
  void OnTick(core::WallTime tick, SampleChan& stats);
  // The 60-second timer: prunes families without counted events.
  void OnMinute(core::WallTime t);
  // End of the event queue: the last sample, when anything was gathered since the last one.
  void Finish(SampleChan& stats);

  // Inspection.
  size_t QueryFamilies() const { return queryFamilies_; }
  size_t DbFamilies() const { return dbs_.size(); }
  size_t UserFamilies() const { return users_.size(); }
  size_t CallerFamilies() const { return callers_.size(); }
  size_t VerbFamilies() const { return verbs_.size(); }
  size_t TagFamilyCount() const { return tags_.size(); }
  const TagFamilies& Tags() const { return tags_; }
  const Family& Totals() const { return totals_; }
  const Family& TaggedTotals() const { return tagged_; }
  const tagrate::Detector* TagDetector() const { return detector_.get(); }
  // Readable from any thread (the task alone writes it).
  uint64_t QueriesTput() const { return tput_.load(std::memory_order_relaxed); }
  uint64_t Refused() const;
  bool TaggingDisabled() const { return disableTagging_->load(); }

 private:
  using NameTable = std::unordered_map<std::string, std::unique_ptr<Family>, TextHash, std::equal_to<>>;
  using IdTable = std::unordered_map<uint64_t, std::unique_ptr<Family>>;
  enum Table { kQueries, kDbs, kUsers, kCallers, kVerbs, kTags, kTables };

  // The families a few raw (not yet normalised) texts led to lately, so that an event with one
  // of them skips the normalising and the table's hashing. Emptied whenever a table drops a
  // family; a text refused a family is never kept, so its refusals are still counted. (A text's
  // family cannot change while it stays: the normalising is idempotent.)
  struct NameHints {
    static constexpr size_t kSlots = 4;
    static constexpr size_t kMaxText = 64;
    struct Slot {
      std::string raw;
      Family* fam = nullptr;
    };
    std::array<Slot, kSlots> slots;
    size_t next = 0;
    Family* Find(std::string_view raw) const {
      for (const Slot& h : slots) {
        if (h.fam != nullptr && h.raw == raw) return h.fam;
      }
      return nullptr;
    }
    void Put(std::string_view raw, Family* f) {
      if (raw.size() > kMaxText) return;
      Slot& h = slots[next++ % kSlots];
      h.raw.assign(raw);
      h.fam = f;
    }
    void Clear() {
      for (Slot& h : slots) h.fam = nullptr;
    }
  };

  Family* NameFamily(NameTable& t, std::string_view key, Table which, size_t cap);
  // The family of raw text for a name table: from its hints, else (asIs) the table by the raw
  // text, else the table by normalise(raw, norm_) when that is not empty.
  template <class Normalise>
  Family* HintedFamily(NameHints& h, NameTable& t, std::string_view raw, Table which, bool asIs,
                       Normalise normalise);
  void BuildSample(aggregator::Sample& s);
  void TagStep(aggregator::Sample& s);
  void SendSample(ts::Ts second, SampleChan& stats);
  void NewDetector();

  MetricsOptions opts_;
  std::atomic<bool> ownDisableTagging_{false};
  std::atomic<bool>* disableTagging_;
  TagBlocker block_;
  CheckinUpdate checkin_;
  std::unique_ptr<EventPoster> poster_;

  std::array<IdTable, 5> actions_;  // q f e p c
  size_t queryFamilies_ = 0;
  size_t queryCap_;
  size_t tagCap_;
  NameTable dbs_, users_, callers_, verbs_;
  TagFamilies tags_;
  Family totals_;
  Family tagged_;
  Histogram bands_;
  std::unique_ptr<tagrate::Detector> detector_;
  std::atomic<uint64_t> tput_{0};
  uint64_t truncated_ = 0;
  uint64_t taggedLimit_;
  ts::Ts currentSecond_;
  bool gathered_ = false;  // an accepted event since the last sample
  std::array<uint64_t, kTables> refused_{};
  std::string tputName_;
  std::string tagGaugeName_;

  // Reused per event.
  std::array<NameHints, kTables> hints_;  // used for kDbs, kUsers, kCallers, kVerbs
  std::vector<Family*> list_;
  std::string norm_, tagName_, tagValue_, tagKey_, errCode_;
};

// The task as the driver runs it, with the registered options and process settings.
void SampleMetrics(EventChan& events, SampleChan& stats, polytick::TickChan& ticks, polytick::TickChan& minute,
                   TagBlocker block, EventSender api, CheckinUpdate checkin = {}, int64_t maxQuerySlots = 20000);

// Text helpers of the key normalisation (exposed for tests).
std::string_view TrimSpace(std::string_view s);
std::string_view CallerHost(std::string_view origin);
// A double truncated toward zero into uint64, saturating; NaN and negatives give 0.
uint64_t SaturatingUint64(double v);

}  // namespace qz::queryagent
