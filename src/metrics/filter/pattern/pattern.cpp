/*
 * Compiles the configured expressions with RE2 and turns their verdict on an event's text into a
 * pass or a DROP.
 */
#include "metrics/filter/pattern/pattern.h"

namespace qz::filter::pattern {

core::Result<std::unique_ptr<RE2>> Compile(std::string_view pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  // RE2 throws nothing on a bad pattern, so ok() must be asked before the object is handed out.
  if (!re->ok()) return core::Error(re->error());
  return re;
}

bool PatternFilter::CanSample(std::string_view text) const {
  re2::StringPiece t(text.data(), text.size());
  // The blacklist goes first, so a text that both patterns match is refused.
  if (blacklist_ && RE2::PartialMatch(t, *blacklist_)) return false;
  return !whitelist_ || RE2::PartialMatch(t, *whitelist_);
}

Result PatternFilter::Check(core::WallTime, const Event& e, Result r) {
  if (!CanSample(e.Text())) return r.With(DROP);
  return r;
}

core::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist, std::string_view blacklist) {
  // A null pointer stands for an absent pattern. With both empty, the filter lets each event
  // through.
  std::unique_ptr<RE2> w, b;
  if (!whitelist.empty()) {
    auto c = Compile(whitelist);
    if (!c.ok()) return core::Error("Invalid whitelist pattern: " + c.error().Text());
    w = std::move(c.value());
  }
  if (!blacklist.empty()) {
    auto c = Compile(blacklist);
    if (!c.ok()) return core::Error("Invalid blacklist pattern: " + c.error().Text());
    b = std::move(c.value());
  }
  return std::make_shared<PatternFilter>(std::move(w), std::move(b));
}

}  // namespace qz::filter::pattern
