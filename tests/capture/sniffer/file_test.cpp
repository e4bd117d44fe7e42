// A capture file through the whole sniffer: two clients, interleaved exchanges, reordering, a
// retransmission and a FIN; and the real capture file of the shared set.
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/sniffer.h"
#include "testkit.h"

namespace qz::sniffertest {
namespace {

using testpcap::Conversation;
using testpcap::Segment;

struct Conn {
  std::shared_ptr<Messages> msgs = std::make_shared<Messages>();
};

// Writes one capture into the test temp directory and returns its path. The caller removes the
// file and passes a name of its own, so the tests don't overwrite each other's capture. Packets
// reach the file in the order they are pushed to s, which need not be the order in which the
// conversations made them.
std::string WriteScenario(const std::string& name) {
  std::string path = ::testing::TempDir() + name;
  Conversation a(Client(1), Server(), 1000, 50000);
  // The start is 96 below 2^32 and the first request is longer than 200 bytes, so the sequence
  // wraps inside that one message. No SYN is ever pushed for b, so the sniffer has to pick this
  // connection up midstream.
  Conversation b(Client(2), Server(), 0xFFFFFFA0, 70000);  // B's requests cross 2^32
  std::vector<Segment> s;
  s.push_back(a.Syn());
  s.push_back(a.SynAck());
  s.push_back(a.Ack());
  s.push_back(a.Request(Msg("A-req1")));
  // Kept in a variable so that the very same segment can be pushed twice; the handler must still
  // see the message once.
  Segment b1 = b.Request(Msg(std::string(200, 'b')));
  s.push_back(b1);
  s.push_back(b1);  // retransmitted
  s.push_back(a.Response(Msg("A-resp1")));
  std::string bresp = Msg("B-resp1");
  // Cutting the answer after 3 bytes leaves neither segment with a whole message, and packets of
  // the other connection are pushed between the two halves.
  Segment bh1 = b.Response(bresp.substr(0, 3));
  Segment bh2 = b.Response(bresp.substr(3));
  std::string req2 = Msg("A-req2-in-three-parts");
  // The three parts are made in stream order and only pushed out of order below. Bytes 0-4, 5-11
  // and 12 onward make up the message, so p3 arrives while bytes 5-11 are still absent.
  Segment p1 = a.Request(req2.substr(0, 5)), p2 = a.Request(req2.substr(5, 7)), p3 = a.Request(req2.substr(12));
  s.push_back(bh1);
  s.push_back(p1);
  s.push_back(p3);  // reordered: p3 before p2
  s.push_back(bh2);
  s.push_back(p2);
  s.push_back(a.Ack(false));
  s.push_back(a.Response(Msg("A-resp2")));
  s.push_back(a.Fin(true));
  s.push_back(a.Fin(false));  // the server's FIN: the connection is already gone
  s.push_back(b.Request(Msg("B-req2")));
  s.push_back(b.Response(Msg("B-resp2")));
  testpcap::PcapWriter w(path);
  for (auto& seg : s) w.Write(seg);
  return path;
}

TEST(FileSnifferTest, TwoClientsGiveExactMessageStreamsAndEventsInEveryMode) {
  const std::string path = WriteScenario("/qz_sniffer_two_clients.pcap");
  for (auto mode : {sniffer::CapSyncModeSync, sniffer::CapSyncModeAsync, sniffer::CapSyncModeAuto}) {
    SCOPED_TRACE(std::string(sniffer::String(mode)));
    std::mutex m;
    std::vector<std::shared_ptr<Messages>> conns;
    // Each call adds one entry to conns, so the index follows the order in which handlers are
    // created: A's packets come first in the file, which makes it conns[0]. The shared pointer
    // keeps the messages readable after the sniffer has dropped its handler, and the lock covers
    // calls from different threads.
    auto factory = [&]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
      auto msgs = std::make_shared<Messages>();
      std::lock_guard<std::mutex> g(m);
      conns.push_back(msgs);
      return std::make_unique<FramingHandler>(msgs);
    };
    sniffer::FileSnifferOptions o;
    o.mode = mode;
    o.events = std::make_shared<sniffer::ConnectionEventChan>(64);
    core::Status st = sniffer::RunFileSniffer(path, "10.0.0.5:9042", factory, o);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    // One list covers both connections: the retransmission, the reordering and the second FIN must
    // add no events of their own.
    EXPECT_EQ(DrainEvents(*o.events), "1 2 4");
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0]->request, (std::vector<std::string>{"A-req1", "A-req2-in-three-parts"}));
    EXPECT_EQ(conns[0]->response, (std::vector<std::string>{"A-resp1", "A-resp2"}));
    EXPECT_EQ(conns[1]->request, (std::vector<std::string>{std::string(200, 'b'), "B-req2"}));
    EXPECT_EQ(conns[1]->response, (std::vector<std::string>{"B-resp1", "B-resp2"}));
  }
  std::filesystem::remove(path);
}

