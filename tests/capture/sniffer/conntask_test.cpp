// Connection decoding tasks, the flush timer, faults in handlers, and the sniffer's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "capture/sniffer.h"
#include "core/kit/budget.h"
#include "core/kit/fault.h"
#include "core/kit/signal.h"
#include "core/kit/workers.h"
#include "core/log/log.h"
#include "testkit.h"

namespace qz::sniffertest {
namespace {

using namespace std::chrono_literals;
using testpcap::Conversation;
using testpcap::Segment;
using Clock = std::chrono::steady_clock;

// Conv(1) starts its two directions at 1000 and 90000, Conv(2) at 2000 and 180000, and the client
// endpoints are built from the same number, so packets of different test connections cannot be
// mixed up.
Conversation Conv(int client) { return Conversation(Client(client), Server(), 1000 * client, 90000 * client); }

// A handler that stamps each call with the time since `t0`, in milliseconds.
class TimedHandler : public RecordingHandler {
 public:
  TimedHandler(std::shared_ptr<Trace> t, Script s, std::shared_ptr<std::vector<double>> stamps)
      : RecordingHandler(std::move(t), std::move(s)), stamps_(std::move(stamps)) {}
  // The stamp is the steady clock's absolute reading, so only differences between stamps mean
  // anything. It is pushed before the base class records the call; once a call shows in the trace,
  // its stamp is already there. Calls with a null reader are stamped too.
  DecoderResponse OnRequest(core::WallTime w, TcpReader* r) override {
    stamps_->push_back(std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count());
    return RecordingHandler::OnRequest(w, r);
  }

 private:
  std::shared_ptr<std::vector<double>> stamps_;
};

TEST(ConnTaskTest, FlushTimerDoublesFrom200ToForceTheFlush12600UnitsAfterTheLastPacket) {
  // One nominal millisecond lasts 100 us here: 12.6 s become 1.26 s.
  constexpr double kUnitMs = 0.1;
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // request packets, sent back to back
    std::vector<std::string> trace;
    std::vector<double> atUnits;  // when each OnRequest call comes, after the first
  };
  // The spans double from 200 units: 200 + 400 + 800 + 1600 + 3200 + 6400 = 12600, where the
  // forced flush comes. In the second case the partial send takes the 200 step, so 12400 units
  // remain after it. The forced flush makes two calls in a row, one with the unfinished bytes and
  // one with a null reader ("Q:-"), hence the same time twice.
  const std::vector<Case> cases = {
      {"nothing more arrives: only the forced flush",
       {"ab"},
       {"Q:ab", "Q:ab", "Q:-"},
       {12600, 12600}},
      {"a second packet of the same message: offered at once, a partial send after 200, then the forced flush",
       {"ab", "cd"},
       {"Q:ab", "Q:abcd", "Q:abcd", "Q:abcd", "Q:-"},
       {0, 200, 200 + 12400, 200 + 12400}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conversation c = Conv(1);
    std::vector<Segment> segs;
    for (auto& p : k.parts) segs.push_back(c.Request(p));
    auto trace = std::make_shared<Trace>();
    auto stamps = std::make_shared<std::vector<double>>();
    // The second argument keeps the source running after its last segment until BreakLoop.
    // Otherwise the end of the capture would flush the connection before the timer could.
    auto src = std::make_shared<FakeSource>(segs, true);
    auto s = MakeSniffer(src, [=]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
      return std::make_unique<TimedHandler>(trace, Incomplete, stamps);
    });
    s->syncMode = sniffer::CapSyncModeAsync;
    s->flushTimeUnit = std::chrono::microseconds(100);
    std::thread run([&] { EXPECT_TRUE(s->Run(10).ok()); });
    bool flushed = trace->WaitFor("Q:-", 20s);
    // The loop is broken and the thread joined before the first ASSERT, because an ASSERT returns
    // from the test and destroying a joinable std::thread terminates the process.
    src->BreakLoop();
    run.join();
    ASSERT_TRUE(flushed);
    std::vector<std::string> t = trace->Get();
    ASSERT_GE(t.size(), k.trace.size());
    // Only the leading entries are compared, since the end of the capture may add more calls after
    // the flush.
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + long(k.trace.size())), k.trace);
    ASSERT_GE(stamps->size(), k.atUnits.size() + 1);
    for (size_t i = 0; i < k.atUnits.size(); ++i) {
      // Stamp 0 is the first call and serves as the base, so entry i is compared with stamp i + 1.
      // A gap of 1260 ms divided by 0.1 gives 12600 units.
      double units = ((*stamps)[i + 1] - (*stamps)[0]) / kUnitMs;
      EXPECT_GE(units, k.atUnits[i] * 0.98) << "call " << i + 1;
      // The lower bound is tight, as a timer must not fire early, while the upper one allows for a
      // loaded machine. For 12600 units the range is 12348 to 52400, that is about 1.23 s to 5.24
      // s; for 0 units it ends at 2000, or 200 ms.
      EXPECT_LE(units, k.atUnits[i] * 4 + 2000) << "call " << i + 1;
    }
  }
}

