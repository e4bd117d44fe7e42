// Opening TCP connections: the Dialer interface shared with the proxy layer, the dial routine
// with its time-out (name resolution included), keep-alive and cancellation, the
// time-out-capable dialer, and the read/write time-out wrapper toConn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/kit/error.h"
#include "net/conn.h"

namespace qz::xnet {

using Duration = std::chrono::nanoseconds;

// What a dial may be cancelled by: the request's cancel slot.
struct DialCtx {
  std::shared_ptr<CancelSlot> cancel;
};

// Opens a connection to host:port (host a name or an IP literal, IPv6 in brackets).
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual core::Result<ConnPtr> DialContext(const DialCtx* ctx, const std::string& network,
                                            const std::string& address) = 0;
  core::Result<ConnPtr> Dial(const std::string& network, const std::string& address) {
    return DialContext(nullptr, network, address);
  }
};

// The process-wide read/write time-out in nanoseconds (0: off; nothing in the agent sets it).
extern std::atomic<int64_t> g_rwTimeout;
Duration RwTimeout();
void SetRwTimeout(Duration d);

// Opens a connection: resolution and connect within t, addresses one after another,
// keep-alive of t*3/4 (whole seconds, rounded up), every send with MSG_NOSIGNAL. A failure logs
// "Dial(%t, %s, %s, %s, %s) failed: %s" at DEBUG. With rw >= 2ns the connection is wrapped in
// a toConn.
core::Result<ConnPtr> Dial(const DialCtx* ctx, const std::string& network, const std::string& address,
                           Duration t, Duration rw);

// The dialer used for direct connections once the network set-up ran.
class TimeoutCapableDialer : public Dialer {
 public:
  TimeoutCapableDialer(Duration dialTimeout, const std::atomic<int64_t>* rwTimeout)
      : dialTimeout_(dialTimeout), rwTimeout_(rwTimeout) {}
  core::Result<ConnPtr> DialContext(const DialCtx* ctx, const std::string& network,
                                    const std::string& address) override {
    return xnet::Dial(ctx, network, address, dialTimeout_,
                      Duration(rwTimeout_ ? rwTimeout_->load(std::memory_order_relaxed) : 0));
  }
  Duration DialTimeout() const { return dialTimeout_; }

 private:
  Duration dialTimeout_;
  const std::atomic<int64_t>* rwTimeout_;
};

// Wrapped connections made since start and open now.
uint32_t WrappedConnsMade();
uint32_t WrappedConnsOpen();

// "20240305140709.5": local time, hundredths without trailing zeros.
std::string HeadTime(std::chrono::system_clock::time_point t);

// A connection whose reads and writes get a deadline of now + rw, renewed at most once per
// uptime second per direction. A time-out closes it (once) and counts it out.
class toConn : public Conn {
 public:
  toConn(ConnPtr inner, std::string head, Duration rw) : conn_(std::move(inner)), head_(std::move(head)), rw_(rw) {}
  ~toConn() override;

  core::Result<size_t> Read(char* buf, size_t n) override;
  core::Result<size_t> Write(const char* buf, size_t n) override;
  // Closes the inner connection the first time; later calls return an error.
  core::Status Close() override;
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  // Deadlines are the wrapper's own business: these succeed without effect.
  core::Status SetReadDeadline(Mono) override { return core::Ok(); }
  core::Status SetWriteDeadline(Mono) override { return core::Ok(); }
  int Fd() const override { return conn_->Fd(); }
  void BindCancel(std::shared_ptr<CancelSlot> slot) override { conn_->BindCancel(std::move(slot)); }
  bool IdleAlive() override { return closed_.load() == 0 && conn_->IdleAlive(); }
  uint64_t Sent() const override { return conn_->Sent(); }

  const std::string& Head() const { return head_; }

 private:
  void handleError(const core::Error& e, const char* op);

  ConnPtr conn_;
  std::string head_;
  Duration rw_;
  uint32_t uptimeOnRdDeadline_ = 0;
  uint32_t uptimeOnWrDeadline_ = 0;
  std::atomic<uint32_t> closed_{0};
  bool innerClosed_ = false;
};

// Go's net.SplitHostPort: "missing port in address" and its other texts.
struct HostPort {
  std::string host;
  std::string port;
};
core::Result<HostPort> SplitHostPort(const std::string& address);
// host:port, brackets around a host holding ':'.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace qz::xnet