TEST(FileSnifferTest, OpenAndBindErrorsAreReported) {
  auto f = [] { return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), nullptr); };
  core::Status missing = sniffer::RunFileSniffer("/nonexistent/x.pcap", "10.0.0.5:9042", f);
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 can only match at the start, so this is a prefix check. The reason after
  // the prefix is left out of the comparison.
  EXPECT_EQ(missing.error().Text().rfind("OpenOffline(/nonexistent/x.pcap) failed: ", 0), 0u);
  EXPECT_EQ(missing.error().Text().back(), '\n');

  const std::string path = WriteScenario("/qz_sniffer_errors.pcap");
  // The capture exists here, so the failure comes from the empty bind list and not from opening
  // the file.
  core::Status nobind = sniffer::RunFileSniffer(path, "", f);
  ASSERT_FALSE(nobind.ok());
  EXPECT_EQ(nobind.error().Text().rfind("sniffer.setup error: QZtestDEV(", 0), 0u) << nobind.error().Text();
  sniffer::FileSnifferOptions o;
  // Path and bind address are both usable in this call, which leaves the connection limit of zero
  // as the cause of the error.
  o.maxConns = 0;
  EXPECT_FALSE(sniffer::RunFileSniffer(path, "10.0.0.5:9042", f, o).ok());
  std::filesystem::remove(path);
}

TEST(FileSnifferTest, RealCaptureDecodesBothDirections) {
  const std::string path = std::string(QZ_SOURCE_DIR) + "/tests/cql/data/cassandra-v4-real-server.pcap";
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  // Whatever the server's address, its port is the CQL port.
  auto bytes = std::make_shared<std::array<std::atomic<uint64_t>, 2>>();
  // Adds up payload bytes per direction, requests in slot 0 and responses in slot 1. All handlers
  // share one array, hence the atomics, and the test reads it after the run.
  class Counter : public sniffer::TcpConnectionHandler {
   public:
    explicit Counter(std::shared_ptr<std::array<std::atomic<uint64_t>, 2>> b) : b_(std::move(b)) {}
    void OnClear() override {}
    void OnConninfo(const sniffer::MetricAgentData*) override {}
    void OnReset() override {}
    DecoderResponse OnRequest(core::WallTime, TcpReader* r) override { return Count(0, r); }
    DecoderResponse OnResponse(core::WallTime, TcpReader* r) override { return Count(1, r); }

   private:
    // The size has to be read before Clear empties the reader. A null reader adds nothing.
    DecoderResponse Count(int i, TcpReader* r) {
      if (r != nullptr) (*b_)[i] += r->RemainingBytes();
      if (r != nullptr) r->Clear();
      return sniffer::DecoderDone;
    }
    std::shared_ptr<std::array<std::atomic<uint64_t>, 2>> b_;
  };
  // Find the server endpoint: the source of the first packet from port 9042.
  pcap::Opened o = pcap::Pcap::OpenOffline(path);
  ASSERT_TRUE(o.err.ok());
  std::optional<sniffer::TcpAddr> server;
  // Ends at the first matching packet or at a negative result; any other result just reads on. If
  // nothing matches, server stays empty and the test is skipped.
  for (;;) {
    auto [p, rc] = o.handle->NextEx2();
    if (rc == 1 && p.Source == 9042) {
      auto b = p.SrcBytes();
      // For IPv4 only the first four bytes of the source are the address; for IPv6 the whole range
      // is used.
      server = sniffer::TcpAddr{p.IsIPv4 ? std::vector<uint8_t>(b.begin(), b.begin() + 4)
                                         : std::vector<uint8_t>(b.begin(), b.end()),
                                9042};
      break;
    }
    if (rc < 0) break;
  }
  o.handle->Close();
  if (!server) GTEST_SKIP() << "no CQL server packet in the capture";
  core::Status st = sniffer::RunFileSniffer(path, std::vector<sniffer::TcpAddr>{*server},
                                            [bytes] { return std::make_unique<Counter>(bytes); });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_GT((*bytes)[0].load(), 0u);
  EXPECT_GT((*bytes)[1].load(), 0u);
}

