// The CPU profile: ITIMER_PROF at 100 Hz. The SIGPROF handler takes the interrupted PC and walks
// frame pointers into a preallocated ring, never allocating or locking; a task drains the ring
// into counts and names the addresses when the profile is written.
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/prof/prof.h"
#include "core/prof/prof_internal.h"
#include "core/kit/signal.h"
#include "core/kit/stackwalk.h"
#include "core/kit/task.h"

namespace qz::prof {

namespace {

constexpr int kHz = 100;
// 10,000,000 ns, the CPU time that one sample stands for.
constexpr int64_t kPeriodNanos = 1'000'000'000 / kHz;
// Drained every 50 ms. The timer counts CPU time of the whole process, so eight busy cores give at
// most about 40 samples per drain.
constexpr size_t kRing = 1024;

// The handler claims a slot by moving state from 0 to 1, fills it and sets 2; Drain reads only
// slots at 2 and returns them to 0.
struct Slot {
  std::atomic<uint32_t> state;  // 0 free, 1 being written, 2 full
  uint32_t n;
  uintptr_t pc[kMaxFrames];
};
Slot g_ring[kRing];
std::atomic<uint64_t> g_head{0};
std::atomic<bool> g_on{false};
std::atomic<int> g_inHandler{0};
// Runs on across sessions; each session subtracts the value it found at its start.
std::atomic<uint64_t> g_dropped{0};

void OnSigprof(int, siginfo_t*, void* ctx) {
  int savedErrno = errno;
  // Raised before g_on is read and lowered after the slot is published; StopCPUProfile waits for
  // zero before its last drain.
  g_inHandler.fetch_add(1, std::memory_order_acquire);
  if (g_on.load(std::memory_order_relaxed)) {
    const auto* uc = static_cast<const ucontext_t*>(ctx);
    auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    auto fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
    auto sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    bool stored = false;
    // Each try takes the next ring position, so a slot not yet drained is stepped over. After four
    // such slots the sample is counted as dropped.
    for (int attempt = 0; attempt < 4 && !stored; ++attempt) {
      Slot& s = g_ring[g_head.fetch_add(1, std::memory_order_relaxed) % kRing];
      uint32_t expect = 0;
      if (!s.state.compare_exchange_strong(expect, 1, std::memory_order_acquire)) continue;
      s.pc[0] = pc;
      s.n = 1 + static_cast<uint32_t>(WalkFrames(fp, sp, s.pc + 1, kMaxFrames - 1));
      s.state.store(2, std::memory_order_release);
      stored = true;
    }
    if (!stored) g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
  g_inHandler.fetch_sub(1, std::memory_order_release);
  errno = savedErrno;
}

// The drainer thread holds a plain pointer to this, so it must be joined before the session is
// deleted.
struct Session {
  std::mutex mu;  // guards counts
  std::map<std::vector<uintptr_t>, int64_t> counts;
  core::Signal stop;
  std::thread drainer;
  int64_t startWall = 0;
  int64_t startMono = 0;
  uint64_t droppedAtStart = 0;
};

std::mutex g_stateMu;  // guards g_session
Session* g_session = nullptr;

void Drain(Session& s) {
  std::lock_guard<std::mutex> g(s.mu);
  for (auto& slot : g_ring) {
    if (slot.state.load(std::memory_order_acquire) != 2) continue;
    // Copied before the slot is freed, since a handler may overwrite it at once. Equal stacks
    // share one map entry.
    std::vector<uintptr_t> key(slot.pc, slot.pc + slot.n);
    slot.state.store(0, std::memory_order_release);
    ++s.counts[std::move(key)];
  }
}

// The handler stays installed after profiling ends: the default action of SIGPROF ends the
// process, and a signal may still be pending when the timer is switched off.
bool InstallHandler() {
  static bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnSigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPROF, &sa, nullptr) == 0;
  }();
  return installed;
}

// For 100 Hz both values are 10,000 microseconds. With hz 0 they stay zero, which disarms the
// timer.
bool SetTimer(int hz) {
  itimerval it{};
  if (hz > 0) {
    it.it_interval.tv_usec = 1'000'000 / hz;
    it.it_value = it.it_interval;
  }
  return setitimer(ITIMER_PROF, &it, nullptr) == 0;
}

}  // namespace

bool CPUProfiling() {
  std::lock_guard<std::mutex> g(g_stateMu);
  return g_session != nullptr;
}

core::Status StartCPUProfile() {
  std::lock_guard<std::mutex> g(g_stateMu);
  if (g_session != nullptr) return core::Error("cpu profiling already in use");
  if (!InstallHandler()) return core::Error("cannot install the SIGPROF handler");
  auto* s = new Session();
  s->startWall = detail::WallNanos();
  s->startMono = hooks::MonoNanos();
  s->droppedAtStart = g_dropped.load();
  // Frees whatever an earlier session left, before g_on lets handlers write.
  for (auto& slot : g_ring) slot.state.store(0, std::memory_order_relaxed);
  g_on.store(true, std::memory_order_release);
  if (!SetTimer(kHz)) {
    g_on.store(false);
    delete s;
    return core::Error(std::string("setitimer: ") + std::strerror(errno));
  }
  s->drainer = core::Spawn("prof-cpu", [s] {
    while (!s->stop.WaitFor(std::chrono::milliseconds(50))) Drain(*s);
  });
  g_session = s;
  return core::Ok();
}

core::Result<std::string> StopCPUProfile() {
  Session* s;
  {
    std::lock_guard<std::mutex> g(g_stateMu);
    s = g_session;
    if (s == nullptr) return core::Error("cpu profiling is not running");
    // Taking the session out under the lock makes this caller its only owner; a second stop gets
    // the error.
    g_session = nullptr;
  }
  // The order matters: no new signals, no new writes, running handlers finished, drainer joined.
  // The last Drain then picks up what arrived since the drainer's final pass.
  SetTimer(0);
  g_on.store(false, std::memory_order_release);
  while (g_inHandler.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  s->stop.Close();
  s->drainer.join();
  Drain(*s);
  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, kPeriodNanos);
  for (const auto& [pcs, n] : s->counts) {
    // Seven samples of one stack become 70,000,000 ns of CPU time.
    b.AddSample(pcs.data(), static_cast<int>(pcs.size()), {n, n * kPeriodNanos});
  }
  b.SetTimeNanos(s->startWall);
  b.SetDurationNanos(hooks::MonoNanos() - s->startMono);
  uint64_t dropped = g_dropped.load() - s->droppedAtStart;
  if (dropped != 0) b.AddComment("samples dropped (ring full): " + std::to_string(dropped));
  delete s;
  return b.Gzipped();
}

}  // namespace qz::prof
