// The digester's process-wide settings and option values: the length limit, the collapsible
// prefixes, the stopwords, the ignored tag names, the tag delimiters and the names of the flags.
// The pass files read them through the declarations in digest/pass.h.
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "digest/digest.h"
#include "digest/options.h"
#include "digest/pass.h"

namespace qz::digest {

namespace {

// Starts at the cap, so that value applies until SetMaxDigestLength stores another.
std::atomic<int64_t> g_max_length{kMaxDigestLengthCap};

}  // namespace

namespace internal {

// No lock guards these two vectors, and the pass loops over g_prefixes in place, so they must not
// be assigned while a pass runs.
std::vector<std::string> g_prefixes;
std::vector<std::string> g_stopwords;
// Size of the ignored-name set, kept beside it so that it can be read without taking the mutex.
std::atomic<size_t> g_ignored_count{0};
// A function-local static is built on the first call, so the set is ready even for a caller that
// runs during static initialisation.
IgnoredTags& Ignored() {
  static IgnoredTags t;
  return t;
}

}  // namespace internal

using internal::g_ignored_count;
using internal::g_prefixes;
using internal::g_stopwords;
using internal::Ignored;

void SetMaxDigestLength(int64_t value) {
  // The unsigned compare catches both ends at once: -1 becomes a huge number and takes the cap, as
  // does a value above it, while 0 is stored as given.
  g_max_length.store(static_cast<uint64_t>(value) <= static_cast<uint64_t>(kMaxDigestLengthCap)
                         ? value
                         : kMaxDigestLengthCap,
                     std::memory_order_relaxed);
}
int64_t MaxDigestLength() { return g_max_length.load(std::memory_order_relaxed); }

void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes) { g_prefixes = prefixes; }
void SetStopwords(const std::vector<std::string>& words) { g_stopwords = words; }

void SetBlacklistedTags(const std::vector<std::string>& names) {
  auto& t = Ignored();
  std::lock_guard<std::mutex> lock(t.mu);
  t.names.clear();
  for (const auto& n : names) {
    if (!n.empty()) t.names.insert(n);
  }
  // Counted from the set, as empty names are skipped and duplicates collapse: {"a", "", "a"} gives
  // 1. Stored under the lock, so that two writers cannot leave the count of the older set.
  g_ignored_count.store(t.names.size(), std::memory_order_release);
}

void AddBlacklistedTag(std::string_view name) {
  if (name.empty()) return;
  auto& t = Ignored();
  std::lock_guard<std::mutex> lock(t.mu);
  t.names.emplace(name);
  g_ignored_count.store(t.names.size(), std::memory_order_release);
}

bool IsBlacklistedTag(std::string_view name) {
  auto& t = Ignored();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.names.count(std::string(name)) > 0;
}

core::Status DelimitersFlag::Set(std::string_view text) {
  // Rejected before the store, so the previous pair stays in force.
  if (text.size() > 2) return core::Error("too many delimiters provided");
  // A missing delimiter becomes a blank: ":" gives ':' and ' ', and an empty text gives two
  // blanks.
  uint8_t a = text.size() > 0 ? static_cast<uint8_t>(text[0]) : ' ';
  uint8_t b = text.size() > 1 ? static_cast<uint8_t>(text[1]) : ' ';
  // Both delimiters share one 16-bit value, so a single store replaces them together: ":," is held
  // as 0x3A2C.
  pair_.store(static_cast<uint16_t>((a << 8) | b), std::memory_order_relaxed);
  return core::Ok();
}

std::string DelimitersFlag::String() const {
  // The braces build a string of exactly these two characters; parentheses would select the
  // count-and-fill constructor.
  return std::string{NameDelimiter(), PairDelimiter()};
}

char DelimitersFlag::NameDelimiter() const {
  return static_cast<char>(pair_.load(std::memory_order_relaxed) >> 8);
}
char DelimitersFlag::PairDelimiter() const {
  return static_cast<char>(pair_.load(std::memory_order_relaxed) & 0xff);
}

namespace {
// Constant-initialised: ready before any static constructor runs, with no guard to check.
constinit DelimitersFlag g_delimiters;
}  // namespace

DelimitersFlag& TagDelimiters() { return g_delimiters; }

core::Status SetTagDelimiters(std::string_view text) { return TagDelimiters().Set(text); }
std::string TagDelimitersText() { return TagDelimiters().String(); }

// Names follow the table's order, not the bit values: kAnsiQuotes with kMysql gives "mysql |
// ansi_quotes". No bits give an empty string, and a bit without an entry adds nothing.
std::string SqlDigestFlags::String() const {
  // In listing order.
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kCstar, "cstar"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
  };
  std::string out;
  for (const auto& n : kNames) {
    if (bits & n.bit) {
      if (!out.empty()) out += " | ";
      out += n.name;
    }
  }
  return out;
}

}  // namespace qz::digest
