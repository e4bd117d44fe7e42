// Sends put off while the file loop delivers a batch of read-ahead records: kept in order, sent
// before the loop could wait for the next batch or ends however it ends, never held elsewhere.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sched.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/handoff.h"
#include "capture/pcap.h"
#include "frames.h"

namespace qz::sniffer {
namespace {

using IntChan = core::Chan<int>;

std::vector<int> Drain(IntChan& ch) {
  std::vector<int> v;
  while (ch.TryRecvBatch(v, 1 << 20) == core::RecvStatus::kItem) {
  }
  return v;
}

TEST(DeferredSends, KeptOnlyInsideABatchInOrderPerChannelAndBounded) {
  auto a = std::make_shared<IntChan>(1000), b = std::make_shared<IntChan>(1000);
  DeferredSends<int> sends;
  auto send = [&](const std::shared_ptr<IntChan>& ch, std::vector<int> v) { sends.Send(ch, v); };

  // Outside a batch every send goes out at once.
  send(a, {1, 2});
  EXPECT_EQ(a->Size(), 2u);
  EXPECT_EQ(sends.Held(), 0u);

  {
    DeferredBatch batch;
    send(a, {3});
    send(a, {4, 5});
    EXPECT_EQ(a->Size(), 2u);
    EXPECT_EQ(sends.Held(), 3u);
    // Items for another channel: the first channel's go out first.
    send(b, {100});
    EXPECT_EQ(Drain(*a), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sends.Held(), 1u);
    // Anything else the thread sends that could wait flushes first.
    FlushDeferred();
    EXPECT_EQ(Drain(*b), (std::vector<int>{100}));
    // A full holder goes out at once.
    std::vector<int> many;
    for (int i = 0; i < int(kDeferredMax) + 3; ++i) many.push_back(i);
    send(a, std::vector<int>(many.begin(), many.begin() + long(kDeferredMax) - 1));
    EXPECT_EQ(a->Size(), 0u);
    send(a, {many[kDeferredMax - 1]});
    EXPECT_EQ(a->Size(), kDeferredMax);
    EXPECT_EQ(sends.Held(), 0u);
    send(a, std::vector<int>(many.begin() + long(kDeferredMax), many.end()));
    {
      DeferredBatch inner;  // only the outermost scope flushes
    }
    EXPECT_EQ(sends.Held(), 3u);
    batch.Close();
    EXPECT_EQ(sends.Held(), 0u);
    EXPECT_EQ(Drain(*a), many);
  }

  // A scope left by an exception still sends; a closed channel refuses what it gets, as it
  // would a direct send.
  try {
    DeferredBatch batch;
    send(a, {7});
    send(b, {8});  // flushes a's
    b->Close();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(sends.Held(), 0u);
  EXPECT_EQ(Drain(*a), (std::vector<int>{7}));
  EXPECT_TRUE(Drain(*b).empty());
  EXPECT_FALSE(SendsDeferred());
}

testframes::Bytes Packet(uint32_t i) {
  testframes::Ip4 ip;
  testframes::Tcp t;
  t.seq = 1000 + i;
  t.flags = 0x018;
  for (uint32_t k = 0; k < 100 + i % 50; ++k) t.payload.push_back(uint8_t(i + k));
  return testframes::Ipv4Packet(ip, t);
}

class FileLoopSends : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testframes::TempPath("handoff.pcap");
    std::vector<testframes::Frame> frames;
    for (uint32_t i = 0; i < kFrames; ++i) frames.push_back(testframes::Whole(testframes::Ethernet(Packet(i))));
    ASSERT_TRUE(testframes::WriteCapture(path_, DLT_EN10MB, frames, 262144));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  static constexpr uint32_t kFrames = 300;
  std::string path_;
};

TEST_F(FileLoopSends, OutBeforeTheNextBatchAndWhenTheLoopEndsHoweverItEnds) {
  struct Case {
    const char* name;
    bool readerThread;
    size_t batchBytes;
    size_t maxHeld;  // most items a record may find put off before it
  };
  // One record per batch: nothing is ever held at a record; the default batch holds the file;
  // read on the looping thread, runs of records are delivered as batches.
  const std::vector<Case> cases = {
      {"without read-ahead", false, 256 << 10, kDeferredMax - 1},
      {"a record per batch", true, 64, 0},
      {"one batch", true, 256 << 10, kDeferredMax - 1},
  };
  // With one usable CPU every file is read on the looping thread.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const bool readAhead = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
  enum class End { kFile, kStop, kThrow, kBreak };
  for (const Case& c : cases) {
    const size_t maxHeld = readAhead || !c.readerThread ? c.maxHeld : kDeferredMax - 1;
    for (End end : {End::kFile, End::kStop, End::kThrow, End::kBreak}) {
      SCOPED_TRACE(std::string(c.name) + " end " + std::to_string(int(end)));
      pcap::FileReadOptions o;
      o.readerThread = c.readerThread;
      o.batchBytes = c.batchBytes;
      pcap::Opened op = pcap::Pcap::OpenOffline(path_, o);
      ASSERT_TRUE(op.err.ok());
      auto ch = std::make_shared<IntChan>(10 * kFrames);
      DeferredSends<int> sends;
      int seen = 0;
      size_t mostHeld = 0;
      int rc = 0;
      try {
        rc = op.handle->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) {
          // What earlier records sent is queued or held, never lost or reordered.
          EXPECT_EQ(ch->Size() + sends.Held(), size_t(seen));
          mostHeld = std::max(mostHeld, sends.Held());
          std::vector<int> v{seen++};
          sends.Send(ch, v);
          if (seen == 150 && end == End::kStop) return true;
          if (seen == 150 && end == End::kThrow) throw std::runtime_error("stop");
          if (seen == 150 && end == End::kBreak) op.handle->BreakLoop();
          if (seen > 150 && end == End::kBreak) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return false;
        });
      } catch (const std::runtime_error&) {
        rc = 1;
      }
      EXPECT_EQ(rc, end == End::kFile ? 0 : end == End::kThrow ? 1 : PCAP_ERROR_BREAK);
      EXPECT_EQ(sends.Held(), 0u);
      EXPECT_LE(mostHeld, maxHeld);
      if (maxHeld > 0 && end == End::kFile) {  // held, within bounds
        EXPECT_EQ(mostHeld, maxHeld);
      }
      std::vector<int> want(static_cast<size_t>(seen));
      for (int i = 0; i < seen; ++i) want[size_t(i)] = i;
      EXPECT_EQ(Drain(*ch), want);
      if (end == End::kFile) {
        EXPECT_EQ(seen, int(kFrames));
      }
      if (end == End::kStop || end == End::kThrow) {
        EXPECT_EQ(seen, 150);
      }
      if (end == End::kBreak) {
        EXPECT_LT(seen, int(kFrames));
      }
      EXPECT_FALSE(SendsDeferred());
    }
  }
}

}  // namespace
}  // namespace qz::sniffer
