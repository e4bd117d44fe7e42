/*
 * Checks reading of captures through Pcap, mostly from small files written to a temporary path for
 * one test and removed after it. Frames built around one IPv4 packet helper are opened offline and
 * run through the two callback loops or the generator's GetPacket; the tests then compare the
 * packets that came out with what the handle counted. The later tests turn to the life of a
 * handle, with failed opens, repeated closes and a break after the close, and to the list of
 * devices on the machine.
 */
#include "capture/pcap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "capture/generator.h"
#include "capture/tcpreader.h"
#include "frames.h"

namespace qz::pcap {
namespace {

using testframes::Bytes;
using testframes::Frame;
using testframes::Tcp;

// The sequence number serves as the frame's identity in later checks. A protocol other than 6
// changes just the IP header field; a TCP segment still follows, so a refusal is owed to that
// field alone.
Bytes Ip4(uint32_t seq, const std::string& payload, uint8_t proto = 6) {
  Tcp t;
  t.seq = seq;
  t.payload = Bytes(payload.begin(), payload.end());
  testframes::Ip4 ip;
  ip.proto = proto;
  return testframes::Ipv4Packet(ip, t);
}

class CaptureFile : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& p : paths_) std::filesystem::remove(p);
  }
  std::string Write(int dlt, const std::vector<Frame>& frames) {
    std::string p = testframes::TempPath("cap.pcap");
    paths_.push_back(p);
    EXPECT_TRUE(testframes::WriteCapture(p, dlt, frames));
    return p;
  }
  std::shared_ptr<Pcap> Open(const std::string& path) {
    Opened o = Pcap::OpenOffline(path);
    EXPECT_TRUE(o.err.ok()) << o.err.error().Text();
    return o.handle;
  }
  std::vector<std::string> paths_;
};

// Ethernet file: 3 TCP packets between refusals of several kinds.
std::vector<Frame> MixedFrames() {
  Frame shortFrame = testframes::Whole(testframes::Ethernet(Ip4(5, "x")));
  shortFrame.len += 10;  // captured less than the wire length
  Bytes truncated = testframes::Ethernet(Ip4(6, "y"));
  // 30 bytes are the 14 of Ethernet and 16 of the 20 IPv4 header bytes. Both lengths agree here,
  // so the frame is refused for its missing headers, yet under the same name as the one above.
  truncated.resize(30);
  // Eight frames: sequence numbers 1, 4 and 8 decode, the last through a VLAN tag. The two UDP
  // frames count as invip4, the ARP one as eth, and the two damaged ones as short, so 5 are
  // refused.
  return {
      testframes::Whole(testframes::Ethernet(Ip4(1, "one"))),
      testframes::Whole(testframes::Ethernet(Ip4(2, "udp", 17))),
      testframes::Whole(testframes::Ethernet(Ip4(3, "arp"), 0x0806)),
      testframes::Whole(testframes::Ethernet(Ip4(4, "two"))),
      shortFrame,
      testframes::Whole(truncated),
      testframes::Whole(testframes::Ethernet(Ip4(7, "udp", 17))),
      testframes::Whole(testframes::Ethernet(Ip4(8, "three"), 0x0800, {0x8100})),
  };
}

TEST_F(CaptureFile, MixedFileGivesTheExactDecodeErrMap) {
  std::shared_ptr<Pcap> h = Open(Write(DLT_EN10MB, MixedFrames()));
  EXPECT_EQ(h->Datalink(), 1);
  EXPECT_EQ(h->Snaplen, 65535);
  std::vector<std::string> seen;
  int rc = h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
    seen.emplace_back(p.Payload.begin(), p.Payload.end());
    EXPECT_EQ(&p, &h->Packet);  // the reusable record
    return false;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
  core::Result<stat::Stat> s = h->Getstats();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Captured, 8u);
  EXPECT_EQ(s->DecodeErr, (std::map<std::string, uint32_t>{{"invip4", 2}, {"eth", 1}, {"short", 2}}));
  EXPECT_EQ(s->ConnTracked, 0u);
  // DecodeErr in the text is the sum over the map, 2 + 1 + 2 = 5, while Captured also includes
  // refused frames.
  EXPECT_EQ(s->String(), "Captured: 8\nDecodeErr: 5\nReceived: 0\nDropped: 0\nIfDropped: 0");
}

