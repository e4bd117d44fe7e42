// Byte-stream connections: the Conn interface, the TCP socket connection, and the cancel slot
// through which a timer task cuts a request's socket (connecting or connected).
//
// Every Conn is used by one task at a time (the HTTP layer reads and writes a connection from
// the request's own task). Cancel slots are the only cross-task path: they shutdown() the
// socket, the owner alone closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/kit/error.h"

namespace qz::xnet {

using Mono = std::chrono::steady_clock::time_point;
// No deadline.
inline constexpr Mono kNoDeadline{};

// Error texts ending in this are time-outs (as a network error that "reports a time-out").
inline constexpr const char* kTimeoutText = "i/o timeout";
bool IsTimeout(const core::Error& e);

// The stream ended without its proper close (a TLS close without close_notify).
inline constexpr const char* kUnexpectedEOF = "unexpected EOF";
bool IsUnexpectedEOF(const core::Error& e);

// The socket of one request, cut by CancelRequest from the timer task. The owner attaches
// the fd while it uses it and detaches it before closing it, so a shutdown never reaches a
// recycled descriptor.
class CancelSlot {
 public:
  void Attach(int fd);
  void Detach(int fd);
  // Marks the request cancelled and shuts the attached socket down. True the first time.
  bool Cancel();
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  bool cancelled_ = false;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to n bytes; 0 means end of stream. Blocks until data, the read deadline or an error.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all n bytes (or fails). Blocks until done, the write deadline or an error.
  virtual core::Result<size_t> Write(const char* buf, size_t n) = 0;
  virtual core::Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // kNoDeadline clears a deadline.
  virtual core::Status SetReadDeadline(Mono t) = 0;
  virtual core::Status SetWriteDeadline(Mono t) = 0;
  core::Status SetDeadline(Mono t) {
    auto s = SetReadDeadline(t);
    if (!s) return s;
    return SetWriteDeadline(t);
  }
  // The socket under every layer, -1 once closed.
  virtual int Fd() const = 0;
  // Attaches the socket to a request's cancel slot (null detaches).
  virtual void BindCancel(std::shared_ptr<CancelSlot> slot) = 0;
  // For an idle pooled connection: false when the peer closed it or sent something unasked.
  virtual bool IdleAlive() = 0;
  // Bytes handed to the network so far by the socket under every layer.
  virtual uint64_t Sent() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// A connected (or connecting) non-blocking TCP socket. Owns the descriptor.
class TcpConn : public Conn {
 public:
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  core::Result<size_t> Read(char* buf, size_t n) override;
  core::Result<size_t> Write(const char* buf, size_t n) override;
  core::Status Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  core::Status SetReadDeadline(Mono t) override {
    rd_ = t;
    return core::Ok();
  }
  core::Status SetWriteDeadline(Mono t) override {
    wr_ = t;
    return core::Ok();
  }
  int Fd() const override { return fd_; }
  void BindCancel(std::shared_ptr<CancelSlot> slot) override;
  bool IdleAlive() override;
  uint64_t Sent() const override { return sent_; }

  // Re-reads the socket's addresses (after connect).
  void RefreshAddrs();

 private:
  core::Error OpError(const char* op, const std::string& detail) const;

  int fd_;
  Mono rd_ = kNoDeadline;
  Mono wr_ = kNoDeadline;
  std::string local_;
  std::string remote_;
  std::shared_ptr<CancelSlot> slot_;
  uint64_t sent_ = 0;
};

// "ip:port" or "[ipv6]:port" of a socket address.
std::string SockaddrText(const void* sa, size_t len);

// Waits for events on fd until the deadline: >0 ready, 0 time-out, <0 error (errno set).
int PollFd(int fd, short events, Mono deadline);

}  // namespace qz::xnet
