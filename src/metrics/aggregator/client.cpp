/*
 * Carries bytes to an aggregator over UDP, over a Unix stream or into a process-wide memory
 * buffer, all behind one interface. NewClient picks the transport from the address and network.
 * The UDP path parses and resolves its target before a client exists, while the Unix client keeps
 * the path and dials inside Write. Failures come back as error values, except that an unknown
 * network panics. The Unix client guards its connection with its own mutex and the in-memory
 * clients share one buffer under a global mutex; the UDP client has no lock.
 */
#include "metrics/aggregator/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/kit/fault.h"
#include "core/inet/bindstr.h"
#include "core/kit/gofmt.h"
#include "core/sys/os.h"

namespace qz::aggregator {

namespace {

// ---------------------------------------------------------------- UDP

class UdpClientImpl : public Client {
 public:
  UdpClientImpl(int fd, sockaddr_storage dst, socklen_t len) : fd_(fd), dst_(dst), len_(len) {}
  ~UdpClientImpl() override { (void)Close(); }
  core::Status Close() override {
    // A negative descriptor marks a closed client, so the destructor's Close after an explicit one
    // does not close a number the system may since have given to another file.
    if (fd_ < 0) return core::Ok();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return core::Error("close: " + os::ErrnoText(errno));
    return core::Ok();
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  IoResult Write(const void* data, size_t n) override {
    IoResult r;
    if (fd_ < 0) {
      r.err = core::Error("write udp: use of closed network connection");
      return r;
    }
    for (;;) {
      // The socket is not connected, so each call names the destination. With n of 0 an empty
      // datagram still goes out.
      ssize_t k = ::sendto(fd_, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dst_), len_);
      if (k >= 0) {
        r.n = static_cast<size_t>(k);
        return r;
      }
      // A signal interrupted the call before anything was sent, so the same datagram is tried
      // again.
      if (errno == EINTR) continue;
      r.err = core::Error("write udp: " + os::ErrnoText(errno));
      return r;
    }
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t len_;
};

// ---------------------------------------------------------------- Unix stream

class UnixClientImpl : public Client {
 public:
  UnixClientImpl(std::string path, core::Duration stall, core::Duration dialTimeout)
      : dst_(std::move(path)), stall_(stall), dialTimeout_(dialTimeout) {}
  ~UnixClientImpl() override { (void)Close(); }

