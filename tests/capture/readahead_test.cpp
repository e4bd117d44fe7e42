// A capture file read ahead by a reader thread: the callback must see what libpcap's own loop
// on the calling thread gives, whatever the batch size, across stops, errors and Close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "capture/generator.h"
#include "capture/pcap.h"
#include "frames.h"

namespace qz::pcap {
namespace {

using testframes::Bytes;
using testframes::Frame;

// libpcap's loop on the calling thread: the reference.
FileReadOptions Direct() {
  FileReadOptions o;
  o.readerThread = false;
  o.stdioBuffer = 0;
  return o;
}

struct Case {
  const char* name;
  FileReadOptions o;
};

// Batch sizes from one record a batch (every record larger than a batch) to the default.
std::vector<Case> ReadAheadCases() {
  std::vector<Case> c;
  FileReadOptions tiny;
  tiny.batchBytes = 64;
  tiny.batches = 2;
  tiny.stdioBuffer = 0;
  c.push_back({"tiny", tiny});
  FileReadOptions small;
  small.batchBytes = 2048;
  small.batches = 3;
  c.push_back({"small", small});
  c.push_back({"default", FileReadOptions{}});
  return c;
}

testframes::Tcp Segment(uint32_t seq, size_t payload) {
  testframes::Tcp t;
  t.seq = seq;
  t.ack = seq * 7 + 3;
  t.sport = uint16_t(40000 + seq % 50);
  t.flags = seq % 4 == 1 ? 0x011 : 0x018;  // FIN|ACK or PSH|ACK
  t.dataOffset = seq % 6 == 2 ? 8 : 5;     // some with options
  for (size_t i = 0; i < payload; i++) t.payload.push_back(uint8_t(seq * 31 + i));
  return t;
}

Bytes Ip4(uint32_t seq, size_t payload, uint8_t proto = 6) {
  testframes::Ip4 ip;
  ip.proto = proto;
  ip.src[3] = uint8_t(seq);
  return testframes::Ipv4Packet(ip, Segment(seq, payload));
}

Bytes Ip6(uint32_t seq, size_t payload) {
  testframes::Ip6 ip;
  ip.src[9] = uint8_t(seq);
  return testframes::Ipv6Packet(ip, Segment(seq, payload));
}

// n TCP frames of 1 to 3,000 payload bytes with distinct timestamps and endpoints (every 3rd
// over IPv6), every 7th followed by a refused (UDP) frame.
std::vector<Frame> ManyFrames(uint32_t n) {
  std::vector<Frame> v;
  for (uint32_t i = 0; i < n; i++) {
    const size_t payload = (i * 997) % 3000 + 1;
    Frame f = testframes::Whole(i % 3 == 2 ? testframes::Ethernet(Ip6(i, payload), 0x86DD)
                                           : testframes::Ethernet(Ip4(i, payload)));
    f.sec = 1700000000 + i;
    f.usec = (i * 7919) % 1000000;
    if (i % 5 == 3) f.len += 100;  // wire length above the captured one: refused as "short"
    v.push_back(f);
    if (i % 7 == 0) v.push_back(testframes::Whole(testframes::Ethernet(Ip4(i, 10, 17))));
  }
  return v;
}

// What a callback sees of a packet: every decoded field.
std::string Seen(const pkt::TcpPacket& p) {
  return p.GetSrc() + ">" + p.GetDst() + " " + std::to_string(p.Seq) + "/" + std::to_string(p.AckSeq) + " f" +
         std::to_string(p.Flags) + " h" + std::to_string(p.HeaderLen) + (p.IsIPv4 ? " v4" : " v6") +
         (p.IsRequest || p.Saved ? " !" : "") + " @" + std::to_string(p.Timestamp.time_since_epoch().count()) + ":" +
         std::string(p.Payload.begin(), p.Payload.end());
}

struct Reading {
  std::vector<std::string> seen;
  int rc = 0;
  uint32_t captured = 0;
  std::map<std::string, uint32_t> decodeErr;
  std::string err;
};

class ReadAhead : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& p : paths_) std::filesystem::remove(p);
  }
  std::string Write(const std::vector<Frame>& frames) {
    std::string p = testframes::TempPath("ra.pcap");
    paths_.push_back(p);
    EXPECT_TRUE(testframes::WriteCapture(p, DLT_EN10MB, frames, 262144));
    return p;
  }
  static std::shared_ptr<Pcap> Open(const std::string& path, const FileReadOptions& o) {
    Opened op = Pcap::OpenOffline(path, o);
    EXPECT_TRUE(op.err.ok()) << op.err.error().Text();
    return op.handle;
  }
  // One loop; the callback asks to stop after `stopAt` packets (0: never).
  static void Loop(Pcap& h, Reading& r, size_t stopAt = 0) {
    size_t calls = 0;
    r.rc = h.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
      EXPECT_EQ(&p, &h.Packet);
      r.seen.push_back(Seen(p));
      return ++calls == stopAt;
    });
    Finish(h, r);
  }
  static void Finish(Pcap& h, Reading& r) {
    r.captured = h.PktCount();
    if (auto s = h.Getstats(); s.ok()) r.decodeErr = s->DecodeErr;
    if (r.rc == -1) r.err = h.GetErr().Text();
  }
  static Reading ReadAll(const std::string& path, const FileReadOptions& o) {
    Reading r;
    Loop(*Open(path, o), r);
    return r;
  }
  static void ExpectSame(const Reading& got, const Reading& want) {
    EXPECT_EQ(got.seen, want.seen);
    EXPECT_EQ(got.rc, want.rc);
    EXPECT_EQ(got.captured, want.captured);
    EXPECT_EQ(got.decodeErr, want.decodeErr);
    EXPECT_EQ(got.err, want.err);
  }
  std::vector<std::string> paths_;
};

