/*
 * Checks capture filters in three stages: the exact text built from bind addresses, the frames
 * that text accepts once libpcap has compiled it, and its installation on a source. Matcher runs a
 * compiled filter over frames built in memory, so no device is needed. FakeSource stands in for a
 * live capture and scripts filter failures, which shows when installation retries and when it
 * closes the source.
 */
#include "capture/filter.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "capture/tcpreader.h"
#include "frames.h"

namespace qz::sniffer {
namespace {

using testframes::Bytes;

TcpAddr A4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) { return TcpAddr{{a, b, c, d}, port}; }
TcpAddr A6Doc(uint8_t last, uint16_t port) {
  return TcpAddr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, port};
}

// Two or more binds on one port without subsampling share a port test; otherwise each bind gets
// its own pair of clauses, one per direction. An IPv4-mapped bind is written as plain IPv4. One
// IPv6 bind changes the leading protocol test to plain tcp, since ip proto would reject all IPv6
// frames.
TEST(CaptureFilter, ExactTexts) {
  const TcpAddr a = A4(10, 0, 0, 5, 9042);
  const TcpAddr b = A4(10, 0, 0, 6, 9042);
  const TcpAddr mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}, 9042};
  struct Case {
    std::vector<TcpAddr> binds;
    // Number of low client port bits that must be zero. The mask is 2^n - 1, so 2 gives 3 and 7
    // gives 127; from 8 up the whole low byte is compared without a mask. tcp[1] is the low byte
    // of the source port, tcp[3] that of the destination port.
    uint8_t n;
    const char* want;
  } cases[] = {
      {{a, b}, 0,
       "ip proto \\tcp and ((dst port 9042 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or (src port 9042 "
       "and (src host 10.0.0.5 or src host 10.0.0.6)))"},
      {{a}, 2,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]&3=0) or (src host 10.0.0.5 and "
       "src port 9042 and tcp[3]&3=0))"},
      {{a}, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]&1=0) or (src host 10.0.0.5 and "
       "src port 9042 and tcp[3]&1=0))"},
      {{a}, 7,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]&127=0) or (src host 10.0.0.5 and "
       "src port 9042 and tcp[3]&127=0))"},
      {{a}, 8,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]=0) or (src host 10.0.0.5 and "
       "src port 9042 and tcp[3]=0))"},
      {{a}, 200,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]=0) or (src host 10.0.0.5 and "
       "src port 9042 and tcp[3]=0))"},
      {{a, A4(10, 0, 0, 5, 9142)}, 0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042) or "
       "(dst host 10.0.0.5 and dst port 9142) or (src host 10.0.0.5 and src port 9142))"},
      {{a}, 0, "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042))"},
      {{mapped}, 0,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042))"},
      {{a, A6Doc(1, 9042)}, 3,
       "tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]&7=0) or (src host 10.0.0.5 and src port 9042 "
       "and tcp[3]&7=0) or (dst host 2001:db8::1 and dst port 9042) or (src host 2001:db8::1 and src port 9042))"},
      {{a, A6Doc(1, 9042)}, 0,
       "tcp and ((dst port 9042 and (dst host 10.0.0.5 or dst host 2001:db8::1)) or (src port 9042 and (src "
       "host 10.0.0.5 or src host 2001:db8::1)))"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildFilter(c.binds, c.n), c.want);
}

TEST(CaptureFilter, VlanClauses) {
  // In libpcap each vlan keyword moves the offsets of everything after it by one 4-byte tag, so
  // the untagged form must come first and the last clause looks at the second tag. The id
  // restricts only the first vlan clause.
  EXPECT_EQ(AddVlanClauses("F", 2, 100, DLT_EN10MB), "(F) or ((vlan 100) and (F)) or (vlan and (F))");
  EXPECT_EQ(AddVlanClauses("F", 1, 0, DLT_EN10MB), "(F) or (vlan and (F))");
  EXPECT_EQ(AddVlanClauses("F", 3, 0, DLT_EN10MB), "(F) or (vlan and (F)) or (vlan and (F)) or (vlan and (F))");
  // Level 0 adds nothing, even when an id is given.
  EXPECT_EQ(AddVlanClauses("F", 0, 100, DLT_EN10MB), "F");
  // A link type other than Ethernet yields no value here, which is distinct from an unchanged
  // filter.
  EXPECT_EQ(AddVlanClauses("F", 2, 100, DLT_LINUX_SLL), std::nullopt);
}

// Compiles a filter for a link type and tells which frames it accepts.
class Matcher {
 public:
  // A dead handle only supplies the link type and snapshot length for compiling. The netmask may
  // stay unknown because it matters only to IPv4 broadcast tests.
  Matcher(const std::string& filter, int dlt = DLT_EN10MB) : dead_(pcap_open_dead(dlt, 65535)) {
    ok_ = pcap_compile(dead_, &prog_, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (!ok_) err_ = pcap_geterr(dead_);
  }
  ~Matcher() {
    // Only a successful compile leaves a program to free.
    if (ok_) pcap_freecode(&prog_);
    pcap_close(dead_);
  }
  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }
  bool Accepts(const Bytes& frame) const {
    struct pcap_pkthdr h = {};
    // Equal lengths mark the frame as captured whole, so a filter load is bounded by the real
    // frame size.
    h.caplen = h.len = uint32_t(frame.size());
    return pcap_offline_filter(&prog_, &h, frame.data()) != 0;
  }

