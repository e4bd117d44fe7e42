/*
 * These tests drive the CQL connection decoder with hand-built frames, one packet at a time, with
 * no capture file. A request is filed in state.pendingEvents under its stream id, and the response
 * with the same id finishes it into an event on the queue, which Take empties. Requests that never
 * get an answer are reported when their stream is reused or the connection closes. T gives capture
 * times in nanoseconds, so each expected duration follows from the times passed in. The cases
 * cover split, damaged, lost and over-long input as well as the settings that shape an event's
 * text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/util/ident.h"
#include "core/log/log.h"
#include "cql/comment.h"
#include "cql/settings.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::Body;
using cqltest::Bytes;
using cqltest::Conn;
using cqltest::Frame;
using cqltest::T;
using sniffer::DecoderDone;
using sniffer::DecoderIncomplete;

using cqltest::kReq;
using cqltest::kRsp;

// One uncompressed QUERY frame. The stream id ties it to the response that will finish it.
Bytes Query(uint16_t stream, std::string_view text, uint8_t version = kReq) {
  return Frame(version, 0, stream, opQuery, cqltest::QueryBody(text));
}
// A result without rows or keyspace, used where a test only needs a request to be answered.
Bytes Void(uint16_t stream, uint8_t version = kRsp) { return Frame(version, 0, stream, opResult, cqltest::VoidResult()); }

// A compact, comparable form of an event.
std::string Describe(const QueryEvent& e) {
  // Takes in duration and timestamp, so two runs compare equal only if the times were taken from
  // the same packets as well. The user is not part of it.
  return core::Sprintf("%s|%s|%s|%s|%s|%s|%x|%d|%d|%s|%d|%s", e.action, e.origin, e.db, e.verb, e.digest, e.text,
                       e.query, e.rowCount, e.warnings, e.errcode, e.duration.count(),
                       core::Sprint(e.timestamp.time_since_epoch().count()));
}

// Keeps the order of the events, so a changed order counts as a difference.
std::vector<std::string> DescribeAll(const std::vector<std::shared_ptr<const QueryEvent>>& evts) {
  std::vector<std::string> out;
  for (const auto& e : evts) out.push_back(Describe(*e));
  return out;
}

class ConnTest : public ::testing::Test {
 protected:
  // KeptTextSettings leaves its digest flags and comment pattern behind; setting all three values
  // before each test keeps the tests independent of their order.
  void SetUp() override {
    SetKeepQueryText(true);
    SetQueryDigestFlags(0);
    ASSERT_TRUE(query::SetCommentPattern("").ok());
  }
};

TEST_F(ConnTest, QueryAndResultMakeOneEvent) {
  Conn c;
  // DecoderDone means that the packet was used up to its end, not that an event was made.
  EXPECT_EQ(c.Request(Query(1, "SELECT * FROM users WHERE id = 5"), T(1'000'000)), DecoderDone);
  EXPECT_TRUE(c.Take().empty()) << "no event while the request waits";
  const std::string ks = "shop";
  EXPECT_EQ(c.Response(Frame(kRsp, 0, 1, opResult, cqltest::RowsResult(2, &ks)), T(1'250'000)), DecoderDone);
  auto evts = c.Take();
  ASSERT_EQ(evts.size(), 1u);
  const auto& e = *evts[0];
  EXPECT_EQ(e.Action(), "query");
  EXPECT_EQ(e.Origin(), "10.1.2.3:40000");
  EXPECT_EQ(e.Database(), "shop");
  EXPECT_EQ(e.Text(), "SELECT * FROM users WHERE id = 5");
  EXPECT_FALSE(e.Digest().empty());
  // The digest holds the statement without its literal values, so the 5 of the condition must be
  // gone.
  EXPECT_EQ(e.Digest().find('5'), std::string::npos) << e.Digest();
  EXPECT_EQ(e.QueryID(), ident::IDFromBytes(e.Digest()));
  EXPECT_EQ(e.Verb(), "select");
  // For a SELECT this is the number of rows in the result, here 2.
  EXPECT_EQ(e.AffectedRows(), 2u);
  // 1'250'000 - 1'000'000 ns = 250 microseconds, while the timestamp below stays that of the
  // request.
  EXPECT_EQ(e.Duration(), std::chrono::microseconds(250));
  EXPECT_EQ(e.Timestamp(), T(1'000'000));
  EXPECT_TRUE(e.Error().empty());
  // A finished entry has to leave the map, or a later response under its id would report it again.
  EXPECT_TRUE(c.state.pendingEvents.empty());
}

TEST_F(ConnTest, ThreeFramesInOnePacket) {
  Conn c;
  EXPECT_EQ(c.Request(cqltest::Concat({Query(1, "SELECT a FROM t"), Query(2, "SELECT b FROM t"), Query(3, "SELECT c FROM t")}),
                      T(10'000)),
            DecoderDone);
  // Each frame of a packet is filed on its own before any response is seen.
  EXPECT_EQ(c.state.pendingEvents.size(), 3u);
  EXPECT_EQ(c.Response(cqltest::Concat({Void(2), Void(3), Void(1)}), T(20'000)), DecoderDone);
  auto evts = c.Take();
  ASSERT_EQ(evts.size(), 3u);
  // Events come in the order of the responses, 2, 3, 1, not in that of the requests.
  EXPECT_EQ(evts[0]->Text(), "SELECT b FROM t");
  EXPECT_EQ(evts[1]->Text(), "SELECT c FROM t");
  EXPECT_EQ(evts[2]->Text(), "SELECT a FROM t");
}

// One exchange, as every kind of frame this decoder reads, in every body encoding.
struct Exchange {
  std::string name;
  Bytes request;
  Bytes response;
};

// Five exchanges for each of four versions plus one with extra response fields: 21 in all. In that
// last one flag 0x02 puts a 16-byte tracing id and flag 0x08 a list of warnings before the result,
// in this order. Stream 5 also fits the one-byte stream id of v1 and v2.
std::vector<Exchange> Exchanges() {
  std::vector<Exchange> out;
  const std::string ks = "ks";
  const Bytes q = cqltest::QueryBody("SELECT v FROM kv WHERE k = 'x'");
  const Bytes rows = cqltest::RowsResult(1, &ks);
  const Bytes use = cqltest::QueryBody("USE ks");
  const Bytes err = cqltest::ErrorBody(0x2200, "unconfigured table");
  for (uint8_t v : {1, 2, 3, 4}) {
    // A response has the top bit of the version byte set: version 4 answers with 0x84.
    const uint8_t rq = v, rs = 0x80 | v;
    const std::string n = "v" + std::to_string(v);
    out.push_back({n + " rows", Frame(rq, 0, 5, opQuery, q), Frame(rs, 0, 5, opResult, rows)});
    out.push_back({n + " error", Frame(rq, 0, 5, opQuery, q), Frame(rs, 0, 5, opError, err)});
    out.push_back({n + " use", Frame(rq, 0, 5, opQuery, use), Frame(rs, 0, 5, opResult, cqltest::SetKeyspaceResult("ks"))});
    // Flag 1 only says that the body is compressed. The lz4 and snappy exchanges carry the same
    // flag, so it does not tell them apart.
    out.push_back({n + " lz4", Frame(rq, 1, 5, opQuery, cqltest::LiteralLz4(q)), Frame(rs, 1, 5, opResult, cqltest::LiteralLz4(rows))});
    out.push_back({n + " snappy", Frame(rq, 1, 5, opQuery, cqltest::LiteralSnappy(q)),
                   Frame(rs, 1, 5, opResult, cqltest::LiteralSnappy(rows))});
  }
  // v4 response with tracing id and warnings.
  out.push_back({"v4 tracing+warnings", Frame(4, 0, 5, opQuery, q),
                 Frame(0x84, 0x0A, 5, opResult, cqltest::Concat({Bytes(16, 7), Body().StringList({"w"}).bytes(), rows}))});
  return out;
}

// The reference for the split test: each side arrives whole, 300 microseconds apart.
std::vector<std::string> RunWhole(const Exchange& x) {
  Conn c;
  EXPECT_EQ(c.Request(x.request, T(5'000'000)), DecoderDone);
  EXPECT_EQ(c.Response(x.response, T(5'300'000)), DecoderDone);
  return DescribeAll(c.Take());
}

TEST_F(ConnTest, SplitAtEveryOffsetGivesTheSameEvents) {
  for (const auto& x : Exchanges()) {
    SCOPED_TRACE(x.name);
    const auto want = RunWhole(x);
    ASSERT_EQ(want.size(), 1u);
    // From 1 to size - 1, so both pieces hold at least one byte and the cut also falls inside the
    // frame header.
    for (size_t k = 1; k < x.request.size(); ++k) {
      // A new connection for each cut, so that no buffered bytes or pending entries carry over.
      Conn c;
      ASSERT_EQ(c.Request(Bytes(x.request.begin(), x.request.begin() + k), T(5'000'000)), DecoderIncomplete) << k;
      // The rest comes 100 microseconds later, yet the expected event is unchanged: a request
      // takes its time from the packet in which its frame begins.
      ASSERT_EQ(c.Request(Bytes(x.request.begin() + k, x.request.end()), T(5'100'000)), DecoderDone) << k;
      ASSERT_EQ(c.Response(x.response, T(5'300'000)), DecoderDone);
      ASSERT_EQ(DescribeAll(c.Take()), want) << "request split at " << k;
    }
    for (size_t k = 1; k < x.response.size(); ++k) {
      Conn c;
      ASSERT_EQ(c.Request(x.request, T(5'000'000)), DecoderDone);
      // The response time is that of the first piece too, so the duration stays 300 microseconds
      // although the frame is complete only at 5'400'000.
      ASSERT_EQ(c.Response(Bytes(x.response.begin(), x.response.begin() + k), T(5'300'000)), DecoderIncomplete) << k;
      // Half a response must not finish the request.
      ASSERT_TRUE(c.Take().empty());
      ASSERT_EQ(c.Response(Bytes(x.response.begin() + k, x.response.end()), T(5'400'000)), DecoderDone) << k;
      ASSERT_EQ(DescribeAll(c.Take()), want) << "response split at " << k;
    }
  }
}

TEST_F(ConnTest, PartialFrameReleasesEarlierPackets) {
  Conn c;
  const Bytes second = Query(2, "SELECT 2 FROM t");
  // A complete frame plus the first 4 bytes of the next, then 3 more bytes, then the rest.
  EXPECT_EQ(c.Request(cqltest::Concat({Query(1, "SELECT 1 FROM t"), Bytes(second.begin(), second.begin() + 4)}), T(1)),
            DecoderIncomplete);
  EXPECT_EQ(c.state.reqOffset.packetIx, 0u);
  // The decoder waits at the start of the unfinished frame, right behind the first one, so the
  // first is not read again. Since second is never empty, the expected value is the size of the
  // first frame.
  EXPECT_EQ(c.state.reqOffset.packetOffset, second.size() > 0 ? Query(1, "SELECT 1 FROM t").size() : 0u);
  // With 4 + 3 = 7 bytes even the nine-byte v4 header is incomplete, so the body length is still
  // unknown.
  EXPECT_EQ(c.Request(Bytes(second.begin() + 4, second.begin() + 7), T(2)), DecoderIncomplete);
  EXPECT_EQ(c.Request(Bytes(second.begin() + 7, second.end()), T(3)), DecoderDone);
  EXPECT_EQ(c.state.pendingEvents.size(), 2u);
  // Once all bytes are used, the position returns to the start, ready for the next packet.
  EXPECT_EQ(c.state.reqOffset, sniffer::Offset{});
}

TEST_F(ConnTest, StreamReuseFinishesTheOlderRequest) {
  Conn c;
  c.Request(Query(7, "SELECT x FROM a"), T(1000));
  // Stream 7 is taken again before an answer came. The map has one entry per id, so the older
  // request is finished first, without rows or error code.
  c.Request(Query(7, "SELECT y FROM b"), T(2000));
  auto first = c.Take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->Text(), "SELECT x FROM a");
  EXPECT_EQ(first[0]->Duration(), std::chrono::microseconds(1));
  EXPECT_EQ(first[0]->AffectedRows(), 0u);
  EXPECT_TRUE(first[0]->Error().empty());
  c.Response(Void(7), T(9000));
  auto second = c.Take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->Text(), "SELECT y FROM b");
  // The response belongs to the newer request: 9000 - 2000 = 7000 ns.
  EXPECT_EQ(second[0]->Duration(), std::chrono::nanoseconds(7000));
}

// One pending query meets frames that must not count as its answer. Whether an entry is finished
// depends on the opcode as well as on the stream id.
TEST_F(ConnTest, UnmatchedAndProcessorlessFrames) {
  Conn c;
  c.Request(Query(3, "SELECT x FROM a"), T(1000));
  // A server event under 0xFFFF matches nothing; the pending query is untouched.
  EXPECT_EQ(c.Response(Frame(kRsp, 0, 0xFFFF, opEvent, Body().String("STATUS_CHANGE").bytes()), T(1500)), DecoderDone);
  EXPECT_TRUE(c.Take().empty());
  // EVENT has no response processor: under a pending stream id the entry stays.
  EXPECT_EQ(c.Response(Frame(kRsp, 0, 3, opEvent, Body().String("STATUS_CHANGE").bytes()), T(1600)), DecoderDone);
  EXPECT_TRUE(c.Take().empty());
  EXPECT_EQ(c.state.pendingEvents.size(), 1u);
  // REGISTER files nothing but finishes what was pending under its stream.
  c.Request(Frame(kReq, 0, 3, opRegister, Body().StringList({"STATUS_CHANGE"}).bytes()), T(2000));
  // The event is the query that waited under stream 3, reported as unanswered; REGISTER gives none
  // of its own.
  EXPECT_EQ(c.Take().size(), 1u);
  EXPECT_TRUE(c.state.pendingEvents.empty());
}

TEST_F(ConnTest, BadResponseFrameDropsOnlyBufferedBytes) {
  Conn c;
  c.Request(cqltest::Concat({Query(1, "SELECT a FROM t"), Query(2, "SELECT b FROM t")}), T(100));
  // Version 5, then a valid RESULT in the same packet: both dropped.
  EXPECT_EQ(c.Response(cqltest::Concat({Frame(0x85, 0, 1, opResult, cqltest::VoidResult()), Void(1)}), T(200)), DecoderDone);
  EXPECT_TRUE(c.Take().empty());
  // After a bad header the place of the next frame is unknown, so the buffered bytes go as a
  // whole, including the good frame behind it.
  EXPECT_TRUE(c.rsp.packets().empty());
  // The requests are kept, since their responses may still come in later packets.
  EXPECT_EQ(c.state.pendingEvents.size(), 2u);
  // Decoding starts again with the next packet.
  EXPECT_EQ(c.Response(Void(2), T(300)), DecoderDone);
  // Only the query of stream 2 is answered; the one on stream 1 lost its response with the dropped
  // packet and goes on waiting.
  auto evts = c.Take();
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->Text(), "SELECT b FROM t");
}

TEST_F(ConnTest, LostResponseBytesLeavePendingRequestsToLaterResponsesAndTheEnd) {
  Conn c;
  c.Request(cqltest::Concat({Query(1, "SELECT a FROM t"), Query(2, "SELECT b FROM t")}), T(1'000'000));
  // Response bytes were lost: nothing is reported yet, and a later response still pairs.
  c.GiveUpResponses();
  EXPECT_TRUE(c.Take().empty());
  EXPECT_EQ(c.state.pendingEvents.size(), 2u);
  // Pairing goes by stream id alone, so the gap does not shift later responses to the wrong
  // request.
  c.Response(Void(2), T(1'250'000));
  auto answered = c.Take();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]->Text(), "SELECT b FROM t");
  EXPECT_EQ(answered[0]->Duration(), std::chrono::microseconds(250));
  // The end of the connection reports what is left, unanswered.
  c.Close();
  auto left = c.Take();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->Text(), "SELECT a FROM t");
  // A request without a response gets a fixed 1 microsecond, not the time until the close.
  EXPECT_EQ(left[0]->Duration(), std::chrono::microseconds(1));
  EXPECT_TRUE(c.state.pendingEvents.empty());
  // A response after the close finds no entry, so the request on stream 1 is not reported twice.
  c.Response(Void(1), T(400));
  EXPECT_TRUE(c.Take().empty());
}

TEST_F(ConnTest, AfterLostBytesDecodingResumesAtTheNextHeaderOtherwiseABadFrameDropsThePacket) {
  const Bytes lostStart = Query(1, "SELECT a FROM t");
  // The first 7 of the nine header bytes are missing, so the packet begins in the middle of a
  // header, followed by the rest of that frame and one whole frame.
  const Bytes packet = cqltest::Concat({Bytes(lostStart.begin() + 7, lostStart.end()), Query(2, "SELECT b FROM t")});
  for (bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "after lost bytes" : "in step: a genuinely broken stream");
    Conn c;
    c.Request(Query(9, "SELECT z FROM t"), T(1));  // the connection speaks v4
    // This call is the only difference between the two runs. It permits the search for the next
    // header; without it the same bytes count as a broken stream and the packet is dropped.
    if (lost) c.GiveUpRequests();
    EXPECT_EQ(c.Request(packet, T(2)), DecoderDone);
    // Stream 9 waits in both runs; stream 2 is added only if its frame was found behind the
    // remains.
    EXPECT_EQ(c.state.pendingEvents.size(), lost ? 2u : 1u);
    // In the second run the response for stream 2 matches nothing and gives no event.
    c.Response(cqltest::Concat({Void(2), Void(9)}), T(3));
    std::vector<std::string> texts;
    for (const auto& e : c.Take()) texts.push_back(e->Text());
    EXPECT_EQ(texts, lost ? (std::vector<std::string>{"SELECT b FROM t", "SELECT z FROM t"})
                          : std::vector<std::string>{"SELECT z FROM t"});
  }
}

TEST_F(ConnTest, KeyspaceTracking) {
  Conn c;
  c.Request(Query(1, "USE shop"), T(100));
  c.Response(Frame(kRsp, 0, 1, opResult, cqltest::SetKeyspaceResult("shop")), T(200));
  auto use = c.Take();
  ASSERT_EQ(use.size(), 1u);
  EXPECT_EQ(use[0]->Database(), "shop") << "the USE event carries the new keyspace";
  // The keyspace is kept on the connection and serves later events whose result names none.
  EXPECT_EQ(c.state.db, "shop");

  const std::string other = "audit";
  c.Request(cqltest::Concat({Query(2, "SELECT * FROM audit.log"), Query(3, "SELECT * FROM items")}), T(300));
  c.Response(cqltest::Concat({Frame(kRsp, 0, 2, opResult, cqltest::RowsResult(1, &other)),
                              Frame(kRsp, 0, 3, opResult, cqltest::RowsResult(1, nullptr))}),
             T(400));
  auto evts = c.Take();
  ASSERT_EQ(evts.size(), 2u);
  EXPECT_EQ(evts[0]->Database(), "audit") << "the rows' keyspace wins";
  EXPECT_EQ(evts[1]->Database(), "shop") << "no global spec: the connection's";
  // A keyspace named by a rows result applies to that one event and leaves the connection's
  // unchanged.
  EXPECT_EQ(c.state.db, "shop");
}

TEST_F(ConnTest, ErrorCodesAndUnparsableResponses) {
  struct Case {
    const char* name;
    Bytes response;
    std::string errcode;
    // 2000 is the measured time, 12'000 - 10'000 ns. 1000 is the fixed value for a request without
    // a usable response.
    int64_t durationNs;
  };
  // Codes are written in upper-case hex with at least four digits: 0x10 becomes "0010", 0x1000A
  // keeps its five. A response whose body cannot be read still finishes the request, but without a
  // code.
  const std::vector<Case> cases = {
      {"0x2200", Frame(kRsp, 0, 1, opError, cqltest::ErrorBody(0x2200, "bad")), "2200", 2000},
      {"0x10", Frame(kRsp, 0, 1, opError, cqltest::ErrorBody(0x10, "x")), "0010", 2000},
      {"0x1000A", Frame(kRsp, 0, 1, opError, cqltest::ErrorBody(0x1000A, "x")), "1000A", 2000},
      {"code without message", Frame(kRsp, 0, 1, opError, Body().Int(0x2200).bytes()), "", 1000},
      {"result of kind 9", Frame(kRsp, 0, 1, opResult, Body().Int(9).bytes()), "", 1000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    c.Request(Query(1, "SELECT * FROM nowhere"), T(10'000));
    c.Response(k.response, T(12000));
    auto evts = c.Take();
    ASSERT_EQ(evts.size(), 1u);
    EXPECT_EQ(evts[0]->Error(), k.errcode);
    EXPECT_EQ(evts[0]->Duration().count(), k.durationNs);
  }
}

TEST_F(ConnTest, RequestsThatFileNothing) {
  struct Case {
    const char* name;
    Bytes request;
  };
  // Each body breaks one rule: consistency 11 is one past the highest accepted value, the next
  // lacks it, and the last announces 50 bytes of text but holds 6.
  const std::vector<Case> cases = {
      {"consistency 11", Frame(kReq, 0, 1, opQuery, Body().LongString("SELECT 1 FROM t").Short(11).bytes())},
      {"no consistency", Frame(kReq, 0, 1, opQuery, Body().LongString("SELECT 1 FROM t").bytes())},
      {"negative text length", Frame(kReq, 0, 1, opQuery, Body().Int(-1).Short(1).bytes())},
      {"text longer than body", Frame(kReq, 0, 1, opQuery, Body().Int(50).Raw("SELECT").bytes())},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    // A bad body does not disturb the stream: its frame has been read in full, so decoding goes on
    // behind it.
    EXPECT_EQ(c.Request(k.request, T(1)), DecoderDone);
    EXPECT_TRUE(c.state.pendingEvents.empty());
  }
  Conn ok;
  ok.Request(Frame(kReq, 0, 1, opQuery, Body().LongString("SELECT 1 FROM t").Short(10).bytes()), T(1));
  EXPECT_EQ(ok.state.pendingEvents.size(), 1u) << "consistency 10 (LOCAL_ONE) is accepted";
}

TEST_F(ConnTest, EntriesFinishedWithoutEvent) {
  Conn c;
  // Nothing to digest.
  c.Request(Query(1, ""), T(100));
  c.Response(Void(1), T(200));
  EXPECT_TRUE(c.Take().empty());
  // No capture time for the request.
  c.Request(Query(2, "SELECT 1 FROM t"), core::WallTime{});
  c.Response(Void(2), T(300));
  EXPECT_TRUE(c.Take().empty());
  // Both entries are gone although neither gave an event; entries that stayed would pile up with
  // each such request.
  EXPECT_TRUE(c.state.pendingEvents.empty());
}

TEST_F(ConnTest, OverLongFrameIsSkippedAndTheStreamStaysInStep) {
  Conn c;
  // 100 bytes above 4 MiB, that is 4194400.
  const uint32_t len = 4194304 + 100;
  // Only the header is built, with a length whose body the test sends in pieces.
  const Bytes head = cqltest::FrameWithLength(kReq, 0, 4, opQuery, len, {});
  // First packet: a query, then the over-long frame's header and 1000 of its body bytes.
  EXPECT_EQ(c.Request(cqltest::Concat({Query(1, "SELECT a FROM t"), head, Bytes(1000, 'x')}), T(1)), DecoderDone);
  EXPECT_EQ(c.state.pendingEvents.size(), 1u);
  // 4194400 - 1000 = 4193400 bytes are still to be passed over. They are counted, not buffered.
  EXPECT_EQ(c.state.reqSkip, len - 1000u);
  // The rest of its body arrives in pieces, the last one followed by a real frame.
  size_t left = len - 1000;
  // After 69 pieces of 60000 bytes, 53400 are left, so the last packet holds both the end of the
  // skipped body and a real frame.
  while (left > 70000) {
    EXPECT_EQ(c.Request(Bytes(60000, 'y'), T(2)), DecoderDone);
    left -= 60000;
  }
  EXPECT_EQ(c.Request(cqltest::Concat({Bytes(left, 'z'), Query(2, "SELECT b FROM t")}), T(3)), DecoderDone);
  EXPECT_EQ(c.state.reqSkip, 0u);
  EXPECT_EQ(c.state.pendingEvents.size(), 2u);
  // Had the count been off by one byte, the decoder would not have found this frame's header.
  EXPECT_TRUE(c.state.pendingEvents.count(2));
}

TEST_F(ConnTest, KeptTextSettings) {
  {
    SetKeepQueryText(false);
    Conn c;
    c.Request(Query(1, "SELECT * FROM t WHERE a = 1"), T(1));
    c.Response(Void(1), T(2));
    auto evts = c.Take();
    ASSERT_EQ(evts.size(), 1u);
    EXPECT_TRUE(evts[0]->TextIsEmpty());
    // The reason tells a text left out by the setting from one that was empty anyway. Digest,
    // query ID and verb are still worked out from the statement.
    EXPECT_EQ(evts[0]->TextEmptyReason(), "sampling-disabled");
    EXPECT_FALSE(evts[0]->Digest().empty());
    EXPECT_NE(evts[0]->QueryID(), 0u);
    EXPECT_EQ(evts[0]->Verb(), "select");
    // Switched back on because the second part needs kept texts and SetUp does not run between the
    // two.
    SetKeepQueryText(true);
  }
  {
    // Comment restriction: the kept text becomes the comments.
    SetQueryDigestFlags(0x1000);
    ASSERT_TRUE(query::SetCommentPattern("*").ok());
    Conn c;
    c.Request(Query(1, "SELECT * FROM t /* app=web */"), T(1));
    c.Request(Query(2, "SELECT * FROM t"), T(1));
    c.Response(cqltest::Concat({Void(1), Void(2)}), T(2));
    auto evts = c.Take();
    ASSERT_EQ(evts.size(), 2u);
    EXPECT_NE(evts[0]->Text().find("app=web"), std::string::npos) << evts[0]->Text();
    EXPECT_EQ(evts[0]->Text().find("SELECT"), std::string::npos) << evts[0]->Text();
    EXPECT_TRUE(evts[1]->TextIsEmpty()) << "no comments: nothing kept";
    // Here the text is empty for lack of comments, so no reason is given.
    EXPECT_TRUE(evts[1]->TextEmptyReason().empty());
  }
}

