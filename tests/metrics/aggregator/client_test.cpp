// The aggregator clients: NewClient's choices, the Unix client against real listeners (absent,
// gone, restarted, of another user) and the in-memory client's buffer.
#include "metrics/aggregator/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "common/shared_copies.h"
#include "core/kit/fault.h"
#include "helpers.h"

namespace qz::aggregator {
namespace {

using namespace std::chrono_literals;

std::string ErrText(const core::Status& s) { return s.ok() ? "" : s.error().Text(); }

TEST(NewClient, ChoosesByNetworkAndAddress) {
  struct {
    const char* network;
    const char* address;
    bool ok;
    bool packet;
  } cases[] = {
      {"auto", "/run/agg/ipc", true, false},  // not connected yet: no error
      {"auto", "127.0.0.1:8034", true, true},
      {"udp", "127.0.0.1:8034", true, true},
      {"udp4", "127.0.0.1:8034", true, true},
      {"udp6", "[::1]:8034", true, true},
      {"unix", "relative/path", true, false},
      {"auto", "", false, false},  // the UDP way, failing in resolution
      {"auto", "127.0.0.1", false, false},
      {"udp", "127.0.0.1:notaport", false, false},
      {"udp4", "[::1]:8034", false, false},
      {"tcp", "STA_test_dummy", true, true},  // the dummy address wins over any network
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.network, c.address);
    EXPECT_EQ(r.ok(), c.ok) << c.network << " " << c.address << ": " << (r.ok() ? "" : r.error().Text());
    if (r.ok()) {
      EXPECT_EQ(r.value()->IsPacketOriented(), c.packet) << c.network << " " << c.address;
      EXPECT_TRUE(r.value()->Close().ok());
    }
  }
  EXPECT_EQ(NewClient("auto", "").error().Text(), "missing address");
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    ADD_FAILURE() << "no fault";
  } catch (const core::Fault& f) {
    EXPECT_EQ(f.Text(), "unsupported network type: tcp");
  }
}

TEST(DummyClient, SharedBufferEndsWritesWithLineFeeds) {
  auto a = NewClient("auto", kDummyAddress);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value()->Write("a").n, 1u);
  EXPECT_EQ(a.value()->Write("b c\n").n, 4u);
  EXPECT_EQ(a.value()->Write("").n, 0u);
  EXPECT_EQ(DummyBuffer(), "a\nb c\n");
  auto b = NewClient("udp", kDummyAddress);  // a new one empties the buffer
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(DummyBuffer(), "");
  // At most 1 MiB is kept; later writes still succeed.
  std::string chunk(1000, 'x');
  for (int i = 0; i < 1100; ++i) {
    auto r = b.value()->Write(chunk);
    ASSERT_TRUE(r.err.ok());
    ASSERT_EQ(r.n, chunk.size());
  }
  EXPECT_EQ(DummyBuffer().size(), kDummyBufferMax);
  (void)NewClient("auto", kDummyAddress);
}

TEST(UdpClient, SendsDatagrams) {
  testing::UdpReceiver rx;
  auto c = NewClient("auto", rx.Address());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value()->Write("", 0).n, 0u);  // the probe: an empty datagram
  EXPECT_EQ(rx.Recv().value_or("none"), "");
  EXPECT_EQ(c.value()->Write("host.a 1 g").n, 10u);
  EXPECT_EQ(rx.Recv().value_or("none"), "host.a 1 g");
  c.value()->Reset();
  EXPECT_TRUE(c.value()->Close().ok());
}

