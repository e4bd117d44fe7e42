// Digest levels of the four protocols and the Redis command table.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "digest/digestlevel.h"
#include "digest/redis.h"

namespace qz::digestlevel {
namespace {

// Each CurrentLevel() pointer refers to state that outlives the test, so both levels are reset
// before the first check and again after the last. Otherwise a raised level would carry over into
// whatever runs next in the same process.
TEST(DigestLevels, MysqlAndPgsqlTwins) {
  auto* my = mysql::CurrentLevel();
  auto* pg = pgsql::CurrentLevel();
  my->Reset();
  pg->Reset();
  EXPECT_EQ(mysql::ExtraDigestFlags(), 0u);
  EXPECT_TRUE(my->Increase());
  EXPECT_EQ(mysql::ExtraDigestFlags(), 0x2a0u);
  EXPECT_EQ(pgsql::ExtraDigestFlags(), 0u);  // independent
  // There is a single step above the base. A refused Increase returns false and leaves both the
  // value and the flags as they were.
  EXPECT_FALSE(my->Increase());
  EXPECT_EQ(mysql::ExtraDigestFlags(), 0x2a0u);
  EXPECT_EQ(my->Value(), 1);
  my->Reset();
  EXPECT_EQ(mysql::ExtraDigestFlags(), 0u);
  EXPECT_EQ(my->Value(), 0);
  EXPECT_TRUE(pg->Increase());
  EXPECT_EQ(pgsql::ExtraDigestFlags(), 0x2a0u);
  EXPECT_EQ(mysql::ExtraDigestFlags(), 0u);
  pg->Reset();
}

TEST(DigestLevels, RedisFlags) {
  EXPECT_EQ(redis::CurrentLevel(), redis::CurrentLevel());
  auto* l = redis::CurrentLevel();
  // Unlike the other level tests, this one does not reset first, so it also checks that the flags
  // start out at 1.
  EXPECT_EQ(::qz::redis::CurrentFlags.load(), 1u);
  EXPECT_TRUE(l->Increase());
  // The step replaces the flags rather than adding to them: 1 becomes 4, not 5.
  EXPECT_EQ(::qz::redis::CurrentFlags.load(), 4u);
  EXPECT_FALSE(l->Increase());
  EXPECT_EQ(::qz::redis::CurrentFlags.load(), 4u);
  l->Reset();
  EXPECT_EQ(::qz::redis::CurrentFlags.load(), 1u);
  EXPECT_EQ(l->Value(), 0);
}

// The steps as (sort, strip) pairs are (2,2), (3,2) and (3,3), so sort rises one step before
// strip.
TEST(DigestLevels, MongoLadder) {
  auto* l = mongo::CurrentLevel();
  l->Reset();
  EXPECT_EQ(mongo::CurrentSort(), 2);
  EXPECT_EQ(mongo::CurrentStrip(), 2);
  EXPECT_TRUE(l->Increase());
  EXPECT_EQ(mongo::CurrentSort(), 3);
  EXPECT_EQ(mongo::CurrentStrip(), 2);
  EXPECT_TRUE(l->Increase());
  EXPECT_EQ(mongo::CurrentSort(), 3);
  EXPECT_EQ(mongo::CurrentStrip(), 3);
  EXPECT_EQ(l->Value(), 2);
  EXPECT_FALSE(l->Increase());
  EXPECT_EQ(l->Value(), 2);
  l->Reset();
  EXPECT_EQ(l->Value(), 0);
  EXPECT_EQ(mongo::CurrentSort(), 2);
  // No step is exactly (2,3). Step 2, which is (3,3), is the lowest that reaches both numbers.
  // Likewise (1,1) is already covered by step 0.
  l->SetLevels(2, 3);
  EXPECT_EQ(l->Value(), 2);
  l->SetLevels(1, 1);
  EXPECT_EQ(l->Value(), 0);
  // A pair no step covers stays at the top step, so a later Increase cannot run off the table.
  l->SetLevels(9, 9);
  EXPECT_EQ(l->Value(), 2);
  EXPECT_FALSE(l->Increase());
  l->Reset();
}

}  // namespace
}  // namespace qz::digestlevel

