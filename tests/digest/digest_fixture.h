// Shared helpers of the digester tests: a fixture that restores every process-wide setting.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.h"

namespace qz::digest::testing {

struct Settings {
  int64_t max_length = kMaxDigestLengthCap;
  std::vector<std::string> prefixes;
  std::vector<std::string> stopwords;
  std::vector<std::string> ignored;
  std::string delimiters = "= ";
};

inline void Install(const Settings& s) {
  SetMaxDigestLength(s.max_length);
  SetCollapsibleIdPrefix(s.prefixes);
  SetStopwords(s.stopwords);
  SetBlacklistedTags(s.ignored);
  ASSERT_TRUE(SetTagDelimiters(s.delimiters).ok());
}

class DigestSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { Install(Settings{}); }
};

// Digest of an owned copy; the result's digest text is copied out.
struct Owned {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
  std::string comments;
  bool truncated = false;
};

inline Owned DigestCopy(std::string text, uint32_t flags,
                        const std::vector<std::string>& delimiters = {}) {
  const size_t before = text.size();
  DigestResult r = Digest(text, flags, delimiters);
  EXPECT_LE(r.digest.size(), before);
  EXPECT_EQ(static_cast<const void*>(r.digest.data()), static_cast<const void*>(text.data()));
  return Owned{std::string(r.Text()), r.verb, r.tags, r.comments, r.truncated};
}

// The digest by the CQL loop, checked against the general dispatch, which must agree.
inline std::string DigestByBothLoops(const std::string& text, uint32_t flags) {
  const Owned fast = DigestCopy(text, flags);
  detail::UseGeneralLoop(true);
  const Owned general = DigestCopy(text, flags);
  detail::UseGeneralLoop(false);
  EXPECT_EQ(fast.digest, general.digest) << ::testing::PrintToString(text);
  EXPECT_EQ(fast.tags, general.tags) << ::testing::PrintToString(text);
  return fast.digest;
}

// Whether s is valid UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
inline bool IsValidUtf8(std::string_view s) {
  size_t k = 0;
  while (k < s.size()) {
    const auto c = static_cast<uint8_t>(s[k]);
    size_t len = 1;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      k++;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - k < len) return false;
    for (size_t x = 1; x < len; ++x) {
      const auto d = static_cast<uint8_t>(s[k + x]);
      if (d < (x == 1 ? lo : 0x80) || d > (x == 1 ? hi : 0xBF)) return false;
    }
    k += len;
  }
  return true;
}

inline std::string TagsText(const std::vector<Tag>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += " ";
    out += t.Name + "=" + t.Value;
  }
  return out;
}

}  // namespace qz::digest::testing
