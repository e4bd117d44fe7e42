/*
 * Runs the sniffer agent from start to exit. RunSnifferAgent builds an Agent, whose Run starts the
 * background tasks, captures on the calling thread until the file or the last device ends, and
 * then hands the shared Pipeline to Shutdown. Packets turn into query events, which a fan-out
 * copies to a metrics task and a sampling task; their results go through the stats and samples
 * channels to the sending tasks. Shutdown closes those channels from the producing end to the
 * sending end and waits for the readers in between, so the order of its steps matters. DriverEnv
 * supplies the sleep, exit, step and capture hooks.
 */
#include "agent/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "agent/options.h"
#include "agent/startup.h"
#include "api/checkin.h"
#include "api/client.h"
#include "api/features.h"
#include "capture/watchdog.h"
#include "core/telemetry/apitraffic.h"
#include "core/config/config.h"
#include "core/kit/workers.h"
#include "core/locking/locking.h"
#include "core/log/log.h"
#include "core/prof/prof.h"
#include "core/signals/signals.h"
#include "core/util/ts.h"
#include "core/util/uuid.h"
#include "digest/digest.h"
#include "metrics/aggregator/select.h"
#include "metrics/aggregator/sender.h"
#include "metrics/dbagent_options.h"
#include "metrics/fanout.h"
#include "metrics/queries.h"
#include "metrics/samplemetrics.h"
#include "metrics/settings.h"