TEST_F(CaptureFile, StatTextWithoutRefusalsAndCookedRefusals) {
  std::shared_ptr<Pcap> clean = Open(Write(DLT_EN10MB, {testframes::Whole(testframes::Ethernet(Ip4(1, "a")))}));
  clean->LoopWithCallbackAllocless(0, [](pkt::TcpPacket&) { return false; });
  core::Result<stat::Stat> s = clean->Getstats();
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->DecodeErr.empty());
  EXPECT_NE(s->String().find("\nDecodeErr: 0\n"), std::string::npos);

  std::vector<Frame> frames;
  for (int i = 0; i < 3; i++) {
    Frame f = testframes::Whole(testframes::Cooked(Ip4(1, "a")));
    f.len += 1;
    frames.push_back(f);
  }
  for (int i = 0; i < 2; i++) frames.push_back(testframes::Whole(testframes::Cooked(Ip4(1, "a"), 0x0806)));
  std::shared_ptr<Pcap> h = Open(Write(DLT_LINUX_SLL, frames));
  h->LoopWithCallbackAllocless(0, [](pkt::TcpPacket&) { return false; });
  s = h->Getstats();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->DecodeErr, (std::map<std::string, uint32_t>{{"short", 3}, {"sll", 2}}));
  EXPECT_NE(s->String().find("\nDecodeErr: 5\n"), std::string::npos);
}

TEST_F(CaptureFile, UnsupportedLinkTypeOpensAndCountsUnkdlt) {
  // The frames themselves are valid Ethernet, so just the link type in the file header can be the
  // cause of refusal. Opening succeeds all the same; the misfit shows up per packet.
  std::vector<Frame> frames(4, testframes::Whole(testframes::Ethernet(Ip4(1, "a"))));
  std::shared_ptr<Pcap> h = Open(Write(DLT_USER0, frames));
  int calls = 0;
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls, false; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(h->PktErrors(6), 4u);
  EXPECT_EQ(h->Getstats()->DecodeErr, (std::map<std::string, uint32_t>{{"unkdlt", 4}}));
}

TEST_F(CaptureFile, AllocatingLoopCountsRefusalsAsUnknownAndRecordsStayValid) {
  std::shared_ptr<Pcap> h = Open(Write(DLT_EN10MB, MixedFrames()));
  std::vector<pkt::TcpPacket> kept;
  h->LoopWithCallback(0, [&](pkt::TcpPacket& p) {
    kept.push_back(p.OwnedCopy());
    return false;
  });
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].Seq, 8u);
  // This loop keeps no reason for a refusal: the five that the allocless loop splits into 2, 1 and
  // 2 all land under one name.
  EXPECT_EQ(h->Getstats()->DecodeErr, (std::map<std::string, uint32_t>{{"unknown", 5}}));
}

TEST_F(CaptureFile, CallbackAskingToStopEndsTheLoop) {
  std::vector<Frame> frames;
  for (uint32_t i = 0; i < 50; i++) frames.push_back(testframes::Whole(testframes::Ethernet(Ip4(i, "p"))));
  std::shared_ptr<Pcap> h = Open(Write(DLT_EN10MB, frames));
  int calls = 0;
  int rc = h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls == 3; });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(rc, PCAP_ERROR_BREAK);
  // The loop can go on from where it stopped.
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls, false; });
  // 3 calls before the stop and 47 after it: the packet that asked to stop is neither lost nor
  // delivered twice.
  EXPECT_EQ(calls, 50);
}

TEST_F(CaptureFile, ExceptionInCallbackIsRethrownAfterTheLoop) {
  std::vector<Frame> frames(10, testframes::Whole(testframes::Ethernet(Ip4(1, "p"))));
  std::shared_ptr<Pcap> h = Open(Write(DLT_EN10MB, frames));
  // Both loops run on one handle: the first ends at frame 2, the second at frame 4 of 10, so
  // neither reaches the end of the file. An exception must not unwind through libpcap's C code,
  // which is why it is held until the loop has returned.
  for (bool allocless : {true, false}) {
    int calls = 0;
    auto cb = [&](pkt::TcpPacket&) -> bool {
      if (++calls == 2) throw std::runtime_error("decoder blew up");
      return false;
    };
    try {
      if (allocless) {
        h->LoopWithCallbackAllocless(0, cb);
      } else {
        h->LoopWithCallback(0, cb);
      }
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "decoder blew up");
    }
    EXPECT_EQ(calls, 2);
  }
}

TEST_F(CaptureFile, GetPacketSkipsRefusalsAndEndsWithEOF) {
  std::shared_ptr<Pcap> h = Open(Write(DLT_EN10MB, MixedFrames()));
  sniffer::LibpcapTcpPacketGenerator g(h);
  std::vector<uint32_t> seqs;
  for (;;) {
    core::Result<pkt::TcpPacket> p = g.GetPacket();
    if (!p.ok()) {
      EXPECT_EQ(p.error().Text(), "EOF");
      break;
    }
    seqs.push_back(p->Seq);
  }
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 4, 8}));
  EXPECT_EQ(h->PktCount(), 8u);
  // GetPacket counts refusals like the allocating loop, under the code that StatusName turns into
  // "unknown".
  EXPECT_EQ(h->PktErrors(13), 5u);
  core::Result<stat::Stat> s = sniffer::ReadPacketStats(&g, 4);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ConnTracked, 4u);
  EXPECT_FALSE(sniffer::ReadPacketStats(nullptr, 0).ok());
}

