// DigestInto reuses the result it is given: the same results as Digest whatever the result held
// before, and no allocation per call once the result is warm.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/alloc_counter.h"
#include "digest/cstar.h"
#include "digest/digest.h"

namespace qz::digest {
namespace {

std::vector<std::string> Corpus() {
  std::ifstream in(QZ_SOURCE_DIR "/tests/digest/data/corpus.cql");
  std::vector<std::string> statements;
  for (std::string line; std::getline(in, line);) statements.push_back(line);
  return statements;
}

constexpr uint32_t kFlagSets[] = {
    0,
    kDigestTagNames | kCollectComments,
    kDigestTagValues | kTruncateMultiStmt,
};

TEST(DigestInto, SameResultsAsDigestWhateverTheResultHeld) {
  SetMaxDigestLength(kMaxDigestLengthCap);
  std::vector<std::string> corpus = Corpus();
  ASSERT_EQ(corpus.size(), 400u);
  // A tagged, commented text first, then texts with none of them, so that leftovers would show.
  std::vector<std::string> texts{"SELECT a FROM t /* app=x user=y */ /* route=z */"};
  texts.insert(texts.end(), corpus.begin(), corpus.end());
  texts.push_back("SELECT b FROM t");
  texts.push_back("");
  DigestResult reused;
  for (const uint32_t flags : kFlagSets) {
    for (const auto& text : texts) {
      std::string a = text, b = text;
      const DigestResult fresh = cstar::CustomDigest(a, flags);
      cstar::CustomDigestInto(b, flags, reused);
      const std::string where = text + " flags " + std::to_string(flags);
      ASSERT_EQ(fresh.Text(), reused.Text()) << where;
      ASSERT_EQ(static_cast<const void*>(reused.digest.data()), static_cast<const void*>(b.data()));
      ASSERT_EQ(fresh.verb, reused.verb) << where;
      ASSERT_EQ(fresh.tags, reused.tags) << where;
      ASSERT_EQ(fresh.comments, reused.comments) << where;
      ASSERT_EQ(fresh.truncated, reused.truncated) << where;
    }
  }
}

TEST(DigestInto, WarmResultAllocatesNothing) {
  {
    testing::alloc::Reset();
    testing::alloc::Start();
    auto probe = std::make_unique<std::string>(100, 'x');  // the counter sees allocations
    testing::alloc::Stop();
    ASSERT_EQ(testing::alloc::Count(), 2u);
  }
  SetMaxDigestLength(kMaxDigestLengthCap);
  std::vector<std::string> texts = Corpus();
  // A batch of many groups, longer than the group positions kept in place.
  std::string batch = "BEGIN BATCH";
  for (int k = 0; k < 30; ++k) {
    batch += " INSERT INTO ks.t (a, b) VALUES (" + std::to_string(k) + ", 'x') /* app=batch */;";
    batch += " UPDATE ks.t SET c = (" + std::to_string(k) + ") WHERE a IN (1, 2);";
  }
  texts.push_back(batch + " APPLY BATCH");
  size_t tagged = 0;
  std::string work;
  work.reserve(4096);
  for (const uint32_t flags : kFlagSets) {
    DigestResult r;
    for (const auto& text : texts) {  // warm
      work.assign(text);
      cstar::CustomDigestInto(work, flags, r);
    }
    testing::alloc::Reset();
    for (const auto& text : texts) {
      work.assign(text);
      testing::alloc::Start();
      cstar::CustomDigestInto(work, flags, r);
      testing::alloc::Stop();
      tagged += r.tags.empty() ? 0 : 1;
    }
    EXPECT_EQ(testing::alloc::Count(), 0u) << "flags " << flags;
  }
  EXPECT_GT(tagged, 100u);  // the corpus exercises the tag list
}

}  // namespace
}  // namespace qz::digest
