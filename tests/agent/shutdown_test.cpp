// The orderly shutdown against fake tasks that keep each queue's protocol, its watchdog, and
// the capture task of a device that is not the last.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent_test_util.h"
#include "agent/capture_util.h"
#include "agent/driver.h"
#include "capture/generator.h"
#include "capture/pcap.h"
#include "cql/connection.h"
#include "cql/settings.h"

namespace qz::snifferagent {
namespace {

using agenttest::LogCapture;

// Everything the fakes and the shutdown did, in one order.
class Journal {
 public:
  // Called from the fakes' threads and from the shutdown. The order in which callers get the lock
  // is the order the tests later compare.
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(mu_);
    items_.push_back(s);
  }
  // Returns a copy, so a caller can walk it while tasks go on adding.
  std::vector<std::string> Items() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_;
  }
  // Keeps the shutdown's own entries and cuts the six characters of "step: ", so "step: close
  // stats" becomes "close stats"; entries made by the fakes are left out.
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const auto& i : Items())
      if (i.rfind("step: ", 0) == 0) out.push_back(i.substr(6));
    return out;
  }
  // Whether a happened before b (both present).
  bool Before(const std::string& a, const std::string& b) const {
    // Both positions come from one snapshot and refer to the first occurrence of each text. A
    // missing entry gives false, so a typo in a test cannot pass as an ordering.
    auto v = Items();
    auto ia = std::find(v.begin(), v.end(), a), ib = std::find(v.begin(), v.end(), b);
    return ia != v.end() && ib != v.end() && ia < ib;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// Selects which fakes run and how they end. Dry run replaces the metrics link with a sample drain
// and leaves out the aggregator's confirmation; without sampling there is no samples queue at all.
struct PipelineOptions {
  bool dryRun = false;
  bool sampling = true;
  bool periodic = true;        // a periodic task that leaves when its ticks end
  bool aggregatorDone = true;  // the aggregator confirms its end
};

// A pipeline whose tasks are fakes that read and confirm as the real ones do.
class FakePipeline {
 public:
  // Fills in the queues and signals that Shutdown works on, then the environment callbacks, and
  // starts the tasks last, since they use all of these from their first moment.
  explicit FakePipeline(PipelineOptions opt) : opt_(opt) {
    p.name = "qz-cstar-query";
    p.version = "1.7.913";
    p.dryRun = opt.dryRun;
    p.queryEvents = std::make_shared<EventChan>(16);
    p.watchdogStop = std::make_shared<core::Chan<bool>>(0);
    p.lruChannel = std::make_shared<sniffer::ConnectionEventChan>(64);
    p.quitSampleStats = std::make_shared<core::Signal>();
    p.droppedSamples = std::make_shared<queryagent::OutcomeChan>(8);
    // Left null when sampling is off; Start and the dry-run test both depend on that.
    if (opt.sampling) p.samples = std::make_shared<queryagent::QuerySampleChan>(4);
    p.loginEvents = std::make_shared<queryagent::LoginEventChan>(64);
    p.loginEventsDone = std::make_shared<polytick::SignalChan>(0);
    p.oneSec = *polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
    p.stats = std::make_shared<aggregator::SampleChan>(8);
    p.quitSendAgg = std::make_shared<DoneChan>(1);
    p.metricsDone = std::make_shared<core::Signal>();
    fan0_ = std::make_shared<EventChan>(16);
    fan1_ = std::make_shared<EventChan>(16);
    env.step = [this](const std::string& s) { j.Add("step: " + s); };
    // Records the duration but does not let it pass. By default the call blocks until the cancel
    // signal closes, so a forced exit happens only in tests that ask for it.
    env.sleep = [this](core::Duration d, const core::Signal* cancel) {
      {
        std::lock_guard<std::mutex> g(mu_);
        sleeps_.push_back(d);
      }
      if (sleepReturns_ || cancel == nullptr) return;
      cancel->Wait();
    };
    // Records the status instead of ending the process. The hook runs after the lock is released,
    // and is looked up at the time of the call, so a test may set it after construction.
    env.exit = [this](int status) {
      {
        std::lock_guard<std::mutex> g(mu_);
        exits_.push_back(status);
      }
      if (onExit) onExit();
    };
    Start();
  }
  // The threads use members of this object and must be joined before those go away. Shutdown has
  // to have run by then, or the fakes would still be waiting for input.
  ~FakePipeline() { Join(); }
  // Waits for every fake (they all end once the shutdown has closed their inputs).
  void Join() {
    // The watchdog calls back into this object through env, so it must have ended too. The wait is
    // skipped if the shutdown has not finished.
    if (p.finished->IsClosed()) p.watchdogEnded->Wait();
    p.oneSec->Stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  std::vector<core::Duration> Sleeps() {
    std::lock_guard<std::mutex> g(mu_);
    return sleeps_;
  }
  std::vector<int> Exits() {
    std::lock_guard<std::mutex> g(mu_);
    return exits_;
  }
  // Affects sleeps that begin after the call; one that is already waiting stays until its cancel
  // signal closes.
  void SleepReturnsAtOnce() { sleepReturns_ = true; }
  std::string LastText() {
    std::lock_guard<std::mutex> g(mu_);
    return lastText_;
  }
  // Events received by the fan-out task. The count is final once Shutdown returns, because the
  // shutdown waits for the sampling task, which ends after the fan-out has.
  std::atomic<int> events{0};

  Pipeline p;
  DriverEnv env;
  Journal j;
  // Lets a test release whatever holds the shutdown up, since the recorded exit does not end the
  // process.
  std::function<void()> onExit;
  std::shared_ptr<core::Signal> releaseAggregator = std::make_shared<core::Signal>();

 private:
  void Go(std::function<void()> f) { threads_.emplace_back(std::move(f)); }

  // Starts the tasks. Subscriptions to the ticker are made here on the calling thread, not inside
  // the tasks, so they all exist before a test can stop the ticker.
  void Start() {
    auto ticker = p.oneSec;
    Go([this] {
      while (auto e = p.queryEvents->Recv()) {
        ++events;
        {
          std::lock_guard<std::mutex> g(mu_);
          lastText_ = (*e)->Text();
        }
        fan0_->Send(*e);
        fan1_->Send(*e);
      }
      // The entry is made before the two outputs are closed, which guarantees it precedes the
      // entries of the tasks reading them. The other fakes that confirm their end also write their
      // entry first.
      j.Add("fanout: input ended");
      fan0_->Close();
      fan1_->Close();
    });
    auto metrics = ticker->Subscribe("SampleMetrics");
    Go([this, metrics] {
      while (fan0_->Recv()) {
      }
      // Leaves the ticker before confirming: the shutdown waits for metricsDone and later for the
      // subscriptions to be gone.
      metrics->Unsubscribe();
      j.Add("metrics: input ended");
      p.metricsDone->Close();
    });
    Go([this] {
      while (fan1_->Recv()) {
      }
      j.Add("sampling: input ended");
      // Closing this lets the shutdown go on to close droppedSamples, by which time the sampling
      // task is past its input.
      p.quitSampleStats->Close();
    });
    auto outcomes = ticker->Subscribe("TrackSamplesDigests");
    Go([this, outcomes] {
      while (p.droppedSamples->Recv()) {
      }
      outcomes->Unsubscribe();
      j.Add("outcomes: input ended");
    });
    Go([this] {
      (void)p.watchdogStop->Recv();
      j.Add("watchdog: stopped");
    });
    Go([this] {
      while (p.lruChannel->Recv()) {
      }
      j.Add("connection events: input ended");
    });
    // Outside dry run a link task waits for an explicit stop request, which it publishes through
    // the handle, and confirms with a value. In dry run the end of the samples queue plays that
    // part and the confirmation is a close.
    if (!opt_.dryRun) {
      p.connectMetricsExitRequest = std::make_shared<queryagent::StopHandle>();
      p.quitSendSamples = std::make_shared<DoneChan>(1);
      Go([this] {
        auto req = std::make_shared<common::SignalChan>(0);
        p.connectMetricsExitRequest->Store(req);
        (void)req->Recv();
        j.Add("link: stopped");
        p.quitSendSamples->Send(1);
      });
    } else if (p.samples) {
      p.quitSendSamples = std::make_shared<DoneChan>(1);
      Go([this] {
        while (p.samples->Recv()) {
        }
        j.Add("sample drain: input ended");
        p.quitSendSamples->Close();
      });
    }
    auto login = ticker->Subscribe("SampleLoginFailureEvents");
    Go([this, login] {
      while (p.loginEvents->Recv()) {
      }
      login->Unsubscribe();
      j.Add("login: input ended");
      p.loginEventsDone->Close();
    });
    if (opt_.periodic) {
      // Stands for a task with no queue of its own: it ends when the ticker stops delivering
      // ticks, and until it unsubscribes the shutdown stays in "wait ticker finish".
      auto sub = ticker->Subscribe("SendLoop");
      Go([this, sub] {
        auto ticks = sub->C();
        while (ticks->Recv()) {
        }
        j.Add("periodic: ticks ended");
        sub->Unsubscribe();
      });
    }
    // Last in the chain: its input ends when stats is closed. With aggregatorDone false it
    // withholds the confirmation until a test closes releaseAggregator, and in dry run it sends
    // none.
    Go([this] {
      while (p.stats->Recv()) {
      }
      j.Add("aggregator: input ended");
      if (!opt_.aggregatorDone) releaseAggregator->Wait();
      if (!opt_.dryRun) p.quitSendAgg->Send(1);
    });
  }

  PipelineOptions opt_;
  std::shared_ptr<EventChan> fan0_, fan1_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<core::Duration> sleeps_;
  std::vector<int> exits_;
  std::string lastText_;
  std::atomic<bool> sleepReturns_{false};
};

// Runs a full shutdown with sampling on and dry run off. The step list fixes the shutdown's own
// order; the pairs below fix how the tasks' endings fall between those steps.
TEST(Shutdown, StepsInOrderAndEachStageDrained) {
  LogCapture logs;
  FakePipeline f({});
  Shutdown(f.p, f.env);
  const std::vector<std::string> steps = {
      "stop other captures", "wait other captures", "stop workers", "close queryEvents",  "close watchdog stop",  "close lruChannel",
      "wait quitSampleStats", "close droppedSamples", "close samples",      "stop metrics link",
      "wait quitSendSamples", "close loginEvents",  "wait loginEventsDone", "wait metrics",
      "stop ticker",          "start watchdog",     "wait ticker finish",   "close stats",
      "wait quitSendAgg",     "exiting main"};
  EXPECT_EQ(f.j.Steps(), steps);
  // Some tasks, such as the watchdog and the reader of connection events, confirm nothing to the
  // shutdown, so their entries are certain to be present only after the join.
  f.Join();
  const std::pair<const char*, const char*> order[] = {
      {"step: close queryEvents", "fanout: input ended"},
      {"fanout: input ended", "sampling: input ended"},
      {"sampling: input ended", "step: close droppedSamples"},
      {"step: close droppedSamples", "outcomes: input ended"},
      {"step: close watchdog stop", "watchdog: stopped"},
      {"step: close lruChannel", "connection events: input ended"},
      {"step: stop metrics link", "link: stopped"},
      {"link: stopped", "step: close loginEvents"},
      {"step: close loginEvents", "login: input ended"},
      {"login: input ended", "step: stop ticker"},
      {"metrics: input ended", "step: stop ticker"},
      {"step: stop ticker", "periodic: ticks ended"},
      {"periodic: ticks ended", "step: close stats"},
      {"step: close stats", "aggregator: input ended"},
      {"aggregator: input ended", "step: exiting main"},
  };
  for (auto [a, b] : order) EXPECT_TRUE(f.j.Before(a, b)) << a << " before " << b;
  EXPECT_EQ(logs.Count("qz-cstar-query version 1.7.913 exiting main\n"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("didn't exit"), 0u);
  // The closed signal is also what cancels the watchdog's sleep, so no exit may have been
  // recorded.
  EXPECT_TRUE(f.p.finished->IsClosed());
  EXPECT_TRUE(f.Exits().empty());
}

// Dry run drops the steps "stop metrics link", "wait metrics" and "wait quitSendAgg", which takes
// 20 steps to 17. Turning sampling off as well drops "close samples" and "wait quitSendSamples",
// leaving 15.
TEST(Shutdown, DryRunAndSamplingOff) {
  struct Case {
    bool sampling;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {true,
       {"stop other captures", "wait other captures", "stop workers", "close queryEvents", "close watchdog stop", "close lruChannel",
        "wait quitSampleStats", "close droppedSamples", "close samples", "wait quitSendSamples",
        "close loginEvents", "wait loginEventsDone", "stop ticker", "start watchdog", "wait ticker finish",
        "close stats", "exiting main"}},
      {false,
       {"stop other captures", "wait other captures", "stop workers", "close queryEvents", "close watchdog stop", "close lruChannel",
        "wait quitSampleStats", "close droppedSamples", "close loginEvents", "wait loginEventsDone",
        "stop ticker", "start watchdog", "wait ticker finish", "close stats", "exiting main"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    FakePipeline f({.dryRun = true, .sampling = c.sampling});
    Shutdown(f.p, f.env);
    EXPECT_EQ(f.j.Steps(), c.steps) << "sampling " << c.sampling;
    if (c.sampling) {
      // No join is needed first: the drain writes its entry before it closes quitSendSamples, and
      // the shutdown waits for that.
      EXPECT_TRUE(f.j.Before("step: close samples", "sample drain: input ended"));
    }
    EXPECT_EQ(logs.Count("exiting main\n"), 1u);
  }
}

// Two extra subscriptions keep the shutdown in "wait ticker finish", so the watchdog reports them
// and calls exit. The exit hook then unsubscribes both, which lets Shutdown return.
TEST(Shutdown, WatchdogNamesTickersThatDidNotLeave) {
  LogCapture logs;
  FakePipeline f({.periodic = false});
  // Subscribed in the opposite order to the one in the expected message, which lists the names
  // alphabetically.
  auto stuck = f.p.oneSec->Subscribe("ZStuck");
  auto other = f.p.oneSec->Subscribe("AlsoStuck");
  f.onExit = [&] {
    stuck->Unsubscribe();
    other->Unsubscribe();
  };
  // The watchdog looks once the tasks that do leave have left.
  f.env.sleep = [&](core::Duration d, const core::Signal*) {
    EXPECT_EQ(d, kShutdownWatchdogWait);
    while (f.p.oneSec->DroppedDetails().size() > 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Shutdown(f.p, f.env);
  EXPECT_EQ(f.Exits(), std::vector<int>{0});
  EXPECT_EQ(logs.Count("qz-cstar-query version 1.7.913 exiting main. Some tickers didn't exit: [AlsoStuck ZStuck]\n"),
            1u)
      << logs.Text();
}

// Here the ticker finishes but the aggregator's confirmation is withheld, so the shutdown hangs at
// "wait quitSendAgg". With no subscription left to name, the watchdog's message names the sender.
TEST(Shutdown, WatchdogBlamesTheAggregatorSender) {
  LogCapture logs;
  FakePipeline f({.aggregatorDone = false});
  f.SleepReturnsAtOnce();
  // Lets the held task confirm, without which Shutdown would not return after the recorded exit.
  f.onExit = [&] { f.releaseAggregator->Close(); };
  // The watchdog looks once every subscription has left.
  f.env.sleep = [&](core::Duration, const core::Signal*) { (void)f.p.oneSec->FinishCh()->Recv(); };
  Shutdown(f.p, f.env);
  EXPECT_EQ(f.Exits(), std::vector<int>{0});
  EXPECT_EQ(logs.Count("qz-cstar-query version 1.7.913 exiting main. SendToAggregator didn't exit.\n"), 1u)
      << logs.Text();
}

// Calls the watchdog directly with a signal that is already closed: its sleep is cancelled at
// once, and it must neither log nor exit.
TEST(Shutdown, WatchdogStandsDownOnceFinished) {
  LogCapture logs;
  FakePipeline f({});
  auto finished = std::make_shared<core::Signal>();
  finished->Close();
  ShutdownWatchdog(f.p.oneSec, "a", "1", f.env, finished);
  EXPECT_TRUE(f.Exits().empty());
  EXPECT_EQ(logs.Count("exiting main"), 0u);
  // Needed for cleanup: it closes the fakes' inputs so that the destructor's join can end.
  Shutdown(f.p, f.env);
}

// `answered` exchanges on one connection, then a request the server never answers.
std::string WriteCapture(const std::string& dir, int answered) {
  const std::string path = dir + "/unanswered.pcap";
  agenttest::WriteOneConnection(path, answered, {"UPDATE kv SET v = 'x' WHERE k = 1"});
  return path;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char t[] = "/tmp/qz_agent_test_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Runs the other device's task on the test's own thread with the shutdown not yet begun. Its
// capture file ends by itself, the wait returns at once, and as nothing has cancelled it the exit
// follows with status 0.
TEST(Shutdown, OtherDeviceForcesTheExit) {
  TempDir dir;
  cstar::SetKeepQueryText(true);
  LogCapture logs;
  FakePipeline f({});
  f.SleepReturnsAtOnce();
  auto file = WriteCapture(dir.path, 2);
  auto sn = sniffer::TcpConnectionSniffer::NewTcpDumpSniffer(
      file, "127.0.0.1:19142", false, 0, 0, true, 0, nullptr,
      [q = f.p.queryEvents] { return std::make_unique<cstar::CassaConnectionState>(q); });
  ASSERT_TRUE(sn.ok()) << sn.error().Text();
  f.p.otherCaptures->Add(1);
  RunOtherDevice(*sn, "eth1", 8000, f.p.oneSec, f.p.otherCaptures, f.p.finished, f.env);
  // A zero wait succeeds only if the task has already taken back the count added above.
  EXPECT_TRUE(f.p.otherCaptures->WaitFor(std::chrono::seconds(0)));
  EXPECT_FALSE(f.p.oneSec->IsSubscribed("sniffer.Run.eth1"));
  EXPECT_EQ(f.Exits(), std::vector<int>{0});
  EXPECT_EQ(f.Sleeps(), std::vector<core::Duration>{kOtherDeviceExitWait});
  EXPECT_EQ(logs.Count("[INFO] pid[" + std::to_string(getpid()) + "] Forcing exit from eth1 sniffer\n"), 1u)
      << logs.Text();
  Shutdown(f.p, f.env);
}

// The last device's capture may end first; the events another device's sniffer flushes when its
// own capture ends still reach the pipeline.
TEST(Shutdown, EventsFlushedByAnotherDeviceAreCounted) {
  TempDir dir;
  cstar::SetKeepQueryText(true);
  // Gives 301 expected events: 300 answered SELECTs and the one UPDATE that comes out when the
  // connection is flushed.
  const int answered = 300;
  auto file = WriteCapture(dir.path, answered);
  // The interleaving of capture and shutdown differs from run to run, so the race is tried several
  // times.
  for (int round = 0; round < 3; ++round) {
    FakePipeline f({});
    auto sn = sniffer::TcpConnectionSniffer::NewTcpDumpSniffer(
        file, "127.0.0.1:19142", false, 0, 0, true, 0, nullptr,
        [q = f.p.queryEvents] { return std::make_unique<cstar::CassaConnectionState>(q); });
    ASSERT_TRUE(sn.ok()) << sn.error().Text();
    // Counted before the thread starts. Otherwise the shutdown could find nothing to wait for and
    // close queryEvents while the capture is still producing.
    f.p.otherCaptures->Add(1);
    std::thread other([&] { RunOtherDevice(*sn, "eth1", 8000, f.p.oneSec, f.p.otherCaptures, f.p.finished, f.env); });
    // The last device's capture has ended at once: shut down now.
    Shutdown(f.p, f.env);
    other.join();
    EXPECT_EQ(f.events.load(), answered + 1) << "round " << round;
    // The flushed request is the last event, so its text shows that the flush itself got through
    // and not just the answered exchanges.
    EXPECT_EQ(f.LastText(), "UPDATE kv SET v = 'x' WHERE k = 1");
    EXPECT_TRUE(f.Exits().empty()) << "the finished shutdown cancels the forced exit";
  }
}

// A capture file as a live device: it delivers the file, then captures nothing more until its
// loop is broken or `hold` has passed.
class LiveSource : public sniffer::TcpPacketGenerator {
 public:
  LiveSource(std::shared_ptr<sniffer::TcpPacketGenerator> inner, core::Duration hold)
      : inner_(std::move(inner)), hold_(hold) {}
  // The first closes when the file has been played through, the second when the loop is broken;
  // tests wait on one and check the other.
  core::Signal delivered, broken;

  // Wakes a loop that is waiting in Hold, which breaking the inner source alone would not do, as
  // its file has already been read.
  void BreakLoop() override {
    broken.Close();
    inner_->BreakLoop();
  }
  void Close() override { inner_->Close(); }
  int32_t Datalink() override { return inner_->Datalink(); }
  core::Result<pkt::TcpPacket> GetPacket() override { return inner_->GetPacket(); }
  core::Result<stat::Stat> GetStats() override { return inner_->GetStats(); }
  int LoopWithCallback(int count, pcap::LoopCallback cb) override { return Hold(inner_->LoopWithCallback(count, cb)); }
  int LoopWithCallbackAllocless(int count, pcap::LoopCallback cb) override {
    return Hold(inner_->LoopWithCallbackAllocless(count, cb));
  }
  core::Result<uint32_t> Setfilter(const std::string& filter) override { return inner_->Setfilter(filter); }
  std::string LastError() override { return inner_->LastError(); }

 private:
  // Ignores the inner loop's result, because the end of a file is not an end for a live device.
  // The -2 is what libpcap returns for a broken loop, and is given after a timeout too.
  int Hold(int) {
    delivered.Close();
    (void)broken.WaitFor(hold_);
    return -2;
  }
  std::shared_ptr<sniffer::TcpPacketGenerator> inner_;
  core::Duration hold_;
};

// A device whose capture fails at once.
class FailingSource : public sniffer::TcpPacketGenerator {
 public:
  void BreakLoop() override {}
  void Close() override {}
  int32_t Datalink() override { return pkt::kDltEthernet; }
  core::Result<pkt::TcpPacket> GetPacket() override { return core::Error("no packet"); }
  core::Result<stat::Stat> GetStats() override { return core::Error("no statistics"); }
  // Setup calls such as Datalink and Setfilter succeed, so the failure first shows here: -1 is
  // libpcap's error result, and LastError supplies the text for the log.
  int LoopWithCallback(int, pcap::LoopCallback) override { return -1; }
  int LoopWithCallbackAllocless(int, pcap::LoopCallback) override { return -1; }
  core::Result<uint32_t> Setfilter(const std::string&) override { return uint32_t{0}; }
  std::string LastError() override { return "the device went down"; }
};

// The last device's capture ends on an error before the other devices' loops have begun (so
// its sniffer's own break reaches none of them) while they keep capturing: the shutdown stops
// them, their connections are flushed, and their forced exits stay armed until it finishes.
TEST(Shutdown, LastCaptureEndingAloneStopsTheOthers) {
  TempDir dir;
  cstar::SetKeepQueryText(true);
  const int answered = 50;
  auto file = WriteCapture(dir.path, answered);
  LogCapture logs;
  FakePipeline f({});
  std::mutex mu;
  std::vector<const core::Signal*> forcedExitCancels;
  // Wraps the fake sleep, whose old value is copied into the lambda before the assignment.
  // Forced-exit waits are noted with their cancel signal and then still block as before.
  f.env.sleep = [&mu, &forcedExitCancels, sleep = f.env.sleep](core::Duration d, const core::Signal* cancel) {
    if (d == kOtherDeviceExitWait) {
      std::lock_guard<std::mutex> g(mu);
      forcedExitCancels.push_back(cancel);
    }
    sleep(d, cancel);
  };
  auto factory = [q = f.p.queryEvents] { return std::make_unique<cstar::CassaConnectionState>(q); };
  sniffer::TcpAddr bind;
  bind.IP = {127, 0, 0, 1};
  bind.Port = 19142;
  sniffer::SetupParams params;
  params.supportIPv6 = false;

  auto last = sniffer::TcpConnectionSniffer::NewWithSource(std::make_shared<FailingSource>(), "eth9", {bind},
                                                           std::nullopt, "", params, factory);
  ASSERT_TRUE(last.ok()) << last.error().Text();
  // A capture error is logged by the sniffer but does not make Run fail.
  EXPECT_TRUE((*last)->Run(8000).ok());
  EXPECT_EQ(logs.Count("[eth9] TCP sniffer: capture error: the device went down"), 1u) << logs.Text();

  std::vector<std::shared_ptr<LiveSource>> sources;
  std::vector<std::thread> others;
  for (const std::string dev : {"eth1", "eth2"}) {
    auto o = pcap::Pcap::OpenOffline(file);
    ASSERT_TRUE(o.err.ok());
    auto src = std::make_shared<LiveSource>(std::make_shared<sniffer::LibpcapTcpPacketGenerator>(o.handle),
                                            std::chrono::seconds(15));
    auto sn = sniffer::TcpConnectionSniffer::NewWithSource(src, dev, {bind}, std::nullopt, "", params, factory);
    ASSERT_TRUE(sn.ok()) << sn.error().Text();
    sources.push_back(src);
    // This list is how the shutdown reaches the other captures to stop them; the count added next
    // is what it waits on.
    f.p.otherSniffers.push_back(*sn);
    f.p.otherCaptures->Add(1);
    // The sniffer and the name are copied because the loop's variables end with each pass, while
    // the thread runs on until it is joined below.
    others.emplace_back([&f, sn = *sn, dev] {
      RunOtherDevice(sn, dev, 8000, f.p.oneSec, f.p.otherCaptures, f.p.finished, f.env);
    });
  }
  // Both files must have been played through before the shutdown breaks the loops, or the event
  // total below would depend on timing.
  for (auto& s : sources) ASSERT_TRUE(s->delivered.WaitFor(std::chrono::seconds(10)));

  const auto start = std::chrono::steady_clock::now();
  Shutdown(f.p, f.env);
  const auto took = std::chrono::steady_clock::now() - start;
  for (auto& t : others) t.join();

  // The sources would hold for 15 seconds if left alone, so finishing within 5 shows that their
  // loops were broken.
  EXPECT_LT(took, std::chrono::seconds(5)) << "the other captures were stopped, not waited out";
  for (auto& s : sources) EXPECT_TRUE(s->broken.IsClosed());
  // Each device yields 50 answered exchanges and one flushed request, so two devices give 102.
  EXPECT_EQ(f.events.load(), 2 * (answered + 1)) << "both other devices' connections were flushed";
  EXPECT_EQ(logs.Count("qz-cstar-query version 1.7.913 exiting main\n"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("Forcing exit from"), 0u);
  EXPECT_TRUE(f.Exits().empty());
  EXPECT_TRUE(f.j.Before("step: wait other captures", "step: close queryEvents"));
  EXPECT_TRUE(f.j.Before("step: stop workers", "step: close queryEvents"));
  std::lock_guard<std::mutex> g(mu);
  // Compares addresses: both waits must have been given the pipeline's own finished signal, not
  // null or some other signal.
  EXPECT_EQ(forcedExitCancels, (std::vector<const core::Signal*>{f.p.finished.get(), f.p.finished.get()}))
      << "each forced exit was armed, to be cancelled only by the finished shutdown";
}

}  // namespace
}  // namespace qz::snifferagent