TEST(ConnTaskTest, FinOfAnAsyncConnectionFlushesOnItsTaskAfterTheQueuedPackets) {
  Conversation c = Conv(1);
  auto trace = std::make_shared<Trace>();
  auto src = std::make_shared<FakeSource>(
      std::vector<Segment>{c.Request("ab"), c.Request("cd"), c.Request("ef"), c.Fin(true)});
  auto ev = std::make_shared<sniffer::ConnectionEventChan>(100);
  auto s = MakeSniffer(src, [=] { return std::make_unique<RecordingHandler>(trace, Incomplete); });
  s->syncMode = sniffer::CapSyncModeAsync;
  s->ConnectionEvent = ev;
  ASSERT_TRUE(s->Run(10).ok());
  EXPECT_EQ(DrainEvents(*ev), "2 4");
  // The script keeps answering Incomplete, so the readable text grows with each packet. The FIN
  // then offers "abcdef" once more, ends both directions with a null reader and clears the
  // handler. Had the flush overtaken the queue, "Q:-" would come before "Q:abcdef".
  EXPECT_EQ(trace->Get(),
            (std::vector<std::string>{"Q:ab", "Q:abcd", "Q:abcdef", "Q:abcdef", "Q:-", "P:-", "clear"}));
  EXPECT_EQ(s->activeAsyncConns.load(), 0);
}

TEST(ConnTaskTest, AFaultInAnAsyncHandlerEndsOnlyThatConnection) {
  Conversation a = Conv(1), b = Conv(2);
  auto trace = std::make_shared<Trace>();
  int n = 0;
  auto src = std::make_shared<FakeSource>(std::vector<Segment>{
      a.Request("boom"), b.Request("b1"), a.Request("a2"), b.Request("b2")});
  // The first packet of A waits until A's task has ended, so that A's next packet finds no entry.
  auto aGone = std::make_shared<core::Signal>();
  src->beforePacket = [&](size_t i) {
    if (i == 2) {
      EXPECT_TRUE(aGone->WaitFor(10s));
    }
  };
  auto ev = std::make_shared<sniffer::ConnectionEventChan>(100);
  // Handlers are numbered in the order the factory is called: h1 for A, h2 for B, and h3 for the
  // connection that A's next packet opens after the fault.
  auto s = MakeSniffer(src, [&]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    std::string tag = "h" + std::to_string(++n) + " ";
    auto h = std::make_unique<RecordingHandler>(trace, [tag](Call& k) {
      if (k.readable == "boom") core::Panic("handler exploded");
      return DoneAndClear(k);
    }, tag);
    // Only the first handler signals its destruction, which is what the source waits for before
    // delivering "a2".
    if (n == 1) h->onDestroy = [aGone] { aGone->Close(); };
    return h;
  });
  s->syncMode = sniffer::CapSyncModeAsync;
  s->ConnectionEvent = ev;
  StderrCapture cap;
  auto t0 = Clock::now();
  ASSERT_TRUE(s->Run(10).ok());
  EXPECT_LT(Clock::now() - t0, 4s);  // the decoding tasks all ended: no 5 s wait
  std::string log = cap.Text();
  EXPECT_NE(log.find("Recovered from panic: fake0 handler exploded"), std::string::npos) << log;
  EXPECT_EQ(log.find("async conns still active"), std::string::npos) << log;
  // A left the table without a close event; its next packet opened a new connection.
  EXPECT_EQ(DrainEvents(*ev), "2 2 2");
  std::vector<std::string> t = trace->Get();
  // The connections run on tasks of their own, so the order of their entries is not fixed and only
  // presence is checked. "h3 Q:a2" also shows that the new connection starts with an empty reader:
  // nothing of "boom" precedes its text.
  auto has = [&](const std::string& e) { return std::find(t.begin(), t.end(), e) != t.end(); };
  EXPECT_TRUE(has("h2 Q:b1"));
  EXPECT_TRUE(has("h2 Q:b2"));
  EXPECT_TRUE(has("h3 Q:a2"));
  EXPECT_EQ(s->activeAsyncConns.load(), 0);
}

