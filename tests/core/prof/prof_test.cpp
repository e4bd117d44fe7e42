/*
 * Checks the profiler from end to end: known functions burn CPU, allocate, wait, contend or start
 * threads, and the resulting profile is decoded with pprof and searched for their names. The Prof
 * fixture runs Profile for one interval, with a sleep hook that does the work and an upload hook
 * that keeps the bytes. Profile's sampling settings are process-wide, so several tests also check
 * that they are put back afterwards. The remaining tests cover specification errors, failed
 * uploads, the stop signal and the encoding of an empty profile.
 */
#include <gtest/gtest.h>

#include <ctime>

#include <atomic>
#include <thread>

#include "core/kit/chan.h"
#include "core/log/log_test_util.h"
#include "core/kit/mutex.h"
#include "core/prof/prof.h"
#include "core/prof/pprof_reader.h"
#include "core/prof/prof_proto.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

using namespace std::chrono_literals;

// Known functions for the profiles to show (exported, so that dladdr names them).
extern "C" {

// Spins until the process has had `signals` SIGPROFs (or 60 s have passed); returns how many.
__attribute__((noinline)) int64_t QzBusyLoop(int64_t signals) {
  // The work comes in chunks of 200'000 steps so that clock reads between chunks stay rare, since
  // a sample taken inside one would lose its caller.
  uint64_t x = 1;
  int64_t seen = qz::testing::SpinUntilSigprofs(signals, [&x] {
    for (int i = 0; i < 200'000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  });
  // Marks x as used, so the compiler can't drop the arithmetic as dead code.
  asm volatile("" : : "r"(x));
  return seen;
}

// Adds a second known frame above QzBusyLoop, which shows whether stacks are walked past the
// innermost function.
__attribute__((noinline)) int64_t QzBusyCaller(int64_t signals) {
  int64_t seen = QzBusyLoop(signals);
  asm volatile("");  // keeps the call from becoming a jump
  return seen;
}

// Keeps the blocks reachable after QzAllocKnown returns, so they count as live until the heap test
// deletes them.
std::vector<std::unique_ptr<char[]>>* g_kept = nullptr;

// Allocates 128 blocks of 64 KiB, 8 MiB in all, which is the figure behind the heap test's limits.
__attribute__((noinline)) void QzAllocKnown() {
  g_kept = new std::vector<std::unique_ptr<char[]>>();
  for (int i = 0; i < 128; ++i) {
    g_kept->emplace_back(new char[64 * 1024]);
    g_kept->back()[0] = 1;
  }
}

// The channel has no buffer, so Recv blocks for roughly the sender's 50 ms sleep, and that wait is
// what the block profile should show.
__attribute__((noinline)) int QzWaitOnChan() {
  qz::core::Chan<int> c(0);
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    c.Send(7);
  });
  auto v = c.Recv();
  // The sender uses the channel by reference, so it has to end before the channel goes out of
  // scope.
  sender.join();
  return v.value_or(0);
}

// Each round, another thread holds the lock while this one asks for it: 200 contended locks.
__attribute__((noinline)) void QzContend(qz::core::Mutex& m) {
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> held{false};
    std::thread holder([&] {
      m.lock();
      // Set after the lock is taken, so the spinning thread asks for the lock when the holder
      // already has it.
      held = true;
      std::this_thread::sleep_for(100us);
      m.unlock();
    });
    while (!held) std::this_thread::yield();
    m.lock();
    m.unlock();
    // The holder refers to this round's flag, so it is joined before the flag goes away.
    holder.join();
  }
}

// The thread ends at once, but its creation stays on record under this function's stack, which
// ThreadStacksAndThreadCreation looks for later.
__attribute__((noinline)) void QzMakeThread() {
  qz::core::Spawn("qz-made", [] {}).join();
}

}  // extern "C"

