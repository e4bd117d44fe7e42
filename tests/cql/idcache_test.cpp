#include "cql/idcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/ident.h"

namespace qz::cstar {
namespace {

size_t SlotOf(const std::string& s) { return QueryIdCache::Hash(s) & (QueryIdCache::kSlots - 1); }

// Every answer is the MD5 id of the text, whether it comes from the table or not: repeats,
// texts sharing a slot in turn, an empty text, texts at and past the kept length, and more
// distinct texts than slots.
TEST(QueryIdCache, AlwaysTheTextsId) {
  QueryIdCache c;
  std::string a = "SELECT v FROM ks.t WHERE k = ?";
  std::string b;  // another text of a's slot
  for (int i = 0; b.empty(); ++i) {
    std::string t = "SELECT v FROM ks.t" + std::to_string(i) + " WHERE k = ?";
    if (SlotOf(t) == SlotOf(a)) b = t;
  }
  const std::string atLimit(QueryIdCache::kMaxText, 'x');
  const std::string pastLimit(QueryIdCache::kMaxText + 1, 'x');
  std::vector<std::string> texts = {a, a, b, a, b, b, "", "", atLimit, atLimit, pastLimit, pastLimit, a};
  for (int i = 0; i < 3 * int(QueryIdCache::kSlots); ++i) texts.push_back("INSERT INTO t (k) VALUES (" + std::to_string(i % 300) + ")");
  for (const auto& t : texts) {
    SCOPED_TRACE(t.substr(0, 40));
    EXPECT_EQ(c.Id(t), ident::IDFromString(t));
  }
  EXPECT_EQ(c.Hits() + c.Misses(), texts.size());
}

TEST(QueryIdCache, RepeatsAreHitsLongTextsNever) {
  QueryIdCache c;
  const std::string longText(QueryIdCache::kMaxText + 1, 'y');
  std::string other;  // a text of another slot than "SELECT * FROM a"
  for (char x = 'b'; other.empty(); ++x) {
    std::string t = std::string("SELECT * FROM ") + x;
    if (SlotOf(t) != SlotOf("SELECT * FROM a")) other = t;
  }
  struct Step {
    std::string text;
    uint64_t hits, misses;  // after the call
  };
  const std::vector<Step> steps = {
      {"SELECT * FROM a", 0, 1}, {"SELECT * FROM a", 1, 1}, {other, 1, 2},
      {"SELECT * FROM a", 2, 2}, {longText, 2, 3},          {longText, 2, 4},
  };
  for (const auto& s : steps) {
    (void)c.Id(s.text);
    EXPECT_EQ(c.Hits(), s.hits) << s.text.substr(0, 20);
    EXPECT_EQ(c.Misses(), s.misses) << s.text.substr(0, 20);
  }
}

}  // namespace
}  // namespace qz::cstar