TEST(ConnTaskTest, AFaultedTaskNeverLeavesTheCaptureBlockedOnAFullQueue) {
  Conversation a = Conv(1);
  std::vector<Segment> segs{a.Request("slow")};
  // The number of packets must exceed what one connection's queue holds, or the capture would
  // never have to wait while the first call sleeps.
  for (int i = 0; i < 300; ++i) segs.push_back(a.Request("x" + std::to_string(i)));
  auto src = std::make_shared<FakeSource>(segs);
  auto s = MakeSniffer(src, [] {
    return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), [](Call& k) {
      if (k.readable == "slow") {
        // Long enough for the capture task to fill the queue and wait on it.
        std::this_thread::sleep_for(200ms);
        core::Panic("late fault");
      }
      return DoneAndClear(k);
    });
  });
  s->syncMode = sniffer::CapSyncModeAsync;
  StderrCapture cap;
  auto done = std::make_shared<core::Signal>();
  // The sniffer and the signal are captured by value: if the thread has to be detached below, it
  // still owns both after the test has returned.
  std::thread run([s, done] {
    EXPECT_TRUE(s->Run(10).ok());
    done->Close();
  });
  bool ended = done->WaitFor(10s);
  if (!ended) {
    run.detach();  // the capture is stuck: report instead of hanging the suite
    FAIL() << "capture blocked by the queue of a faulted connection";
  }
  run.join();
  // One "slow" packet and 300 that follow make 301. Reaching that count shows the capture got past
  // the queue of the faulted connection.
  EXPECT_EQ(src->delivered.load(), 301u);
  EXPECT_NE(cap.Text().find("Recovered from panic:"), std::string::npos);
}

