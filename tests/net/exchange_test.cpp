// The exchange against scripted servers: answers cut at every point (plain, TLS with and
// without close_notify), interim (1xx) answers before the final one, and the re-send on a
// pooled connection the server had dropped.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_helpers.h"
#include "net/scripted_peer.h"

namespace qz::xnet {
namespace {

using namespace xnet::testing;

// How the server ends the connection after its answer.
enum class End { kPlain, kTlsCloseNotify, kTlsEof };

const char* EndName(End e) {
  switch (e) {
    case End::kPlain: return "plain";
    case End::kTlsCloseNotify: return "TLS close_notify";
    case End::kTlsEof: return "TLS EOF";
  }
  return "?";
}

// One side of the byte stream: the raw socket or a server-side TLS session over it.
class ServerStream {
 public:
  ServerStream(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (!ctx) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd);
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      SSL_free(ssl_);
      ssl_ = nullptr;
      failed_ = true;
    }
  }
  ~ServerStream() {
    if (ssl_) SSL_free(ssl_);
  }
  bool ok() const { return !failed_; }
  void Send(const std::string& b) {
    if (ssl_) (void)SSL_write(ssl_, b.data(), static_cast<int>(b.size()));
    else ScriptedPeer::Send(fd_, b);
  }
  // One request: the head and a body of its Content-Length. "" at the end of the stream.
  std::string ReadRequest() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!Fill()) return "";
    size_t headEnd = buf_.find("\r\n\r\n") + 4;
    size_t len = 0;
    std::string head = buf_.substr(0, headEnd);
    if (auto p = head.find("Content-Length: "); p != std::string::npos) len = std::stoul(head.substr(p + 16));
    while (buf_.size() < headEnd + len)
      if (!Fill()) return "";
    std::string req = buf_.substr(0, headEnd + len);
    buf_.erase(0, headEnd + len);
    return req;
  }
  // Ends the stream as told and waits for the client to close.
  void Finish(End e) {
    if (ssl_ && e == End::kTlsCloseNotify) (void)SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    ScriptedPeer::WaitClose(fd_);
  }

 private:
  bool Fill() {
    char b[4096];
    int n;
    if (ssl_) {
      n = SSL_read(ssl_, b, sizeof(b));
    } else {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      n = static_cast<int>(read(fd_, b, sizeof(b)));
    }
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
  std::string buf_;
};

// The test certificate for the server side.
SSL_CTX* ServerContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    std::string dir = testpeers::TestCerts();
    if (SSL_CTX_use_certificate_chain_file(c, (dir + "/leaf.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, (dir + "/leaf.key").c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the test certificate");
    return c;
  }();
  return ctx;
}

TEST(Exchange, AnswersCutShortAreErrors) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string eof = "unexpected EOF";
  struct Case {
    const char* name;
    std::string answer;
    std::string want;        // the body, or the error
    std::string wantTlsEof;  // when a TLS EOF without close_notify changes the outcome
  } cases[] = {
      {"whole Content-Length body", ok + "Content-Length: 5\r\n\r\nhello", "hello", ""},
      {"short Content-Length body", ok + "Content-Length: 10\r\n\r\nhello", eof, ""},
      {"Content-Length body, nothing of it", ok + "Content-Length: 3\r\n\r\n", eof, ""},
      {"whole chunked body", chunked + "5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"cut inside a chunk", chunked + "5\r\nhel", eof, ""},
      {"cut between chunks", chunked + "5\r\nhello\r\n", eof, ""},
      {"body up to the close", ok + "Connection: close\r\n\r\nhello", "hello", eof},
      {"empty body up to the close", ok + "Connection: close\r\n\r\n", "", eof},
      {"cut inside the head", ok + "Content-Le", "~" + eof, ""},
  };
  for (End end : {End::kPlain, End::kTlsCloseNotify, End::kTlsEof}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(EndName(end)) + ": " + c.name);
      bool tls = end != End::kPlain;
      ScriptedPeer peer([&](int fd) {
        ServerStream s(fd, tls ? ServerContext() : nullptr);
        if (!s.ok() || s.ReadRequest().empty()) return;
        s.Send(c.answer);
        s.Finish(end);
      });
      auto t = std::make_shared<Transport>(TrustingTestCA());
      auto g = Fetch(t, std::string(tls ? "https://" : "http://") + peer.addr() + "/");
      std::string want = end == End::kTlsEof && !c.wantTlsEof.empty() ? c.wantTlsEof : c.want;
      if (want[0] == '~') {
        EXPECT_NE(g.err.find(want.substr(1)), std::string::npos) << g.err;
      } else if (want == eof) {
        EXPECT_EQ(g.status, 200);
        EXPECT_EQ(g.err, eof);
      } else {
        EXPECT_EQ(g.err, "");
        EXPECT_EQ(g.body, want);
      }
      // A connection whose answer was not whole never goes back to the pool.
      if (!g.err.empty()) {
        EXPECT_EQ(t->IdleCount(), 0u);
      }
    }
  }
}

