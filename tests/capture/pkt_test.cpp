/*
 * Checks how the bytes of a captured frame become a TcpPacket or a refusal status. The Decode
 * helpers copy a built frame into a heap buffer of the captured length, run NewPacketAllocless on
 * it and give an accepted record its own payload, so that tests can compare fields after the
 * buffer is gone. Tables walk through link layers, damaged headers, length mismatches and the
 * prefixes of sound frames. One test runs DecodeGeneral on the same input and requires the same
 * answer. The rest covers payload ownership, NewPacket2, status names and the text form of
 * addresses.
 */
#include "capture/pkt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/inet/inet.h"
#include "frames.h"

namespace qz::pkt {
namespace {

using testframes::Bytes;
using testframes::Tcp;

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A segment with 5 payload bytes and otherwise the Tcp defaults, which the tests below rely on:
// source port 51000, sequence number 1000 and a 20-byte header. Refusal cases change single fields
// of it.
Tcp Hello() {
  Tcp t;
  t.payload = Str("hello");
  return t;
}

// Decodes from a heap copy of exactly caplen bytes, so that ASan sees any over-read.
PktDecodeStatus Decode(const Bytes& frame, int32_t dlt, TcpPacket& p, uint32_t caplen,
                       uint32_t len, int64_t usec = 0) {
  // One byte at least, so that even an empty capture has a real buffer. The copy below stops at
  // the shorter of caplen and the frame.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[caplen == 0 ? 1 : caplen]);
  if (!frame.empty()) std::memcpy(buf.get(), frame.data(), std::min<size_t>(caplen, frame.size()));
  CaptureHeader h{1700000000, usec, caplen, len};
  PktDecodeStatus st = NewPacketAllocless(h, buf.get(), dlt, p);
  if (st == PktDecodeStatus::kOk) {
    // Keep the payload readable after the buffer goes.
    p.SetOwnedPayload(p.Payload);
  }
  return st;
}
PktDecodeStatus Decode(const Bytes& frame, int32_t dlt, TcpPacket& p) {
  return Decode(frame, dlt, p, uint32_t(frame.size()), uint32_t(frame.size()));
}

std::string PayloadText(const TcpPacket& p) { return std::string(p.Payload.begin(), p.Payload.end()); }

TEST(PktDecode, Ipv4FieldsInHostOrderAndAddressWordsInWireOrder) {
  Tcp t = Hello();
  t.sport = 51000;
  t.dport = 9042;
  t.seq = 0x01020304;
  t.ack = 0xA0B0C0D0;
  t.flags = 0x012;
  TcpPacket p;
  ASSERT_EQ(Decode(testframes::Ethernet(testframes::Ipv4Packet({}, t)), kDltEthernet, p),
            PktDecodeStatus::kOk);
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.Source, 51000);
  EXPECT_EQ(p.Dest, 9042);
  EXPECT_EQ(p.Seq, 0x01020304u);
  EXPECT_EQ(p.AckSeq, 0xA0B0C0D0u);
  EXPECT_EQ(p.Flags, 0x012);
  // 20 bytes of IPv4 and 20 of TCP; the link header is not counted.
  EXPECT_EQ(p.HeaderLen, 40);
  // 10.1.2.3 -> 10 + 1<<8 + 2<<16 + 3<<24
  EXPECT_EQ(p.SrcAddr0, 10u + (1u << 8) + (2u << 16) + (3u << 24));
  EXPECT_EQ(p.DstAddr0, 10u + (0u << 8) + (0u << 16) + (5u << 24));
  // An IPv4 address fills just the first word; the other three of each address must be zero.
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  EXPECT_EQ(PayloadText(p), "hello");
  EXPECT_EQ(p.Timestamp, core::WallTime(std::chrono::seconds(1700000000)));
  EXPECT_EQ(p.GetSrc(), "10.1.2.3:51000");
  EXPECT_EQ(p.GetDst(), "10.0.0.5:9042");
}

TEST(PktDecode, Ipv6FieldsAndHeaderLength) {
  TcpPacket p;
  ASSERT_EQ(Decode(testframes::Ethernet(testframes::Ipv6Packet({}, Hello()), 0x86DD), kDltEthernet, p),
            PktDecodeStatus::kOk);
  EXPECT_FALSE(p.IsIPv4);
  EXPECT_EQ(p.HeaderLen, 60);
  EXPECT_EQ(PayloadText(p), "hello");
  EXPECT_EQ(p.SrcAddr3, 1u << 24);  // ::1: last byte 1 is the top byte of word 3
  // The first four address bytes, 20 01 0d b8, with the first one lowest in the word, as for IPv4.
  EXPECT_EQ(p.DstAddr0, 0x20u | (0x01u << 8) | (0x0du << 16) | (0xb8u << 24));
  EXPECT_EQ(p.GetSrc(), "[::1]:51000");
  EXPECT_EQ(p.GetDst(), "[2001:db8::5]:9042");
}

TEST(PktDecode, TagsAndLinkLayersDecodeLikeThePlainFrame) {
  const Bytes ip4 = testframes::Ipv4Packet({}, Hello());
  const Bytes ip6 = testframes::Ipv6Packet({}, Hello());
  Bytes padded = {0xEE, 0xEE};  // ether type 0: IPv4 two bytes later
  padded.insert(padded.end(), ip4.begin(), ip4.end());
  // Each row wraps one of the same two IP packets in another link layer, so the fields must come
  // out alike; v4 tells which packet it was. Tags may be stacked, and the cooked formats step over
  // a tag of unknown type too. BSD loopback names IPv6 by different family numbers depending on
  // the system, hence the three v6 rows.
  struct Case {
    const char* name;
    int32_t dlt;
    Bytes frame;
    bool v4;
  } cases[] = {
      {"eth", kDltEthernet, testframes::Ethernet(ip4), true},
      {"eth 8100", kDltEthernet, testframes::Ethernet(ip4, 0x0800, {0x8100}), true},
      {"eth 88a8+8100", kDltEthernet, testframes::Ethernet(ip4, 0x0800, {0x88A8, 0x8100}), true},
      {"eth 9100", kDltEthernet, testframes::Ethernet(ip4, 0x0800, {0x9100}), true},
      {"eth type 0", kDltEthernet, testframes::Ethernet(padded, 0x0000), true},
      {"eth v6 tagged", kDltEthernet, testframes::Ethernet(ip6, 0x86DD, {0x8100}), false},
      {"sll", kDltLinuxSll, testframes::Cooked(ip4), true},
      {"sll v6", kDltLinuxSll, testframes::Cooked(ip6, 0x86DD), false},
      {"sll 8100", kDltLinuxSll, testframes::Cooked(ip4, 0x0800, {0x8100}), true},
      {"sll unknown tag", kDltLinuxSll, testframes::Cooked(ip4, 0x0800, {0x1234}), true},
      {"sll2", kDltLinuxSll2, testframes::Cooked2(ip4), true},
      {"sll2 v6", kDltLinuxSll2, testframes::Cooked2(ip6, 0x86DD), false},
      {"sll2 8100", kDltLinuxSll2, testframes::Cooked2(ip4, 0x0800, {0x8100}), true},
      {"sll2 88a8+8100 v6", kDltLinuxSll2, testframes::Cooked2(ip6, 0x86DD, {0x88A8, 0x8100}), false},
      {"sll2 unknown tag", kDltLinuxSll2, testframes::Cooked2(ip4, 0x0800, {0x1234}), true},
      {"bsd 2", kDltNull, testframes::BsdLoop(ip4, 2), true},
      {"bsd 24", kDltNull, testframes::BsdLoop(ip6, 24), false},
      {"bsd 28", kDltNull, testframes::BsdLoop(ip6, 28), false},
      {"bsd 30", kDltNull, testframes::BsdLoop(ip6, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPacket p;
    ASSERT_EQ(Decode(c.frame, c.dlt, p), PktDecodeStatus::kOk);
    EXPECT_EQ(p.IsIPv4, c.v4);
    // The same 40 or 60 whatever the link layer and its tags, since those are left out of the
    // length.
    EXPECT_EQ(p.HeaderLen, c.v4 ? 40 : 60);
    EXPECT_EQ(p.Source, 51000);
    EXPECT_EQ(p.Seq, 1000u);
    EXPECT_EQ(PayloadText(p), "hello");
    EXPECT_EQ(p.GetSrc(), c.v4 ? "10.1.2.3:51000" : "[::1]:51000");
  }
}

TEST(PktDecode, RefusalTable) {
  const Bytes ip4 = testframes::Ipv4Packet({}, Hello());
  auto v4 = [](testframes::Ip4 ip, Tcp t) { return testframes::Ethernet(testframes::Ipv4Packet(ip, t)); };
  auto v6 = [](testframes::Ip6 ip, Tcp t) {
    return testframes::Ethernet(testframes::Ipv6Packet(ip, t), 0x86DD);
  };
  testframes::Ip4 udp;
  udp.proto = 17;
  testframes::Ip4 ver5;
  ver5.version = 5;
  testframes::Ip4 ihl4;
  // 4 words are 16 bytes, below the smallest IPv4 header of 20.
  ihl4.ihl = 4;
  testframes::Ip4 totalShort;
  totalShort.totalLenDelta = -6;  // 5 payload bytes: one below the headers
  testframes::Ip4 totalLong;
  // 45 bytes of IP were captured, while the header claims 55.
  totalLong.totalLenDelta = 10;   // beyond the captured bytes
  Tcp off4 = Hello();
  // A TCP header of 16 bytes, again below the minimum of 20.
  off4.dataOffset = 4;
  testframes::Ip6 hopByHop;
  // This extension header is not stepped over: TCP must come directly after the fixed IPv6 header.
  hopByHop.nextHeader = 0;
  testframes::Ip6 plenShort;
  // The IPv6 length counts what follows its fixed header: 25 - 6 = 19, one less than a TCP header.
  // The next case claims 26 of the 25 bytes present.
  plenShort.payloadLenDelta = -6;
  testframes::Ip6 plenLong;
  plenLong.payloadLenDelta = 1;
  Bytes eth = testframes::Ethernet(ip4);
  Bytes cookedFrame = testframes::Cooked(ip4);
  Bytes cooked2Frame = testframes::Cooked2(ip4);
  Bytes truncated(eth.begin(), eth.begin() + 30);  // IPv4 header cut, lengths agree

  // A caplen of 0 stands for a whole frame. Where lengths are given, the rows show two rules:
  // lengths are compared before the link type, so an unsupported type with a mismatch is kLong;
  // and extra captured bytes are tolerated just for the cooked formats and just by the exact
  // header size, 16 for v1 and 20 for v2. So 16 on Ethernet, 17 on v1, and 16 or 21 on v2 are all
  // kLong.
  struct Case {
    const char* name;
    int32_t dlt;
    Bytes frame;
    uint32_t caplen, len;
    PktDecodeStatus want;
  } cases[] = {
      {"caplen<len", kDltEthernet, eth, uint32_t(eth.size()), uint32_t(eth.size() + 1), PktDecodeStatus::kShort},
      {"caplen>len", kDltEthernet, eth, uint32_t(eth.size()), uint32_t(eth.size() - 1), PktDecodeStatus::kLong},
      {"eth +16 is long", kDltEthernet, eth, uint32_t(eth.size()), uint32_t(eth.size() - 16), PktDecodeStatus::kLong},
      {"unkdlt mismatch is long", 12, eth, uint32_t(eth.size()), uint32_t(eth.size() - 1), PktDecodeStatus::kLong},
      {"unkdlt", 12, eth, uint32_t(eth.size()), uint32_t(eth.size()), PktDecodeStatus::kUnkDlt},
      {"sll +17 is long", kDltLinuxSll, cookedFrame, uint32_t(cookedFrame.size()), uint32_t(cookedFrame.size() - 17), PktDecodeStatus::kLong},
      {"sll proto", kDltLinuxSll, testframes::Cooked(ip4, 0x0806), 0, 0, PktDecodeStatus::kSll},
      {"sll2 +21 is long", kDltLinuxSll2, cooked2Frame, uint32_t(cooked2Frame.size()), uint32_t(cooked2Frame.size() - 21), PktDecodeStatus::kLong},
      {"sll2 +16 is long", kDltLinuxSll2, cooked2Frame, uint32_t(cooked2Frame.size()), uint32_t(cooked2Frame.size() - 16), PktDecodeStatus::kLong},
      {"sll2 proto", kDltLinuxSll2, testframes::Cooked2(ip4, 0x0806), 0, 0, PktDecodeStatus::kSll},
      {"sll2 tag of an unknown type", kDltLinuxSll2, testframes::Cooked2(ip4, 0x0806, {0x8100}), 0, 0, PktDecodeStatus::kSll},
      {"eth arp", kDltEthernet, testframes::Ethernet(ip4, 0x0806), 0, 0, PktDecodeStatus::kEth},
      {"bsd 10", kDltNull, testframes::BsdLoop(ip4, 10), 0, 0, PktDecodeStatus::kBsd},
      {"udp", kDltEthernet, v4(udp, Hello()), 0, 0, PktDecodeStatus::kInvIP4},
      {"version 5", kDltEthernet, v4(ver5, Hello()), 0, 0, PktDecodeStatus::kInvIP4},
      {"ihl 4", kDltEthernet, v4(ihl4, Hello()), 0, 0, PktDecodeStatus::kInvIP4},
      {"tcp off 4", kDltEthernet, v4({}, off4), 0, 0, PktDecodeStatus::kInvTCP4},
      {"total short", kDltEthernet, v4(totalShort, Hello()), 0, 0, PktDecodeStatus::kInv4},
      {"total past caplen", kDltEthernet, v4(totalLong, Hello()), 0, 0, PktDecodeStatus::kInv4},
      {"hop-by-hop", kDltEthernet, v6(hopByHop, Hello()), 0, 0, PktDecodeStatus::kInvIP6},
      {"v6 in v4 type", kDltEthernet, testframes::Ethernet(testframes::Ipv6Packet({}, Hello())), 0, 0, PktDecodeStatus::kInvIP4},
      {"tcp6 off 4", kDltEthernet, v6({}, off4), 0, 0, PktDecodeStatus::kInvTCP6},
      {"plen short", kDltEthernet, v6(plenShort, Hello()), 0, 0, PktDecodeStatus::kInv6},
      {"plen past caplen", kDltEthernet, v6(plenLong, Hello()), 0, 0, PktDecodeStatus::kInv6},
      {"headers past caplen", kDltEthernet, truncated, 0, 0, PktDecodeStatus::kShort},
      {"empty frame", kDltEthernet, Bytes{}, 0, 0, PktDecodeStatus::kShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The choice hangs on caplen for both lines: with 0 there, the len column is ignored as well.
    uint32_t caplen = c.caplen ? c.caplen : uint32_t(c.frame.size());
    uint32_t len = c.caplen ? c.len : uint32_t(c.frame.size());
    TcpPacket p;
    EXPECT_EQ(Decode(c.frame, c.dlt, p, caplen, len), c.want);
  }
}

TEST(PktDecode, CookedCaptureV2MayCarryItsHeaderOnTopToo) {
  Bytes f = testframes::Cooked2(testframes::Ipv4Packet({}, Hello()));
  TcpPacket p;
  // The wire length leaves out the 20 header bytes that the capture added, so caplen is len + 20.
  // This exact surplus is accepted.
  EXPECT_EQ(Decode(f, kDltLinuxSll2, p, uint32_t(f.size()), uint32_t(f.size() - 20)), PktDecodeStatus::kOk);
  EXPECT_EQ(PayloadText(p), "hello");
  EXPECT_TRUE(DecodableLinkType(kDltLinuxSll2));
  EXPECT_FALSE(DecodableLinkType(12));
}

TEST(PktDecode, CookedCaptureMayCarryItsHeaderOnTop) {
  Bytes f = testframes::Cooked(testframes::Ipv4Packet({}, Hello()));
  TcpPacket p;
  // The older cooked header is 16 bytes, so that is the surplus allowed here.
  EXPECT_EQ(Decode(f, kDltLinuxSll, p, uint32_t(f.size()), uint32_t(f.size() - 16)), PktDecodeStatus::kOk);
  EXPECT_EQ(PayloadText(p), "hello");
}

TEST(PktDecode, LinkFillIsNotPayloadAndOptionsCount) {
  Tcp empty;
  Bytes f = testframes::Ethernet(testframes::Ipv4Packet({}, empty));
  // 14 + 20 + 20 bytes, with no payload.
  ASSERT_EQ(f.size(), 54u);
  f.resize(60, 0);  // minimum Ethernet frame
  TcpPacket p;
  ASSERT_EQ(Decode(f, kDltEthernet, p), PktDecodeStatus::kOk);
  // The IP total length of 40 ends the datagram, so the 6 fill bytes are not taken for data.
  EXPECT_TRUE(p.Payload.empty());

  Tcp opts = Hello();
  // 8 words make a 32-byte TCP header: 20 + 32 = 52 with IPv4 and 40 + 32 = 72 with IPv6. The
  // options push the payload back and must not appear in it.
  opts.dataOffset = 8;
  ASSERT_EQ(Decode(testframes::Ethernet(testframes::Ipv4Packet({}, opts)), kDltEthernet, p), PktDecodeStatus::kOk);
  EXPECT_EQ(p.HeaderLen, 52);
  EXPECT_EQ(PayloadText(p), "hello");
  ASSERT_EQ(Decode(testframes::Ethernet(testframes::Ipv6Packet({}, opts), 0x86DD), kDltEthernet, p),
            PktDecodeStatus::kOk);
  EXPECT_EQ(p.HeaderLen, 72);
  EXPECT_EQ(PayloadText(p), "hello");
}

TEST(PktDecode, FlagsAreTheLowNineBits) {
  // 0x100 is the bit that shares a byte with the data offset; 0x1FF sets all nine.
  for (uint16_t flags : {uint16_t(0x012), uint16_t(0x100), uint16_t(0x1FF), uint16_t(0x001)}) {
    Tcp t = Hello();
    t.flags = flags;
    t.dataOffset = 15;  // all data-offset bits set: they must not show
    TcpPacket p;
    ASSERT_EQ(Decode(testframes::Ethernet(testframes::Ipv4Packet({}, t)), kDltEthernet, p), PktDecodeStatus::kOk);
    EXPECT_EQ(p.Flags, flags);
  }
}

TEST(PktDecode, MicrosecondsCarryIntoSeconds) {
  Bytes f = testframes::Ethernet(testframes::Ipv4Packet({}, Hello()));
  TcpPacket p;
  // 2,500,000 microseconds are 2 whole seconds and 500 ms, so the second goes from 1700000000 to
  // 1700000002. The next value, 999,999, is the last one that carries nothing.
  ASSERT_EQ(Decode(f, kDltEthernet, p, uint32_t(f.size()), uint32_t(f.size()), 2'500'000), PktDecodeStatus::kOk);
  EXPECT_EQ(p.Timestamp, core::WallTime(std::chrono::seconds(1700000002) + std::chrono::milliseconds(500)));
  ASSERT_EQ(Decode(f, kDltEthernet, p, uint32_t(f.size()), uint32_t(f.size()), 999'999), PktDecodeStatus::kOk);
  EXPECT_EQ(p.Timestamp, core::WallTime(std::chrono::seconds(1700000000) + std::chrono::microseconds(999'999)));
}

// Every prefix of every valid frame, each given as a whole capture: never an over-read (ASan),
// never accepted, since the headers or the stated IP length reach past it.
TEST(PktDecode, EveryPrefixOfValidFramesIsRefused) {
  const Bytes ip4 = testframes::Ipv4Packet({}, Hello());
  const Bytes ip6 = testframes::Ipv6Packet({}, Hello());
  struct Case {
    int32_t dlt;
    Bytes frame;
  } cases[] = {
      {kDltEthernet, testframes::Ethernet(ip4)},
      {kDltEthernet, testframes::Ethernet(ip4, 0x0800, {0x88A8, 0x8100})},
      {kDltEthernet, testframes::Ethernet(ip6, 0x86DD, {0x8100})},
      {kDltLinuxSll, testframes::Cooked(ip4, 0x0800, {0x1234})},
      {kDltLinuxSll, testframes::Cooked(ip6, 0x86DD)},
      {kDltLinuxSll2, testframes::Cooked2(ip4, 0x0800, {0x8100})},
      {kDltLinuxSll2, testframes::Cooked2(ip6, 0x86DD, {0x1234})},
      {kDltNull, testframes::BsdLoop(ip4)},
      {kDltNull, testframes::BsdLoop(ip6, 30)},
  };
  for (const Case& c : cases) {
    TcpPacket whole;
    // The whole frame must decode first, or the refusals below would prove nothing about the cut.
    ASSERT_EQ(Decode(c.frame, c.dlt, whole), PktDecodeStatus::kOk);
    // Stops one short of the full size. Both lengths are set to k, so the refusal can't come from
    // a length mismatch.
    for (uint32_t k = 0; k < c.frame.size(); k++) {
      SCOPED_TRACE(k);
      TcpPacket p;
      EXPECT_NE(Decode(c.frame, c.dlt, p, k, k), PktDecodeStatus::kOk);
    }
  }
}

// The common untagged Ethernet/IPv4/TCP frame has a path of its own: near it, on every
// frame and prefix, the decoder answers as the general one does, field for field.
TEST(PktDecode, CommonFramePathAgreesWithTheGeneralDecoder) {
  Tcp opts = Hello();
  opts.dataOffset = 8;
  Tcp off4 = Hello();
  off4.dataOffset = 4;
  Tcp off15 = Hello();
  off15.dataOffset = 15;  // options past the datagram
  testframes::Ip4 ihl6;
  // A header of 6 words, 24 bytes, instead of the common 20.
  ihl6.ihl = 6;
  testframes::Ip4 udp;
  udp.proto = 17;
  testframes::Ip4 totalShort;
  totalShort.totalLenDelta = -6;
  testframes::Ip4 totalLong;
  totalLong.totalLenDelta = 1;
  testframes::Ip4 fill;
  fill.totalLenDelta = -5;  // the last 5 captured bytes are link fill
  Bytes ip4 = testframes::Ipv4Packet({}, Hello());
  // A mix of sound, refused and uncommon frames: the tagged and IPv6 ones at the end check that
  // input outside the common shape still gets the general result.
  const Bytes frames[] = {
      testframes::Ethernet(ip4),
      testframes::Ethernet(testframes::Ipv4Packet({}, Tcp{})),
      testframes::Ethernet(testframes::Ipv4Packet({}, opts)),
      testframes::Ethernet(testframes::Ipv4Packet({}, off4)),
      testframes::Ethernet(testframes::Ipv4Packet({}, off15)),
      testframes::Ethernet(testframes::Ipv4Packet(ihl6, Hello())),
      testframes::Ethernet(testframes::Ipv4Packet(udp, Hello())),
      testframes::Ethernet(testframes::Ipv4Packet(totalShort, Hello())),
      testframes::Ethernet(testframes::Ipv4Packet(totalLong, Hello())),
      testframes::Ethernet(testframes::Ipv4Packet(fill, Hello())),
      testframes::Ethernet(ip4, 0x0800, {0x8100}),
      testframes::Ethernet(testframes::Ipv6Packet({}, Hello()), 0x86DD),
  };
  // Values on both sides of 0 and of one full second, plus one that goes back by more than a
  // second.
  const int64_t usecs[] = {0, 999'999, 1'000'000, 2'500'000, -1, -1'000'001};
  for (size_t i = 0; i < std::size(frames); i++) {
    const Bytes& f = frames[i];
    for (uint32_t caplen = 0; caplen <= f.size(); caplen++) {
      for (int64_t usec : usecs) {
        for (int64_t delta : {0, 1, -1}) {
          SCOPED_TRACE(testing::Message() << "frame " << i << " caplen " << caplen << " usec " << usec
                                          << " len delta " << delta);
          // With caplen 0 and delta -1 the wire length wraps to 4294967295 and so counts as larger
          // than the capture.
          CaptureHeader h{1700000000, usec, caplen, uint32_t(int64_t(caplen) + delta)};
          std::unique_ptr<uint8_t[]> buf(new uint8_t[caplen == 0 ? 1 : caplen]);
          std::memcpy(buf.get(), f.data(), caplen);
          TcpPacket p, g;
          // Both decoders read the same buffer, so the payload pointers below can be compared as
          // well as the sizes.
          const PktDecodeStatus st = NewPacketAllocless(h, buf.get(), kDltEthernet, p);
          ASSERT_EQ(st, DecodeGeneral(h, buf.get(), kDltEthernet, g));
          // After a refusal just the status has to agree; the record's fields are not compared.
          if (st != PktDecodeStatus::kOk) continue;
          EXPECT_EQ(p.Timestamp, g.Timestamp);
          EXPECT_EQ(p.IsIPv4, g.IsIPv4);
          EXPECT_EQ(p.SrcBytes(), g.SrcBytes());
          EXPECT_EQ(p.DstBytes(), g.DstBytes());
          EXPECT_EQ(p.Source, g.Source);
          EXPECT_EQ(p.Dest, g.Dest);
          EXPECT_EQ(p.Seq, g.Seq);
          EXPECT_EQ(p.AckSeq, g.AckSeq);
          EXPECT_EQ(p.Flags, g.Flags);
          EXPECT_EQ(p.HeaderLen, g.HeaderLen);
          EXPECT_EQ(p.Payload.data(), g.Payload.data());
          EXPECT_EQ(p.Payload.size(), g.Payload.size());
        }
      }
    }
  }
  // Out-of-range microseconds carry as they always did, also backwards.
  Bytes f = testframes::Ethernet(ip4);
  TcpPacket p;
  ASSERT_EQ(Decode(f, kDltEthernet, p, uint32_t(f.size()), uint32_t(f.size()), -1), PktDecodeStatus::kOk);
  // One microsecond before 1700000000 is 1699999999 seconds and 999,999 microseconds.
  EXPECT_EQ(p.Timestamp, core::WallTime(std::chrono::seconds(1699999999) + std::chrono::microseconds(999'999)));
}

TEST(PktDecode, NewPacket2ReturnsARecordOnlyOnSuccess) {
  Bytes f = testframes::Ethernet(testframes::Ipv4Packet({}, Hello()));
  CaptureHeader h{1, 0, uint32_t(f.size()), uint32_t(f.size())};
  std::optional<TcpPacket> p = NewPacket2(h, f.data(), kDltEthernet);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(PayloadText(*p), "hello");
  EXPECT_EQ(p->Payload.data(), f.data() + 54);  // a view into the captured bytes
  // The same bytes with a link type that can't be decoded give no record at all.
  EXPECT_FALSE(NewPacket2(h, f.data(), 12).has_value());
}

TEST(PktDecode, OwnedCopyOutlivesTheCaptureBuffer) {
  Bytes f = testframes::Ethernet(testframes::Ipv4Packet({}, Hello()));
  CaptureHeader h{1, 0, uint32_t(f.size()), uint32_t(f.size())};
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(h, f.data(), kDltEthernet, p), PktDecodeStatus::kOk);
  TcpPacket c = p.OwnedCopy();
  TcpPacket c2 = c.OwnedCopy();  // already saved: shares the bytes
  EXPECT_FALSE(p.Saved);
  EXPECT_TRUE(c.Saved);
  EXPECT_EQ(c2.Payload.data(), c.Payload.data());
  // Wiping the frame shows that neither copy reads from it any more.
  std::fill(f.begin(), f.end(), 0);
  EXPECT_EQ(PayloadText(c), "hello");
  EXPECT_EQ(PayloadText(c2), "hello");
}

TEST(PktDecode, StatusNames) {
  EXPECT_EQ(String(PktDecodeStatus::kOk), "ok");
  EXPECT_EQ(String(PktDecodeStatus::kUnkDlt), "unkdlt");
  EXPECT_EQ(String(PktDecodeStatus::kInvTCP6), "invtcp6");
  // Codes without a name give this text, also far past the last one; the capture counters use 13
  // for refusals without a reason.
  EXPECT_EQ(StatusName(13), "unknown");
  EXPECT_EQ(StatusName(200), "unknown");
}

TEST(PktEndpoint, Ipv6TextForms) {
  // The rows fix the shortening rules: the longest run of zero groups becomes "::", the first one
  // if two are equally long, and a single zero group stays "0". So 2001:db8:0:0:1:0:0:1 shortens
  // the first pair, and 2001:db8:0:0:1:0:0:0 the last three. An IPv4-mapped address is written in
  // dotted form, but the plain ::102:304 is not. An empty value and one of 5 bytes have texts of
  // their own instead of failing.
  struct Case {
    Bytes ip;
    const char* want;
  } cases[] = {
      {Bytes(16, 0), "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "2001:db8:0:0:1::"},
      {{0x00, 0xab, 0x0c, 0xd0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, "ab:cd0:ffff::1000"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "1.2.3.4"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 1, 2, 3, 4}, "::fffe:102:304"},
      {{10, 0, 0, 255}, "10.0.0.255"},
      {{}, "<nil>"},
      {{1, 2, 3, 4, 0xab}, "?01020304ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::FormatIP(c.ip), c.want);

  // Endpoint texts of decoded IPv6 packets, the mapped form included.
  testframes::Ip6 mapped;
  uint8_t m[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 7};
  std::memcpy(mapped.src, m, 16);
  Tcp t = Hello();
  t.sport = 9042;
  TcpPacket p;
  ASSERT_EQ(Decode(testframes::Ethernet(testframes::Ipv6Packet(mapped, t), 0x86DD), kDltEthernet, p),
            PktDecodeStatus::kOk);
  // The brackets follow from the packet being IPv6, though the mapped address itself reads like
  // IPv4.
  EXPECT_EQ(p.GetSrc(), "[192.168.1.7]:9042");
}

}  // namespace
}  // namespace qz::pkt
