// The senders: the count point, text datagrams cut at 508 bytes, binary packets on a stream and
// in paced datagrams (on a fake clock and a hand-ticked timer), logging at most once a minute
// while the aggregator is down, a stalled reader, and the bounded sample queue.
#include "metrics/aggregator/sender.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/kit/fault.h"
#include "core/kit/task.h"
#include "core/sys/os.h"
#include "helpers.h"

namespace qz::aggregator {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::MakeSample;
using testing::UdpReceiver;

// Second 1,700,000,000 plus the given offset.
core::WallTime At(int64_t second, int64_t ms) {
  return core::WallTime(std::chrono::seconds(second) + std::chrono::milliseconds(ms));
}
constexpr uint32_t kSec = 1'700'000'000;

TEST(Sender, CountPointName) {
  EXPECT_EQ(CountPointName("qz-cstar-query"), "agents.qz_cstar_query.metrics_sent.count");
}

TEST(TextSender, LinesDatagramsAndCountPoint) {
  UdpReceiver rx;
  auto q = NewSampleQueue();
  auto done = std::make_shared<DoneChan>(0);
  Lines lines;
  SenderLogger log = lines.Logger();
  std::thread t([&] { SendToAggregator(q, done, rx.Address(), "qz-cstar-query", &log); });

  q->Send(MakeSample(kSec, 0));  // no points: nothing at all
  Sample five = MakeSample(kSec, 5, 0);
  five.Add("host.t", 1500, SpecimenTimer);
  five.Points.erase("host.p4");
  q->Send(five);
  auto d = rx.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d,
            "agents.qz_cstar_query.metrics_sent.count 5 c\nhost.p0 0 g\nhost.p1 1 g\nhost.p2 2 g\nhost.p3 3 g\n"
            "host.t 1.5us t\n");

  // Many points: datagrams close at 508 bytes or more without a trailing line feed; the last
  // one of the sample ends in a line feed.
  q->Send(MakeSample(kSec, 60, 12345, "host.some.long.metric.name.number."));
  std::string all;
  size_t datagrams = 0;
  for (;;) {
    auto g = rx.Recv(500);
    if (!g) break;
    ++datagrams;
    all += *g;
    if (g->back() == '\n') {
      EXPECT_LE(g->size(), 508u);
      break;
    }
    EXPECT_GE(g->size(), 508u);
    EXPECT_LT(g->size(), 508u + 60);
    all += '\n';
  }
  EXPECT_GT(datagrams, 3u);
  size_t n = 0;
  for (size_t p = all.find('\n'); p != std::string::npos; p = all.find('\n', p + 1)) ++n;
  EXPECT_EQ(n, 61u);
  EXPECT_EQ(all.rfind("12345 agents.qz_cstar_query.metrics_sent.count 60 c\n", 0), 0u);

  q->Close();
  EXPECT_EQ(done->Recv(), 1);
  t.join();
  EXPECT_TRUE(lines.Get().empty());
}

TEST(TextSender, NoCountPointWithoutNameAndRefusesAStream) {
  UdpReceiver rx;
  auto q = NewSampleQueue();
  std::thread t([&] { SendToAggregator(q, nullptr, rx.Address(), "", nullptr); });
  q->Send(MakeSample(kSec, 1, 0));
  EXPECT_EQ(rx.Recv().value_or("none"), "host.p0 0 g\n");
  q->Close();
  t.join();

  auto done = std::make_shared<DoneChan>(1);
  auto q2 = NewSampleQueue();
  q2->Send(MakeSample(kSec, 1));
  EXPECT_THROW(
      {
        try {
          SendToAggregator(q2, done, "/tmp/qz-no-aggregator.sock", "x", nullptr);
        } catch (const core::Fault& f) {
          EXPECT_EQ(f.Text(), "plain over unix socket not yet supported");
          throw;
        }
      },
      core::Fault);
  EXPECT_EQ(q2->Size(), 1u);  // nothing was read
  EXPECT_EQ(done->TryRecv().status, core::RecvStatus::kEmpty);  // no done value after a fault
}

