// Choosing the aggregator address: probing in order within one 4-s budget on a fake clock, the
// in-memory address, the text encoding's refusal of Unix addresses, and the fatal end.
#include "metrics/aggregator/select.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/log/log_test_util.h"
#include "helpers.h"

namespace qz::common {
namespace {

using namespace std::chrono_literals;

class Select : public qz::testing::LogFixture {
 protected:
  // Runs the task with an already closed queue; the budget's pauses move the fake clock.
  void Run(const std::vector<std::string>& addrs, bool binary = true) {
    // Every source of time is replaced here: the budget's pauses are counted and advance the clock
    // at once, the sender's own sleeps do nothing and aren't counted, and its timer never ticks
    // because no test calls Tick.
    AggregatorEnv env;
    env.clock = clock_.get();
    env.sleep = [this](core::Duration d) {
      ++sleeps;
      clock_->Advance(d);
    };
    env.sender.clock = clock_.get();
    env.sender.sleep = [](core::Duration) {};
    env.sender.new_timer = [](core::Duration) { return std::make_unique<aggregator::testing::ManualTimer>(); };
    // The task runs on the test's own thread, and the closed queue is what lets it return. Samples
    // a test wants delivered must therefore be sent before Run.
    queue->Close();
    // The status callback keeps the name and the state and drops its third argument.
    SendToAggregator(addrs, binary, "qz-cstar-query", queue, done,
                     [this](const std::string& n, const std::string& s, const std::string&) {
                       statuses.push_back(n + ":" + s);
                     },
                     env);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& l : sink_->Lines()) {
      auto p = l.find("] ");
      // A line without two "] " marks is kept whole. If even the first search fails, p + 2 wraps
      // round to 1 and the second search finds nothing either.
      p = l.find("] ", p + 2);  // after "[INFO] pid[N]"
      std::string t = p == std::string::npos ? l : l.substr(p + 2);
      if (!t.empty() && t.back() == '\n') t.pop_back();
      out.push_back(t);
    }
    return out;
  }

  // Counts pauses between tries only, so 0 means that no address was retried.
  int sleeps = 0;
  std::vector<std::string> statuses;
  std::shared_ptr<aggregator::SampleChan> queue = aggregator::NewSampleQueue();
  // Room for one value lets the task post its end while nobody is receiving; the test reads it
  // after Run has returned.
  std::shared_ptr<aggregator::DoneChan> done = std::make_shared<aggregator::DoneChan>(1);
};

TEST_F(Select, DefaultListWithoutTheSocketFallsBackToUdp) {
  testutil::TempDir dir;
  aggregator::testing::UdpReceiver rx;
  std::string sock = dir / "qz-aggregator/agg.sock";
  Run({sock, rx.Address()});
  // Tries at 0, 300, ..., 3900 ms pause; the one at 4200 ms gives up.
  EXPECT_EQ(sleeps, 14);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Ignoring aggregator URI " + sock + ": UnixClient.Write: cannot connect",
                         "Using aggregator URI " + rx.Address(),
                     }));
  // The "none" fallback tells an empty datagram, which is the probe, from no datagram at all.
  EXPECT_EQ(rx.Recv().value_or("none"), "");  // the UDP probe
  EXPECT_EQ(done->TryRecv().item, std::optional<int>(1));
  EXPECT_EQ(statuses, (std::vector<std::string>{"aggregator.SendToAggregator:Started",
                                                "aggregator.SendToAggregator:Exited"}));
}

TEST_F(Select, TheBudgetIsSharedAndLaterAddressesGetOneTry) {
  testutil::TempDir dir;
  Run({dir / "a.sock", dir / "b.sock", "127.0.0.1", aggregator::kDummyAddress});
  // The count is the same as with a single missing socket: a.sock used up the budget in 14 pauses
  // of 300 ms, and b.sock failed on its one try without adding a pause.
  EXPECT_EQ(sleeps, 14);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Ignoring aggregator URI " + dir / "b.sock" + ": UnixClient.Write: cannot connect");
  EXPECT_EQ(lines[2], "Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address");
  EXPECT_EQ(lines[3], "Using aggregator URI STA_test_dummy");
}

