// Pipelined connections through stream assembly and the CQL decoder: many requests in flight,
// frames cut across segments at every offset, responses interleaved with half-sent requests,
// lost segments in either direction, and a generated capture of interleaved connections run
// through the file sniffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "capture/conntask.h"
#include "capture/sniffer/pcap_builder.h"
#include "capture/sniffer.h"
#include "capture/stream.h"
#include "cql/comment.h"
#include "cql/settings.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::Bytes;
using cqltest::Concat;
using cqltest::Frame;

const std::string kKs = "ks";

Bytes Query(uint16_t stream, const std::string& text, bool lz4 = false) {
  const Bytes body = cqltest::QueryBody(text);
  return lz4 ? Frame(0x04, 1, stream, opQuery, cqltest::LiteralLz4(body)) : Frame(0x04, 0, stream, opQuery, body);
}
Bytes Rows(uint16_t stream, int rows, bool lz4 = false) {
  const Bytes body = cqltest::RowsResult(rows, &kKs);
  return lz4 ? Frame(0x84, 1, stream, opResult, cqltest::LiteralLz4(body)) : Frame(0x84, 0, stream, opResult, body);
}
Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); }

// One connection's stream assembly with a CQL decoder as its handler, fed as the sniffer's
// per-packet path does. Each packet's bytes are overwritten after the call, as the capture
// buffer is; every packet acknowledges all the other side sent so far.
class Wire {
 public:
  Wire() : queue_(std::make_shared<EventQueue>(1 << 16)) {
    conn_.handler = std::make_unique<CassaConnectionState>(queue_);
    Push(true, {}, pkt::kFlagSYN, 0);
    cseq_++;
    Push(false, {}, pkt::kFlagSYN | pkt::kFlagACK, 0);
    sseq_++;
  }
  // Bytes from the client (request) or the server, captured at `usec`.
  void Send(bool request, const Bytes& b, int64_t usec) {
    Push(request, b, pkt::kFlagACK | pkt::kFlagPSH, usec);
    (request ? cseq_ : sseq_) += uint32_t(b.size());
  }
  // Bytes that reach the peer but not the capture.
  void Lose(bool request, size_t n) { (request ? cseq_ : sseq_) += uint32_t(n); }
  void Close() { sniffer::closeConnection(conn_); }
  // Events by query text.
  std::map<std::string, std::shared_ptr<const QueryEvent>> Events(size_t* count) {
    std::map<std::string, std::shared_ptr<const QueryEvent>> out;
    *count = 0;
    for (;;) {
      auto r = queue_->TryRecv();
      if (r.status != core::RecvStatus::kItem) break;
      auto e = std::dynamic_pointer_cast<const QueryEvent>(*r.item);
      ++*count;
      out[e->text] = e;
    }
    return out;
  }
  sniffer::tcpConnection& conn() { return conn_; }

 private:
  void Push(bool request, const Bytes& b, uint16_t flags, int64_t usec) {
    std::vector<uint8_t> buf(b);
    pkt::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = request ? 0x0302010A : 0x0500000A;
    p.DstAddr0 = request ? 0x0500000A : 0x0302010A;
    p.Source = request ? 40000 : 9042;
    p.Dest = request ? 9042 : 40000;
    p.Seq = request ? cseq_ : sseq_;
    p.AckSeq = (flags & pkt::kFlagACK) ? (request ? sseq_ : cseq_) : 0;
    p.Flags = flags;
    p.IsRequest = request;
    p.Timestamp = core::WallTime(std::chrono::microseconds(1'700'000'000'000'000 + usec));
    p.Payload = std::span<const uint8_t>(buf.data(), buf.size());
    (void)sniffer::pushPacket(conn_, p);
    std::fill(buf.begin(), buf.end(), 0xEE);
  }

  std::shared_ptr<EventQueue> queue_;
  sniffer::tcpConnection conn_;
  uint32_t cseq_ = 0x7FFFFF00, sseq_ = 0xFFFFFF00;  // both cross 2^31 or 2^32 on the way
};

std::chrono::nanoseconds Us(int64_t us) { return std::chrono::microseconds(us); }

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKeepQueryText(true);
    SetQueryDigestFlags(0);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
    saved_ = sniffer::StreamLengthLimit;
  }
  void TearDown() override { sniffer::StreamLengthLimit = saved_; }

