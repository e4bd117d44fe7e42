// Shared helpers of the digester tests: a fixture that restores every process-wide setting.
#pragma once

#include <gtest/gtest.h>

#include <string>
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

inline std::string TagsText(const std::vector<Tag>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += " ";
    out += t.Name + "=" + t.Value;
  }
  return out;
}

}  // namespace qz::digest::testing
