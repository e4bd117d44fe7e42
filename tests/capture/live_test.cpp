// Live capture on the loopback device (needs root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "capture/filter.h"
#include "capture/generator.h"
#include "capture/handoff.h"

namespace qz::sniffer {
namespace {

class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads the choice back in network order.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// One short connection on which the client sends `req`.
void Exchange(uint16_t port, const std::string& req) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  (void)!write(c, req.data(), req.size());
  close(c);
}

// Polls up to 500 times with 10 ms between, so for about 5 seconds. The extra call after the last
// sleep counts a condition that became true during it.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(LiveCapture, LoopbackOpenFilterLoopAndBreak) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  int pins = 0, releases = 0;
  // Calling the pin must hand back its own release function. One call of each after the open shows
  // that the namespace is held for the open and let go before the handle is returned.
  NetNamespacePin pin = [&] {
    pins++;
    return [&] { releases++; };
  };
  core::Result<std::shared_ptr<pcap::Pcap>> h = customPcapOpenLive("lo", 2 << 20, 65535, false, 0, pin);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(pins, 1);
  EXPECT_EQ(releases, 1);
  EXPECT_EQ((*h)->Timeout, 10);  // raised to the minimum
  EXPECT_EQ((*h)->Snaplen, 65535);

  Listener server;
  Listener other;
  LibpcapTcpPacketGenerator src(*h);
  const std::vector<TcpAddr> binds = {TcpAddr{{127, 0, 0, 1}, server.port()}};
  ASSERT_TRUE(InstallFilter(src, "lo", DeviceFilter(src, "lo", binds, 0, 0, 0)).ok());
  ASSERT_EQ((*h)->Filters.size(), 1u);

  std::mutex mu;
  std::vector<std::string> payloads;
  std::atomic<bool> running{true};
  std::thread loop([&] {
    src.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
      EXPECT_TRUE(p.Dest == server.port() || p.Source == server.port());
      // Handshake, acknowledgement and closing segments carry no bytes and are left out. The
      // payload is copied because the record is reused for the next packet.
      if (!p.Payload.empty()) {
        std::lock_guard<std::mutex> g(mu);
        payloads.emplace_back(p.Payload.begin(), p.Payload.end());
      }
      return false;
    });
    running = false;
  });

  // Traffic to another port must not pass the filter; then the watched exchange.
  Exchange(other.port(), "ignored");
  // Sent second, so an unfiltered first request would already be ahead of this one in the list
  // compared below.
  Exchange(server.port(), "hello-cassandra");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(mu);
    return !payloads.empty();
  }));
  src.BreakLoop();
  ASSERT_TRUE(WaitFor([&] { return !running.load(); })) << "BreakLoop did not end the loop";
  loop.join();
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(payloads, (std::vector<std::string>{"hello-cassandra"}));
  }
  core::Result<stat::Stat> s = src.GetStats();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_GE(s->Captured, 3u);  // at least the handshake and the payload
  EXPECT_GT(s->Received, 0u);
  EXPECT_TRUE(s->DecodeErr.empty());
  src.Close();
  src.BreakLoop();  // after Close: harmless
}

TEST(LiveCapture, CallbackAskingToStopEndsALiveLoop) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  core::Result<std::shared_ptr<pcap::Pcap>> h = customPcapOpenLive("lo", 2 << 20, 65535, false, 10);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  Listener server;
  LibpcapTcpPacketGenerator src(*h);
  ASSERT_TRUE(InstallFilter(src, "lo", BuildFilter({TcpAddr{{127, 0, 0, 1}, server.port()}}, 0)).ok());
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::thread loop([&] {
    // The first packet already asks to stop. The final count of 1 shows that the loop delivers
    // nothing more after that, even if further packets were read along with it.
    src.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls >= 1; });
    done = true;
  });
  // Keep making traffic until the loop has seen a packet (it may start after the first).
  for (int i = 0; i < 50 && !done; i++) {
    Exchange(server.port(), "x");
    WaitFor([&] { return done.load() || calls > 0; });
  }
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  loop.join();
  EXPECT_EQ(calls.load(), 1);
}

// A live loop delivers what one read of the capture brought as a batch: the decoders' sends
// are put off while it lasts and are all out before the loop waits for more packets, and when
// it is broken.
TEST(LiveCapture, SendsOfOneReadGoOutBeforeTheLoopWaits) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  core::Result<std::shared_ptr<pcap::Pcap>> h = customPcapOpenLive("lo", 2 << 20, 65535, false, 10);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  Listener server;
  LibpcapTcpPacketGenerator src(*h);
  ASSERT_TRUE(InstallFilter(src, "lo", BuildFilter({TcpAddr{{127, 0, 0, 1}, server.port()}}, 0)).ok());
  auto ch = std::make_shared<core::Chan<int>>(100000);
  std::atomic<int> seen{0}, deferred{0};
  // Starts at 1, so the check for 0 passes just when the thread has stored its own value. It needs
  // no atomic since it is read after join.
  size_t heldAtEnd = 1;
  std::thread loop([&] {
    DeferredSends<int> sends;
    src.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) {
      if (SendsDeferred()) ++deferred;
      // Numbers the packets 0, 1, 2 and so on, which lets the drain at the end prove that putting
      // sends off keeps their order.
      std::vector<int> v{seen++};
      sends.Send(ch, v);
      return false;
    });
    heldAtEnd = sends.Held();
  });
  for (int i = 0; i < 3; i++) Exchange(server.port(), "payload-" + std::to_string(i));  // within the backlog
  // Each connection's packets come by; once the traffic stops every send is out.
  ASSERT_TRUE(WaitFor([&] { return seen.load() >= 3 * 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ch->Size(), size_t(seen.load()));
  EXPECT_EQ(deferred.load(), seen.load());
  src.BreakLoop();
  loop.join();
  EXPECT_EQ(heldAtEnd, 0u);
  EXPECT_EQ(ch->Size(), size_t(seen.load()));
  std::vector<int> got;
  // Closed before draining, so Recv gives the queued values and then an empty result instead of
  // waiting for more.
  ch->Close();
  while (auto v = ch->Recv()) got.push_back(*v);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int(i));
}

TEST(LiveCapture, OpenFailureIsTheStepError) {
  core::Result<std::shared_ptr<pcap::Pcap>> h = customPcapOpenLive("qz-no-such-device0", 1 << 20, 65535, false, 10);
  ASSERT_FALSE(h.ok());
  // Two codes are accepted because this test also runs without root, where the failing step may
  // differ.
  EXPECT_TRUE(h.error().Text() == "(errnum=-5)" || h.error().Text() == "(errnum=-8)") << h.error().Text();
  // The device exists here, so it is the size that is refused.
  core::Result<std::shared_ptr<pcap::Pcap>> neg = customPcapOpenLive("lo", -1, 65535, false, 10);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Text(), "negative buffer size");
}

}  // namespace
}  // namespace qz::sniffer
