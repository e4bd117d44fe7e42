// Capture-file runs of the binary with every peer: what the aggregator, the metrics agent and
// the API received, and how the run ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "agent/binary/harness.h"
#include "capture/sniffer/pcap_builder.h"
#include "common/sanitized.h"
#include "core/kit/gofmt.h"

namespace qz::agenttest {
namespace {

std::set<uint64_t> DigestIds(const nlohmann::json& requests, size_t* total) {
  std::set<uint64_t> ids;
  *total = 0;
  for (const auto& r : Matching(requests, "PUT", "/api/v2/queries")) {
    auto body = nlohmann::json::parse(r.value("body", "[]"), nullptr, false);
    if (!body.is_array()) continue;
    for (const auto& q : body) {
      ++*total;
      ids.insert(std::stoull(q.value("id", "0")));
    }
  }
  return ids;
}

// A whole run: start-up, the file, the second's wait, shutdown. Sanitized builds start, run and
// stop the binary several times slower, more so on a loaded machine.
#if QZ_SANITIZED
constexpr double kRunSeconds = 10.0;
#else
constexpr double kRunSeconds = 5.0;
#endif

TEST(FileRuns, EveryQueryCountedAndEveryDigestSentOnce) {
  struct Case {
    std::string capture, binding, golden;
  };
  const Case cases[] = {
      {RealCapture(), kRealBinding, Fixture("cassandra-v4-real-server.golden")},
      {Fixture("cql-v4-lz4.pcap"), kFixtureBinding, Fixture("cql-v4-lz4.golden")},
      {Fixture("cql-v3-snappy.pcap"), kFixtureBinding, Fixture("cql-v3-snappy.golden")},
      {Fixture("cql-v1-none.pcap"), kFixtureBinding, Fixture("cql-v1-none.golden")},
      {Fixture("cql-v4-auth.pcap"), kFixtureBinding, Fixture("cql-v4-auth.golden")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    if (!std::filesystem::exists(c.capture)) {
      ADD_FAILURE() << "missing capture " << c.capture;
      continue;
    }
    Golden golden(c.golden);
    ASSERT_GT(golden.rows, 0u);
    Rig rig;
    const std::string csv = rig.dir / "queries.csv";
    // The golden digests are of whole texts.
    Outcome r = rig.RunAgent(
        {"--binding=" + c.binding, "--dump-file=" + c.capture, "--query-log=" + csv, "--max-digest-length=-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "qz-cstar-query version 1.7.913 exiting main\n"), 1u) << r.err;
    EXPECT_GE(r.seconds, 1.0) << "the run waits a second after the file";
    EXPECT_LT(r.seconds, kRunSeconds) << r.err;
    EXPECT_EQ(Count(r.err, "[WARN]") + Count(r.err, "[ERROR]") + Count(r.err, "[FATAL]"),
              Count(r.err, "error reading server vars: use of closed network connection"))
        << r.err;

    // Metrics: the totals of every second add up to the golden count; the agent's own counter
    // ends there; every query has its family.
    const double rows = static_cast<double>(golden.rows);
    EXPECT_TRUE(WaitUntil([&] { return rig.aggr->Sum("host.totals.queries.tput") >= rows; }, Seconds(5)));
    EXPECT_EQ(rig.aggr->Sum("host.totals.queries.tput"), rows);
    EXPECT_EQ(rig.aggr->Last("agents.qz_cstar_query.queries.tput"), rows);
    auto names = rig.aggr->Names();
    for (const auto& [letter, id] : golden.families) {
      std::string name = core::Sprintf("host.queries.%c.%016x.tput", letter, id);
      EXPECT_TRUE(names.count(name)) << name;
    }

    // The sampling and digest outcomes of the run reach the aggregator: the last sample counts
    // every digest queued.
    const std::string a = "agents.qz_cstar_query.";
    const double digests = static_cast<double>(golden.ids.size());
    EXPECT_TRUE(WaitUntil([&] { return rig.aggr->Last(a + "digests_sent.tput").value_or(-1) >= digests; }, Seconds(5)));
    EXPECT_EQ(rig.aggr->Last(a + "digests_sent.tput"), digests);
    EXPECT_EQ(rig.aggr->Last(a + "digests_discarded.tput"), 0);
    names = rig.aggr->Names();
    for (const char* n : {"samples_sent", "samples_failedsend", "samples_audit", "samples_important",
                          "samples_ratelimited", "samples_dropped"}) {
      EXPECT_TRUE(names.count(a + n + ".tput")) << n;
    }

    // The API: check-in, start-up event, every digest once, the report without the token.
    auto reqs = rig.api->Requests();
    EXPECT_GE(Matching(reqs, "POST", "/api/v2/hosts/42/agents/qz-cstar-query/checkin").size(), 1u);
    size_t startups = 0;
    for (const auto& e : Matching(reqs, "POST", "/api/v2/events")) {
      auto ev = nlohmann::json::parse(e.value("body", "{}"), nullptr, false);
      if (ev.value("type", "") == "Agent Startup") ++startups;
    }
    EXPECT_EQ(startups, 1u);
    size_t sent = 0;
    EXPECT_EQ(DigestIds(reqs, &sent), golden.ids);
    EXPECT_EQ(sent, golden.ids.size()) << "each digest once";
    auto reports = Matching(reqs, "PUT", "/api/v2/hosts/42/agents/qz-cstar-query/config/current");
    ASSERT_EQ(reports.size(), 1u);
    auto elems = nlohmann::json::parse(reports[0].value("body", "{}"))["Elems"];
    EXPECT_EQ(elems["api-token"].value("sensitive", false), true);
    EXPECT_EQ(elems["api-token"].value("value", ""), "");
    EXPECT_EQ(elems["binding"].value("value", ""), c.binding);
    rig.ExpectNoTokenShown(r);

    // Samples reached the metrics agent.
    if (MetricsAgent::Available()) {
      EXPECT_GE(rig.metrics->Samples(), 1u) << rig.metrics->Output();
    }

    // The query log: one whole row per digest.
    Child py({kPython, "-c",
              "import csv,sys\nrows=list(csv.reader(open(sys.argv[1],newline='')))\n"
              "print(len(rows), sum(1 for x in rows if len(x)==4))",
              csv},
             {"PATH=/usr/bin:/bin"}, rig.dir / "csv.out", rig.dir / "csv.err");
    EXPECT_EQ(py.Wait(Seconds(20)), 0) << py.Err();
    EXPECT_EQ(py.Out(), core::Sprintf("%d %d\n", golden.ids.size(), golden.ids.size())) << Slurp(csv);
  }
}

TEST(FileRuns, DryRunWritesNothing) {
  Rig rig;
  Outcome r = rig.RunAgent({"--binding=127.0.0.1:9042", "--dump-file=" + RealCapture(), "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("exiting main"), std::string::npos);
  auto reqs = rig.api->Requests();
  EXPECT_FALSE(reqs.empty());
  for (const auto& q : reqs) {
    std::string m = q.value("method", "");
    EXPECT_TRUE(m == "GET" || m == "HEAD") << m << " " << q.value("path", "");
  }
  EXPECT_TRUE(rig.aggr->Observations().empty());
  if (MetricsAgent::Available()) {
    EXPECT_EQ(rig.metrics->Connections(), 0u);
  }
  rig.ExpectNoTokenShown(r);
}

TEST(FileRuns, SamplingOff) {
  Rig rig;
  Golden golden(Fixture("cassandra-v4-real-server.golden"));
  Outcome r = rig.RunAgent({"--binding=127.0.0.1:9042", "--dump-file=" + RealCapture(), "--disable-sampling"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(WaitUntil([&] { return rig.aggr->Sum("host.totals.queries.tput") >= golden.rows; }, Seconds(5)));
  size_t sent = 0;
  EXPECT_EQ(DigestIds(rig.api->Requests(), &sent), golden.ids);
  if (MetricsAgent::Available()) {
    EXPECT_EQ(rig.metrics->Samples(), 0u);
    EXPECT_GE(rig.metrics->Connections(), 1u) << "the link starts without samples too";
  }
  rig.ExpectNoTokenShown(r);
}

TEST(FileRuns, ThroughEachProxy) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const TempDir&, int port)> argv;
    std::string uri;  // %d: the port
    std::string seen;  // what the proxy logs for a connection it made
  };
  const Case cases[] = {
      {"tinyproxy",
       [](const TempDir& dir, int port) {
         WriteFile(dir / "tinyproxy.conf", core::Sprintf("Port %d\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                                         "LogLevel Info\nMaxClients 20\n",
                                                         port));
         return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir / "tinyproxy.conf"};
       },
       "http://127.0.0.1:%d", "Established connection to host"},
      {"microsocks",
       [](const TempDir&, int port) {
         return std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port),
                                         "-u", "agent", "-P", "proxy-secret"};
       },
       "socks5://agent:proxy-secret@127.0.0.1:%d", "connected to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bin = c.argv(TempDir(), 0)[0];
    if (access(bin.c_str(), X_OK) != 0) {
      ADD_FAILURE() << bin << " is not installed";
      continue;
    }
    Rig rig;
    int port = FreePort();
    Child proxy(c.argv(rig.dir, port), {"PATH=/usr/bin:/bin"}, rig.dir / "proxy.out", rig.dir / "proxy.err");
    // Wait until the proxy accepts connections.
    ASSERT_TRUE(WaitUntil(
        [&] {
          int fd = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          close(fd);
          return ok;
        },
        Seconds(10)))
        << proxy.Err();
    Outcome r = rig.RunAgent({"--binding=127.0.0.1:19142", "--dump-file=" + Fixture("cql-v4-none.pcap"),
                              "--proxy-uri=" + core::Sprintf(c.uri, port)});
    EXPECT_EQ(r.status, 0) << r.err;
    auto reqs = rig.api->Requests();
    EXPECT_GE(Matching(reqs, "GET", "/api/v2/hosts/42/agents/qz-cstar-query/config").size(), 1u);
    EXPECT_GE(Matching(reqs, "PUT", "/api/v2/queries").size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return Count(proxy.Out() + proxy.Err(), c.seen) >= 1; }, Seconds(5)))
        << proxy.Out() << proxy.Err();
    EXPECT_EQ(Count(r.err, "proxy-secret"), 0u) << r.err;
    rig.ExpectNoTokenShown(r);
  }
}

// A short run of many connections: the last connection statistics reach the aggregator, so
// every connection's opening and closing is counted.
TEST(FileRuns, EveryConnectionOpenedAndClosed) {
  Rig rig;
  const std::string capture = rig.dir / "conns.pcap";
  constexpr int kConns = 100;
  {
    using testpcap::Endpoint;
    testpcap::PcapWriter w(capture);
    const std::string options("\x04\x00\x00\x01\x05\x00\x00\x00\x00", 9);
    const std::string supported("\x84\x00\x00\x01\x06\x00\x00\x00\x02\x00\x00", 11);
    for (int i = 0; i < kConns; ++i) {
      testpcap::Conversation c(Endpoint::V4(10, 1, 0, static_cast<uint8_t>(1 + i % 200), static_cast<uint16_t>(40000 + i)),
                               Endpoint::V4(127, 0, 0, 1, 19142), 1000u * static_cast<uint32_t>(i), 77);
      c.SetTime(1'700'000'000'000'000 + int64_t{i} * 2000);
      for (const auto& seg : {c.Syn(), c.SynAck(), c.Ack(), c.Request(options), c.Response(supported), c.Fin(true),
                              c.Fin(false), c.Ack()}) {
        w.Write(seg);
      }
    }
  }
  Outcome r = rig.RunAgent({std::string("--binding=") + kFixtureBinding, "--dump-file=" + capture});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string c = "agents.qz_cstar_query.connections.";
  EXPECT_TRUE(WaitUntil([&] { return rig.aggr->Last(c + "close.fin.tput").value_or(0) >= kConns; }, Seconds(5)));
  EXPECT_EQ(rig.aggr->Last(c + "open.syn.tput"), kConns);
  EXPECT_EQ(rig.aggr->Last(c + "close.fin.tput"), kConns);
  EXPECT_EQ(rig.aggr->Last(c + "close.rst.tput"), 0);
  EXPECT_EQ(rig.aggr->Last(c + "tracked.count"), 0);
  rig.ExpectNoTokenShown(r);
}

// A capture file that ends inside a packet: what came before is delivered.
TEST(FileRuns, CaptureCutMidPacket) {
  Rig rig;
  std::string bytes = Slurp(RealCapture());
  ASSERT_GT(bytes.size(), 1000u);
  const std::string cut = rig.dir / "cut.pcap";
  WriteFile(cut, bytes.substr(0, bytes.size() * 3 / 5 + 7));
  Golden golden(Fixture("cassandra-v4-real-server.golden"));
  Outcome r = rig.RunAgent({"--binding=127.0.0.1:9042", "--dump-file=" + cut});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("exiting main"), std::string::npos) << r.err;
  EXPECT_TRUE(WaitUntil([&] { return rig.aggr->Sum("host.totals.queries.tput") > 0; }, Seconds(5)));
  double got = rig.aggr->Sum("host.totals.queries.tput");
  EXPECT_GE(got, 10.0) << "the exchanges before the cut";
  EXPECT_LT(got, static_cast<double>(golden.rows));
  rig.ExpectNoTokenShown(r);
}

}  // namespace
}  // namespace qz::agenttest
