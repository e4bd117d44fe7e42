/*
 * Checks the reader that lets decoders treat the payloads of a packet list as one run of bytes.
 * Small hand-made lists with chosen sequence numbers decide what is readable: bytes go on into the
 * next packet only if its sequence number continues the last one. A position is a packet index and
 * an offset in that packet. It can be saved after trimming and loaded into a later reader over the
 * same list, which is how a decoder resumes when more data has come. Reads that cannot be met
 * answer EOF, while invalid positions and lengths raise a fault whose text is compared.
 */
#include "capture/tcpreader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kit/fault.h"

namespace qz::sniffer {
namespace {

using core::WallTime;

// Builds a packet with just the fields the reader needs. The payload is often a temporary string,
// so the packet has to keep the bytes itself. The address is packed with its first byte lowest,
// which GetOrigin prints as 10.1.2.3. Times start at 100 seconds, so a packet's time never equals
// the empty WallTime that stands for "no readable byte".
pkt::TcpPacket Pkt(uint32_t seq, uint32_t ack, const std::string& payload, int secs = 0) {
  pkt::TcpPacket p;
  p.Seq = seq;
  p.AckSeq = ack;
  p.IsIPv4 = true;
  p.SrcAddr0 = 10u | (1u << 8) | (2u << 16) | (3u << 24);
  p.Source = 51000;
  p.Timestamp = WallTime(std::chrono::seconds(100 + secs));
  p.SetOwnedPayload(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return p;
}

// Packets of 3 and 2 bytes: "abc" "de".
PacketList Contiguous() { return {Pkt(1000, 7, "abc", 1), Pkt(1003, 7, "de", 2)}; }
// The sequence numbers still join, 1000 + 3 = 1003; only the acknowledgement number changes from 7
// to 8.
PacketList OtherAck() { return {Pkt(1000, 7, "abc", 1), Pkt(1003, 8, "de", 2)}; }
// The second packet should start at 1003 but starts at 1004, so one byte is missing between them.
PacketList Gap() { return {Pkt(1000, 7, "abc", 1), Pkt(1004, 7, "de", 2)}; }

// Returns a fault's text, or a marker when nothing was thrown, so that one comparison covers both
// outcomes. Other exception types pass through and fail the test.
std::string FaultText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Fault& f) {
    return f.Text();
  }
  return "<no fault>";
}

TEST(TcpReader, ReadsAcrossContiguousPackets) {
  PacketList l = Contiguous();
  TcpReader r(l);
  // Takes "abc" from the first packet and "d" from the second, which leaves the position at packet
  // 1, offset 1. The failed ReadByte further down must not move it.
  core::Result<uint64_t> v = r.ReadUnsignedInt_be(4);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 0x61626364u);
  EXPECT_EQ(r.Position(), (Offset{1, 1}));
  EXPECT_EQ(r.RemainingBytes(), 1u);
  EXPECT_EQ(*r.ReadByte(), 'e');
  EXPECT_EQ(r.Position(), (Offset{1, 2}));
  core::Result<uint8_t> b = r.ReadByte();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "EOF");
  EXPECT_EQ(r.Position(), (Offset{1, 2}));

  TcpReader le(l);
  EXPECT_EQ(*le.ReadUnsignedInt_le(4), 0x64636261u);
  TcpReader zero(l);
  EXPECT_EQ(*zero.ReadUnsignedInt_le(0), 0u);
  EXPECT_EQ(zero.Position(), (Offset{0, 0}));
}

TEST(TcpReader, AcknowledgementNumbersDoNotBreakTheBytes) {
  // A client that pipelines acknowledges responses between two segments of one request.
  PacketList l = OtherAck();
  TcpReader r(l);
  // The three numbers are the packets from the position on, how many of them can be read without a
  // gap, and the bytes in those.
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 2, 5}));
  EXPECT_EQ(*r.ReadUnsignedInt_be(4), 0x61626364u);
  EXPECT_EQ(r.Position(), (Offset{1, 1}));
}

