// The tasks that drain the metric-sample queue to the aggregator: the text sender (lines in
// datagrams) and the binary sender (packets on a stream, or paced datagrams).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/telemetry/aggregator.h"
#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "core/polytick/polytick.h"
#include "metrics/aggregator/client.h"
#include "metrics/aggregator/encoding.h"

namespace qz::aggregator {

using SampleChan = core::Chan<Sample>;
using DoneChan = core::Chan<int>;

// The metric-sample queue: full at 400 samples or at 1,000,000 queued points, whichever comes
// first, so a slow aggregator ties up a bounded amount of memory.
inline constexpr size_t kSampleQueueCapacity = 400;
inline constexpr size_t kSampleQueueMaxPoints = 1'000'000;
std::shared_ptr<SampleChan> NewSampleQueue();

// Where the senders write their lines: `print` one line, `fatal` one line and then the end of
// the process (status 1).
struct SenderLogger {
  std::function<void(const std::string&)> print;
  std::function<void(const std::string&)> fatal;
};
// The process log's raw line writer.
const SenderLogger& RawLineLogger();

// What the senders run on; empty members take the real ones.
struct Env {
  const core::Clock* clock = nullptr;
  std::function<void(core::Duration)> sleep;
  std::function<std::unique_ptr<polytick::PeriodicTimer>(core::Duration)> new_timer;
  core::Random* random = nullptr;
};

// The text sender; returns once the queue is closed and then puts 1 on `done` (if given).
void SendToAggregator(std::shared_ptr<SampleChan> queue, std::shared_ptr<DoneChan> done, const std::string& address,
                      const std::string& name, const SenderLogger* logger, const Env& env = {});

// The binary sender: stream mode on a stream client, paced packet mode on a datagram client.
void SendBinaryToAggregator(std::shared_ptr<SampleChan> queue, std::shared_ptr<DoneChan> done,
                            const std::string& address, const std::string& name, const SenderLogger* logger,
                            const Env& env = {});

// "agents.<scrubbed name>.metrics_sent.count".
std::string CountPointName(const std::string& agentName);

// Writes samples as binary packets over one client, with the count point; logs problems at most
// once per 60 s. Buffers are reused, so a warm writer does not allocate.
class SampleWriter {
 public:
  SampleWriter(Client& client, size_t limit, const std::string& agentName, const SenderLogger* logger,
               const core::Clock& clock);
  // Flattens the sample with its count point and writes it; returns the observations written.
  size_t Write(const Sample& s);
  // The number of observations the sample goes out as (its points plus the count point).
  size_t ObservationCount(const Sample& s) const;

 private:
  void Flatten(const Sample& s);
  void Problem(const std::string& line);

  Client& client_;
  const size_t limit_;
  const std::string countName_;
  const SenderLogger* logger_;
  const core::Clock& clock_;
  std::vector<uint8_t> buf_;
  std::vector<PointRef> points_;
  std::optional<core::MonoTime> lastPrintErr_;
};

}  // namespace qz::aggregator