TEST_F(CaptureFile, GetPacketReturnsTheReadErrorOfATruncatedFile) {
  std::string path = Write(DLT_EN10MB, MixedFrames());
  // Cutting 3 bytes hits the last frame, whose record header then promises more than the file
  // holds. The two good packets before it must still come out, and the error must differ from a
  // normal end.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
  sniffer::LibpcapTcpPacketGenerator g(Open(path));
  core::Result<pkt::TcpPacket> p = g.GetPacket();
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(g.GetPacket().ok());  // the third TCP frame is the cut one
  p = g.GetPacket();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Text(), "EOF");
  EXPECT_NE(p.error().Text().find("truncated"), std::string::npos) << p.error().Text();
}

TEST_F(CaptureFile, FilterInstallCountsInstructions) {
  std::shared_ptr<Pcap> h = Open(Write(DLT_EN10MB, MixedFrames()));
  core::Result<uint32_t> n = h->Setfilter("tcp and port 9042");
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_GT(*n, 2u);
  core::Result<uint32_t> bad = h->Setfilter("tcp and portt 9042");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("syntax error"), std::string::npos) << bad.error().Text();
  // The filter that did not compile leaves no trace in the list.
  EXPECT_EQ(h->Filters, (std::vector<std::string>{"tcp and port 9042"}));
  // Replaces the first filter. None of the frames uses port 1, so no packet gets through.
  ASSERT_TRUE(h->Setfilter("tcp and port 1").ok());
  int calls = 0;
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls, false; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(h->PktCount(), 0u);  // the filter runs before the handler
}

TEST(PcapHandle, OpenFailuresAndClose) {
  Opened o = Pcap::OpenOffline("/nonexistent/file.pcap");
  ASSERT_FALSE(o.err.ok());
  EXPECT_NE(o.err.error().Text().find("No such file"), std::string::npos) << o.err.error().Text();
  // A handle comes back even when opening failed, so the caller can read its name and may call
  // Close on it, also twice.
  EXPECT_EQ(o.handle->FileName, "/nonexistent/file.pcap");
  EXPECT_FALSE(o.handle->IsOpen());
  o.handle->Close();
  o.handle->Close();
  o.handle->BreakLoop();  // must not touch a missing libpcap handle
  EXPECT_FALSE(o.handle->Getstats().ok());

  // Create does not report the unknown device; Activate does. The setters come in between, as
  // libpcap takes these values before activation.
  Opened c = Pcap::Create("qz-no-such-device0");
  ASSERT_TRUE(c.err.ok());
  EXPECT_EQ(c.handle->Device, "qz-no-such-device0");
  core::Status s = c.handle->SetBufferSize(-1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "negative buffer size");
  EXPECT_TRUE(c.handle->SetSnaplen(1500).ok());
  EXPECT_EQ(c.handle->Snaplen, 1500);
  EXPECT_TRUE(c.handle->SetTimeout(25).ok());
  EXPECT_EQ(c.handle->Timeout, 25);
  s = c.handle->Activate();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Text() == "(errnum=-5)" || s.error().Text() == "(errnum=-8)") << s.error().Text();
  c.handle->Close();
  c.handle->Close();
}

TEST(PcapHandle, BreakLoopAfterCloseIsHarmless) {
  std::string p = testframes::TempPath("b.pcap");
  ASSERT_TRUE(testframes::WriteCapture(p, DLT_EN10MB, {testframes::Whole(testframes::Ethernet(Ip4(1, "a")))}));
  Opened o = Pcap::OpenOffline(p);
  ASSERT_TRUE(o.err.ok());
  o.handle->Close();
  o.handle->BreakLoop();
  // Watches the handle without keeping it alive, so expiry proves that the break task gave up the
  // last reference.
  std::weak_ptr<Pcap> w = o.handle;
  o.handle.reset();
  // The break task holds the handle until it has run; it then goes.
  for (int i = 0; i < 500 && !w.expired(); i++) usleep(2000);
  EXPECT_TRUE(w.expired());
  std::filesystem::remove(p);
}

TEST(PcapDevices, LoopbackIsListed) {
  core::Result<std::vector<Interface>> all = FindAllDevs();
  ASSERT_TRUE(all.ok()) << all.error().Text();
  bool found = false;
  for (const Interface& i : *all) {
    // Expected of each listed device, not just loopback: one that is down or has no address does
    // not belong in the list.
    EXPECT_FALSE(i.Addresses.empty()) << i.Name;
    EXPECT_TRUE(i.Flags & kFlagUp);
    if (i.Name != "lo") continue;
    found = true;
    EXPECT_TRUE(i.Flags & kFlagLoopback);
    EXPECT_EQ(i.HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
    EXPECT_NE(std::find(i.Addresses.begin(), i.Addresses.end(), std::vector<uint8_t>{127, 0, 0, 1}),
              i.Addresses.end());
  }
  EXPECT_TRUE(found);
  core::Result<Interface> lo = FindOneDev("lo");
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ(lo->Name, "lo");
  core::Result<Interface> none = FindOneDev("qz-no-such-device0");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "EOF");
}

}  // namespace
}  // namespace qz::pcap
