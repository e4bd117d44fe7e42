// Drops what the blacklist matches or the whitelist does not. Placed last in the chain.
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "core/kit/error.h"
#include "metrics/filter/filter.h"

namespace qz::filter::pattern {

class PatternFilter final : public Filter {
 public:
  PatternFilter(std::unique_ptr<RE2> whitelist, std::unique_ptr<RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  // False when the blacklist matches; else true when there is no whitelist or it matches.
  bool CanSample(std::string_view text) const;
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  std::unique_ptr<RE2> whitelist_;
  std::unique_ptr<RE2> blacklist_;
};

// Each pattern is compiled when not empty, the whitelist first. Errors: "Invalid whitelist
// pattern: " or "Invalid blacklist pattern: " and the compiler's message.
core::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist, std::string_view blacklist);

// Compiles an operator's pattern: RE2 syntax, searched anywhere in the text, no error logging.
// The error is the compiler's message.
core::Result<std::unique_ptr<RE2>> Compile(std::string_view pattern);

}  // namespace qz::filter::pattern