// Every connection's calls, with the timestamps and bytes the handler got, through a sniffer over
// a handle opened with the given read options.
std::vector<std::vector<std::string>> CallsOf(const std::string& path, const std::vector<sniffer::TcpAddr>& binds,
                                              const pcap::FileReadOptions& ro, sniffer::CapSyncMode mode) {
  // Turns each call into one string, so that two runs can be compared with plain equality.
  class Recorder : public sniffer::TcpConnectionHandler {
   public:
    explicit Recorder(std::shared_ptr<Trace> t) : t_(std::move(t)) {}
    void OnClear() override { t_->Add("clear"); }
    void OnConninfo(const sniffer::MetricAgentData*) override {}
    void OnReset() override { t_->Add("reset"); }
    DecoderResponse OnRequest(core::WallTime t, TcpReader* r) override { return On("Q", t, r); }
    DecoderResponse OnResponse(core::WallTime t, TcpReader* r) override { return On("P", t, r); }

   private:
    // A request at tick count 5 carrying "ab" is stored as "Q5:ab", and a null reader leaves
    // "Q5:". Taking all remaining bytes on each call means the strings also show how the stream
    // was divided between calls.
    DecoderResponse On(const char* dir, core::WallTime t, TcpReader* r) {
      std::string s = std::string(dir) + std::to_string(t.time_since_epoch().count()) + ":";
      if (r != nullptr) {
        std::string b(r->RemainingBytes(), '\0');
        if (!b.empty()) (void)r->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
        s += b;
      }
      t_->Add(s);
      return sniffer::DecoderDone;
    }
    std::shared_ptr<Trace> t_;
  };
  std::mutex m;
  std::vector<std::shared_ptr<Trace>> traces;
  pcap::Opened o = pcap::Pcap::OpenOffline(path, ro);
  EXPECT_TRUE(o.err.ok());
  // A gtest ASSERT can't be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty result goes back to the caller.
  if (!o.err.ok()) return {};
  auto s = sniffer::TcpConnectionSniffer::NewWithSource(
      std::make_shared<sniffer::LibpcapTcpPacketGenerator>(o.handle), sniffer::kTestDevice, binds, std::nullopt, "",
      sniffer::SetupParams{}, [&]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
        std::lock_guard<std::mutex> g(m);
        traces.push_back(std::make_shared<Trace>());
        return std::make_unique<Recorder>(traces.back());
      });
  EXPECT_TRUE(s.ok()) << s.error().Text();
  if (!s.ok()) return {};
  // The mode must be in place before Run starts handling packets.
  s.value()->syncMode = mode;
  EXPECT_TRUE(s.value()->Run(100).ok());
  std::vector<std::vector<std::string>> out;
  // Traces stand in the order the handlers were created, so runs compare equal only if they also
  // open the connections in the same order.
  for (auto& t : traces) out.push_back(t->Get());
  return out;
}

TEST(FileSnifferTest, ReadAheadBatchesGiveEveryConnectionTheSameCalls) {
  struct File {
    std::string path;
    std::vector<sniffer::TcpAddr> binds;
  };
  // The generated scenario must stay at index 0, because the clean-up at the end deletes files[0];
  // the shared capture added below must not be deleted.
  std::vector<File> files{{WriteScenario("/qz_sniffer_readahead.pcap"), ServerBinds()}};
  const std::string real = std::string(QZ_SOURCE_DIR) + "/tests/cql/data/cassandra-v4-real-server.pcap";
  if (std::filesystem::exists(real)) {
    pcap::Opened o = pcap::Pcap::OpenOffline(real);
    ASSERT_TRUE(o.err.ok());
    for (;;) {
      auto [p, rc] = o.handle->NextEx2();
      if (rc == 1 && p.Source == 9042) {
        auto b = p.SrcBytes();
        files.push_back({real, {sniffer::TcpAddr{p.IsIPv4 ? std::vector<uint8_t>(b.begin(), b.begin() + 4)
                                                            : std::vector<uint8_t>(b.begin(), b.end()),
                                                 9042}}});
        break;
      }
      if (rc < 0) break;
    }
  }
  // The direct options, with no reader thread and no stdio buffer, give the reference result. A
  // tiny batch of 64 bytes is smaller than the packet with the 200-byte request, so packets larger
  // than a batch are covered too.
  pcap::FileReadOptions direct, tiny, small;
  direct.readerThread = false;
  direct.stdioBuffer = 0;
  tiny.batchBytes = 64;
  tiny.batches = 2;
  small.batchBytes = 4096;
  for (const File& f : files) {
    for (auto mode : {sniffer::CapSyncModeSync, sniffer::CapSyncModeAsync}) {
      SCOPED_TRACE(f.path + " " + std::string(sniffer::String(mode)));
      // The reference is taken anew for each mode, so only the read options differ between the
      // compared runs.
      const auto want = CallsOf(f.path, f.binds, direct, mode);
      // CallsOf returns an empty list when it can't open or set up the capture; without this
      // check, runs that all failed would count as equal.
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(CallsOf(f.path, f.binds, tiny, mode), want);
      EXPECT_EQ(CallsOf(f.path, f.binds, small, mode), want);
    }
  }
  std::filesystem::remove(files[0].path);
}

}  // namespace
}  // namespace qz::sniffertest
