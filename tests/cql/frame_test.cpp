/*
 * Feeds hand-built CQL frames through a packet reader into getFrame and checks what comes back:
 * header fields and a body with prefixes and compression removed, or an error with the reader back
 * at the frame's start. The errors differ in meaning: "EOF" asks for more packets, "corrupt frame"
 * refuses a header or a body that the settled decoder cannot read, and "unexpected EOF" is a
 * complete frame with a malformed body. After lost bytes, resyncFrame looks for the next header
 * that validates, and getFrame must then succeed from there. The compression found is kept by the
 * caller between calls.
 */
#include <gtest/gtest.h>

#include "core/log/log.h"
#include "cql/errors.h"
#include "cql/frame.h"
#include "helpers.h"

#ifdef QZ_HAVE_REFERENCE_COMPRESSORS
#include <lz4.h>
#include <snappy-c.h>
#endif

namespace qz::cstar {
namespace {

using cqltest::Body;
using cqltest::Bytes;
using cqltest::Concat;
using cqltest::Frame;
using cqltest::FrameWithLength;

// What a getFrame call returned and where it left the reader, so that a test can check that a
// failed call consumed nothing.
struct Parsed {
  FrameResult res;
  sniffer::Offset pos;
  uint32_t left = 0;
};

Parsed Parse(const std::vector<Bytes>& packets, bool isRequest, compressionType* algo = nullptr) {
  cqltest::Direction d(isRequest);
  int64_t t = 1000;
  for (const auto& p : packets) d.Add(p, cqltest::T(t++));
  sniffer::TcpReader r(d.packets());
  compressionType local = compressionUnknown;
  Parsed out;
  // A caller that passes algo shares detection across calls; otherwise it starts unknown. Callers
  // read the body after d and its packets are gone, so do not pass FrameBody::kTransient here:
  // such a body may be a view into a packet.
  out.res = getFrame(r, algo ? *algo : local, isRequest);
  out.pos = r.Position();
  out.left = r.RemainingBytes();
  return out;
}

const Bytes kQuery = cqltest::QueryBody("SELECT 1");

// b without its last n bytes.
Bytes Cut(Bytes b, size_t n) {
  // n must not exceed the size, or the unsigned subtraction wraps to a huge one.
  b.resize(b.size() - n);
  return b;
}

struct HeaderCase {
  const char* name;
  Bytes bytes;
  bool isRequest;
  std::string err;  // empty: a frame
};

TEST(GetFrame, HeaderChecks) {
  const Bytes empty;
  // Versions 1 and 2 have an 8-byte header with a one-byte stream id, versions 3 and 4 have 9
  // bytes with two. The top bit of the version byte marks a response. A request's stream id must
  // not be negative, so 0x7FFF passes while 0x8000, or 0xFF in v2, does not; a response may carry
  // 0xFFFF. The warning row announces two strings and holds one.
  const std::vector<HeaderCase> cases = {
      {"8 bytes of a v4 header", Cut(Frame(0x04, 0, 1, 0x07, empty), 1), true, "EOF"},
      {"empty v4 body", Frame(0x04, 0, 1, 0x05, empty), true, ""},
      {"empty v2 body in 8 bytes", Frame(0x02, 0, 1, 0x05, empty), true, ""},
      {"one body byte missing", Cut(Frame(0x04, 0, 1, 0x07, kQuery), 1), true, "EOF"},
      {"request version 0", Frame(0x00, 0, 1, 0x05, empty), true, ""},
      {"request version 3", Frame(0x03, 0, 1, 0x05, empty), true, ""},
      {"response version 0x80", Frame(0x80, 0, 1, 0x02, empty), false, ""},
      {"response version 0x84", Frame(0x84, 0, 1, 0x02, empty), false, ""},
      {"request version 5", Frame(0x05, 0, 1, 0x05, empty), true, "corrupt frame"},
      {"response version 0x85", Frame(0x85, 0, 1, 0x02, empty), false, "corrupt frame"},
      {"request carrying 0x84", Frame(0x84, 0, 1, 0x05, empty), true, "corrupt frame"},
      {"response carrying 0x04", Frame(0x04, 0, 1, 0x02, empty), false, "corrupt frame"},
      {"request stream 0x8000", Frame(0x04, 0, 0x8000, 0x05, empty), true, "corrupt frame"},
      {"request stream 0x7FFF", Frame(0x04, 0, 0x7FFF, 0x05, empty), true, ""},
      {"v2 request negative stream", Frame(0x02, 0, 0xFF, 0x05, empty), true, "corrupt frame"},
      {"response stream 0xFFFF", Frame(0x84, 0, 0xFFFF, 0x0C, empty), false, ""},
      {"opcode 0x04", Frame(0x04, 0, 1, 0x04, empty), true, "corrupt frame"},
      {"opcode 0x11", Frame(0x84, 0, 1, 0x11, empty), false, "corrupt frame"},
      {"QUERY on the response side", Frame(0x84, 0, 1, 0x07, empty), false, "corrupt frame"},
      {"RESULT on the request side", Frame(0x04, 0, 1, 0x08, empty), true, "corrupt frame"},
      {"length 4194305", FrameWithLength(0x04, 0, 1, 0x07, 4194305, empty), true, "corrupt frame"},
      {"tracing response body below 16", Frame(0x84, 0x02, 1, 0x08, Bytes(15, 0)), false, "unexpected EOF"},
      {"warning list malformed", Frame(0x84, 0x08, 1, 0x08, Body().Short(2).String("w").bytes()), false,
       "unexpected EOF"},
      {"custom payload malformed", Frame(0x04, 0x04, 1, 0x07, Body().Short(1).String("k").bytes()), true,
       "unexpected EOF"},
      {"compressed garbage, unknown compression", Frame(0x04, 0x01, 1, 0x07, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0}), true,
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse({c.bytes}, c.isRequest);
    if (c.err.empty()) {
      ASSERT_TRUE(p.res.ok()) << p.res.err.Text();
      EXPECT_EQ(p.left, 0u);
    } else {
      ASSERT_FALSE(p.res.ok());
      EXPECT_EQ(p.res.err.Text(), c.err);
      // The frame is the first thing in the first packet, so its start is the zero offset. Staying
      // there lets a caller retry once more bytes have come.
      EXPECT_EQ(p.pos, sniffer::Offset{}) << "reader not back at the frame's start";
      EXPECT_EQ(p.left, c.bytes.size());
    }
  }
}

TEST(GetFrame, LengthLimit) {
  // Exactly the limit passes the check and waits for the body; one more is refused and
  // offered for skipping, header included.
  auto atLimit = Parse({FrameWithLength(0x04, 0, 1, 0x07, 4194304, Bytes(10, 0))}, true);
  EXPECT_EQ(atLimit.res.err.Text(), "EOF");
  // Waiting is not skipping: a frame that may still complete offers nothing to jump over.
  EXPECT_EQ(atLimit.res.skip, 0u);
  auto above = Parse({FrameWithLength(0x04, 0, 1, 0x07, 4194305, Bytes(10, 0))}, true);
  EXPECT_EQ(above.res.err.Text(), "corrupt frame");
  // The 9 header bytes plus the declared length, 4194314 in total, so that a caller can jump to
  // the next frame without holding the body.
  EXPECT_EQ(above.res.skip, 9u + 4194305u);
  auto v2 = Parse({FrameWithLength(0x02, 0, 1, 0x07, 0xFFFFFFFF, {})}, true);
  // The ull suffix keeps the sum in 64 bits: 8 + 4294967295 is 4294967303, where 32-bit arithmetic
  // would wrap to 7. skip has to be wide enough for it.
  EXPECT_EQ(v2.res.skip, 8u + 0xFFFFFFFFull);
}

// Everything a caller may read of a result, as text.
std::string Describe(const FrameResult& res) {
  std::string s = "err=" + res.err.Text() + " skip=" + std::to_string(res.skip) +
                  " row=" + std::string(res.row ? res.row->name : "none") + " owned=" + std::to_string(res.owned.size());
  if (res.frame) {
    const cassaFrame& f = *res.frame;
    s += " v=" + std::to_string(f.version) + " flags=" + std::to_string(f.flags) + " stream=" + std::to_string(f.stream) +
         " op=" + std::to_string(f.opcode) + " warnings=" + std::to_string(f.warnings) +
         " ts=" + std::to_string(f.ts.time_since_epoch().count()) + " body=" + std::string(f.body.begin(), f.body.end());
  }
  return s;
}

TEST(GetFrame, AReusedResultEqualsAFreshOne) {
  // What earlier frames leave behind: an owned body with warnings, an over-long frame to skip,
  // a bad header, a plain frame. Whatever came before, a reused result reads as a fresh one.
  const Bytes warned = Concat({Body().StringList({"w1"}).bytes(), cqltest::VoidResult()});
  const std::vector<Bytes> before = {
      Frame(0x84, 0x08, 7, 0x08, warned),
      FrameWithLength(0x84, 0, 1, 0x08, 4194305, {}),
      Frame(0x85, 0, 1, 0x08, {}),
      Frame(0x84, 0, 2, 0x08, cqltest::VoidResult()),
  };
  const std::vector<Bytes> next = {
      Frame(0x84, 0, 9, 0x02, {}),                          // a frame without body
      Frame(0x84, 0x02, 9, 0x08, Bytes(15, 0)),             // unexpected EOF
      Cut(Frame(0x84, 0, 9, 0x08, cqltest::VoidResult()), 1),  // EOF
      Bytes{0x84, 0, 0},                                    // EOF before a header
      Frame(0x84, 0, 9, 0x07, {}),                          // corrupt
      Frame(0x84, 0x08, 9, 0x08, warned),                   // warnings again
  };
  for (const FrameBody where : {FrameBody::kOwned, FrameBody::kTransient}) {
    for (size_t b = 0; b < before.size(); ++b) {
      for (size_t n = 0; n < next.size(); ++n) {
        SCOPED_TRACE("before " + std::to_string(b) + ", next " + std::to_string(n) +
                     (where == FrameBody::kOwned ? ", owned" : ", transient"));
        cqltest::Direction d(false);
        d.Add(before[b], cqltest::T(1000));
        d.Add(next[n], cqltest::T(2000));
        sniffer::TcpReader r(d.packets());
        compressionType algo = compressionUnknown;
        FrameResult reused;
        getFrame(reused, r, algo, false, where);
        // Goes to the second packet by hand, because the over-long frame and the bad header leave
        // the reader at the start of the first one.
        r.Load(sniffer::Offset{1, 0});
        getFrame(reused, r, algo, false, where);

        cqltest::Direction fd(false);
        // The same time as in the reused run, because Describe prints the frame's time.
        fd.Add(next[n], cqltest::T(2000));
        sniffer::TcpReader fr(fd.packets());
        const FrameResult fresh = getFrame(fr, algo, false, where);
        EXPECT_EQ(Describe(reused), Describe(fresh));
        if (reused.ok() && where == FrameBody::kOwned && !reused.frame->body.empty()) {
          // Checks the address, which Describe does not show: a view left over from an earlier
          // buffer could hold equal bytes. It applies to the frame with warnings too, so the
          // buffer must start at the body proper, without the warning list in front.
          EXPECT_EQ(reused.frame->body.data(), reused.owned.data());
        }
      }
    }
  }
}

TEST(GetFrame, FieldsAcrossPacketsAndVersions) {
  const Bytes f = Frame(0x84, 0, 0x1234, 0x08, cqltest::VoidResult());
  // Cuts the header inside the stream id: 0x12 ends the first packet and 0x34 begins the second.
  auto p = Parse({Bytes(f.begin(), f.begin() + 3), Bytes(f.begin() + 3, f.end())}, false);
  ASSERT_TRUE(p.res.ok());
  EXPECT_EQ(p.res.frame->stream, 0x1234);
  EXPECT_EQ(p.res.frame->version, 4);
  EXPECT_EQ(p.res.frame->opcode, opResult);
  EXPECT_EQ(p.res.frame->ts, cqltest::T(1000)) << "time of the packet holding the first byte";
  EXPECT_EQ(Bytes(p.res.frame->body.begin(), p.res.frame->body.end()), cqltest::VoidResult());
  EXPECT_EQ(p.res.row->name, "RESULT");

  // v1 response of a server event: stream -1 as one signed byte.
  auto v1 = Parse({Frame(0x81, 0, 0xFF, 0x0C, Bytes{1, 2})}, false);
  ASSERT_TRUE(v1.res.ok());
  // 0xFF is widened with its sign, so -1 reads the same here as the two-byte 0xFFFF of later
  // versions.
  EXPECT_EQ(v1.res.frame->stream, 0xFFFF);
  EXPECT_EQ(v1.res.frame->version, 1);
  EXPECT_EQ(v1.res.frame->body.size(), 2u);
}

TEST(GetFrame, TracingWarningsAndCustomPayload) {
  const Bytes tracingId(16, 0xAB);
  const Bytes rest = cqltest::VoidResult();
  struct Case {
    const char* name;
    uint8_t versionByte;
    uint8_t flags;
    Bytes body;
    Bytes wantBody;
    uint32_t wantWarnings;
  };
  const Bytes warnings = Body().StringList({"w1", "w2"}).bytes();
  const Bytes payload = Body().Short(1).String("k").BytesV("v").bytes();
  // The prefixes come in a fixed order: tracing id (0x02), warnings (0x08), custom payload (0x04).
  // A v4 response loses all three and has its warnings counted. A request loses just the payload,
  // and not before v4; 0x02 and 0x08 leave its body as it is. With 0x0A and exactly 16 bytes
  // nothing is left for the warning list, which reads as zero warnings and not as an error.
  const std::vector<Case> cases = {
      {"response tracing and warning", 0x84, 0x0A, cqltest::Concat({tracingId, warnings, rest}), rest, 2},
      {"request keeps them", 0x04, 0x0A, cqltest::Concat({tracingId, warnings, rest}),
       cqltest::Concat({tracingId, warnings, rest}), 0},
      {"tracing body of exactly 16", 0x84, 0x0A, tracingId, {}, 0},
      {"warning alone", 0x84, 0x08, cqltest::Concat({warnings, rest}), rest, 2},
      {"v4 custom payload on a response", 0x84, 0x0E, cqltest::Concat({tracingId, warnings, payload, rest}), rest, 2},
      {"v4 custom payload on a request", 0x04, 0x04, cqltest::Concat({payload, rest}), rest, 0},
      {"flag 0x04 before v4 is not a payload", 0x03, 0x04, cqltest::Concat({payload, rest}),
       cqltest::Concat({payload, rest}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool req = (c.versionByte & 0x80) == 0;
    auto p = Parse({Frame(c.versionByte, c.flags, 3, req ? 0x07 : 0x08, c.body)}, req);
    ASSERT_TRUE(p.res.ok()) << p.res.err.Text();
    EXPECT_EQ(Bytes(p.res.frame->body.begin(), p.res.frame->body.end()), c.wantBody);
    EXPECT_EQ(p.res.frame->warnings, c.wantWarnings);
  }
}

TEST(GetFrame, CompressionDetection) {
  // LZ4 body: "hello" as literals behind a 4-byte length.
  const Bytes lz4 = {0, 0, 0, 5, 0x50, 'h', 'e', 'l', 'l', 'o'};
  // 0x05 is the inflated length, and the tag 0x10 is (5 - 1) << 2, a literal of five bytes. Read
  // as LZ4, the first four bytes would be a length of 0x05106865 instead.
  const Bytes snappy = {0x05, 0x10, 'h', 'e', 'l', 'l', 'o'};
  {
    compressionType algo = compressionUnknown;
    auto p = Parse({Frame(0x04, 0x01, 1, 0x07, Bytes{})}, true, &algo);
    ASSERT_TRUE(p.res.ok());
    EXPECT_EQ(algo, compressionUnknown) << "a length of 0 detects nothing";
  }
  {
    compressionType algo = compressionUnknown;
    auto p = Parse({Frame(0x04, 0x01, 1, 0x07, lz4)}, true, &algo);
    ASSERT_TRUE(p.res.ok()) << p.res.err.Text();
    EXPECT_EQ(algo, compressionLz4);
    EXPECT_EQ(std::string(AsText(p.res.frame->body)), "hello");
    // Once LZ4 is settled, a snappy body that an unknown connection would accept is refused, and
    // the choice stays.
    auto later = Parse({Frame(0x04, 0x01, 2, 0x07, snappy)}, true, &algo);
    EXPECT_EQ(later.res.err.Text(), "corrupt frame");
    EXPECT_EQ(algo, compressionLz4);
  }
  {
    compressionType algo = compressionUnknown;
    auto p = Parse({Frame(0x04, 0x01, 1, 0x07, snappy)}, true, &algo);
    ASSERT_TRUE(p.res.ok());
    EXPECT_EQ(algo, compressionSnappy);
    EXPECT_EQ(std::string(AsText(p.res.frame->body)), "hello");
    auto later = Parse({Frame(0x04, 0x01, 2, 0x07, lz4)}, true, &algo);
    EXPECT_EQ(later.res.err.Text(), "corrupt frame");
  }
  {
    // An LZ4 body that inflates to nothing leaves the compression undetected.
    compressionType algo = compressionUnknown;
    auto p = Parse({Frame(0x04, 0x01, 1, 0x07, Bytes{0, 0, 0, 0})}, true, &algo);
    ASSERT_TRUE(p.res.ok());
    EXPECT_EQ(algo, compressionUnknown);
  }
  {
    // Neither decoder: the LZ4 error, and nothing detected.
    compressionType algo = compressionUnknown;
    // Token 0x14 is one literal, 'a', and a match of 4 + 4 bytes at offset 1, which does add up to
    // the declared 9; but an LZ4 block has to end in literals, and here the match reaches the end.
    // As snappy, the leading 0 declares an empty output with bytes still to come.
    auto p = Parse({Frame(0x04, 0x01, 1, 0x07, Bytes{0, 0, 0, 9, 0x14, 0x61, 0x01, 0x00})}, true, &algo);
    EXPECT_EQ(p.res.err.Text(), "corrupt input");
    EXPECT_EQ(algo, compressionUnknown);
  }
}

// Where a body lives: a transient frame views a whole body in its packet and gathers a split
// or compressed one into a buffer; an owned frame holds its own copy. The bytes are the same.
TEST(GetFrame, TransientBodiesInPlaceSplitOnesGathered) {
  const Bytes body = cqltest::QueryBody("SELECT * FROM t WHERE k = 42");
  const Bytes whole = Frame(0x04, 0, 3, 0x07, body);
  // True when the view lies wholly inside the packet's payload, which tells a view from a copy
  // with equal bytes.
  auto within = [](ByteView v, const pkt::TcpPacket& p) {
    return v.data() >= p.Payload.data() && v.data() + v.size() <= p.Payload.data() + p.Payload.size();
  };
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    uint8_t flags;
    FrameBody where;
    bool inPlace;
  };
  const Bytes lz4 = Frame(0x04, 1, 3, 0x07, cqltest::LiteralLz4(body));
  // A body stays in place when it is transient, whole in one packet and not compressed; a frame
  // ahead of it in the same packet does not matter.
  const std::vector<Case> cases = {
      {"whole, transient", {whole}, 0, FrameBody::kTransient, true},
      {"behind another frame, transient", {Concat({Frame(0x04, 0, 1, 0x05, {}), whole})}, 0, FrameBody::kTransient, true},
      {"split, transient", {Bytes(whole.begin(), whole.begin() + 20), Bytes(whole.begin() + 20, whole.end())}, 0,
       FrameBody::kTransient, false},
      {"compressed, transient", {lz4}, 1, FrameBody::kTransient, false},
      {"whole, owned", {whole}, 0, FrameBody::kOwned, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cqltest::Direction d(true);
    int64_t t = 1000;
    for (const auto& p : c.packets) d.Add(p, cqltest::T(t++));
    sniffer::TcpReader r(d.packets());
    compressionType algo = compressionUnknown;
    FrameResult res = getFrame(r, algo, true, c.where);
    if (res.ok() && res.frame->opcode != opQuery) res = getFrame(r, algo, true, c.where);  // past the OPTIONS
    ASSERT_TRUE(res.ok()) << res.err.Text();
    // A transient view is good while d holds its packets, so it is read within this round.
    const ByteView got = res.frame->body;
    EXPECT_EQ(Bytes(got.begin(), got.end()), body);
    bool inPackets = false;
    for (const auto& p : d.packets()) inPackets = inPackets || within(got, p);
    EXPECT_EQ(inPackets, c.inPlace);
    if (c.where == FrameBody::kOwned) {
      EXPECT_EQ(got.data(), res.owned.data());
    }
  }
}

TEST(OpcodeTable, NamesAndDirections) {
  struct Row {
    uint8_t op;
    const char* name;
    bool isRequest;
  };
  const Row rows[] = {{0x00, "ERROR", false},         {0x01, "STARTUP", true},      {0x02, "READY", false},
                      {0x03, "AUTHENTICATE", false},  {0x05, "OPTIONS", true},      {0x06, "SUPPORTED", false},
                      {0x07, "QUERY", true},          {0x08, "RESULT", false},      {0x09, "PREPARE", true},
                      {0x0A, "EXECUTE", true},        {0x0B, "REGISTER", true},     {0x0C, "EVENT", false},
                      {0x0D, "BATCH", true},          {0x0E, "AUTH_CHALLENGE", false}, {0x0F, "AUTH_RESPONSE", true},
                      {0x10, "AUTH_SUCCESS", false}};
  for (const auto& r : rows) {
    const opcodeDesc* d = LookupOpcode(r.op);
    ASSERT_NE(d, nullptr) << int(r.op);
    EXPECT_EQ(d->name, r.name);
    EXPECT_EQ(d->isRequest, r.isRequest) << r.name;
    EXPECT_EQ(String(static_cast<opcodeType>(r.op)), r.name);
  }
  // 0x04 is a hole inside the table and 0x11 lies just past its end. Both give null, so a caller
  // must check before using the row.
  EXPECT_EQ(LookupOpcode(0x04), nullptr);
  EXPECT_EQ(LookupOpcode(0x11), nullptr);
  EXPECT_EQ(String(static_cast<opcodeType>(0x04)), "unknown");
  // REGISTER and EVENT are known opcodes without a handler for their own direction, so a caller
  // must test the pointer before calling through it.
  EXPECT_EQ(LookupOpcode(0x0B)->procReq, nullptr);
  EXPECT_EQ(LookupOpcode(0x0C)->procRsp, nullptr);
}

TEST(GetFrame, StreamIdsPrintUnsignedInTheRefusalLine) {
  const int level = log::CurrentLevel();
  // Lets the refusal line through to stderr. The old level is put back before the checks, so a
  // failing one does not leave debug output on.
  log::SetLevel(log::DEBUG);
  std::string logged;
  {
    cqltest::StderrCapture cap;
    (void)Parse({Frame(0x04, 0, 0x8000, 0x05, {})}, true);
    (void)Parse({Frame(0x02, 0, 0xFF, 0x05, {})}, true);
    logged = cap.Text();
  }
  log::SetLevel(level);
  EXPECT_NE(logged.find("invalid stream id 32768 for a request"), std::string::npos) << logged;
  // 0xFF as a signed byte is -1, widened to 0xFFFF, which is 65535 when printed unsigned.
  EXPECT_NE(logged.find("invalid stream id 65535 for a request"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("invalid stream id -"), std::string::npos) << logged;
}

TEST(Resync, TheNextHeaderThatValidatesAfterLostBytes) {
  const Bytes q = Frame(0x04, 0, 3, opQuery, kQuery);
  const Bytes tail(q.begin() + 5, q.end());  // the end of a frame whose start was lost
  // The row with 0x04 0x77 0x04 0x00 has two false starts. At 0 the flags would be 0x77, which are
  // unknown. At 2 the flags are 0 and the stream id 0x0400, but the opcode would be q's third
  // byte, 0x00, a response opcode on the request side. So four bytes are skipped.
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    uint8_t version;
    // kMore means the search ran out of bytes. A header cut short stays unread, so scanned stops
    // at its first byte and a later packet can complete it; the 100 x bytes cannot start a header
    // and are skipped whole.
    ResyncResult want;
    uint64_t scanned;  // bytes skipped
  } cases[] = {
      {"a frame right at the start", {q}, 4, ResyncResult::kFound, 0},
      {"the rest of a frame, then a whole one", {Concat({tail, q})}, 4, ResyncResult::kFound, tail.size()},
      {"across packets", {tail, Bytes(q.begin(), q.begin() + 2), Bytes(q.begin() + 2, q.end())}, 4,
       ResyncResult::kFound, tail.size()},
      {"a version byte inside the tail does not fool it", {Concat({Bytes{0x04, 0x77, 0x04, 0x00}, q})}, 4,
       ResyncResult::kFound, 4},
      {"another version than the connection's is skipped", {Concat({Frame(0x03, 0, 3, opQuery, kQuery), q})}, 4,
       ResyncResult::kFound, Frame(0x03, 0, 3, opQuery, kQuery).size()},
      {"an unknown version accepts any", {Frame(0x03, 0, 3, opQuery, kQuery)}, 0, ResyncResult::kFound, 0},
      {"a header cut short waits", {Concat({tail, Bytes(q.begin(), q.begin() + 6)})}, 4, ResyncResult::kMore,
       tail.size()},
      {"no header at all", {Bytes(100, 'x')}, 4, ResyncResult::kMore, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cqltest::Direction d(true);
    for (const auto& p : c.packets) d.Add(p, cqltest::T(1));
    sniffer::TcpReader r(d.packets(), d.run());
    uint64_t scanned = 0;
    EXPECT_EQ(resyncFrame(r, true, c.version, scanned), c.want);
    EXPECT_EQ(scanned, c.scanned);
    if (c.want == ResyncResult::kFound) {
      compressionType algo = compressionUnknown;
      EXPECT_TRUE(getFrame(r, algo, true).ok());
    }
  }
  // The search is bounded: past the limit it gives up.
  cqltest::Direction d(false);
  // 0x00 lacks the response bit, so no position can be a header. The ten bytes beyond the limit
  // show that the search stops at the limit and not at the end of the data.
  d.Add(Bytes(kMaxResyncScan + 10, 0x00), cqltest::T(1));
  sniffer::TcpReader r(d.packets(), d.run());
  uint64_t scanned = 0;
  EXPECT_EQ(resyncFrame(r, false, 4, scanned), ResyncResult::kGiveUp);
  EXPECT_EQ(scanned, kMaxResyncScan);
}

TEST(Resync, HeaderValidation) {
  const Bytes ok = Frame(0x04, 0, 1, opQuery, {});
  // Changes one byte of a valid header, so that a refusal has a single cause. The offsets are 0
  // version, 1 flags, 2 and 3 stream id, 4 opcode, 5 to 8 length.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = ok;
    b[at] = v;
    return b;
  };
  EXPECT_TRUE(ValidHeader(ok.data(), ok.size(), true, 4));
  EXPECT_TRUE(ValidHeader(ok.data(), ok.size(), true, 0));
  EXPECT_FALSE(ValidHeader(ok.data(), ok.size(), false, 4)) << "direction";
  EXPECT_FALSE(ValidHeader(ok.data(), ok.size(), true, 3)) << "another version";
  EXPECT_FALSE(ValidHeader(ok.data(), 8, true, 4)) << "cut short";
  // Stricter than getFrame, which takes a version 0 request. The 0 passed as the wanted version
  // means any version, not version 0.
  EXPECT_FALSE(ValidHeader(with(0, 0x00).data(), 9, true, 0)) << "version 0";
  EXPECT_FALSE(ValidHeader(with(1, 0x10).data(), 9, true, 4)) << "unknown flag";
  EXPECT_FALSE(ValidHeader(with(2, 0x80).data(), 9, true, 4)) << "request stream id";
  EXPECT_FALSE(ValidHeader(with(4, opResult).data(), 9, true, 4)) << "response opcode";
  // Makes the length 0x00410000, which is 4259840 and over the limit of 4194304.
  EXPECT_FALSE(ValidHeader(with(6, 0x41).data(), 9, true, 4)) << "length";
  // Again stricter than getFrame, which accepts this flag on v3 and leaves the body alone.
  const Bytes v3 = Frame(0x03, 0x04, 1, opQuery, {});
  EXPECT_FALSE(ValidHeader(v3.data(), 9, true, 3)) << "custom payload before v4";
  // Eight bytes are a whole header in v2, and a response may have the stream id -1.
  const Bytes v2 = Frame(0x82, 0, 0xFF, opEvent, {});
  EXPECT_TRUE(ValidHeader(v2.data(), 8, false, 2)) << "a v2 server event";
}

}  // namespace
}  // namespace qz::cstar