TEST(ConnTaskTest, CleanUpAfterAFaultLeavesANewConnectionOfTheSameKeyAlone) {
  Conversation a = Conv(1);
  Conversation a2(Client(1), Server(), 777777, 888888);  // the same client endpoint, reused
  auto trace = std::make_shared<Trace>();
  auto faultTaken = std::make_shared<core::Signal>();
  auto firstGone = std::make_shared<core::Signal>();
  int n = 0;
  // The FIN takes the old connection out of the table while its handler is still held in "boom",
  // and the SYN then registers a new connection under the same key. Only after that may the old
  // one fail.
  std::vector<Segment> segs{a.Request("boom"), a.Fin(true), a2.Syn(), a2.Request("fresh"), a2.Request("more")};
  auto src = std::make_shared<FakeSource>(segs);
  src->beforePacket = [&](size_t i) {
    // The old connection's fault and clean-up happen after the new one took the key.
    if (i == 3) {
      faultTaken->Close();
      EXPECT_TRUE(firstGone->WaitFor(10s));
    }
  };
  auto ev = std::make_shared<sniffer::ConnectionEventChan>(100);
  auto s = MakeSniffer(src, [&]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    std::string tag = "h" + std::to_string(++n) + " ";
    auto h = std::make_unique<RecordingHandler>(trace, [faultTaken](Call& k) {
      if (k.readable == "boom") {
        // The fault is held back until the source reaches "fresh", at index 3, when the SYN before
        // it has already been handled. The source in turn waits there for the old handler's
        // destruction, so the clean-up is over before "fresh" is delivered.
        EXPECT_TRUE(faultTaken->WaitFor(10s));
        core::Panic("old connection fault");
      }
      return DoneAndClear(k);
    }, tag);
    if (n == 1) h->onDestroy = [firstGone] { firstGone->Close(); };
    return h;
  });
  s->syncMode = sniffer::CapSyncModeAsync;
  s->ConnectionEvent = ev;
  StderrCapture cap;
  ASSERT_TRUE(s->Run(10).ok());
  // Had the clean-up removed the new connection, "more" would have opened a third one.
  EXPECT_EQ(DrainEvents(*ev), "2 4 1");
  std::vector<std::string> t = trace->Get();
  EXPECT_NE(std::find(t.begin(), t.end(), "h2 Q:more"), t.end());
  // Two factory calls, one for each connection. A third would mean that a later packet found no
  // entry for its key.
  EXPECT_EQ(n, 2);
}

TEST(ConnTaskTest, TheForcedFlushComes12600msAfterTheLastPacketByThePoolClock) {
  auto clock = std::make_shared<core::FakeClock>();
  core::WorkerPool pool(1, clock);
  Conversation c = Conv(1);
  auto trace = std::make_shared<Trace>();
  auto src = std::make_shared<FakeSource>(std::vector<Segment>{c.Request("ab")}, true);
  auto s = MakeSniffer(src, [=] { return std::make_unique<RecordingHandler>(trace, Incomplete); });
  s->syncMode = sniffer::CapSyncModeAsync;
  s->pool = &pool;
  std::thread run([&] { EXPECT_TRUE(s->Run(10).ok()); });
  // A failing ASSERT leaves the test early, so breaking the source and joining the thread is left
  // to a destructor. Being declared last, it runs first, while the pool, the sniffer and the
  // thread object still exist.
  struct Stop {
    std::shared_ptr<FakeSource> src;
    std::thread& run;
    ~Stop() {
      src->BreakLoop();
      run.join();
    }
  } stop{src, run};
  ASSERT_TRUE(trace->WaitFor("Q:ab", 10s));
  // The timer must be armed before the clock is moved, since a span armed later would start from
  // the advanced time. The poll gives up after about 5 s of real time.
  for (int i = 0; i < 5000 && pool.TimersArmed() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.TimersArmed(), 1u);
  // Each step moves the clock to that many milliseconds after the packet; only the last one
  // reaches the end of the 6,400 ms span.
  int64_t at = 0;
  // With the doubling spans the steps end at 200, 600, 1400, 3000, 6200 and 12600 ms. The values
  // chosen lie just before the first end, on three of the others, and 1 ms before the last.
  for (int64_t to : {199, 200, 1400, 6200, 12599}) {
    // The clock takes a difference, so the moves are 199, 1, 1200, 4800 and 6399 ms, and the last
    // 1 ms below makes 12600.
    clock->Advance(std::chrono::milliseconds(to - at));
    at = to;
    pool.KickTimers();
    // A real pause, so that a flush made too early has time to reach the trace before its size is
    // checked.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(trace->Get().size(), 1u) << "at " << to << " ms";
  }
  clock->Advance(1ms);
  pool.KickTimers();
  ASSERT_TRUE(trace->WaitSize(3, 10s));
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"Q:ab", "Q:ab", "Q:-"}));
}