 private:
  pcap_t* dead_;
  struct bpf_program prog_ = {};
  bool ok_ = false;
  std::string err_;
};

// A frame from client (ip, port) to server, or back when reply is set.
Bytes Frame4(const TcpAddr& client, const TcpAddr& server, bool reply,
             const std::vector<uint16_t>& tags = {}) {
  testframes::Ip4 ip;
  testframes::Tcp t;
  const TcpAddr& s = reply ? server : client;
  const TcpAddr& d = reply ? client : server;
  // Only the first four bytes are copied, so both addresses must be in the 4-byte form, not
  // IPv4-mapped.
  std::memcpy(ip.src, s.IP.data(), 4);
  std::memcpy(ip.dst, d.IP.data(), 4);
  t.sport = s.Port;
  t.dport = d.Port;
  return testframes::Ethernet(testframes::Ipv4Packet(ip, t), 0x0800, tags);
}

TEST(CaptureFilter, CommonPortFormMatchesBothDirectionsOfEveryBind) {
  const TcpAddr s1 = A4(10, 0, 0, 5, 9042), s2 = A4(10, 0, 0, 6, 9042);
  Matcher m(BuildFilter({s1, s2}, 0));
  ASSERT_TRUE(m.ok()) << m.err();
  const TcpAddr client = A4(10, 1, 2, 3, 51000);
  EXPECT_TRUE(m.Accepts(Frame4(client, s1, false)));
  EXPECT_TRUE(m.Accepts(Frame4(client, s2, true)));
  // Each rejected frame differs in one respect: here the host is wrong and the port right, next
  // the host is right and the port wrong.
  EXPECT_FALSE(m.Accepts(Frame4(client, A4(10, 0, 0, 7, 9042), false)));
  EXPECT_FALSE(m.Accepts(Frame4(client, A4(10, 0, 0, 5, 9043), true)));
  testframes::Ip4 udp;
  // Only the protocol number changes; address and default destination port 9042 still fit the
  // bind, so the protocol test alone must reject the frame.
  udp.proto = 17;
  std::memcpy(udp.dst, s1.IP.data(), 4);
  testframes::Tcp t;
  EXPECT_FALSE(m.Accepts(testframes::Ethernet(testframes::Ipv4Packet(udp, t))));
}

// The client port is the source of a request and the destination of a reply. Testing it in both
// directions keeps or drops a connection as a whole, never just one half of it.
TEST(CaptureFilter, SubsamplingJudgesBothDirectionsByTheClientPort) {
  const TcpAddr server = A4(10, 0, 0, 5, 9042);
  struct Case {
    uint8_t n;
    uint16_t clientPort;
    bool kept;
  } cases[] = {
      {2, 51000, true},   // 0xC738: low 2 bits 0
      {2, 51001, false},
      {2, 51002, false},
      {3, 51000, true},
      {4, 51000, false},  // 0x38 & 15 = 8
      {8, 0xC700, true},
      {8, 0xC710, false},
      {9, 0xC700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientPort);
    Matcher m(BuildFilter({server}, c.n));
    ASSERT_TRUE(m.ok()) << m.err();
    const TcpAddr client = A4(10, 1, 2, 3, c.clientPort);
    EXPECT_EQ(m.Accepts(Frame4(client, server, false)), c.kept);
    EXPECT_EQ(m.Accepts(Frame4(client, server, true)), c.kept);
  }
}

TEST(CaptureFilter, VlanClausesMatchOneAndTwoTags) {
  const TcpAddr server = A4(10, 0, 0, 5, 9042);
  const TcpAddr client = A4(10, 1, 2, 3, 51000);
  const std::string f = BuildFilter({server}, 0);
  Bytes untagged = Frame4(client, server, false);
  Bytes one = Frame4(client, server, false, {0x8100});  // VLAN id 100
  Bytes oneOther = one;
  // Twelve MAC bytes and a two-byte TPID come first, so bytes 14 and 15 are the tag control and
  // byte 15 is the low part of the VLAN id.
  oneOther[15] = 200;                                    // VLAN id 200
  Bytes two = Frame4(client, server, true, {0x88A8, 0x8100});
  Bytes otherHost = Frame4(client, A4(10, 0, 0, 9, 9042), false, {0x8100});

  Matcher plain(f);
  EXPECT_TRUE(plain.Accepts(untagged));
  // The plain filter finds the TPID 0x8100 where it expects the IPv4 ether type.
  EXPECT_FALSE(plain.Accepts(one));

  Matcher level2(*AddVlanClauses(f, 2, 100, DLT_EN10MB));
  ASSERT_TRUE(level2.ok()) << level2.err();
  EXPECT_TRUE(level2.Accepts(untagged));
  EXPECT_TRUE(level2.Accepts(one));
  // Id 200 fails the first vlan clause, and the second needs another tag that this frame lacks.
  EXPECT_FALSE(level2.Accepts(oneOther));
  EXPECT_TRUE(level2.Accepts(two));
  EXPECT_FALSE(level2.Accepts(otherHost));

  Matcher level1(*AddVlanClauses(f, 1, 0, DLT_EN10MB));
  EXPECT_TRUE(level1.Accepts(oneOther));
  // One level looks past one tag only; behind it this frame has a second TPID instead of IPv4.
  EXPECT_FALSE(level1.Accepts(two));
}

