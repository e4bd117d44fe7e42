/*
 * Pins the numeric forms that identify a TCP endpoint and checks that they agree with each other.
 * An address, as raw bytes or as packet words, is reduced to at most 48 bits and joined with a
 * 16-bit port into one key. The remaining tests fix enum codes, printed addresses and the global
 * byte counters.
 */
#include "capture/connection.h"

#include <gtest/gtest.h>

#include <cstring>

#include "capture/tcpaddr.h"

namespace qz::sniffer {
namespace {

TEST(ConnectionKey, Ipv6Hash) {
  const uint8_t fe80_1[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ipv6hash48(fe80_1), 0xfe8000000001ULL);
  // Every byte position reaches the right bits, and the two sums wrap modulo 256.
  uint8_t b[16];
  for (int i = 0; i < 16; i++) b[i] = uint8_t(0x11 * (i + 1));
  uint64_t want = 0;
  want |= uint64_t(uint8_t(b[0] ^ b[6] ^ b[10])) << 40;
  want |= uint64_t(uint8_t(b[1] ^ b[7] ^ b[11])) << 32;
  want |= uint64_t(uint8_t(b[2] ^ b[8] ^ b[12])) << 24;
  want |= uint64_t(uint8_t(b[3] ^ b[9] ^ b[13])) << 16;
  want |= uint64_t(uint8_t(b[4] ^ uint8_t(0x77 + 0x88) ^ b[14])) << 8;
  want |= uint64_t(uint8_t(b[5] ^ uint8_t(0x99 + 0xaa) ^ b[15]));
  EXPECT_EQ(ipv6hash48(b), want);
  // The top 16 bits must stay clear, because the key shifts the hash left by 16 to make room for
  // the port.
  EXPECT_EQ(want >> 48, 0u);

  // The word form rebuilds the bytes least significant first.
  uint32_t w[4];
  for (int i = 0; i < 4; i++) {
    w[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
           uint32_t(b[4 * i + 3]) << 24;
  }
  EXPECT_EQ(ipv6hash48_comp(w[0], w[1], w[2], w[3]), want);
}

TEST(ConnectionKey, AddressForms) {
  const uint8_t v4[4] = {10, 0, 0, 5};
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};
  const tcpConnectionKey k = KeyOfAddr(v4, 9042);
  EXPECT_EQ(k, (uint64_t(10u | 5u << 24) << 16) | 9042);
  EXPECT_EQ(KeyOfAddr(mapped, 9042), k);

  // Two IPv6 addresses with equal hashes share their keys: b0 and b10 meet only in one XOR.
  uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0x12, 0x34, 0, 0, 0x55, 0, 0, 0, 0, 1};
  uint8_t c[16];
  std::memcpy(c, a, 16);
  // The top hash byte is 0x20 ^ 0x12 ^ 0x55 = 0x67 before and after the swap, so an IPv6 key does
  // not identify its address uniquely.
  std::swap(c[0], c[10]);
  ASSERT_NE(std::memcmp(a, c, 16), 0);
  EXPECT_EQ(KeyOfAddr(a, 9042), KeyOfAddr(c, 9042));
  EXPECT_NE(KeyOfAddr(a, 9042), KeyOfAddr(a, 9043));

  // Packet keys match the address keys.
  pkt::TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = 10u | 5u << 24;
  p.Source = 9042;
  p.DstAddr0 = 1;
  p.Dest = 7;
  EXPECT_EQ(SrcKey(p), k);
  EXPECT_EQ(DstKey(p), (uint64_t(1) << 16) | 7);
  pkt::TcpPacket q;
  q.IsIPv4 = false;
  // Copying raw bytes puts the first address byte in the low byte of the word on a little-endian
  // host, the layout the word form of the hash expects.
  std::memcpy(&q.SrcAddr0, a, 4);
  std::memcpy(&q.SrcAddr1, a + 4, 4);
  std::memcpy(&q.SrcAddr2, a + 8, 4);
  std::memcpy(&q.SrcAddr3, a + 12, 4);
  q.Source = 9042;
  EXPECT_EQ(SrcKey(q), KeyOfAddr(a, 9042));
}

TEST(ConnectionTypes, CodesAndTexts) {
  EXPECT_EQ(String(CapSyncModeSync), "sync");
  EXPECT_EQ(String(CapSyncModeAsync), "async");
  EXPECT_EQ(String(CapSyncModeAuto), "auto");
  EXPECT_EQ(int(ConnEncrypted), 9);
  EXPECT_EQ(int(DecoderEncrypted), 2);

  TcpAddr v4{{10, 0, 0, 5}, 9042};
  TcpAddr mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}, 9042};
  TcpAddr v6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0};
  EXPECT_EQ(v4.String(), "10.0.0.5:9042");
  EXPECT_EQ(mapped.String(), "10.0.0.5:9042");
  EXPECT_EQ(v6.String(), "[2001:db8::1]:0");
}

TEST(GlobalStats, SumsUnderTheMutex) {
  // The totals belong to the whole process, so only differences are compared.
  auto before = GetGlobalStats();
  {
    std::lock_guard<std::mutex> g(snifferMutex);
    totalRequestBytes += 100;
    totalResponseBytes += 7;
  }
  auto after = GetGlobalStats();
  EXPECT_EQ(after.first - before.first, 100u);
  EXPECT_EQ(after.second - before.second, 7u);
}

}  // namespace
}  // namespace qz::sniffer
