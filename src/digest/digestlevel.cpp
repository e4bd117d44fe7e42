/*
 * Keeps a digest step per protocol and publishes the settings that belong to it. MySQL and
 * PostgreSQL run the same helpers over separate state, so raising one leaves the other alone.
 * Redis writes its flags through to the Redis module, while Mongo keeps a sort and strip pair from
 * which its step is worked out. Callers raise or reset a step through the Level objects, and
 * digesting code reads the resulting settings.
 */
#include "digest/digestlevel.h"

#include <mutex>

#include "digest/redis.h"

namespace qz::digestlevel {

namespace {

// MySQL and PostgreSQL: step 0 adds nothing, step 1 strips select, update and insert columns.
constexpr uint32_t kFlagLevels[2] = {0, digest::kStripSelectColumns | digest::kStripUpdateColumns |
                                            digest::kStripInsertColumns};

struct SqlState {
  std::shared_mutex mu;
  uint32_t extra = 0;
};

void SqlReset(std::atomic<int64_t>& level, SqlState& st) {
  level.store(0);
  std::unique_lock<std::shared_mutex> lock(st.mu);
  st.extra = kFlagLevels[0];
}

bool SqlIncrease(std::atomic<int64_t>& level, SqlState& st) {
  // The last index of kFlagLevels, so a longer table needs a higher limit here.
  const int64_t top = 1;
  if (level.load() >= top) return false;
  // fetch_add returns the old value: from step 0, next is 1 and the bits become 0x20 | 0x80 |
  // 0x200 = 0x2a0.
  const int64_t next = level.fetch_add(1) + 1;
  std::unique_lock<std::shared_mutex> lock(st.mu);
  st.extra = kFlagLevels[next];
  return true;
}

digest::SqlDigestFlags SqlExtra(SqlState& st) {
  std::shared_lock<std::shared_mutex> lock(st.mu);
  return st.extra;
}

}  // namespace

namespace mysql {
namespace {
SqlState& State() {
  static SqlState s;
  return s;
}
}  // namespace
bool Level::Increase() { return SqlIncrease(level_, State()); }
void Level::Reset() { SqlReset(level_, State()); }
Level* CurrentLevel() {
  static Level l;
  return &l;
}
digest::SqlDigestFlags ExtraDigestFlags() { return SqlExtra(State()); }
}  // namespace mysql

namespace pgsql {
namespace {
SqlState& State() {
  static SqlState s;
  return s;
}
}  // namespace
bool Level::Increase() { return SqlIncrease(level_, State()); }
void Level::Reset() { SqlReset(level_, State()); }
Level* CurrentLevel() {
  static Level l;
  return &l;
}
digest::SqlDigestFlags ExtraDigestFlags() { return SqlExtra(State()); }
}  // namespace pgsql

namespace redis {
namespace {
constexpr ::qz::redis::DigestFlags kRedisLevels[2] = {1, 4};
std::shared_mutex& Mu() {
  static std::shared_mutex mu;
  return mu;
}
}  // namespace
bool Level::Increase() {
  // Held over both the check and the add, so two concurrent callers cannot both pass at step 0 and
  // index past kRedisLevels.
  std::unique_lock<std::shared_mutex> lock(Mu());
  if (level_.load() >= 1) return false;
  const int64_t next = level_.fetch_add(1) + 1;
  ::qz::redis::CurrentFlags.exchange(kRedisLevels[next]);
  return true;
}
void Level::Reset() {
  std::unique_lock<std::shared_mutex> lock(Mu());
  level_.store(0);
  ::qz::redis::CurrentFlags.exchange(kRedisLevels[0]);
}
Level* CurrentLevel() {
  ::qz::redis::CommandTable();  // the Redis module is initialised first
  static Level l;
  return &l;
}
}  // namespace redis

namespace mongo {
namespace {
// Paired by index with kStripLevels; neither table ever decreases, which the upward search in
// SetLevels relies on.
constexpr SortType kSortLevels[3] = {2, 3, 3};
constexpr StripType kStripLevels[3] = {2, 2, 3};
struct MongoState {
  std::shared_mutex mu;
  SortType sort = 2;
  StripType strip = 2;
};
MongoState& State() {
  static MongoState s;
  return s;
}
}  // namespace
// The pair is stored as given, even when no step equals it: (2, 3) passes steps 0 and 1, whose
// strip is 2, and lands on step 2.
void Level::SetLevels(SortType sort, StripType strip) {
  auto& st = State();
  std::unique_lock<std::shared_mutex> lock(st.mu);
  st.sort = sort;
  st.strip = strip;
  int64_t l = 0;
  // Stops at the top step for a pair that no step covers.
  while (l < 2 && (kSortLevels[l] < sort || kStripLevels[l] < strip)) l++;
  level_.store(l);
}
void Level::Reset() { SetLevels(kSortLevels[0], kStripLevels[0]); }
bool Level::Increase() {
  const int64_t l = level_.load();
  if (l >= 2) return false;
  // SetLevels takes the non-recursive mutex itself, so it must not be held here.
  SetLevels(kSortLevels[l + 1], kStripLevels[l + 1]);
  return true;
}
Level* CurrentLevel() {
  static Level l;
  return &l;
}
SortType CurrentSort() {
  auto& st = State();
  std::shared_lock<std::shared_mutex> lock(st.mu);
  return st.sort;
}
StripType CurrentStrip() {
  auto& st = State();
  std::shared_lock<std::shared_mutex> lock(st.mu);
  return st.strip;
}
}  // namespace mongo

}  // namespace qz::digestlevel