TEST_F(ConnTest, PasswordsNeverReachTextsOrDebugLines) {
  const int level = log::CurrentLevel();
  log::SetLevel(log::DEBUG);
  std::string logged;
  std::vector<std::shared_ptr<const QueryEvent>> evts;
  {
    // The capture sits in a block of its own, and its text is taken before the block ends, so
    // later failure messages are not captured with it.
    cqltest::StderrCapture cap;
    Conn c;
    c.Request(Query(1, "CREATE ROLE alice WITH PASSWORD = 's3cr3t-pw' AND LOGIN = true"), T(1));
    c.Request(Query(2, "ALTER USER bob WITH PASSWORD 'hunter2-pw'"), T(1));
    c.Response(Void(1), T(2));
    // The first statement ends by a response, the second by the close, so both ways of finishing
    // an entry are covered.
    c.Close();
    evts = c.Take();
    logged = cap.Text();
  }
  // Restored before the first assertion that can leave the test, so that debug logging does not
  // carry over to other tests.
  log::SetLevel(level);
  ASSERT_EQ(evts.size(), 2u);
  EXPECT_EQ(evts[0]->Text(), "CREATE ROLE alice WITH PASSWORD = ******* AND LOGIN = true");
  EXPECT_EQ(evts[1]->Text(), "ALTER USER bob WITH PASSWORD *******");
  // Both passwords end in "pw", so one search covers the two.
  for (const auto& e : evts) EXPECT_EQ(e->Digest().find("pw"), std::string::npos) << e->Digest();
  // Shows that debug lines were captured at all; with an empty log the searches below would pass
  // without proving anything.
  EXPECT_NE(logged.find("DELETING STREAM"), std::string::npos) << "debug lines were written";
  EXPECT_EQ(logged.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(logged.find("hunter2"), std::string::npos);
  EXPECT_EQ(logged.find("LOGIN = true"), std::string::npos) << "no full texts in debug lines";
}

TEST_F(ConnTest, FullQueueBlocksWithoutDropping) {
  // Room for a single event, while one response packet below finishes three.
  Conn c(1);
  std::vector<std::string> got;
  std::thread consumer([&] {
    for (int i = 0; i < 3; ++i) {
      // The pause lets the queue fill up, so the decoder has to wait for a free place.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto e = c.queue->Recv();
      if (e) got.push_back((*e)->Text());
    }
  });
  c.Request(cqltest::Concat({Query(1, "SELECT 1 FROM t"), Query(2, "SELECT 2 FROM t"), Query(3, "SELECT 3 FROM t")}), T(1));
  // This call returns only after the consumer has made room; without the second thread it would
  // wait forever.
  c.Response(cqltest::Concat({Void(1), Void(2), Void(3)}), T(2));
  // got is filled by the other thread without a lock, so it may be read only after the join.
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"SELECT 1 FROM t", "SELECT 2 FROM t", "SELECT 3 FROM t"}));
}

}  // namespace
}  // namespace qz::cstar
