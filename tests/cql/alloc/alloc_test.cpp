// A warm decoder allocates nothing for an event whose connection and prepared statement are
// known: frames read in place or gathered into reused buffers, pending entries, parsed results
// and events recycled, rebuilt texts written into reused buffers. QUERY events cost at most
// what the digester itself allocates for their texts. With digests and rebuilt texts left to the
// reader of the queue, neither side allocates.
#include <gtest/gtest.h>

#include "common/alloc_counter.h"
#include "cql/connection.h"
#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/prepcache.h"
#include "cql/settings.h"
#include "digest/cstar.h"
#include "digest/digest.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::Body;
using cqltest::Bytes;
using cqltest::Frame;

enum class Zip { kNone, kLz4, kSnappy };

// A frame, its body compressed as asked.
Bytes Make(bool response, uint16_t stream, uint8_t op, const Bytes& body, Zip z) {
  const uint8_t v = response ? 0x84 : 0x04;
  if (z == Zip::kLz4) return Frame(v, 1, stream, op, cqltest::LiteralLz4(body));
  if (z == Zip::kSnappy) return Frame(v, 1, stream, op, cqltest::LiteralSnappy(body));
  return Frame(v, 0, stream, op, body);
}

Bytes Rows(int rows) {
  Body b;
  b.Int(2).Int(1).Int(2).String("shop").String("orders");
  b.String("id").Short(0x0009).String("name").Short(0x000D);
  b.Int(rows);
  for (int i = 0; i < rows; ++i) b.Int(4).Int(i).BytesV("a name of a customer");
  return b.bytes();
}

const std::string kPreparedId = "alloc-test-prepared-id";

Bytes PreparedResult() {
  Body b;
  b.Int(4).Short(uint16_t(kPreparedId.size())).Raw(kPreparedId);
  b.Int(1).Int(4).Int(1).Short(0).String("shop").String("orders");
  b.String("id").Short(0x0009).String("name").Short(0x000D).String("at").Short(0x000B).String("n").Short(0x0002);
  b.Int(0x0004).Int(0);
  return b.bytes();
}

Bytes Execute(int k) {
  Body b;
  b.Short(uint16_t(kPreparedId.size())).Raw(kPreparedId).Short(1).Byte(0x01).Short(4);
  b.Int(4).Int(k);
  b.BytesV("customer 'number' " + std::to_string(k));
  b.Int(8).Long(1700000000000LL + k);
  b.Int(8).Long(-k);
  return b.bytes();
}

// One connection fed as the sniffer does; the packets are made before the counted calls.
class Feed {
 public:
  Feed() : queue(std::make_shared<EventQueue>(1 << 16)), state(queue) {}

  struct Exchange {
    sniffer::PacketList req, rsp;
  };
  // The bytes of one direction as packets: whole, or each cut in two.
  static sniffer::PacketList Packets(const Bytes& bytes, bool request, uint32_t seq, bool split, int64_t ns) {
    cqltest::Direction d(request, seq);
    if (split) {
      const size_t cut = bytes.size() / 2;
      d.Add(Bytes(bytes.begin(), bytes.begin() + long(cut)), cqltest::T(ns));
      d.Add(Bytes(bytes.begin() + long(cut), bytes.end()), cqltest::T(ns));
    } else {
      d.Add(bytes, cqltest::T(ns));
    }
    return std::move(d.packets());
  }
  Exchange Make(const Bytes& req, const Bytes& rsp, bool split) {
    Exchange e{Packets(req, true, reqSeq_, split, ns_), Packets(rsp, false, rspSeq_, split, ns_ + 50000)};
    reqSeq_ += uint32_t(req.size());
    rspSeq_ += uint32_t(rsp.size());
    ns_ += 100000;
    return e;
  }
  void Run(Exchange& e) {
    sniffer::TcpReader rq(e.req);
    ASSERT_EQ(state.OnRequest(core::WallTime{}, &rq), sniffer::DecoderDone);
    sniffer::TcpReader rs(e.rsp);
    ASSERT_EQ(state.OnResponse(core::WallTime{}, &rs), sniffer::DecoderDone);
  }
  // Takes the events out, finishes them (FinishDigests, its allocations counted when
  // countFinish) and lets go of them (back to the pool).
  size_t Drain(bool countFinish = false) {
    batch.clear();
    while (queue->TryRecvBatch(batch, 1024) == core::RecvStatus::kItem) {
    }
    for (const auto& e : batch) pending += static_cast<const QueryEvent&>(*e).digestPending ? 1 : 0;
    if (countFinish) testing::alloc::Start();
    FinishDigests(batch);
    if (countFinish) testing::alloc::Stop();
    const size_t n = batch.size();
    batch.clear();
    return n;
  }

  std::shared_ptr<EventQueue> queue;
  CassaConnectionState state;
  std::vector<query::EventPtr> batch;
  size_t pending = 0;  // events drained with their digest or text still to make

 private:
  uint32_t reqSeq_ = 1000, rspSeq_ = 900000;
  int64_t ns_ = 1'700'000'000'000'000'000;
};

struct Case {
  const char* name;
  bool prepared;  // EXECUTEs of a prepared statement, else QUERYs
  Zip zip;
  bool split;
  bool defer;  // digests and rebuilt texts left to the reader of the queue
};

