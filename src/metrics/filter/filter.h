// The sample filter chain: each filter looks at a query event and the result so far and returns
// the result with flags added. The chain stops at the first DROP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "cql/query.h"

namespace qz::filter {

// The read-only view of a query event that filters get.
using Event = query::QueryEvent;

inline constexpr uint8_t DROP = 0x01;         // not sampled; the chain stops
inline constexpr uint8_t SAMPLE = 0x02;       // take a sample
inline constexpr uint8_t IMPORTANT = 0x04;    // longer text limit, own outcome count
inline constexpr uint8_t AUDIT = 0x08;        // counts only together with IMPORTANT
inline constexpr uint8_t RATELIMITED = 0x10;  // a sample was refused by a rate limit
inline constexpr uint8_t UNIMPORTANT = 0x20;  // counts only without IMPORTANT

// A set of the flags above.
class Result {
 public:
  constexpr Result(uint8_t bits = 0) : bits_(bits) {}  // NOLINT(google-explicit-constructor)
  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool Drop() const { return bits_ & DROP; }
  constexpr bool Sample() const { return bits_ & SAMPLE; }
  constexpr bool Important() const { return bits_ & IMPORTANT; }
  constexpr bool Audit() const { return (bits_ & (IMPORTANT | AUDIT)) == (IMPORTANT | AUDIT); }
  constexpr bool RateLimited() const { return bits_ & RATELIMITED; }
  constexpr bool Unimportant() const { return (bits_ & UNIMPORTANT) && !(bits_ & IMPORTANT); }
  constexpr Result With(uint8_t flags) const { return Result(uint8_t(bits_ | flags)); }
  constexpr Result Without(uint8_t flags) const { return Result(uint8_t(bits_ & ~flags)); }
  constexpr bool operator==(const Result&) const = default;
  // "[PASSTHROUGH]" for 0, else the predicates that hold, e.g. "[SAMPLE|IMPORTANT]".
  std::string String() const;

 private:
  uint8_t bits_;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // `now` is the wall-clock time of the check, one value per event.
  virtual Result Check(core::WallTime now, const Event& e, Result r) = 0;
};

using FilterPtr = std::shared_ptr<Filter>;

// Stands where a filter is switched off; the chain leaves it out.
class DummyFilter final : public Filter {
 public:
  Result Check(core::WallTime, const Event&, Result r) override { return r; }
};

FilterPtr NewDummy();
bool IsDummy(const FilterPtr& f);

class FilterChain {
 public:
  std::vector<FilterPtr> filters;
  // Starts from 0 and hands the result through the filters until one adds DROP.
  Result Check(core::WallTime now, const Event& e) const;
};

// Keeps the order, leaves out absent entries and dummies.
FilterChain NewFilterChain(const std::vector<FilterPtr>& filters);

// Whole seconds since 1970 (UTC) cut to 32 bits, and that divided by 60.
uint32_t UnixSecond(core::WallTime now);
inline uint32_t MinuteNumber(core::WallTime now) { return UnixSecond(now) / 60; }

}  // namespace qz::filter