// What a send to the broadcast address without SO_BROADCAST gives on this host: EACCES where a
// route exists, ENETUNREACH in a namespace with only lo. "" when such a send goes through.
std::string BroadcastSendError() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + os::ErrnoText(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9);
  sa.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  std::string out;
  if (::sendto(fd, "x", 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    out = "write udp: " + os::ErrnoText(errno);
  }
  ::close(fd);
  return out;
}

TEST(TextSender, FailedLastDatagramLoggedOncePerMinute) {
  // A UDP client to a port nobody uses can still fail: use an address whose sends are refused.
  const std::string refused = BroadcastSendError();
  ASSERT_NE(refused, "") << "a broadcast send went through";
  core::FakeClock clock;
  Env env;
  env.clock = &clock;
  Lines lines;
  SenderLogger log = lines.Logger();
  auto q = NewSampleQueue();
  // Sending to the broadcast address without SO_BROADCAST fails every time.
  std::thread t([&] { SendToAggregator(q, nullptr, "255.255.255.255:9", "n", &log, env); });
  q->Send(MakeSample(kSec, 1));
  q->Send(MakeSample(kSec, 1));
  while (q->Size() > 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  clock.Advance(61s);
  q->Send(MakeSample(kSec, 1));
  q->Close();
  t.join();
  EXPECT_EQ(lines.CountPrefix("error sending message to aggregator: " + refused), 2);
}

class SenderDeathTest : public ::testing::Test {};

TEST_F(SenderDeathTest, NoClientEndsTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto q = NewSampleQueue();
  EXPECT_EXIT(SendBinaryToAggregator(q, nullptr, "127.0.0.1", "n", &RawLineLogger()), ::testing::ExitedWithCode(1),
              "unable to create client for 127.0.0.1 : address 127.0.0.1: missing port in address");
  try {
    SendToAggregator(q, nullptr, "127.0.0.1", "n", nullptr);
    ADD_FAILURE() << "no fault";
  } catch (const core::Fault& f) {
    EXPECT_EQ(f.Text(), "unable to create client");
  }
}

TEST(StreamSender, PacketsToAUnixAggregator) {
  testutil::TempDir dir;
  std::string path = dir / "agg.sock";
  testutil::Subprocess peer({"/usr/bin/python3", testing::AggrListenScript(), "unix", path});
  ASSERT_TRUE(peer.WaitFor("ready"));
  auto q = NewSampleQueue();
  auto done = std::make_shared<DoneChan>(0);
  Lines lines;
  SenderLogger log = lines.Logger();
  std::thread t([&] { SendBinaryToAggregator(q, done, path, "qz-cstar-query", &log); });
  Sample s = MakeSample(kSec, 2, 42);
  s.Add(std::string(300, 'n'), 1, SpecimenGauge);  // skipped alone
  q->Send(s);
  q->Send(MakeSample(kSec + 1, 400, 42, "host.a.rather.long.metric.name."));  // over one 7735-byte packet
  ASSERT_TRUE(peer.WaitFor("conn 1"));
  // The long name is skipped alone: the packet before it ends there, the count point follows.
  ASSERT_TRUE(peer.WaitFor("packet 50 2 42 1700000000"));
  EXPECT_EQ(peer.ReadLine().value_or(""), "obs host.p0 0.0 g");
  EXPECT_EQ(peer.ReadLine().value_or(""), "obs host.p1 1.0 g");
  EXPECT_EQ(peer.ReadLine().value_or(""), "packet 66 1 42 1700000000");
  EXPECT_EQ(peer.ReadLine().value_or(""), "obs agents.qz_cstar_query.metrics_sent.count 3.0 c");
  std::vector<std::string> seen;
  size_t packets = 0, obs = 0;
  while (obs < 401) {
    auto l = peer.ReadLine(3s);
    ASSERT_TRUE(l) << obs;
    if (l->rfind("packet ", 0) == 0) {
      ++packets;
      EXPECT_LE(std::stoul(l->substr(7)), 7735u);
    }
    if (l->rfind("obs ", 0) == 0) ++obs;
  }
  EXPECT_GE(packets, 2u);
  q->Close();
  EXPECT_EQ(done->Recv(), 1);
  t.join();
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"encodeObservationsBinbuf returned 0"});
}

