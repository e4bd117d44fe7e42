/*
 * Collects stacks for the block, mutex and thread-creation profiles, takes a snapshot of every
 * thread's stack by signal, and runs the loop that uploads one profile per interval. The Record
 * hooks add weighted samples to bounded tables, which WriteProfile copies and encodes on request.
 * For thread stacks a collector signals the other threads and waits for their handlers to fill
 * shared slots. Profile switches on the sampling its type needs, then sleeps, writes and uploads
 * until it is stopped or CPU profiling cannot start, and switches the sampling off or back on
 * return.
 */
#include "core/prof/prof.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/kit/gofmt.h"
#include "core/log/log.h"
#include "core/prof/prof_internal.h"
#include "core/prof/prof_tables.h"
#include "core/kit/stackwalk.h"

namespace qz::prof {

namespace {

// contentions, delay (ns)
detail::StackTable<1024, 2> g_block;
detail::StackTable<1024, 2> g_mutex;
// threads made
detail::StackTable<1024, 1> g_threadCreate;

// Zero means not seeded yet. The initial-exec model reaches the variable at a fixed offset from
// the thread pointer, without a call into the dynamic loader.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_rng = 0;

// A xorshift generator without locks, one state per thread. A state of zero would stay zero for
// good, so the seed has its lowest bit forced to 1.
uint64_t NextRandom() {
  if (t_rng == 0) t_rng = (reinterpret_cast<uintptr_t>(&t_rng) ^ static_cast<uint64_t>(hooks::MonoNanos())) | 1;
  t_rng ^= t_rng << 13;
  t_rng ^= t_rng >> 7;
  t_rng ^= t_rng << 17;
  return t_rng;
}

// Walks the stack before taking the lock, so other recording threads wait only for the table
// update.
template <class Table>
void AddTo(Table& t, int64_t count, int64_t delay) {
  uintptr_t pcs[kMaxFrames];
  int n = CurrentStack(pcs, kMaxFrames, 0);
  int64_t v[2] = {count, delay};
  std::lock_guard<std::mutex> g(t.Mutex());
  t.Add(pcs, n, v);
}

template <size_t N, int K>
core::Result<std::string> WriteTable(detail::StackTable<N, K>& t, std::vector<ValueType> types, ValueType period,
                                     int64_t periodValue) {
  struct Row {
    std::vector<uintptr_t> pcs;
    std::vector<int64_t> v;
  };
  std::vector<Row> rows;
  uint64_t overflow;
  {
    std::lock_guard<std::mutex> g(t.Mutex());
    t.ForEach([&](const auto& b) { rows.push_back({std::vector<uintptr_t>(b.pc, b.pc + b.n), std::vector<int64_t>(b.v, b.v + K)}); });
    overflow = t.Overflow();
  }
  ProfileBuilder b(std::move(types), std::move(period), periodValue);
  for (auto& r : rows) b.AddSample(r.pcs.data(), static_cast<int>(r.pcs.size()), std::move(r.v));
  b.SetTimeNanos(detail::WallNanos());
  if (overflow != 0) b.AddComment("stacks dropped (table full): " + std::to_string(overflow));
  return b.Gzipped();
}

// Every thread's stack: each thread answers a signal by walking its own frames into a slot.
constexpr int kMaxThreads = 512;
// The handler fills the plain fields first and stores state last with release order, so a reader
// that sees 2 with acquire order sees them complete.
struct ThreadSlot {
  std::atomic<uint32_t> state;  // 0 free, 2 written
  // The collection that the slot was written for; it tells a late answer to an earlier signal from
  // a current one.
  uint64_t gen;
  int tid;
  int n;
  uintptr_t pc[kMaxFrames];
};
ThreadSlot g_threads[kMaxThreads];
std::atomic<int> g_nextThread{0};
// Counts handlers that finished, with or without a slot, and is what the collector waits on.
std::atomic<int> g_answered{0};
std::atomic<uint64_t> g_gen{0};
std::atomic<bool> g_collecting{false};
constexpr int kStackSignal = SIGURG;  // ignored by default: a stray one does no harm

// Runs on the interrupted thread, which may hold any lock, so it keeps to atomics, a raw system
// call and the frame walk. The system call can change errno, which the interrupted code may be
// about to read.
void OnStackSignal(int, siginfo_t*, void* ctx) {
  int savedErrno = errno;
  if (g_collecting.load(std::memory_order_acquire)) {
    uint64_t gen = g_gen.load(std::memory_order_acquire);
    int i = g_nextThread.fetch_add(1, std::memory_order_relaxed);
    // A thread that finds the slots used up still counts as answered, so the collector does not
    // wait for it until the deadline.
    if (i < kMaxThreads) {
      const auto* uc = static_cast<const ucontext_t*>(ctx);
      ThreadSlot& s = g_threads[i];
      s.tid = static_cast<int>(syscall(SYS_gettid));
      s.pc[0] = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
      s.n = 1 + WalkFrames(static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]),
                           static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]), s.pc + 1, kMaxFrames - 1);
      s.gen = gen;
      s.state.store(2, std::memory_order_release);
    }
    g_answered.fetch_add(1, std::memory_order_release);
  }
  errno = savedErrno;
}

