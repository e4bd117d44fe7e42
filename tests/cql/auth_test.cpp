/*
 * Plays CQL login exchanges, frame by frame, through a test connection and checks the user it
 * learns, its pending entries, the events it yields and what reaches the log. A request is filed
 * under its stream number, and the response with the same number settles it, so the user is set
 * only once AUTH_SUCCESS arrives. The log tests raise or set the process-wide level, capture
 * stderr within a scope and then restore the level. The set of known authenticator names also
 * outlives a test, so names seen earlier affect which lines later ones produce.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/log/log.h"
#include "cql/processors.h"
#include "helpers.h"

namespace qz::cstar {
namespace {

using cqltest::Body;
using cqltest::Bytes;
using cqltest::Conn;
using cqltest::Frame;
using cqltest::T;

// Writes the length before the raw bytes. The view carries its own size, so the zeros that
// separate the fields of a token survive.
Bytes Token(std::string_view raw) { return Body().BytesV(raw).bytes(); }

TEST(Login, PlainTokenTable) {
  struct Case {
    const char* name;
    Bytes body;
    std::string user;  // connection user after AUTH_SUCCESS
  };
  using namespace std::string_literals;
  // A PLAIN token is identity, zero, user, zero, password. The user is taken only when the
  // identity is empty, the user is not, both zeros are present and nothing follows the token. The
  // s suffix matters: a plain literal would end at its first zero byte.
  const std::vector<Case> cases = {
      {"plain", Token("\0alice\0pw-1"s), "alice"},
      {"authorization identity set", Token("admin\0alice\0pw-1"s), ""},
      {"empty user", Token("\0\0pw-1"s), ""},
      {"two bytes", Token("\0a"s), ""},
      {"no second zero", Token("\0alice"s), ""},
      {"bytes after the token", cqltest::Concat({Token("\0alice\0pw-1"s), Bytes{0}}), ""},
      {"null token", Body().Int(-1).bytes(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    conn.Request(Frame(0x04, 0, 2, opAuthResponse, c.body), T(1));
    // Even a malformed token files an entry, so the AUTH_SUCCESS on stream 2 finds something to
    // remove and the user simply stays empty.
    ASSERT_EQ(conn.state.pendingEvents.size(), 1u) << "always filed";
    conn.Response(Frame(0x84, 0, 2, opAuthSuccess, Body().Int(-1).bytes()), T(2));
    EXPECT_EQ(conn.state.user, c.user);
    EXPECT_TRUE(conn.state.pendingEvents.empty());
  }
}

TEST(Login, UserReachesLaterEventsAndNoTokenIsLogged) {
  using namespace std::string_literals;
  const int level = log::CurrentLevel();
  // At DEBUG the search for secrets also covers the most detailed lines.
  log::SetLevel(log::DEBUG);
  std::string logged;
  Conn c;
  {
    cqltest::StderrCapture cap;
    c.Request(Frame(0x04, 0, 0, opOptions, {}), T(1));
    c.Response(Frame(0x84, 0, 0, opSupported, Body().Short(0).bytes()), T(2));
    c.Request(Frame(0x04, 0, 1, opStartup, Body().Short(1).String("CQL_VERSION").String("3.0.0").bytes()), T(3));
    c.Response(Frame(0x84, 0, 1, opAuthenticate, Body().String("org.apache.cassandra.auth.PasswordAuthenticator").bytes()), T(4));
    // A query sent before the login completes carries the user too: events are built late.
    c.Request(Frame(0x04, 0, 5, opQuery, cqltest::QueryBody("SELECT * FROM t")), T(5));
    // The query on stream 5 went out before this login, but its result comes after AUTH_SUCCESS.
    // The user is read when the event is built, so the event carries "bob".
    c.Request(Frame(0x04, 0, 2, opAuthResponse, Token("\0bob\0Sup3rSecretPw"s)), T(6));
    // The server's final token is as confidential as the client's, so its text is searched for
    // below as well.
    c.Response(Frame(0x84, 0, 2, opAuthSuccess, Token("final-token-XYZ")), T(7));
    c.Response(Frame(0x84, 0, 5, opResult, cqltest::VoidResult()), T(8));
    logged = cap.Text();
  }
  log::SetLevel(level);
  EXPECT_EQ(c.state.user, "bob");
  auto evts = c.Take();
  // Only the query gives an event; the handshake exchanges give none.
  ASSERT_EQ(evts.size(), 1u);
  EXPECT_EQ(evts[0]->User(), "bob");
  EXPECT_TRUE(c.state.pendingEvents.empty());
  // Proves that the login was logged at all, without which the two absence checks below would mean
  // nothing.
  EXPECT_NE(logged.find("procAuthResponse OK user [bob]"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Sup3rSecretPw"), std::string::npos);
  EXPECT_EQ(logged.find("final-token-XYZ"), std::string::npos);
}

// The STARTUP line shows the option map with the values of credential-like options masked,
// whatever the letter case of their names; other options stay readable.
TEST(Login, StartupLineMasksCredentialOptions) {
  // Each value to be masked starts with "pw-", so a single search for that prefix covers all of
  // them.
  const std::vector<std::pair<std::string, std::string>> options = {
      {"CQL_VERSION", "3.0.0"},       {"DRIVER_NAME", "drv"},          {"PASSWORD", "pw-one"},
      {"password", "pw-two"},         {"Password", "pw-three"},        {"db_password", "pw-four"},
      {"AUTH_TOKEN", "pw-five"},      {"client_secret", "pw-six"},     {"API_KEY", "pw-seven"},
      {"PWD", "pw-eight"},            {"Credentials", "pw-nine"},
  };
  Body b;
  b.Short(static_cast<uint16_t>(options.size()));
  for (const auto& [k, v] : options) b.String(k).String(v);
  const int level = log::CurrentLevel();
  log::SetLevel(log::DEBUG);
  std::string logged;
  {
    cqltest::StderrCapture cap;
    Conn c;
    c.Request(Frame(0x04, 0, 1, opStartup, b.bytes()), T(1));
    logged = cap.Text();
  }
  log::SetLevel(level);
  EXPECT_NE(logged.find("!!!!! STARTUP stream=1 map["), std::string::npos) << logged;
  // Options are printed in byte order of their names, upper case before lower: "CQL_VERSION"
  // precedes "Credentials" because 'Q' sorts before 'r'.
  EXPECT_NE(logged.find("CQL_VERSION:3.0.0 Credentials:******* DRIVER_NAME:drv "), std::string::npos) << logged;
  EXPECT_NE(logged.find("PASSWORD:******* "), std::string::npos) << logged;
  // No trailing space is expected here, because "password" sorts last in the map.
  EXPECT_NE(logged.find("password:*******"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("pw-"), std::string::npos) << logged;
}

TEST(Login, FailuresLeaveTheUser) {
  using namespace std::string_literals;
  Conn c;
  c.Request(Frame(0x04, 0, 2, opAuthResponse, Token("\0bob\0x"s)), T(1));
  // The ERROR settles the entry on stream 2 and discards the user name held in it.
  c.Response(Frame(0x84, 0, 2, opError, cqltest::ErrorBody(0x0100, "Bad credentials")), T(2));
  EXPECT_TRUE(c.state.user.empty());
  EXPECT_TRUE(c.state.pendingEvents.empty());
  EXPECT_TRUE(c.Take().empty()) << "the ERROR yields no event";
  // A challenge drops the entry; a new AUTH_RESPONSE files another.
  c.Request(Frame(0x04, 0, 3, opAuthResponse, Token("\0bob\0x"s)), T(3));
  c.Response(Frame(0x84, 0, 3, opAuthChallenge, Token("nonce")), T(4));
  EXPECT_TRUE(c.state.pendingEvents.empty());
  EXPECT_TRUE(c.state.user.empty());
  // OPTIONS with a body files nothing; its SUPPORTED matches nothing.
  c.Request(Frame(0x04, 0, 4, opOptions, Bytes{1}), T(5));
  EXPECT_TRUE(c.state.pendingEvents.empty());
}

TEST(Login, NewAuthenticatorClassIsLoggedOnceUnderTwoThreads) {
  const int level = log::CurrentLevel();
  // At INFO a repeated class name stays silent, since repeats are logged only at DEBUG. The 40
  // connections below, 20 per thread, must therefore leave exactly one line, whichever thread
  // comes first.
  log::SetLevel(log::INFO);
  std::string logged;
  {
    cqltest::StderrCapture cap;
    auto run = [] {
      for (int i = 0; i < 20; ++i) {
        Conn c;
        c.Request(Frame(0x04, 0, 1, opStartup, Body().Short(0).bytes()), T(1));
        c.Response(Frame(0x84, 0, 1, opAuthenticate, Body().String("com.example.Auth\nFAKE LINE").bytes()), T(2));
      }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    logged = cap.Text();
  }
  log::SetLevel(level);
  size_t n = 0;
  for (size_t p = logged.find("procAuthenticate"); p != std::string::npos; p = logged.find("procAuthenticate", p + 1)) ++n;
  EXPECT_EQ(n, 1u) << logged;
  // The newline sent by the server must appear as a backslash and an "n" inside the quotes, so one
  // message stays on one line.
  EXPECT_NE(logged.find("class=[\"com.example.Auth\\nFAKE LINE\"]"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("\nFAKE LINE"), std::string::npos) << "the name cannot start a log line";
}

TEST(Login, AuthenticateCountsTheBytesAfterTheClassAndTheSetOfNamesIsBounded) {
  const int level = log::CurrentLevel();
  log::SetLevel(log::DEBUG);
  std::string logged;
  // Names made known by earlier tests in this process already take up room, so the expectation
  // below is worked out from this count and not from zero.
  const size_t before = KnownAuthenticatorCount();
  {
    cqltest::StderrCapture cap;
    auto authenticate = [](const std::string& cls, const Bytes& extra) {
      Conn c;
      c.Request(Frame(0x04, 0, 1, opStartup, Body().Short(0).bytes()), T(1));
      c.Response(Frame(0x84, 0, 1, opAuthenticate, cqltest::Concat({Body().String(cls).bytes(), extra})), T(2));
    };
    authenticate("org.apache.cassandra.auth.PasswordAuthenticator", {1, 2, 3});
    authenticate("org.apache.cassandra.auth.PasswordAuthenticator", {});
    // Ten more distinct names than the set can hold, so it fills up however many were there
    // before.
    for (size_t i = 0; i < kMaxKnownAuthenticators + 10; ++i) authenticate("com.example.Bounded" + std::to_string(i), {});
    logged = cap.Text();
  }
  log::SetLevel(level);
  EXPECT_NE(logged.find("class=[\"org.apache.cassandra.auth.PasswordAuthenticator\"] extra 3 bytes"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("class=[\"org.apache.cassandra.auth.PasswordAuthenticator\"] extra 0 bytes"), std::string::npos);
  EXPECT_EQ(KnownAuthenticatorCount(), kMaxKnownAuthenticators);
  // New names are logged at INFO while the set has room, then only at DEBUG.
  size_t info = 0, debug = 0;
  std::istringstream lines(logged);
  for (std::string l; std::getline(lines, l);) {
    // Skips the lines of other classes, which would upset the two counts.
    if (l.find("com.example.Bounded") == std::string::npos) continue;
    if (l.find("[INFO]") != std::string::npos) ++info;
    if (l.find("[DEBUG]") != std::string::npos) ++debug;
  }
  EXPECT_EQ(info, kMaxKnownAuthenticators - before);
  // Names beyond the limit are still logged, only at the lower level, so no line may be lost.
  EXPECT_EQ(info + debug, kMaxKnownAuthenticators + 10);
  EXPECT_NE(logged.find("class=[\"com.example.Bounded" + std::to_string(kMaxKnownAuthenticators + 9) + "\"]"),
            std::string::npos);
}

}  // namespace
}  // namespace qz::cstar