namespace qz::redis {
namespace {

TEST(RedisCommandTable, Shape) {
  const auto& t = CommandTable();
  EXPECT_EQ(t.size(), 154u);
  size_t with_sub = 0, sub_entries = 0, unbounded = 0;
  uint32_t max_bounded = 0, max_min = 0;
  std::set<std::string> max_bounded_names;
  for (const auto& [name, c] : t) {
    // Keys must be lower case because lookups are exact: a key with a capital would be missed by
    // callers that pass names through LowerCase first.
    EXPECT_EQ(LowerCase(name), name);
    if (c.subCmd) {
      with_sub++;
      sub_entries += c.subCmd->size();
      for (const auto& [s, v] : *c.subCmd) EXPECT_EQ(v, 1) << name << " " << s;
    }
    if (c.maxArgs == kUnbounded) {
      unbounded++;
    } else {
      EXPECT_LE(c.minArgs, c.maxArgs) << name;
      // A larger limit empties the set, and the equality check below then adds the new holder
      // along with later ties. After a 5, the first 7 clears the names and each further 7 joins
      // it.
      if (c.maxArgs > max_bounded) {
        max_bounded = c.maxArgs;
        max_bounded_names.clear();
      }
      if (c.maxArgs == max_bounded) max_bounded_names.insert(name);
    }
    max_min = std::max(max_min, c.minArgs);
    if (c.digest) {
      const auto& d = *c.digest;
      // ASSERT rather than EXPECT, because d[0] is read next and an empty list has no such
      // element.
      ASSERT_FALSE(d.empty()) << name;
      // A lone -1, as "get" has, is a special form exempt from the 0 to 5 range.
      if (d.size() == 1 && d[0] == -1) continue;
      EXPECT_LE(d.size(), 4u) << name;
      for (size_t k = 0; k < d.size(); ++k) {
        EXPECT_GE(d[k], 0);
        EXPECT_LE(d[k], 5);
        // Strictly ascending order also rules out duplicates, as in {0, 1, 3, 5} for "hmset".
        if (k > 0) {
          EXPECT_LT(d[k - 1], d[k]) << name;
        }
      }
    }
  }
  // These totals pin the whole table, so adding or removing a command means updating the ones it
  // affects.
  EXPECT_EQ(with_sub, 8u);
  EXPECT_EQ(sub_entries, 26u);
  EXPECT_EQ(unbounded, 41u);
  EXPECT_EQ(max_bounded, 7u);
  EXPECT_EQ(max_bounded_names, (std::set<std::string>{"migrate", "zrangebyscore", "zrevrangebyscore"}));
  EXPECT_EQ(max_min, 5u);
  EXPECT_EQ(t.count("GET"), 0u);
}

TEST(RedisCommandTable, Entries) {
  const auto& t = CommandTable();
  const auto& command = t.at("command");
  ASSERT_TRUE(command.subCmd);
  EXPECT_EQ(*command.subCmd, (SubcmdType{{"count", 1}, {"getkeys", 1}, {"info", 1}, {"", 1}}));
  EXPECT_EQ(command.maxArgs, kUnbounded);
  EXPECT_FALSE(command.digest);
  const auto& cluster = t.at("cluster");
  EXPECT_EQ(*cluster.subCmd, (SubcmdType{{"slots", 1}}));
  EXPECT_EQ(cluster.minArgs, 0u);
  EXPECT_EQ(cluster.maxArgs, 0u);
  const auto& hmset = t.at("hmset");
  EXPECT_EQ(hmset.minArgs, 3u);
  EXPECT_EQ(hmset.maxArgs, kUnbounded);
  EXPECT_EQ(*hmset.digest, (std::vector<int64_t>{0, 1, 3, 5}));
  const auto& set = t.at("set");
  EXPECT_EQ(set.minArgs, 2u);
  EXPECT_EQ(set.maxArgs, 5u);
  EXPECT_EQ(*set.digest, (std::vector<int64_t>{0, 2, 4}));
  EXPECT_EQ(*t.at("get").digest, (std::vector<int64_t>{-1}));
  EXPECT_EQ(*t.at("object").subCmd, (SubcmdType{{"encoding", 1}, {"idletime", 1}, {"refcount", 1}}));
  EXPECT_FALSE(t.at("eval").digest);
}

TEST(RedisCommandTable, LowerCaser) {
  EXPECT_EQ(LowerCase("HGETALL"), "hgetall");
  // Only ASCII letters change. The two bytes of the UTF-8 capital É pass through untouched, as do
  // the digit and underscore.
  EXPECT_EQ(LowerCase("Z_Add9\xC3\x89"), "z_add9\xC3\x89");
  EXPECT_EQ(CommandTable().count(LowerCase("ZRangeByScore")), 1u);
}

}  // namespace
}  // namespace qz::redis
