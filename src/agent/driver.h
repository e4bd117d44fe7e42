// The driver: takes the instance lock, starts the shared ticker, the signal task and the
// reporting tasks, makes the bounded queues between the processing tasks and starts them, runs
// the capture (a file, or one sniffer per capture device, the last on the driver's own task)
// and, when the last capture ends, drains the pipeline in a fixed order.
//
// Tasks and queues (capacity):
//   capture tasks --queryEvents(1024)--> fan-out --[0](1024, blocking)--> per-query metrics
//                                                \-[1](1024, dropping)--> sampling
//   every statistics task --stats(400)--> aggregator sender (dry run: a drain)
//   sampling --samples(102)--> metrics-agent link (dry run: a drain)
//   sampling --droppedSamples(digest-queue-size)--> sample outcomes
//   sniffers --lruChannel(64)--> connection events
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "capture/devices.h"
#include "capture/sniffer.h"
#include "core/telemetry/aggregator.h"
#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "core/polytick/polytick.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "cql/query.h"
#include "metrics/metricsagent/link.h"
#include "metrics/aggregator/sender.h"
#include "metrics/querylog.h"
#include "metrics/sampling.h"
#include "metrics/selfstats.h"

namespace qz::snifferagent {

using EventChan = core::Chan<query::EventPtr>;
using DoneChan = core::Chan<int>;
using SnifferPtr = std::shared_ptr<sniffer::TcpConnectionSniffer>;

inline constexpr size_t kQueryEventsCapacity = 1024;
inline constexpr size_t kConnectionEventsCapacity = 64;
inline constexpr size_t kLoginEventsCapacity = 64;

inline constexpr core::Duration kFileDrainWait = std::chrono::seconds(1);
inline constexpr core::Duration kShutdownWatchdogWait = std::chrono::seconds(4);
inline constexpr core::Duration kOtherDeviceExitWait = std::chrono::seconds(10);
inline constexpr core::Duration kNoDeviceWait = std::chrono::seconds(60);
// How long the shutdown gives the per-query metrics to hand on what they were given.
inline constexpr core::Duration kMetricsDrainWait = std::chrono::seconds(4);

// The query-event queue of every connection's decoder, made before any capture.
std::shared_ptr<EventChan> QueryEvents();

// What the driver runs on; members left empty take the real ones.
struct DriverEnv {
  // Waits `d`; returns early when `cancel` (may be null) closes.
  std::function<void(core::Duration d, const core::Signal* cancel)> sleep;
  // Ends the process (forced exits).
  core::ExitFunc exit;
  // The capture devices for (capture-device, binds, IPv6).
  std::function<std::vector<sniffer::Netdevice>(const std::string&, const std::string&, bool)> captureDevices;
  // A sniffer over one device.
  std::function<core::Result<SnifferPtr>(const sniffer::Netdevice&)> newSniffer;
  // Told the name of each shutdown step as it is taken (tests).
  std::function<void(const std::string&)> step;
};

// The queues, cells and ticker the shutdown works on.
struct Pipeline {
  std::string name;
  std::string version;
  bool dryRun = false;
  std::shared_ptr<EventChan> queryEvents;
  std::shared_ptr<core::Chan<bool>> watchdogStop;
  std::shared_ptr<sniffer::ConnectionEventChan> lruChannel;
  // Closed by the sampling task once SampleStats has returned.
  std::shared_ptr<core::Signal> quitSampleStats;
  std::shared_ptr<queryagent::OutcomeChan> droppedSamples;
  std::shared_ptr<queryagent::QuerySampleChan> samples;  // none with sampling off
  std::shared_ptr<queryagent::StopHandle> connectMetricsExitRequest;  // none when the link never started
  std::shared_ptr<DoneChan> quitSendSamples;                         // none when nothing reads samples
  std::shared_ptr<queryagent::LoginEventChan> loginEvents;
  std::shared_ptr<polytick::SignalChan> loginEventsDone;
  std::shared_ptr<polytick::Ticker> oneSec;
  std::shared_ptr<aggregator::SampleChan> stats;
  std::shared_ptr<DoneChan> quitSendAgg;
  // The other devices' sniffers, stopped when the last capture has ended, and their capture
  // tasks whose Run has not returned yet.
  std::vector<SnifferPtr> otherSniffers;
  std::shared_ptr<core::WaitGroup> otherCaptures = std::make_shared<core::WaitGroup>();
  // Closed once the per-query metrics task has returned (it returns when its input ends).
  std::shared_ptr<core::Signal> metricsDone;
  std::shared_ptr<queryagent::QueryLogWriter> queryLog;
  // Closed at the end of the orderly shutdown; the watchdogs then stand down.
  std::shared_ptr<core::Signal> finished = std::make_shared<core::Signal>();
  // Closed when the shutdown watchdog's task has ended.
  std::shared_ptr<core::Signal> watchdogEnded = std::make_shared<core::Signal>();
};

// Breaks the capture loop of a sniffer, also one whose Run has not begun yet.
void StopCapture(const SnifferPtr& sniffer);

// The orderly shutdown: stops the other devices' captures and waits for them (their forced
// exits stay armed meanwhile), then drains the pipeline; returns after "exiting main".
void Shutdown(Pipeline& p, const DriverEnv& env);

// 4 s after the ticker stop: names the subscriptions still in the ticker (or blames the
// aggregator sender) and ends the process with status 0, unless the shutdown finished.
void ShutdownWatchdog(const std::shared_ptr<polytick::Ticker>& ticker, const std::string& name,
                      const std::string& version, const DriverEnv& env, const std::shared_ptr<core::Signal>& finished);

// The capture task of a device that is not the last: runs its sniffer, then ends the process
// 10 s later ("Forcing exit from <device> sniffer"), unless the shutdown finished first.
// `others` is the pipeline's otherCaptures, told when Run has returned.
void RunOtherDevice(const SnifferPtr& sniffer, const std::string& device, int64_t maxConn,
                    const std::shared_ptr<polytick::Ticker>& ticker, const std::shared_ptr<core::WaitGroup>& others,
                    const std::shared_ptr<core::Signal>& finished, const DriverEnv& env);

// The devices that have no error and at least one bind, in their order.
std::vector<sniffer::Netdevice> KeepDevices(const std::vector<sniffer::Netdevice>& devices);

// The "No TCP Captured" event of the capture watchdog.
apiclient::Event NoTrafficEvent(const std::string& agentName, uint64_t hostId);

// The start-up line.
std::string StartupLine(const std::string& name, const std::string& version);

// Registers the two product features; with a ticker, starts their publication.
void initFeatures(const std::shared_ptr<polytick::Ticker>& ticker);

// The agent's main routine; returns after the orderly shutdown.
void RunSnifferAgent(const std::string& buildInfo, bool synLatency, sniffer::TcpConnectionHandlerFactory factory,
                     DriverEnv env = {});

}  // namespace qz::snifferagent