// Interim answers (1xx) are read past to the final one, within the exchange's deadlines and
// up to a bound on their number; a 101 (never asked for) is an error.
TEST(Exchange, InterimAnswersBeforeTheFinalOne) {
  const std::string h100 = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string h102 = "HTTP/1.1 102 Processing\r\n\r\n";
  const std::string h103 = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  const std::string h101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  auto answer = [](int code, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string ok = answer(200, "OK", "hello");
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // one write each, 20 ms apart
    bool forever;                     // then a 102 every 100 ms until the client goes (5 s at most)
    Duration headerTimeout, clientTimeout;
    const char* method;
    int wantStatus;      // 0: an error
    std::string want;    // the body, or a part of the error
  } cases[] = {
      {"100 then 200", {h100, ok}, false, milliseconds(3000), milliseconds(5000), "GET", 200, "hello"},
      {"102 then 503", {h102, answer(503, "Service Unavailable", "busy")}, false, milliseconds(3000),
       milliseconds(5000), "GET", 503, "busy"},
      {"103 then 500", {h103, answer(500, "Internal Server Error", "")}, false, milliseconds(3000), milliseconds(5000),
       "PUT", 500, ""},
      {"several 1xx then 200", {h100, h102, h103, h102, h100, ok}, false, milliseconds(3000), milliseconds(5000), "POST",
       200, "hello"},
      {"1xx and the answer in one write", {h100 + h103 + ok}, false, milliseconds(3000), milliseconds(5000), "GET", 200,
       "hello"},
      {"1xx then the answer to HEAD", {h100, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, false,
       milliseconds(3000), milliseconds(5000), "HEAD", 200, ""},
      {"too many 1xx", {h102, h102, h102, h102, h102, h102, ok}, false, milliseconds(3000), milliseconds(5000), "GET",
       0, "net/http: too many 1xx informational responses"},
      {"1xx then the connection closed", {h100}, false, milliseconds(3000), milliseconds(5000), "GET", 0,
       "unexpected EOF"},
      {"101 never asked for", {h101}, false, milliseconds(3000), milliseconds(5000), "GET", 0,
       "net/http: unexpected 101 Switching Protocols"},
      {"1xx forever, the header deadline", {h102}, true, milliseconds(250), milliseconds(5000), "GET", 0,
       "net/http: timeout awaiting response headers"},
      {"1xx forever, the exchange deadline", {h102}, true, milliseconds(30000), milliseconds(300), "GET", 0,
       "Client.Timeout exceeded while awaiting headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](int fd) {
      ServerStream s(fd, nullptr);
      if (s.ReadRequest().empty()) return;
      for (size_t i = 0; i < c.writes.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(milliseconds(20));
        s.Send(c.writes[i]);
      }
      if (c.forever) {
        for (int i = 0; i < 50; ++i) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 100) > 0) return;  // the client closed (or wrote): stop
          if (::send(fd, h102.data(), h102.size(), MSG_NOSIGNAL) < 0) return;
        }
        return;
      }
      s.Finish(End::kPlain);
    });
    TransportOptions o;
    o.timeouts.responseHeader = c.headerTimeout;
    o.timeouts.client = c.clientTimeout;
    auto t = std::make_shared<Transport>(o);
    auto start = std::chrono::steady_clock::now();
    auto g = Fetch(t, "http://" + peer.addr() + "/x", c.method);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.wantStatus != 0) {
      EXPECT_EQ(g.err, "");
      EXPECT_EQ(g.status, c.wantStatus);
      EXPECT_EQ(g.body, c.want);
      EXPECT_EQ(t->IdleCount(), 1u) << "the connection stays usable";
    } else {
      EXPECT_EQ(g.status, 0);
      EXPECT_NE(g.err.find(c.want), std::string::npos) << g.err;
      EXPECT_EQ(t->IdleCount(), 0u);
    }
    EXPECT_LT(took, std::chrono::seconds(3)) << "bounded by the deadlines";
    t->CloseIdle();
  }
}

