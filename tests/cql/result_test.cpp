/*
 * Runs procResult, procError and readRowValueTypeOption on bodies built by hand and checks the
 * fields they extract and the bodies they refuse. The two processors answer a malformed body with
 * a null message, whereas the type reader returns an error with a text. Rows and Prepared bodies
 * contain column types, so a type refused on its own also fails the whole result.
 */
#include <gtest/gtest.h>

#include "cql/processors.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::Body;
using cqltest::Bytes;

// Null stands for a refused body and for a message of another class alike. The body bytes live no
// longer than this call, so whatever a test reads from the result must not point into them.
std::unique_ptr<dtResult> Result(const Bytes& body, uint8_t version = 4, uint32_t warnings = 0) {
  cassaFrame f;
  auto data = std::make_shared<std::vector<uint8_t>>(body);
  f.body = ByteView(*data);
  f.version = version;
  f.warnings = warnings;
  f.ts = cqltest::T(42);
  f.stream = 7;
  auto r = procResult(f);
  return std::unique_ptr<dtResult>(dynamic_cast<dtResult*>(r.release()));
}

TEST(ProcResult, KindsAndRows) {
  // Kinds 0 and 6 lie just outside the accepted 1 to 5, and three bytes are too few for the kind
  // itself.
  EXPECT_EQ(Result(Body().Int(0).bytes()), nullptr);
  EXPECT_EQ(Result(Body().Int(6).bytes()), nullptr);
  EXPECT_EQ(Result(Bytes{0, 0, 1}), nullptr);
  // These two kinds carry no fields that are read, so trailing bytes do no harm here, unlike after
  // a set keyspace result.
  for (int kind : {1, 5}) {
    auto r = Result(Body().Int(kind).Raw("ignored").bytes(), 4, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, kind);
    EXPECT_EQ(r->ts, cqltest::T(42));
    EXPECT_EQ(r->warnings, 3u);
    EXPECT_TRUE(r->db.empty());
  }
  const std::string ks = "ks1";
  auto rows = Result(cqltest::RowsResult(3, &ks));
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->rowCount, 3u);
  EXPECT_EQ(rows->db, "ks1");
  auto perColumn = Result(cqltest::RowsResult(2, nullptr));
  ASSERT_NE(perColumn, nullptr);
  EXPECT_EQ(perColumn->rowCount, 2u);
  EXPECT_TRUE(perColumn->db.empty()) << "a per-column keyspace never sets db";

  struct Case {
    const char* name;
    Bytes body;
    bool ok;
    uint64_t rows;
  };
  // After the kind 2 come flags, column count, paging state if flagged, metadata and row count.
  // Flag 1 puts one table spec before the columns, 2 adds a paging state and 4 leaves the metadata
  // out. Flags 6 is thus 2 + 4: three columns, a null paging state of length -1, then directly the
  // row count 5.
  const std::vector<Case> cases = {
      {"flags 0x0008", Body().Int(2).Int(8).Int(1).String("c").Short(9).Int(1).bytes(), false, 0},
      {"no columns", Body().Int(2).Int(0).Int(0).Int(1).bytes(), false, 0},
      {"negative rows", Body().Int(2).Int(4).Int(1).Int(-1).bytes(), false, 0},
      {"paging state null, no metadata", Body().Int(2).Int(6).Int(3).Int(-1).Int(5).bytes(), true, 5},
      {"paging state cut", Body().Int(2).Int(6).Int(3).Int(10).Raw("abc").bytes(), false, 0},
      {"rows count missing", Body().Int(2).Int(4).Int(3).bytes(), false, 0},
      {"column type unsupported", Body().Int(2).Int(1).Int(1).String("k").String("t").String("c").Short(0x30).Int(0).bytes(),
       false, 0},
      {"global spec cut", Body().Int(2).Int(1).Int(1).String("k").bytes(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Result(c.body);
    EXPECT_EQ(r != nullptr, c.ok);
    if (r) {
      EXPECT_EQ(r->rowCount, c.rows);
    }
  }
}

TEST(ProcResult, SetKeyspaceAndPrepared) {
  auto ks = Result(cqltest::SetKeyspaceResult("shop"));
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(ks->kind, resultSetKeyspace);
  EXPECT_EQ(ks->db, "shop");
  // The keyspace name must end the body exactly; one byte more refuses it.
  Bytes extra = cqltest::SetKeyspaceResult("shop");
  extra.push_back(0);
  EXPECT_EQ(Result(extra), nullptr);
  EXPECT_EQ(Result(Body().Int(3).Short(5).Raw("ab").bytes()), nullptr);

  // v4 Prepared: id, flags (global spec), 2 columns, pk_count 2 with two indexes, spec, columns.
  const Bytes v4 = Body()
                       .Int(4)
                       .String("\x01\x02")
                       .Int(1)
                       .Int(2)
                       .Int(2)
                       .Short(0)
                       .Short(1)
                       .String("pks")
                       .String("t")
                       .String("a")
                       .Short(0x0009)
                       .String("b")
                       .Short(0x0020)
                       .Short(0x000D)
                       .Raw("result metadata is not read")
                       .bytes();
  auto p4 = Result(v4, 4);
  ASSERT_NE(p4, nullptr);
  EXPECT_EQ(p4->prepareID, "\x01\x02");
  // The list's element type 0x000D is consumed but gets no entry of its own. If it were left
  // unread, it would be taken for the start of whatever follows.
  EXPECT_EQ(p4->fields, (std::vector<fieldType>{0x0009, 0x0020}));
  EXPECT_EQ(p4->db, "pks");
  // The same bytes as v3 have no pk list: pk_count is read as the keyspace length and fails.
  EXPECT_EQ(Result(v4, 3), nullptr);
  // In v3 the table spec follows the column count directly, with no pk_count between them, so the
  // version decides how the same bytes are split.
  const Bytes v3 = Body().Int(4).String("id").Int(1).Int(1).String("k").String("t").String("a").Short(0x000D).bytes();
  auto p3 = Result(v3, 3);
  ASSERT_NE(p3, nullptr);
  EXPECT_EQ(p3->fields, (std::vector<fieldType>{0x000D}));

  // A statement without bound columns is valid and gives an empty list, but an empty id is
  // refused.
  auto none = Result(Body().Int(4).String("id").Int(0).Int(0).Int(0).bytes(), 4);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->fields.empty());
  EXPECT_EQ(Result(Body().Int(4).String("").Int(0).Int(0).Int(0).bytes(), 4), nullptr);
  // An unsupported bound type fails the whole result.
  EXPECT_EQ(Result(Body().Int(4).String("id").Int(1).Int(1).Int(0).String("k").String("t").String("a").Short(0x30).bytes(), 4),
            nullptr);
}

