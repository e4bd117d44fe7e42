/*
 * Tests the capture watchdog at two levels. The first tests call Start and then Check on a
 * CaptureWatchdog directly, where each Check stands for one minute and returns its verdict. The
 * later ones run the Watchdog loop on a Harness thread, feed it ticks, and observe the exit
 * function, the loop breaker and the log. Script and Checkin supply scripted fingerprints and
 * record check-in calls, while Exits takes the place of process exit. The final test covers how
 * the fingerprint is built from devices, host names and interface addresses.
 */
#include "capture/watchdog.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "capture/bindings/fixture.h"

namespace qz::sniffer {
namespace {

using qz::testing::LogLevelScope;
using qz::testing::LogLines;
using namespace std::chrono_literals;

// Fingerprints handed out one per call; the last one repeats.
struct Script {
  std::mutex mu;
  std::deque<std::string> fps;
  // Still empty before the first call, so a Script that was given no entries hands out "", which
  // the watchdog takes as unresolvable.
  std::string last;
  // The closure keeps a pointer to this Script, so the Script must outlive the watchdog that calls
  // it.
  std::function<std::string()> Fn() {
    return [this] {
      std::lock_guard<std::mutex> g(mu);
      if (!fps.empty()) {
        last = fps.front();
        fps.pop_front();
      }
      return last;
    };
  }
};

struct Checkin {
  std::mutex mu;
  std::vector<std::string> calls;  // "ok" or "error:<text>"
  // noTraffic is passed on unwrapped, because an empty function has a meaning of its own: it turns
  // the activity check off. The other two hooks point back to this object, which must outlive
  // them.
  WatchdogHooks Hooks(std::function<void()> noTraffic) {
    WatchdogHooks h;
    h.pcapOk = [this] {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back("ok");
    };
    h.pcapError = [this](const std::string& t) {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back("error:" + t);
    };
    h.noTraffic = std::move(noTraffic);
    return h;
  }
};

TEST(Watchdog, FingerprintSequences) {
  const std::string X = "any-10.0.0.5:9042-", Y = "any-10.0.0.6:9042-";
  const std::string changeXY = "Bindings ([any]/db:9042/false) changed from {" + X + "} to {" + Y + "}";
  const std::string unresolvable = "Bindings ([any]/db:9042/false) changed from {" + X + "} to {unresolvable}";
  struct Case {
    const char* name;
    // An empty string stands for bindings that could not be resolved.
    std::vector<std::string> fps;  // the reference, then one per check
    size_t alarmAt;                // 1-based check of the alarm, 0 for none
    std::string message;
  };
  // Appends n copies, so nested calls read from the inside out as phases: rep(rep({X}, "", 13), Y,
  // 1) is the reference X, 13 failures, then Y.
  auto rep = [](std::vector<std::string> v, const std::string& s, int n) {
    for (int i = 0; i < n; i++) v.push_back(s);
    return v;
  };
  // Fifteen failures in a row raise the alarm, and one success resets the count: 14 failures, X,
  // and 14 more stay silent. If the reference was empty, the first resolved value takes its place
  // without an alarm. Failures do not replace a known reference, so Y after 13 of them is still
  // compared with X and alarms on check 14.
  const Case cases[] = {
      {"never resolvable", rep({""}, "", 15), 15, "Could not resolve bindings"},
      {"resolves later", rep(rep({""}, "", 5), X, 30), 0, ""},
      {"resolves later then changes", rep(rep(rep({""}, "", 5), X, 3), Y, 1), 9, "Bindings ([any]/db:9042/false) changed from {" + X + "} to {" + Y + "}"},
      {"14 failures then back", rep(rep(rep({X}, "", 14), X, 1), "", 14), 0, ""},
      {"15 failures", rep({X}, "", 15), 15, unresolvable},
      {"change", {X, X, Y}, 2, changeXY},
      {"failures then change", rep(rep({X}, "", 13), Y, 1), 14, changeXY},
  };
  for (const auto& c : cases) {
    Script s;
    s.fps.assign(c.fps.begin(), c.fps.end());
    WatchdogOptions o;
    o.fingerprint = s.Fn();
    // With no hooks there is no activity check, so an alarm can only come from the fingerprints.
    CaptureWatchdog w({"any"}, "db:9042", false, WatchdogHooks{}, o);
    // Start takes fps[0] as the reference, so check i sees fps[i].
    w.Start();
    size_t alarmAt = 0;
    std::string message;
    for (size_t i = 1; i < c.fps.size(); i++) {
      auto v = w.Check();
      EXPECT_FALSE(v.noTraffic);
      // Only the first alarm is kept; the checks go on to the end of the script.
      if (v.message && alarmAt == 0) {
        alarmAt = i;
        message = *v.message;
      }
    }
    EXPECT_EQ(alarmAt, c.alarmAt) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(Watchdog, ActivityMinutes) {
  std::atomic<uint32_t> req{0}, resp{0};
  Checkin ck;
  int noTraffic = 0;
  WatchdogOptions o;
  o.fingerprint = [] { return std::string("any-1.2.3.4:1-"); };
  // The watchdog gets pointers to these flags and clears them itself, which is why the test looks
  // at what is left after each check.
  o.requestSeen = &req;
  o.responseSeen = &resp;
  CaptureWatchdog w({}, "1.2.3.4:1", false, ck.Hooks([&] { noTraffic++; }), o);
  w.Start();

  struct Minute {
    uint32_t req, resp;
    uint32_t inactiveAfter;
    uint32_t reqLeft, respLeft;  // the flags after the check
    std::vector<std::string> calls;
  };
  // A minute counts as active only when both flags are set; then both are cleared and the counter
  // returns to 0. The error call starts with the second inactive minute in a row, so the second
  // and the last row make no call.
  const Minute minutes[] = {
      {1, 1, 0, 0, 0, {"ok"}},
      {1, 0, 1, 1, 0, {}},           // requests only: inactive, the request flag stays
      {0, 1, 2, 0, 0, {"error:"}},   // responses only: inactive, the response flag is cleared
      {0, 0, 3, 0, 0, {"error:"}},
      {1, 1, 0, 0, 0, {"ok"}},
      {0, 0, 1, 0, 0, {}},
  };
  for (const auto& m : minutes) {
    // Both flags are set anew for each row, so the request flag left over from the second row
    // doesn't carry into the third.
    req = m.req;
    resp = m.resp;
    ck.calls.clear();
    auto v = w.Check();
    EXPECT_FALSE(v.message);
    EXPECT_EQ(w.InactiveMinutes(), m.inactiveAfter);
    EXPECT_EQ(req.load(), m.reqLeft);
    EXPECT_EQ(resp.load(), m.respLeft);
    EXPECT_EQ(ck.calls, m.calls);
  }
  EXPECT_EQ(noTraffic, 0);  // the callback is the driver's, called by Run
}

TEST(Watchdog, SixtyOneQuietMinutes) {
  std::atomic<uint32_t> req{0}, resp{0};
  Checkin ck;
  Script s;
  // A single entry is enough: Script repeats it for every later check, so the bindings stay equal.
  s.fps = {"any-1.2.3.4:1-"};
  WatchdogOptions o;
  o.fingerprint = s.Fn();
  o.requestSeen = &req;
  o.responseSeen = &resp;
  // The empty lambda does nothing, but its presence switches the activity check on.
  CaptureWatchdog w({}, "1.2.3.4:1", false, ck.Hooks([] {}), o);
  w.Start();
  // The minute counter is logged at DEBUG level, so without this scope the captured lines could be
  // missing.
  LogLevelScope lv(log::DEBUG);
  ::testing::internal::CaptureStderr();
  for (int i = 1; i <= 60; i++) {
    auto v = w.Check();
    // Sixty quiet minutes are still tolerated; the alarm belongs to the 61st.
    ASSERT_FALSE(v.message) << i;
  }
  auto lines = LogLines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(lines[0], "DEBUG Network watchdog inactivityMinutes = 1");
  EXPECT_EQ(lines[59], "DEBUG Network watchdog inactivityMinutes = 60");
  EXPECT_EQ(ck.calls.size(), 59u);  // from the second quiet minute on
  // The 61st quiet minute also sees a bindings change: only the inactivity message is given.
  s.fps = {"any-1.2.3.5:1-"};
  auto v = w.Check();
  ASSERT_TRUE(v.message);
  EXPECT_EQ(*v.message, "No sniffer activity in 61 minutes, forcing agent exit");
  EXPECT_TRUE(v.noTraffic);
}

TEST(Watchdog, NoCallbackNoActivityCheck) {
  std::atomic<uint32_t> req{1}, resp{0};
  Checkin ck;
  WatchdogOptions o;
  o.fingerprint = [] { return std::string("any-1.2.3.4:1-"); };
  o.requestSeen = &req;
  o.responseSeen = &resp;
  CaptureWatchdog w({}, "1.2.3.4:1", false, ck.Hooks(nullptr), o);
  w.Start();
  // 200 checks go well past the 61 that would raise the alarm if activity were watched.
  for (int i = 0; i < 200; i++) ASSERT_FALSE(w.Check().message);
  // Both flags are set now, yet they are neither cleared nor reported, so without the callback the
  // watchdog leaves them alone altogether.
  resp = 1;
  w.Check();
  EXPECT_EQ(req.load(), 1u);
  EXPECT_EQ(resp.load(), 1u);
  EXPECT_TRUE(ck.calls.empty());
  EXPECT_EQ(w.InactiveMinutes(), 0u);
}

// Records the exits a watchdog asks for.
struct Exits : std::enable_shared_from_this<Exits> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> statuses;
  core::MonoTime at;
  core::ExitFunc Fn() {
    // The exit timer may fire after the test: it keeps the recorder alive.
    return [self = shared_from_this()](int s) {
      std::lock_guard<std::mutex> g(self->mu);
      self->statuses.push_back(s);
      self->at = std::chrono::steady_clock::now();
      self->cv.notify_all();
    };
  }
  // The predicate also covers an exit that came before the wait began. Returns false when the time
  // runs out.
  bool WaitFor(core::Duration d) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, d, [&] { return !statuses.empty(); });
  }
};

struct Harness {
  std::shared_ptr<Exits> exits = std::make_shared<Exits>();
  // The channels have size 0, so a sent tick is handed over only when the loop takes it. The loop
  // takes the next one after its check is done, so a returned Tick means the earlier checks are
  // finished.
  std::shared_ptr<core::Chan<bool>> stop = std::make_shared<core::Chan<bool>>(0);
  std::shared_ptr<core::Chan<core::MonoTime>> ticks = std::make_shared<core::Chan<core::MonoTime>>(0);
  // Each test that starts the loop closes this before it joins the thread.
  std::shared_ptr<core::Signal> release = std::make_shared<core::Signal>();
  std::atomic<int> breaks{0};
  std::atomic<int> noTraffic{0};
  std::thread t;

