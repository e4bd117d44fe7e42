// The SOCKS5 client against a scripted peer (bytes on the wire and every error text), and the
// per-host bypass list.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/proxy/proxy.h"
#include "net/scripted_peer.h"

namespace qz::xnet::proxy {
namespace {

using xnet::testing::ScriptedPeer;

// Plays the server side of a SOCKS5 handshake from canned answers and checks the client's bytes,
// results and error texts, then proxy URL handling and routing by host name. Handler turns a
// Script into the code run on one accepted connection and records what it reads in a shared Seen.
// Tests dial through the client, drop their connection, call Join so that the handler thread has
// ended, and then inspect Seen. The PerHost tests check how a bypass list is sorted into networks,
// addresses, zones and names, and that dialing follows it.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

// A complete success reply: version 5, code 0, a reserved byte, address type 1, four address bytes
// and port 80 as two bytes. The handler also compares a script's reply with it to decide whether
// payload follows.
const std::string kOk4 = B({5, 0, 0, 1, 10, 0, 0, 1, 0, 80});
const char* kClose = "CLOSE";

// Rows fill these fields by position, so their order matters. An empty answer means that the
// handler stays silent and holds the connection open, which to the client is different from a
// close.
struct Script {
  std::string sel;    // answer to the greeting ("" silence, kClose close)
  std::string auth;   // answer to the sub-negotiation
  std::string reply;  // answer to CONNECT
  bool hangup = false;  // close right after the reply
};

// What the client sent.
struct Seen {
  // Guards the fields below: the handler's thread writes them while the test's thread owns the
  // object too.
  std::mutex mu;
  bool connected = false;
  std::string greeting, auth, connect;
};

// The closure copies the script and shares ownership of the record, so both outlive this call.
// ScriptedPeer closes the socket once the closure returns, so a plain return here acts as a
// hang-up.
ScriptedPeer::Handler Handler(Script sc, std::shared_ptr<Seen> seen) {
  return [sc, seen](int fd) {
    { std::lock_guard<std::mutex> g(seen->mu); seen->connected = true; }
    std::string g = ScriptedPeer::ReadN(fd, 2);
    // The second byte counts the methods that follow: for {5, 2, 0, 2} this reads two more bytes.
    // The cast to uint8_t keeps a count above 127 from turning negative.
    if (g.size() == 2) g += ScriptedPeer::ReadN(fd, static_cast<uint8_t>(g[1]));
    { std::lock_guard<std::mutex> l(seen->mu); seen->greeting = g; }
    if (g.empty()) return;
    if (sc.sel.empty()) return ScriptedPeer::WaitClose(fd);
    // The greeting has been read in full by now, so closing gives the client an orderly end of
    // stream, which the "greeting closed" row expects as EOF.
    if (sc.sel == kClose) return;
    ScriptedPeer::Send(fd, sc.sel);
    // Only a selected method 2 leads to the user/password exchange. With {5, 0} the handler goes
    // straight to CONNECT; with {5, 0xff} it does too, and finds nothing there once the client
    // gives up.
    if (sc.sel.size() == 2 && sc.sel[1] == 2) {
      std::string a = ScriptedPeer::ReadN(fd, 2);
      if (a.size() == 2) a += ScriptedPeer::ReadN(fd, static_cast<uint8_t>(a[1]));
      // The password length follows the user name, so it can't be read before the name is
      // consumed. For "user" and "pass" the record becomes 1, 4, "user", 4, "pass".
      std::string pl = ScriptedPeer::ReadN(fd, 1);
      a += pl;
      if (pl.size() == 1) a += ScriptedPeer::ReadN(fd, static_cast<uint8_t>(pl[0]));
      { std::lock_guard<std::mutex> l(seen->mu); seen->auth = a; }
      if (sc.auth.empty()) return ScriptedPeer::WaitClose(fd);
      ScriptedPeer::Send(fd, sc.auth);
    }
    std::string c = ScriptedPeer::ReadN(fd, 4);
    if (c.size() == 4) {
      // The fourth byte is the address type and fixes how much is left: 4 + 2 port bytes for type
      // 1, 16 + 2 for type 4, and for type 3 a length byte, the name and 2 port bytes.
      // "db.example" has length 10, so 12 bytes follow its length.
      uint8_t t = static_cast<uint8_t>(c[3]);
      if (t == 1) c += ScriptedPeer::ReadN(fd, 6);
      if (t == 4) c += ScriptedPeer::ReadN(fd, 18);
      if (t == 3) {
        std::string l = ScriptedPeer::ReadN(fd, 1);
        c += l;
        if (l.size() == 1) c += ScriptedPeer::ReadN(fd, static_cast<uint8_t>(l[0]) + 2u);
      }
    }
    { std::lock_guard<std::mutex> l(seen->mu); seen->connect = c; }
    // A client that gave up after the greeting sends no CONNECT, as with the 256-byte host name,
    // so there is nothing to answer.
    if (c.empty()) return;
    if (sc.reply.empty()) return ScriptedPeer::WaitClose(fd);
    ScriptedPeer::Send(fd, sc.reply);
    // Closing after a truncated reply makes the client meet the end of the stream instead of
    // waiting for the missing bytes.
    if (sc.hangup) return;
    // Payload right behind the reply shows that the client consumed exactly the reply: a byte left
    // over would appear before "hello", and a byte too many would be missing from it.
    if (sc.reply == kOk4) ScriptedPeer::Send(fd, "hello");
    ScriptedPeer::WaitClose(fd);
  };
}

// For the three byte strings at the end, empty means "not compared", not "nothing was sent". Rows
// that must prove that nothing was sent get an extra check by name at the end of the loop.
struct Case {
  const char* name;
  std::string user, pass, dest;
  Script script;
  std::string wantErr;  // "" success; "%A" stands for the server's address
  std::string wantGreeting, wantAuth, wantConnect;
};

TEST(Socks5, HandshakeBytesAndErrors) {
  // One more than a length byte can express. The long user name makes the client offer method 0
  // alone, and the long host name is refused after the greeting.
  std::string u256(256, 'u'), n256(256, 'n');
  std::vector<Case> cases = {
      {"no credentials", "", "", "10.1.2.3:80", {B({5, 0}), "", kOk4}, "", B({5, 1, 0}), "",
       B({5, 1, 0, 1, 10, 1, 2, 3, 0, 80})},
      {"user and password", "user", "pass", "10.1.2.3:443", {B({5, 2}), B({1, 0}), kOk4}, "", B({5, 2, 0, 2}),
       B({1, 4}) + "user" + B({4}) + "pass", B({5, 1, 0, 1, 10, 1, 2, 3, 1, 187})},
      {"user only", "user", "", "10.1.2.3:80", {B({5, 2}), B({1, 0}), kOk4}, "", B({5, 2, 0, 2}),
       B({1, 4}) + "user" + B({0}), ""},
      {"server may skip auth", "user", "pass", "10.1.2.3:80", {B({5, 0}), "", kOk4}, "", B({5, 2, 0, 2}), "", ""},
      {"user of 256 bytes offers no auth", u256, "p", "10.1.2.3:80", {B({5, 0}), "", kOk4}, "", B({5, 1, 0}), "", ""},
      {"method 02 not offered", u256, "p", "10.1.2.3:80", {B({5, 2}), "", kOk4},
       "proxy: SOCKS5 proxy at %A selected an authentication method that was not offered", B({5, 1, 0}), "", ""},
      {"method 01 not offered", "", "", "10.1.2.3:80", {B({5, 1}), "", kOk4},
       "proxy: SOCKS5 proxy at %A selected an authentication method that was not offered", "", "", ""},
      {"requires authentication", "", "", "10.1.2.3:80", {B({5, 0xff}), "", ""},
       "proxy: SOCKS5 proxy at %A requires authentication", "", "", ""},
      {"unexpected version", "", "", "10.1.2.3:80", {B({4, 0}), "", ""},
       "proxy: SOCKS5 proxy at %A has unexpected version 4", "", "", ""},
      {"credentials rejected", "user", "bad", "10.1.2.3:80", {B({5, 2}), B({1, 1}), ""},
       "proxy: SOCKS5 proxy at %A rejected username/password", "", "", ""},
      {"greeting closed", "", "", "10.1.2.3:80", {kClose, "", ""},
       "proxy: failed to read greeting from SOCKS5 proxy at %A: EOF", "", "", ""},
      {"name sent unresolved", "", "", "db.example:9042", {B({5, 0}), "", kOk4}, "", "", "",
       B({5, 1, 0, 3, 10}) + "db.example" + B({0x23, 0x52})},
      {"IPv6 destination", "", "", "[fe80::1]:80", {B({5, 0}), "", kOk4}, "", "", "",
       B({5, 1, 0, 4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"IPv4-mapped destination", "", "", "[::ffff:10.0.0.1]:80", {B({5, 0}), "", kOk4}, "", "", "",
       B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80})},
      {"name of 256 bytes", "", "", n256 + ":80", {B({5, 0}), "", kOk4},
       "proxy: destination hostname too long: " + n256, B({5, 1, 0}), "", ""},
      {"bound name of length 0", "", "", "10.1.2.3:80", {B({5, 0}), "", B({5, 0, 0, 3, 0, 0, 80})}, "", "", "", ""},
      {"bound IPv6", "", "", "10.1.2.3:80", {B({5, 0}), "", B({5, 0, 0, 4}) + std::string(18, '\0')}, "", "", "", ""},
      {"unknown bound type", "", "", "10.1.2.3:80", {B({5, 0}), "", B({5, 0, 0, 7})},
       "proxy: got unknown address type 7 from SOCKS5 proxy at %A", "", "", ""},
      {"short reply", "", "", "10.1.2.3:80", {B({5, 0}), "", B({5, 0, 0}), true},
       "proxy: failed to read connect reply from SOCKS5 proxy at %A: unexpected EOF", "", "", ""},
      {"short bound address", "", "", "10.1.2.3:80", {B({5, 0}), "", B({5, 0, 0, 1, 10, 0}), true},
       "proxy: failed to read address from SOCKS5 proxy at %A: unexpected EOF", "", "", ""},
      {"no domain length", "", "", "10.1.2.3:80", {B({5, 0}), "", B({5, 0, 0, 3}), true},
       "proxy: failed to read domain length from SOCKS5 proxy at %A: EOF", "", "", ""},
      {"no bound port", "", "", "10.1.2.3:80", {B({5, 0}), "", B({5, 0, 0, 1, 1, 2, 3, 4}), true},
       "proxy: failed to read port from SOCKS5 proxy at %A: EOF", "", "", ""},
      {"no port", "", "", "10.1.2.3", {B({5, 0}), "", kOk4}, "address 10.1.2.3: missing port in address", "", "", ""},
      {"port not a number", "", "", "10.1.2.3:http", {B({5, 0}), "", kOk4},
       "proxy: failed to parse port number: http", "", "", ""},
      {"port 0", "", "", "10.1.2.3:0", {B({5, 0}), "", kOk4}, "proxy: port number out of range: 0", "", "", ""},
      {"port 65536", "", "", "10.1.2.3:65536", {B({5, 0}), "", kOk4}, "proxy: port number out of range: 65536", "", "",
       ""},
  };
  // Indexed by the reply code. Entry 0 is a filler because code 0 is success and the loop starts
  // at 1; codes 9 and 10 both expect the text for an unknown code.
  const char* reasons[] = {"",
                           "general failure",
                           "connection forbidden",
                           "network unreachable",
                           "host unreachable",
                           "connection refused",
                           "TTL expired",
                           "command not supported",
                           "address type not supported",
                           "unknown error",
                           "unknown error"};
  for (int code = 1; code <= 10; ++code) {
    cases.push_back({"reply code", "", "", "10.1.2.3:80", {B({5, 0}), "", B({5, code, 0, 1, 0, 0, 0, 0, 0, 0})},
                     std::string("proxy: SOCKS5 proxy at %A failed to connect: ") + reasons[code], "", "", ""});
  }
  auto forward = std::make_shared<TimeoutCapableDialer>(std::chrono::seconds(5), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    // Each row gets its own peer on a port chosen by the system, which is why the expected texts
    // carry %A until the address is known.
    ScriptedPeer peer(Handler(c.script, seen));
    socks5 d(c.user, c.pass, peer.addr(), forward);
    auto r = d.Dial("tcp", c.dest);
    std::string want = c.wantErr;
    if (auto p = want.find("%A"); p != std::string::npos) want.replace(p, 2, peer.addr());
    if (want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      // Other successful replies are followed by silence, so a read would wait for data that
      // doesn't come.
      if (c.script.reply == kOk4) {
        char buf[16];
        auto n = r.value()->Read(buf, sizeof(buf));
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(std::string(buf, n.value()), "hello");
      }
      (void)r.value()->Close();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), want);
    }
    // Lets go of the connection before Join: the handler may sit in WaitClose, which otherwise
    // lasts about 5 seconds and would hold up each such row.
    r = core::Error("");
    peer.Join();  // the handler has seen everything the client sent
    std::lock_guard<std::mutex> g(seen->mu);
    EXPECT_TRUE(seen->connected);  // even a bad destination opens the server connection first
    if (!c.wantGreeting.empty()) {
      EXPECT_EQ(seen->greeting, c.wantGreeting);
    }
    if (!c.wantAuth.empty()) {
      EXPECT_EQ(seen->auth, c.wantAuth);
    }
    if (!c.wantConnect.empty()) {
      EXPECT_EQ(seen->connect, c.wantConnect);
    }
    // An empty wantAuth skips the comparison above, so this row states separately that no
    // credentials exchange followed the unoffered method.
    if (std::string(c.name) == "method 02 not offered") {
      EXPECT_EQ(seen->auth, "");
    }
    if (std::string(c.name) == "name of 256 bytes") {
      EXPECT_EQ(seen->connect, "");
    }
  }
}

