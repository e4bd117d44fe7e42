// Quoted text in CQL: a backslash is an ordinary byte, so a quote ends a literal unless it is
// doubled; other dialects keep backslash escapes. Each case goes through the CQL token loop and
// the general dispatch, which must give the same digest.
#include <gtest/gtest.h>

#include <string>

#include "digest/digest.h"
#include "digest_fixture.h"

namespace qz::digest {
namespace {

using testing::DigestCopy;

class CqlQuotes : public testing::DigestSettingsTest {
 protected:
  void TearDown() override {
    detail::UseGeneralLoop(false);
    testing::DigestSettingsTest::TearDown();
  }
};

struct Case {
  std::string text;
  uint32_t flags;
  std::string digest;
};

// The digest by the CQL loop, checked against the general dispatch.
std::string DigestBoth(const std::string& text, uint32_t flags) {
  const std::string fast = DigestCopy(text, flags).digest;
  detail::UseGeneralLoop(true);
  const std::string general = DigestCopy(text, flags).digest;
  detail::UseGeneralLoop(false);
  EXPECT_EQ(fast, general) << text;
  return fast;
}

TEST_F(CqlQuotes, BackslashBeforeQuoteEndsTheLiteral) {
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = 'x\\' AND b = 'secret1'", kCstar,
       "select * from t where a=? and b=?"},
      {"SELECT * FROM t WHERE a IN ('p\\', 'secret4', 'q')", kCstar,
       "select * from t where a in (?)"},
      {"CREATE ROLE r1 WITH PASSWORD = 'a\\''hunter1' AND LOGIN = true", kCstar,
       "create role r? with password=? and login=?"},
      {"UPDATE t SET p = 'C:\\temp\\' WHERE k = 1", kCstar, "update t set p=? where k=?"},
      {"INSERT INTO t (k, p) VALUES (1, 'C:\\temp\\') IF NOT EXISTS", kCstar,
       "insert into t (k, p) values (?) if not exists"},
      {"SELECT * FROM t WHERE (a, b) IN (('x\\', 1), ('secret2', 2)) AND c = 3", kCstar,
       "select * from t where (a, b) in ((?, ?)) and c=?"},
      {"SELECT * FROM t WHERE a = x'0f\\' AND b = 'secret3'", kCstar,
       "select * from t where a=? and b=?"},
      // A long literal, past the sixteen-byte reads.
      {"SELECT * FROM t WHERE a = 'abcdefghijklmnopqrstuvwxyz\\' AND b = 'secret5'", kCstar,
       "select * from t where a=? and b=?"},
      // Doubled quotes and even backslash runs read as before.
      {"SELECT * FROM t WHERE a = 'it''s\\' AND b = 1", kCstar, "select * from t where a=? and b=?"},
      {"SELECT * FROM t WHERE a = 'x\\\\' AND b = 1", kCstar, "select * from t where a=? and b=?"},
      // Other dialects: an odd backslash run still escapes the quote.
      {"SELECT * FROM t WHERE a = 'x\\' AND b = 1", kMysql, "select * from t where a=?"},
      {"SELECT * FROM t WHERE a = 'x\\' AND b = 1", kPgsql, "select * from t where a=?"},
      {"SELECT * FROM t WHERE a = 'x\\' AND b = 1", 0, "select * from t where a=?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DigestBoth(c.text, c.flags), c.digest);
    // Also when the length limit cuts the text inside the literal that follows.
    SetMaxDigestLength(static_cast<int64_t>(c.text.size()) - 3);
    const std::string cut = DigestBoth(c.text, c.flags);
    SetMaxDigestLength(kMaxDigestLengthCap);
    if (c.flags & kCstar) {
      EXPECT_EQ(cut.find("secret"), std::string::npos) << cut;
      EXPECT_EQ(cut.find("hunter"), std::string::npos) << cut;
    }
  }
}

}  // namespace
}  // namespace qz::digest