  core::Status Close() override {
    std::lock_guard<std::mutex> g(mux_);
    DropLocked();
    // Dropping the path makes the close final: with neither connection nor path, Write reports
    // closed. Reset keeps the path, so Write can dial again.
    dst_.reset();
    return core::Ok();
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    std::lock_guard<std::mutex> g(mux_);
    DropLocked();
  }
  IoResult Write(const void* data, size_t n) override {
    // The lock is held through dialing and writing, so two writers cannot mix their bytes on the
    // stream; Close and Reset wait until a slow dial or write ends.
    std::lock_guard<std::mutex> g(mux_);
    IoResult r;
    if (!conn_ && !dst_) {
      r.err = core::Error("UnixClient.Write: closed");
      return r;
    }
    if (!conn_) {
      auto c = common::DialUnix(*dst_, dialTimeout_);
      if (!c.ok()) {
        r.err = core::Error("UnixClient.Write: cannot connect");
        return r;
      }
      conn_ = c.value();
    }
    // By now the connection exists, so an empty write tests whether the path can be dialed without
    // putting bytes on the stream.
    if (n == 0) return r;
    r = conn_->Write(data, n, stall_);
    // Since n is above 0 here, 0 bytes without an error is turned into an error. A partial write
    // without an error keeps the connection, so the caller must compare the count with n and call
    // Reset.
    if (!r.err.ok() || r.n == 0) {
      DropLocked();
      if (r.err.ok()) {
        r.err = core::Error(core::Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d", r.n, n));
      }
    }
    return r;
  }

 private:
  void DropLocked() {
    if (conn_) conn_->Close();
    conn_.reset();
  }

  std::mutex mux_;
  std::optional<std::string> dst_;
  std::shared_ptr<common::Conn> conn_;
  const core::Duration stall_;
  const core::Duration dialTimeout_;
};

// ---------------------------------------------------------------- in memory

std::mutex g_dummyMu;
// Callers hold g_dummyMu. The string is never freed, so it stays usable while static objects are
// destroyed at exit.
std::string& DummyBuf() {
  static auto* b = new std::string();
  return *b;
}

class DummyClient : public Client {
 public:
  core::Status Close() override { return core::Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  IoResult Write(const void* data, size_t n) override {
    std::lock_guard<std::mutex> g(g_dummyMu);
    std::string& b = DummyBuf();
    // Each append is cut to the room left, so the subtraction cannot wrap. With 1048570 bytes
    // held, 10 more are cut to 6.
    auto put = [&b](const char* p, size_t k) { b.append(p, std::min(k, kDummyBufferMax - b.size())); };
    put(static_cast<const char*>(data), n);
    if (n > 0 && static_cast<const char*>(data)[n - 1] != '\n') put("\n", 1);
    // Reports all n bytes even when some were dropped at the limit, so callers do not see a short
    // write.
    return IoResult{n, core::Ok()};
  }
};

// Host and port of "host:port" or "[host]:port".
core::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& a) {
  auto err = [&](const char* why) { return core::Error("address " + a + ": " + why); };
  if (a.empty()) return core::Error("missing address");
  // The last colon splits, so "[::1]:8125" gives "[::1]" and "8125", and the brackets come off
  // below. Without brackets, "::1:8125" leaves the host "::1", whose own colons get it refused.
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return err("missing port in address");
  std::string host = a.substr(0, colon);
  std::string port = a.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return err("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return err("too many colons in address");
  }
  // Catches brackets that do not enclose the whole host, as in "a]:1".
  if (host.find_first_of("[]") != std::string::npos) return err("unexpected bracket in address");
  return std::make_pair(host, port);
}

}  // namespace

core::Result<std::unique_ptr<Client>> UDPClient(const std::string& network, const std::string& address) {
  // Plain "udp" leaves the family open; the first address the resolver returns then decides it.
  int family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  // Decimal 0-65535 only: the resolver would take a service name and cut 99999 to 16 bits.
  auto port = xnet::ParseDecimalPort(hp->second);
  if (!port) return core::Error("address " + hp->second + ": invalid port");
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string& host = hp->first;
  const std::string service = std::to_string(*port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    // The resolver has its own error codes; errno holds the cause only for EAI_SYSTEM.
    return core::Error("lookup " + address + ": " + (rc == EAI_SYSTEM ? os::ErrnoText(errno) : gai_strerror(rc)));
  }
  sockaddr_storage dst{};
  socklen_t len = static_cast<socklen_t>(res->ai_addrlen);
  // The address is copied out because the list is freed next. The family is kept too, since the
  // socket must match it.
  std::memcpy(&dst, res->ai_addr, res->ai_addrlen);
  int fam = res->ai_family;
  ::freeaddrinfo(res);

  int fd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Error("listen " + network + " :0: socket: " + os::ErrnoText(errno));
  // All zero apart from the family means any local address and port 0, for which the system picks
  // a free port.
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(fam);
  socklen_t llen = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), llen) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return core::Error("listen " + network + " :0: bind: " + os::ErrnoText(e));
  }
  return std::unique_ptr<Client>(new UdpClientImpl(fd, dst, len));
}

std::unique_ptr<Client> UnixClient(const std::string& path, core::Duration stall, core::Duration dialTimeout) {
  return std::make_unique<UnixClientImpl>(path, stall, dialTimeout);
}

std::string DummyBuffer() {
  std::lock_guard<std::mutex> g(g_dummyMu);
  return DummyBuf();
}

core::Result<std::unique_ptr<Client>> NewClient(const std::string& network, const std::string& address) {
  if (address == kDummyAddress) {
    {
      std::lock_guard<std::mutex> g(g_dummyMu);
      DummyBuf().clear();
    }
    return std::unique_ptr<Client>(new DummyClient());
  }
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  if (network == "auto") {
    if (!address.empty() && address[0] == '/') return UnixClient(address);
    return UDPClient("udp", address);
  }
  core::Panic("unsupported network type: " + network);
}

}  // namespace qz::aggregator