TEST(TcpReader, BrokenPairsStopAtTheBreakWithoutMoving) {
  for (auto make : {Gap}) {
    PacketList l = make();
    TcpReader r(l);
    core::Result<uint64_t> v = r.ReadUnsignedInt_be(4);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(IsEOF(v.error()));
    EXPECT_EQ(r.Position(), (Offset{0, 0}));
    EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 1, 3}));
    EXPECT_EQ(r.RemainingBytes(), 3u);

    uint8_t buf[5] = {};
    // Read copies what there is and reports EOF with the count 3, but leaves the position alone,
    // so a caller can try again once the gap is filled. Asking for exactly 3 bytes succeeds and
    // moves.
    CountResult c = r.Read(buf);
    EXPECT_EQ(c.n, 3);
    EXPECT_TRUE(IsEOF(c.err));
    EXPECT_EQ(std::string(buf, buf + 3), "abc");
    EXPECT_EQ(r.Position(), (Offset{0, 0}));

    ASSERT_TRUE(r.Read(std::span<uint8_t>(buf, 3)).ok());
    EXPECT_EQ(r.Position(), (Offset{0, 3}));  // ends at the packet's end, not the next start
    EXPECT_FALSE(r.ReadByte().ok());
    EXPECT_EQ(r.GetTimestamp(), WallTime{});
    // From the end of the first packet on, one packet remains, but it lies behind the gap: nothing
    // is readable.
    EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 0, 0}));
  }
}

TEST(TcpReader, ReadTrimAndLoadRoundTrip) {
  PacketList l = Contiguous();
  TcpReader r(l);
  uint8_t buf[5];
  CountResult c = r.Read(buf);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.n, 5);
  EXPECT_EQ(std::string(buf, buf + 5), "abcde");
  EXPECT_EQ(r.Position(), (Offset{1, 2}));
  // Trimming drops the packets before the current one, here "abc", and the index moves down with
  // them: {1, 2} becomes {0, 2}. Positions taken before a trim no longer fit the list.
  Offset saved = r.TrimAndSave();
  EXPECT_EQ(saved, (Offset{0, 2}));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Seq, 1003u);

  // More data arrives; a new reader loads the saved position and reads on.
  l.push_back(Pkt(1005, 7, "fgh", 3));
  TcpReader again(l);
  again.Load(saved);
  EXPECT_EQ(again.RemainingBytes(), 3u);
  // The loaded position is at the end of "de", so the time is that of the packet with the next
  // byte, 100 + 3.
  EXPECT_EQ(again.GetTimestamp(), WallTime(std::chrono::seconds(103)));
  EXPECT_EQ(*again.ReadUnsignedInt_be(3), 0x666768u);

  // The current packet stays even when it is fully read.
  TcpReader t(l);
  t.Load(Offset{1, 3});
  EXPECT_EQ(t.TrimAndSave(), (Offset{0, 3}));
  EXPECT_EQ(l.size(), 1u);
  t.Clear();
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(t.Position(), (Offset{0, 0}));
  EXPECT_EQ(t.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
  EXPECT_FALSE(t.ReadUnsignedInt_le(0).ok());  // nothing at the end of the list, not even 0 bytes
  uint8_t none[1];
  EXPECT_TRUE(t.Read(std::span<uint8_t>(none, 0)).ok());
}

TEST(TcpReader, TheOwnersRunFollowsTrimAndClearAndPacketsBehindAGapStay) {
  PacketList l = {Pkt(1000, 7, "abc", 1), Pkt(1003, 7, "de", 2), Pkt(1010, 7, "xyz", 3)};
  // The owner of the list keeps the count of readable packets and bytes, and the reader updates it
  // as it drops packets. Extend stops at the third packet, because 1003 + 2 = 1005 and not 1010.
  ReadableRun run;
  run.Extend(l);
  EXPECT_EQ(run.packets, 2u);
  EXPECT_EQ(run.bytes, 5u);
  {
    TcpReader r(l, run);
    EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{3, 2, 5}));
    ASSERT_TRUE(r.Seek(4, 0).ok());
    EXPECT_EQ(r.RemainingBytes(), 1u);
    // Dropping "abc" takes one packet and 3 bytes off the run: 5 - 3 = 2. The run counts whole
    // packets, so the byte already read in "de" is still in it, while RemainingBytes gives 1.
    EXPECT_EQ(r.TrimAndSave(), (Offset{0, 1}));
    EXPECT_EQ(run.packets, 1u);
    EXPECT_EQ(run.bytes, 2u);
    EXPECT_EQ(r.RemainingBytes(), 1u);
    r.Clear();  // drops the readable run only
  }
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Seq, 1010u);
  EXPECT_EQ(run.packets, 0u);
  // The gap filled: the run grows over the packets that now continue it.
  l.insert(l.begin(), Pkt(1005, 7, "fghij", 4));
  run.Extend(l);
  EXPECT_EQ(run.packets, 2u);
  EXPECT_EQ(run.bytes, 8u);
  TcpReader again(l, run);
  again.Load(Offset{0, 2});
  EXPECT_EQ(again.RemainingBytes(), 6u);
}

