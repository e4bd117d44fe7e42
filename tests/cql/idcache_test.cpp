#include "cql/idcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/ident.h"

namespace qz::cstar {
namespace {

size_t SlotOf(const std::string& s) { return QueryIdCache::Hash(s) & (QueryIdCache::kSlots - 1); }
size_t SetOf(const std::string& s) { return QueryIdCache::Hash(s) & (QueryIdCache::kSets - 1); }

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

// Two texts of one slot used in turn both stay (a connection cycling through statement shapes
// whose digests share a slot paid an MD5 for each); a third text of the set replaces the one
// used less recently.
TEST(QueryIdCache, TextsOfOneSetInTurnStay) {
  QueryIdCache c;
  const std::string a = "delete from bench.kv where k=?";
  std::vector<std::string> same;  // b and c: texts of a's slot, so of its set too
  for (int i = 0; same.size() < 2; ++i) {
    std::string t = "select v from ks.t" + std::to_string(i) + " where k=?";
    if (SlotOf(t) == SlotOf(a)) same.push_back(t);
  }
  const std::string& b = same[0];
  const std::string& d = same[1];
  ASSERT_EQ(SetOf(b), SetOf(a));
  struct Step {
    const std::string* text;
    bool hit;
  };
  const std::vector<Step> steps = {{&a, false}, {&b, false}, {&a, true}, {&b, true}, {&a, true},
                                   {&d, false}, {&a, true},  {&b, false}, {&a, true}, {&d, false}};
  uint64_t hits = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.Id(*steps[i].text), ident::IDFromString(*steps[i].text));
    hits += steps[i].hit;
    EXPECT_EQ(c.Hits(), hits);
    EXPECT_EQ(c.Misses(), i + 1 - hits);
  }
}

}  // namespace
}  // namespace qz::cstar
