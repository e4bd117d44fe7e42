// A live sniffer on the loopback device watching a real TCP exchange (needs root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "capture/sniffer.h"
#include "testkit.h"

namespace qz::sniffertest {
namespace {

using namespace std::chrono_literals;

int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return -1;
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

TEST(LiveSnifferTest, LoopbackExchangeReachesTheHandler) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  uint16_t port = 0;
  int lfd = Listen(&port);
  ASSERT_GE(lfd, 0);
  sniffer::Netdevice dev;
  dev.Name = "lo";
  dev.IsLoopback = true;
  dev.Binds = {sniffer::TcpAddr{{127, 0, 0, 1}, port}};
  auto msgs = std::make_shared<Messages>();
  auto s = sniffer::TcpConnectionSniffer::NewTcpConnectionSniffer(
      dev, 2 << 20, 65535, 10, false, 0, 0, true, 0, nullptr,
      [msgs] { return std::make_unique<FramingHandler>(msgs); });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto sn = s.value();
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

}  // namespace
}  // namespace qz::sniffertest
