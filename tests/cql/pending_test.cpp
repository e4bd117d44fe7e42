#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "cql/settings.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::Conn;
using cqltest::Frame;
using cqltest::T;

// An entry that only carries a mark.
class Marked final : public pendingState {
 public:
  explicit Marked(int m) : mark(m) {}
  int mark;
  void getQueryEvents(const CassaConnectionState&, std::vector<query::EventPtr>&) override {}
  procResponseAction processResponse(const response*, CassaConnectionState&) override { return actionSendEvents; }
};

using Reference = std::unordered_map<uint16_t, int>;

std::vector<uint16_t> Order(const Reference& m) {
  std::vector<uint16_t> ids;
  for (const auto& [id, mark] : m) ids.push_back(id);
  return ids;
}

std::vector<uint16_t> Order(const PendingMap& m) {
  std::vector<uint16_t> ids;
  for (const auto& [id, p] : m) {
    ids.push_back(id);
    EXPECT_EQ(static_cast<const Marked&>(*p).mark, id) << "entry filed under another id";
  }
  return ids;
}

// The table walks its entries in the order of a plain map that went through the same filings
// and removals, whatever the history (single entries, bursts, ids sharing buckets, clears).
TEST(PendingTable, WalksEntriesInTheOrderOfAPlainMap) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    PendingTable table;
    Reference ref;
    // Small id ranges make ids share buckets; some rounds stay at one entry at a time.
    const uint16_t range = round % 3 == 0 ? 40 : round % 3 == 1 ? 300 : 32768;
    const int burst = round % 4 == 0 ? 1 : 1 + int(rng() % 60);
    for (int step = 0; step < 400; ++step) {
      const uint16_t id = uint16_t(rng() % range);
      const unsigned op = rng() % 100;
      if (op < 2) {
        ASSERT_EQ(Order(table.TakeAll()), Order(ref)) << "round " << round << " step " << step;
        ref = Reference();
        ASSERT_TRUE(table.empty());
      } else if (op < 50 && ref.size() < size_t(burst)) {
        // A request: a pending entry of the same id is finished first.
        const bool had = ref.erase(id) > 0;
        pendingPtr old = table.Take(id);
        ASSERT_EQ(old != nullptr, had);
        table.File(id, pendingPtr(new Marked(id)));
        ref.emplace(id, id);
      } else {
        // A response: it finds the entry of its id, if any, which is then finished.
        const bool had = ref.count(id) > 0;
        ASSERT_EQ(table.Find(id) != nullptr, had);
        ASSERT_EQ(table.count(id), had ? 1u : 0u);
        pendingPtr p = table.Take(id);
        ASSERT_EQ(p != nullptr, had);
        ref.erase(id);
      }
      ASSERT_EQ(table.size(), ref.size());
    }
    ASSERT_EQ(Order(table.TakeAll()), Order(ref)) << "round " << round;
  }
}

TEST(PendingTable, HeldEntryIsFoundCountedAndTaken) {
  PendingTable table;
  table.File(3, pendingPtr(new Marked(3)));  // a new map takes its first entry itself
  ASSERT_NE(table.Take(3), nullptr);
  table.File(9, pendingPtr(new Marked(9)));  // the only entry of an empty map with buckets
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.empty());
  EXPECT_EQ(table.Find(8), nullptr);
  EXPECT_EQ(table.Take(8), nullptr);
  ASSERT_NE(table.Find(9), nullptr);
  EXPECT_EQ(static_cast<Marked*>(table.Find(9))->mark, 9);
  table.File(22, pendingPtr(new Marked(22)));  // 9 moves into the map first
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(table.Find(9), nullptr);
  ASSERT_NE(table.Find(22), nullptr);
  pendingPtr p = table.Take(9);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<Marked&>(*p).mark, 9);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(Order(table.TakeAll()), std::vector<uint16_t>{22});
  EXPECT_TRUE(table.empty());
}

// At close, the events of requests still waiting come out in the plain map's order, also after
// the connection ran one request at a time for a while.
TEST(PendingTable, EventsAtCloseKeepTheMapOrder) {
  SetKeepQueryText(true);
  SetQueryDigestFlags(0);
  Conn c;
  Reference ref;
  int64_t t = 1'000'000;
  auto query = [&](uint16_t stream) {
    const std::string text = "SELECT v FROM t WHERE k = " + std::to_string(stream);
    ASSERT_EQ(c.Request(Frame(0x04, 0, stream, opQuery, cqltest::QueryBody(text)), T(t += 1000)), sniffer::DecoderDone);
  };
  for (uint16_t s = 1; s <= 5; ++s) {
    query(s);
    ASSERT_EQ(c.Response(Frame(0x84, 0, s, opResult, cqltest::VoidResult()), T(t += 1000)), sniffer::DecoderDone);
    ref.emplace(s, 0);
    ref.erase(s);
  }
  ASSERT_EQ(c.Take().size(), 5u);
  // Ids that share buckets, one answered in between.
  for (uint16_t s : {40, 1, 27, 14, 53, 2, 66}) {
    query(s);
    ref.emplace(s, 0);
  }
  ASSERT_EQ(c.Response(Frame(0x84, 0, 27, opResult, cqltest::VoidResult()), T(t += 1000)), sniffer::DecoderDone);
  ref.erase(27);
  ASSERT_EQ(c.Take().size(), 1u);
  c.Close();
  std::vector<std::string> got;
  for (const auto& e : c.Take()) got.push_back(e->text);
  std::vector<std::string> want;
  for (uint16_t s : Order(ref)) want.push_back("SELECT v FROM t WHERE k = " + std::to_string(s));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qz::cstar
