// Test peers of the aggregator link: a UDP receiver in the test, the stand-in aggregator
// (tools/aggr_listen.py), a timer the test ticks by hand and a logger that keeps its lines.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/subprocess.h"
#include "core/polytick/polytick.h"
#include "metrics/aggregator/sender.h"

namespace qz::aggregator::testing {

// A UDP socket on 127.0.0.1 and an ephemeral port.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpReceiver() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  // The next datagram, or none within the time.
  std::optional<std::string> Recv(int timeoutMs = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One decoded binary packet.
struct Packet {
  size_t len = 0, count = 0;
  uint64_t host = 0;
  uint32_t ts = 0;
  std::vector<std::pair<std::string, double>> obs;
};
inline Packet DecodePacket(const std::string& d) {
  auto u = [&](size_t off, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(d[off + i]);
    return v;
  };
  Packet p;
  p.len = u(0, 2);
  p.count = u(2, 2);
  p.host = u(4, 8);
  p.ts = static_cast<uint32_t>(u(12, 4));
  size_t off = 16;
  for (size_t i = 0; i < p.count && off + 10 <= d.size(); ++i) {
    uint64_t bits = u(off, 8);
    double v;
    std::memcpy(&v, &bits, 8);
    size_t n = static_cast<unsigned char>(d[off + 9]);
    p.obs.emplace_back(d.substr(off + 10, n), v);
    off += 10 + n;
  }
  return p;
}

// One literal, joined at compile time (a run-time append trips GCC 12's -Warray-bounds).
inline std::string AggrListenScript() { return QZ_SOURCE_DIR "/tools/aggr_listen.py"; }

// A timer whose ticks the test sends.
class ManualTimer : public polytick::PeriodicTimer {
 public:
  polytick::TickChan& C() override { return ch_; }
  void Stop() override { *stopped = true; }
  void Tick() { ch_.Send(std::chrono::system_clock::now()); }
  // Outlives the timer.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

 private:
  polytick::TickChan ch_{1};
};

// Keeps every line; fatal lines throw so that a test survives them.
class Lines {
 public:
  SenderLogger Logger() {
    return SenderLogger{[this](const std::string& l) { Add(l); },
                        [this](const std::string& l) {
                          Add("FATAL " + l);
                          throw std::runtime_error(l);
                        }};
  }
  void Add(const std::string& l) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(l);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  int CountPrefix(const std::string& p) {
    int n = 0;
    for (auto& l : Get()) n += l.rfind(p, 0) == 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline Sample MakeSample(uint32_t ts, int points, uint64_t host = 7, const std::string& prefix = "host.p") {
  Sample s;
  s.Host = host;
  s.Timestamp = ts;
  for (int i = 0; i < points; ++i) s.Add(prefix + std::to_string(i), i, SpecimenGauge);
  return s;
}

}  // namespace qz::aggregator::testing
