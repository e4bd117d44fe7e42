// A live sniffer on the loopback device watching real TCP exchanges (needs root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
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

// A live sniffer's Run on a thread of its own and pairs of connected sockets to the server at
// 127.0.0.1:port (TCP_NODELAY, every read waits at most 10 s). The sockets close first, then the
// capture stops.
struct LiveRun {
  std::thread run;
  std::vector<int> clients, servers;
  LiveRun(const sniffer::TcpConnectionSniffer::Ptr& sn, int maxConns) {
    run = std::thread([sn, maxConns] { EXPECT_TRUE(sn->Run(maxConns).ok()); });
    for (int i = 0; i < 5000 && !sn->GetPacketStats().ok(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~LiveRun() {
    CloseAll();
    sniffer::nukeAllSniffers();
    if (run.joinable()) run.join();
  }
  // n more pairs through the listening socket lfd; false when one could not be made.
  bool Connect(int lfd, uint16_t port, int n) {
    timeval tv{10, 0};
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int i = 0; i < n; ++i) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      if (c < 0) return false;
      clients.push_back(c);
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      int srv = accept(lfd, nullptr, nullptr);
      if (srv < 0) return false;
      servers.push_back(srv);
      setsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return true;
  }
  void CloseAll() {
    for (int fd : clients) close(fd);
    for (int fd : servers) close(fd);
    clients.clear();
    servers.clear();
  }
};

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
  uint16_t port = 0;
  int lfd = Listen(&port, 4096);
  ASSERT_GE(lfd, 0);
  auto msgs = std::make_shared<Messages>();
  auto sn = LiveSniffer(port, 64 << 20, msgs);
  ASSERT_TRUE(sn);
  sn->syncMode = sniffer::CapSyncModeAsync;
  const int base = ProcessThreads();
  LiveRun live(sn, kConns + 100);
  ASSERT_TRUE(live.Connect(lfd, port, kConns));
  std::vector<int>&clients = live.clients, &servers = live.servers;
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
  live.CloseAll();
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

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Brings lo up in this thread's network namespace.
bool LoopbackUp() {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  if (u < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(u, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(u, SIOCSIFFLAGS, &ifr) == 0;
  close(u);
  return ok;
}

struct FloodOutcome {
  std::string skip;  // why it could not run
  size_t queries = 0, queriesCounted = 0, answersCounted = 0, floodFrames = 0, floodCounted = 0;
  uint64_t kernelDrops = 0;
};

// One connection sends tiny frames back to back (one send each, kRate a second) while kConns
// others query; everything captured by a sniffer in `mode` on the loopback of a network
// namespace of this thread's own, as the agent captures (its default capture buffer of 8 MiB).
// Every connection first sends a message in two packets 20 ms apart, which moves it to its
// decoding task in auto mode.
void FloodBesideQueries(sniffer::CapSyncMode mode, FloodOutcome& out) {
  const int kConns = kSanitized ? 60 : 300, kRounds = 15;
  const int kRate = kSanitized ? 10000 : 100000;
  constexpr auto kRoundGap = 150ms;
  if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
    out.skip = std::string("no network namespace of its own: ") + std::strerror(errno);
    return;
  }
  uint16_t port = 0;
  int lfd = Listen(&port, 1024);
  ASSERT_GE(lfd, 0);
  auto msgs = std::make_shared<Messages>();
  auto sn = LiveSniffer(port, 8 << 20, msgs);
  ASSERT_TRUE(sn);
  core::WorkerPool pool(1);  // the agent's default num-procs of 1 gives its pool one worker
  sn->syncMode = mode;
  sn->pool = &pool;
  LiveRun live(sn, kConns + 100);
  const bool connected = live.Connect(lfd, port, kConns + 1);  // the flood's pair last
  close(lfd);
  ASSERT_TRUE(connected);
  std::vector<int>&clients = live.clients, &servers = live.servers;
  const std::string split = Msg("split");
  for (int c : clients) ASSERT_TRUE(SendAll(c, split.substr(0, 3)));
  std::this_thread::sleep_for(20ms);
  for (int c : clients) ASSERT_TRUE(SendAll(c, split.substr(3)));
  for (int s : servers) ASSERT_EQ(RecvN(s, split.size()), split);

  // The flood: paced per millisecond; its server reads and drops.
  std::atomic<bool> flooding{true};
  std::atomic<size_t> frames{0};
  const int fc = clients.back(), fs = servers.back();
  std::thread floodReader([fs] {
    char buf[1 << 16];
    while (recv(fs, buf, sizeof buf, 0) > 0) {
    }
  });
  std::thread flood([&] {
    const std::string f = Msg("f1234567");  // 9 bytes
    const auto t0 = std::chrono::steady_clock::now();
    size_t n = 0;
    while (flooding.load()) {
      const auto due = size_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * kRate);
      for (; n < due && flooding.load(); ++n) {
        if (!SendAll(fc, f)) break;
      }
      std::this_thread::sleep_for(200us);
    }
    frames = n;
  });
  struct EndFlood {
    std::atomic<bool>& flooding;
    std::thread &sender, &reader;
    int fc;
    ~EndFlood() {
      flooding = false;
      if (sender.joinable()) sender.join();
      shutdown(fc, SHUT_WR);  // the reader sees the end
      if (reader.joinable()) reader.join();
    }
  } endFlood{flooding, flood, floodReader, fc};

  // The queries: every round each client sends one, its server answers, the client reads it.
  std::this_thread::sleep_for(200ms);
  for (int r = 0; r < kRounds; ++r) {
    const auto next = std::chrono::steady_clock::now() + kRoundGap;
    const std::string q = Msg("q" + std::to_string(r)), ans = Msg("a" + std::to_string(r));
    for (int i = 0; i < kConns; ++i) ASSERT_TRUE(SendAll(clients[size_t(i)], q));
    for (int i = 0; i < kConns; ++i) {
      ASSERT_EQ(RecvN(servers[size_t(i)], q.size()), q) << i;
      ASSERT_TRUE(SendAll(servers[size_t(i)], ans));
    }
    for (int i = 0; i < kConns; ++i) ASSERT_EQ(RecvN(clients[size_t(i)], ans.size()), ans) << i;
    std::this_thread::sleep_until(next);
  }
  flooding = false;
  flood.join();
  out.queries = size_t(kConns) * kRounds;
  out.floodFrames = frames.load();

  auto count = [&] {
    std::lock_guard<std::mutex> g(msgs->m);
    size_t q = 0, ans = 0, f = 0;
    for (const std::string& m : msgs->request) {
      q += m[0] == 'q';
      f += m[0] == 'f';
    }
    for (const std::string& m : msgs->response) ans += m[0] == 'a';
    out.queriesCounted = q;
    out.answersCounted = ans;
    out.floodCounted = f;
  };
  for (int i = 0; i < 10000; ++i) {
    count();
    if (out.queriesCounted >= out.queries && out.answersCounted >= out.queries &&
        out.floodCounted >= out.floodFrames) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  auto st = sn->GetPacketStats();
  ASSERT_TRUE(st.ok());
  out.kernelDrops = st.value().Dropped;
}

TEST(LiveSnifferTest, OneFloodingConnectionLosesNoQueryOfTheOthersOnThePool) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  for (auto mode : {sniffer::CapSyncModeAsync, sniffer::CapSyncModeAuto}) {
    SCOPED_TRACE(mode == sniffer::CapSyncModeAsync ? "async" : "auto");
    FloodOutcome o;
    // A thread of its own: the namespace it makes is its alone.
    std::thread t([&] { FloodBesideQueries(mode, o); });
    t.join();
    if (!o.skip.empty()) GTEST_SKIP() << o.skip;
    ASSERT_GT(o.queries, 0u);
    std::printf("  %s: queries %zu counted %zu answers %zu, flood frames %zu counted %zu, kernel drops %llu\n",
                mode == sniffer::CapSyncModeAsync ? "async" : "auto", o.queries, o.queriesCounted,
                o.answersCounted, o.floodFrames, o.floodCounted, static_cast<unsigned long long>(o.kernelDrops));
    EXPECT_EQ(o.kernelDrops, 0u);
    EXPECT_EQ(o.queriesCounted, o.queries);
    EXPECT_EQ(o.answersCounted, o.queries);
    EXPECT_EQ(o.floodCounted, o.floodFrames);
  }
}

}  // namespace
}  // namespace qz::sniffertest