TEST(TypeOption, LengthsAndIds) {
  struct Case {
    const char* name;
    Bytes b;
    std::string err;
    size_t len;
    fieldType id;
  };
  // length counts the bytes of the whole nested type and id names the outermost one:
  // tuple<int,set<uuid>> is 2 for the id, 2 for the count, 2 for int and 4 for the set, 10 in all.
  // Bytes after the type are not counted. Failing rows are compared by error text alone, so their
  // last two columns have no effect.
  const std::vector<Case> cases = {
      {"list<map<varchar,int>>", Body().Short(0x20).Short(0x21).Short(0x0D).Short(0x09).bytes(), "", 8, 0x20},
      {"empty tuple", Body().Short(0x31).Short(0).bytes(), "", 4, 0x31},
      {"tuple<int,set<uuid>>", Body().Short(0x31).Short(2).Short(0x09).Short(0x22).Short(0x0C).bytes(), "", 10, 0x31},
      {"custom with a 1-byte name", Body().Short(0).String("X").bytes(), "", 5, 0},
      {"tinyint", Body().Short(0x14).Raw("trailing").bytes(), "", 2, 0x14},
      {"0x000A", Body().Short(0x0A).bytes(), "unsupported colType a", 0, 0xFFFF},
      {"udt", Body().Short(0x30).bytes(), "unsupported colType 30", 0, 0xFFFF},
      {"0x0015", Body().Short(0x15).bytes(), "unsupported colType 15", 0, 0xFFFF},
      {"udt inside list", Body().Short(0x20).Short(0x30).bytes(), "unsupported colType 30", 0, 0xFFFF},
      {"map missing its value", Body().Short(0x21).Short(0x0D).bytes(), "EOF", 0, 0xFFFF},
      {"custom name cut", Body().Short(0).Short(4).Raw("ab").bytes(), "EOF", 0, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readRowValueTypeOption(c.b);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->length, c.len);
      EXPECT_EQ(r->id, c.id);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Hostile nesting depth fails instead of exhausting the stack.
  Body deep;
  for (int i = 0; i < 100000; ++i) deep.Short(0x20);
  // The innermost type is a plain int, which makes the chain complete: what fails it is its depth,
  // not a missing type.
  deep.Short(0x09);
  EXPECT_FALSE(readRowValueTypeOption(deep.bytes()).ok());
}

TEST(ProcError, CodesAndShortBodies) {
  auto err = [](const Bytes& body) {
    cassaFrame f;
    auto data = std::make_shared<std::vector<uint8_t>>(body);
    f.body = ByteView(*data);
    f.ts = cqltest::T(9);
    auto r = procError(f);
    return std::unique_ptr<dtError>(dynamic_cast<dtError*>(r.release()));
  };
  auto e = err(cqltest::ErrorBody(0x2200, "Invalid query"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x2200u);
  EXPECT_EQ(e->ts, cqltest::T(9));
  // The code alone is not enough: a missing message, a message cut short and a negative code each
  // refuse the body.
  EXPECT_EQ(err(Body().Int(0x2200).bytes()), nullptr);
  EXPECT_EQ(err(Body().Int(0x2200).Short(5).Raw("abc").bytes()), nullptr);
  EXPECT_EQ(err(Body().Int(-1).String("x").bytes()), nullptr);
  EXPECT_EQ(err(Bytes{0, 0}), nullptr);
}

}  // namespace
}  // namespace qz::cstar
