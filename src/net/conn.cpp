/*
 * Gives a non-blocking TCP socket blocking reads and writes with deadlines: each call tries the
 * system call first and waits in PollFd only when the socket would block. A CancelSlot lets
 * another task end such a wait by shutting the socket down, with its mutex ordering attach, detach
 * and cancel. Errors carry their kind in their text.
 */
#include "net/conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "core/inet/inet.h"

namespace qz::xnet {

bool IsTimeout(const core::Error& e) {
  const std::string& t = e.Text();
  static const std::string suffix = kTimeoutText;
  // Compares only the ending, so context may be put in front of the time-out text, but anything
  // appended after it stops the match.
  return t.size() >= suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsUnexpectedEOF(const core::Error& e) { return e.Text() == kUnexpectedEOF; }

void CancelSlot::Attach(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  fd_ = fd;
  // A cancel that came before the socket existed still takes effect on whatever is attached later.
  if (cancelled_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void CancelSlot::Detach(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  // A late detach of an older descriptor must not drop the one attached since.
  if (fd_ == fd) fd_ = -1;
}

bool CancelSlot::Cancel() {
  std::lock_guard<std::mutex> g(mu_);
  if (cancelled_) return false;
  cancelled_ = true;
  // Shutdown wakes a blocked poll but leaves the descriptor number taken, so the owner can still
  // close it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  return true;
}

bool CancelSlot::Cancelled() const {
  std::lock_guard<std::mutex> g(mu_);
  return cancelled_;
}

std::string SockaddrText(const void* p, size_t len) {
  auto* sa = static_cast<const sockaddr*>(p);
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = static_cast<const sockaddr_in*>(p);
    return core::FormatIPv4(reinterpret_cast<const uint8_t*>(&in->sin_addr)) + ":" +
           std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = static_cast<const sockaddr_in6*>(p);
    auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    // An IPv4-mapped address prints as plain IPv4, from its last four bytes and without brackets.
    std::string ip = core::IsIPv4Mapped(b) ? core::FormatIPv4(b + 12) : "[" + core::FormatIPv6(b) + "]";
    return ip + ":" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

int PollFd(int fd, short events, Mono deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != kNoDeadline) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and report the time-out early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return 0;
      ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // A wait cut to INT_MAX milliseconds can end before the deadline, so go round again.
    if (r == 0 && deadline != kNoDeadline && std::chrono::steady_clock::now() < deadline) continue;
    return r;
  }
}

TcpConn::TcpConn(int fd) : fd_(fd) {}

TcpConn::~TcpConn() { (void)Close(); }

void TcpConn::RefreshAddrs() {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = SockaddrText(&ss, len);
  // getsockname has overwritten len with the size it used.
  len = sizeof(ss);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = SockaddrText(&ss, len);
}

core::Error TcpConn::OpError(const char* op, const std::string& detail) const {
  return core::Error(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + detail);
}

core::Result<size_t> TcpConn::Read(char* buf, size_t n) {
  if (fd_ < 0) return OpError("read", "use of closed network connection");
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("read", strerror(errno));
    // Readiness only leads back to recv, which then delivers the data, the end of stream or the
    // socket's error.
    int p = PollFd(fd_, POLLIN, rd_);
    if (p == 0) return OpError("read", kTimeoutText);
    if (p < 0) return OpError("read", strerror(errno));
  }
}

core::Result<size_t> TcpConn::Write(const char* buf, size_t n) {
  if (fd_ < 0) return OpError("write", "use of closed network connection");
  size_t done = 0;
  while (done < n) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t r = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      // Counted per send, so a Write that fails halfway still adds the bytes already accepted.
      sent_ += static_cast<uint64_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("write", strerror(errno));
    int p = PollFd(fd_, POLLOUT, wr_);
    if (p == 0) return OpError("write", kTimeoutText);
    if (p < 0) return OpError("write", strerror(errno));
  }
  return done;
}

core::Status TcpConn::Close() {
  if (fd_ < 0) return core::Error("close tcp " + local_ + "->" + remote_ + ": use of closed network connection");
  if (slot_) {
    // Must come before close: afterwards the number may belong to another socket, which a cancel
    // would then shut down.
    slot_->Detach(fd_);
    slot_.reset();
  }
  int fd = fd_;
  // Cleared even if close fails, so the number is not closed twice.
  fd_ = -1;
  if (::close(fd) != 0) return core::Error("close tcp " + local_ + "->" + remote_ + ": " + strerror(errno));
  return core::Ok();
}

void TcpConn::BindCancel(std::shared_ptr<CancelSlot> slot) {
  if (slot_) slot_->Detach(fd_);
  slot_ = std::move(slot);
  if (slot_) slot_->Attach(fd_);
}

bool TcpConn::IdleAlive() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r == 0) return true;
  // Readable at rest: end of stream, a reset, or bytes nobody asked for.
  return false;
}

}  // namespace qz::xnet
