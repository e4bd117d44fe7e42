// Live capture on loopback (root only): a real CQL client against the fake server, the signal
// exits, and garbage on the bound port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "agent/binary/harness.h"
#include "common/sanitized.h"
#include "core/kit/gofmt.h"

namespace qz::agenttest {
namespace {

// The agent's memory stays bounded; the sanitizers' own shadow and quarantine come on top.
#if QZ_SANITIZED
constexpr long kRssLimitKb = 400 * 1024;
#else
// In kB like the value from PeakRssKb, so this is 100 MiB.
constexpr long kRssLimitKb = 100 * 1024;
#endif

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no agent is started without root.
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  }
};

// Starts the agent on a port and waits until its capture is set up.
std::unique_ptr<Child> StartCapturing(Rig& rig, int port, std::vector<std::string> extra = {}) {
  // Taken by value, so the binding can be appended without touching the caller's list.
  extra.push_back("--binding=127.0.0.1:" + std::to_string(port));
  auto agent = rig.Start(extra);
  // The wait also ends when the agent dies, so a failed start shows at once instead of after 20
  // seconds. The check after it tells the two cases apart.
  EXPECT_TRUE(WaitUntil([&] { return agent->Err().find("Applying filter") != std::string::npos || !agent->Running(); },
                        Seconds(20)))
      << agent->Err();
  EXPECT_TRUE(agent->Running()) << agent->Err();
  // The filter is set just before the loop starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return agent;
}

// Runs a known client session past the agent and compares the counted queries with the decoder's
// golden file for the same protocol and compression, then checks the orderly exit, the shutdown
// event and the query log.
TEST_F(LiveTest, ClientTrafficCountedThenSigterm) {
  Rig rig;
  const int port = FreePort();
  Child server({kPython, SourceDir() + "/tools/cql/fake_server.py", "--port", std::to_string(port), "--ready-file",
                rig.dir / "ready"},
               {"PATH=/usr/bin:/bin"}, rig.dir / "server.out", rig.dir / "server.err");
  // The server fills the ready file once it is up; a missing file reads as empty, so polling can
  // start at once.
  ASSERT_TRUE(WaitUntil([&] { return !Slurp(rig.dir / "ready").empty(); }, Seconds(20))) << server.Err();
  const std::string csv = rig.dir / "queries.csv";
  // Capturing starts before the client, so the agent sees its connection from the first packet.
  auto agent = StartCapturing(rig, port, {"--query-log=" + csv, "--max-digest-length=-1"});

  Child client({kPython, SourceDir() + "/tools/cql/client.py", "--port", std::to_string(port), "--protocol", "4",
                "--compression", "lz4"},
               {"PATH=/usr/bin:/bin"}, rig.dir / "client.out", rig.dir / "client.err");
  ASSERT_EQ(client.Wait(Seconds(60)), 0) << client.Err();
  Golden golden(Fixture("cql-v4-lz4.golden"));
  // Totals arrive in several reports, so the wait is for reaching the number. The equality check
  // after it catches counting too many.
  EXPECT_TRUE(WaitUntil([&] { return rig.aggr->Sum("host.totals.queries.tput") >= golden.rows; }, Seconds(15)))
      << rig.aggr->Sum("host.totals.queries.tput") << " of " << golden.rows << "\n"
      << agent->Err();
  EXPECT_EQ(rig.aggr->Sum("host.totals.queries.tput"), static_cast<double>(golden.rows));

  agent->Kill(SIGTERM);
  EXPECT_EQ(agent->Wait(Seconds(15)), 0) << agent->Err();
  std::string err = agent->Err();
  EXPECT_NE(err.find("qz-cstar-query version 1.7.913 exiting on terminated [event:sent]"), std::string::npos) << err;
  size_t shutdowns = 0;
  for (const auto& e : Matching(rig.api->Requests(), "POST", "/api/v2/events")) {
    auto ev = nlohmann::json::parse(e.value("body", "{}"), nullptr, false);
    // Other events are posted to the same path, so the type picks out the shutdown ones.
    if (ev.value("type", "") != "Agent Shutdown") continue;
    ++shutdowns;
    EXPECT_EQ(ev.value("message", ""), "qz-cstar-query 1.7.913 stopped: signal received (terminated)");
    EXPECT_EQ(ev.value("level", ""), "info");
  }
  // Exactly one: neither lost at exit nor sent twice.
  EXPECT_EQ(shutdowns, 1u);

  // The query log holds whole rows, one per digest.
  Child py({kPython, "-c",
            "import csv,sys\nrows=list(csv.reader(open(sys.argv[1],newline='')))\n"
            "print(len(rows), sum(1 for x in rows if len(x)==4))",
            csv},
           {"PATH=/usr/bin:/bin"}, rig.dir / "csv.out", rig.dir / "csv.err");
  EXPECT_EQ(py.Wait(Seconds(20)), 0) << py.Err();
  // The script prints the number of rows and the number of rows with four fields. Both must equal
  // the number of distinct digests, so 12 digests expect "12 12". A real CSV parser is needed
  // because a quoted field may contain line breaks.
  EXPECT_EQ(py.Out(), core::Sprintf("%d %d\n", golden.ids.size(), golden.ids.size())) << Slurp(csv);
  // The agent was run through Start, which gives no Outcome, so one is put together here for the
  // token check.
  Outcome o{0, agent->Out(), err, 0};
  rig.ExpectNoTokenShown(o);
}

