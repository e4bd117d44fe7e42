#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "api/checkin.h"
#include "core/kit/fault.h"
#include "core/log/log_test_util.h"

namespace qz::checkin {
namespace {

using namespace std::chrono_literals;

class CheckinTable : public testing::LogFixture {
 protected:
  std::string StatusOf(Checkin& c, const std::string& name) { return c.StatusOf(name); }
};

TEST_F(CheckinTable, ExitedIsStoredByThePreviousStatus) {
  struct {
    const char* prev;  // nullptr: no entry
    const char* want;
  } cases[] = {
      {nullptr, "ExitedOK"},  {"", "ExitedOK"},         {"OK", "ExitedOK"},     {"Started", "ExitedOK"},
      {"ExitedOK", "ExitedOK"}, {"Warn", "ExitedWarn"}, {"ExitedWarn", "ExitedWarn"}, {"Error", "Exited"},
      {"Unfinished", "Exited"}, {"Timeout", "Exited"},  {"Exited", "Exited"},   {"Whatever", "Exited"},
  };
  for (const auto& c : cases) {
    Checkin t;
    if (c.prev && std::string(c.prev) == "Exited") {
      t.Update("x", "Error", "ev");
      ASSERT_EQ(t.Update("x", "Exited", "ev"), "Exited");
    } else if (c.prev) {
      t.Update("x", c.prev, "ev");
    }
    EXPECT_EQ(t.Update("x", "Exited", ""), c.want) << (c.prev ? c.prev : "(none)");
    auto tasks = t.Tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].Status, c.want);
    EXPECT_EQ(tasks[0].Event, "") << "the previous event text is not kept";
  }
  Checkin t;
  EXPECT_EQ(t.Update("x", "Warn", "because"), "Warn") << "other statuses are stored unchanged";
  auto tasks = t.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0], (apiclient::AgentTaskStatus{"x", "Warn", "because", ts::Now()}));
}

TEST_F(CheckinTable, ShaIsTheLastWordUnlessItsBlankIsFirst) {
  struct {
    const char* build;
    const char* want;
  } cases[] = {{"2024-01-01 abc123", "abc123"}, {"a b c", "c"}, {"nospaces", ""}, {" lead", ""}, {"", ""},
               {"trail ", ""}};
  for (const auto& c : cases) EXPECT_EQ(ShaOf(c.build), c.want) << c.build;

  Checkin t;
  t.Setup("qz-cstar-query", "1.7.913", "built abc", nullptr);
  auto s = t.Snapshot();
  EXPECT_EQ(s.Pid, ::getpid());
  EXPECT_EQ(s.Version, "1.7.913");
  EXPECT_EQ(s.Sha, "abc");
  EXPECT_EQ(s.Started, ts::Now());
  EXPECT_TRUE(s.Tasks.empty());
}

TEST_F(CheckinTable, HandleChangesAndExits) {
  Checkin t;
  std::vector<std::string> seen;
  {
    auto h = t.Start("A");
    EXPECT_EQ(h->Name(), "A");
    EXPECT_EQ(h->Get(), "Started");
    h->Subscribe([&](const std::string& s) { seen.push_back(s); });
    h->Ok();
    h->CondOk(false);
    h->Unfinished("creds");
    h->CondOk(true);
    h->Warn("w");
    EXPECT_EQ(h->Get(), "Warn");
    h->Exit();
    EXPECT_EQ(h->Get(), "ExitedWarn");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Unfinished", "OK", "Warn", "ExitedWarn"}));
  auto tasks = t.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Event, "");
}

TEST_F(CheckinTable, ChangeAfterExitRaisesAndChangesNothing) {
  Checkin t;
  auto h = t.Start("A");
  h->Exit();
  auto before = t.Tasks();
  struct {
    std::function<void()> change;
    const char* text;
  } cases[] = {
      {[&] { h->Ok(); }, "checkin OK for exited A"},
      {[&] { h->Error("e"); }, "checkin Error for exited A"},
      {[&] { h->Warn("w"); }, "checkin Warn for exited A"},
      {[&] { h->Exit(); }, "checkin Exited for exited A"},
  };
  for (const auto& c : cases) {
    try {
      c.change();
      ADD_FAILURE() << "no fault for " << c.text;
    } catch (const core::Fault& f) {
      EXPECT_EQ(f.Text(), c.text);
    }
  }
  EXPECT_EQ(t.Tasks(), before);
}

