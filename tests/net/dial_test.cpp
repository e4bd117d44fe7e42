// Dialing (refusal, time-out, cancellation, keep-alive), the read/write time-out wrapper and
// URL parsing.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "core/log/log_test_util.h"
#include "core/util/uptime.h"
#include "net/dial.h"
#include "net/scripted_peer.h"
#include "net/url.h"

namespace qz::xnet {
namespace {

using xnet::testing::ScriptedPeer;
using namespace std::chrono_literals;

// Dials loopback listeners and compares the results with exact error texts, log lines from the
// fixture's sink, and socket options read back from the kernel. A non-zero last argument to Dial
// yields a toConn, which sets deadlines on the connection below it, closes itself when a read
// times out, and takes part in global counters of connections made and open. The tests compare
// those counters with values taken at their start, and the test that changes the global uptime
// puts it back. The URL cases at the end need no connection.
class DialTest : public qz::testing::LogFixture {};

TEST_F(DialTest, RefusedLogsOneDebugLine) {
  log::SetLevel(log::DEBUG);
  // Declared outside the block because the peer is destroyed at its end, which leaves a port where
  // no listener is expected, so the connect is refused.
  int port;
  { ScriptedPeer p(nullptr); port = p.port(); }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto r = Dial(nullptr, "tcp", addr, 30s, 0s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dial tcp " + addr + ": connect: Connection refused");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[DEBUG] pid[" + Pid() + "] Dial(false, tcp, " + addr +
                          ", 30s, 0s) failed: dial tcp " + addr + ": connect: Connection refused"),
            std::string::npos)
      << lines[0];
  // The first logged argument tells whether a context was passed, so it changes from false to true
  // here.
  DialCtx ctx{std::make_shared<CancelSlot>()};
  r = Dial(&ctx, "tcp", addr, 1500ms, 250ms);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(sink_->Lines().back().find("Dial(true, tcp, " + addr + ", 1.5s, 250ms) failed: "), std::string::npos);
  EXPECT_EQ(Dial(nullptr, "udp", addr, 1s, 0s).error().Text(), "dial udp: unknown network udp");
  EXPECT_EQ(Dial(nullptr, "tcp", "nohost", 1s, 0s).error().Text(), "dial tcp nohost: address nohost: missing port in address");
}

// A listener that never accepts, its backlog full: a further connect hangs.
struct Blackhole {
  ScriptedPeer peer{nullptr, 0};
  std::vector<ConnPtr> fill;
  Blackhole() {
    // Each dial that succeeds takes a place in the queue of the listener; the first that fails
    // within 200 ms shows that the queue is full. The connections in fill stay open as long as the
    // peer does.
    for (int i = 0; i < 4; ++i) {
      auto c = Dial(nullptr, "tcp", peer.addr(), 200ms, 0s);
      if (!c) break;
      fill.push_back(std::move(c.value()));
    }
  }
};

TEST_F(DialTest, ConnectTimesOutAndIsCancellable) {
  Blackhole b;
  auto start = std::chrono::steady_clock::now();
  auto r = Dial(nullptr, "tcp", b.peer.addr(), 300ms, 0s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dial tcp " + b.peer.addr() + ": i/o timeout");
  EXPECT_TRUE(IsTimeout(r.error()));
  // The lower bound shows that Dial really waited and leaves 50 ms of slack; the upper one is wide
  // so that a slow machine still passes.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // The cancel slot shuts the connecting socket down.
  DialCtx ctx{std::make_shared<CancelSlot>()};
  // Cancels from a second thread while Dial blocks in this one. With a time-out of 20 s, an end
  // within 3 s can only come from the cancellation.
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel->Cancel();
  });
  start = std::chrono::steady_clock::now();
  r = Dial(&ctx, "tcp", b.peer.addr(), 20s, 0s);
  took = std::chrono::steady_clock::now() - start;
  // Must come before the ASSERT below, which returns on failure: destroying a thread that is still
  // joinable terminates the program.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dial tcp " + b.peer.addr() + ": operation was canceled");
  EXPECT_LT(took, 3s);
}