 private:
  int saved_ = 0;
};

struct Want {
  std::string text;
  uint64_t rows;
  std::chrono::nanoseconds duration;
};

void ExpectEvents(Wire& w, const std::vector<Want>& want) {
  size_t n = 0;
  auto got = w.Events(&n);
  EXPECT_EQ(n, want.size()) << "one event per request";
  for (const Want& x : want) {
    SCOPED_TRACE(x.text);
    auto it = got.find(x.text);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second->AffectedRows(), x.rows);
    EXPECT_EQ(it->second->Duration(), x.duration);
    EXPECT_EQ(it->second->Database(), x.rows > 0 ? kKs : "");
  }
}

TEST_F(PipelineTest, APipelinedPairCutAtEveryOffsetOfTheRequests) {
  for (bool lz4 : {false, true}) {
    SCOPED_TRACE(lz4 ? "lz4" : "uncompressed");
    const std::string t1 = "SELECT v FROM kv WHERE k = 1", t2 = "SELECT v FROM kv WHERE k = 2";
    const Bytes q1 = Query(1, t1, lz4), q2 = Query(2, t2, lz4);
    const Bytes q = Concat({q1, q2});
    for (size_t k = 1; k < q.size(); ++k) {
      SCOPED_TRACE(k);
      Wire w;
      w.Send(true, Slice(q, 0, k), 1000);
      int64_t r1At = 1500;
      if (k >= q1.size()) {
        // The first request is whole: its response comes while the second is half sent.
        w.Send(false, Rows(1, 1, lz4), 1200);
        r1At = 1200;
        w.Send(true, Slice(q, k, q.size()), 1300);
        w.Send(false, Rows(2, 2, lz4), 1500);
      } else {
        // Both responses in one segment.
        w.Send(true, Slice(q, k, q.size()), 1300);
        w.Send(false, Concat({Rows(1, 1, lz4), Rows(2, 2, lz4)}), 1500);
      }
      const int64_t q2At = k > q1.size() ? 1000 : 1300;
      w.Close();
      ExpectEvents(w, {{t1, 1, Us(r1At - 1000)}, {t2, 2, Us(1500 - q2At)}});
      if (HasFailure()) return;
    }
  }
}

TEST_F(PipelineTest, PipelinedResponsesCutAtEveryOffsetWithARequestBetween) {
  const std::string t1 = "SELECT a FROM t", t2 = "SELECT b FROM t", t3 = "SELECT c FROM t";
  const Bytes r = Concat({Rows(1, 1), Rows(2, 2)});
  for (size_t m = 1; m < r.size(); ++m) {
    SCOPED_TRACE(m);
    Wire w;
    w.Send(true, Concat({Query(1, t1), Query(2, t2)}), 1000);
    w.Send(false, Slice(r, 0, m), 1200);
    w.Send(true, Query(3, t3), 1300);
    w.Send(false, Concat({Slice(r, m, r.size()), Rows(3, 3)}), 1500);
    w.Close();
    const int64_t r2At = m > Rows(1, 1).size() ? 1200 : 1500;
    ExpectEvents(w, {{t1, 1, Us(200)}, {t2, 2, Us(r2At - 1000)}, {t3, 3, Us(200)}});
    if (HasFailure()) return;
  }
}