// An API that does not answer may delay the exit but must not block it or turn it into a failure.
TEST_F(LiveTest, SigintWhileTheApiHangs) {
  Rig rig;
  // The start-up event is answered, the shutdown event never.
  rig.api->Script(nlohmann::json::array({{{"match", {{"method", "POST"}, {"path", "/api/v2/events"}}}},
                                         {{"match", {{"method", "POST"}, {"path", "/api/v2/events"}}},
                                          {"hang", true},
                                          {"times", 0}}}));
  // Nothing needs to listen on the port; the agent just needs a number to filter on.
  auto agent = StartCapturing(rig, FreePort());
  auto start = std::chrono::steady_clock::now();
  agent->Kill(SIGINT);
  EXPECT_EQ(agent->Wait(Seconds(20)), 0) << agent->Err();
  double took = Seconds(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the agent really waits for the event to be delivered, the upper one
  // that it gives up. The log then says timeout where the test above expects sent.
  EXPECT_GE(took, 5.0);
  EXPECT_LT(took, 12.0);
  EXPECT_NE(agent->Err().find("qz-cstar-query version 1.7.913 exiting on interrupt [event:timeout]"),
            std::string::npos)
      << agent->Err();
}

// Random bytes both ways on a connection to the bound port, for a few seconds.
TEST_F(LiveTest, GarbageOnTheBoundPort) {
  Rig rig;
  // The test keeps its own listener open from the start, so unlike with FreePort the port cannot
  // go to someone else.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 16), 0);
  socklen_t len = sizeof a;
  // Fills in the port the kernel chose; the clients below connect to this same address.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  auto agent = StartCapturing(rig, port);

  std::atomic<bool> stop{false};
  // Each call owns its descriptor and closes it at the end. The fixed seeds make a pump produce
  // the same random sequence in every run.
  auto pump = [&](int fd, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<char> buf(16384);
    // Both directions time out after 100 ms so that the loop gets back to the stop flag. Without
    // that, two ends blocked on full buffers could keep the joins below waiting forever.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    while (!stop) {
      // Between 1 and 16384 bytes.
      size_t n = 1 + rng() % buf.size();
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(rng());
      // EAGAIN is the send timeout and EINTR an interrupted call, so both carry on; another error
      // ends the pump.
      if (write(fd, buf.data(), n) < 0 && errno != EAGAIN && errno != EINTR) break;
      (void)read(fd, buf.data(), buf.size());
    }
    close(fd);
  };
  std::vector<std::thread> servers;
  std::thread acceptor([&] {
    // Matches the four connections made below, so the thread ends by itself once they are
    // accepted.
    for (int i = 0; i < 4; ++i) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      servers.emplace_back(pump, c, 1000 + i);
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients.emplace_back(pump, c, 2000 + i);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& t : clients) t.join();
  // Must come before the loop over servers: the acceptor appends to that vector, and it may be
  // read here only after that thread has ended.
  acceptor.join();
  for (auto& t : servers) t.join();
  close(lfd);

  EXPECT_TRUE(agent->Running()) << agent->Err();
  // The capture saw the traffic (its statistics report every second).
  EXPECT_TRUE(WaitUntil([&] { return rig.aggr->Last("agents.all.libpcap.any.packets_captured.tput") > 1000; },
                        Seconds(5)))
      << testing::PrintToString(rig.aggr->Names());
  // Read before the SIGTERM, because the figure is gone once the process has ended.
  long rss = agent->PeakRssKb();
  RecordProperty("peak_rss_kb", static_cast<int>(rss));
  // 0 means the figure could not be read, and it would otherwise pass the limit below unnoticed.
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, kRssLimitKb) << "peak RSS in kB";
  agent->Kill(SIGTERM);
  EXPECT_EQ(agent->Wait(Seconds(15)), 0) << agent->Err();
  // A zero exit status alone would not show an error that was logged and survived, so the log is
  // searched as well.
  EXPECT_EQ(Count(agent->Err(), "[FATAL]"), 0u) << agent->Err();
  EXPECT_EQ(Count(agent->Err(), "PANIC"), 0u) << agent->Err();
}

}  // namespace
}  // namespace qz::agenttest