TEST(ConnTaskTest, AfterDecoderEncryptedQueuedPacketsAreDroppedAndNoFlushIsMade) {
  Conversation c = Conv(1);
  auto trace = std::make_shared<Trace>();
  std::vector<Segment> segs{c.Request("enc"), c.Request("x1"), c.Response("y1"), c.Request("x2"), c.Fin(true)};
  auto src = std::make_shared<FakeSource>(segs);
  // The first call answers only once every later packet is queued behind it.
  auto queued = std::make_shared<core::Signal>();
  src->beforePacket = [&](size_t i) {
    // Index 4 is the FIN. When the source gets there, "x1", "y1" and "x2" have been handed over,
    // so the first call can return with all three waiting behind it.
    if (i == segs.size() - 1) queued->Close();
  };
  auto ev = std::make_shared<sniffer::ConnectionEventChan>(100);
  auto s = MakeSniffer(src, [=] {
    return std::make_unique<RecordingHandler>(trace, [queued](Call&) {
      EXPECT_TRUE(queued->WaitFor(10s));
      return sniffer::DecoderEncrypted;
    });
  });
  s->syncMode = sniffer::CapSyncModeAsync;
  s->ConnectionEvent = ev;
  ASSERT_TRUE(s->Run(10).ok());
  // Neither the queued packets nor a closing "Q:-" or "P:-" appears: after the encrypted answer
  // the handler is only cleared.
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"Q:enc", "clear"}));
  // The stop is reported by the task, the close by the capture: in either order.
  std::string events = DrainEvents(*ev);
  // Sorting the characters removes the order: "2 9 4" and "2 4 9" both become two spaces followed
  // by "249".
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, "  249");
  EXPECT_EQ(s->activeAsyncConns.load(), 0);
}

// Fails a check when two calls for its connection overlap, or when a request comes out of the
// order captured. Requests carry their number ("17;"); the final flush must follow the last one.
class OrderChecker : public sniffer::TcpConnectionHandler {
 public:
  struct Totals {
    // The counters are atomic because handlers of different connections add to them from several
    // workers at once.
    std::atomic<int> overlaps{0}, disorders{0}, requests{0}, finals{0}, alive{0};
  };
  OrderChecker(Totals& t, int expect) : t_(t), expect_(expect) { t_.alive.fetch_add(1); }
  ~OrderChecker() override { t_.alive.fetch_sub(1); }
  // Counts the connection as properly ended only if its last request was number expect - 1, so a
  // clear that overtakes queued requests leaves finals short.
  void OnClear() override {
    Enter e(*this);
    if (next_ == expect_) t_.finals.fetch_add(1);
  }
  void OnConninfo(const sniffer::MetricAgentData*) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(core::WallTime, TcpReader* r) override {
    Enter e(*this);
    // A null reader is the closing flush and carries no number, so it must leave the order check
    // untouched.
    if (r == nullptr) return sniffer::DecoderDone;
    std::string text = ReadableFromStart(r->Packets());
    // atoi stops at the semicolon, so "17;" gives 17 and any padding after it is ignored.
    int n = std::atoi(text.c_str());
    if (n != next_) t_.disorders.fetch_add(1);
    // Continues from the number seen rather than counting up, so one gap counts as one disorder:
    // after 3, 5, 6 only the 5 is counted.
    next_ = n + 1;
    t_.requests.fetch_add(1);
    // Gives up the processor at every 32nd request so that the workers interleave more.
    if ((n & 31) == 0) std::this_thread::yield();
    // Without this the next call would read from the old bytes again and find the previous number.
    r->Clear();
    return sniffer::DecoderDone;
  }
  DecoderResponse OnResponse(core::WallTime, TcpReader* r) override {
    Enter e(*this);
    if (r) r->Clear();
    return sniffer::DecoderDone;
  }

 private:
  struct Enter {
    OrderChecker& h;
    explicit Enter(OrderChecker& x) : h(x) {
      // exchange returns the earlier value, so true means that another call for this handler has
      // not left yet. The flag is atomic because such a call would come from another thread.
      if (h.inCall_.exchange(true)) h.t_.overlaps.fetch_add(1);
    }
    ~Enter() { h.inCall_.store(false); }
  };
  Totals& t_;
  const int expect_;
  std::atomic<bool> inCall_{false};
  int next_ = 0;  // plain: only the connection's task touches it
};