TEST(TcpReader, OnePacketReadInPlaceReadsAsAListOfIt) {
  pkt::TcpPacket p = Pkt(1000, 7, "abcde", 1);
  // Kept to show at the end that reading, trimming and clearing left the packet and its buffer as
  // they were.
  const uint8_t* bytes = p.Payload.data();
  {
    TcpReader r(p);
    ASSERT_EQ(r.Packets().size(), 1u);
    EXPECT_EQ(r.GetOrigin(), "10.1.2.3:51000");
    EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 1, 5}));
    auto v = r.ReadUnsignedInt_be(2);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 0x6162u);
    EXPECT_EQ(r.GetTimestamp(), WallTime(std::chrono::seconds(101)));
    // Nothing before the packet: it stays, the position is kept within it.
    EXPECT_EQ(r.TrimAndSave(), (Offset{0, 2}));
    ASSERT_EQ(r.Packets().size(), 1u);
    EXPECT_EQ(r.RemainingBytes(), 3u);
    // An offset equal to the payload's length is valid and means that the packet is fully read;
    // one more is a fault.
    r.Load(Offset{0, 5});
    EXPECT_EQ(r.RemainingBytes(), 0u);
    EXPECT_FALSE(r.ReadByte().ok());
    EXPECT_EQ(FaultText([&] { r.Load(Offset{0, 6}); }),
              "validateStream ix=0 len(packets)=1 ; ofs=6 > len(payload)=5");
  }
  {
    TcpReader r(p);
    ASSERT_TRUE(r.Seek(5, 0).ok());
    r.Clear();  // drops it from the reader's view only
    EXPECT_TRUE(r.Packets().empty());
    EXPECT_EQ(r.RemainingBytes(), 0u);
    EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
    EXPECT_EQ(r.GetTimestamp(), WallTime{});
    EXPECT_FALSE(r.ReadByte().ok());
    r.Load(Offset{0, 0});  // the end of an empty list is a valid position
  }
  {
    // A position loaded at the end of the list trims the packet away.
    TcpReader r(p);
    // One past the last packet with offset 0 is the end of the list. Trimming there drops the
    // packet from the view, unlike a position at the packet's own end, which keeps it.
    r.Load(Offset{1, 0});
    EXPECT_EQ(r.TrimAndSave(), (Offset{0, 0}));
    EXPECT_TRUE(r.Packets().empty());
  }
  EXPECT_EQ(p.Payload.data(), bytes);
  EXPECT_EQ(p.Payload.size(), 5u);
}

TEST(TcpReader, PeekAndSkipUntil) {
  PacketList l = Contiguous();
  TcpReader r(l);
  // The table is indexed by byte value. The search stops in front of a marked byte, so three bytes
  // are skipped and "d" is still there to be read.
  bool stop[256] = {};
  stop[uint8_t('d')] = true;
  CountResult s = r.SkipUntil(stop, 100);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.n, 3);
  uint8_t buf[4] = {};
  // Four bytes are asked for and two are left: the count says how much of the buffer was filled.
  CountResult p = r.Peek(buf);
  EXPECT_EQ(p.n, 2);
  EXPECT_EQ(std::string(buf, buf + 2), "de");
  EXPECT_EQ(r.RemainingBytes(), 2u) << "peeking does not move";
  EXPECT_EQ(*r.ReadByte(), 'd');
  // Not found: every byte looked at is skipped; a limit stops the search early.
  stop[uint8_t('d')] = false;
  TcpReader lim(l);
  s = lim.SkipUntil(stop, 2);
  EXPECT_TRUE(IsEOF(s.err));
  EXPECT_EQ(s.n, 2);
  EXPECT_EQ(lim.RemainingBytes(), 3u);
  s = lim.SkipUntil(stop, 100);
  EXPECT_TRUE(IsEOF(s.err));
  EXPECT_EQ(s.n, 3);
  EXPECT_EQ(lim.RemainingBytes(), 0u);
}