TEST_F(PipelineTest, ALostSegmentCostsOnlyTheFramesItHeld) {
  const std::string t1 = "SELECT a FROM t", t2 = "SELECT b FROM t", t3 = "SELECT c FROM t", t4 = "SELECT d FROM t";
  const Bytes q2 = Query(2, t2);
  {
    SCOPED_TRACE("request bytes lost in the middle of the second request");
    Wire w;
    w.Send(true, Concat({Query(1, t1), Slice(q2, 0, 5)}), 1000);
    w.Lose(true, 5);
    // The rest of it and two whole requests behind it, in one segment.
    w.Send(true, Concat({Slice(q2, 10, q2.size()), Query(3, t3), Query(4, t4)}), 1100);
    w.Send(false, Concat({Rows(1, 1), Rows(2, 2), Rows(3, 3), Rows(4, 4)}), 1500);
    w.Close();
    // The second request never reached the decoder whole: its response matches nothing.
    ExpectEvents(w, {{t1, 1, Us(500)}, {t3, 3, Us(400)}, {t4, 4, Us(400)}});
  }
  for (bool moreRequests : {false, true}) {
    SCOPED_TRACE(moreRequests ? "response bytes lost, then the client sends on"
                              : "response bytes lost, then the connection ends");
    Wire w;
    w.Send(true, Concat({Query(1, t1), Query(2, t2), Query(3, t3), Query(4, t4)}), 1000);
    const Bytes r2 = Rows(2, 2);
    w.Send(false, Concat({Rows(1, 1), Slice(r2, 0, 6)}), 1200);
    w.Lose(false, 6);
    // The rest of the second response and a whole one behind it, then another.
    w.Send(false, Concat({Slice(r2, 12, r2.size()), Rows(3, 3)}), 1300);
    w.Send(false, Rows(4, 4), 1400);
    std::vector<Want> want = {{t1, 1, Us(200)}, {t3, 3, Us(300)}, {t4, 4, Us(400)}};
    if (moreRequests) {
      // The client's next request acknowledges past the gap: it is lost, decoding goes on.
      w.Send(true, Query(5, "SELECT e FROM t"), 1500);
      ExpectEvents(w, want);
      w.Send(false, Rows(5, 5), 1700);
      want = {{"SELECT e FROM t", 5, Us(200)}};
    }
    // The request whose response was lost is reported (unanswered) when the connection ends.
    w.Close();
    want.push_back({t2, 0, Us(1)});
    ExpectEvents(w, want);
  }
}

TEST_F(PipelineTest, ReadingAFrameInSmallSegmentsStaysLinear) {
  // One RESULT frame fed 8 bytes at a time straight to the decoder, and through stream assembly
  // (no length limit); the packets visited grow with the packets, not with their square.
  sniffer::StreamLengthLimit = 0;
  auto visited = [](size_t bytes, bool assembly) {
    std::string big(bytes, 'v');
    const Bytes body = cqltest::Body().Int(2).Int(1).Int(1).String("ks").String("t").String("c").Short(0x0D).Int(1).BytesV(big).bytes();
    const Bytes frame = Frame(0x84, 0, 1, opResult, body);
    const uint64_t before = sniffer::PacketsVisited();
    size_t events = 0;
    if (assembly) {
      Wire w;
      w.Send(true, Query(1, "SELECT c FROM t"), 0);
      for (size_t i = 0; i < frame.size(); i += 8) w.Send(false, Slice(frame, i, std::min(frame.size(), i + 8)), 10);
      w.Events(&events);
    } else {
      cqltest::Conn c;
      c.Request(Query(1, "SELECT c FROM t"), cqltest::T(1));
      for (size_t i = 0; i < frame.size(); i += 8) c.Response(Slice(frame, i, std::min(frame.size(), i + 8)), cqltest::T(2));
      events = c.Take().size();
    }
    EXPECT_EQ(events, 1u);
    return sniffer::PacketsVisited() - before;
  };
  for (bool assembly : {false, true}) {
    SCOPED_TRACE(assembly ? "through stream assembly" : "straight to the decoder");
    const uint64_t small = visited(16 << 10, assembly), large = visited(64 << 10, assembly);
    // Four times the packets: about four times the work (sixteen if it were quadratic).
    EXPECT_LT(double(large), 5.0 * double(small)) << small << " " << large;
    EXPECT_LT(large, uint64_t(4 * (64 << 10) / 8)) << "a few visits per packet";
  }
}

