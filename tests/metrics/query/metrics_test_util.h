// Helpers of the per-query metrics tests: a query event with every field settable, sample
// inspection and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/telemetry/aggregator.h"
#include "core/log/log.h"
#include "core/log/log_test_util.h"
#include "cql/query.h"

namespace qz::metricstest {

// Gives the per-query metrics tests an event whose accessors return plain public fields, and
// helpers that turn a sample's points into strings. A test sets the fields it needs, passes the
// event to the task, ticks it, and compares Points() or Under() with a map of "type:value" texts.
// String and tag accessors return references into the event, so it must stay alive and unchanged
// while they are in use.
class FakeEvent final : public query::QueryEvent {
 public:
  std::string action = "query", app, conn, db, digest, error, origin, user, verb, text, emptyReason;
  uint64_t affected = 0, examined = 0, id = 0x1234;
  bool badIndex = false, truncated = false, blacklisted = false, cursor = false, noIndex = false, slow = false;
  // Durations count nanoseconds, so an event lasts 1 ms unless a test says otherwise.
  core::Duration duration{1000000}, lock{0};
  std::vector<query::Tag> tags;
  core::WallTime ts{};
  uint32_t warnings = 0;

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected; }
  const std::string& ApplicationName() const override { return app; }
  bool BadIndexFlag() const override { return badIndex; }
  const std::string& ConnectionId() const override { return conn; }
  const std::string& Database() const override { return db; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  core::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  core::Duration LockTime() const override { return lock; }
  bool NoIndexFlag() const override { return noIndex; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<query::Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  const std::string& TextEmptyReason() const override { return emptyReason; }
  // Derived from text, so the two cannot disagree. emptyReason is independent and has to be set by
  // the test.
  bool TextIsEmpty() const override { return text.empty(); }
  core::WallTime Timestamp() const override { return ts; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

inline core::Duration Ns(int64_t n) { return core::Duration(n); }
inline core::WallTime At(int64_t s) { return core::WallTime(std::chrono::seconds(s)); }

// name -> "type:value" of every point, for compact comparisons.
inline std::map<std::string, std::string> Points(const aggregator::Sample& s) {
  std::map<std::string, std::string> out;
  for (const auto& [name, p] : s.Points) {
    // A point's map key and its own name must agree. A mismatch fails the calling test without
    // stopping it.
    EXPECT_EQ(name, p.Name);
    // The type's numeric value is itself a printable character, so a count of 3 becomes "c:3".
    // Large values come out in exponent form, as in 1.2884901888e+10, and expected strings must be
    // written that way.
    out[name] = std::string(1, static_cast<char>(p.Type)) + ":" + core::FormatFloat(p.Value);
  }
  return out;
}

// The points whose names begin with prefix (prefix removed).
inline std::map<std::string, std::string> Under(const aggregator::Sample& s, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (auto& [name, v] : Points(s)) {
    // The prefix need not end at a dot: "host.dbs.shop" turns "host.dbs.shop.tput" into ".tput",
    // but would also match "host.dbs.shop2.tput" and leave "2.tput".
    if (name.compare(0, prefix.size(), prefix) == 0) out[name.substr(prefix.size())] = v;
  }
  return out;
}

// Installs a memory log sink (and fake process clock) for a test.
using LogFixture = qz::testing::LogFixture;

}  // namespace qz::metricstest