// Success is flattened to one string, so a URL without credentials ends in " :". The rows cover
// the default port 1080, a scheme in capitals and a bracketed IPv6 host.
TEST(Socks5, FromURLTable) {
  struct Case {
    const char* url;
    std::string want;  // "addr user:password", or the error
  } cases[] = {
      {"socks://h", "h:1080 :"},
      {"socks5://u:p@h:1081", "h:1081 u:p"},
      {"socks5h://h", "h:1080 :"},
      {"socks5h://u@h:9", "h:9 u:"},
      {"SOCKS5H://h:2", "h:2 :"},
      {"socks5h://[::1]", "[::1]:1080 :"},
      {"socks5h://h:0", "proxy: invalid port in h:0"},
      {"socks5h:///x", "proxy: invalid URL"},
      {"socks4://h", "proxy: unknown scheme: socks4"},
      {"http://h:3128", "proxy: unknown scheme: http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    // Even the refused URLs must parse; their errors are expected from FromURL.
    ASSERT_TRUE(u.ok());
    auto d = FromURL(u.value(), nullptr);
    if (!d) {
      EXPECT_EQ(d.error().Text(), c.want);
      continue;
    }
    auto* s = dynamic_cast<socks5*>(d.value().get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr() + " " + s->user() + ":" + s->password(), c.want);
  }
}

// The handler reads the greeting and then says nothing, so the 300 ms limit of the forward dialer
// has to end the handshake read as well as the connect.
TEST(Socks5, SilentServerIsCutByTheDialTimeOut) {
  auto seen = std::make_shared<Seen>();
  ScriptedPeer peer(Handler(Script{"", "", ""}, seen));
  auto forward = std::make_shared<TimeoutCapableDialer>(std::chrono::milliseconds(300), nullptr);
  URL u;
  u.scheme = "socks5";
  u.host = peer.addr();
  auto d = FromURL(u, forward);
  ASSERT_TRUE(d.ok());
  auto start = std::chrono::steady_clock::now();
  auto r = d.value()->Dial("tcp", "10.0.0.1:80");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(r.error().Text().rfind("proxy: failed to read greeting from SOCKS5 proxy at " + peer.addr() + ": read tcp ", 0),
            0u)
      << r.error().Text();
  EXPECT_TRUE(IsTimeout(r.error()));
  // The upper bound lies below the peer's own wait of about 5 seconds, so its hang-up can't be
  // what ended the read. The lower one shows that the client did wait, with 50 ms of slack.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_EQ(socks5("", "", "x:1", forward).Dial("udp", "a:1").error().Text(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
}

TEST(PerHost, BypassList) {
  PerHost p(nullptr, nullptr);
  // The /33 entry and the empty one are dropped. "*.corp.example." loses its star and final dot
  // and becomes a zone, while ".example.com" without a star and the bracketed "[::1]" end up as
  // plain names.
  p.AddFromString(" localhost , 10.0.0.0/8 , *.corp.example. , db1 ,, 10.0.0.0/33, fd00::/8, 192.168.1.7, "
                  ".example.com, *., [::1]");
  EXPECT_EQ(p.bypassNetworks().size(), 2u);
  EXPECT_EQ(p.bypassIPs().size(), 1u);
  EXPECT_EQ(p.bypassZones(), (std::vector<std::string>{".corp.example", "."}));
  EXPECT_EQ(p.bypassHosts(), (std::vector<std::string>{"localhost", "db1", ".example.com", "[::1]"}));
  // A zone covers its own name and names below it, but not "xcorp.example", which lacks the dot.
  // Names compare by case, and an IPv4-mapped address matches its IPv4 entry.
  struct {
    const char* host;
    bool bypass;
  } table[] = {
      {"10.1.2.3", true},      {"localhost", true},      {"db1", true},          {"corp.example", true},
      {"x.corp.example", true}, {"LOCALHOST", false},     {"xcorp.example", false}, {"11.0.0.1", false},
      {"fd12::1", true},       {"fe80::1", false},       {"192.168.1.7", true},  {"::ffff:192.168.1.7", true},
      {".example.com", true},  {"a.example.com", false}, {"10.0.0.0", true},     {"db", false},
  };
  for (auto& t : table) EXPECT_EQ(p.Bypass(t.host), t.bypass) << t.host;
  // The zone "." (from "*.") matches every name with a dot at the end only.
  EXPECT_FALSE(p.Bypass("plainname"));
  // IP hosts never consult zones and names.
  PerHost q(nullptr, nullptr);
  q.AddFromString("*.1.2.3, 1.2.3");
  EXPECT_FALSE(q.Bypass("10.1.2.3"));
}

TEST(PerHost, DialRoutesByHost) {
  auto seenA = std::make_shared<Seen>();
  auto seenB = std::make_shared<Seen>();
  // Captures by reference work because the records are declared before the peers: the peers are
  // destroyed first, and their destructors wait for the handlers.
  ScriptedPeer a([&](int fd) { std::lock_guard<std::mutex> g(seenA->mu); seenA->connected = true; (void)fd; });
  ScriptedPeer b([&](int fd) { std::lock_guard<std::mutex> g(seenB->mu); seenB->connected = true; (void)fd; });
  // Each side dials its own peer whatever the address names.
  class Fixed : public Dialer {
   public:
    explicit Fixed(std::string addr) : addr_(std::move(addr)) {}
    core::Result<ConnPtr> DialContext(const DialCtx* ctx, const std::string& n, const std::string&) override {
      return xnet::Dial(ctx, n, addr_, std::chrono::seconds(5), Duration(0));
    }
    std::string addr_;
  };
  PerHost p(std::make_shared<Fixed>(a.addr()), std::make_shared<Fixed>(b.addr()));
  p.AddFromString("direct.example");
  auto r1 = p.Dial("tcp", "direct.example:80");
  ASSERT_TRUE(r1.ok());
  auto r2 = p.Dial("tcp", "other.example:80");
  ASSERT_TRUE(r2.ok());
  // Without a port the host can't be split off, so the dial fails with that error.
  EXPECT_EQ(p.Dial("tcp", "nport").error().Text(), "address nport: missing port in address");
  r1.value().reset();
  r2.value().reset();
  // Join accepts connections still queued and waits for their handlers. Without it the flags could
  // be read before the accept thread had got to them.
  a.Join();
  b.Join();
  std::lock_guard<std::mutex> ga(seenA->mu), gb(seenB->mu);
  EXPECT_TRUE(seenA->connected);
  EXPECT_TRUE(seenB->connected);
}

}  // namespace
}  // namespace qz::xnet::proxy