TEST(StreamSender, AggregatorDownLogsOncePerMinuteAndRecovers) {
  testutil::TempDir dir;
  std::string path = dir / "agg.sock";
  core::FakeClock clock;
  Env env;
  env.clock = &clock;
  Lines lines;
  SenderLogger log = lines.Logger();
  auto q = NewSampleQueue();
  std::thread t([&] { SendBinaryToAggregator(q, nullptr, path, "n", &log, env); });
  auto drain = [&] {
    while (q->Size() > 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  };
  for (int i = 0; i < 5; ++i) q->Send(MakeSample(kSec, 1));
  drain();
  clock.Advance(30s);
  q->Send(MakeSample(kSec, 1));
  drain();
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"error sending packet (2 obs 70 bytes) to aggregator: sent 0 bytes- "
                                                  "UnixClient.Write: cannot connect"});
  clock.Advance(31s);
  q->Send(MakeSample(kSec, 1));
  drain();
  EXPECT_EQ(lines.Get().size(), 2u);

  testutil::Subprocess peer({"/usr/bin/python3", testing::AggrListenScript(), "unix", path});
  ASSERT_TRUE(peer.WaitFor("ready"));
  q->Send(MakeSample(kSec + 5, 1, 9));
  EXPECT_TRUE(peer.WaitFor("packet 70 2 9 1700000005", false, nullptr, 5s));
  q->Close();
  t.join();
}

TEST(StreamSender, StalledReaderDoesNotStallTheQueue) {
  testutil::TempDir dir;
  std::string path = dir / "agg.sock";
  testutil::Subprocess peer({"/usr/bin/python3", testing::AggrListenScript(), "unix", path, "--stall"});
  ASSERT_TRUE(peer.WaitFor("ready"));
  Lines lines;
  SenderLogger log = lines.Logger();
  auto q = NewSampleQueue();
  auto done = std::make_shared<DoneChan>(1);
  std::thread t([&] { SendBinaryToAggregator(q, done, path, "n", &log); });
  // Far more than the socket buffers hold.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) q->Send(MakeSample(kSec, 600, 1, "host.filler.metric.name.to.fill.buffers."));
  q->Close();
  EXPECT_EQ(done->RecvFor(20s).status, core::RecvStatus::kItem);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  ASSERT_GE(lines.Get().size(), 1u);
  EXPECT_NE(lines.Get()[0].find("to aggregator: sent"), std::string::npos);
  EXPECT_NE(lines.Get()[0].find("write: i/o timeout"), std::string::npos) << lines.Get()[0];
}

