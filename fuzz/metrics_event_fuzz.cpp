// Fuzz target of the per-query metrics: events whose names, tags, errors, durations and
// counters come from the input, folded into the task with ticks and minute timers between
// them. Checks that every metric name is made of safe characters and that the task never
// faults, whatever the traffic carried.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log/log.h"
#include "metrics/samplemetrics.h"

namespace {

using namespace qz;

// Stands in for a captured query: the fuzz loop fills the public fields and the task reads them
// through the overrides. Many accessors return references to members, so the event has to stay
// alive while those are in use. One field can answer several accessors: `rows` gives both affected
// and examined rows, and `flags` switches the index, slow-query, cursor and truncation answers
// together.
class Event final : public query::QueryEvent {
 public:
  std::string action, db, user, origin, verb, error, empty;
  std::vector<query::Tag> tags;
  core::Duration duration{0}, lock{0};
  uint64_t id = 0, rows = 0;
  uint32_t warnings = 0;
  bool flags = false;
  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return rows; }
  const std::string& ApplicationName() const override { return empty; }
  bool BadIndexFlag() const override { return flags; }
  const std::string& ConnectionId() const override { return empty; }
  const std::string& Database() const override { return db; }
  const std::string& Digest() const override { return empty; }
  bool DigestIsTruncated() const override { return flags; }
  core::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return rows; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return flags; }
  core::Duration LockTime() const override { return lock; }
  bool NoIndexFlag() const override { return flags; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  bool SlowQueryFlag() const override { return flags; }
  const std::vector<query::Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return empty; }
  const std::string& TextEmptyReason() const override { return empty; }
  bool TextIsEmpty() const override { return true; }
  core::WallTime Timestamp() const override { return {}; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// A cursor over the fuzz input. Reads past the end give zero or an empty string instead of
// failing, so an input that stops in the middle of an event still yields a complete one.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint64_t U64() {
    uint64_t v = 0;
    // Big-endian, and shorter when the input runs out: with only 01 02 left the result is 0x0102,
    // or 258.
    for (int i = 0; i < 8 && n > 0; ++i, ++p, --n) v = v << 8 | *p;
    return v;
  }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string Text() {
    // Lengths run from 0 to 23, then are cut to what is left: a length byte of 30 asks for 6
    // bytes.
    size_t len = Byte() % 24;
    if (len > n) len = n;
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

bool SafeName(const std::string& s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    log::SetLevel(log::DISABLED);
    return true;
  }();
  (void)once;
  Reader r{data, size};
  queryagent::MetricsOptions o;
  o.hostId = 1;
  // The second byte is read only when the first is not a multiple of 4, so the options take four
  // or five bytes. The shift stays within 0 to 63, as 64 would be undefined; bytes 5 and 10 give 1
  // << 10 = 1024.
  o.subsampleScale = r.Byte() % 4 == 0 ? 0 : uint64_t{1} << (r.Byte() % 64);
  // Going through int8_t lets negative settings in: byte 0xFF becomes -1, here and for the slot
  // count.
  o.maxAvgDigestRate = static_cast<double>(static_cast<int8_t>(r.Byte()));
  o.maxSampleSlots = static_cast<int8_t>(r.Byte());
  o.digestMetrics = r.Byte() & 1;
  queryagent::MetricsTask task(o, [](const std::string&) {}, {}, {});
  queryagent::SampleChan stats(4);
  int64_t second = 1700000000;
  const char* actions[] = {"query", "execute", "prepare", "cursor", "fetch", "drop", ""};
  while (r.n > 0) {
    uint8_t op = r.Byte();
    if (op < 8) {
      // Only ticks advance the clock; a minute timer reuses the current second, so time never runs
      // backwards for the task.
      task.OnTick(core::WallTime(std::chrono::seconds(second++)), stats);
      // Empties the channel before the next operation. Each point's key must also equal the name
      // stored in the point.
      while (auto s = stats.TryRecv().item) {
        for (const auto& [name, p] : s->Points) {
          if (!SafeName(name) || name != p.Name) std::abort();
        }
      }
      continue;
    }
    if (op < 10) {
      task.OnMinute(core::WallTime(std::chrono::seconds(second)));
      continue;
    }
    Event e;
    // As 7 is odd, each action can occur with `flags` on or off: op 12 gives "drop" with flags
    // off, op 13 the empty action with flags on.
    e.action = actions[op % 7];
    // A small id range makes it likely that several events share one query id.
    e.id = r.U64() % 4096;
    e.db = r.Text();
    e.user = r.Text();
    e.origin = r.Text();
    e.verb = r.Text();
    e.error = r.Text();
    for (int t = r.Byte() % 4; t > 0; --t) {
      std::string name = r.Text();
      e.tags.push_back({name, r.Text()});
    }
    // Values with the top bit set turn into negative durations, so the task meets those as well.
    e.duration = core::Duration(static_cast<int64_t>(r.U64()));
    e.lock = core::Duration(static_cast<int64_t>(r.U64()));
    e.rows = r.U64();
    e.warnings = static_cast<uint32_t>(r.U64());
    e.flags = op & 1;
    task.OnEvent(e);
  }
  // Reached for every input, even an empty one, so finishing a task that saw no events is covered
  // too.
  task.Finish(stats);
  return 0;
}
