// The aggregator task: probes the configured addresses in order within one shared budget and
// becomes the sender for the first that answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/links/links.h"
#include "metrics/aggregator/sender.h"

namespace qz::common {

// What the task runs on; empty members take the real ones.
struct AggregatorEnv {
  const core::Clock* clock = nullptr;
  std::function<void(core::Duration)> sleep;
  aggregator::Env sender;
};

// Serves the queue until it is closed with the binary or the text sender of the first working
// address; ends the process ("No valid aggregator URIs", status 1) when none works. Records
// "Started" and "Exited" under "aggregator.SendToAggregator".
void SendToAggregator(const std::vector<std::string>& addresses, bool binary, const std::string& name,
                      std::shared_ptr<aggregator::SampleChan> queue, std::shared_ptr<aggregator::DoneChan> done,
                      StatusSink sink = {}, const AggregatorEnv& env = {});

}  // namespace qz::common