// Packet mode on a fake clock: the test moves the clock and ticks the timer.
class PacketMode : public ::testing::Test {
 protected:
  void Start(int64_t ms) {
    clock.SetWall(aggregator::At(kSec, ms));
    env.clock = &clock;
    env.sleep = [this](core::Duration d) { firstSleep = d; };
    env.new_timer = [this](core::Duration period) {
      EXPECT_EQ(period, 29ms);
      auto t = std::make_unique<testing::ManualTimer>();
      timerStopped = t->stopped;
      timer = t.get();
      return t;
    };
    env.random = &random;
    sender = std::thread([this] { SendBinaryToAggregator(q, done, rx.Address(), "n", &log, env); });
    while (timer.load() == nullptr) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    q->Close();
    if (sender.joinable()) sender.join();
  }
  void At(int64_t ms) { clock.SetWall(aggregator::At(kSec, ms)); }
  // Puts a sample and waits until the sender took it.
  void Put(Sample s) {
    q->Send(std::move(s));
    while (q->Size() > 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
  }
  void Tick() {
    timer.load()->Tick();
    std::this_thread::sleep_for(10ms);
  }
  // Hosts of the packets received now, in order.
  std::vector<uint64_t> Received(int waitMs = 200) {
    std::vector<uint64_t> hosts;
    while (auto d = rx.Recv(waitMs)) {
      hosts.push_back(testing::DecodePacket(*d).host);
      waitMs = 50;
    }
    return hosts;
  }

  UdpReceiver rx;
  core::FakeClock clock;
  core::SeededRandom random{1};
  Env env;
  std::atomic<testing::ManualTimer*> timer{nullptr};  // owned by the sender while it runs
  std::shared_ptr<std::atomic<bool>> timerStopped;
  std::optional<core::Duration> firstSleep;
  std::shared_ptr<SampleChan> q = NewSampleQueue();
  std::shared_ptr<DoneChan> done = std::make_shared<DoneChan>(1);
  Lines lines;
  SenderLogger log = lines.Logger();
  std::thread sender;
};

TEST_F(PacketMode, StartsAfterARandomPauseBelow29ms) {
  Start(0);
  ASSERT_TRUE(firstSleep);
  EXPECT_GE(*firstSleep, 0ns);
  EXPECT_LT(*firstSleep, 29ms);
}

TEST_F(PacketMode, PastSecondsGoAtOnceCurrentOnesAreHeldAndPaced) {
  Start(100);
  for (uint64_t h = 1; h <= 10; ++h) Put(MakeSample(kSec, 2, h));  // 3 observations each
  Put(MakeSample(kSec - 1, 1, 99));  // the previous second: at once
  EXPECT_EQ(Received(), std::vector<uint64_t>{99});
  At(120);
  Tick();  // elapsed 91 ms: target 12, capped at 6 observations: two samples
  EXPECT_EQ(Received(), (std::vector<uint64_t>{1, 2}));
  At(300);
  Tick();  // elapsed 271 ms: target 37 - 6, capped at 6 more
  EXPECT_EQ(Received(), (std::vector<uint64_t>{3, 4}));
  At(20);
  Tick();  // within the first 29 ms of a second: nothing
  EXPECT_EQ(Received(100), std::vector<uint64_t>{});
  At(730);
  Tick();  // after 725 ms: everything left
  EXPECT_EQ(Received(), (std::vector<uint64_t>{5, 6, 7, 8, 9, 10}));
  At(740);
  Tick();
  EXPECT_EQ(Received(100), std::vector<uint64_t>{});
}

TEST_F(PacketMode, ALateSampleReleasesTheHeldOnesFirst) {
  Start(100);
  Put(MakeSample(kSec, 1, 1));
  Put(MakeSample(kSec, 1, 2));
  EXPECT_EQ(Received(100), std::vector<uint64_t>{});
  At(800);
  Put(MakeSample(kSec, 1, 3));
  EXPECT_EQ(Received(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(PacketMode, ClosingTheQueueSendsWhatIsHeld) {
  Start(100);
  Put(MakeSample(kSec, 1, 1));
  Put(MakeSample(kSec, 70, 2));  // two datagrams
  EXPECT_EQ(Received(100), std::vector<uint64_t>{});
  q->Close();
  sender.join();
  auto hosts = Received();
  ASSERT_GE(hosts.size(), 3u);  // the big sample needs several datagrams
  EXPECT_EQ(hosts[0], 1u);
  for (size_t i = 1; i < hosts.size(); ++i) EXPECT_EQ(hosts[i], 2u);
  EXPECT_EQ(done->TryRecv().item, std::optional<int>(1));
  EXPECT_TRUE(*timerStopped);
}

TEST(SampleQueue, FullAt400SamplesOrAMillionPoints) {
  auto q = NewSampleQueue();
  for (int i = 0; i < 400; ++i) ASSERT_EQ(q->TrySend(MakeSample(kSec, 1)), core::SendStatus::kSent);
  EXPECT_EQ(q->TrySend(MakeSample(kSec, 1)), core::SendStatus::kFull);

  auto big = NewSampleQueue();
  Sample s = MakeSample(kSec, 400'000);
  ASSERT_EQ(big->TrySend(s), core::SendStatus::kSent);
  ASSERT_EQ(big->TrySend(s), core::SendStatus::kSent);
  ASSERT_EQ(big->TrySend(s), core::SendStatus::kSent);  // 1.2 M: accepted while below the limit
  EXPECT_EQ(big->TrySend(MakeSample(kSec, 1)), core::SendStatus::kFull);
  // A waiting put goes on once a reader made room.
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    (void)big->Recv();
  });
  EXPECT_TRUE(big->SendFor(MakeSample(kSec, 1), 5s));
  reader.join();
  EXPECT_EQ(big->Size(), 3u);
}

}  // namespace
}  // namespace qz::aggregator