TEST_F(ReadAhead, EveryBatchSizeGivesLibpcapsRecordsCountersAndResult) {
  const std::string path = Write(ManyFrames(300));
  const Reading want = ReadAll(path, Direct());
  ASSERT_EQ(want.seen.size(), 240u);  // every 5th refused as short
  ASSERT_EQ(want.captured, 343u);
  ASSERT_EQ(want.rc, 0);
  for (const Case& c : ReadAheadCases()) {
    SCOPED_TRACE(c.name);
    ExpectSame(ReadAll(path, c.o), want);
  }
  // The allocating loop and the pull read see the same records as well.
  for (const Case& c : ReadAheadCases()) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Pcap> h = Open(path, c.o);
    std::vector<std::string> seen;
    EXPECT_EQ(h->LoopWithCallback(0, [&](pkt::TcpPacket& p) { return seen.push_back(Seen(p)), false; }), 0);
    EXPECT_EQ(seen, want.seen);
    EXPECT_EQ(h->Getstats()->DecodeErr, (std::map<std::string, uint32_t>{{"unknown", 103}}));
  }
}

TEST_F(ReadAhead, StopEarlyDeliversNothingMoreAndTheNextReadGoesOn) {
  const std::string path = Write(ManyFrames(300));
  const Reading all = ReadAll(path, Direct());
  for (const Case& c : ReadAheadCases()) {
    for (size_t stopAt : {size_t(1), size_t(2), size_t(57), size_t(239), size_t(240)}) {
      SCOPED_TRACE(std::string(c.name) + " stop at " + std::to_string(stopAt));
      // Reference and read-ahead stopped at the same packet, then read on by a second loop.
      Reading want, got;
      std::shared_ptr<Pcap> ref = Open(path, Direct());
      std::shared_ptr<Pcap> h = Open(path, c.o);
      Loop(*ref, want, stopAt);
      Loop(*h, got, stopAt);
      ASSERT_EQ(got.seen.size(), stopAt);
      EXPECT_EQ(got.rc, PCAP_ERROR_BREAK);
      ExpectSame(got, want);
      Loop(*ref, want);
      Loop(*h, got);
      ExpectSame(got, want);
      EXPECT_EQ(got.seen, all.seen);
      EXPECT_EQ(got.captured, all.captured);
    }
    // The pull read takes what a stopped loop read ahead, then ends with EOF.
    SCOPED_TRACE(c.name);
    std::shared_ptr<Pcap> h = Open(path, c.o);
    Reading got;
    Loop(*h, got, 10);
    sniffer::LibpcapTcpPacketGenerator g(h);
    for (;;) {
      core::Result<pkt::TcpPacket> p = g.GetPacket();
      if (!p.ok()) {
        EXPECT_EQ(p.error().Text(), "EOF");
        break;
      }
      got.seen.push_back(Seen(*p));
    }
    EXPECT_EQ(got.seen, all.seen);
    EXPECT_EQ(h->PktCount(), all.captured);
  }
}

