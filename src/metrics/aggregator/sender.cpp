/*
 * Drains a queue of samples into an aggregator client until the queue is closed, then closes the
 * client and signals done. The binary sender packs points through SampleWriter, at once on a
 * stream but paced across each second on a datagram transport; the text sender joins lines into
 * datagrams and does not pace. When an agent name is given, both add a point with the number of
 * points in the sample. Send errors are logged at a limited rate and do not stop the loop, while
 * failing to make the client is fatal.
 */
#include "metrics/aggregator/sender.h"

#include <deque>
#include <thread>

#include "core/kit/fault.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"
#include "metrics/aggregator/encoding.h"

namespace qz::aggregator {

namespace {

constexpr auto kLogEvery = std::chrono::seconds(60);
// Nanoseconds: the pacing timer's period, and also the offset into a second at which paced sending
// starts.
constexpr int64_t kPaceNs = 29'000'000;
// Nanoseconds into a second: before this point current samples are held and paced, after it they
// are sent without delay.
constexpr int64_t kHoldNs = 725'000'000;

const core::Clock& ClockOf(const Env& env) { return env.clock ? *env.clock : core::ProcessClock(); }

int64_t NanosInSecond(core::WallTime t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The second modulo keeps times before the epoch in range: -1 ns gives 999999999.
  return ((ns % 1'000'000'000) + 1'000'000'000) % 1'000'000'000;
}

uint32_t UnixSecond(core::WallTime t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Makes the client or ends the process.
std::unique_ptr<Client> MakeClient(const std::string& address, const SenderLogger* logger) {
  auto c = NewClient("auto", address);
  if (c.ok()) return std::move(c.value());
  if (logger == nullptr || !logger->fatal) core::Panic("unable to create client");
  std::string line = core::Sprintln("unable to create client for", address, ":", c.error());
  // Drops the line end that Sprintln adds.
  line.pop_back();
  logger->fatal(line);
  core::Panic("unable to create client");  // a fatal logger that returns (tests)
}

// Closes the client on every way out; gives the done value only after a normal end.
struct SenderEnd {
  // A reference, so the owner must be declared before this object and outlive it. Done is sent
  // after the close, so whoever receives it knows the transport has been released.
  std::unique_ptr<Client>& client;
  std::shared_ptr<DoneChan> done;
  bool normal = false;
  ~SenderEnd() {
    if (client) (void)client->Close();
    if (normal && done) done->Send(1);
  }
};

}  // namespace

std::shared_ptr<SampleChan> NewSampleQueue() {
  return std::make_shared<SampleChan>(kSampleQueueCapacity, kSampleQueueMaxPoints,
                                      [](const Sample& s) { return s.Points.size(); });
}

const SenderLogger& RawLineLogger() {
  static const SenderLogger l{
      [](const std::string& line) { log::rawLineWriter().Output(log::Where{}, line); },
      [](const std::string& line) { log::rawLineWriter().Fatalln(line); },
  };
  return l;
}

std::string CountPointName(const std::string& agentName) {
  return "agents." + ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

// ---------------------------------------------------------------- binary packets

SampleWriter::SampleWriter(Client& client, size_t limit, const std::string& agentName, const SenderLogger* logger,
                           const core::Clock& clock)
    : client_(client),
      limit_(limit),
      countName_(agentName.empty() ? "" : CountPointName(agentName)),
      logger_(logger),
      clock_(clock),
      buf_(limit) {}

// Must agree with what Flatten produces, because pacing counts observations before they are
// written. Five points give 6 with the count point added, or 5 if one of them already has its
// name.
size_t SampleWriter::ObservationCount(const Sample& s) const {
  if (s.Points.empty() || countName_.empty()) return s.Points.size();
  return s.Points.size() + (s.Points.count(countName_) ? 0 : 1);
}

// Fills points_ with views into the sample and countName_ instead of copies, so they are valid
// only while the sample lives. The count value includes a point that is being replaced: five
// points with one replaced still report 5.
void SampleWriter::Flatten(const Sample& s) {
  points_.clear();
  bool withCount = !s.Points.empty() && !countName_.empty();
  for (const auto& [key, p] : s.Points) {
    if (withCount && key == countName_) continue;  // replaced by the count point
    points_.push_back(PointRef{p.Name, p.Value, p.Type});
  }
  if (withCount) points_.push_back(PointRef{countName_, static_cast<double>(s.Points.size()), SpecimenCount});
}

// Prints the first problem, then at most one line per kLogEvery. Suppressed problems do not move
// the stamp, so steady failures still show up, and both kinds of problem share the limit.
void SampleWriter::Problem(const std::string& line) {
  auto now = clock_.Mono();
  if (lastPrintErr_ && now - *lastPrintErr_ <= kLogEvery) return;
  lastPrintErr_ = now;
  if (logger_ && logger_->print) logger_->print(line);
}

// Sends one sample in as many packets as it needs. The result counts the flattened points,
// including those skipped or in a failed packet.
size_t SampleWriter::Write(const Sample& s) {
  Flatten(s);
  std::span<const PointRef> rest(points_);
  while (!rest.empty()) {
    BinPacket p = encodePointsBinbuf(rest, s.Host, s.Timestamp.Seconds(), buf_.data(), limit_);
    if (p.count == 0) {
      // Too large for any packet: skip it alone, the rest still goes.
      Problem("encodeObservationsBinbuf returned 0");
      rest = rest.subspan(1);
      continue;
    }
    IoResult r = client_.Write(buf_.data(), p.len);
    if (!r.err.ok() || r.n != p.len) {
      Problem(core::Sprintf("error sending packet (%d obs %d bytes) to aggregator: sent %d bytes- %v", p.count, p.len,
                            r.n, r.err));
      // After a partial write on a stream the reader would take the next packet for the rest of
      // this one, so the connection is dropped. The failed packet is not sent again; the loop goes
      // on with the next.
      client_.Reset();
    }
    rest = rest.subspan(p.count);
  }
  return points_.size();
}

namespace {

void StreamMode(SampleChan& queue, Client& client, const std::string& name, const SenderLogger* logger,
                const Env& env) {
  SampleWriter w(client, kStreamLimit, name, logger, ClockOf(env));
  while (auto s = queue.Recv()) w.Write(*s);
}

// Spreads the current second's samples over its first 725 ms instead of sending them in a burst.
// Samples are held in pending, timer ticks release them at a rate learned from earlier seconds,
// and whatever is left goes once the hold time has passed or the queue closes.
void PacketMode(SampleChan& queue, Client& client, const std::string& name, const SenderLogger* logger,
                const Env& env) {
  const core::Clock& clock = ClockOf(env);
  SampleWriter w(client, kPacketLimit, name, logger, clock);
  std::unique_ptr<core::Random> ownRandom;
  core::Random* random = env.random;
  if (random == nullptr) {
    ownRandom = std::make_unique<core::SeededRandom>(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count()));
    random = ownRandom.get();
  }
  // A random delay below one period shifts the tick phase, so senders started together do not all
  // tick at the same moment.
  core::Duration start(static_cast<int64_t>(random->Uint64() % static_cast<uint64_t>(kPaceNs)));
  if (env.sleep) {
    env.sleep(start);
  } else {
    std::this_thread::sleep_for(start);
  }
  std::unique_ptr<polytick::PeriodicTimer> timer =
      env.new_timer ? env.new_timer(std::chrono::nanoseconds(kPaceNs)) : polytick::NewRealTimer(std::chrono::nanoseconds(kPaceNs));
  struct StopTimer {
    polytick::PeriodicTimer& t;
    ~StopTimer() { t.Stop(); }
  } stopTimer{*timer};

  std::deque<Sample> pending;
  int64_t obsSent = 0;
  double obsPerCycle = 100;
  int64_t obsQueued = 0;

  // Sends everything, or just enough to keep up with the elapsed share of the expected load.
  // Samples are not split, so the limit can be overshot.
  auto flushPending = [&](bool all, int64_t elapsedNs) {
    if (pending.empty()) return;
    if (all) {
      for (const Sample& s : pending) w.Write(s);
      pending.clear();
      obsSent = 0;
      return;
    }
    double share = static_cast<double>(elapsedNs) / static_cast<double>(kHoldNs);
    auto target = static_cast<int64_t>(share * obsPerCycle - static_cast<double>(obsSent));
    // Caps one tick at about 3/50 of the expected load. With obsPerCycle 100 the cap is 325 / 50 =
    // 6; at half the hold time with 40 sent, the target is 10, so the limit becomes 46.
    int64_t cap = (static_cast<int64_t>(obsPerCycle * 3) + 25) / 50;
    int64_t limit = obsSent + std::min(target, cap);
    // The test comes last, so one sample goes even when sending is ahead of the target and the
    // limit lies below obsSent.
    do {
      Sample s = std::move(pending.front());
      pending.pop_front();
      obsSent += static_cast<int64_t>(w.ObservationCount(s));
      w.Write(s);
    } while (obsSent < limit && !pending.empty());
  };

  bool closed = false;
  std::optional<Sample> got;
  bool ticked = false;
  core::Select sel;
  // The handlers only record what happened; the loop acts on it after Wait returns. An empty value
  // means that the queue is closed.
  sel.Recv(queue, [&](std::optional<Sample> s) {
    if (s) {
      got = std::move(s);
    } else {
      closed = true;
    }
  });
  sel.Recv(timer->C(), [&](std::optional<polytick::Tick> t) { ticked = t.has_value(); });
  for (;;) {
    // Cleared before each wait, or a sample already handled would be handled again when a wait
    // delivers neither a sample nor a tick.
    got.reset();
    ticked = false;
    int i = sel.Wait();
    if (closed || i == core::Select::kAllClosed) {
      // Held samples go out before the return, since nothing else would send them.
      flushPending(true, 0);
      return;
    }
    if (ticked) {
      int64_t ns = NanosInSecond(clock.Now());
      // Ticks in the first 29 ms send nothing, and elapsed time is counted from there.
      if (ns > kPaceNs) flushPending(ns > kHoldNs, ns - kPaceNs);
      continue;
    }
    if (!got) continue;
    core::WallTime now = clock.Now();
    int64_t ns = NanosInSecond(now);
    // A sample from an earlier second is late already, so it skips the pacing. One stamped in the
    // future is treated like a current one.
    if (got->Timestamp.Seconds() < UnixSecond(now)) {
      w.Write(*got);
    } else if (ns < kHoldNs) {
      obsQueued += static_cast<int64_t>(w.ObservationCount(*got));
      pending.push_back(std::move(*got));
    } else {
      // Held samples go before the one that has just arrived.
      flushPending(true, 0);
      if (obsQueued != 0) {
        // A running average with weight 1/15 for the newest count: 400 queued against an average
        // of 100 gives (400 + 1400) / 15 = 120. Zeroing the count keeps further late samples in
        // the same second from averaging again.
        obsPerCycle = (static_cast<double>(obsQueued) + 14 * obsPerCycle) / 15;
        obsQueued = 0;
      }
      w.Write(*got);
    }
  }
}

}  // namespace

void SendBinaryToAggregator(std::shared_ptr<SampleChan> queue, std::shared_ptr<DoneChan> done,
                            const std::string& address, const std::string& name, const SenderLogger* logger,
                            const Env& env) {
  std::unique_ptr<Client> client = MakeClient(address, logger);
  SenderEnd end{client, std::move(done)};
  // Only separate datagrams are paced; on a stream each sample is written as it arrives.
  if (client->IsPacketOriented()) {
    PacketMode(*queue, *client, name, logger, env);
  } else {
    StreamMode(*queue, *client, name, logger, env);
  }
  end.normal = true;
}

// ---------------------------------------------------------------- text

void SendToAggregator(std::shared_ptr<SampleChan> queue, std::shared_ptr<DoneChan> done, const std::string& address,
                      const std::string& name, const SenderLogger* logger, const Env& env) {
  std::unique_ptr<Client> client = MakeClient(address, logger);
  SenderEnd end{client, std::move(done)};
  const std::string countName = name.empty() ? "" : CountPointName(name);
  // The guard object above already exists, so this fault closes the client without sending done.
  if (!client->IsPacketOriented()) core::Panic("plain over unix socket not yet supported");
  const core::Clock& clock = ClockOf(env);
  std::optional<core::MonoTime> lastPrintErr;
  std::string buf;
  buf.reserve(2 * kTextDatagramLimit);
  std::vector<Observation> obs;
  while (auto s = queue->Recv()) {
    // Skipped before the count is added, so an empty sample does not produce a lone count line.
    if (s->Points.empty()) continue;
    if (!countName.empty()) s->Add(countName, static_cast<double>(s->Points.size()), SpecimenCount);
    obs = s->GetObservations();
    buf.clear();
    for (const Observation& o : obs) {
      encodeObservation(o, buf);
      // Tested after the line is added, so a datagram may pass the limit by part of its last line:
      // 500 bytes plus a 40-byte line go out as 540. Lines are not split, and a datagram closed
      // here has no final line end.
      if (buf.size() >= kTextDatagramLimit) {
        (void)client->Write(buf);
        buf.clear();
      } else {
        buf += '\n';
      }
    }
    // Empty when the last line has just closed a datagram; writing it would send an empty one.
    if (buf.empty()) continue;
    IoResult r = client->Write(buf);
    if (!r.err.ok()) {
      auto now = clock.Mono();
      if (!lastPrintErr || now - *lastPrintErr > kLogEvery) {
        lastPrintErr = now;
        if (logger && logger->print) logger->print(core::Sprintf("error sending message to aggregator: %s", r.err));
      }
    }
  }
  end.normal = true;
}

}  // namespace qz::aggregator
