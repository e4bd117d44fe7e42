/*
 * Feeds hand-laid bytes to BodyReader and to readStringList, readStringMap and readValue, and
 * checks the values, the distance moved and the error texts. BodyReader keeps a cursor, so its
 * calls must follow the order in which Body laid the fields down, and a failed read must leave the
 * cursor where it was. The other readers take the bytes directly and report what they consumed in
 * used.
 */
#include <gtest/gtest.h>

#include "cql/primitives.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::Body;
using cqltest::Bytes;

TEST(BodyReader, ShortReadsFailWithEOFAndStay) {
  // The length 3 can be read but has two bytes after it, so String must step back over it. As a
  // 4-byte length the same bytes are 0x00036162 = 221538, which fails LongString and Bytes; Long
  // needs 8 bytes.
  const Bytes b = {0x00, 0x03, 'a', 'b'};
  struct Case {
    const char* name;
    std::function<bool(BodyReader&)> read;  // true when the read succeeded
  };
  const std::vector<Case> cases = {
      {"string longer than body", [](BodyReader& r) { return r.String().ok(); }},
      {"long", [](BodyReader& r) { return r.Long().ok(); }},
      {"long string longer than body", [](BodyReader& r) { return r.LongString().ok(); }},
      {"bytes", [](BodyReader& r) { return r.Bytes().ok(); }},
      {"raw 5", [](BodyReader& r) { return r.Raw(5).ok(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyReader r(b);
    EXPECT_FALSE(c.read(r));
    EXPECT_EQ(r.Pos(), 0u);
  }
  BodyReader r(b);
  auto e = r.String();
  EXPECT_EQ(e.error().Text(), "EOF");
  const Bytes three = {1, 2, 3};
  BodyReader r3(three);
  EXPECT_FALSE(r3.Int().ok());
  EXPECT_EQ(r3.Pos(), 0u);
}

TEST(BodyReader, NotationsInSequence) {
  const Bytes b = Body()
                      .Byte(7)
                      .Short(0xFFFE)
                      .Int(-5)
                      .Long(1234567890123LL)
                      .String("")
                      .LongString("long")
                      .Int(-1)  // null [bytes]
                      .BytesV("xy")
                      .Short(10)
                      .Short(11)
                      .bytes();
  BodyReader r(b);
  EXPECT_EQ(*r.Byte(), 7);
  EXPECT_EQ(*r.Short(), 0xFFFE);
  EXPECT_EQ(*r.Int(), -5);
  EXPECT_EQ(*r.Long(), 1234567890123LL);
  EXPECT_TRUE(r.String()->empty());
  EXPECT_EQ(AsText(*r.LongString()), "long");
  EXPECT_TRUE(r.Bytes()->null);
  EXPECT_EQ(AsText(r.Bytes()->data), "xy");
  EXPECT_EQ(*r.Consistency(), 10);
  // Consistency refuses 11 for its value, not for lack of bytes. The two bytes stay unread, which
  // is why the reader is not at its end afterwards.
  const size_t before = r.Pos();
  auto bad = r.Consistency();
  EXPECT_EQ(bad.error().Text(), "invalid payload");
  EXPECT_EQ(r.Pos(), before);
  EXPECT_FALSE(r.AtEnd());

  // A negative [long string] length is EOF, not a null.
  const Bytes neg = Body().Int(-1).bytes();
  BodyReader n(neg);
  EXPECT_EQ(n.LongString().error().Text(), "EOF");
  // A [string] of 0xFFFF bytes is a length, not a marker.
  Bytes big = Body().Short(0xFFFF).bytes();
  big.resize(2 + 0xFFFF, 'q');
  BodyReader g(big);
  EXPECT_EQ(g.String()->size(), 0xFFFFu);
}

TEST(Readers, StringListMapAndValue) {
  const Bytes list = Body().StringList({"a", "bc", ""}).Byte(9).bytes();
  auto l = readStringList(list);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->items.size(), 3u);
  EXPECT_EQ(AsText(l->items[1]), "bc");
  // 2 for the count, then 2 + 1, 2 + 2 and 2 + 0 for the strings; the byte 9 after the list is not
  // counted.
  EXPECT_EQ(l->used, 2u + 3 + 4 + 2);
  EXPECT_FALSE(readStringList(Body().Short(2).String("a").bytes()).ok());

  const Bytes map = Body().Short(2).String("k").String("one").String("k").String("two").bytes();
  auto m = readStringMap(map);
  ASSERT_TRUE(m.ok());
  // A repeated key keeps the later value, while used still covers both entries: 2 + 3 + 5 + 3 + 5
  // = 18.
  EXPECT_EQ(m->items.size(), 1u);
  EXPECT_EQ(m->items.at("k"), "two");
  EXPECT_EQ(m->used, map.size());
  EXPECT_FALSE(readStringMap(Body().Short(1).String("k").bytes()).ok());

  struct Case {
    int32_t len;
    std::string err;
    valueType kind;
    size_t used;
  };
  // Two data bytes follow each length, so 2 uses 4 + 2 = 6 and 3 runs out. For -1 and -2 used
  // stays 4, leaving those bytes to the next field. Length 0 is an ordinary empty value, not a
  // null.
  const std::vector<Case> cases = {
      {-1, "", valueNull, 4}, {-2, "", valueNotSet, 4}, {-3, "invalid payload", valueNormal, 0},
      {2, "", valueNormal, 6}, {3, "EOF", valueNormal, 0}, {0, "", valueNormal, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const Bytes v = Body().Int(c.len).Raw("zz").bytes();
    auto r = readValue(v);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->used, c.used);
  }
  EXPECT_EQ(readValue(Bytes{0, 0}).error().Text(), "EOF");
}

}  // namespace
}  // namespace qz::cstar
