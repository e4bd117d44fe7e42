// Option bits, delimiters, the ignored-tag set (also under concurrent use) and the CQL entry.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "digest/cstar.h"
#include "digest/digest.h"
#include "digest/options.h"
#include "digest_fixture.h"

namespace qz::digest {
namespace {

using testing::DigestCopy;
using testing::TagsText;

// Exercises the settings that steer a digest, both through their own accessors and through the
// tags and text a digest then yields. Delimiters and ignored tags are process-wide, so the tests
// that change them use this fixture; the tests set them and do not undo every change themselves,
// and later ones parse "name=value" pairs that need the default delimiters back. Digests are
// written into the caller's buffer, which is why the tests that call Digest directly work on
// copies.
class DigestSettings : public testing::DigestSettingsTest {};

// Names come out in a fixed order, whatever order the bits are combined in, and bits without a
// name are left out silently: the 19 bits of 0x7ffff give 12 names.
TEST(DigestFlags, NamesInListingOrder) {
  struct {
    uint32_t bits;
    const char* text;
  } cases[] = {
      {0, ""},
      {kMysql | kCstar | kTruncateMultiStmt, "mysql | cstar | truncate_multi_stmt"},
      {kDigestTagNames, ""},
      {0x1 | kCollectComments | kNoLengthLimit | kStripWhereConditionsAlways |
           kStripWhereConditionsOnTruncate | kDigestTagValues,
       ""},
      {kStripInsertColumns | kStripSelectColumnsOnTruncate | kStripUpdateColumns,
       "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns"},
      {0x7ffff,
       "mysql | pgsql | cstar | ansi_quotes | strip_select_columns | "
       "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns | "
       "strip_update_columns_ontruncate | strip_select_tables_always | "
       "strip_select_tables_ontruncate | truncate_multi_stmt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SqlDigestFlags(c.bits).String(), c.text) << c.bits;
}

TEST_F(DigestSettings, DelimitersSetPadsAndRejectsLongText) {
  DelimitersFlag d;
  EXPECT_EQ(d.String(), "= ");
  ASSERT_TRUE(d.Set("=").ok());
  EXPECT_EQ(d.String(), "= ");
  ASSERT_TRUE(d.Set(":").ok());
  EXPECT_EQ(d.String(), ": ");
  ASSERT_TRUE(d.Set("").ok());
  // An empty setting pads to two blanks; it does not bring back the default "= ".
  EXPECT_EQ(d.String(), "  ");
  ASSERT_TRUE(d.Set("=,").ok());
  EXPECT_EQ(d.String(), "=,");
  core::Status s = d.Set("=,;");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "too many delimiters provided");
  EXPECT_EQ(d.String(), "=,");  // unchanged
  EXPECT_EQ(d.NameDelimiter(), '=');
  EXPECT_EQ(d.PairDelimiter(), ',');
  // The process-wide value drives Digest.
  ASSERT_TRUE(SetTagDelimiters(":;").ok());
  // TagsText prints "=" and a blank whatever delimiters were parsed, so the expected text does not
  // show ":;".
  EXPECT_EQ(TagsText(DigestCopy("/* a:1;b:2 */", kCstar).tags), "a=1 b=2");
  EXPECT_FALSE(SetTagDelimiters("abc").ok());
  EXPECT_EQ(TagDelimitersText(), ":;");
}

TEST_F(DigestSettings, IgnoredTagSet) {
  SetBlacklistedTags({"user", "", "uuid"});
  EXPECT_TRUE(IsBlacklistedTag("user"));
  EXPECT_TRUE(IsBlacklistedTag("uuid"));
  EXPECT_FALSE(IsBlacklistedTag(""));
  AddBlacklistedTag("");
  EXPECT_FALSE(IsBlacklistedTag(""));
  AddBlacklistedTag("app");
  EXPECT_EQ(TagsText(DigestCopy("/* user=a app=b uuid=c x=d */", kCstar).tags), "x=d");
  // Names are compared in their digested form.
  EXPECT_EQ(TagsText(DigestCopy("/* USER=a App=b X=d */", kCstar).tags), "x=d");
  // Set replaces the whole set, so "app", which was added separately, is let through again as
  // well.
  SetBlacklistedTags({});
  EXPECT_EQ(TagsText(DigestCopy("/* user=a app=b */", kCstar).tags), "user=a app=b");
}

// Digesting threads read the set while another thread adds names: no race, and once a name is
// added no later digest yields it.
TEST_F(DigestSettings, IgnoredTagSetUnderConcurrentUse) {
  std::string text = "select 1 /*";
  constexpr int kNames = 40;
  for (int k = 0; k < kNames; ++k) text += " t" + std::to_string(k) + "=v";
  text += " */";
  // Count of names already in the set. It is raised after each add, so a reader that sees 5 knows
  // that t0 to t4 are in.
  std::atomic<int> added{0};
  std::atomic<bool> stale{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int it = 0; it < 400; ++it) {
        // Must be read before the digest starts: a name added while the digest runs may still show
        // up in its tags, and a later read would report that as stale.
        const int before = added.load();
        // Each reader digests its own copy, since Digest writes into its input and a shared string
        // would be a data race.
        std::string copy = text;
        DigestResult res = Digest(copy, kCstar);
        for (const auto& t : res.tags) {
          // Drops the leading "t", so "t17" gives 17.
          const int k = std::stoi(t.Name.substr(1));
          if (k < before) stale = true;  // added before this digest began
        }
      }
    });
  }
  std::thread adder([&] {
    for (int k = 0; k < kNames; ++k) {
      AddBlacklistedTag("t" + std::to_string(k));
      added.store(k + 1);
      std::this_thread::yield();
    }
  });
  adder.join();
  // The threads hold references to locals of this test, so all must be joined before it returns.
  for (auto& t : readers) t.join();
  EXPECT_FALSE(stale.load());
  EXPECT_TRUE(DigestCopy(text, kCstar).tags.empty());
}

TEST_F(DigestSettings, CustomDigestAddsTheCqlDialect) {
  // "//" comments and UUID literals belong to the CQL dialect only.
  const std::string text = "SELECT * FROM t WHERE id = a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11 // c";
  std::string a = text;
  DigestResult r = cstar::CustomDigest(a, kDigestTagNames);
  EXPECT_EQ(r.Text(), "select * from t where id=?");
  EXPECT_EQ(r.verb, "select");
  std::string b = text;
  // Without the dialect each hyphen-separated group of the UUID becomes its own "?", and the "//"
  // text stays in the digest.
  EXPECT_EQ(Digest(b, 0).Text(), "select * from t where id=?-?-?-?-? // c");
  // The span form digests in place too.
  std::vector<uint8_t> bytes(text.begin(), text.end());
  DigestResult s = cstar::CustomDigest(std::span<uint8_t>(bytes), 0);
  // The result points into bytes, so the buffer must outlive it.
  EXPECT_EQ(s.digest.data(), bytes.data());
  EXPECT_EQ(s.Text(), "select * from t where id=?");
}

}  // namespace
}  // namespace qz::digest