TEST_F(DialTest, NamesResolveInsideTheTimeOutAndKeepAliveIsSet) {
  // The handler holds the connection open until the client closes, so the options are read from a
  // live socket.
  ScriptedPeer p([](int fd) { ScriptedPeer::WaitClose(fd); });
  auto r = Dial(nullptr, "tcp", "localhost:" + std::to_string(p.port()), 30s, 0s);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  int fd = r.value()->Fd();
  int on = 0, idle = 0, intvl = 0;
  socklen_t l = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &l);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &l);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 23);  // 22.5 s rounded up
  EXPECT_EQ(intvl, 23);
  // The address is numeric although the dial used a name.
  EXPECT_EQ(r.value()->RemoteAddr(), "127.0.0.1:" + std::to_string(p.port()));
  // Without a time-out (the plain dialer before the set-up) names resolve too.
  auto plain = Dial(nullptr, "tcp", "localhost:" + std::to_string(p.port()), 0s, 0s);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  // The top-level domain invalid is reserved and never resolves. The check below compares only the
  // start of the text, as the resolver's own message varies between systems.
  auto bad = Dial(nullptr, "tcp", "no-such-host.invalid:80", 5s, 0s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << bad.error().Text();
}

TEST_F(DialTest, WrappedConnectionTimesOutOnceAndCountsOut) {
  log::SetLevel(log::DEBUG);
  // The peer sends two bytes and then stays silent, so the first Read returns data and the second
  // has to run into its 200 ms time-out.
  ScriptedPeer p([](int fd) {
    ScriptedPeer::Send(fd, "hi");
    ScriptedPeer::WaitClose(fd);
  });
  uint32_t made = WrappedConnsMade(), open = WrappedConnsOpen();
  auto r = Dial(nullptr, "tcp", p.addr(), 5s, 200ms);
  ASSERT_TRUE(r.ok());
  // A borrowed pointer: r keeps ownership, so w stays usable after the time-out has closed the
  // socket.
  auto* w = dynamic_cast<toConn*>(r.value().get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WrappedConnsMade(), made + 1);
  EXPECT_EQ(WrappedConnsOpen(), open + 1);
  // Connection number, time and port differ on each run, so they are matched by pattern: 14 digits
  // of time with at most two decimals.
  std::regex head(R"(\{conn:\d+ \(\d{14}(\.\d{1,2})?\) addr:127\.0\.0\.1:\d+ tout:200ms\})");
  EXPECT_TRUE(std::regex_match(w->Head(), head)) << w->Head();
  EXPECT_NE(sink_->Joined().find(w->Head() + " dial; " + std::to_string(open + 1) + " open"), std::string::npos);
  linger lg{};
  socklen_t l = sizeof(lg);
  getsockopt(w->Fd(), SOL_SOCKET, SO_LINGER, &lg, &l);
  // With linger on at 1 s, closing waits at most one second for data not yet sent.
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 1);
  char buf[8];
  auto n = w->Read(buf, sizeof(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, n.value()), "hi");
  auto start = std::chrono::steady_clock::now();
  n = w->Read(buf, sizeof(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(IsTimeout(n.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The count is back down before the test calls Close, so the close happened inside the failed
  // Read.
  EXPECT_EQ(WrappedConnsOpen(), open);
  EXPECT_NE(sink_->Joined().find("[INFO] pid[" + Pid() + "] " + w->Head() + " read timeout, closing; " +
                                 std::to_string(open) + " open"),
            std::string::npos)
      << sink_->Joined();
  // Later operations fail on the closed socket without a second close.
  n = w->Read(buf, sizeof(buf));
  ASSERT_FALSE(n.ok());
  // Closed once by the time-out: Close reports it, the counter stays.
  auto c = w->Close();
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(WrappedConnsOpen(), open);
  // A connection closed by Close logs at DEBUG and closes its socket once.
  auto r2 = Dial(nullptr, "tcp", p.addr(), 5s, 200ms);
  ASSERT_TRUE(r2.ok());
  auto* w2 = dynamic_cast<toConn*>(r2.value().get());
  EXPECT_TRUE(w2->Close().ok());
  EXPECT_NE(sink_->Joined().find(w2->Head() + " close; " + std::to_string(open) + " open"), std::string::npos);
  EXPECT_FALSE(w2->Close().ok());
  EXPECT_EQ(WrappedConnsOpen(), open);
  // Destroying the object after an explicit Close must not lower the count a second time.
  r2.value().reset();
  EXPECT_EQ(WrappedConnsOpen(), open);
}

// Counts the deadlines the wrapper sets.
class CountingConn : public Conn {
 public:
  int rd = 0, wr = 0;
  // Reports success without touching the buffer, so the wrapper never sees a time-out and only its
  // deadline calls count.
  core::Result<size_t> Read(char*, size_t n) override { return n; }
  core::Result<size_t> Write(const char*, size_t n) override { return n; }
  core::Status Close() override { return core::Ok(); }
  std::string LocalAddr() const override { return "l"; }
  std::string RemoteAddr() const override { return "r"; }
  core::Status SetReadDeadline(Mono) override {
    ++rd;
    return core::Ok();
  }
  core::Status SetWriteDeadline(Mono) override {
    ++wr;
    return core::Ok();
  }
  int Fd() const override { return -1; }
  void BindCancel(std::shared_ptr<CancelSlot>) override {}
  bool IdleAlive() override { return true; }
  uint64_t Sent() const override { return 0; }
};

TEST_F(DialTest, DeadlinesAreSetOncePerUptimeSecond) {
  auto inner = std::make_unique<CountingConn>();
  // The wrapper takes ownership of the connection, so c is valid only until the end of the block
  // below.
  auto* c = inner.get();
  uint32_t saved = uptime::UptimeSeconds.load();
  uptime::UptimeSeconds.store(1);
  {
    toConn w(std::move(inner), "{h}", 200ms);
    char buf[4];
    for (int i = 0; i < 5; ++i) {
      (void)w.Read(buf, 4);
      (void)w.Write(buf, 4);
    }
    // Five reads and five writes within uptime second 1 set one deadline of each kind.
    EXPECT_EQ(c->rd, 1);
    EXPECT_EQ(c->wr, 1);
    uptime::UptimeSeconds.store(2);
    (void)w.Read(buf, 4);
    (void)w.Read(buf, 4);
    // Two reads in second 2 add a single deadline. The write count stays at 1, since nothing was
    // written in that second and the two kinds are tracked apart.
    EXPECT_EQ(c->rd, 2);
    EXPECT_EQ(c->wr, 1);
    // The wrapper's own deadline calls do nothing.
    EXPECT_TRUE(w.SetDeadline(std::chrono::steady_clock::now()).ok());
    EXPECT_EQ(c->rd, 2);
  }
  // The checks above use EXPECT, which carries on after a failure, so the saved value is restored
  // for later tests either way.
  uptime::UptimeSeconds.store(saved);
}

TEST(Url, ParseForms) {
  struct Case {
    const char* in;
    // A non-empty err means that parsing must fail with exactly this text, and the other fields
    // are then not compared.
    std::string scheme, user, password, host, path, err;
  } cases[] = {
      {"HTTP://Host:80/a%20b?q=1", "http", "", "", "Host:80", "/a b", ""},
      {"socks5://u:p%3Aw@h", "socks5", "u", "p:w", "h", "", ""},
      {"https://[::1]:8443/x", "https", "", "", "[::1]:8443", "/x", ""},
      {"proxy.example.com:3128", "proxy.example.com", "", "", "", "", ""},
      {"10.0.0.1:3128", "", "", "", "", "", "parse \"10.0.0.1:3128\": first path segment in URL cannot contain colon"},
      {":80", "", "", "", "", "", "parse \":80\": missing protocol scheme"},
      {"http://h:8x", "", "", "", "", "", "parse \"http://h:8x\": invalid port \":8x\" after host"},
      {"http://[::1", "", "", "", "", "", "parse \"http://[::1\": missing ']' in host"},
      {"http://h/%zz", "", "", "", "", "", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://a b/", "", "", "", "", "", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/\x01", "", "", "", "", "", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
  }
  auto u = ParseURL("https://me:secret@h:1/p?x=1").value();
  EXPECT_EQ(u.Redacted(), "https://me:***@h:1/p?x=1");
  EXPECT_EQ(u.RequestURI(), "/p?x=1");
  EXPECT_EQ(u.Hostname(), "h");
  EXPECT_EQ(u.Port(), "1");
  // The missing port comes from the scheme, 443 for https, and the brackets around the IPv6
  // address stay.
  EXPECT_EQ(CanonicalAddr(ParseURL("https://[::1]/").value()), "[::1]:443");
  // The last letter is two bytes in UTF-8, C3 and A9, and each is escaped by itself; a space
  // becomes a plus sign.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace qz::xnet