// Loops with a count after a stopped loop: the records it read ahead count against each
// count, as libpcap's own loop counts the records it reads.
TEST_F(ReadAhead, CountedLoopsAfterAStopTakeTheRecordsReadAheadFirst) {
  const std::string path = Write(ManyFrames(300));
  for (const Case& c : ReadAheadCases()) {
    for (int n : {1, 7, 64, 500}) {
      SCOPED_TRACE(std::string(c.name) + " count " + std::to_string(n));
      std::shared_ptr<Pcap> ref = Open(path, Direct());
      std::shared_ptr<Pcap> h = Open(path, c.o);
      Reading want, got;
      Loop(*ref, want, 10);
      Loop(*h, got, 10);
      for (int round = 0; round < 400 && want.captured < 343; round++) {
        const auto cb = [](Reading& r) {
          return [&r](pkt::TcpPacket& p) { return r.seen.push_back(Seen(p)), false; };
        };
        want.rc = ref->LoopWithCallbackAllocless(n, cb(want));
        got.rc = h->LoopWithCallbackAllocless(n, cb(got));
        Finish(*ref, want);
        Finish(*h, got);
        ASSERT_EQ(got.captured, want.captured);
        ExpectSame(got, want);
      }
      EXPECT_EQ(got.captured, 343u);
    }
  }
}

TEST_F(ReadAhead, ExceptionIsRethrownAfterTheReaderEndsAndTheNextLoopGoesOn) {
  const std::string path = Write(ManyFrames(300));
  const Reading all = ReadAll(path, Direct());
  for (const Case& c : ReadAheadCases()) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Pcap> h = Open(path, c.o);
    Reading got;
    try {
      h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) -> bool {
        got.seen.push_back(Seen(p));
        if (got.seen.size() == 100) throw std::runtime_error("decoder blew up");
        return false;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "decoder blew up");
    }
    EXPECT_EQ(got.seen.size(), 100u);
    Loop(*h, got);
    EXPECT_EQ(got.seen, all.seen);
    EXPECT_EQ(got.rc, 0);
  }
}

TEST_F(ReadAhead, TruncatedAndCorruptFilesReportLibpcapsErrorAfterTheLastGoodRecord) {
  const std::vector<Frame> frames = ManyFrames(120);
  const std::string truncated = Write(frames);
  std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) - 5);
  // Record 60's captured length beyond any snapshot length.
  const std::string corrupt = Write(frames);
  {
    size_t off = 24;
    for (size_t i = 0; i < 60; i++) off += 16 + frames[i].caplen;
    std::fstream f(corrupt, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(off + 8));
    const uint32_t huge = 0x7ffffff0;
    f.write(reinterpret_cast<const char*>(&huge), 4);
  }
  for (const std::string& path : {truncated, corrupt}) {
    const Reading want = ReadAll(path, Direct());
    ASSERT_EQ(want.rc, -1);
    ASSERT_FALSE(want.err.empty());
    ASSERT_FALSE(want.seen.empty());
    for (const Case& c : ReadAheadCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + want.err);
      ExpectSame(ReadAll(path, c.o), want);
      // Stopped before the error: the next loop gives the rest, then the error.
      std::shared_ptr<Pcap> h = Open(path, c.o);
      Reading got;
      Loop(*h, got, 20);
      EXPECT_EQ(got.rc, PCAP_ERROR_BREAK);
      Loop(*h, got);
      ExpectSame(got, want);
    }
  }
  EXPECT_NE(ReadAll(truncated, Direct()).err.find("truncated"), std::string::npos);
}

