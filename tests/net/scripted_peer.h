// A loopback TCP peer that runs a handler on each accepted connection (in its own thread), for
// what no real server does: bad versions, every reply code, short replies, silence.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qz::xnet::testing {

class ScriptedPeer {
 public:
  // The handler gets the accepted socket; the peer closes it afterwards.
  using Handler = std::function<void(int fd)>;

  explicit ScriptedPeer(Handler h, int backlog = 16) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, backlog);
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    if (handler_) accept_ = std::thread([this] { Loop(); });
  }
  ~ScriptedPeer() {
    Join();
    close(fd_);
  }
  // Accepts what is queued, stops accepting, and waits for every handler.
  void Join() {
    if (accept_.joinable()) {
      drain_ = true;
      accept_.join();
    }
    for (auto& t : conns_)
      if (t.joinable()) t.join();
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reads exactly n bytes (less at end of stream or after 5 s).
  static std::string ReadN(int fd, size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[512];
      ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // A peer that went away is no fault (no SIGPIPE).
  static void Send(int fd, const std::string& b) { (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  // Waits until the client closes (or 5 s).
  static void WaitClose(int fd) {
    for (int i = 0; i < 100; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char c;
        if (read(fd, &c, 1) <= 0) return;
      }
    }
  }

 private:
  void Loop() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        if (drain_) return;
        continue;
      }
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        handler_(c);
        close(c);
      });
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> drain_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

}  // namespace qz::xnet::testing