// A proxy's answer to CONNECT may come after interim heads too: they are read past as in the
// exchange itself, with the same bound and the same refusal of 101.
TEST(Exchange, InterimAnswersBeforeTheProxyTunnel) {
  const std::string h100 = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string h102 = "HTTP/1.1 102 Processing\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // the proxy's answer to CONNECT, one write each
    std::string want;                 // the body through the tunnel, or a part of the error
  } cases[] = {
      {"200 alone", {established}, "hello"},
      {"100 then 200", {h100, established}, "hello"},
      {"1xx in one write with the 200", {h100 + h102 + established}, "hello"},
      {"100 then 407", {h100, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
       "proxy CONNECT: 407 Proxy Authentication Required"},
      {"too many 1xx", {h102, h102, h102, h102, h102, h102, established}, "net/http: too many 1xx informational responses"},
      {"101 never asked for", {"HTTP/1.1 101 Switching Protocols\r\n\r\n"}, "net/http: unexpected 101 Switching Protocols"},
      {"1xx then the connection closed", {h100}, "unexpected EOF"},
  };
  // A client that gave up closes the tunnel under the server's TLS writes.
  std::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string connect;
    ScriptedPeer proxy([&](int fd) {
      ServerStream plain(fd, nullptr);
      connect = plain.ReadRequest();
      if (connect.empty()) return;
      for (const auto& w : c.writes) {
        plain.Send(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (c.want != "hello") return plain.Finish(End::kPlain);
      // The tunnel's far end: the API server itself, whose TLS reads wait 5 s at most.
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ServerStream tls(fd, ServerContext());
      if (!tls.ok() || tls.ReadRequest().empty()) return;
      tls.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
      tls.Finish(End::kTlsCloseNotify);
    });
    TransportOptions o = TrustingTestCA();
    const std::string proxyAddr = proxy.addr();
    o.proxy = [proxyAddr](const URL&) -> core::Result<std::optional<URL>> {
      auto u = ParseURL("http://" + proxyAddr);
      if (!u) return u.error();
      return std::optional<URL>(u.value());
    };
    o.timeouts.responseHeader = std::chrono::seconds(3);
    o.timeouts.client = std::chrono::seconds(10);
    auto t = std::make_shared<Transport>(o);
    auto g = Fetch(t, "https://localhost:9/api");
    proxy.Join();
    EXPECT_EQ(connect.rfind("CONNECT localhost:9 HTTP/1.1\r\n", 0), 0u) << connect;
    if (c.want == "hello") {
      EXPECT_EQ(g.err, "");
      EXPECT_EQ(g.status, 200);
      EXPECT_EQ(g.body, "hello");
    } else {
      EXPECT_EQ(g.status, 0);
      EXPECT_NE(g.err.find(c.want), std::string::npos) << g.err;
    }
    t->CloseIdle();
  }
}

// Answers that never have a body (1xx, 204, 304) declare no length, whatever their
// Content-Length says: a client must not wait for (or decode) bytes that never come.
TEST(Exchange, BodilessAnswersHaveLengthZero) {
  struct Case {
    std::string head;
    int64_t wantLength;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n", 0},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 120\r\n\r\n", 0},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    ScriptedPeer peer([&](int fd) {
      ServerStream s(fd, nullptr);
      if (s.ReadRequest().empty()) return;
      s.Send(c.head);
      s.Finish(End::kPlain);
    });
    auto t = std::make_shared<Transport>(TransportOptions{});
    auto req = NewRequest("GET", "http://" + peer.addr() + "/x");
    ASSERT_TRUE(req.ok());
    HttpClient client(t);
    auto r = client.Do(req.value());
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.resp->contentLength, c.wantLength);
    char buf[16];
    auto n = r.resp->body->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(n.value(), 0u);
    r.resp->body->Close();
    EXPECT_EQ(t->IdleCount(), 1u);
    t->CloseIdle();
  }
}

// What the server does with the second request on the first connection.
enum class Drop { kBeforeReading, kAfterReading, kNothingWritten };