TEST_F(CheckinTable, GuardsTellAFaultFromANormalEnd) {
  Checkin t;
  std::vector<std::string> seen;
  auto task = [&](bool fail) {
    auto h = t.Start("T");
    h->Subscribe([&](const std::string& s) { seen.push_back(s); });
    ExitGuard g(h);
    h->Ok();
    if (fail) throw core::Fault("boom");
  };
  task(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "ExitedOK"}));
  seen.clear();
  EXPECT_THROW(task(true), core::Fault) << "the fault goes on its way";
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Exited"}));
  EXPECT_EQ(t.StatusOf("T"), "Exited");

  // A guard over a handle that already exited, while a fault unwinds: nothing thrown, nothing stored.
  auto h = t.Start("U");
  h->Exit();
  EXPECT_THROW(
      {
        ExitGuard g(h);
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(t.StatusOf("U"), "ExitedOK");

  // Direct reporting by name.
  { UpdateGuard g("D", t); }
  EXPECT_EQ(t.StatusOf("D"), "ExitedOK");
  EXPECT_THROW(
      {
        UpdateGuard g("E", t);
        throw core::Fault("boom");
      },
      core::Fault);
  EXPECT_EQ(t.StatusOf("E"), "Exited");
}

// The watch sleeps on the handle's condition variable until the fake clock has moved on.
struct FakeWaits {
  core::FakeClock clock;
  std::mutex mu;
  std::vector<core::Duration> asked;
  Env MakeEnv() {
    Env e;
    e.clock = &clock;
    e.wait = [this](std::unique_lock<std::mutex>& l, std::condition_variable& cv, core::Duration d,
                    const std::function<bool()>& done) {
      {
        std::lock_guard<std::mutex> g(mu);
        asked.push_back(d);
      }
      auto until = clock.Now() + std::chrono::duration_cast<core::WallTime::duration>(d);
      while (!done() && clock.Now() < until) cv.wait_for(l, 1ms);
    };
    return e;
  }
  size_t Asked() {
    std::lock_guard<std::mutex> g(mu);
    return asked.size();
  }
  void WaitAsked(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Asked() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GE(Asked(), n);
  }
};

TEST_F(CheckinTable, TimeoutWatch) {
  FakeWaits fw;
  Checkin t(fw.MakeEnv());
  std::mutex smu;
  std::vector<std::string> seen;
  auto h = t.StartWithTimeout("W", 10s);
  h->Subscribe([&](const std::string& s) {
    std::lock_guard<std::mutex> g(smu);
    seen.push_back(s);
  });
  fw.WaitAsked(1);
  fw.clock.Advance(4s);
  h->Ok();  // restarts the watch's clock
  fw.clock.Advance(6s);
  fw.WaitAsked(2);  // woke at 10s, 6s since the change: sleeps the remaining 4s
  EXPECT_EQ(fw.asked[1], 4s);
  EXPECT_EQ(t.StatusOf("W"), "OK");
  fw.clock.Advance(4s);
  fw.WaitAsked(3);
  EXPECT_EQ(t.StatusOf("W"), "Timeout");
  fw.clock.Advance(10s);
  fw.WaitAsked(4);  // still timed out: stored once per stretch
  {
    std::lock_guard<std::mutex> g(smu);
    EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Timeout"}));
  }
  h->Warn("news");  // ends the stretch
  fw.clock.Advance(10s);
  fw.WaitAsked(5);
  EXPECT_EQ(t.StatusOf("W"), "Timeout");
  {
    std::lock_guard<std::mutex> g(smu);
    EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Timeout", "Warn", "Timeout"}));
  }
  // Warned at the first time-out only: the next came 20 s later, under 60 s.
  size_t warns = 0;
  for (const auto& l : sink_->Lines()) warns += l.find("[WARN]") != std::string::npos &&
                                                 l.find("checkin timeout for W") != std::string::npos;
  EXPECT_EQ(warns, 1u);
  h->Exit();
  EXPECT_EQ(t.StatusOf("W"), "Exited") << "exited after a time-out";
}

TEST_F(CheckinTable, ExitWakesTheWatch) {
  auto t0 = std::chrono::steady_clock::now();
  {
    Checkin t;  // real waits
    auto h = t.StartWithTimeout("W", std::chrono::hours(1));
    h->Exit();
  }  // waits for the watch
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace qz::checkin
