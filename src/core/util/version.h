// Dotted version numbers "a.b.c" (each 0..9999), comparable through their padded form.
#pragma once

#include <string>
#include <string_view>

#include "core/kit/error.h"

namespace qz::version {

class Version {
 public:
  Version() = default;
  const std::string& String() const { return text_; }
  // Replaces the version by New(text), or leaves it and returns the error.
  core::Status Set(std::string_view text);
  // The three numbers zero-padded to at least `width` digits (4 when below 1).
  std::string Padded(int width = 4) const;
  bool operator==(const Version& o) const { return text_ == o.text_; }

 private:
  friend core::Result<Version> New(std::string_view);
  friend core::Result<Version> NewGeneric(std::string_view);
  std::string text_;
};

// Exactly three dot-separated decimal numbers 0..9999 ("+" accepted, negatives rejected).
// Error: "invalid version string '<text>'".
core::Result<Version> New(std::string_view text);
// Cut at the first byte that is neither digit nor dot; up to three parts used, missing ones 0.
core::Result<Version> NewGeneric(std::string_view text);
// 1, -1 or 0 by the padded (width 4) texts.
int Compare(const Version& a, const Version& b);

}  // namespace qz::version
