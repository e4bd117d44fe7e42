// Test helpers of the sampling tests: a settable query event, a scripted random source, and
// times at whole seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/clock.h"
#include "cql/query.h"

namespace qz::samplingtest {

// Gives the sampling tests inputs that they fully control. TestEvent returns its public fields
// through the query event interfaces, so a test sets a field and the code under test reads it
// back; row counts, lock time and the index, slow-query and truncation flags are fixed at 0 or
// false. ScriptedRandom turns pushed fractions into raw 64-bit draws and counts them, under a
// mutex because test and tested code may run on different threads. The remaining helpers build
// times and make bytes readable.
class TestEvent : public query::QueryEvent, public query::QueryEventInternal {
 public:
  std::string action = "query";
  std::string appName, connId, db, digest, error, origin, text, emptyReason, user, verb;
  uint64_t id = 0;
  bool blacklisted = false, cursor = false;
  core::Duration duration = std::chrono::milliseconds(5);
  std::vector<query::Tag> tags;
  core::WallTime timestamp{};
  uint32_t warnings = 0;
  std::map<std::string, std::string> internal;

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return 0; }
  const std::string& ApplicationName() const override { return appName; }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override { return connId; }
  const std::string& Database() const override { return db; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return false; }
  core::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  core::Duration LockTime() const override { return core::Duration(0); }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  bool SlowQueryFlag() const override { return false; }
  const std::vector<query::Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  const std::string& TextEmptyReason() const override { return emptyReason; }
  // Follows text, so clearing text is enough to make the event empty; emptyReason has to be set
  // separately.
  bool TextIsEmpty() const override { return text.empty(); }
  core::WallTime Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
  std::map<std::string, std::string> Internal() const override { return internal; }
};

// A query event of id `id` with a short text and digest.
inline TestEvent Query(uint64_t id, std::string text = "SELECT * FROM ks.t WHERE k = 1") {
  TestEvent e;
  e.id = id;
  e.text = std::move(text);
  // The digest stays the same whatever text is passed, so a test that needs distinct digests must
  // set them itself.
  e.digest = "select * from ks.t where k = ?";
  return e;
}

// Hands out the scripted values of Float64 in order; 0.5 once they are used up.
class ScriptedRandom : public core::Random {
 public:
  void Push(double u) {
    std::lock_guard<std::mutex> g(mu_);
    values_.push_back(u);
  }
  uint64_t Uint64() override {
    std::lock_guard<std::mutex> g(mu_);
    // Counts the draws that fall back to 0.5 as well as the scripted ones.
    ++draws_;
    double u = 0.5;
    if (!values_.empty()) {
      u = values_.front();
      values_.pop_front();
    }
    // The factor is 2^53, so 0.5 becomes 2^52 and, after the shift, 2^63, the middle of the range.
    // Values must be at least 0 and below 1: 1.0 would shift out of the 64 bits and give 0.
    return static_cast<uint64_t>(u * 9007199254740992.0) << 11;
  }
  int Draws() {
    std::lock_guard<std::mutex> g(mu_);
    return draws_;
  }

 private:
  std::mutex mu_;
  std::deque<double> values_;
  int draws_ = 0;
};

// Unix second s (plus ns nanoseconds) as a wall-clock time.
inline core::WallTime At(int64_t s, int64_t ns = 0) {
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(std::chrono::seconds(s) +
                                                                             std::chrono::nanoseconds(ns)));
}

// The bytes as lower-case hexadecimal digits.
inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // As unsigned char, byte 0xC3 gives the indexes 12 and 3, thus "c3"; a signed char could make
  // the index negative.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A base second at the start of a minute.
inline constexpr int64_t kT0 = 1'700'000'040;

}  // namespace qz::samplingtest
