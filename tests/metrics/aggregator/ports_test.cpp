// Every reader of a host:port text takes the port as decimal 0-65535 and refuses anything
// else; none cuts a large number to 16 bits or looks a service name up.
#include <gtest/gtest.h>

#include <functional>

#include "core/inet/bindstr.h"
#include "helpers.h"
#include "metrics/aggregator/client.h"
#include "net/dial.h"
#include "net/proxy/proxy.h"
#include "net/scripted_peer.h"
#include "net/url.h"

namespace qz::aggregator {
namespace {

TEST(PortReaders, OnlyDecimalPortsUpTo65535) {
  testing::UdpReceiver udp;
  xnet::testing::ScriptedPeer tcp(nullptr);  // listens; connections wait in its backlog
  // Each reader: its live port, and whether it took "127.0.0.1:<text>" as that port.
  struct Reader {
    const char* name;
    uint16_t live;
    std::function<bool(const std::string& port)> takes;
  };
  const Reader readers[] = {
      {"aggregator UDP client", udp.Port(),
       [&](const std::string& p) {
         auto c = NewClient("auto", "127.0.0.1:" + p);
         if (!c.ok()) return false;
         EXPECT_EQ(c.value()->Write("probe").n, 5u);
         return udp.Recv(2000).value_or("") == "probe";
       }},
      {"bind string", 9042, [](const std::string& p) { return xnet::GetBindStr("127.0.0.1:" + p) == "127.0.0.1:9042"; }},
      {"host name with port", 9042,
       [](const std::string& p) { return xnet::SplitHostAndPort("db.example:" + p).port == 9042 && !p.empty(); }},
      {"dial (api-uri, http proxy)", static_cast<uint16_t>(tcp.port()),
       [](const std::string& p) {
         auto c = xnet::Dial(nullptr, "tcp", "127.0.0.1:" + p, std::chrono::seconds(2), xnet::Duration(0));
         if (c) (void)c.value()->Close();
         return static_cast<bool>(c);
       }},
      {"socks proxy URL", 1080,
       [](const std::string& p) {
         auto u = xnet::ParseURL("socks5://127.0.0.1:" + p);
         if (!u) return false;
         auto d = xnet::proxy::FromURL(u.value(), xnet::proxy::Direct());
         return static_cast<bool>(d) && u->Port() == p;
       }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    const std::string live = std::to_string(r.live);
    struct Case {
      std::string port;
      bool taken;
    } cases[] = {
        {live, true},
        {"0" + live, true},
        {std::to_string(r.live + 65536), false},  // 16 bits of it are the live port
        {std::to_string(r.live + 4294967296ULL), false},
        {"65536", false},
        {"99999", false},
        {"-1", false},
        {"+" + live, false},
        {live + " ", false},
        {"0x" + live, false},
        {"domain", false},  // a service name
        {"", false},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(r.takes(c.port), c.taken) << "port text \"" << c.port << "\"";
    }
  }
  EXPECT_EQ(NewClient("udp", "127.0.0.1:99999").error().Text(), "address 99999: invalid port");
}

}  // namespace
}  // namespace qz::aggregator
