/*
 * Folds one event through an ordered filter list, handing each filter the flags its predecessor
 * returned.
 */
#include "metrics/filter/filter.h"

#include <chrono>

namespace qz::filter {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string s = "[";
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (s.size() > 1) s += '|';
    s += name;
  };
  // The predicates are asked, not the raw bits, so AUDIT without IMPORTANT prints as "[]".
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  s += ']';
  return s;
}

FilterPtr NewDummy() { return std::make_shared<DummyFilter>(); }

bool IsDummy(const FilterPtr& f) { return dynamic_cast<const DummyFilter*>(f.get()) != nullptr; }

Result FilterChain::Check(core::WallTime now, const Event& e) const {
  Result r;
  for (const auto& f : filters) {
    r = f->Check(now, e, r);
    if (r.Drop()) break;
  }
  return r;
}

FilterChain NewFilterChain(const std::vector<FilterPtr>& filters) {
  FilterChain c;
  for (const auto& f : filters) {
    // FilterChain::Check dereferences its entries untested, so null ones must stop here.
    if (f && !IsDummy(f)) c.filters.push_back(f);
  }
  return c;
}

uint32_t UnixSecond(core::WallTime now) {
  // floor rounds down before 1970 too: half a second earlier gives -1, which the cast turns into
  // 4294967295.
  auto s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return static_cast<uint32_t>(s);
}

}  // namespace qz::filter
