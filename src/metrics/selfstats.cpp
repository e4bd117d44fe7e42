/*
 * Counts what other tasks report and turns the counts into metric samples, one task per kind of
 * count. A task waits on its queues in a loop: events add to local counters, and a tick builds a
 * sample from them and passes it to Deliver. Outcome, connection and packet counts are sent as
 * cumulative values, whereas SYN-response and login counts are sent as gauges and start again from
 * zero after a tick. The metric-sample queue has to stay open until the tasks have returned, since
 * some send a last sample when their event queue ends.
 */
#include "metrics/selfstats.h"

#include <algorithm>
#include <array>
#include <optional>

#include "capture/sniffer.h"
#include "capture/tcpreader.h"
#include "core/kit/clock.h"
#include "core/util/dbstatus.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"
#include "core/util/ts.h"
#include "core/util/uuid.h"
#include "metrics/ratedetector.h"
#include "metrics/settings.h"

namespace qz::queryagent {

std::atomic<std::shared_ptr<LoginEventChan>> LoginEvents;

namespace {

std::string AgentPrefix() { return "agents." + GlobalSettings().ProgramName; }

aggregator::Sample NewSample(uint64_t hostId, ts::Ts second) {
  aggregator::Sample s;
  s.Host = hostId;
  s.Timestamp = second;
  return s;
}
aggregator::Sample NewSample(uint64_t hostId, polytick::Tick t) { return NewSample(hostId, ts::FromTime(t)); }

// The second of the last sample sent and whether anything was counted since.
struct LastSecond {
  // 0 before the first sample, when Next rests on the clock alone. Otherwise Next is later than
  // both: last second 100 with the clock at 100 gives 101, with the clock at 103 it gives 104.
  uint32_t second = 0;
  bool gathered = false;
  void Sent(ts::Ts s) {
    second = s.Seconds();
    gathered = false;
  }
  // A last sample is stamped with the second the next tick would have carried.
  ts::Ts Next() const { return std::max(second, ts::Now().Seconds()) + 1; }
};

// Dry-run is decided here, after the sample is built, so the tick handlers reset counters and
// LastSecond the same way in both modes.
void Deliver(SampleChan& stats, aggregator::Sample s, bool dryRun) {
  if (!dryRun) stats.Send(std::move(s));
}

// Indexed by SampleDigestState, so the order follows the enum: entry 6 is DigestSent. A new state
// needs its text here, since a missing entry would be a null pointer when the names are joined.
constexpr std::array<const char*, kSampleDigestStates> kOutcomeSuffix = {
    ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput",  ".samples_important.tput",
    ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",   ".digests_discarded.tput",
};

}  // namespace

digestlevel::DigestLevel* DigestLevelFor(const std::string& programName) {
  if (programName == "qz_mongo_query") return digestlevel::mongo::CurrentLevel();
  if (programName == "qz_mysql_query") return digestlevel::mysql::CurrentLevel();
  if (programName == "qz_pgsql_query") return digestlevel::pgsql::CurrentLevel();
  if (programName == "qz_redis_query") return digestlevel::redis::CurrentLevel();
  return nullptr;
}

void TrackSamplesDigests(EventSender sendEvent, std::shared_ptr<OutcomeChan> outcomes,
                         std::shared_ptr<polytick::TickChan> ticks, std::shared_ptr<SampleChan> stats,
                         uint64_t hostId, bool dryRun) {
  TrackSamplesDigests(std::move(sendEvent), std::move(outcomes), std::move(ticks), std::move(stats), hostId, dryRun,
                      DigestLevelFor(GlobalSettings().ProgramName));
}

// Counters run on from the start of the task: five sent samples in each of two ticks give 5 and
// then 10. Names are joined once up front, so ProgramName must be set before the task starts.
void TrackSamplesDigests(EventSender sendEvent, std::shared_ptr<OutcomeChan> outcomes,
                         std::shared_ptr<polytick::TickChan> ticks, std::shared_ptr<SampleChan> stats,
                         uint64_t hostId, bool dryRun, digestlevel::DigestLevel* level) {
  const SamplingSettings& cfg = GlobalSamplingSettings();
  const std::string prefix = AgentPrefix();
  std::array<std::string, kSampleDigestStates> names;
  for (int i = 0; i < kSampleDigestStates; ++i) names[i] = prefix + kOutcomeSuffix[i];
  const std::string avgName = prefix + ".digests.avg_tput";
  const std::string highName = prefix + ".digests.high_rate";

  ratedetector::Detector detector(cfg.MaxAvgDigestRate);
  std::array<uint64_t, kSampleDigestStates> counters{};
  bool closed = false;
  LastSecond last;

  auto build = [&](ts::Ts second) {
    aggregator::Sample s = NewSample(hostId, second);
    for (int i = 0; i < kSampleDigestStates; ++i) {
      s.Add(names[i], static_cast<double>(counters[i]), aggregator::SpecimenCumulative);
    }
    s.Add(avgName, detector.Rate(), aggregator::SpecimenGauge);
    if (detector.HighRate()) s.Add(highName, 1, aggregator::SpecimenGauge);
    return s;
  };
  auto onTick = [&](polytick::Tick t) {
    const ts::Ts second = ts::FromTime(t);
    // Built before the detector is replaced below, so this sample still carries the rate and the
    // high-rate mark that led to the raise.
    aggregator::Sample s = build(second);
    if (detector.HighRate()) {
      // The tests run left to right: Increase is not tried with the limit switched off or without
      // a level. If it returns false, no event goes out and the detector goes on measuring.
      if (cfg.AutolimitDigestRate && level != nullptr && level->Increase()) {
        std::string msg = core::Sprintf(
            "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been increased in "
            "the agent to limit the number of distinct queries. Please contact Talmaris for support.",
            detector.Rate());
        apiclient::Event ev;
        ev.Start = ts::Now();
        ev.UUID = uuid::Rand();
        ev.Host = hostId;
        ev.Type = "High Distinct Query Rate";
        ev.Metric = avgName;
        ev.Level = "warn";
        ev.Message = msg;
        // A missing sender is made into an error, so the message ends up in the log just as after
        // a failed send. The call runs inside the tick handler, and ticks and outcomes wait in
        // their queues meanwhile.
        core::Status st = sendEvent ? sendEvent(ev) : core::Status(core::Error("no event sender"));
        if (!st.ok()) {
          log::Warn("Failed to send high distinct query rate event:", st.error().Text());
          log::Println(msg);
        }
        // A fresh detector forgets the rate seen at the old level; otherwise the next tick could
        // raise the level again on the same measurements. This happens whether or not the event
        // was sent.
        detector = ratedetector::Detector(cfg.MaxAvgDigestRate);
      }
    }
    last.Sent(second);
    Deliver(*stats, std::move(s), dryRun);
  };

  auto count = [&](SampleDigestState c, core::WallTime now) {
    auto code = static_cast<uint8_t>(c);
    if (code < kSampleDigestStates) {
      ++counters[code];
      last.gathered = true;
    } else {
      log::Warnln("Unknown Sample status sent to TrackSamplesDigests", static_cast<int>(code));
    }
    // Other outcomes pass 0, which still gives the detector the time. A discarded digest is among
    // them, so it doesn't add to the rate.
    detector.Inc(code == DigestSent ? 1 : 0, now);
  };
  // The sampling task sends a batch's outcomes together: the one the Select hands over brings
  // the rest of what is queued along (a bounded number, so ticks keep their turn).
  constexpr size_t kDrain = 255;
  std::vector<SampleDigestState> more;
  more.reserve(kDrain);
  // Sampling is over: what was counted since the last tick goes out in one last sample, before
  // the driver closes the metric-sample queue.
  auto finish = [&] {
    core::WallTime now = core::ProcessClock().Now();
    for (auto o = outcomes->TryRecv(); o.status == core::RecvStatus::kItem; o = outcomes->TryRecv()) count(*o.item, now);
    if (last.gathered && !dryRun) Deliver(*stats, build(last.Next()), dryRun);
  };
  core::Select sel;
  sel.Recv(*outcomes, [&](std::optional<SampleDigestState> c) {
    if (!c) {
      finish();
      closed = true;
      return;
    }
    core::WallTime now = core::ProcessClock().Now();
    count(*c, now);
    more.clear();
    if (outcomes->TryRecvBatch(more, kDrain) == core::RecvStatus::kItem) {
      for (SampleDigestState m : more) count(m, now);
    }
  });
  sel.Recv(*ticks, [&](std::optional<polytick::Tick> t) {
    if (!t) {
      // Both closed at once (the driver closes the outcomes first): the outcomes decide.
      if (outcomes->IsClosed()) finish();
      closed = true;
      return;
    }
    onTick(*t);
  });
  while (!closed) sel.Wait();
}

void SampleSnifferEvents(std::shared_ptr<ConnectionEventChan> events, std::shared_ptr<polytick::TickChan> ticks,
                         std::shared_ptr<SampleChan> stats, uint64_t hostId, bool dryRun) {
  // Indexed by the connection state's code, counted from 1; slot 0 just keeps the indexes aligned.
  static constexpr std::array<const char*, 10> kSuffix = {
      "",           ".open.syn.tput",  ".open.nosyn.tput", ".open.hint.tput",     ".close.fin.tput",
      ".close.rst.tput", ".close.lru.tput", ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput",
  };
  const std::string prefix = AgentPrefix() + ".connections";
  std::array<std::string, 10> names;
  for (size_t i = 1; i < names.size(); ++i) names[i] = prefix + kSuffix[i];
  const std::string trackedName = prefix + ".tracked.count";
  std::array<uint64_t, 10> c{};
  bool closed = false;
  LastSecond last;

  auto count = [&](sniffer::ConnectionState e) {
    auto code = static_cast<uint8_t>(e);
    if (code >= 1 && code <= 9) {
      ++c[code];
      last.gathered = true;
    }
  };
  auto send = [&](ts::Ts second) {
    aggregator::Sample s = NewSample(hostId, second);
    for (size_t i = 1; i < names.size(); ++i) {
      s.Add(names[i], static_cast<double>(c[i]), aggregator::SpecimenCumulative);
    }
    // Signed and held at 0: a restarted task sees closings of connections opened before.
    int64_t tracked = static_cast<int64_t>(c[1] + c[2] + c[3]) - static_cast<int64_t>(c[4] + c[5] + c[6] + c[7] + c[8]);
    // Codes 1 to 3 are openings, 4 to 8 closings, and 9 (encrypted) stays out: 4 opened and 3
    // closed give 1, while 1 opened and 4 closed give 0 rather than -3.
    s.Add(trackedName, static_cast<double>(std::max<int64_t>(tracked, 0)), aggregator::SpecimenGauge);
    last.Sent(second);
    Deliver(*stats, std::move(s), dryRun);
  };
  // The capture is over: what came since the last tick goes out in one last sample.
  auto finish = [&] {
    for (auto e = events->TryRecv(); e.status == core::RecvStatus::kItem; e = events->TryRecv()) count(*e.item);
    if (last.gathered && !dryRun) send(last.Next());
  };

  core::Select sel;
  sel.Recv(*events, [&](std::optional<sniffer::ConnectionState> e) {
    if (!e) {
      finish();
      closed = true;
      return;
    }
    count(*e);
  });
  sel.Recv(*ticks, [&](std::optional<polytick::Tick> t) {
    if (!t) {
      // Both closed at once (the driver closes the events first): the events decide.
      if (events->IsClosed()) finish();
      closed = true;
      return;
    }
    send(ts::FromTime(*t));
  });
  while (!closed) sel.Wait();
}

// Either queue's end stops the task; counts gathered since the last tick are not sent.
void SampleSynResponseEvents(std::shared_ptr<SynResponseChan> durations, std::shared_ptr<polytick::TickChan> ticks,
                             std::shared_ptr<SampleChan> stats, uint64_t hostId, bool dryRun) {
  uint64_t count = 0, totalNs = 0;
  bool closed = false;
  core::Select sel;
  sel.Recv(*durations, [&](std::optional<int64_t> d) {
    if (!d) {
      closed = true;
      return;
    }
    ++count;
    // A zero or negative time is entered as 1000 ns, one microsecond: responses of 250000 ns and 0
    // give 251 in time_us, a sum and not an average.
    totalNs += *d > 0 ? static_cast<uint64_t>(*d) : 1000;
  });
  sel.Recv(*ticks, [&](std::optional<polytick::Tick> t) {
    if (!t) {
      closed = true;
      return;
    }
    aggregator::Sample s = NewSample(hostId, *t);
    s.Add("host.connections.tput", static_cast<double>(count), aggregator::SpecimenGauge);
    s.Add("host.connections.time_us", static_cast<double>(totalNs) / 1000.0, aggregator::SpecimenGauge);
    count = 0;
    totalNs = 0;
    Deliver(*stats, std::move(s), dryRun);
  });
  while (!closed) sel.Wait();
}

// Driven by ticks alone: it asks the source once per tick and ends when the ticks do or the source
// reports end of data. Any other error costs that tick's sample, and the next tick tries again.
void SamplePacketStats(const std::string& device, PacketStatsSource source, std::shared_ptr<polytick::TickChan> ticks,
                       std::shared_ptr<SampleChan> stats, uint64_t hostId, bool hostStats, bool dryRun) {
  const std::string prefix = "agents.all.libpcap." + aggregator::ScrubMetricNameComponent(device);
  while (std::optional<polytick::Tick> t = ticks->Recv()) {
    core::Result<stat::Stat> st = source();
    if (!st.ok()) {
      if (sniffer::IsEOF(st.error())) return;
      log::Warn("PacketStats: ", st.error().Text());
      continue;
    }
    const stat::Stat& v = st.value();
    aggregator::Sample s = NewSample(hostId, *t);
    s.Add(prefix + ".packets_received.tput", v.Received, aggregator::SpecimenCumulative);
    s.Add(prefix + ".packets_captured.tput", v.Captured, aggregator::SpecimenCumulative);
    s.Add(prefix + ".packets_dropped.tput", v.Dropped, aggregator::SpecimenCumulative);
    s.Add(prefix + ".packets_ifdropped.tput", v.IfDropped, aggregator::SpecimenCumulative);
    for (const auto& [status, n] : v.DecodeErr) {
      s.Add(prefix + ".packets_decerr_" + status + ".tput", n, aggregator::SpecimenCumulative);
    }
    s.Add(prefix + ".connections_tracked.count", v.ConnTracked, aggregator::SpecimenGauge);
    // These two names carry no device, so of several tasks for one host a single one should have
    // hostStats set, or the same metrics would be sent more than once.
    if (hostStats && dbstatus::IsAlive()) {
      auto [req, rsp] = sniffer::GetGlobalStats();
      auto m = static_cast<uint64_t>(GlobalSettings().SubsampleScale);
      s.Add("host.status.bytes_received", static_cast<double>(req * m), aggregator::SpecimenCumulative);
      s.Add("host.status.bytes_sent", static_cast<double>(rsp * m), aggregator::SpecimenCumulative);
    }
    Deliver(*stats, std::move(s), dryRun);
  }
}

void SamplePacketStats(const std::string& device, std::shared_ptr<sniffer::TcpConnectionSniffer> sniffer,
                       std::shared_ptr<polytick::TickChan> ticks, std::shared_ptr<SampleChan> stats,
                       uint64_t hostId, bool hostStats, bool dryRun) {
  // The lambda holds its own shared_ptr, which keeps the sniffer alive as long as the task may ask
  // it.
  SamplePacketStats(
      device, [sniffer] { return sniffer->GetPacketStats(); }, std::move(ticks), std::move(stats), hostId, hostStats,
      dryRun);
}

void SampleLoginFailureEvents(std::shared_ptr<polytick::TickChan> ticks, std::shared_ptr<SampleChan> stats,
                              uint64_t hostId, bool dryRun, std::shared_ptr<polytick::SignalChan> done) {
  // Read once: a queue stored later goes unnoticed by this run. With none, the task still sends
  // zero counts on the ticks until they end.
  std::shared_ptr<LoginEventChan> login = LoginEvents.load();
  uint64_t blocked = 0, failure = 0, other = 0;
  bool loginClosed = false, ticksClosed = false;
  LastSecond last;
  auto send = [&](ts::Ts second) {
    aggregator::Sample s = NewSample(hostId, second);
    s.Add("host.auth.blocked.tput", static_cast<double>(blocked), aggregator::SpecimenGauge);
    s.Add("host.auth.failure.tput", static_cast<double>(failure), aggregator::SpecimenGauge);
    s.Add("host.auth.other.tput", static_cast<double>(other), aggregator::SpecimenGauge);
    blocked = failure = other = 0;
    last.Sent(second);
    Deliver(*stats, std::move(s), dryRun);
  };
  core::Select sel;
  if (login) {
    sel.Recv(*login, [&](std::optional<LoginEvent> e) {
      if (!e) {
        loginClosed = true;
        return;
      }
      last.gathered = true;
      if (*e == LoginBlocked) {
        ++blocked;
      } else if (*e == LoginFailure) {
        ++failure;
      } else {
        ++other;
      }
    });
  }
  sel.Recv(*ticks, [&](std::optional<polytick::Tick> t) {
    if (!t) {
      ticksClosed = true;
      return;
    }
    send(ts::FromTime(*t));
  });
  for (;;) {
    sel.Wait();
    // Tested before ticksClosed, so with both set the last sample can still go out and done is
    // still closed.
    if (loginClosed) {
      // The outcomes since the last tick go out before the driver hears of the end.
      if (last.gathered && !dryRun) send(last.Next());
      // A copy, because a failed exchange overwrites it. The exchange clears LoginEvents only if
      // it still holds this queue, leaving a newer one in place, and it comes before Close so that
      // whoever waits on done finds the old queue gone.
      std::shared_ptr<LoginEventChan> expected = login;
      LoginEvents.compare_exchange_strong(expected, nullptr);
      if (done) done->Close();
      return;
    }
    if (ticksClosed) return;
  }
}

}  // namespace qz::queryagent