// A generated capture: `conns` connections, each with `pairs` requests kept up to `depth` in
// flight, both byte streams cut into segments of 1 to 300 bytes, the packets of all connections
// and directions interleaved as a network would (a response only after its request arrived).
struct Generated {
  std::string path;
  size_t requests = 0;
  // Per client port and text: rows and duration of the expected event.
  std::map<std::pair<uint16_t, std::string>, std::pair<uint64_t, std::chrono::nanoseconds>> want;
};

// With servers > 1, connection i goes to port 9042 + i % servers from the client endpoint of
// i / servers: a client endpoint talks to each server at once, as a client machine may once
// the kernel hands out one ephemeral port again for another destination.
Generated Generate(const std::string& path, int conns, int pairs, int depth, int servers = 1) {
  using testpcap::Segment;
  Generated g;
  g.path = path;
  testpcap::PcapWriter wr(path);
  uint64_t rnd = 88172645463325252ull;
  auto next = [&rnd](uint64_t n) {
    rnd ^= rnd << 13, rnd ^= rnd >> 7, rnd ^= rnd << 17;
    return rnd % n;
  };
  int64_t now = 1'700'000'000'000'000;
  struct Side {
    Bytes bytes;
    std::vector<size_t> ends;  // end offset of each message
    size_t sent = 0;
    std::vector<int64_t> firstAt;  // capture time of each message's first byte
  };
  struct C {
    testpcap::Conversation conv;
    Side req, rsp;
    std::vector<std::string> texts;
  };
  std::vector<C> cs;
  for (int i = 0; i < conns; ++i) {
    const int client = i / servers, slot = i % servers;
    C c{testpcap::Conversation(testpcap::Endpoint::V4(10, 0, 1, uint8_t(client + 1), uint16_t(41000 + client)),
                               testpcap::Endpoint::V4(10, 0, 0, 5, uint16_t(9042 + slot)),
                               uint32_t(0xFFFF0000u + 977u * i), uint32_t(0x7FFF0000u + 1231u * i)),
        {}, {}, {}};
    const std::string table = slot == 0 ? "t" : "t" + std::to_string(slot);  // texts differ per server
    for (int k = 0; k < pairs; ++k) {
      const uint16_t stream = uint16_t(k % 1000);
      const std::string text = "SELECT v FROM " + table + " WHERE k = " + std::to_string(k) + std::string(next(200), ' ');
      const Bytes q = Query(stream, text, (k & 3) == 1);
      c.req.bytes.insert(c.req.bytes.end(), q.begin(), q.end());
      c.req.ends.push_back(c.req.bytes.size());
      const Bytes r = Rows(stream, 1 + k % 7, (k & 3) == 1);
      c.rsp.bytes.insert(c.rsp.bytes.end(), r.begin(), r.end());
      c.rsp.ends.push_back(c.rsp.bytes.size());
      c.texts.push_back(text);
    }
    cs.push_back(std::move(c));
  }
  for (auto& c : cs) {
    wr.Write(c.conv.Syn());
    wr.Write(c.conv.SynAck());
    wr.Write(c.conv.Ack());
  }
  // Messages of a side that are whole once `upto` bytes are sent.
  auto whole = [](const Side& s, size_t upto) {
    return size_t(std::upper_bound(s.ends.begin(), s.ends.end(), upto) - s.ends.begin());
  };
  for (;;) {
    std::vector<std::pair<size_t, bool>> ready;  // (connection, request side)
    for (size_t i = 0; i < cs.size(); ++i) {
      C& c = cs[i];
      const size_t answered = whole(c.rsp, c.rsp.sent), asked = whole(c.req, c.req.sent);
      // The client sends while fewer than `depth` requests wait; the server answers what arrived.
      if (c.req.sent < c.req.bytes.size() && asked < answered + size_t(depth)) ready.push_back({i, true});
      const size_t limit = asked == 0 ? 0 : c.rsp.ends[asked - 1];
      if (c.rsp.sent < limit) ready.push_back({i, false});
    }
    if (ready.empty()) break;
    auto [i, request] = ready[next(ready.size())];
    C& c = cs[i];
    Side& s = request ? c.req : c.rsp;
    size_t cap = s.bytes.size();
    if (!request) cap = c.rsp.ends[whole(c.req, c.req.sent) - 1];
    const size_t n = std::min<size_t>(1 + next(300), cap - s.sent);
    // Record when each message's first byte is captured.
    while (s.firstAt.size() < s.ends.size() && (s.firstAt.empty() ? 0 : s.ends[s.firstAt.size() - 1]) < s.sent + n) {
      s.firstAt.push_back(now);
    }
    std::string payload(s.bytes.begin() + long(s.sent), s.bytes.begin() + long(s.sent + n));
    c.conv.SetTime(now);
    wr.Write(request ? c.conv.Request(payload) : c.conv.Response(payload));
    s.sent += n;
    now += 7;
  }
  for (auto& c : cs) {
    for (size_t k = 0; k < c.texts.size(); ++k) {
      g.want[{c.conv.Client().port, c.texts[k]}] = {1 + k % 7, std::chrono::microseconds(c.rsp.firstAt[k] - c.req.firstAt[k])};
      ++g.requests;
    }
    wr.Write(c.conv.Fin(true));
  }
  return g;
}

