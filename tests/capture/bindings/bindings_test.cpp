/*
 * Checks how address lists are parsed and compared, and how a process's listening sockets are
 * found. getSocketsData splits a socket table into rows of fields, SelectSockets filters them by
 * column, getOpenFiles returns a process's descriptor links, and getListenSockets matches the two
 * by inode. parseAddrFromProc then turns a row's hexadecimal address into the form the parser
 * prints. Most of the socket tests read a temporary directory laid out like /proc; the last one
 * looks for a real listener of the test process.
 */
#include "capture/bindings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "capture/bindings/fixture.h"
#include "core/log/log.h"

namespace qz::ps {
namespace {

using qz::testing::TempTree;
using qz::testing::TcpRow;

using qz::testing::LogLevelScope;

// The addresses come back unsorted, .9 before .3, so the table can show that resolved bindings are
// put in order. Any host but db fails, and no real lookup takes place.
xnet::HostResolver FakeResolver() {
  return [](const std::string& host) -> core::Result<std::vector<xnet::IPBytes>> {
    if (host == "db") return std::vector<xnet::IPBytes>{{10, 0, 0, 9}, {10, 0, 0, 3}};
    return core::Error("lookup " + host + ": no such host");
  };
}

TEST(Bindings, ParseTable) {
  struct Case {
    const char* text;
    bool resolve;
    const char* string;  // "" for no value
    const char* ns;
  };
  // With resolve the addresses are sorted, without it they keep the order written; duplicates stay
  // in both. A bare 0 becomes [::], and an IPv4-mapped address becomes plain IPv4. One name can
  // expand to several addresses, as db does. A single bad item, an empty item, a space or a
  // namespace without its parentheses rejects the whole text.
  const Case cases[] = {
      {"db@(10.0.0.1:9042)", true, "db@(10.0.0.1:9042)", "db"},
      {"10.0.0.2:9042,10.0.0.1:9042", true, "10.0.0.1:9042,10.0.0.2:9042", ""},
      {"10.0.0.2:9042,10.0.0.1:9042", false, "10.0.0.2:9042,10.0.0.1:9042", ""},
      {"10.0.0.1:9042,10.0.0.1:9042", true, "10.0.0.1:9042,10.0.0.1:9042", ""},
      {"0:9042", false, "[::]:9042", ""},
      {"[::ffff:10.0.0.1]:9042", false, "10.0.0.1:9042", ""},
      {"HN=0123456789ab@(db:9042,127.0.0.1:7000)", true,
       "HN=0123456789ab@(10.0.0.3:9042,10.0.0.9:9042,127.0.0.1:7000)", "HN=0123456789ab"},
      {"db:9042", false, "", ""},  // names are only looked up with resolve
      {"nosuch:9042", true, "", ""},
      {"@(10.0.0.1:9042)", true, "", ""},
      {"db@10.0.0.1:9042", true, "", ""},
      {"db@(10.0.0.1:9042", true, "", ""},
      {"db@()", true, "", ""},
      {"a@(x)@(y)", true, "", ""},
      {"a@(10.0.0.1:1)@(10.0.0.1:2)", true, "", ""},
      {"10.0.0.1:9042,", true, "", ""},
      {"10.0.0.1:9042,,10.0.0.2:9042", false, "", ""},
      {"10.0.0.1:9042, 10.0.0.2:9042", true, "", ""},
      {"", true, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto b = ParseBindings(c.text, c.resolve, FakeResolver());
    EXPECT_EQ(String(b), c.string) << c.text << " resolve=" << c.resolve;
    // An empty expected string means that no value came back, not a value that prints as nothing.
    EXPECT_EQ(b.has_value(), *c.string != '\0') << c.text;
    if (b) {
      EXPECT_EQ(b->GetNamespace(), c.ns) << c.text;
    }
  }
  auto b = ParseBindings("db@(10.0.0.1:9042)", true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetBinds(), "10.0.0.1:9042");
  // The free function accepts a missing value and gives "", so callers need no check of their own.
  EXPECT_EQ(GetBinds(std::nullopt), "");
}

TEST(Bindings, RequiresIPv6AndNewBindings) {
  // The answer follows the parsed address and not its spelling: 0 has become [::], while the
  // mapped address on the next line has become IPv4. One IPv6 address in the list is enough.
  EXPECT_TRUE(ParseBindings("0:9042", false)->RequiresIPv6());
  EXPECT_FALSE(ParseBindings("[::ffff:10.0.0.1]:9042", false)->RequiresIPv6());
  EXPECT_TRUE(ParseBindings("10.0.0.1:1,[::1]:2", false)->RequiresIPv6());
  auto n = NewBindings({"10.0.0.2:1", "127.000.0.1:2"}, "LX=web");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->String(), "LX=web@(10.0.0.2:1,127.0.0.1:2)");
  EXPECT_FALSE(NewBindings({}, "LX=web"));
  EXPECT_FALSE(NewBindings({"10.0.0.1:1", "bad"}, ""));
}

TEST(Bindings, EqualAndContains) {
  // Parsed without resolve, because sorting would make the reordered pair below equal.
  auto P = [](const char* t) { return ParseBindings(t, false); };
  struct Case {
    OptBindings a, b;
    bool contains;
    bool equal;
  };
  const Case cases[] = {
      {P("10.0.0.1:1,10.0.0.2:2,10.0.0.3:3"), P("10.0.0.3:3,10.0.0.1:1"), true, false},
      // Same binds in another order: a match (compared as sets), yet not Equal.
      {P("10.0.0.1:1,10.0.0.2:2"), P("10.0.0.2:2,10.0.0.1:1"), true, false},
      {P("10.0.0.1:1,10.0.0.2:2"), P("10.0.0.1:1,10.0.0.2:2"), true, true},
      {P("10.0.0.1:1,10.0.0.1:1"), P("10.0.0.1:1,10.0.0.2:2"), false, false},
      {P("10.0.0.1:1"), P("10.0.0.1:1,10.0.0.2:2"), false, false},
      {P("10.0.0.1:1"), P("10.0.0.2:2"), false, false},
      {P("ns@(10.0.0.1:1,10.0.0.2:2,10.0.0.3:3)"), P("10.0.0.1:1"), false, false},
      {P("ns@(10.0.0.1:1,10.0.0.2:2)"), P("ns@(10.0.0.2:2)"), true, false},
      {P("ns@(10.0.0.1:1)"), P("other@(10.0.0.1:1)"), false, false},
      {std::nullopt, std::nullopt, true, true},
      {P("10.0.0.1:1"), std::nullopt, false, false},
      {std::nullopt, P("10.0.0.1:1"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Contains(c.a, c.b), c.contains) << String(c.a) << " contains " << String(c.b);
    EXPECT_EQ(Equal(c.a, c.b), c.equal) << String(c.a) << " equal " << String(c.b);
  }
}

TEST(Bindings, ParseAddrFromProc) {
  struct Case {
    const char* in;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"0100007F:2352", "127.0.0.1:9042"},
      {"00000000000000000000000001000000:2352", "[::1]:9042"},
      {"0000000000000000FFFF00000100007F:0050", "127.0.0.1:80"},
      {"B80D0120000000000000000001000000:FFFF", "[2001:db8::1]:65535"},
      {"0100007f:0", "127.0.0.1:0"},
      {"0100007F:10000", ""},
      {"0100007F:", ""},
      {"0100007F", ""},
      {"0100007F:2352:1", ""},
      {"0100007:2352", ""},
      {"0100007G:2352", ""},
      {"01000000000000:2352", ""},
      {"0100007F:+352", ""},
  };
  for (const auto& c : cases) {
    auto a = parseAddrFromProc(c.in);
    EXPECT_EQ(a ? a->String() : "", c.want) << c.in;
  }
}

TEST(Bindings, SocketTableLines) {
  TempTree t;
  // After the first row come lines of two, zero, one and five fields, numbered 2 to 5. The first
  // three are skipped without a message.
  std::string body = std::string(qz::testing::kTcpHeader) + TcpRow(0, "0100007F:2352", "0A", 111) +
                     "0 0\n" + "\n" + "0\n" + "a b c d e\n" + TcpRow(5, "0100007F:0050", "01", 222) +
                     "   9: 0100007F:0051 00000000:0000 0A 0 0 0 0 0 333";  // no newline: not read
  t.Write("tcp", body);
  LogLevelScope lv(log::DEBUG);
  ::testing::internal::CaptureStderr();
  auto rows = getSocketsData(t.Path("tcp"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rows.size(), 2u);
  // Field 1 is the local address, field 3 the state (0A listening, 01 established) and field 9 the
  // inode.
  EXPECT_EQ(rows[0][1], "0100007F:2352");
  EXPECT_EQ(rows[0][3], "0A");
  EXPECT_EQ(rows[0][9], "111");
  EXPECT_EQ(rows[1][9], "222");
  // Only the five-field line is reported, with its line number (the header is not counted).
  std::string want = "[WARN] pid[" + std::to_string(getpid()) + "] Error parsing " + t.Path("tcp") +
                     " line 5 [\"a b c d e\\n\"]->[a b c d e] with header [" +
                     core::Quote(qz::testing::kTcpHeader) + "]: <nil>";
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_EQ(err.find("line 2"), std::string::npos) << err;
  EXPECT_EQ(err.find("line 3"), std::string::npos) << err;
  EXPECT_EQ(err.find("line 4"), std::string::npos) << err;

  auto listening = SelectSockets(rows, {{3, "0A"}});
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0][9], "111");
  // All conditions must hold for the same row: 222 exists, but its state is 01. A column past the
  // end of the row, such as 40 below, matches nothing.
  EXPECT_EQ(SelectSockets(rows, {{3, "0A"}, {9, "222"}}).size(), 0u);
  EXPECT_EQ(SelectSockets(rows, {{40, "x"}}).size(), 0u);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(getSocketsData(t.Path("missing")).empty());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: unable to open " + t.Path("missing") + " : open "), std::string::npos) << err;
}

TEST(Bindings, LongSocketTableIsReadWhole) {
  TempTree t;
  std::string body = qz::testing::kTcpHeader;
  const int n = 5000;  // several reads of the 256 KiB buffer
  for (int i = 0; i < n; i++) body += TcpRow(i, "0100007F:2352", i % 2 ? "0A" : "01", 1000 + i);
  // Makes sure that the table is longer than one and a half buffers (393,216 bytes), so that
  // reading has to carry on past the first one.
  ASSERT_GT(body.size(), 3u * 262144u / 2);
  t.Write("tcp", body);
  auto rows = getSocketsData(t.Path("tcp"));
  ASSERT_EQ(rows.size(), size_t(n));
  // Consecutive inodes would reveal a row that was lost, doubled or cut where two reads meet.
  for (int i = 0; i < n; i++) ASSERT_EQ(rows[i][9], std::to_string(1000 + i));
}

// A fake process 42 with an IPv4 and an IPv6 table and descriptor links.
void MakeProcess(const TempTree& t) {
  t.Write("42/net/tcp", std::string(qz::testing::kTcpHeader) + TcpRow(0, "0100007F:2352", "0A", 501) +
                            TcpRow(1, "0100007F:1B58", "01", 502) + TcpRow(2, "0500000A:2352", "0A", 503) +
                            TcpRow(3, "0600000A:2352", "0A", 504) + TcpRow(4, "0600000A:2353", "0A", 504) +
                            TcpRow(5, "0700000A:2352", "0A", 505));
  t.Write("42/net/tcp6", std::string(qz::testing::kTcp6Header) +
                             TcpRow(0, "00000000000000000000000001000000:1B58", "0A", 601));
  t.Link("42/fd/0", "/dev/null");
  t.Link("42/fd/10", "socket:[601]");   // IPv6 listener, listed before "3" (lexical order)
  t.Link("42/fd/3", "socket:[501]");    // listening
  t.Link("42/fd/4", "socket:[502]");    // established: not listening
  t.Link("42/fd/5", "socket:[504]");    // two rows with this inode: dropped
  t.Link("42/fd/6", "socket:[501]");    // the same socket again
  t.Link("42/fd/7", "socket:[999]");    // no row
  // Carries the inode of a listening socket, but the link is not a socket link and must not match.
  t.Link("42/fd/8", "pipe:[501]");
  t.Link("42/fd/9", "socket:[503]x");   // the link pattern is anchored at the start only
}

TEST(Bindings, ListenSocketsOnFixture) {
  TempTree t;
  MakeProcess(t);
  // Links are returned in the lexical order of their names, with repeats kept and nothing filtered
  // yet.
  EXPECT_EQ(getOpenFiles(42, t.Root()),
            (std::vector<std::string>{"/dev/null", "socket:[601]", "socket:[501]", "socket:[502]", "socket:[504]",
                                      "socket:[501]", "socket:[999]", "pipe:[501]", "socket:[503]x"}));
  LogLevelScope lv(log::DEBUG);
  ::testing::internal::CaptureStderr();
  auto rows = getListenSockets(42, t.Root());
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> addrs;
  for (const auto& r : rows) addrs.push_back(parseAddrFromProc(r[1])->String());
  // The order follows the descriptors: 10 gives inode 601, 3 and 6 both give 501, and 9 gives 503.
  // The same socket is listed once per descriptor. Descriptors 4, 5, 7 and 8 drop out for their
  // state, the doubled inode, the missing row and the pipe.
  EXPECT_EQ(addrs, (std::vector<std::string>{"[::1]:7000", "127.0.0.1:9042", "127.0.0.1:9042", "10.0.0.5:9042"}));
  EXPECT_NE(err.find("GLS pid 42 has 2 sockets matching inode 504"), std::string::npos) << err;
  EXPECT_NE(err.find("GLS pid 42 socket binding for inode 501: '127.0.0.1:9042'"), std::string::npos) << err;
}

TEST(Bindings, UnreadableDescriptorsGiveNothing) {
  TempTree t;
  // Process 43 has a socket table but no fd directory. Without descriptors no row can be tied to
  // the process, so the result is empty and a warning is logged.
  t.Write("43/net/tcp", std::string(qz::testing::kTcpHeader) + TcpRow(0, "0100007F:2352", "0A", 501));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(getListenSockets(43, t.Root()).empty());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[WARN]"), std::string::npos);
  EXPECT_NE(err.find("Error opening  " + t.Path("43/fd/") + " : open "), std::string::npos) << err;
}

TEST(Bindings, OwnListenerFoundInRealProc) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  // Zeroing the structure leaves the port at 0, which lets the kernel choose a free one;
  // getsockname below reads it back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A socket that is bound but not listening would not have state 0A in the table.
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string want = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  bool found = false;
  // Called without a root, so the default is used. The process may have other listeners, so the
  // loop looks for this one address instead of comparing the whole list, and the socket stays open
  // until the search is done.
  for (const auto& r : getListenSockets(uint64_t(getpid()))) {
    auto a = parseAddrFromProc(r[1]);
    if (a && a->String() == want) found = true;
  }
  ::close(s);
  EXPECT_TRUE(found) << want;
}

}  // namespace
}  // namespace qz::ps