namespace qz::prof {
namespace {

class Prof : public testing::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    // Skipping in SetUp also skips the test body, so the tests need no check of their own.
    if (!testing::HavePprof()) GTEST_SKIP() << "go tool pprof is not installed (scripts/install-deps)";
  }
  // Runs Profile for one interval: `during` runs in place of the sleep, the upload is kept.
  std::string OneProfile(const std::string& spec, const std::function<void()>& during) {
    std::string got;
    int sleeps = 0;
    Env env;
    env.upload = [&](const std::string& type, const std::string& bytes) {
      // The upload gets the part of the specification before the slash, such as "cpu" for
      // "cpu/1s".
      EXPECT_EQ(spec.substr(0, spec.find('/')), type);
      got = bytes;
      return core::Ok();
    };
    env.sleep = [&](core::Duration) {
      // The first call does the work and returns true, so Profile ends the interval and uploads.
      // The second returns false, which makes Profile return "prof: stopped" before another upload
      // could replace the kept bytes.
      if (sleeps++ > 0) return false;
      during();
      return true;
    };
    core::Error e = Profile(spec, env);
    EXPECT_EQ(e.Text(), "prof: stopped");
    EXPECT_FALSE(got.empty());
    return got;
  }
};

// The checks run in a fixed order: form, duration, shortest interval, type. That is why "disk/30"
// reports the missing unit and "disk/0s" the interval, although the type is bad in both.
TEST_F(Prof, SpecificationErrorsInTheirOrder) {
  struct {
    const char* spec;
    const char* want;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"cpu/30", "prof: bad duration in option 'cpu/30': time: missing unit in duration \"30\""},
      {"disk/30", "prof: bad duration in option 'disk/30': time: missing unit in duration \"30\""},
      {"cpu/500ms", "prof: interval in option 'cpu/500ms' must be at least 1s"},
      {"disk/0s", "prof: interval in option 'disk/0s' must be at least 1s"},
      {"cpu/-1m", "prof: interval in option 'cpu/-1m' must be at least 1s"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"/30s", "prof: bad profile type in option '/30s'"},
  };
  for (const auto& c : cases) {
    Env env;
    // Reaching the sleep would mean that a bad specification had started an interval.
    env.sleep = [](core::Duration) -> bool {
      ADD_FAILURE() << "must not profile";
      return false;
    };
    EXPECT_EQ(Profile(c.spec, env).Text(), c.want);
  }
  // A rejected specification must not announce a profile in the log either.
  EXPECT_EQ(sink_->Joined().find("will send"), std::string::npos);
}