TEST(CaptureFilter, Ipv6BindsCompileAndMatch) {
  const TcpAddr server = A6Doc(5, 9042);
  // The subsampling of 2 applies to the IPv4 bind alone. Port 51001 has low bits 01 and would be
  // dropped there, yet the IPv6 bind must accept it.
  Matcher m(BuildFilter({server, A4(10, 0, 0, 5, 9042)}, 2));
  ASSERT_TRUE(m.ok()) << m.err();
  testframes::Ip6 ip;  // ::1 -> 2001:db8::5
  testframes::Tcp t;
  t.sport = 51001;     // not subsampled: IPv6 binds keep every connection
  EXPECT_TRUE(m.Accepts(testframes::Ethernet(testframes::Ipv6Packet(ip, t), 0x86DD)));
  t.dport = 9043;
  EXPECT_FALSE(m.Accepts(testframes::Ethernet(testframes::Ipv6Packet(ip, t), 0x86DD)));
}

// A capture source that records the filters offered to it.
class FakeSource : public TcpPacketGenerator {
 public:
  std::vector<std::string> offered;
  std::vector<std::string> failWith;  // texts of the failures, in order
  bool closed = false;
  int32_t dlt = DLT_EN10MB;
  void BreakLoop() override {}
  void Close() override { closed = true; }
  int32_t Datalink() override { return dlt; }
  core::Result<pkt::TcpPacket> GetPacket() override { return ErrEOF(); }
  core::Result<stat::Stat> GetStats() override { return stat::Stat{}; }
  int LoopWithCallback(int, pcap::LoopCallback) override { return 0; }
  int LoopWithCallbackAllocless(int, pcap::LoopCallback) override { return 0; }
  core::Result<uint32_t> Setfilter(const std::string& f) override {
    offered.push_back(f);
    // The filter is recorded before this check, so the nth offer fails with the nth text, and
    // offers beyond the list succeed.
    if (offered.size() <= failWith.size()) return core::Error(failWith[offered.size() - 1]);
    return 17u;
  }
  std::string LastError() override { return ""; }
};

TEST(CaptureFilter, InstallRetriesWithoutTheEscapedProtocolName) {
  FakeSource src;
  // libpcap looks the escaped name up in the system's protocol database, so a lookup can fail
  // although the filter is well formed. This error earns a second try with plain tcp.
  src.failWith = {"unknown ip proto 'tcp'"};
  const std::string f = BuildFilter({A4(10, 0, 0, 5, 9042)}, 0);
  ASSERT_TRUE(InstallFilter(src, "eth0", f).ok());
  ASSERT_EQ(src.offered.size(), 2u);
  EXPECT_EQ(src.offered[1], "tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042))");
  EXPECT_FALSE(src.closed);

  FakeSource bad;
  // Any other error text gets no retry: the message names the filter and the device, and the
  // source is closed.
  bad.failWith = {"syntax error"};
  core::Status s = InstallFilter(bad, "eth0", "tcp and nonsense");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "Error: setting filter [tcp and nonsense] on eth0 failed: syntax error");
  EXPECT_EQ(bad.offered.size(), 1u);
  EXPECT_TRUE(bad.closed);

  FakeSource twice;
  // When the retry fails too, its error is the one reported, not the first.
  twice.failWith = {"unknown ip proto 'tcp'", "still bad"};
  s = InstallFilter(twice, "lo", f);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("failed: still bad"), std::string::npos);
  EXPECT_TRUE(twice.closed);
}

TEST(CaptureFilter, DeviceFilterAddsVlanOnlyOnEthernet) {
  FakeSource eth;
  const std::vector<TcpAddr> binds = {A4(10, 0, 0, 5, 9042)};
  const std::string f = BuildFilter(binds, 0);
  EXPECT_EQ(DeviceFilter(eth, "eth0", binds, 0, 1, 0), "(" + f + ") or (vlan and (" + f + "))");
  FakeSource cooked;
  cooked.dlt = DLT_LINUX_SLL;
  // VLAN clauses were requested with level 2 and id 100, but on cooked frames the plain filter is
  // used instead of failing.
  EXPECT_EQ(DeviceFilter(cooked, "any", binds, 0, 2, 100), f);
}

}  // namespace
}  // namespace qz::sniffer