// Gives an empty name when the thread has already ended.
std::string ThreadName(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

namespace hooks {

// Waits of at least the rate are recorded as they are; shorter ones are sampled and scaled. With
// rate 1000 and a wait of 250 ns, one in four is kept, as 4 contentions and 1000 ns, which
// averages out to the real 1 and 250.
void RecordBlock(int64_t ns) {
  int64_t rate = g_blockRate.load(std::memory_order_relaxed);
  if (rate <= 0 || ns <= 0) return;
  int64_t count = 1, delay = ns;
  if (ns < rate) {
    // Sampled with probability ns/rate: weigh it back up.
    if (static_cast<int64_t>(NextRandom() % static_cast<uint64_t>(rate)) >= ns) return;
    count = (rate + ns / 2) / ns;
    delay = rate;
  }
  AddTo(g_block, count, delay);
}

// Keeps one event in fraction and multiplies it back: at 10, a kept wait of 300 ns is stored as 10
// contentions and 3000 ns.
void RecordMutex(int64_t ns) {
  int64_t fraction = g_mutexFraction.load(std::memory_order_relaxed);
  if (fraction <= 0) return;
  if (NextRandom() % static_cast<uint64_t>(fraction) != 0) return;
  AddTo(g_mutex, fraction, ns * fraction);
}

// Not sampled: each call adds one.
void RecordThreadCreate() {
  uintptr_t pcs[kMaxFrames];
  int n = CurrentStack(pcs, kMaxFrames, 0);
  int64_t one = 1;
  std::lock_guard<std::mutex> g(g_threadCreate.Mutex());
  g_threadCreate.Add(pcs, n, &one);
}

}  // namespace hooks

void SetBlockProfileRate(int64_t nanos) { hooks::g_blockRate.store(nanos < 0 ? 0 : nanos); }

int64_t SetMutexProfileFraction(int64_t fraction) { return hooks::g_mutexFraction.exchange(fraction < 0 ? 0 : fraction); }

namespace detail {

// Clears the slots, opens the collection, signals each other thread and gathers the answers. The
// lock is needed because the slots and counters are shared by all callers.
core::Result<std::string> WriteThreadStacks() {
  static std::mutex one;  // one collection at a time
  std::lock_guard<std::mutex> g(one);
  // Tried once per process; a failure is remembered and every later call returns the error.
  static bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(kStackSignal, &sa, nullptr) == 0;
  }();
  if (!installed) return core::Error("cannot install the stack signal handler");

  for (auto& s : g_threads) s.state.store(0, std::memory_order_relaxed);
  g_nextThread.store(0);
  g_answered.store(0);
  uint64_t gen = g_gen.fetch_add(1) + 1;
  // Set last, with release order, so a handler that sees it also sees the cleared slots and the
  // new generation.
  g_collecting.store(true, std::memory_order_release);

  int self = static_cast<int>(syscall(SYS_gettid));
  std::vector<int> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      tids.push_back(std::atoi(e->d_name));
    }
    closedir(d);
  }
  int sent = 0;
  for (int tid : tids) {
    if (tid == self) continue;
    // Fails for a thread that ended after the directory was read; it is not counted, so nobody
    // waits for it.
    if (syscall(SYS_tgkill, getpid(), tid, kStackSignal) == 0) ++sent;
  }
  // A thread that blocks the signal cannot answer, so the wait is bounded and the shortfall goes
  // into a comment of the profile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (g_answered.load(std::memory_order_acquire) < sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_collecting.store(false, std::memory_order_release);
  int answered = g_answered.load();

  struct Row {
    std::vector<uintptr_t> pcs;
    std::string name;
  };
  std::vector<Row> rows;
  uintptr_t mine[kMaxFrames];
  // The calling thread was sent no signal and walks its own stack here.
  int n = CurrentStack(mine, kMaxFrames, 0);
  rows.push_back({std::vector<uintptr_t>(mine, mine + n), ThreadName(self)});
  for (auto& s : g_threads) {
    if (s.state.load(std::memory_order_acquire) != 2 || s.gen != gen) continue;
    rows.push_back({std::vector<uintptr_t>(s.pc, s.pc + s.n), ThreadName(s.tid)});
  }
  ProfileBuilder b({{"goroutine", "count"}}, {"goroutine", "count"}, 1);
  for (auto& r : rows) b.AddSample(r.pcs.data(), static_cast<int>(r.pcs.size()), {1}, {{"thread", r.name}});
  b.SetTimeNanos(WallNanos());
  if (answered < sent) b.AddComment("threads that did not answer: " + std::to_string(sent - answered));
  return b.Gzipped();
}

}  // namespace detail