// Bytes in place: within one packet, from the end of one into the next contiguous one; never
// across packets or past a gap, and then nothing moves.
TEST(TcpReader, ViewsBytesInPlaceWithinOnePacket) {
  PacketList l = Contiguous();
  TcpReader r(l);
  std::span<const uint8_t> v;
  ASSERT_TRUE(r.View(2, &v));
  EXPECT_EQ(v.data(), l[0].Payload.data());  // the packet's own bytes
  EXPECT_EQ(std::string(v.begin(), v.end()), "ab");
  EXPECT_EQ(r.Position(), (Offset{0, 2}));
  EXPECT_FALSE(r.View(2, &v));  // "c" + "d": split over two packets
  EXPECT_EQ(r.Position(), (Offset{0, 2}));
  EXPECT_EQ(r.RemainingBytes(), 3u);
  ASSERT_TRUE(r.View(1, &v));
  EXPECT_EQ(r.Position(), (Offset{0, 3}));  // at the end of the first packet
  ASSERT_TRUE(r.View(2, &v));              // goes on in the next one
  EXPECT_EQ(v.data(), l[1].Payload.data());
  EXPECT_EQ(std::string(v.begin(), v.end()), "de");
  EXPECT_EQ(r.Position(), (Offset{1, 2}));
  EXPECT_EQ(r.RemainingBytes(), 0u);
  EXPECT_FALSE(r.View(1, &v));
  // A view of no bytes succeeds even at the end of the data.
  EXPECT_TRUE(r.View(0, &v));
  EXPECT_TRUE(v.empty());

  PacketList g = Gap();
  TcpReader rg(g);
  ASSERT_TRUE(rg.View(3, &v));
  EXPECT_FALSE(rg.View(1, &v));  // behind the gap
  EXPECT_EQ(rg.Position(), (Offset{0, 3}));
  EXPECT_EQ(rg.RemainingBytes(), 0u);

  PacketList none;
  TcpReader re(none);
  EXPECT_FALSE(re.View(1, &v));
}

// ViewAhead answers as View would at every position, without moving.
TEST(TcpReader, ViewAheadIsViewWithoutMoving) {
  for (auto make : {Contiguous, Gap}) {
    PacketList l = make();
    TcpReader probe(l);
    const uint32_t total = probe.RemainingBytes();
    // Tries each start from 0 to the end of the readable bytes, 5 for the joined list and 3 for
    // the one with a gap, with lengths up to 4. That covers views within a packet, over a packet
    // border and past the end.
    for (uint32_t at = 0; at <= total; ++at) {
      for (uint32_t n = 0; n <= 4; ++n) {
        SCOPED_TRACE(std::to_string(at) + "+" + std::to_string(n));
        TcpReader a(l), b(l);
        ASSERT_TRUE(a.Seek(at, 0).ok());
        ASSERT_TRUE(b.Seek(at, 0).ok());
        const Offset before = a.Position();
        std::span<const uint8_t> va, vb;
        const bool ahead = a.ViewAhead(n, &va);
        EXPECT_EQ(a.Position(), before);
        EXPECT_EQ(ahead, b.View(n, &vb));
        if (ahead) {
          // Comparing addresses, not contents, shows that both calls point at the same bytes in
          // the packet.
          EXPECT_EQ(va.data(), vb.data());
          EXPECT_EQ(va.size(), vb.size());
        }
      }
    }
  }
  PacketList none;
  TcpReader re(none);
  std::span<const uint8_t> v;
  EXPECT_FALSE(re.ViewAhead(1, &v));
}

