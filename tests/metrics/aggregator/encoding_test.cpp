// Both aggregator encodings byte for byte: the worked packet example, big-endian fields, the
// text number format, and how observations are packed up to the limits.
#include "metrics/aggregator/encoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/kit/fault.h"

namespace qz::aggregator {
namespace {

// The defaults give the worked example its header: host 42 is 2a at the end of the eight host
// bytes, and 0x59682F00 is the timestamp 59 68 2f 00. Tests of the text form pass host 0 to get a
// line without a host prefix.
Observation Obs(std::string name, double v, uint8_t type, uint64_t host = 42, uint32_t ts = 0x59682F00) {
  return Observation{host, std::move(name), v, type, ts, 0};
}

// Writes the high half of each byte first and puts a space before every byte but the first, so a
// slice of a packet compares directly with a quoted dump.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(BinaryEncoding, WorkedExample) {
  std::vector<Observation> obs{Obs("host.connections.tput", 3, 'g')};
  uint8_t buf[kPacketLimit];
  BinPacket p = encodeObservationsBinbuf(obs, buf, sizeof buf);
  ASSERT_EQ(p.count, 1u);
  // 16 header bytes, 10 fixed bytes for the observation (8 value, 1 type, 1 name length) and 21
  // name bytes make 47, the 00 2f that opens the dump.
  ASSERT_EQ(p.len, 47u);
  std::string name = "host.connections.tput";
  std::string want = "00 2f 00 01 00 00 00 00 00 00 00 2a 59 68 2f 00 40 08 00 00 00 00 00 00 67 15";
  // The fixed part of the dump ends in 67 15, which is 'g' and the name length 21; the name
  // follows with no terminator.
  for (unsigned char c : name) want += " " + Hex(&c, 1);
  EXPECT_EQ(Hex(buf, p.len), want);
}

TEST(BinaryEncoding, BigEndianCountAndLength) {
  // 300 bytes: 16 + two observations of 10 + 132 name bytes; the count is one 16-bit field.
  std::vector<Observation> obs{Obs(std::string(132, 'a'), 1, 'c'), Obs(std::string(132, 'b'), -0.5, 't')};
  uint8_t buf[kPacketLimit];
  BinPacket p = encodeObservationsBinbuf(obs, buf, sizeof buf);
  ASSERT_EQ(p.len, 300u);
  // 300 is 0x012c, so the length needs both of its bytes, and swapped bytes would read 2c 01.
  EXPECT_EQ(Hex(buf, 4), "01 2c 00 02");
  // A timer is carried in nanoseconds, unconverted.
  EXPECT_EQ(Hex(buf + 16 + 142, 10), "bf e0 00 00 00 00 00 00 74 84");
}

// Every multi-byte field with distinct bytes, so that any byte order but big-endian shows.
TEST(BinaryEncoding, KnownSampleBytes) {
  // The bits survive the trip through a double because the exponent field, 0x012, is neither zero
  // nor all ones: this is an ordinary tiny number, not a NaN whose bits might change.
  const double odd = std::bit_cast<double>(uint64_t{0x0123456789abcdef});
  // The first row is the header: length 0x28 = 40 = 16 + 2 * (10 + 2), count 2, host, timestamp.
  // Each further row is one observation: value, type, name length 2, name.
  const std::string want =
      "00 28 00 02 01 02 03 04 05 06 07 08 0a 0b 0c 0d "
      "01 23 45 67 89 ab cd ef 64 02 61 62 "
      "c0 5e dd 2f 1a 9f be 77 74 02 63 64";
  uint8_t buf[kPacketLimit];
  std::vector<Observation> obs{Obs("ab", odd, 'd', 0x0102030405060708, 0x0a0b0c0d),
                               Obs("cd", -123.456, 't', 0x0102030405060708, 0x0a0b0c0d)};
  BinPacket p = encodeObservationsBinbuf(obs, buf, sizeof buf);
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(Hex(buf, p.len), want);
  std::vector<PointRef> points{{"ab", odd, 'd'}, {"cd", -123.456, 't'}};
  // Clearing the buffer keeps the second comparison from passing on bytes left by the first
  // encoder.
  std::memset(buf, 0, sizeof buf);
  // Points carry only name, value and type, so host and timestamp come as arguments; the result
  // must match the packet built from full observations.
  p = encodePointsBinbuf(points, 0x0102030405060708, 0x0a0b0c0d, buf, sizeof buf);
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(Hex(buf, p.len), want);
}

TEST(BinaryEncoding, PackingTable) {
  auto names = [](std::initializer_list<size_t> lens) {
    std::vector<Observation> v;
    char c = 'a';
    // Each name repeats its own letter. The longest list here, 30 names, runs from 'a' (97) to '~'
    // (126), still within a signed char.
    for (size_t l : lens) v.push_back(Obs(std::string(l, c++), 1, 'd'));
    return v;
  };
  std::vector<Observation> twelvePlusOne;
  // Each of these takes 10 + 30 bytes: twelve give 16 + 12 * 40 = 496, and a thirteenth would need
  // 536, over the 508 that the first case fills exactly.
  for (int i = 0; i < 13; ++i) twelvePlusOne.push_back(Obs(std::string(30, char('a' + i)), i, 'c'));
  struct {
    const char* name;
    std::vector<Observation> obs;
    size_t cap;
    size_t wantCount, wantLen;
  } cases[] = {
      {"exactly the limit", names({240, 232}), kPacketLimit, 2, 508},
      {"one byte more moves the last one", names({240, 233}), kPacketLimit, 1, 266},
      {"12 names of 30 fill 496, a 13th opens the next packet", twelvePlusOne, kPacketLimit, 12, 496},
      {"a 482-byte name would fit a datagram but not the length byte", names({482}), kPacketLimit, 0, 0},
      {"255 bytes is the longest name", names({255}), kPacketLimit, 1, 281},
      {"too large for an empty datagram", names({483, 1}), kPacketLimit, 0, 0},
      {"name over 255 bytes is never encoded", names({256}), kStreamLimit, 0, 0},
      {"a long name ends the run before it", names({10, 256, 10}), kStreamLimit, 1, 36},
      {"stream packets up to 7735", names({255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                          255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                          255, 255}),
       kStreamLimit, 29, 16 + 29 * 265},
      {"nothing to pack", {}, kPacketLimit, 0, 0},
  };
  for (const auto& c : cases) {
    // The filler shows whether an encoder that packs nothing left the buffer alone. It can't be
    // mistaken for a length, since a first byte of 0xee would mean at least 60928 bytes.
    std::vector<uint8_t> buf(c.cap, 0xee);
    BinPacket p = encodeObservationsBinbuf(c.obs, buf.data(), c.cap);
    EXPECT_EQ(p.count, c.wantCount) << c.name;
    EXPECT_EQ(p.len, c.wantLen) << c.name;
    if (p.count == 0) {
      EXPECT_EQ(buf[0], 0xee) << c.name << ": nothing written";
      continue;
    }
    // The header must agree with the returned struct, since a reader on the other end has only the
    // header to go by.
    EXPECT_EQ(size_t(buf[0]) << 8 | buf[1], p.len) << c.name;
    EXPECT_EQ(size_t(buf[2]) << 8 | buf[3], p.count) << c.name;
    // The second packet starts with what did not fit.
    if (p.count < c.obs.size() && c.obs[p.count].Name.size() <= kMaxNameLength) {
      // Encoding resumes at the first observation left out. One with a name of at most 255 bytes
      // needs no more than 16 + 10 + 255 = 281 bytes, so an empty packet has room for it and a
      // caller that loops this way moves forward.
      std::span<const Observation> rest(c.obs.data() + p.count, c.obs.size() - p.count);
      EXPECT_GE(encodeObservationsBinbuf(rest, buf.data(), c.cap).count, 1u) << c.name;
    }
  }
}

// Numbers are written out in full, without an exponent, even for 1e21 and 1e-7. Timers are given
// in nanoseconds and printed in microseconds: 1500 becomes 1.5us and 2 becomes 0.002us. The
// largest 64-bit host checks that the prefix is printed unsigned.
TEST(TextEncoding, LinesTable) {
  double inf = std::numeric_limits<double>::infinity();
  struct {
    Observation o;
    const char* want;
  } cases[] = {
      {Obs("host.a", 3, 'g', 0), "host.a 3 g"},
      {Obs("host.a", 0.1, 'g', 0), "host.a 0.1 g"},
      {Obs("host.a", 100, 'c', 7), "7 host.a 100 c"},
      {Obs("host.a", 0.25, 'd', 18446744073709551615ull), "18446744073709551615 host.a 0.25 d"},
      {Obs("host.a", 1e21, 'd', 0), "host.a 1000000000000000000000 d"},
      {Obs("host.a", -2.5, 'g', 0), "host.a -2.5 g"},
      {Obs("host.t", 1500, 't', 0), "host.t 1.5us t"},
      {Obs("host.t", 2, 't', 0), "host.t 0.002us t"},
      {Obs("host.a", std::nan(""), 'g', 0), "host.a NaN g"},
      {Obs("host.a", inf, 'g', 0), "host.a +Inf g"},
      {Obs("host.a", -inf, 'g', 0), "host.a -Inf g"},
      {Obs("host.a", 1e-7, 'g', 0), "host.a 0.0000001 g"},
  };
  for (const auto& c : cases) {
    // The encoder appends: the "x" already in the buffer has to survive in front of the line.
    std::string buf = "x";
    encodeObservation(c.o, buf);
    EXPECT_EQ(buf, std::string("x") + c.want);
  }
  std::string buf;
  try {
    // A type outside those in the table raises a fault instead of giving a line, and the fault
    // text ends with the type character itself.
    encodeObservation(Obs("host.a", 1, 'q'), buf);
    ADD_FAILURE() << "no fault";
  } catch (const core::Fault& f) {
    EXPECT_EQ(f.Text(), "unimplemented typeq");
  }
}

}  // namespace
}  // namespace qz::aggregator