TEST(ConnTaskTest, ManyConnectionsOnAFewWorkersKeepTheirOrderAndNeverOverlap) {
  // Bursts longer than a connection's queue: the capture waits for room again and again while
  // two workers serve 200 connections.
  constexpr int kConns = 200, kBursts = 2, kBurst = 120, kPerConn = kBursts * kBurst;
  // Taken before the pool exists, so that its threads count as new ones in the check at the end.
  const int base = ProcessThreads();
  core::WorkerPool pool(2);
  std::vector<Conversation> convs;
  for (int i = 0; i < kConns; ++i) {
    convs.emplace_back(testpcap::Endpoint::V4(10, 0, 2, uint8_t(i), uint16_t(30000 + i)), Server(),
                       1000 + i, 500000 + i);
  }
  std::vector<Segment> segs;
  for (int b = 0; b < kBursts; ++b) {
    for (int i = 0; i < kConns; ++i) {
      for (int k = 0; k < kBurst; ++k) {
        // Numbers run on across bursts, from 0 to 239 for each connection: burst 1, packet 5 is 1
        // * 120 + 5 = 125.
        segs.push_back(convs[size_t(i)].Request(std::to_string(b * kBurst + k) + ";"));
        // Responses go in at packets 0, 40 and 80 of a burst, so both directions share the queue
        // and the overlap check covers OnResponse too.
        if (k % 40 == 0) segs.push_back(convs[size_t(i)].Response("r"));
      }
    }
  }
  for (auto& c : convs) segs.push_back(c.Fin(true));
  auto src = std::make_shared<FakeSource>(segs);
  int threadsMidway = 0;
  src->beforePacket = [&](size_t i) {
    if (i == segs.size() / 2) threadsMidway = ProcessThreads();
  };
  OrderChecker::Totals t;
  auto s = MakeSniffer(src, [&] { return std::make_unique<OrderChecker>(t, kPerConn); });
  s->syncMode = sniffer::CapSyncModeAsync;
  s->pool = &pool;
  ASSERT_TRUE(s->Run(kConns + 10).ok());
  EXPECT_EQ(t.overlaps.load(), 0);
  EXPECT_EQ(t.disorders.load(), 0);
  // 200 connections with 240 requests each make 48000; a dropped packet would show here.
  EXPECT_EQ(t.requests.load(), kConns * kPerConn);
  EXPECT_EQ(t.finals.load(), kConns);  // each connection's end came after its last request
  EXPECT_EQ(t.alive.load(), 0);        // every handler let go with its connection
  EXPECT_EQ(s->activeAsyncConns.load(), 0);
  // The test's thread, the capture's and the pool's (two workers and the timer thread).
  EXPECT_LE(threadsMidway, base + 1 + 3) << "threads before " << base;
  // Zero would mean that the sampling hook never ran, and the upper bound above would then prove
  // nothing.
  EXPECT_GT(threadsMidway, 0);
}

