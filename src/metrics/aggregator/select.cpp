/*
 * Chooses a working aggregator address and then runs the matching sender on the calling thread
 * until that sender returns. Each candidate is probed with a temporary client, which is closed
 * before the sender makes its own. Failed probes are repeated until a time budget shared by all
 * addresses runs out.
 */
#include "metrics/aggregator/select.h"

#include <thread>

#include "core/log/log.h"
#include "metrics/aggregator/client.h"

namespace qz::common {

namespace {
constexpr auto kBudget = std::chrono::seconds(4);
constexpr auto kRetry = std::chrono::milliseconds(300);
}  // namespace

void SendToAggregator(const std::vector<std::string>& addresses, bool binary, const std::string& name,
                      std::shared_ptr<aggregator::SampleChan> queue, std::shared_ptr<aggregator::DoneChan> done,
                      StatusSink sink, const AggregatorEnv& env) {
  CheckinState state(std::move(sink), "aggregator.SendToAggregator");
  struct ExitAtEnd {
    CheckinState& s;
    // Runs on a normal return and when a sender throws. An exception escaping a destructor would
    // end the process, so one from Exit is swallowed.
    ~ExitAtEnd() {
      try {
        s.Exit();
      } catch (...) {
      }
    }
  } exitAtEnd{state};
  const core::Clock& clock = env.clock ? *env.clock : core::ProcessClock();
  // Taken once for all addresses: if the first uses up the 4 seconds, each later one gets a single
  // try.
  const core::MonoTime start = clock.Mono();
  for (const std::string& address : addresses) {
    if (!binary && !address.empty() && address[0] == '/') {
      // The text encoding runs over UDP only.
      log::Printf("Ignoring aggregator URI %s: %v", address, "plain over unix socket not yet supported");
      continue;
    }
    for (;;) {
      core::Status err;
      auto c = aggregator::NewClient("auto", address);
      if (c.ok()) {
        // The empty write makes a Unix client dial; over UDP it sends an empty datagram and waits
        // for no reply.
        aggregator::IoResult probe = c.value()->Write("", 0);
        (void)c.value()->Close();
        err = probe.err;
      } else {
        err = c.error();
      }
      if (err.ok()) {
        log::Printf("Using aggregator URI %s", address);
        if (binary) {
          aggregator::SendBinaryToAggregator(queue, done, address, name, &aggregator::RawLineLogger(), env.sender);
        } else {
          aggregator::SendToAggregator(queue, done, address, name, &aggregator::RawLineLogger(), env.sender);
        }
        return;
      }
      // Checked after the attempt, so an address is tried at least once even with the budget
      // spent. If failures take no time, tries fall at 0, 0.3 and so on up to 4.2 seconds.
      if (clock.Mono() - start >= kBudget) {
        log::Printf("Ignoring aggregator URI %s: %v", address, err);
        break;
      }
      if (env.sleep) {
        env.sleep(kRetry);
      } else {
        std::this_thread::sleep_for(kRetry);
      }
    }
  }
  log::Fatal("No valid aggregator URIs");
}

}  // namespace qz::common