TEST_F(ReadAhead, EmptyAndUnreadableFiles) {
  const std::string empty = Write({});
  const std::string garbage = testframes::TempPath("garbage.pcap");
  paths_.push_back(garbage);
  std::ofstream(garbage) << "this is not a capture file at all";
  std::vector<Case> cases = ReadAheadCases();
  cases.push_back({"direct", Direct()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Pcap> h = Open(empty, c.o);
    for (int i = 0; i < 2; i++) {
      Reading r;
      Loop(*h, r);
      EXPECT_EQ(r.rc, 0);
      EXPECT_TRUE(r.seen.empty());
      EXPECT_EQ(r.captured, 0u);
    }
    // Opening errors are libpcap's texts, whoever opened the file.
    Opened bad = Pcap::OpenOffline(garbage, c.o);
    ASSERT_FALSE(bad.err.ok());
    EXPECT_EQ(bad.err.error().Text(), Pcap::OpenOffline(garbage, Direct()).err.error().Text());
    EXPECT_FALSE(bad.handle->IsOpen());
    Opened missing = Pcap::OpenOffline("/nonexistent/f.pcap", c.o);
    ASSERT_FALSE(missing.err.ok());
    EXPECT_EQ(missing.err.error().Text(), "/nonexistent/f.pcap: No such file or directory");
  }
}

TEST_F(ReadAhead, CloseWhileReadingEndsTheLoopBeforeTheNextRecord) {
  const std::string path = Write(ManyFrames(300));
  for (const Case& c : ReadAheadCases()) {
    SCOPED_TRACE(c.name);
    // From the callback.
    std::shared_ptr<Pcap> h = Open(path, c.o);
    size_t calls = 0;
    int rc = h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) {
      if (++calls == 3) h->Close();
      return false;
    });
    EXPECT_EQ(rc, PCAP_ERROR_BREAK);
    EXPECT_EQ(calls, 3u);
    EXPECT_FALSE(h->IsOpen());
    EXPECT_EQ(h->LoopWithCallbackAllocless(0, [](pkt::TcpPacket&) { return false; }), PCAP_ERROR);

    // From another thread while the callback waits: Close does not need the loop to go on.
    h = Open(path, c.o);
    std::promise<void> inCallback, closed;
    std::shared_future<void> closedF = closed.get_future().share();
    calls = 0;
    std::thread closer([&] {
      inCallback.get_future().wait();
      h->Close();
      closed.set_value();
    });
    rc = h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) {
      if (++calls == 5) {
        inCallback.set_value();
        closedF.wait();
      }
      return false;
    });
    closer.join();
    EXPECT_EQ(rc, PCAP_ERROR_BREAK);
    EXPECT_EQ(calls, 5u);
    EXPECT_FALSE(h->IsOpen());
  }
}

TEST_F(ReadAhead, BreakLoopStopsDeliveryOfWhatWasReadAhead) {
  const std::string path = Write(ManyFrames(300));
  std::shared_ptr<Pcap> h = Open(path, FileReadOptions{});  // the whole file in one batch
  size_t calls = 0;
  int rc = h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) {
    if (++calls == 5) h->BreakLoop();
    if (calls > 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  });
  EXPECT_EQ(rc, PCAP_ERROR_BREAK);
  EXPECT_LT(calls, 60u);
  // The break is spent: the next loop reads the rest.
  Reading rest;
  Loop(*h, rest);
  EXPECT_EQ(rest.rc, 0);
  EXPECT_EQ(calls + rest.seen.size(), 240u);
}

}  // namespace
}  // namespace qz::pcap