TEST(UnixClient, ConnectsLazilyAndAgainAfterFailures) {
  signal(SIGPIPE, SIG_DFL);  // a write to a gone peer must not kill us
  testutil::TempDir dir;
  std::string path = dir / "agg.sock";
  auto c = UnixClient(path);
  EXPECT_FALSE(c->IsPacketOriented());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ErrText(c->Write("x").err), "UnixClient.Write: cannot connect");

  {
    testutil::Subprocess peer({"/usr/bin/python3", testing::AggrListenScript(), "unix", path});
    ASSERT_TRUE(peer.WaitFor("ready"));
    // A zero-byte write connects and leaves the connection open.
    auto r = c->Write("", 0);
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.n, 0u);
    ASSERT_TRUE(peer.WaitFor("conn 1"));
    std::string packet("\x00\x10\x00\x00" "\x00\x00\x00\x00\x00\x00\x00\x01" "\x00\x00\x00\x02", 16);
    EXPECT_EQ(c->Write(packet).n, 16u);
    EXPECT_TRUE(peer.WaitFor("packet 16 0 1 2"));
    peer.Kill();
  }
  // The peer is gone: writes fail (EPIPE, not SIGPIPE) and drop the connection.
  std::string big(4096, 'x');
  core::Status last;
  for (int i = 0; i < 50 && last.ok(); ++i) last = c->Write(big).err;
  EXPECT_FALSE(last.ok());
  EXPECT_EQ(ErrText(c->Write("x").err), "UnixClient.Write: cannot connect");

  // The peer listens again: the next write is delivered on a new connection.
  testutil::Subprocess peer({"/usr/bin/python3", testing::AggrListenScript(), "unix", path});
  ASSERT_TRUE(peer.WaitFor("ready"));
  std::string packet("\x00\x10\x00\x00" "\x00\x00\x00\x00\x00\x00\x00\x03" "\x00\x00\x00\x04", 16);
  EXPECT_TRUE(c->Write(packet).err.ok());
  EXPECT_TRUE(peer.WaitFor("packet 16 0 3 4", true));

  // Closed for good, even with a listener there.
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(ErrText(c->Write("x").err), "UnixClient.Write: closed");
  EXPECT_EQ(ErrText(c->Write("", 0).err), "UnixClient.Write: closed");
}

TEST(UnixClient, StalledReaderFailsTheWriteAtItsStallLimit) {
  testutil::TempDir dir;
  std::string path = dir / "agg.sock";
  testutil::Subprocess peer({"/usr/bin/python3", testing::AggrListenScript(), "unix", path, "--stall"});
  ASSERT_TRUE(peer.WaitFor("ready"));
  auto c = UnixClient(path, 300ms);
  std::string big(1 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  auto r = c->Write(big);
  EXPECT_EQ(ErrText(r.err), "write: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The connection was dropped: the next write dials again.
  EXPECT_TRUE(c->Write("", 0).err.ok());
  EXPECT_TRUE(peer.WaitFor("conn 1"));
}

// The listener runs as nobody from a copy it can read: from the checkout as it is, and from one
// under a private folder (0700, as root's home), which nobody cannot enter.
TEST(UnixClient, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the listener as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  testutil::TempDir privateCheckout;
  chmod(privateCheckout.Path().c_str(), 0700);
  const std::string hidden = privateCheckout / "aggr_listen.py";
  ASSERT_EQ(testutil::CopyFileWithMode(testing::AggrListenScript(), hidden, 0644), "");
  ASSERT_FALSE(testutil::NobodyCanRead(hidden)) << "the private folder lets nobody in";
  for (const std::string& script : {testing::AggrListenScript(), hidden}) {
    SCOPED_TRACE(script);
    testutil::SharedCopies copies;
    const std::string copy = copies.Add(script);
    if (!copies.Problem().empty()) GTEST_SKIP() << "cannot give nobody a copy of the listener: " << copies.Problem();
    testutil::TempDir dir;
    chmod(dir.Path().c_str(), 0777);
    std::string path = dir / "agg.sock";
    std::vector<std::string> argv = testutil::kAsNobody;
    argv.insert(argv.end(), {"/usr/bin/python3", copy, "unix", path});
    testutil::Subprocess peer(argv);
    ASSERT_TRUE(peer.WaitFor("ready"));
    auto c = UnixClient(path);
    EXPECT_EQ(ErrText(c->Write("", 0).err), "UnixClient.Write: cannot connect");
    EXPECT_EQ(ErrText(c->Write("data").err), "UnixClient.Write: cannot connect");
    // The listener saw the connection but never a byte.
    std::vector<std::string> seen;
    EXPECT_FALSE(peer.WaitFor("packet", true, &seen, 300ms));
  }
}

}  // namespace
}  // namespace qz::aggregator
