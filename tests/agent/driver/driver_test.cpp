// The driver in-process with three capture devices (this platform lists one, so the devices are
// given): the first two capture in tasks of their own, the last on the driver's task; when it
// ends, the others are broken and their connections flushed, and every query of every device
// reaches the aggregator before the orderly shutdown returns.
//
// The driver's process-wide state (signal subscription, check-in table, features) allows one run
// per process, so this is a test program of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent_test_util.h"
#include "agent/capture_util.h"
#include "agent/driver.h"
#include "agent/entry.h"
#include "agent/options.h"
#include "agent/startup.h"
#include "api/checkin.h"
#include "api/client.h"
#include "api/features.h"
#include "capture/generator.h"
#include "capture/pcap.h"
#include "cql/settings.h"
#include "metrics/aggregator/helpers.h"
#include "metrics/dbagent_options.h"

namespace qz::snifferagent {
namespace {

// A capture file as a device: the non-last devices then wait, as a live device would, until
// their loop is broken; the last one ends only once the others have delivered their packets.
class GatedSource : public sniffer::TcpPacketGenerator {
 public:
  GatedSource(std::shared_ptr<sniffer::TcpPacketGenerator> inner, bool last,
              std::vector<std::shared_ptr<core::Signal>> others)
      : inner_(std::move(inner)), last_(last), others_(std::move(others)) {}

  std::shared_ptr<core::Signal> delivered = std::make_shared<core::Signal>();

  void BreakLoop() override {
    broken_.Close();
    inner_->BreakLoop();
  }
  void Close() override { inner_->Close(); }
  int32_t Datalink() override { return inner_->Datalink(); }
  core::Result<pkt::TcpPacket> GetPacket() override { return inner_->GetPacket(); }
  core::Result<stat::Stat> GetStats() override { return inner_->GetStats(); }
  int LoopWithCallback(int count, pcap::LoopCallback cb) override { return Gate(inner_->LoopWithCallback(count, cb)); }
  int LoopWithCallbackAllocless(int count, pcap::LoopCallback cb) override {
    return Gate(inner_->LoopWithCallbackAllocless(count, cb));
  }
  core::Result<uint32_t> Setfilter(const std::string& filter) override { return inner_->Setfilter(filter); }
  std::string LastError() override { return inner_->LastError(); }

 private:
  int Gate(int rc) {
    delivered->Close();
    if (last_) {
      for (auto& o : others_) o->WaitFor(std::chrono::seconds(20));
      return rc;
    }
    broken_.WaitFor(std::chrono::seconds(20));
    return -2;
  }

  std::shared_ptr<sniffer::TcpPacketGenerator> inner_;
  bool last_;
  std::vector<std::shared_ptr<core::Signal>> others_;
  core::Signal broken_;
};

// A stand-in aggregator: binary packets on UDP, the sum of one metric.
class UdpAggregator {
 public:
  UdpAggregator() : thread_([this] { Loop(); }) {}
  ~UdpAggregator() {
    stop_ = true;
    thread_.join();
  }
  std::string Address() const { return rx_.Address(); }
  double Sum(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    return sums_[name];
  }

 private:
  void Loop() {
    while (!stop_) {
      auto d = rx_.Recv(100);
      if (!d || d->size() < 16) continue;
      const auto p = aggregator::testing::DecodePacket(*d);
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& [name, v] : p.obs) sums_[name] += v;
    }
  }
  aggregator::testing::UdpReceiver rx_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, double> sums_;
  std::thread thread_;  // last: starts after the members it reads
};

// One connection whose server answers none of `n` queries: their events come out when the
// sniffer closes the connection at the end of its capture.
std::string WriteUnanswered(const std::string& dir, int n) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back("UPDATE kv SET v = 'x' WHERE k = " + std::to_string(i));
  const std::string path = dir + "/unanswered.pcap";
  agenttest::WriteOneConnection(path, 0, texts);
  return path;
}

size_t GoldenRows(const std::string& name) {
  std::ifstream in(std::string(QZ_CQL_DATA_DIR) + "/" + name);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) n += !line.empty();
  return n;
}