// "cpu" is an unknown type here, since that profile covers a session between a start and a stop.
core::Result<std::string> WriteProfile(const std::string& type) {
  if (type == "heap") return detail::WriteHeapProfile();
  if (type == "block") {
    return WriteTable(g_block, {{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1);
  }
  if (type == "mutex") {
    return WriteTable(g_mutex, {{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1);
  }
  if (type == "threadcreate") return WriteTable(g_threadCreate, {{"threadcreate", "count"}}, {"threadcreate", "count"}, 1);
  if (type == "goroutine") return detail::WriteThreadStacks();
  return core::Error("unknown profile " + type);
}

namespace {

// Runs its action when the scope ends.
class Undo {
 public:
  Undo() = default;
  ~Undo() {
    if (fn_) fn_();
  }
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }

 private:
  std::function<void()> fn_;
};

}  // namespace

// "heap/30s" splits into type and interval; "cpu/500ms" is refused as too short. The type is
// checked before the loop, and on return undo reverses what was switched on.
core::Error Profile(const std::string& spec, Env env) {
  auto parts = core::SplitAll(spec, "/");
  if (parts.size() != 2) return core::Error(core::Sprintf("prof: option '%s' isn't type/duration", spec));
  auto interval = core::ParseDuration(parts[1]);
  if (!interval.ok()) return core::Error(core::Sprintf("prof: bad duration in option '%s': %v", spec, interval.error()));
  if (*interval < std::chrono::seconds(1)) {
    return core::Error(core::Sprintf("prof: interval in option '%s' must be at least 1s", spec));
  }
  std::string type(parts[0]);
  bool cpu = false;
  bool cpuRunning = false;  // started by this task and not stopped yet
  Undo undo;                // after cpuRunning: its action reads it
  if (type == "cpu") {
    cpu = true;
    undo.Set([&cpuRunning] {
      if (cpuRunning) (void)StopCPUProfile();
    });
  } else if (type == "heap") {
    int64_t prev = SetHeapSampleRate(4096);
    undo.Set([prev] { SetHeapSampleRate(prev); });
  } else if (type == "block") {
    // Waits of 10 ns and more are recorded without sampling.
    SetBlockProfileRate(10);
    undo.Set([] { SetBlockProfileRate(0); });
  } else if (type == "mutex") {
    SetMutexProfileFraction(10);
    undo.Set([] { SetMutexProfileFraction(0); });
  } else if (type != "goroutine" && type != "threadcreate") {
    return core::Error(core::Sprintf("prof: bad profile type in option '%s'", spec));
  }
  log::Printf("will send %s profile every %v", type, *interval);

  auto sleep = env.sleep;
  if (!sleep) {
    core::Signal* stop = env.stop;
    // WaitFor is true once the signal is closed, hence the negation. The pointer is not owned and
    // must outlive the call.
    sleep = [stop](core::Duration d) {
      if (stop != nullptr) return !stop->WaitFor(d);
      std::this_thread::sleep_for(d);
      return true;
    };
  }
  for (;;) {
    if (cpu) {
      auto st = StartCPUProfile();
      if (!st.ok()) return core::Error(core::Sprintf("prof: error starting CPU profile: %v", st.error()));
      cpuRunning = true;
    }
    if (!sleep(*interval)) return core::Error("prof: stopped");
    // Cleared before the stop, which ends the session even if it returns an error; otherwise undo
    // could later stop a session that someone else started.
    cpuRunning = false;
    auto bytes = cpu ? StopCPUProfile() : WriteProfile(type);
    core::Status sent = bytes.ok() ? (env.upload ? env.upload(type, *bytes) : core::Error("no upload"))
                                   : core::Status(bytes.error());
    // A failed profile or upload is only logged, and the loop goes on with the next interval.
    if (!sent.ok()) {
      log::Warnln("error sending", type, "profile:", sent.error());
    } else {
      log::Println("sent", type, "profile");
    }
  }
}

}  // namespace qz::prof