TEST_F(Select, AnOutOfRangePortIsGivenUp) {
  aggregator::testing::UdpReceiver rx;
  // Adding 65536 leaves the low 16 bits equal to the receiver's port. A reader that cut the number
  // would reach the live receiver and log this address as the one in use.
  const std::string wrapped = "127.0.0.1:" + std::to_string(rx.Port() + 65536);
  Run({wrapped, rx.Address()});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Ignoring aggregator URI " + wrapped + ": address " + std::to_string(rx.Port() + 65536) +
                             ": invalid port",
                         "Using aggregator URI " + rx.Address(),
                     }));
  EXPECT_EQ(rx.Recv().value_or("none"), "");  // one probe only: the second address's
  EXPECT_FALSE(rx.Recv(100).has_value());
}

TEST_F(Select, DummyIsTakenAtOnce) {
  Run({aggregator::kDummyAddress, "127.0.0.1:1"});
  // The single log line also shows that the list is not read past the first address that works.
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Using aggregator URI STA_test_dummy"});
}

TEST_F(Select, TextIsNeverTriedOnAUnixAddress) {
  testutil::TempDir dir;
  std::string sock = dir / "agg.sock";
  // A real listener is there, so the address is passed over because of the encoding and not
  // because connecting failed.
  testutil::Subprocess peer({"/usr/bin/python3", aggregator::testing::AggrListenScript(), "unix", sock});
  ASSERT_TRUE(peer.WaitFor("ready"));
  aggregator::testing::UdpReceiver rx;
  Run({sock, rx.Address()}, false);
  // The refusal is final: it costs no pause and leaves the budget untouched.
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Ignoring aggregator URI " + sock + ": plain over unix socket not yet supported",
                         "Using aggregator URI " + rx.Address(),
                     }));
  std::vector<std::string> seen;
  EXPECT_FALSE(peer.WaitFor("conn 1", false, &seen, 200ms));  // not even probed
}

TEST_F(Select, BinaryOnAUnixAggregator) {
  testutil::TempDir dir;
  std::string sock = dir / "agg.sock";
  testutil::Subprocess peer({"/usr/bin/python3", aggregator::testing::AggrListenScript(), "unix", sock});
  ASSERT_TRUE(peer.WaitFor("ready"));
  // Queued before Run closes the queue, so the sender still finds it there.
  queue->Send(aggregator::testing::MakeSample(1'700'000'000, 1, 5));
  Run({sock});
  EXPECT_TRUE(peer.WaitFor("conn 1"));  // the probe: connect and hang up
  EXPECT_TRUE(peer.WaitFor("conn 2"));
  // The fields are length, count, host and timestamp. One point was queued but the packet holds
  // two observations, so the sending side adds one of its own; the two names share 83 - 16 - 2 *
  // 10 = 47 bytes.
  EXPECT_TRUE(peer.WaitFor("packet 83 2 5 1700000000"));
}

// GoogleTest runs suites whose names end in DeathTest before the others, and a suite of its own
// needs its own fixture name.
class SelectDeathTest : public Select {};

TEST_F(SelectDeathTest, NoWorkingAddressEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches what the child process writes to standard error, so the log must go to
  // descriptor 2; lines kept in the fixture's memory would be lost with the child.
  log::UseSink(std::make_shared<log::FdSink>(2));
  // Each Run here happens in a child process, so this process's queue stays open and the calls can
  // be repeated. An empty list ends the same way as a list in which every address fails.
  EXPECT_EXIT(Run({}), ::testing::ExitedWithCode(1), "No valid aggregator URIs");
  EXPECT_EXIT(Run({"127.0.0.1:notaport"}), ::testing::ExitedWithCode(1), "No valid aggregator URIs");
  // A port beyond 16 bits is no address, not the port its low bits name.
  for (const char* a : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:-1"}) {
    // The pattern needs both messages in order, first the address being ignored for its port, then
    // the fatal end, so an exit for some other reason doesn't pass.
    EXPECT_EXIT(Run({a}), ::testing::ExitedWithCode(1), "Ignoring aggregator URI " + std::string(a) +
                                                            ": address .*: invalid port.*No valid aggregator URIs")
        << a;
  }
}

}  // namespace
}  // namespace qz::common