TEST(TcpReader, LoadValidationFaults) {
  PacketList one = {Pkt(1003, 7, "de")};
  // Valid positions are an offset up to the payload's length in an existing packet, or the end of
  // the list with offset 0. {1, 1} fails because there is no packet 1 that could have an offset.
  struct Case {
    Offset o;
    const char* want;
  } cases[] = {
      {{0, 2}, "<no fault>"},
      {{1, 0}, "<no fault>"},
      {{0, 3}, "validateStream ix=0 len(packets)=1 ; ofs=3 > len(payload)=2"},
      {{1, 1}, "validateStream ix=1 > len(packets)=1 ; ofs=1"},
      {{4, 0}, "validateStream ix=4 > len(packets)=1 ; ofs=0"},
  };
  for (const Case& c : cases) {
    TcpReader r(one);
    EXPECT_EQ(FaultText([&] { r.Load(c.o); }), c.want);
  }
  PacketList empty;
  TcpReader e(empty);
  EXPECT_EQ(FaultText([&] { e.Load(Offset{0, 0}); }), "<no fault>");
  EXPECT_EQ(FaultText([&] { e.Load(Offset{0, 1}); }), "validateStream ix=0 > len(packets)=0 ; ofs=1");
  EXPECT_NE(FaultText([&] { (void)e.GetOrigin(); }), "<no fault>");
  // A 64-bit result holds at most 8 bytes. The list is empty here, so the fault rather than EOF
  // shows that the length is checked before the data.
  EXPECT_EQ(FaultText([&] { (void)e.ReadUnsignedInt_be(9); }), "length?");
}

TEST(TcpReader, SeekCountsSkippedBytes) {
  PacketList l = Contiguous();
  TcpReader r(l);
  // The second argument picks the base: 0 is the start, 1 the current position, and 2 is answered
  // with EOF. A seek beyond the data reports how many bytes there were, 5 of 10, and does not
  // move.
  CountResult s = r.Seek(10, 0);
  EXPECT_EQ(s.n, 5);
  EXPECT_TRUE(IsEOF(s.err));
  EXPECT_EQ(r.Position(), (Offset{0, 0}));
  s = r.Seek(1, 2);
  EXPECT_EQ(s.n, 0);
  EXPECT_TRUE(IsEOF(s.err));
  s = r.Seek(4, 1);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.n, 4);
  EXPECT_EQ(r.Position(), (Offset{1, 1}));
  s = r.Seek(2, 1);  // only one left: stays
  EXPECT_EQ(s.n, 1);
  EXPECT_EQ(r.Position(), (Offset{1, 1}));
  // Seeking from the start can also go back, here from {1, 1} to {0, 2}.
  s = r.Seek(2, 0);  // from the start
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(r.Position(), (Offset{0, 2}));
}

TEST(TcpReader, TimestampAndOrigin) {
  PacketList l = Contiguous();
  TcpReader r(l);
  EXPECT_EQ(r.GetTimestamp(), WallTime(std::chrono::seconds(101)));
  r.Load(Offset{0, 3});
  // At the end of the first packet the next byte is in the second, so its time counts. With a gap
  // in between there is no next byte, and the time is empty.
  EXPECT_EQ(r.GetTimestamp(), WallTime(std::chrono::seconds(102)));
  EXPECT_EQ(r.GetOrigin(), "10.1.2.3:51000");
  PacketList g = Gap();
  TcpReader rg(g);
  rg.Load(Offset{0, 3});
  EXPECT_EQ(rg.GetTimestamp(), WallTime{});
}

TEST(TcpReader, SequenceWrapsAcross32Bits) {
  // 0xFFFFFFFE plus 2 bytes wraps to 0, so the second packet continues the first. Comparing
  // without 32-bit wrap-around would see a gap here.
  PacketList l = {Pkt(0xFFFFFFFE, 1, "ab"), Pkt(0, 1, "cd")};
  TcpReader r(l);
  EXPECT_EQ(r.RemainingBytes(), 4u);
  EXPECT_EQ(*r.ReadUnsignedInt_be(4), 0x61626364u);
}

TEST(BitUtils, SwitchEndianness) {
  // Takes the lowest n bytes and reverses them: for 3 these are 06 07 08, giving 08 07 06. Higher
  // bytes are dropped, 0 bytes give 0, and more than 8 is a fault.
  EXPECT_EQ(bitutils::SwitchEndianness(0x0102030405060708ULL, 3), 0x080706u);
  EXPECT_EQ(bitutils::SwitchEndianness(0x0102030405060708ULL, 8), 0x0807060504030201ULL);
  EXPECT_EQ(bitutils::SwitchEndianness(0x0102, 1), 0x02u);
  EXPECT_EQ(bitutils::SwitchEndianness(0x0102, 0), 0u);
  EXPECT_EQ(FaultText([] { bitutils::SwitchEndianness(1, 9); }), "length?");
}

}  // namespace
}  // namespace qz::sniffer
