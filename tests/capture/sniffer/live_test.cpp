// A live sniffer on the loopback device watching a real TCP exchange (needs root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "capture/sniffer.h"
#include "core/kit/workers.h"
#include "testkit.h"

namespace qz::sniffertest {
namespace {

using namespace std::chrono_literals;

int Listen(uint16_t* port, int backlog = 4) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) return -1;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

bool SendAll(int fd, const std::string& s) { return send(fd, s.data(), s.size(), 0) == ssize_t(s.size()); }
// Up to n bytes, or what came within 10 s.
std::string RecvN(int fd, size_t n) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[256];
  while (out.size() < n) {
    ssize_t k = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, size_t(k));
  }
  return out;
}

// A sniffer on lo for the server at 127.0.0.1:port whose handlers put whole messages in msgs.
sniffer::TcpConnectionSniffer::Ptr LiveSniffer(uint16_t port, int bufLen, const std::shared_ptr<Messages>& msgs) {
  sniffer::Netdevice dev;
  dev.Name = "lo";
  dev.IsLoopback = true;
  dev.Binds = {sniffer::TcpAddr{{127, 0, 0, 1}, port}};
  auto s = sniffer::TcpConnectionSniffer::NewTcpConnectionSniffer(
      dev, bufLen, 65535, 10, false, 0, 0, true, 0, nullptr,
      [msgs] { return std::make_unique<FramingHandler>(msgs); });
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? s.value() : nullptr;
}

TEST(LiveSnifferTest, LoopbackExchangeReachesTheHandler) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  uint16_t port = 0;
  int lfd = Listen(&port);
  ASSERT_GE(lfd, 0);
  auto msgs = std::make_shared<Messages>();
  auto sn = LiveSniffer(port, 2 << 20, msgs);
  ASSERT_TRUE(sn);
  auto ev = std::make_shared<sniffer::ConnectionEventChan>(64);
  sn->ConnectionEvent = ev;
  std::thread run([sn] { EXPECT_TRUE(sn->Run(100).ok()); });
  for (int i = 0; i < 5000 && !sn->GetPacketStats().ok(); ++i) std::this_thread::sleep_for(1ms);

  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int srv = accept(lfd, nullptr, nullptr);
  ASSERT_GE(srv, 0);
  ASSERT_TRUE(SendAll(c, Msg("hello server")));
  EXPECT_EQ(RecvN(srv, 13), Msg("hello server"));
  ASSERT_TRUE(SendAll(srv, Msg("hello client")));
  EXPECT_EQ(RecvN(c, 13), Msg("hello client"));
  close(c);
  close(srv);
  close(lfd);

  bool seen = false;
  for (int i = 0; i < 5000 && !seen; ++i) {
    {
      std::lock_guard<std::mutex> g(msgs->m);
      seen = !msgs->request.empty() && !msgs->response.empty();
    }
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  // Give the FIN a moment to pass, then stop the capture.
  std::this_thread::sleep_for(50ms);
  sniffer::nukeAllSniffers();
  run.join();
  std::lock_guard<std::mutex> g(msgs->m);
  EXPECT_EQ(msgs->request, (std::vector<std::string>{"hello server"}));
  EXPECT_EQ(msgs->response, (std::vector<std::string>{"hello client"}));
  std::string events = DrainEvents(*ev);
  EXPECT_EQ(events.rfind("1", 0), 0u) << events;  // opened by the client's SYN
  EXPECT_NE(events.find("4"), std::string::npos) << events;
}


TEST(LiveSnifferTest, ThousandsOfAsyncConnectionsAreAllCountedOnAFewThreads) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  constexpr int kConns = 3000, kRounds = 4;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < rlim_t(2 * kConns + 200)) {
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 2 * kConns + 200);
    lim.rlim_max = std::max(lim.rlim_max, lim.rlim_cur);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) GTEST_SKIP() << "cannot open " << 2 * kConns << " sockets";
  }
  int one = 1;
  uint16_t port = 0;
  int lfd = Listen(&port, 4096);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  auto msgs = std::make_shared<Messages>();
  auto sn = LiveSniffer(port, 64 << 20, msgs);
  ASSERT_TRUE(sn);
  sn->syncMode = sniffer::CapSyncModeAsync;
  const int base = ProcessThreads();
  std::thread run([sn] { EXPECT_TRUE(sn->Run(kConns + 100).ok()); });
  struct Stop {
    std::thread& run;
    ~Stop() {
      sniffer::nukeAllSniffers();
      if (run.joinable()) run.join();
    }
  } stop{run};
  for (int i = 0; i < 5000 && !sn->GetPacketStats().ok(); ++i) std::this_thread::sleep_for(1ms);

  // Every read waits at most 10 s.
  timeval tv{10, 0};
  std::vector<int> clients, servers;
  auto closeAll = [&] {
    for (int fd : clients) close(fd);
    for (int fd : servers) close(fd);
    clients.clear();
    servers.clear();
  };
  struct CloseAll {
    std::function<void()> f;
    ~CloseAll() { f(); }
  } closer{closeAll};
  for (int i = 0; i < kConns; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    clients.push_back(c);
    int srv = accept(lfd, nullptr, nullptr);
    ASSERT_GE(srv, 0);
    setsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    servers.push_back(srv);
  }
  // Each round: every client sends one query, every server answers it, every client reads it.
  int threadsMax = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kConns; ++i) ASSERT_TRUE(SendAll(clients[size_t(i)], Msg("q" + std::to_string(r))));
    for (int i = 0; i < kConns; ++i) {
      ASSERT_EQ(RecvN(servers[size_t(i)], 3), Msg("q" + std::to_string(r))) << i;
      ASSERT_TRUE(SendAll(servers[size_t(i)], Msg("a" + std::to_string(r))));
    }
    for (int i = 0; i < kConns; ++i) ASSERT_EQ(RecvN(clients[size_t(i)], 3), Msg("a" + std::to_string(r))) << i;
    threadsMax = std::max(threadsMax, ProcessThreads());
  }
  closeAll();
  close(lfd);

  const size_t want = size_t(kConns) * kRounds;
  auto counted = [&] {
    std::lock_guard<std::mutex> g(msgs->m);
    return std::make_pair(msgs->request.size(), msgs->response.size());
  };
  for (int i = 0; i < 30000 && counted() != std::make_pair(want, want); ++i) std::this_thread::sleep_for(1ms);
  auto st = sn->GetPacketStats();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value().Dropped, 0u);
  EXPECT_EQ(counted(), std::make_pair(want, want));
  // The capture's thread and the pool's (a worker per usable CPU and the timer thread), and two
  // for threads that come and go outside the capture (a sanitizer's runtime thread, say): far
  // below the thread per connection this bounds out.
  EXPECT_LE(threadsMax, base + 1 + int(core::UsableCpus()) + 1 + 2) << "threads before " << base;
}

}  // namespace
}  // namespace qz::sniffertest