TEST_F(PipelineTest, GeneratedCaptureOfInterleavedConnectionsGivesEveryEventItsResponse) {
  struct Case {
    int conns, servers;
    const char* bindings;
  };
  for (const Case& k : {Case{5, 1, "10.0.0.5:9042"}, Case{6, 2, "10.0.0.5:9042,10.0.0.5:9043"}}) {
    SCOPED_TRACE(k.bindings);
    const Generated g = Generate(::testing::TempDir() + "/qz_cql_pipelined.pcap", k.conns, 300, 16, k.servers);
    for (auto mode : {sniffer::CapSyncModeSync, sniffer::CapSyncModeAsync}) {
      SCOPED_TRACE(std::string(sniffer::String(mode)));
      auto queue = std::make_shared<EventQueue>(1 << 20);
      sniffer::FileSnifferOptions o;
      o.mode = mode;
      core::Status st = sniffer::RunFileSniffer(g.path, k.bindings, [queue] {
        return std::make_unique<CassaConnectionState>(queue);
      }, o);
      ASSERT_TRUE(st.ok()) << st.error().Text();
      size_t n = 0, matched = 0;
      for (;;) {
        auto r = queue->TryRecv();
        if (r.status != core::RecvStatus::kItem) break;
        auto e = std::dynamic_pointer_cast<const QueryEvent>(*r.item);
        ++n;
        const uint16_t port = uint16_t(std::stoi(e->origin.substr(e->origin.rfind(':') + 1)));
        auto it = g.want.find({port, e->text});
        ASSERT_NE(it, g.want.end()) << e->origin << " " << e->text;
        EXPECT_EQ(e->rowCount, it->second.first) << e->text;
        EXPECT_EQ(e->duration, it->second.second) << e->text;
        matched += e->rowCount == it->second.first && e->duration == it->second.second;
      }
      EXPECT_EQ(n, g.requests);
      EXPECT_EQ(matched, g.requests);
    }
    std::filesystem::remove(g.path);
  }
}

}  // namespace
}  // namespace qz::cstar