  WatchdogOptions Options() {
    WatchdogOptions o;
    o.exit = exits->Fn();
    o.ticks = ticks;
    o.release = release;
    o.breakLoops = [this] { breaks++; };
    // The delays are real time, kept short so that the exits can be waited for, and unequal
    // because an alarm and a stop arm different ones.
    o.alarmExitDelay = 200ms;
    o.stopExitDelay = 100ms;
    return o;
  }
  void Start(WatchdogOptions o, WatchdogHooks h) {
    // Options and hooks are copied into the thread, so the caller's may go away. The Harness
    // itself is captured by pointer and must stay until the thread is joined.
    t = std::thread([this, o, h] { Watchdog({"any"}, "10.0.0.1:9042", false, stop, h, o); });
  }
  // A failed ASSERT in a helper only returns from the helper, so the calling test goes on.
  void Tick() { ASSERT_TRUE(ticks->Send(std::chrono::steady_clock::now())); }
  // Both signals are closed before the join, or a test that returned early could wait here for a
  // thread that never ends. A test may have closed them and joined already, hence the joinable
  // check.
  ~Harness() {
    release->Close();
    stop->Close();
    if (t.joinable()) t.join();
  }
};

TEST(Watchdog, AlarmArmsExitCallsBackAndBreaksLoops) {
  Harness h;
  std::atomic<uint32_t> req{0}, resp{0};
  auto o = h.Options();
  o.requestSeen = &req;
  o.responseSeen = &resp;
  o.fingerprint = [] { return std::string("any-10.0.0.1:9042-"); };
  Checkin ck;
  LogLevelScope lv(log::DEBUG);
  ::testing::internal::CaptureStderr();
  h.Start(o, ck.Hooks([&] { h.noTraffic++; }));
  // Nobody sets the request or response flag, so these are 61 quiet minutes and the last one
  // raises the alarm.
  for (int i = 0; i < 61; i++) h.Tick();
  core::MonoTime alarmed = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.exits->WaitFor(5s));
  // The delay is 200ms; 50ms are allowed for the alarm being raised slightly before the time was
  // noted.
  EXPECT_GE(h.exits->at - alarmed, 150ms);  // the armed delay, not at once
  EXPECT_EQ(h.exits->statuses, std::vector<int>{0});
  EXPECT_EQ(h.noTraffic.load(), 1);
  // The loop breaker runs on the other thread, so it is polled for up to about a second.
  for (int i = 0; i < 200 && h.breaks.load() == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.breaks.load(), 1);
  // No further checks once armed.
  EXPECT_EQ(h.ticks->TrySend(std::chrono::steady_clock::now()), core::SendStatus::kFull);
  h.stop->Close();
  // Gives the armed thread time to notice stop before release closes; "BreakLoop worked" is
  // expected as its last log line.
  std::this_thread::sleep_for(50ms);
  h.release->Close();
  // Joined before the captured output is read, so that no line is still to come.
  h.t.join();
  auto lines = LogLines(::testing::internal::GetCapturedStderr());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "DEBUG Network watchdog started");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN No sniffer activity in 61 minutes, forcing agent exit"),
            lines.end());
  EXPECT_EQ(lines.back(), "DEBUG BreakLoop worked");
}