namespace qz::snifferagent {

namespace {

// Err is dereferenced only for a failed result, so a successful one need not carry an error.
core::Status StatusOf(const apiclient::ApiResult& r) {
  if (r.ok()) return core::Ok();
  return *r.Err;
}

// With a signal, d is only the upper limit of the wait. The result of the wait is dropped, so
// callers that pass a signal check IsClosed afterwards to tell an early end from a timeout.
void RealSleep(core::Duration d, const core::Signal* cancel) {
  if (cancel != nullptr) {
    (void)cancel->WaitFor(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Only empty hooks are filled, so applying this again to a completed env changes nothing; Shutdown
// and RunOtherDevice rely on that. captureDevices and newSniffer may stay empty, and Devices and
// NewSniffer test for it.
DriverEnv WithDefaults(DriverEnv env) {
  if (!env.sleep) env.sleep = RealSleep;
  if (!env.exit) env.exit = [](int status) { core::Exit(status); };
  if (!env.step) env.step = [](const std::string&) {};
  return env;
}

// The check-in table as the other modules' status sinks see it.
void CheckinSink(const std::string& name, const std::string& status, const std::string& text) {
  checkin::Update(name, status, text);
}

// The digest queue's view of the API.
class QueriesApi : public queries::ApiClient {
 public:
  explicit QueriesApi(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  core::Status BulkCreate(std::vector<queries::QueryPtr> batch) override {
    return StatusOf(c_->Queries.BulkCreate(batch));
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

// The returned function owns a reference to the client, so it stays usable in a task that outlives
// the caller. Create is given a local copy, which leaves the caller's const event untouched.
queryagent::EventSender EventsApi(std::shared_ptr<apiclient::Client> c) {
  return [c](const apiclient::Event& ev) {
    apiclient::Event copy = ev;
    return StatusOf(c->Events.Create(copy));
  };
}

// A periodic task under the runner: a ticker subscription of its name for the length of its
// work and, unless it keeps its own, "Started"/"Exited" under that name in the check-in table.
void GoTicking(const std::shared_ptr<polytick::Ticker>& ticker, const std::string& name,
               std::function<void(const std::shared_ptr<polytick::TickChan>&)> work, bool checkinByName = true) {
  // The check-in guard and the subscription are made inside the task body, so they belong to one
  // run of the work and end with it, also when the work throws.
  GoRobust(name, [ticker, name, work = std::move(work), checkinByName] {
    std::optional<checkin::UpdateGuard> guard;
    if (checkinByName) guard.emplace(name);
    auto sub = ticker->Subscribe(name);
    struct Leave {
      std::shared_ptr<polytick::Subscriber> s;
      ~Leave() { s->Unsubscribe(); }
    } leave{sub};
    // On leaving, locals are destroyed in reverse order: the task unsubscribes first, and the
    // check-in guard ends after that.
    work(sub->C());
  });
}

// The holder is allocated once and never freed, so tasks still running at process exit can't find
// it destroyed. It is null until initFeatures assigns it through the returned reference.
std::shared_ptr<features::Feature>& QueryMetricsFeature() {
  static auto* f = new std::shared_ptr<features::Feature>();
  return *f;
}
std::shared_ptr<features::Feature>& QuerySamplesFeature() {
  static auto* f = new std::shared_ptr<features::Feature>();
  return *f;
}

}  // namespace

// One channel serves the whole process and is never destroyed. Callers get their own reference to
// the same channel, so the close in Shutdown is seen by all of them.
std::shared_ptr<EventChan> QueryEvents() {
  static auto* q = new std::shared_ptr<EventChan>(std::make_shared<EventChan>(kQueryEventsCapacity));
  return *q;
}

// ---------------------------------------------------------------------------------------------
// Shutdown.

void ShutdownWatchdog(const std::shared_ptr<polytick::Ticker>& ticker, const std::string& name,
                      const std::string& version, const DriverEnv& env, const std::shared_ptr<core::Signal>& finished) {
  // The wait ends early once Shutdown closes finished; if it is closed, the orderly exit won and
  // nothing is forced.
  env.sleep(kShutdownWatchdogWait, finished.get());
  if (finished->IsClosed()) return;
  std::vector<std::string> names;
  for (const auto& [n, dropped] : ticker->DroppedDetails()) {
    (void)dropped;
    if (n != "ticker") names.push_back(n);
  }
  // Shutdown has two waits left while this watchdog runs: the ticker's finish and quitSendAgg.
  // With no subscriber left to name, the message blames the second, which SendToAggregator was to
  // signal.
  if (!names.empty()) {
    log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", name, version, names);
  } else {
    log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", name, version);
  }
  env.exit(0);
}

// The handle is copied under the mutex and the loop is broken after the lock is released. The copy
// keeps the source alive in between, and a sniffer without a handle is left alone.
void StopCapture(const SnifferPtr& sniffer) {
  std::shared_ptr<sniffer::TcpPacketGenerator> source;
  {
    std::lock_guard<std::mutex> g(sniffer::snifferMutex);
    source = sniffer->handle;
  }
  // A break asked before the loop begins ends it at once.
  if (source) source->BreakLoop();
}

// Closes each channel only after the tasks that write to it have ended, then waits for its
// readers. Each step is reported before it runs, so the last reported name is the one a stuck
// shutdown is blocked in. Parts that are optional, such as the query log or the samples channel,
// are null when they were not set up.
void Shutdown(Pipeline& p, const DriverEnv& envIn) {
  const DriverEnv env = WithDefaults(envIn);
  // The last capture may have ended alone (a capture error): the others would run on. Their
  // sniffers flush their connections into queryEvents when their Run ends.
  env.step("stop other captures");
  for (const auto& s : p.otherSniffers) StopCapture(s);
  env.step("wait other captures");
  // RunOtherDevice calls Done once its sniffer's Run has returned, so after this wait those
  // sniffers add nothing more to queryEvents.
  p.otherCaptures->Wait();
  // Every capture has closed its connections and waited for their tasks' end steps: no decoding
  // task runs from here on.
  env.step("stop workers");
  core::WorkerPool::StopShared();

  env.step("close queryEvents");
  // This is the input of the fan-out, so the SampleMetrics and SampleStats tasks can reach the end
  // of their events only after it. The waits on quitSampleStats and metricsDone below depend on
  // that.
  p.queryEvents->Close();
  env.step("close watchdog stop");
  if (p.watchdogStop) p.watchdogStop->Close();
  env.step("close lruChannel");
  p.lruChannel->Close();
  env.step("wait quitSampleStats");
  // The signal is closed after queryagent::SampleStats has returned. That function was given both
  // droppedSamples and samples, so neither may be closed before this point.
  p.quitSampleStats->Wait();
  if (p.queryLog) {
    env.step("flush query log");
    (void)p.queryLog->Flush();
  }
  env.step("close droppedSamples");
  p.droppedSamples->Close();
  if (p.samples) {
    env.step("close samples");
    p.samples->Close();
  }
  if (p.connectMetricsExitRequest) {
    env.step("stop metrics link");
    p.connectMetricsExitRequest->Stop();
  }
  // In a dry run the sample-drain task closes this channel once samples is closed and empty;
  // otherwise it was handed to ConnectToMetrics, which was told to stop just above. It is null
  // only in a dry run with sampling disabled.
  if (p.quitSendSamples) {
    env.step("wait quitSendSamples");
    (void)p.quitSendSamples->Recv();
  }
  env.step("close loginEvents");
  p.loginEvents->Close();
  env.step("wait loginEventsDone");
  (void)p.loginEventsDone->Recv();
  // The ticker stop would end the metrics task before it has folded what it still holds.
  if (!p.dryRun && p.metricsDone) {
    // The wait is bounded because the metrics task closes the signal only if its input is closed
    // and empty when it returns. If it ended for another reason, the signal stays open and
    // shutdown goes on after kMetricsDrainWait.
    env.step("wait metrics");
    (void)p.metricsDone->WaitFor(kMetricsDrainWait);
  }
  env.step("stop ticker");
  p.oneSec->Stop();
  env.step("start watchdog");
  {
    // The thread takes copies rather than a reference to p, because it may still be waiting when
    // the pipeline is gone. It starts before the last two waits, which have no time limit of their
    // own.
    auto ticker = p.oneSec;
    auto finished = p.finished;
    core::Go("shutdown-watchdog", [ticker, name = p.name, version = p.version, env, finished,
                                   ended = p.watchdogEnded] {
      ShutdownWatchdog(ticker, name, version, env, finished);
      ended->Close();
    });
  }
  env.step("wait ticker finish");
  (void)p.oneSec->FinishCh()->Recv();
  // The periodic tasks hold stats, so it is closed only once the ticker has reported its finish.
  // The close is what lets the dry-run drain end, and the sender is waited for next.
  env.step("close stats");
  p.stats->Close();
  // A dry run never starts SendToAggregator, so nothing would signal quitSendAgg and the wait
  // would last until the watchdog exits the process.
  if (!p.dryRun) {
    env.step("wait quitSendAgg");
    (void)p.quitSendAgg->Recv();
  }
  env.step("exiting main");
  log::Printf("%s version %s exiting main", p.name, p.version);
  // Releases both the shutdown watchdog and the device threads sleeping in RunOtherDevice; without
  // it they would force an exit when their wait runs out.
  p.finished->Close();
}

void RunOtherDevice(const SnifferPtr& sniffer, const std::string& device, int64_t maxConn,
                    const std::shared_ptr<polytick::Ticker>& ticker, const std::shared_ptr<core::WaitGroup>& others,
                    const std::shared_ptr<core::Signal>& finished, const DriverEnv& envIn) {
  // Runs one capture on its own thread. When it ends, for whatever reason, the process has
  // kOtherDeviceExitWait to finish its shutdown; after that this thread exits the process itself.
  // A single failed device therefore doesn't leave the agent running on the remaining ones.
  const DriverEnv env = WithDefaults(envIn);
  auto sub = ticker->DrySubscribe("sniffer.Run." + device);
  auto st = sniffer->Run(static_cast<int>(maxConn));
  if (!st.ok()) log::Warnf("sniffer.Run %s: %v", device, st.error().Text());
  // Unsubscribing comes before Done, because Done lets Shutdown continue towards stopping the
  // ticker, and this name should no longer count as a live subscriber by then.
  sub->Unsubscribe();
  others->Done();
  env.sleep(kOtherDeviceExitWait, finished.get());
  if (finished->IsClosed()) return;
  log::Println("Forcing exit from", device, "sniffer");
  env.exit(0);
}

// ---------------------------------------------------------------------------------------------
// Small pieces.

std::vector<sniffer::Netdevice> KeepDevices(const std::vector<sniffer::Netdevice>& devices) {
  std::vector<sniffer::Netdevice> kept;
  for (const auto& d : devices) {
    // A device is kept only if it opened without an error and has at least one bind. The order is
    // preserved, which decides which device is first and which is last in CaptureLive.
    if (!d.Err && !d.Binds.empty()) kept.push_back(d);
  }
  return kept;
}

apiclient::Event NoTrafficEvent(const std::string& agentName, uint64_t hostId) {
  apiclient::Event ev;
  ev.Start = ts::Now();
  ev.UUID = uuid::Rand();
  ev.Host = hostId;
  ev.Type = "No TCP Captured";
  ev.Level = "info";
  // The 61 minutes are fixed text; nothing is measured here, so the number has to be kept in step
  // with the capture watchdog by hand.
  ev.Message = core::Sprintf("%s has not sniffed traffic for the past %d minutes; restarting", agentName, 61);
  return ev;
}

std::string StartupLine(const std::string& name, const std::string& version) {
  const auto& o = Flags();
  const auto& s = Process();
  const auto& q = dbagent::Flags();
  // A setting of 3 adds "subsampling 2**3, " to the line, while 0 adds nothing. The text carries
  // its own comma and space, because the format puts %s directly before "sending".
  std::string sub = o.captureSubsampling != 0 ? core::Sprintf("subsampling 2**%d, ", o.captureSubsampling) : "";
  return core::Sprintf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, "
      "%ssending to %v and %s",
      name, version, o.captureMode, o.numProcs, q.hostId, s.configuredBinding,
      IPv6Text(queryagent::SupportIPv6().choice, s.supportIPv6), o.maxConn, o.maxQuerySlots, sub, o.aggrUri.items,
      config::Config::ShownText("api-uri", o.apiUri));
}

void initFeatures(const std::shared_ptr<polytick::Ticker>& ticker) {
  auto& metrics = QueryMetricsFeature();
  metrics = features::Register("Query Metrics", "On-host query metrics");
  metrics->SetState(features::Initializing);
  auto& samples = QuerySamplesFeature();
  samples = features::Register("Query Samples", "Query samples");
  samples->SetState(Flags().disableSampling ? features::Disabled : features::Ok);
  // Without a ticker the features are registered with their initial states, but no loop is started
  // to send them.
  if (!ticker) return;
  auto sub = ticker->Subscribe("FeatureSendLoop");
  auto client = Process().apiClient;
  const std::string name = config::Global().Name;
  const uint64_t host = dbagent::Flags().hostId;
  GoRobust("FeatureSendLoop", [sub, client, name, host] {
    // The API object is built inside the task from the captured client, which stays alive as long
    // as the task does. Without a client the loop receives null.
    std::unique_ptr<features::AgentsClient> api;
    if (client) api = std::make_unique<features::AgentsClient>(client->Agents);
    features::Global().SendLoop(name, host, api.get(), *sub->C());
    sub->Unsubscribe();
  });
}

// ---------------------------------------------------------------------------------------------
// The run.

namespace {

// Holds one run of the agent. The tasks it starts capture copies of the pointers and values they
// need, never the Agent itself, since some of them can still be running when it is destroyed.
class Agent {
 public:
  Agent(std::string buildInfo, bool synLatency, sniffer::TcpConnectionHandlerFactory factory, DriverEnv env)
      : buildInfo_(std::move(buildInfo)),
        synLatency_(synLatency),
        factory_(std::move(factory)),
        env_(WithDefaults(std::move(env))),
        o_(Flags()),
        s_(Process()),
        q_(dbagent::Flags()),
        cfg_(config::Global()) {
    p_.name = cfg_.Name;
    p_.version = cfg_.Version;
    p_.dryRun = q_.dryRun;
    client_ = s_.apiClient;
    hostId_ = q_.hostId;
  }

  void Run() {
    // The instance lock comes before anything is started or reported. The ticker follows, because
    // the query log and the tasks subscribe to it.
    locking::LockInstance(o_.lockDir, p_.name, hostId_);
    auto ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
    if (!ticker.ok()) core::Panic("ticker: " + ticker.error().Text());
    p_.oneSec = *ticker;
    log::Printf("%s", StartupLine(p_.name, p_.version));
    StartSignals();
    if (o_.fetchConfig) ReportConfig();
    OpenQueryLog();
    StartProfiler();
    checkin::Global().Setup(p_.name, p_.version, buildInfo_, client_);
    if (!p_.dryRun) {
      checkin::Global().Send(hostId_);
      checkin::SendStartupEvent(*client_, hostId_, p_.name, p_.version);
    }
    // The tasks must be started before capture: the sniffers are given lruChannel and
    // synResponses_, which are created there. Both capture calls block until the capture is over.
    StartTasks();
    if (!o_.dumpFile.empty()) {
      CaptureFile();
    } else {
      CaptureLive();
    }
    Shutdown(p_, env_);
    // The log was already flushed in Shutdown; it is closed only here, after the ticker that
    // drives its flushing task has finished.
    if (p_.queryLog) (void)p_.queryLog->Close();
    if (synResponses_) synResponses_->Close();
  }

 private:
  void StartSignals() {
    auto client = client_;
    auto send = [client](uint64_t host, const std::string& text) {
      if (client) checkin::SendShutdownEvent(*client, host, text);
    };
    core::Go("signals", [send, host = hostId_, name = p_.name, version = p_.version] {
      signals::HandleStandardSignals(send, host, name, version, {});
    });
  }

  void ReportConfig() {
    std::map<std::string, apiclient::ConfigElem> elems;
    for (const auto& [name, cur] : cfg_.CurrentConfig()) {
      // A sensitive setting is reported with its source and its flag but an empty value, so the
      // value itself never leaves the host by this route.
      elems[name] = apiclient::ConfigElem{cur.Sensitive ? "" : cur.Value, cur.Source, cur.Sensitive};
    }
    auto r = client_->Agents.ReportConfig(hostId_, p_.name, elems);
    if (!r.ok()) log::Warnf("can't report config to API: %s", r.Err->Text());
  }

  void OpenQueryLog() {
    if (q_.queryLog.empty()) return;
    auto w = queryagent::QueryLogWriter::Open(q_.queryLog, o_.queryLogBufferSize);
    // The query log is optional: if it can't be opened, the agent runs on without one and
    // p_.queryLog stays null.
    if (!w.ok()) {
      log::Debugf("couldn't open %s to log queries", q_.queryLog);
      return;
    }
    p_.queryLog = *w;
    queryagent::GlobalSamplingSettings().QueryLog = p_.queryLog;
    // Signal and forced exits end the process without the orderly shutdown.
    std::weak_ptr<queryagent::QueryLogWriter> weak = p_.queryLog;
    // The hook holds only a weak reference, so it doesn't keep the writer alive after an orderly
    // run; if the writer is gone, it does nothing.
    core::AtExit([weak] {
      if (auto l = weak.lock()) (void)l->Flush();
    });
    auto sub = p_.oneSec->Subscribe("CsvWriter");
    auto log = p_.queryLog;
    core::Go("CsvWriter", [sub, log] {
      queryagent::FlushQueryLogOnTicks(log, *sub->C());
      sub->Unsubscribe();
    });
  }

  void StartProfiler() {
    if (o_.profiling.empty()) return;
    auto client = client_;
    prof::Env pe;
    pe.upload = [client, host = hostId_, name = p_.name](const std::string& type, const std::string& bytes) {
      return StatusOf(client->Agents.SendProfile(host, name, type, bytes));
    };
    core::Go("profiler", [spec = o_.profiling, pe] { log::Println(prof::Profile(spec, pe)); });
  }

  void StartTasks() {
    // Tasks capture the channels by value at the moment they are started, so each channel has to
    // be assigned before the first task that takes it. A later assignment would leave that task
    // with a null pointer.
    auto& ticker = p_.oneSec;
    const bool dry = p_.dryRun;
    const uint64_t host = hostId_;

    // 9-10: metric and query samples, the metrics-agent link or the drains.
    p_.stats = aggregator::NewSampleQueue();
    if (!o_.disableSampling) {
      p_.samples = std::make_shared<queryagent::QuerySampleChan>(kQueryEventsCapacity / 10);
      if (dry) {
        p_.quitSendSamples = std::make_shared<DoneChan>(1);
        // A dry run has no metrics link, so this loop stands in as the reader of samples. It ends
        // when Shutdown closes the channel, and closing done then releases the wait on
        // quitSendSamples.
        core::Go("sample-drain", [samples = p_.samples, done = p_.quitSendSamples] {
          while (samples->Recv()) {
          }
          done->Close();
        });
      }
    }
    if (!dry) {
      p_.quitSendSamples = std::make_shared<DoneChan>(1);
      p_.connectMetricsExitRequest = std::make_shared<queryagent::StopHandle>();
      // The link is started even when sampling is disabled; samples is null in that case.
      GoRobust("connectToMetrics", [samples = p_.samples, done = p_.quitSendSamples, dir = o_.runDir, host,
                                    stop = p_.connectMetricsExitRequest] {
        queryagent::ConnectToMetrics(samples, done, dir, host, nullptr, stop.get(), CheckinSink);
      });
    }

    // 11.
    p_.quitSendAgg = std::make_shared<DoneChan>(1);
    p_.watchdogStop = std::make_shared<core::Chan<bool>>(0);
    p_.quitSampleStats = std::make_shared<core::Signal>();

    // 12-13.
    if (!dry) {
      // The final false turns off the check-in by name, so no "Started" or "Exited" is recorded
      // under "SendLoop".
      GoTicking(
          ticker, "SendLoop", [host](const auto& ticks) { checkin::Global().SendLoop(host, *ticks); }, false);
      GoRobust("GetApiTraffic", [ticker, stats = p_.stats, host, name = p_.name] {
        // This task doesn't use GoTicking because it needs the check-in state itself: the ok hook
        // marks it, and the guard ends it after the subscription is gone.
        auto state = checkin::Start("GetApiTraffic");
        checkin::ExitGuard guard(state);
        auto sub = ticker->Subscribe("GetApiTraffic");
        struct Leave {
          std::shared_ptr<polytick::Subscriber> s;
          ~Leave() { s->Unsubscribe(); }
        } leave{sub};
        sys::ApiTrafficHooks hooks;
        hooks.getStats = [] {
          auto st = apiclient::GetStats();
          return sys::ApiTraffic{st.requestCount, st.totalBytes, st.bytesSent};
        };
        hooks.ok = [state] { state->Ok(); };
        sys::GetApiTraffic(*stats, host, name, *sub->C(), hooks);
      });
    }
    initFeatures(ticker);

    // 14: the fan-out.
    const int blocking = o_.blockFanout ? 2 : 1;
    // The last two arguments add up to the two outputs used below: blockFanout gives 2 and 0,
    // otherwise they are 1 and 1. The first output feeds SampleMetrics and the second SampleStats.
    auto fan = queryagent::FanOut(QueryEvents(), QueryEvents()->Capacity(), blocking, 2 - blocking);
    p_.queryEvents = QueryEvents();

    // 15: per-query metrics, sample outcomes, sampling.
    p_.droppedSamples = std::make_shared<queryagent::OutcomeChan>(static_cast<size_t>(o_.digestQueueSize));
    p_.metricsDone = std::make_shared<core::Signal>();
    GoRobust("SampleMetrics", [ticker, in = fan[0], stats = p_.stats, done = p_.metricsDone,
                               slots = o_.maxQuerySlots, client = client_] {
      checkin::UpdateGuard guard("SampleMetrics");
      auto sub = ticker->Subscribe("SampleMetrics");
      auto minute = polytick::NewRealTimer(std::chrono::seconds(60));
      queryagent::SampleMetrics(
          *in, *stats, *sub->C(), minute->C(), queryagent::GlobalSettings().TagBlacklistHook, EventsApi(client),
          [](const std::string& task, const std::string& status) { checkin::Update(task, status, ""); }, slots);
      minute->Stop();
      sub->Unsubscribe();
      // SampleMetrics also receives ticks, so its return doesn't prove that the events were used
      // up. Done is closed only if the input is both closed and empty, which is what Shutdown
      // takes it to mean.
      if (in->IsClosed() && in->Size() == 0) done->Close();
    });
    GoTicking(ticker, "TrackSamplesDigests",
              [client = client_, out = p_.droppedSamples, stats = p_.stats, host, dry](const auto& ticks) {
                queryagent::TrackSamplesDigests(EventsApi(client), out, ticks, stats, host, dry);
              });
    GoRobust("SampleStats", [ticker, in = fan[1], samples = p_.samples, out = p_.droppedSamples,
                             quit = p_.quitSampleStats, client = client_, size = o_.digestQueueSize,
                             slots = o_.maxQuerySlots, obf = o_.queryObfuscation] {
      checkin::UpdateGuard guard("SampleStats");
      auto sub = ticker->Subscribe("DigestQueue");
      auto dq = queries::DigestQueue::New(static_cast<uint32_t>(size), static_cast<uint32_t>(slots), obf,
                                          std::make_shared<QueriesApi>(client), sub->C(), {}, CheckinSink);
      queryagent::SampleStats(in, dq, samples, out);
      sub->Unsubscribe();
      // The last digests go out before the ticker's subscribers are all gone, so the shutdown
      // waits for them (and its watchdog can name them).
      auto sending = ticker->DrySubscribe(queries::kSenderTaskName);
      // Closing quit lets Shutdown go on while the last digests are still being sent. The sender's
      // subscription has to exist by now, or the ticker could finish without waiting for dq.
      quit->Close();
      dq->Close();
      dq->Wait();
      sending->Unsubscribe();
    });

    // 16.
    p_.lruChannel = std::make_shared<sniffer::ConnectionEventChan>(kConnectionEventsCapacity);
    GoTicking(ticker, "SampleSnifferEvents", [in = p_.lruChannel, stats = p_.stats, host, dry](const auto& ticks) {
      queryagent::SampleSnifferEvents(in, ticks, stats, host, dry);
    });

    // 17.
    if (synLatency_) {
      // Without synLatency this stays null, and the sniffers are created with a null channel.
      synResponses_ = std::make_shared<sniffer::SynResponseChan>(64);
      GoTicking(ticker, "SampleSynResponseEvents", [in = synResponses_, stats = p_.stats, host, dry](const auto& ticks) {
        queryagent::SampleSynResponseEvents(in, ticks, stats, host, dry);
      });
    }

    // 18.
    p_.loginEventsDone = std::make_shared<polytick::SignalChan>(0);
    p_.loginEvents = std::make_shared<queryagent::LoginEventChan>(kLoginEventsCapacity);
    // The sampling task below isn't handed this channel, only the one that signals its end, so the
    // channel is published here before the task starts.
    queryagent::LoginEvents.store(p_.loginEvents);
    GoTicking(ticker, "SampleLoginFailureEvents", [stats = p_.stats, host, dry, done = p_.loginEventsDone](const auto& ticks) {
      queryagent::SampleLoginFailureEvents(ticks, stats, host, dry, done);
    });

    // 19.
    if (dry) {
      // Keeps stats from filling up when nothing is sent. It ends when Shutdown closes the channel
      // and signals nobody, which is why a dry run skips the wait on quitSendAgg.
      core::Go("metric-drain", [stats = p_.stats] {
        while (stats->Recv()) {
        }
      });
    } else {
      GoRobust("SendToAggregator", [addrs = o_.aggrUri.items, bin = o_.aggrBinProto, name = p_.name,
                                    stats = p_.stats, done = p_.quitSendAgg] {
        common::SendToAggregator(addrs, bin, name, stats, done, CheckinSink);
      });
    }
  }

  // Must be called before the sniffer's Run, and after StartTasks has created lruChannel.
  void Prepare(const SnifferPtr& sn) {
    sn->reportIncompletePayload = ReportIncompletePayload();
    sn->syncMode = s_.captureSyncMode;
    sn->ConnectionEvent = p_.lruChannel;
  }

  void CaptureFile() {
    log::Printf("creating %s sniffer agent for file: %s", p_.name, o_.dumpFile);
    auto sn = sniffer::TcpConnectionSniffer::NewTcpDumpSniffer(
        o_.dumpFile, o_.binding, s_.supportIPv6, static_cast<int>(o_.vlanLevel), static_cast<int>(o_.vlanId), true,
        s_.subsampling, synResponses_, factory_);
    if (!sn.ok()) log::Fatalf("error creating sniffer: %s", sn.error().Text());
    Prepare(*sn);
    checkin::Update("sniffer.Run", "Started", "");
    auto st = (*sn)->Run(static_cast<int>(o_.maxConn));
    if (!st.ok()) log::Warnf("sniffer.Run: %v", st.error().Text());
    checkin::Update("sniffer.Run", "Exited", "");
    // Passing null means the full kFileDrainWait always elapses. The tasks get that time to work
    // through the file's events before Shutdown starts closing channels.
    env_.sleep(kFileDrainWait, nullptr);
  }

  std::vector<sniffer::Netdevice> Devices() {
    if (env_.captureDevices) return env_.captureDevices(o_.captureDevice, o_.binding, s_.supportIPv6);
    return sniffer::GetCaptureDevices(o_.captureDevice, o_.binding, s_.supportIPv6, false);
  }

  core::Result<SnifferPtr> NewSniffer(const sniffer::Netdevice& d) {
    if (env_.newSniffer) return env_.newSniffer(d);
    return sniffer::TcpConnectionSniffer::NewTcpConnectionSniffer(
        d, static_cast<int>(o_.captureBuflen), static_cast<int>(o_.captureSnaplen),
        static_cast<int>(o_.captureTimeout), s_.supportIPv6, static_cast<int>(o_.vlanLevel),
        static_cast<int>(o_.vlanId), true, s_.subsampling, synResponses_, factory_);
  }

  // The capture watchdog's no-traffic callback.
  static void NoTraffic(bool dryRun, const std::string& name, uint64_t host,
                        const std::shared_ptr<apiclient::Client>& client, const std::shared_ptr<checkin::State>& pcap) {
    if (dryRun) return;
    auto ev = NoTrafficEvent(name, host);
    auto r = client->Events.Create(ev);
    // The check-in state carries the UUID of the event just created, which ties the two together;
    // if the event couldn't be created the text is empty. The check-in is then sent at once
    // instead of on the next tick.
    pcap->Error(r.ok() ? ev.UUID : "");
    checkin::Global().Send(host);
  }

  void CaptureLive() {
    auto devices = Devices();
    log::Printf("Capture devices (%d) can be: %v", devices.size(), devices);
    auto kept = KeepDevices(devices);
    if (kept.size() != devices.size()) {
      if (!kept.empty()) {
        log::Printf("Capture devices (%d) will be: %v", kept.size(), kept);
      } else {
        log::Printf("No capture device matched binding=%s", o_.binding);
        // With no device left, the loop below runs zero times and the agent goes straight to
        // Shutdown. The pause delays that exit, except in a dry run.
        if (!p_.dryRun) env_.sleep(kNoDeviceWait, nullptr);
      }
    }
    pcap_ = checkin::Start("Pcap");
    QueryMetricsFeature()->MirrorCheckin(pcap_);
    std::vector<std::string> wdDevices;
    if (!o_.captureDevice.empty()) wdDevices.push_back(o_.captureDevice);
    sniffer::WatchdogHooks hooks;
    hooks.pcapOk = [pcap = pcap_] { pcap->Ok(); };
    hooks.pcapError = [pcap = pcap_](const std::string& text) { pcap->Error(text); };
    hooks.noTraffic = [dry = p_.dryRun, name = p_.name, host = hostId_, client = client_, pcap = pcap_] {
      NoTraffic(dry, name, host, client, pcap);
    };
    core::Go("Pcap", [wdDevices, binding = s_.configuredBinding, ipv6 = s_.supportIPv6, stop = p_.watchdogStop,
                      hooks] { sniffer::Watchdog(wdDevices, binding, ipv6, stop, hooks); });

    const size_t n = kept.size();
    // The last device is captured on this thread and the others on threads of their own. With
    // three devices, 1 and 2 get threads and 3 blocks here; when it ends, Shutdown stops the other
    // two. The check-in table has one "sniffer.Run" entry for all of them: "Started" with the
    // first, "Exited" after the last.
    for (size_t k = 1; k <= n; ++k) {
      const auto& d = kept[k - 1];
      log::Printf("creating %s sniffer agent for device %d of %d: %v", p_.name, k, n, d);
      auto sn = NewSniffer(d);
      if (!sn.ok()) log::Fatalf("error creating sniffer: %s", sn.error().Text());
      SnifferPtr sniffer = *sn;
      Prepare(sniffer);
      const std::string statsName = "SamplePacketStats-" + aggregator::ScrubMetricNameComponent(d.Name);
      GoTicking(p_.oneSec, statsName,
                [dev = d.Name, sniffer, stats = p_.stats, host = hostId_, first = k == 1, dry = p_.dryRun](
                    const auto& ticks) { queryagent::SamplePacketStats(dev, sniffer, ticks, stats, host, first, dry); });
      if (k == 1) checkin::Update("sniffer.Run", "Started", "");
      if (k < n) {
        p_.otherSniffers.push_back(sniffer);
        // The count is raised before the thread starts; otherwise Shutdown could find it at zero
        // and pass its wait while this capture is still running.
        p_.otherCaptures->Add(1);
        core::Go("sniffer.Run." + d.Name, [sniffer, dev = d.Name, maxConn = o_.maxConn, ticker = p_.oneSec,
                                           others = p_.otherCaptures, finished = p_.finished, env = env_] {
          RunOtherDevice(sniffer, dev, maxConn, ticker, others, finished, env);
        });
        continue;
      }
      auto sub = p_.oneSec->DrySubscribe("sniffer.Run." + d.Name);
      auto st = sniffer->Run(static_cast<int>(o_.maxConn));
      if (!st.ok()) log::Warnf("sniffer.Run %s: %v", d.Name, st.error().Text());
      checkin::Update("sniffer.Run", "Exited", "");
      sub->Unsubscribe();
    }
  }

  const std::string buildInfo_;
  const bool synLatency_;
  const sniffer::TcpConnectionHandlerFactory factory_;
  const DriverEnv env_;
  Options& o_;
  Settings& s_;
  dbagent::Options& q_;
  config::Config& cfg_;
  std::shared_ptr<apiclient::Client> client_;
  uint64_t hostId_ = 0;
  Pipeline p_;
  std::shared_ptr<sniffer::SynResponseChan> synResponses_;
  std::shared_ptr<checkin::State> pcap_;
};

}  // namespace

// Blocks the calling thread for the whole run and returns only after the capture has ended and
// Shutdown has completed, unless the process is made to exit earlier.
void RunSnifferAgent(const std::string& buildInfo, bool synLatency, sniffer::TcpConnectionHandlerFactory factory,
                     DriverEnv env) {
  Agent a(buildInfo, synLatency, std::move(factory), std::move(env));
  a.Run();
}

}  // namespace qz::snifferagent
