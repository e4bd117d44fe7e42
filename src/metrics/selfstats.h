// The agent's own statistics tasks. Each owns its counters, builds at most one metric Sample per
// tick (host id, the tick's second) and sends it on the metric-sample queue, waiting while the
// queue is full; under dry-run the sample is built and dropped. Each returns when one of its
// input queues is closed; the outcome, connection and login tasks, when their event queue ends,
// first send one last sample if anything was counted since the previous one (not under dry-run).
//   TrackSamplesDigests       sampling and digest outcomes, the distinct-digest rate
//   SampleSnifferEvents       connection openings and closings
//   SampleSynResponseEvents   SYN responses and their time (never started by this agent)
//   SamplePacketStats         one capture device's packet counters, the host's byte counters
//   SampleLoginFailureEvents  login outcomes (nothing in this agent reports one)
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/records.h"
#include "capture/connection.h"
#include "capture/stat.h"
#include "core/telemetry/aggregator.h"
#include "core/kit/chan.h"
#include "core/kit/error.h"
#include "core/polytick/polytick.h"
#include "digest/digestlevel.h"
#include "metrics/sampling.h"

namespace qz::sniffer {
class TcpConnectionSniffer;
}

namespace qz::queryagent {

using SampleChan = core::Chan<aggregator::Sample>;
using ConnectionEventChan = core::Chan<sniffer::ConnectionState>;
using SynResponseChan = core::Chan<int64_t>;

// Files one event with the vendor API and waits for the answer.
using EventSender = std::function<core::Status(const apiclient::Event&)>;

// The digest level that the outcome task may raise, chosen by the program name: the MongoDB,
// MySQL, PostgreSQL and Redis agents have one; any other name (this agent's) none.
digestlevel::DigestLevel* DigestLevelFor(const std::string& programName);

// Counts outcomes into "agents.<program>.<outcome>.tput" and watches the rate of new digests
// (threshold max-avg-digest-rate). `level` defaults to DigestLevelFor(ProgramName).
void TrackSamplesDigests(EventSender sendEvent, std::shared_ptr<OutcomeChan> outcomes,
                         std::shared_ptr<polytick::TickChan> ticks, std::shared_ptr<SampleChan> stats,
                         uint64_t hostId, bool dryRun);
void TrackSamplesDigests(EventSender sendEvent, std::shared_ptr<OutcomeChan> outcomes,
                         std::shared_ptr<polytick::TickChan> ticks, std::shared_ptr<SampleChan> stats,
                         uint64_t hostId, bool dryRun, digestlevel::DigestLevel* level);

void SampleSnifferEvents(std::shared_ptr<ConnectionEventChan> events, std::shared_ptr<polytick::TickChan> ticks,
                         std::shared_ptr<SampleChan> stats, uint64_t hostId, bool dryRun);

void SampleSynResponseEvents(std::shared_ptr<SynResponseChan> durations, std::shared_ptr<polytick::TickChan> ticks,
                             std::shared_ptr<SampleChan> stats, uint64_t hostId, bool dryRun);

// The device's counters; the end-of-data error once the sniffer is gone.
using PacketStatsSource = std::function<core::Result<stat::Stat>()>;

void SamplePacketStats(const std::string& device, PacketStatsSource source, std::shared_ptr<polytick::TickChan> ticks,
                       std::shared_ptr<SampleChan> stats, uint64_t hostId, bool hostStats, bool dryRun);
void SamplePacketStats(const std::string& device, std::shared_ptr<sniffer::TcpConnectionSniffer> sniffer,
                       std::shared_ptr<polytick::TickChan> ticks, std::shared_ptr<SampleChan> stats,
                       uint64_t hostId, bool hostStats, bool dryRun);

// Login outcomes.
enum LoginEvent : uint8_t {
  LoginBlocked = 0,
  LoginFailure = 1,
  LoginOther = 2,  // and every other code
};
using LoginEventChan = core::Chan<LoginEvent>;

// The agent-wide login-event queue, made by the driver before SampleLoginFailureEvents starts;
// cleared by that task when the driver closes the queue.
extern std::atomic<std::shared_ptr<LoginEventChan>> LoginEvents;

// Reads LoginEvents and the ticks. When the login queue is closed it clears LoginEvents, closes
// `done` (may be none) and returns; when the ticks end it returns and `done` stays open.
void SampleLoginFailureEvents(std::shared_ptr<polytick::TickChan> ticks, std::shared_ptr<SampleChan> stats,
                              uint64_t hostId, bool dryRun, std::shared_ptr<polytick::SignalChan> done);

}  // namespace qz::queryagent