TEST(Watchdog, StopSignalArmsTheShorterExit) {
  Harness h;
  auto o = h.Options();
  o.fingerprint = [] { return std::string("any-10.0.0.1:9042-"); };
  LogLevelScope lv(log::DEBUG);
  ::testing::internal::CaptureStderr();
  h.Start(o, WatchdogHooks{});
  // An accepted tick shows that the loop is running before it is told to stop.
  h.Tick();
  h.stop->Close();
  ASSERT_TRUE(h.exits->WaitFor(5s));
  EXPECT_EQ(h.exits->statuses, std::vector<int>{0});
  h.release->Close();
  h.t.join();
  EXPECT_EQ(h.breaks.load(), 1);
  auto lines = LogLines(::testing::internal::GetCapturedStderr());
  // The whole log is compared: a stop gives no warning, though it arms the exit and breaks the
  // loops just as an alarm does.
  EXPECT_EQ(lines, (std::vector<std::string>{"DEBUG Network watchdog started", "DEBUG Network watchdog was asked to quit"}));
}

TEST(Watchdog, FaultsAreLoggedAndCheckingGoesOn) {
  Harness h;
  auto o = h.Options();
  o.alarmExitDelay = 30s;  // an exit that comes now is the fault's, not the timer's
  std::atomic<int> n{0};
  // Call 0 is the reference, call 1 faults, call 2 equals the reference and call 3 differs. The
  // reference must survive the fault for call 2 to pass quietly.
  o.fingerprint = [&]() -> std::string {
    int i = n++;
    if (i == 1) core::Panic("fingerprint broke");
    return i < 3 ? "any-10.0.0.1:9042-" : "any-10.0.0.2:9042-";
  };
  ::testing::internal::CaptureStderr();
  h.Start(o, WatchdogHooks{nullptr, nullptr, nullptr});
  h.Tick();  // faults
  h.Tick();  // equal
  // Waits about 200ms for something that must not happen: neither the fault nor the equal check
  // may break the loops.
  for (int i = 0; i < 200 && h.breaks.load() == 0; i++) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(h.breaks.load(), 0);
  h.Tick();  // changed: alarm
  for (int i = 0; i < 1000 && h.breaks.load() == 0; i++) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(h.breaks.load(), 1);
  // The alarm has armed its 30s timer but not run out, so an exit recorded by now would be wrong.
  EXPECT_TRUE(h.exits->statuses.empty());
  h.stop->Close();
  h.release->Close();
  h.t.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[WARN] pid["), std::string::npos);
  EXPECT_NE(err.find("Network watchdog recovered from fault: fingerprint broke"), std::string::npos) << err;
  EXPECT_NE(err.find("changed from {any-10.0.0.1:9042-} to {any-10.0.0.2:9042-}"), std::string::npos) << err;
}

TEST(Watchdog, FaultAfterArmingExitsAtOnce) {
  Harness h;
  std::atomic<uint32_t> req{0}, resp{0};
  auto o = h.Options();
  o.alarmExitDelay = 30s;
  o.requestSeen = &req;
  o.responseSeen = &resp;
  o.fingerprint = [] { return std::string("x"); };
  ::testing::internal::CaptureStderr();
  // The callback runs after the exit has been armed, so its fault reaches a watchdog that is
  // already on its way out.
  h.Start(o, WatchdogHooks{nullptr, nullptr, [] { core::Panic("event filing broke"); }});
  for (int i = 0; i < 61; i++) h.Tick();
  // The timer is set to 30s, so an exit within 5s can only come from the fault.
  ASSERT_TRUE(h.exits->WaitFor(5s));
  EXPECT_EQ(h.exits->statuses, std::vector<int>{0});
  h.release->Close();
  h.t.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("event filing broke"), std::string::npos) << err;
}

