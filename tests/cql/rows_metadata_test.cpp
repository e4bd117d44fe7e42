// Rows results of the common shape (a global table spec, simple column types) and their
// neighbours: every cut of the body, lying lengths and other shapes give what the full reader
// gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cql/processors.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::Body;
using cqltest::Bytes;

// The defaults describe a refused body, so an empty initializer is enough to report one.
struct Read {
  bool ok = false;
  uint64_t rows = 0;
  std::string db;
};

// Reduces the outcome to plain values while r still owns the message. The frame only views the
// caller's bytes, which must outlive the call. A null message and one of another class both count
// as refused.
Read Rows(const Bytes& body) {
  cassaFrame f;
  f.body = ByteView(body);
  f.version = 4;
  f.stream = 3;
  auto r = procResult(f);
  if (!r) return {};
  const auto* res = dynamic_cast<const dtResult*>(r.get());
  if (!res) return {};
  return {true, res->rowCount, res->db};
}

// Kind Rows, flags, column count, then the rest as given.
Body RowsHead(int32_t flags, int32_t columns) {
  Body b;
  b.Int(2).Int(flags).Int(columns);
  return b;
}

// Only the outcome can be seen here, not which reader produced it, so rows marked for the full
// reader prove equal results and not the route taken.
TEST(CommonRows, ShapesAndFallBacks) {
  struct Case {
    const char* name;
    Bytes body;
    std::optional<Read> want;  // none: refused
  };
  // Flags 3 is 1 + 2, which puts the paging state before the table spec. With flags 0 the keyspace
  // belongs to the column, so db stays empty even though the name is there. An empty global
  // keyspace is accepted all the same. The huge column count has one real column behind it and
  // must fail when the body runs out, not be believed.
  const std::vector<Case> cases = {
      {"one varchar column", RowsHead(1, 1).String("bench").String("users").String("v").Short(0x0D).Int(1).BytesV("x"),
       Read{true, 1, "bench"}},
      {"three simple columns", RowsHead(1, 3).String("ks").String("t").String("a").Short(0x09).String("b").Short(0x14)
                                   .String("c").Short(0x01).Int(7),
       Read{true, 7, "ks"}},
      {"empty keyspace name", RowsHead(1, 1).String("").String("t").String("v").Short(0x0D).Int(0), Read{true, 0, ""}},
      {"list column: full reader", RowsHead(1, 2).String("ks2").String("t").String("a").Short(0x20).Short(0x0D)
                                       .String("b").Short(0x0D).Int(4),
       Read{true, 4, "ks2"}},
      {"per-column spec: full reader", RowsHead(0, 1).String("ks").String("t").String("v").Short(0x0D).Int(2),
       Read{true, 2, ""}},
      {"paging state: full reader", RowsHead(3, 1).BytesV("pg").String("ks3").String("t").String("v").Short(0x0D).Int(5),
       Read{true, 5, "ks3"}},
      {"type 0x000A is not simple", RowsHead(1, 1).String("ks").String("t").String("v").Short(0x0A).Int(1),
       std::nullopt},
      {"unsupported type", RowsHead(1, 1).String("ks").String("t").String("v").Short(0x30).Int(1), std::nullopt},
      {"no columns", RowsHead(1, 0).String("ks").String("t").Int(1), std::nullopt},
      {"negative column count", RowsHead(1, -1).String("ks").String("t").Int(1), std::nullopt},
      {"column count past the body", RowsHead(1, 0x7FFFFFFF).String("ks").String("t").String("v").Short(0x0D).Int(1),
       std::nullopt},
      {"keyspace length past the body", RowsHead(1, 1).Short(0xFFFF).Raw("ks"), std::nullopt},
      {"column name length past the body", RowsHead(1, 1).String("ks").String("t").Short(0x8000).Raw("v"),
       std::nullopt},
      {"negative rows", RowsHead(1, 1).String("ks").String("t").String("v").Short(0x0D).Int(-1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read got = Rows(c.body);
    // Acceptance is compared first, because a refused body has no row count or keyspace worth
    // checking.
    ASSERT_EQ(got.ok, c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(got.rows, c.want->rows);
    EXPECT_EQ(got.db, c.want->db);
  }
}

TEST(CommonRows, EveryCutIsRefusedUntilTheRowCount) {
  const Bytes whole =
      RowsHead(1, 2).String("bench").String("users").String("id").Short(0x09).String("v").Short(0x0D).Int(1).BytesV("x");
  // Each name costs 2 + its length, so "bench" and "users" take 7 each; the sum is 41. The whole
  // body is 46 bytes, the last 5 being the row's single value.
  const size_t countEnd = 4 + 4 + 4 + 7 + 7 + 4 + 2 + 3 + 2 + 4;  // kind .. row count
  // The bound includes the full size, so the uncut body is tried too.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Read got = Rows(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    // From 41 bytes on the result is accepted even if the row's value is cut, as rows after the
    // count are not needed. Any shorter cut must be refused, wherever in a name, type or number it
    // falls.
    ASSERT_EQ(got.ok, cut >= countEnd);
    if (got.ok) {
      EXPECT_EQ(got.rows, 1u);
      EXPECT_EQ(got.db, "bench");
    }
  }
}

}  // namespace
}  // namespace qz::cstar