TEST(Allocation, WarmDecoderAllocatesNothingPerEvent) {
  {
    testing::alloc::Reset();
    testing::alloc::Start();
    auto probe = std::make_unique<std::string>(100, 'x');  // the counter sees allocations
    testing::alloc::Stop();
    ASSERT_EQ(testing::alloc::Count(), 2u);
  }
  SetKeepQueryText(true);
  SetQueryDigestFlags(0);
  digest::SetMaxDigestLength(2048);
  const std::vector<std::string> texts = {
      "SELECT id, name FROM shop.orders WHERE id = 4711",
      "INSERT INTO shop.orders (id, name, at) VALUES (17, 'a name of a customer', '2024-01-01')",
      "UPDATE shop.orders SET name = 'x' WHERE id = 99 /* app=alloc */",
  };
  const Case cases[] = {
      {"QUERY", false, Zip::kNone, false, false},
      {"QUERY, LZ4, split frames", false, Zip::kLz4, true, false},
      {"QUERY, deferred", false, Zip::kNone, false, true},
      {"EXECUTE", true, Zip::kNone, false, false},
      {"EXECUTE, Snappy", true, Zip::kSnappy, false, false},
      {"EXECUTE, split frames", true, Zip::kNone, true, false},
      {"EXECUTE, deferred", true, Zip::kNone, false, true},
      {"EXECUTE, LZ4, split frames, deferred", true, Zip::kLz4, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetDeferQueryDigest(c.defer);
    Feed f;
    constexpr int kWarm = 200, kCounted = 300;
    std::vector<Feed::Exchange> ex;
    {
      Body use;
      use.Int(3).String("shop");
      ex.push_back(f.Make(Make(false, 1, opQuery, cqltest::QueryBody("USE shop"), c.zip), Make(true, 1, opResult, use, c.zip),
                          false));
    }
    if (c.prepared) {
      Body prep;
      prep.LongString("INSERT INTO orders (id, name, at, n) VALUES (?, ?, ?, ?)");
      ex.push_back(f.Make(Make(false, 2, opPrepare, prep, c.zip), Make(true, 2, opResult, PreparedResult(), c.zip), false));
    }
    const size_t setup = ex.size();
    for (int k = 0; k < kWarm + kCounted; ++k) {
      const uint16_t stream = uint16_t(3 + k % 100);
      const Bytes req = c.prepared ? Make(false, stream, opExecute, Execute(k), c.zip)
                                   : Make(false, stream, opQuery, cqltest::QueryBody(texts[k % texts.size()]), c.zip);
      const Bytes rsp = Make(true, stream, opResult, k % 2 ? Rows(1 + k % 3) : cqltest::VoidResult(), c.zip);
      ex.push_back(f.Make(req, rsp, c.split));
    }
    size_t events = 0;
    for (size_t i = 0; i < setup + kWarm; ++i) {
      f.Run(ex[i]);
      events += f.Drain();
    }
    size_t decoding = 0, finishing = 0;
    for (size_t i = setup + kWarm; i < ex.size(); ++i) {
      testing::alloc::Reset();
      testing::alloc::Start();
      f.Run(ex[i]);
      testing::alloc::Stop();
      decoding += testing::alloc::Count();
      testing::alloc::Reset();
      events += f.Drain(true);
      finishing += testing::alloc::Count();
    }
    // Every event but the PREPARE one was left to the reader when deferring.
    EXPECT_EQ(f.pending, c.defer ? size_t(kWarm + kCounted) + 1 : 0u);
    EXPECT_EQ(events, setup + kWarm + kCounted);
    // Digests included: the decoder digests into a result kept per thread.
    EXPECT_EQ(decoding, 0u);
    EXPECT_EQ(finishing, 0u);
  }
  SetDeferQueryDigest(false);
  prepStmtCache().Clear();
}

// The rebuilt text of an execution is what the prepared statement and its values give.
TEST(Allocation, RecycledEventsCarryNothingOver) {
  SetKeepQueryText(true);
  SetQueryDigestFlags(0);
  Feed f;
  Body use;
  use.Int(3).String("shop");
  auto e0 = f.Make(Make(false, 1, opQuery, cqltest::QueryBody("USE shop /* app=a user=b */"), Zip::kNone),
                   Make(true, 1, opResult, use, Zip::kNone), false);
  f.Run(e0);
  ASSERT_EQ(f.Drain(), 1u);
  Body prep;
  prep.LongString("INSERT INTO orders (id, name, at, n) VALUES (?, ?, ?, ?)");
  auto e1 = f.Make(Make(false, 2, opPrepare, prep, Zip::kNone), Make(true, 2, opResult, PreparedResult(), Zip::kNone),
                   false);
  f.Run(e1);
  ASSERT_EQ(f.Drain(), 1u);
  auto e2 = f.Make(Make(false, 3, opExecute, Execute(7), Zip::kNone),
                   Make(true, 3, opError, cqltest::ErrorBody(0x2200, "bad"), Zip::kNone), false);
  f.Run(e2);
  std::vector<query::EventPtr> got;
  ASSERT_EQ(f.queue->TryRecvBatch(got, 8), core::RecvStatus::kItem);
  ASSERT_EQ(got.size(), 1u);
  const auto& ex = dynamic_cast<const QueryEvent&>(*got[0]);
  EXPECT_EQ(ex.text,
            "INSERT INTO orders (id, name, at, n) VALUES (7, 'customer \\'number\\' 7', '2023-11-14T22:13:20.007Z', -7)");
  EXPECT_EQ(ex.errcode, "2200");
  EXPECT_TRUE(ex.tags.empty());  // the USE event's tags stayed with it
  EXPECT_TRUE(ex.digest.empty());
  EXPECT_EQ(ex.action, "execute");
  EXPECT_EQ(ex.db, "shop");
  prepStmtCache().Clear();
}

}  // namespace
}  // namespace qz::cstar