TEST(ConnTaskTest, QueuedCopiesOfAllConnectionsStayUnderTheByteBoundTheCaptureWaitsAndNothingIsLost) {
  // 200 connections of 8 KiB requests whose decoders hold on until the capture has waited for
  // the bound: unbounded, their queues would take 200 x 20 copies (33 MB); the bound is 1 MiB.
  constexpr int kConns = 200, kPerConn = 20;
  constexpr size_t kBytes = 8 << 10, kBound = 1 << 20;
  core::WorkerPool pool(2);
  core::ByteBudget budget(kBound);
  std::vector<Conversation> convs;
  for (int i = 0; i < kConns; ++i) {
    convs.emplace_back(testpcap::Endpoint::V4(10, 0, 3, uint8_t(i), uint16_t(31000 + i)), Server(), 1000 + i,
                       600000 + i);
  }
  std::vector<Segment> segs;
  // One request of each connection per round, unlike the long bursts above: no single queue gets
  // far ahead, so it is the shared byte bound that stops the capture.
  for (int k = 0; k < kPerConn; ++k) {
    for (auto& c : convs) {
      std::string body = std::to_string(k) + ";";
      // The padding follows the semicolon, so the number at the front still parses.
      body.resize(kBytes, 'x');
      segs.push_back(c.Request(body));
    }
  }
  for (auto& c : convs) segs.push_back(c.Fin(true));
  auto src = std::make_shared<FakeSource>(segs);
  auto gate = std::make_shared<core::Signal>();
  struct Gated : OrderChecker {
    Gated(Totals& t, int n, std::shared_ptr<core::Signal> g) : OrderChecker(t, n), gate(std::move(g)) {}
    DecoderResponse OnRequest(core::WallTime w, TcpReader* r) override {
      (void)gate->WaitFor(20s);
      return OrderChecker::OnRequest(w, r);
    }
    std::shared_ptr<core::Signal> gate;
  };
  OrderChecker::Totals t;
  auto s = MakeSniffer(src, [&] { return std::make_unique<Gated>(t, kPerConn, gate); });
  s->syncMode = sniffer::CapSyncModeAsync;
  s->pool = &pool;
  s->queueBudget = &budget;
  std::thread opener([&] {
    // The decoders stay blocked until the capture has waited on the budget at least once. After
    // about 20 s the gate opens anyway, so that a bound that never takes effect ends in a failed
    // check and not in a hang.
    for (int i = 0; i < 20000 && budget.Waits() == 0; ++i) std::this_thread::sleep_for(1ms);
    gate->Close();
  });
  ASSERT_TRUE(s->Run(kConns + 10).ok());
  opener.join();
  EXPECT_GE(budget.Waits(), 1u);  // the capture waited for the bound
  EXPECT_LE(budget.Peak(), kBound);
  // The capture waits when the next copy no longer fits, so the peak should lie within about one
  // copy of the bound. Two copies, payload plus packet object, are allowed as margin.
  EXPECT_GT(budget.Peak(), kBound - 2 * (kBytes + sizeof(pkt::TcpPacket)));  // and filled it first
  EXPECT_EQ(budget.Used(), 0u);  // every copy's bytes came back
  EXPECT_EQ(t.requests.load(), kConns * kPerConn);
  EXPECT_EQ(t.disorders.load(), 0);
  EXPECT_EQ(t.finals.load(), kConns);
  EXPECT_EQ(s->activeAsyncConns.load(), 0);
}

TEST(SnifferEndTest, TheEndOfOneSnifferBreaksTheOthers) {
  Conversation a = Conv(1);
  auto f = [] { return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), nullptr); };
  auto live = std::make_shared<FakeSource>(std::vector<Segment>{a.Request("x")}, true);  // never ends alone
  auto file = std::make_shared<FakeSource>(std::vector<Segment>{a.Request("y")});
  auto s1 = MakeSniffer(live, f, "dev1");
  auto s2 = MakeSniffer(file, f, "dev2");
  auto done1 = std::make_shared<core::Signal>();
  std::thread t1([s1, done1] {
    EXPECT_TRUE(s1->Run(10).ok());
    done1->Close();
  });
  live->looping.Wait();
  // Wait until dev1 is registered (its loop is running), then let dev2 run to its end.
  while (!s1->GetPacketStats().ok()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(s2->Run(10).ok());
  bool broken = done1->WaitFor(10s);
  // If the end of dev2 did not break dev1, the test breaks it itself, as the join below would
  // otherwise never return. The result is saved first, so the failure is still reported.
  if (!broken) live->BreakLoop();
  t1.join();
  EXPECT_TRUE(broken);
  // Once Run has returned, statistics are refused for both sniffers, the one that was broken as
  // well as the one that ended by itself.
  EXPECT_FALSE(s1->GetPacketStats().ok());
  EXPECT_FALSE(s2->GetPacketStats().ok());
}