TEST(Watchdog, OwnTimerChecksEveryPeriod) {
  Harness h;
  auto o = h.Options();
  // Without a tick channel the loop uses its own timer with the given period.
  o.ticks = nullptr;
  o.period = 20ms;
  std::atomic<int> n{0};
  // Calls 0 to 4 give "a" and call 5 gives "b". Call 0 is the reference, so the change is seen at
  // the fifth check, after 5 periods of 20ms; the test allows 5ms less than 100ms.
  o.fingerprint = [&] { return std::string(n++ < 5 ? "a" : "b"); };
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  h.Start(o, WatchdogHooks{});
  for (int i = 0; i < 500 && h.breaks.load() == 0; i++) std::this_thread::sleep_for(2ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(h.breaks.load(), 1);
  EXPECT_GE(took, 5 * 20ms - 5ms);  // the reference and four equal checks come first
  h.stop->Close();
  h.release->Close();
  h.t.join();
  (void)::testing::internal::GetCapturedStderr();
}

TEST(Watchdog, ComputeCurrentBindings) {
  // Captured by reference below, like dbAddr, so later edits change what the next call sees.
  std::vector<OsInterface> ifs = {
      {1, "lo", kIfUp | kIfLoopback, {{{127, 0, 0, 1}, 8}}, std::nullopt},
      {2, "eth0", kIfUp, {{{10, 0, 0, 5}, 24}}, std::nullopt},
  };
  DeviceEnv env;
  env.interfaces = [&]() -> core::Result<std::vector<OsInterface>> { return ifs; };
  env.pcapDevices = []() -> core::Result<std::vector<pcap::Interface>> { return std::vector<pcap::Interface>{}; };
  // Runs the work in place, so no namespace is needed.
  env.inNamespace = [](const std::function<void()>& fn) { fn(); };
  xnet::IPBytes dbAddr{10, 0, 0, 5};
  xnet::HostResolver r = [&](const std::string& host) -> core::Result<std::vector<xnet::IPBytes>> {
    if (host != "db") return core::Error("no such host");
    return std::vector<xnet::IPBytes>{dbAddr};
  };
  // An empty device list becomes the single device "any".
  EXPECT_EQ(getDeviceList({}, env), std::vector<std::string>{"any"});
  EXPECT_EQ(getDeviceList({"eth0"}, env), std::vector<std::string>{"eth0"});
  EXPECT_EQ(computeCurrentBindings({}, "0.0.0.0:9042", false, env, r), "any-10.0.0.5:9042-127.0.0.1:9042-");
  EXPECT_EQ(computeCurrentBindings({}, "db:9042,127.0.0.1:7000", false, env, r), "any-10.0.0.5:9042-127.0.0.1:7000-");
  dbAddr = {10, 0, 0, 6};
  EXPECT_EQ(computeCurrentBindings({}, "db:9042", false, env, r), "any-10.0.0.6:9042-");
  // A failed lookup gives "", the value the watchdog counts as unresolvable, and no error.
  EXPECT_EQ(computeCurrentBindings({}, "nosuch:9042", false, env, r), "");
  // A named device limits the wildcard to its own addresses.
  EXPECT_EQ(computeCurrentBindings({"lo"}, "0.0.0.0:9042", false, env, r), "lo-127.0.0.1:9042-");
  EXPECT_EQ(computeCurrentBindings({"nosuch"}, "0.0.0.0:9042", false, env, r), "");
  EXPECT_EQ(computeCurrentBindings({}, "[fe80::1]:9042", false, env, r), "");
  ifs.clear();  // the listing of "any" fails: the device is skipped
  EXPECT_EQ(computeCurrentBindings({}, "0.0.0.0:9042", false, env, r), "");
}

}  // namespace
}  // namespace qz::sniffer