// A dialled connection that hides the server's close until the next request is sent (as when
// the close lands between the pool's check and the write), and can fail one write unsent.
class DroppedConn : public Conn {
 public:
  DroppedConn(ConnPtr inner, std::shared_ptr<std::atomic<bool>> failWrite)
      : inner_(std::move(inner)), failWrite_(std::move(failWrite)) {}
  core::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  core::Result<size_t> Write(const char* buf, size_t n) override {
    if (failWrite_->exchange(false)) return core::Error("write tcp: broken pipe");
    return inner_->Write(buf, n);
  }
  core::Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  core::Status SetReadDeadline(Mono t) override { return inner_->SetReadDeadline(t); }
  core::Status SetWriteDeadline(Mono t) override { return inner_->SetWriteDeadline(t); }
  int Fd() const override { return inner_->Fd(); }
  void BindCancel(std::shared_ptr<CancelSlot> slot) override { inner_->BindCancel(std::move(slot)); }
  bool IdleAlive() override { return true; }
  uint64_t Sent() const override { return inner_->Sent(); }

 private:
  ConnPtr inner_;
  std::shared_ptr<std::atomic<bool>> failWrite_;
};

TEST(Exchange, ResendOnADroppedPooledConnection) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    Drop drop;
    const char* method;
    bool wantOk;
    int wantReceived;  // requests the server read, the first one included
  } cases[] = {
      {Drop::kBeforeReading, "POST", false, 1},  {Drop::kBeforeReading, "GET", true, 2},
      {Drop::kBeforeReading, "PUT", true, 2},    {Drop::kBeforeReading, "HEAD", true, 2},
      {Drop::kAfterReading, "POST", false, 2},   {Drop::kAfterReading, "GET", true, 3},
      {Drop::kAfterReading, "PUT", true, 3},     {Drop::kNothingWritten, "POST", true, 2},
      {Drop::kNothingWritten, "GET", true, 2},   {Drop::kNothingWritten, "PUT", true, 2},
  };
  const char* names[] = {"closes before reading", "closes after reading", "nothing written"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(names[static_cast<int>(c.drop)]) + " " + c.method);
    std::atomic<int> received{0};
    std::atomic<int> conns{0};
    ScriptedPeer peer([&](int fd) {
      ServerStream s(fd, nullptr);
      bool first = conns.fetch_add(1) == 0;
      if (first) {
        if (s.ReadRequest().empty()) return;
        ++received;
        s.Send(answer);
        if (c.drop == Drop::kBeforeReading) return s.Finish(End::kPlain);
        if (c.drop == Drop::kAfterReading) {
          if (!s.ReadRequest().empty()) ++received;
          return s.Finish(End::kPlain);
        }
      }
      for (std::string r; !(r = s.ReadRequest()).empty();) {
        ++received;
        s.Send(r.rfind("HEAD ", 0) == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" : answer);
      }
    });
    auto failWrite = std::make_shared<std::atomic<bool>>(false);
    TransportOptions o;
    o.dial = [failWrite](const DialCtx* ctx, const std::string& network, const std::string& address)
        -> core::Result<ConnPtr> {
      auto r = Dial(ctx, network, address, std::chrono::seconds(5), Duration(0));
      if (!r) return r.error();
      return ConnPtr(std::make_unique<DroppedConn>(std::move(r.value()), failWrite));
    };
    auto t = std::make_shared<Transport>(o);
    std::string url = "http://" + peer.addr() + "/x";
    auto first = Fetch(t, url);
    ASSERT_EQ(first.body, "ok") << first.err;
    ASSERT_EQ(t->IdleCount(), 1u);
    failWrite->store(c.drop == Drop::kNothingWritten);
    std::string method = c.method;
    auto req = NewRequest(method, url,
                          method == "POST" || method == "PUT" ? std::optional<std::string>("{}") : std::nullopt);
    ASSERT_TRUE(req.ok());
    HttpClient client(t);
    auto r = client.Do(req.value());
    EXPECT_EQ(!r.err, c.wantOk) << (r.err ? r.err->Text() : "");
    if (r.resp) r.resp->body->Close();
    t->CloseIdle();
    peer.Join();
    EXPECT_EQ(received.load(), c.wantReceived);
    EXPECT_EQ(t->Dials(), c.wantOk ? 2u : 1u);
  }
}

}  // namespace
}  // namespace qz::xnet
