// The metrics-agent link against the Go peer: samples printed exactly as Go reads them, types
// sent again on every connection, server variables read and discarded, hostile bytes, and how
// the link ends.
#include "metrics/metricsagent/link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "common/subprocess.h"
#include "core/log/log_test_util.h"
#include "core/kit/task.h"
#include "metrics/gob/gob.h"
#include "metrics/settings.h"

namespace qz::queryagent {
namespace {

using namespace std::chrono_literals;

// Runs ConnectToMetrics on its own thread and checks it from both ends. Samples go in through a
// queue, a peer subprocess prints what reached it, status reports come back through a callback
// into a locked list, and error texts are looked up in the captured log. The fixture creates the
// socket's directory before either side starts, and its teardown stops the link before joining it.
// The fixture's tests are built only when QZ_GOBPEER, the peer program, is defined; the two tests
// ahead of them need no peer.
TEST(MetricsLink, SocketPath) {
  // The link's own default name; an agent names its peer at start.
  EXPECT_EQ(Settings{}.MetricsAgentName, "queryagent");
  EXPECT_EQ(MetricsSocketPath("/var/run/talmaris", 123), "/var/run/talmaris/queryagent_123/ipc");
  // The settings object is process-wide, so the name is saved and put back below; later tests in
  // this process would otherwise see the changed one. EXPECT_ instead of ASSERT_ keeps the restore
  // reachable after a mismatch.
  const std::string saved = GlobalSettings().MetricsAgentName;
  GlobalSettings().MetricsAgentName = "qz-cstar-metrics";
  EXPECT_EQ(MetricsSocketPath("/var/run/talmaris", 123), "/var/run/talmaris/qz-cstar-metrics_123/ipc");
  // A trailing slash on the directory must not end up doubled in the path.
  EXPECT_EQ(MetricsSocketPath("/var/run/talmaris/", 123), "/var/run/talmaris/qz-cstar-metrics_123/ipc");
  GlobalSettings().MetricsAgentName = saved;
  EXPECT_EQ(SupportIPv6().choice, "auto");
  EXPECT_TRUE(SupportIPv6().Set("true").ok());
  EXPECT_FALSE(SupportIPv6().Set("maybe").ok());
  EXPECT_TRUE(SupportIPv6().Set("auto").ok());
}

TEST(MetricsLink, StopHandleKeepsAnEarlyStop) {
  StopHandle h;
  h.Stop();
  // The channel is stored only after Stop(), so Store() itself has to close it. Otherwise a link
  // that registers its channel late would never see the stop.
  auto ch = std::make_shared<common::SignalChan>(0);
  h.Store(ch);
  EXPECT_TRUE(ch->IsClosed());
}

#ifdef QZ_GOBPEER

// Keeps each status report as "name:status" and drops the third argument. Reports come from the
// link's threads while the test counts them, hence the mutex. Fn() captures this, so the object
// must outlive the link using it.
class Statuses {
 public:
  common::StatusSink Fn() {
    return [this](const std::string& n, const std::string& s, const std::string&) {
      std::lock_guard<std::mutex> g(mu_);
      v_.push_back(n + ":" + s);
    };
  }
  int Count(const std::string& e) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(std::count(v_.begin(), v_.end(), e));
  }
  // The count once it reached `n` (or after 5 s).
  int CountAtLeast(const std::string& e, int n) {
    // 1000 polls of 5 ms make the 5 s limit. The count is taken afresh after the loop and may
    // exceed n, so a test that compares it for equality also relies on no further report coming
    // in.
    for (int i = 0; i < 1000 && Count(e) < n; ++i) std::this_thread::sleep_for(5ms);
    return Count(e);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> v_;
};

// The id 77 is used both for the socket path and in StartLink(); the two must agree, or the link
// would dial a path where the peer does not listen.
class Link : public qz::testing::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    core::SetProcessClock(nullptr);  // the link's pauses run on real time
    path = MetricsSocketPath(dir.Path(), 77);
    // Cutting at the last slash leaves the directory that holds "ipc". mkdir makes one level only,
    // which is enough because the temporary directory already exists.
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
  }
  void TearDown() override {
    // Stop comes before join, since a link that is still dialling or connected would not return.
    // joinable() is false when the test joined the thread itself or never started it.
    stop.Stop();
    if (task.joinable()) task.join();
    LogFixture::TearDown();
  }
  void StartLink(std::shared_ptr<ServerVarChan> vars = nullptr) {
    task = std::thread([this, vars] { ConnectToMetrics(samples, done, dir.Path(), 77, vars, &stop, statuses.Fn()); });
  }
  std::unique_ptr<testutil::Subprocess> Peer(std::vector<std::string> flags) {
    std::vector<std::string> argv{QZ_GOBPEER, "listen", "-path", path};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto p = std::make_unique<testutil::Subprocess>(argv);
    // Waiting for this line means that a link started afterwards does not race with the creation
    // of the socket.
    EXPECT_TRUE(p->WaitFor("listening"));
    return p;
  }
  bool LogHas(const std::string& text) {
    for (auto& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testutil::TempDir dir;
  std::string path;
  std::shared_ptr<QuerySampleChan> samples = std::make_shared<QuerySampleChan>(102);
  std::shared_ptr<DoneChan> done = std::make_shared<DoneChan>(1);
  StopHandle stop;
  Statuses statuses;
  std::thread task;
};

std::shared_ptr<apiclient::QuerySample> Sample(uint64_t id, const std::string& text) {
  auto s = std::make_shared<apiclient::QuerySample>();
  s->Query = id;
  s->Host = 77;
  s->Ts = 1709647629;
  s->Latency = 0.0125;
  s->Text = text;
  s->Database = "ks";
  s->User = "u";
  s->Origin = "10.0.0.1:5000";
  s->SampleWarnings = 1;
  s->ConnectionId = "10.0.0.1:5000";
  s->Internal = {{"z", "2"}, {"a", "1"}};
  s->TextEmptyReason = "";
  return s;
}

TEST_F(Link, SamplesReachThePeerAndAClosedQueueEndsTheLink) {
  auto peer = Peer({});
  StartLink();
  ASSERT_TRUE(peer->WaitFor("conn 1"));
  samples->Send(Sample(0xabcdef, "SELECT * FROM ks.t WHERE a = ?"));
  // Go's JSON writes byte slices in base64, so Text and the Internal values appear encoded: "1" is
  // MQ== and "2" is Mg==. Map keys come out sorted, a before z, although Sample() gives z first.
  // The id 0xabcdef prints as 11259375, and fields that Sample() leaves unset show as false, null
  // or empty.
  EXPECT_EQ(peer->ReadLine().value_or("none"),
            R"(sample 1 {"Query":11259375,"Database":"ks","User":"u","Origin":"10.0.0.1:5000","ApplicationName":"",)"
            R"("Host":77,"Ts":1709647629,"Latency":0.0125,"Text":"U0VMRUNUICogRlJPTSBrcy50IFdIRVJFIGEgPSA/",)"
            R"("Truncated":false,"SampleError":"","SampleWarnings":1,"Plan":null,"FailedRules":null,)"
            R"("ExplainError":null,"ConnectionId":"10.0.0.1:5000","Internal":{"a":"MQ==","z":"Mg=="},)"
            R"("TextEmptyReason":""})");
  samples->Send(Sample(2, "x"));
  // The number after "sample" is the connection's, not the query's: query 2 is also "sample 1"
  // because it came over the first connection.
  EXPECT_TRUE(peer->WaitFor("sample 1 ", true));
  EXPECT_EQ(statuses.CountAtLeast("forwardSamples:OK", 2), 2);
  EXPECT_EQ(statuses.Count("forwardSamples:Warn"), 1);
  EXPECT_EQ(statuses.CountAtLeast("collectServerVars:Warn", 1), 1);
  EXPECT_EQ(statuses.Count("connectToMetrics:OK"), 1);
  // Closing the queue while connected ends the whole link. Without a connection it does not, as
  // the last test shows.
  samples->Close();
  EXPECT_EQ(done->RecvFor(5s).item, std::optional<int>(1));
  EXPECT_TRUE(peer->WaitFor("eof 1"));
  // Once the thread is joined no more statuses are expected, so the checks below use Count()
  // without waiting.
  task.join();
  EXPECT_EQ(statuses.Count("connectToMetrics:Exited"), 1);
  EXPECT_EQ(statuses.Count("forwardSamples:Exited"), 1);
  EXPECT_EQ(statuses.Count("collectServerVars:Exited"), 1);  // every routine returned before done
}

TEST_F(Link, APeerThatClosesGetsTheTypesAgainOnTheNextConnection) {
  // The peer drops the connection after one sample, which forces the second sample onto a new one.
  auto peer = Peer({"-close-after", "1"});
  StartLink();
  ASSERT_TRUE(peer->WaitFor("conn 1"));
  samples->Send(Sample(1, "a"));
  EXPECT_TRUE(peer->WaitFor("sample 1 ", true));
  EXPECT_TRUE(peer->WaitFor("closed 1"));
  std::vector<std::string> seen;
  ASSERT_TRUE(peer->WaitFor("conn 2", false, &seen));
  samples->Send(Sample(2, "b"));
  std::string line = peer->ReadLine().value_or("none");
  // A gob decoder knows only the types sent on its own stream. That the second connection decodes
  // its first sample shows that the definitions were sent again. rfind with position 0 is a prefix
  // test.
  EXPECT_EQ(line.rfind("sample 2 {\"Query\":2,", 0), 0u) << line;
  EXPECT_TRUE(LogHas("error reading server vars: EOF"));
  EXPECT_GE(statuses.CountAtLeast("collectServerVars:Error", 1), 1);
}

TEST_F(Link, ServerVariablesLeaveOnlyTheOkStatus) {
  auto peer = Peer({"-send", "5"});
  auto vars = std::make_shared<ServerVarChan>(16);
  StartLink(vars);
  ASSERT_TRUE(peer->WaitFor("conn 1"));
  EXPECT_EQ(statuses.CountAtLeast("collectServerVars:OK", 5), 5);
  // Only records of a type other than 0 reach a server-variable queue (this agent gives none).
  std::vector<sniffer::MetricAgentData> got;
  while (auto d = vars->TryRecv().item) got.push_back(*d);
  // Five records raise five OK statuses, but three are queued, in arrival order. TryRecv() does
  // not wait, so the drain above relies on a record being queued before its OK is reported.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "var1");
  EXPECT_EQ(got[0].Value, "v1");
  EXPECT_EQ(got[1].Type, 2);
  EXPECT_EQ(got[2].Name, "var4");
  EXPECT_FALSE(LogHas("not a valid record"));

  // Without a queue the records are read and dropped: the rich ones too.
  stop.Stop();
  // The first link must be gone before the peer is replaced; it would otherwise redial the same
  // path and take the new peer's first connection.
  task.join();
  peer.reset();
  auto rich = Peer({"-send", "4", "-rich"});
  // A used StopHandle remembers its stop, so passing the fixture's one again would end the new
  // link at once.
  StopHandle stop2;
  Statuses st2;
  auto done2 = std::make_shared<DoneChan>(1);
  std::thread t2([&] { ConnectToMetrics(samples, done2, dir.Path(), 77, nullptr, &stop2, st2.Fn()); });
  ASSERT_TRUE(rich->WaitFor("conn 1"));
  EXPECT_EQ(st2.CountAtLeast("collectServerVars:OK", 4), 4);
  stop2.Stop();
  t2.join();
  EXPECT_FALSE(LogHas("not a valid record"));
}

TEST_F(Link, HostileBytesAreRefusedAndTheLinkReconnects) {
  std::string big;
  // The prefix announces 2^20 + 100 = 1048676 bytes, 100 over the limit, but only 64 bytes follow.
  // The link has to refuse on the prefix alone, since the announced body never comes.
  gob::AppendUint(big, (1u << 20) + 100);
  big += std::string(64, 'x');
  std::string file = dir / "hostile.bin";
  std::ofstream(file, std::ios::binary) << big;
  auto peer = Peer({"-send-file", file});
  StartLink();
  ASSERT_TRUE(peer->WaitFor("conn 1"));
  ASSERT_TRUE(peer->WaitFor("conn 2"));
  EXPECT_TRUE(LogHas("error reading server vars: not a valid record: message of 1048676 bytes is over 1 MiB"));
  EXPECT_GE(statuses.CountAtLeast("collectServerVars:Error", 1), 1);
}

TEST_F(Link, AClosedQueueWhileTheAgentIsDownLeavesTheLinkDiallingUntilStopped) {
  StartLink();
  // No peer runs here, so dialling fails; a second error shows that the link tries again.
  EXPECT_GE(statuses.CountAtLeast("connectToMetrics:Error", 2), 2);
  samples->Close();
  // 400 ms without a done signal shows that the closed queue does not end a link that is still
  // dialling. The stop does, and done then still gets its 1.
  EXPECT_EQ(done->RecvFor(400ms).status, core::RecvStatus::kEmpty);
  stop.Stop();
  EXPECT_EQ(done->RecvFor(5s).item, std::optional<int>(1));
}

#endif

}  // namespace
}  // namespace qz::queryagent