TEST(Driver, ThreeDevicesEveryQueryCounted) {
  char t[] = "/tmp/qz_agent_driver_XXXXXX";
  const std::string dir = mkdtemp(t);
  UdpAggregator aggr;

  // The options as start-up would leave them for a live capture.
  auto& cfg = config::Global();
  cstarquery::SetIdentity(cfg);
  cstarquery::RegisterEntryOptions(cfg, cstarquery::EntryFlags());
  RegisterOptions(cfg, Flags());
  dbagent::RegisterOptions(cfg, dbagent::Flags());
  ASSERT_TRUE(cfg.Parse({"--host-id=42", "--api-token=driver-test-token", "--binding=127.0.0.1:19142",
                         "--fetch-config=false", "--lock-dir=" + dir + "/lock", "--run-dir=" + dir + "/run",
                         "--aggr-uri=" + aggr.Address(), "--max-digest-length=-1"})
                  .ok());
  apiclient::SetBaseURL("https://127.0.0.1:9/api");  // nobody listens: every call fails at once
  Process().apiClient = apiclient::NewClient(Flags().apiToken);
  Process().configuredBinding = Flags().binding;
  cstar::SetKeepQueryText(true);

  const int unanswered = 400;
  const std::vector<std::string> files = {std::string(QZ_CQL_DATA_DIR) + "/cql-v4-none.pcap",
                                          WriteUnanswered(dir, unanswered),
                                          std::string(QZ_CQL_DATA_DIR) + "/cql-v2-snappy.pcap"};
  sniffer::TcpAddr bind;
  bind.IP = {127, 0, 0, 1};
  bind.Port = 19142;
  std::vector<sniffer::Netdevice> devices;
  {
    sniffer::Netdevice broken;
    broken.Name = "broken0";
    broken.Binds = {bind};
    broken.Err = core::Error("no such device");
    devices.push_back(broken);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    sniffer::Netdevice d;
    d.Name = "dev" + std::to_string(i + 1);
    d.Binds = {bind};
    devices.push_back(d);
  }
  {
    sniffer::Netdevice idle;
    idle.Name = "idle9";
    devices.push_back(idle);
  }

  std::mutex mu;
  std::vector<std::shared_ptr<core::Signal>> delivered;
  // What the driver's own tasks record: they may still run when this test returns (a device's
  // task after it is counted done, the shutdown watchdog after "exiting main").
  struct Calls {
    std::mutex mu;
    std::vector<int> exits;
    std::vector<core::Duration> sleeps;
    size_t Sleeps(core::Duration d) {
      std::lock_guard<std::mutex> g(mu);
      return size_t(std::count(sleeps.begin(), sleeps.end(), d));
    }
  };
  auto calls = std::make_shared<Calls>();
  DriverEnv env;
  env.captureDevices = [&](const std::string&, const std::string& binds, bool) {
    EXPECT_EQ(binds, "127.0.0.1:19142");
    return devices;
  };
  env.newSniffer = [&](const sniffer::Netdevice& d) -> core::Result<SnifferPtr> {
    size_t k = static_cast<size_t>(d.Name.back() - '1');
    auto o = pcap::Pcap::OpenOffline(files[k]);
    if (!o.err.ok()) return o.err.error();
    std::shared_ptr<GatedSource> src;
    {
      std::lock_guard<std::mutex> g(mu);
      src = std::make_shared<GatedSource>(std::make_shared<sniffer::LibpcapTcpPacketGenerator>(o.handle),
                                          k + 1 == files.size(), delivered);
      delivered.push_back(src->delivered);
    }
    sniffer::SetupParams p;
    p.supportIPv6 = false;
    return sniffer::TcpConnectionSniffer::NewWithSource(src, d.Name, d.Binds, std::nullopt, "", p,
                                                         cstarquery::newCassaConnectionHandler);
  };
  env.sleep = [calls](core::Duration d, const core::Signal* cancel) {
    {
      std::lock_guard<std::mutex> g(calls->mu);
      calls->sleeps.push_back(d);
    }
    if (cancel) cancel->WaitFor(std::chrono::seconds(20));
  };
  env.exit = [calls](int status) {
    std::lock_guard<std::mutex> g(calls->mu);
    calls->exits.push_back(status);
  };

  agenttest::LogCapture logs(getenv("QZ_DEBUG_DRIVER") ? log::DEBUG : log::INFO);
  RunSnifferAgent("# Built test", false, cstarquery::newCassaConnectionHandler, env);

  const std::string text = logs.Text();
  if (getenv("QZ_DEBUG_DRIVER")) fprintf(stderr, "%s", text.c_str());
  EXPECT_EQ(agenttest::Count(text, "Capture devices (5) can be: [broken0("), 1u) << text;
  EXPECT_EQ(agenttest::Count(text, "Capture devices (3) will be: [dev1("), 1u) << text;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(agenttest::Count(text, core::Sprintf("creating qz-cstar-query sniffer agent for device %d of 3: dev%d(", k,
                                                   k)),
              1u)
        << text;
  }
  EXPECT_EQ(agenttest::Count(text, "qz-cstar-query version 1.7.913 exiting main\n"), 1u) << text;
  EXPECT_EQ(agenttest::Count(text, "Forcing exit from"), 0u) << "the orderly shutdown finished first";
  // A device's task is counted done just before it starts its wait.
  for (int i = 0; i < 250 && calls->Sleeps(kOtherDeviceExitWait) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls->Sleeps(kOtherDeviceExitWait), 2u) << "one forced exit per other device";
  EXPECT_EQ(calls->Sleeps(kNoDeviceWait), 0u);
  {
    std::lock_guard<std::mutex> g(calls->mu);
    EXPECT_TRUE(calls->exits.empty());
  }

  // Every query of every device: the aggregator's totals add up to the three golden counts.
  const double want = double(GoldenRows("cql-v4-none.golden") + unanswered + GoldenRows("cql-v2-snappy.golden"));
  for (int i = 0; i < 100 && aggr.Sum("host.totals.queries.tput") < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(aggr.Sum("host.totals.queries.tput"), want);

  EXPECT_EQ(checkin::Global().StatusOf("sniffer.Run"), "ExitedOK");
  EXPECT_TRUE(sniffer::sniffersByDevice.empty());
  bool samplesOk = false, metricsSeen = false;
  for (const auto& row : features::Global().Rows()) {
    if (row.Name == "Query Samples") samplesOk = row.State == features::String(features::Ok);
    if (row.Name == "Query Metrics") metricsSeen = true;
  }
  EXPECT_TRUE(samplesOk);
  EXPECT_TRUE(metricsSeen);
  EXPECT_EQ(agenttest::Count(text, "driver-test-token"), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qz::snifferagent