TEST(SnifferEndTest, AFaultInAnInlineHandlerEndsTheCaptureAndIsLogged) {
  Conversation a = Conv(1), b = Conv(2);
  auto other = std::make_shared<FakeSource>(std::vector<Segment>{}, true);
  auto f = [] {
    return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), [](Call& k) {
      // syncMode is left at its default here and the handler runs inside the capture loop, so the
      // exception ends the whole capture and not just one connection.
      if (k.readable == "bad") throw std::runtime_error("decoder bug");
      return DoneAndClear(k);
    });
  };
  auto bystander = MakeSniffer(other, f, "dev-other");
  std::thread t([bystander] { EXPECT_TRUE(bystander->Run(10).ok()); });
  other->looping.Wait();
  while (!bystander->GetPacketStats().ok()) std::this_thread::sleep_for(1ms);

  auto src = std::make_shared<FakeSource>(std::vector<Segment>{a.Request("ok"), b.Request("bad"), a.Request("never")});
  auto s = MakeSniffer(src, f, "dev-bad");
  StderrCapture cap;
  ASSERT_TRUE(s->Run(10).ok());
  t.join();  // broken by the end of dev-bad
  // The exception comes during the second packet, so "never" is not delivered.
  EXPECT_EQ(src->delivered.load(), 2u);
  EXPECT_NE(cap.Text().find("TCP sniffer exiting with panic: dev-bad decoder bug"), std::string::npos)
      << cap.Text();
  EXPECT_TRUE(src->closed_.load());
  EXPECT_FALSE(s->GetPacketStats().ok());
}

TEST(SnifferEndTest, ACaptureErrorIsLoggedWithLibpcapsText) {
  auto src = std::make_shared<FakeSource>(std::vector<Segment>{});
  // The source reports a failed loop as libpcap does, with -1 and an error text. Run still returns
  // ok, so the log is the only place where the failure shows.
  src->loopResult = -1;
  src->lastError = "The interface went down";
  auto s = MakeSniffer(src, [] { return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), nullptr); });
  StderrCapture cap;
  ASSERT_TRUE(s->Run(10).ok());
  std::string log = cap.Text();
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("[fake0] TCP sniffer: capture error: The interface went down"), std::string::npos) << log;
}

TEST(SnifferEndTest, EndWithInlineConnectionsLogsAtDebugAndABusyTaskIsAbandonedAfter5s) {
  // The log level is global to the process, so it is saved here and put back at the end for the
  // tests that follow.
  int level = qz::log::CurrentLevel();
  qz::log::SetLevel(qz::log::DEBUG);
  {
    Conversation a = Conv(1);
    auto src = std::make_shared<FakeSource>(std::vector<Segment>{a.Request("q")});
    auto s = MakeSniffer(src, [] { return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), nullptr); });
    StderrCapture cap;
    auto t0 = Clock::now();
    ASSERT_TRUE(s->Run(10).ok());
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_NE(cap.Text().find("[fake0] TCP sniffer: exiting\n"), std::string::npos) << cap.Text();
  }
  {
    Conversation a = Conv(1);
    auto release = std::make_shared<core::Signal>();
    auto src = std::make_shared<FakeSource>(std::vector<Segment>{a.Request("stuck")});
    auto s = MakeSniffer(src, [release] {
      return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), [release](Call& k) {
        // The wait must outlast the 5 s that Run gives the tasks, or the handler would finish in
        // time and nothing would be abandoned.
        release->WaitFor(30s);
        return DoneAndClear(k);
      });
    });
    s->syncMode = sniffer::CapSyncModeAsync;
    StderrCapture cap;
    auto t0 = Clock::now();
    ASSERT_TRUE(s->Run(10).ok());
    auto took = Clock::now() - t0;
    // Released before the checks so that the abandoned task can finish; the loop below then waits
    // for its connection to be counted out.
    release->Close();
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 8s);
    EXPECT_NE(cap.Text().find("[fake0] TCP sniffer: exiting with 1 async conns still active"), std::string::npos)
        << cap.Text();
    while (s->activeAsyncConns.load() != 0) std::this_thread::sleep_for(1ms);
  }
  qz::log::SetLevel(level);
}

}  // namespace
}  // namespace qz::sniffertest
