// Request heads: a field value, name, host or target that could end a line or the head early is
// refused before any byte goes out, both by the transport and by the writer itself.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "net/http.h"
#include "net/http_wire.h"
#include "net/http_helpers.h"
#include "net/scripted_peer.h"

namespace qz::xnet {
namespace {

using namespace xnet::testing;

struct HeadCase {
  const char* name;
  std::string method, target, host;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string err;  // "" accepted
};

std::vector<HeadCase> HeadCases() {
  const std::string token = "tok-SECRET";
  return {
      {"plain", "GET", "/api/v2/x", "h:1", {{"Authorization", "Bearer " + token}}, ""},
      {"tab, blank and bytes above 0x7f", "POST", "/x", "h", {{"X-A", "a\tb c \xc3\xa9"}}, ""},
      {"CR LF in a value", "GET", "/x", "h", {{"Authorization", "Bearer " + token + "\r\nX-Evil: 1"}},
       "net/http: invalid header field value for \"Authorization\""},
      {"LF alone", "GET", "/x", "h", {{"User-Agent", "ua\nX-Evil: 1"}},
       "net/http: invalid header field value for \"User-Agent\""},
      {"CR alone", "GET", "/x", "h", {{"X-A", token + "\r"}}, "net/http: invalid header field value for \"X-A\""},
      {"NUL", "GET", "/x", "h", {{"X-A", std::string("a\0b", 3)}}, "net/http: invalid header field value for \"X-A\""},
      {"DEL", "GET", "/x", "h", {{"X-A", "a\x7f"}}, "net/http: invalid header field value for \"X-A\""},
      {"another control byte", "GET", "/x", "h", {{"X-A", "a\x1b[0m"}},
       "net/http: invalid header field value for \"X-A\""},
      {"name with a colon", "GET", "/x", "h", {{"X-A: 1\r\nX-B", "v"}},
       "net/http: invalid header field name \"X-A: 1\\r\\nX-B\""},
      {"empty name", "GET", "/x", "h", {{"", "v"}}, "net/http: invalid header field name \"\""},
      {"host with CR LF", "GET", "/x", "h\r\nX-Evil: 1", {}, "http: invalid Host header"},
      {"host with a blank", "GET", "/x", "h x", {}, "http: invalid Host header"},
      {"target with a blank", "GET", "/x HTTP/1.1\r\nX-Evil: 1", "h", {}, "net/http: invalid request target"},
      {"method with a blank", "GET /", "/x", "h", {}, "net/http: invalid method \"GET /\""},
  };
}

TEST(RequestHead, CheckedPartByPart) {
  for (const auto& c : HeadCases()) {
    SCOPED_TRACE(c.name);
    Header h;
    for (const auto& [n, v] : c.fields) h.Add(n, v);
    auto st = CheckRequestHead(c.method, c.target, c.host, h);
    EXPECT_EQ(st ? "" : st.error().Text(), c.err);
    if (!st) {
      EXPECT_EQ(st.error().Text().find("SECRET"), std::string::npos);
    }
  }
}

// The writer itself refuses: not one byte of a bad head reaches the peer.
TEST(RequestHead, TheWriterWritesNothingOfABadHead) {
  for (const auto& c : HeadCases()) {
    SCOPED_TRACE(c.name);
    std::string got;
    ScriptedPeer peer([&](int fd) {
      // Everything the client sent until it hung up (5 s at most).
      for (;;) {
        std::string b = ScriptedPeer::ReadN(fd, 1);
        if (b.empty()) break;
        got += b;
      }
    });
    auto conn = Dial(nullptr, "tcp", peer.addr(), std::chrono::seconds(5), Duration(0));
    ASSERT_TRUE(conn);
    Header h;
    for (const auto& [n, v] : c.fields) h.Add(n, v);
    auto st = wire::WriteRequest(*conn.value(), c.method, c.target, c.host, h, nullptr);
    (void)conn.value()->Close();
    peer.Join();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_EQ(got.rfind(c.method + " " + c.target + " HTTP/1.1\r\n", 0), 0u) << got;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
      EXPECT_EQ(got, "");
    }
  }
}

// The transport refuses before it dials.
TEST(RequestHead, TheTransportRefusesBeforeDialling) {
  std::atomic<int> conns{0};
  ScriptedPeer peer([&](int) { ++conns; });
  auto t = std::make_shared<Transport>(TransportOptions{});
  auto req = NewRequest("GET", "http://" + peer.addr() + "/x");
  ASSERT_TRUE(req.ok());
  req.value().header.Add("Authorization", "Bearer tok\r\nX-Evil: 1");
  HttpClient c(t);
  auto r = c.Do(req.value());
  ASSERT_TRUE(r.err.has_value());
  EXPECT_NE(r.err->Text().find("net/http: invalid header field value for \"Authorization\""), std::string::npos)
      << r.err->Text();
  EXPECT_EQ(r.err->Text().find("X-Evil"), std::string::npos) << r.err->Text();
  EXPECT_EQ(t->Dials(), 0u);
  peer.Join();
  EXPECT_EQ(conns.load(), 0);
}

TEST(RequestHead, HeaderSafeURL) {
  struct Case {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://api.example/api", true},
      {"http://user:p%40ss%20word@proxy:3128", true},
      {"", true},
      {"http://u%0d%0aX-Evil:%201@proxy:3128", false},
      {"http://u:pw%0A@proxy:3128", false},
      {"https://api%0D.example/api", false},
      {"https://api.example/\r\nX-Evil: 1", false},
      {"https://api.example/%7f", false},
      {"https://api.example/%00", false},
      {"https://api.example/%", true},
      {"https://api.example/%0", true},
      {"https://api.example/%zz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderSafeURL(c.url), c.safe) << c.url;
}

}  // namespace
}  // namespace qz::xnet