TEST_F(Prof, CpuProfileShowsTheBusyFunctionAndItsCaller) {
  // Spins until 100 of the timer's signals came, whatever CPU that takes on a loaded host.
  int64_t seen = 0;
  std::string bytes = OneProfile("cpu/1s", [&seen] { seen = QzBusyCaller(100); });
  ASSERT_GE(seen, 100) << "60 s passed before 100 SIGPROFs arrived";
  EXPECT_FALSE(CPUProfiling()) << "stopped when Profile returned";
  auto p = testing::ReadProfile(bytes);
  ASSERT_TRUE(p.ok) << p.text;
  EXPECT_EQ(p.sampleTypes, (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  EXPECT_NE(p.text.find("PeriodType: cpu nanoseconds"), std::string::npos);
  int64_t busy = p.Value("QzBusyLoop", 0);
  // The limit of 80 percent leaves room for signals that land in clock reads or on other threads:
  // with 100 signals, at least 80 samples must name the loop.
  EXPECT_GE(busy, seen * 8 / 10) << "nearly every signal lands in the loop; " << seen << " came\n" << p.text;
  // Each sample stands for 10 ms of CPU, so 80 samples must come out as 800'000'000 ns.
  EXPECT_EQ(p.Value("QzBusyLoop", 1), busy * 10'000'000);
  EXPECT_GE(p.Value("QzBusyCaller", 0), busy * 8 / 10) << "frame pointers walked to the caller";
  EXPECT_NE(sink_->Joined().find("will send cpu profile every 1s"), std::string::npos);
  EXPECT_NE(sink_->Joined().find("sent cpu profile"), std::string::npos);

  // One CPU profile at a time.
  ASSERT_TRUE(StartCPUProfile().ok());
  Env env;
  // If the profile did start by mistake, this would end it at once with "prof: stopped" and the
  // comparison below would fail.
  env.sleep = [](core::Duration) { return false; };
  EXPECT_EQ(Profile("cpu/1s", env).Text(), "prof: error starting CPU profile: cpu profiling already in use");
  // The refused Profile call must leave the profile started above running, or this stop would have
  // nothing to end.
  EXPECT_TRUE(StopCPUProfile().ok());
}

TEST_F(Prof, HeapProfileShowsALiveAllocationUntilItIsFreed) {
  // The call returns the previous interval, so this shows that sampling was off before the test
  // and leaves it off.
  EXPECT_EQ(SetHeapSampleRate(0), 0);
  std::string bytes = OneProfile("heap/1s", [] { QzAllocKnown(); });
  EXPECT_EQ(SetHeapSampleRate(0), 0) << "the previous interval is put back";
  auto p = testing::ReadProfile(bytes);
  ASSERT_TRUE(p.ok) << p.text;
  EXPECT_EQ(p.sampleTypes,
            (std::vector<std::string>{"alloc_objects/count", "alloc_space/bytes", "inuse_objects/count", "inuse_space/bytes"}));
  EXPECT_NE(p.text.find("PeriodType: space bytes"), std::string::npos);
  EXPECT_NE(p.text.find("Period: 4096"), std::string::npos);
  // Indexes follow the sample types checked above: 1 is the allocated space, 2 the live objects
  // and 3 the live space.
  int64_t inuse = p.Value("QzAllocKnown", 3);
  // Sampling gives an estimate, so the 8 MiB that are live may come out up to 1 MiB lower or
  // higher.
  EXPECT_GE(inuse, 7 * 1024 * 1024) << p.text;
  EXPECT_LE(inuse, 9 * 1024 * 1024);
  EXPECT_GE(p.Value("QzAllocKnown", 2), 120);

  delete g_kept;
  g_kept = nullptr;
  // Sampling is already off here, but frees of blocks sampled earlier must still be taken off the
  // live figures.
  auto after = WriteProfile("heap");
  ASSERT_TRUE(after.ok());
  auto q = testing::ReadProfile(*after);
  ASSERT_TRUE(q.ok);
  EXPECT_LT(q.Value("QzAllocKnown", 3), 256 * 1024) << "the frees were seen";
  EXPECT_GE(q.Value("QzAllocKnown", 1), 7 * 1024 * 1024) << "allocated space stays";
}

TEST_F(Prof, BlockProfileShowsAChanWait) {
  std::string bytes = OneProfile("block/1s", [] { QzWaitOnChan(); });
  auto p = testing::ReadProfile(bytes);
  ASSERT_TRUE(p.ok) << p.text;
  EXPECT_EQ(p.sampleTypes, (std::vector<std::string>{"contentions/count", "delay/nanoseconds"}));
  EXPECT_GE(p.Value("QzWaitOnChan", 0), 1) << p.text;
  // The lower limit is below the sender's 50 ms because its sleep may start before Recv begins to
  // wait.
  EXPECT_GE(p.Value("QzWaitOnChan", 1), 40'000'000) << p.text;
  // A generous upper limit for loaded hosts that still catches a wrong time unit.
  EXPECT_LT(p.Value("QzWaitOnChan", 1), 2'000'000'000);
  // Sampling is off again: a later wait is not recorded.
  auto before = testing::ReadProfile(*WriteProfile("block")).Value("QzWaitOnChan", 0);
  // Recorded waits add up over the life of the process, so the test compares the counts before and
  // after instead of expecting zero.
  QzWaitOnChan();
  EXPECT_EQ(testing::ReadProfile(*WriteProfile("block")).Value("QzWaitOnChan", 0), before);
}

TEST_F(Prof, MutexProfileShowsContendedLocks) {
  std::string bytes = OneProfile("mutex/1s", [] {
    core::Mutex m;
    // On a loaded host the holder may unlock before this thread reaches lock(), and then no
    // contention happens: contend in rounds until some were sampled.
    for (int round = 0; round < 10; ++round) {
      QzContend(m);
      auto now = WriteProfile("mutex");
      // One sampled event counts as 10, so the rounds stop as soon as a single contention has been
      // recorded.
      if (now.ok() && testing::ReadProfile(*now).Value("QzContend", 0) >= 10) break;
    }
  });
  auto p = testing::ReadProfile(bytes);
  ASSERT_TRUE(p.ok) << p.text;
  EXPECT_EQ(p.sampleTypes, (std::vector<std::string>{"contentions/count", "delay/nanoseconds"}));
  EXPECT_GE(p.Value("QzContend", 0), 10) << "each sampled event counts 10\n" << p.text;
  EXPECT_GT(p.Value("QzContend", 1), 0);
  // The call returns the previous fraction, so 0 shows that Profile has restored it.
  EXPECT_EQ(SetMutexProfileFraction(0), 0) << "sampling is off again";
}

TEST_F(Prof, ThreadStacksAndThreadCreation) {
  core::Signal release, parkedUp;
  std::thread parked = core::Spawn("qz-parked", [&] {
    parkedUp.Close();
    release.Wait();
  });
  // Makes sure that the thread is up and on its way to the wait before the stacks are taken.
  parkedUp.Wait();
  QzMakeThread();
  auto p = testing::ReadProfile(OneProfile("goroutine/1s", [] {}));
  // The thread is released and joined before the first ASSERT, because leaving the test with a
  // joinable std::thread would end the process.
  release.Close();
  parked.join();
  ASSERT_TRUE(p.ok) << p.text;
  EXPECT_EQ(p.sampleTypes, (std::vector<std::string>{"goroutine/count"}));
  bool found = false;
  for (const auto& l : p.labels) found = found || l.find("thread:[qz-parked]") != std::string::npos;
  EXPECT_TRUE(found) << p.text;

  auto t = testing::ReadProfile(OneProfile("threadcreate/1s", [] {}));
  ASSERT_TRUE(t.ok) << t.text;
  EXPECT_EQ(t.sampleTypes, (std::vector<std::string>{"threadcreate/count"}));
  EXPECT_GE(t.Value("QzMakeThread", 0), 1) << t.text;
}

// The sleep hook returns true twice and then false, which gives three sleeps and two uploads. The
// first upload fails, yet all three sleeps last 10 s: a failure neither ends the loop nor changes
// the interval.
TEST_F(Prof, AFailedUploadWarnsAndTheNextProfileComesOnTime) {
  std::vector<core::Duration> sleeps;
  int uploads = 0;
  Env env;
  env.upload = [&](const std::string&, const std::string&) -> core::Status {
    if (uploads++ == 0) return core::Error("HTTP Status Code: 500 Internal Server Error [sending 9 bytes]");
    return core::Ok();
  };
  env.sleep = [&](core::Duration d) {
    sleeps.push_back(d);
    return sleeps.size() < 3;
  };
  EXPECT_EQ(Profile("threadcreate/10s", env).Text(), "prof: stopped");
  EXPECT_EQ(sleeps, (std::vector<core::Duration>{10s, 10s, 10s}));
  EXPECT_EQ(uploads, 2);
  std::string log = sink_->Joined();
  EXPECT_NE(log.find("[INFO] pid[" + Pid() + "] will send threadcreate profile every 10s"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] pid[" + Pid() +
                     "] error sending threadcreate profile: HTTP Status Code: 500 Internal Server Error [sending 9 "
                     "bytes]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] pid[" + Pid() + "] sent threadcreate profile"), std::string::npos) << log;

  // The default sleep ends at the stop signal.
  core::Signal stop;
  // The signal is closed beforehand, so the default sleep must return at once instead of waiting
  // for the hour in the specification.
  stop.Close();
  Env quiet;
  quiet.upload = [](const std::string&, const std::string&) { return core::Ok(); };
  quiet.stop = &stop;
  EXPECT_EQ(Profile("goroutine/1h", quiet).Text(), "prof: stopped");
}

// This doesn't use the Prof fixture, so the gzip header is checked even where pprof is not
// installed.
TEST(ProfProto, GzipRoundTripAndEmptyProfile) {
  ProfileBuilder b({{"samples", "count"}}, {"cpu", "nanoseconds"}, 10);
  auto z = b.Gzipped();
  ASSERT_TRUE(z.ok());
  // Must be an ASSERT, since the next two lines index the first two bytes, the gzip magic number.
  ASSERT_GE(z->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
  if (testing::HavePprof()) {
    auto p = testing::ReadProfile(*z);
    EXPECT_TRUE(p.ok) << p.text;
  }
}

}  // namespace
}  // namespace qz::prof
