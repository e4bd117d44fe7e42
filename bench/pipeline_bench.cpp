// The capture-to-events path against a bare libpcap loop over the same generated file, per file:
// QUERY traffic with bodies uncompressed, LZ4 or Snappy, then an LZ4 file of EXECUTEs of
// prepared statements. Timed: the file sniffer and the CQL decoder on the capture thread (with
// two CPUs or more, libpcap's read loop and filter run on the sniffer's reader thread, which
// hands the records over in batches), a consumer thread draining the 1024-slot event queue 128
// events at a time and finishing the QUERY digests and EXECUTE texts as the fan-out does. Also
// timed, once per file, when installed: tshark -Y cql.opcode==7.
//
// The files come from tools/gen_cql_pcap (QZ_PIPELINE_CONNS x QZ_PIPELINE_PAIRS, default
// 100 x 2000). Reported per file: the ratio to the bare loop (best of the runs of each), events
// per second, the capture thread's allocations per event while events 50% to 90% of the file
// are decoded (every malloc of that thread is counted), and the peak RSS of a process that runs
// the pipeline once. QZ_PIPELINE_NO_TSHARK=1 skips tshark. Diagnostics: QZ_PIPELINE_INLINE=1
// drains the queue only after the file (no second thread: the cost of the hand-off is the
// difference); QZ_PIPELINE_DIGEST_ON_CAPTURE=1 digests every QUERY on the capture thread, as a
// reader that does not finish digests gets them; QZ_PIPELINE_TRACE_ALLOCS=N prints the stacks of the first N steady-state
// allocations of the capture thread. For a one-core run (the file is then read on the capture
// thread itself):
//   taskset -c 0 pipeline_bench
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture/sniffer.h"
#include "cql/connection.h"
#include "cql/digesting.h"
#include "cql/event.h"
#include "cql/settings.h"
#include "digest/digest.h"

// ---- Counting every allocation of one thread (the capture thread).
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

namespace {
std::atomic<uint64_t> g_captureAllocs{0};
__thread bool t_counted __attribute__((tls_model("initial-exec"))) = false;
// Stacks of allocations still to print (QZ_PIPELINE_TRACE_ALLOCS), from the steady window on.
std::atomic<int> g_trace{0};
__thread bool t_inTrace __attribute__((tls_model("initial-exec"))) = false;
inline void Count() {
  if (!t_counted) return;
  g_captureAllocs.fetch_add(1, std::memory_order_relaxed);
  if (g_trace.load(std::memory_order_relaxed) > 0 && !t_inTrace) {
    t_inTrace = true;
    g_trace.fetch_sub(1);
    void* bt[24];
    const int n = backtrace(bt, 24);
    if (write(2, "-- allocation\n", 14) > 0) backtrace_symbols_fd(bt, n, 2);
    t_inTrace = false;
  }
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  Count();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t al, size_t n) {
  Count();
  return __libc_memalign(al, n);
}
void* memalign(size_t al, size_t n) {
  Count();
  return __libc_memalign(al, n);
}
int posix_memalign(void** out, size_t al, size_t n) {
  Count();
  void* p = __libc_memalign(al, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

using namespace qz;
using Clock = std::chrono::steady_clock;

// Body compressions of the QUERY files, then an LZ4 file of EXECUTEs of prepared statements.
const char* kModes[] = {"none", "lz4", "snappy", "lz4-prepared"};

bool IsPrepared(const std::string& mode) { return mode.ends_with("-prepared"); }

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}
int Conns() { return EnvInt("QZ_PIPELINE_CONNS", 100); }
int Pairs() { return EnvInt("QZ_PIPELINE_PAIRS", 2000); }
// Events of a file: the USE of each connection, its PREPAREs and its pairs.
uint64_t ExpectedEvents(const std::string& mode) {
  return uint64_t(Conns()) * uint64_t(Pairs() + 1 + (IsPrepared(mode) ? 4 : 0));
}

std::string FilePath(const std::string& mode) {
  return (std::filesystem::temp_directory_path() /
          ("qz_pipeline_" + mode + "_" + std::to_string(getpid()) + ".pcap"))
      .string();
}

int RunCommand(const std::vector<std::string>& argv, bool quiet) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (quiet) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

#ifndef QZ_GEN_CQL_PCAP
#define QZ_GEN_CQL_PCAP "qz_gen_cql_pcap"  // built only with liblz4 and libsnappy
#endif

const std::string& File(const std::string& mode) {
  static std::map<std::string, std::string> files;
  auto it = files.find(mode);
  if (it != files.end()) return it->second;
  const std::string path = FilePath(mode);
  std::vector<std::string> cmd{QZ_GEN_CQL_PCAP, "--out", path, "--compression", mode.substr(0, mode.find('-')),
                               "--conns", std::to_string(Conns()), "--pairs", std::to_string(Pairs())};
  if (IsPrepared(mode)) cmd.push_back("--prepared");
  if (RunCommand(cmd, false) != 0) {
    std::fprintf(stderr, "generating %s failed\n", path.c_str());
    std::exit(1);
  }
  return files[mode] = path;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double BareLoop(const std::string& path, uint64_t* packets) {
  char err[PCAP_ERRBUF_SIZE];
  const auto t0 = Clock::now();
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) return -1;
  *packets = 0;
  pcap_loop(
      p, 0, [](u_char* u, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<uint64_t*>(u); },
      reinterpret_cast<u_char*>(packets));
  pcap_close(p);
  return Seconds(Clock::now() - t0);
}

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double ProcessCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

long ThreadSleeps() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

struct PipelineRun {
  double seconds = 0;
  uint64_t events = 0;
  uint64_t steadyAllocs = 0;  // capture-thread allocations while events 50%..90% were decoded
  uint64_t steadyEvents = 0;
  uint64_t wakeups = 0;  // of the consumer by the event queue
  // CPU seconds of the capture thread, the consumer, and the rest of the process (the file
  // reader) over the run: which one bounds the wall time.
  double captureCpu = 0, consumerCpu = 0, otherCpu = 0;
  long captureSleeps = 0;  // voluntary context switches of the capture thread
  bool ok = false;
};

// Sniffer + decoder + digester on this thread, a consumer draining the queue in gathered
// batches as the fan-out does.
PipelineRun Pipeline(const std::string& path, const std::string& mode) {
  PipelineRun out;
  cstar::SetKeepQueryText(true);
  cstar::SetQueryDigestFlags(0);
  cstar::SetDeferQueryDigest(std::getenv("QZ_PIPELINE_DIGEST_ON_CAPTURE") == nullptr);
  digest::SetMaxDigestLength(2048);
  const uint64_t expected = ExpectedEvents(mode);
  const bool inlineRun = std::getenv("QZ_PIPELINE_INLINE") != nullptr;
  auto queue = std::make_shared<cstar::EventQueue>(inlineRun ? expected : 1024);
  const uint64_t from = expected / 2, to = expected * 9 / 10;
  std::atomic<uint64_t> allocsFrom{0}, allocsTo{0};
  uint64_t checksum = 0;
  auto consume = [&] {
    if (!inlineRun) pthread_setname_np(pthread_self(), "consumer");
    const double cpu0 = ThreadCpu();
    std::vector<query::EventPtr> batch;
    batch.reserve(128);
    uint64_t n = 0;
    for (;;) {
      batch.clear();
      if (queue->RecvBatchGather(batch, 128, std::chrono::microseconds(200)) == core::RecvStatus::kClosed) break;
      cstar::FinishDigests(batch);
      for (const auto& e : batch) {
        checksum += e->QueryID() + e->Text().size() + e->Digest().size() + e->AffectedRows();
        ++n;
        if (n == from) {
          allocsFrom = g_captureAllocs.load();
          g_trace = EnvInt("QZ_PIPELINE_TRACE_ALLOCS", 0);
        }
        if (n == to) allocsTo = g_captureAllocs.load();
      }
    }
    out.events = n;
    out.consumerCpu = ThreadCpu() - cpu0;
  };
  std::thread consumer;
  if (!inlineRun) consumer = std::thread(consume);
  const std::vector<sniffer::TcpAddr> binds{sniffer::TcpAddr{{10, 0, 0, 5}, 9042}};
  sniffer::FileSnifferOptions o;
  o.maxConns = 8000;
  t_counted = true;
  const double processCpu0 = ProcessCpu(), captureCpu0 = ThreadCpu();
  const long sleeps0 = ThreadSleeps();
  const auto t0 = Clock::now();
  const core::Status st =
      sniffer::RunFileSniffer(path, binds, [queue] { return std::make_unique<cstar::CassaConnectionState>(queue); }, o);
  out.captureCpu = ThreadCpu() - captureCpu0;
  out.captureSleeps = ThreadSleeps() - sleeps0;
  queue->Close();
  if (inlineRun) {
    consume();
  } else {
    consumer.join();
  }
  out.seconds = Seconds(Clock::now() - t0);
  out.otherCpu = ProcessCpu() - processCpu0 - out.captureCpu - out.consumerCpu;
  if (inlineRun) out.captureCpu += out.consumerCpu, out.consumerCpu = 0;
  t_counted = false;
  benchmark::DoNotOptimize(checksum);
  out.ok = st.ok() && out.events == expected;
  if (!st.ok()) std::fprintf(stderr, "sniffer: %s\n", st.error().Text().c_str());
  if (out.events != expected) {
    std::fprintf(stderr, "events: %llu, expected %llu\n", static_cast<unsigned long long>(out.events),
                 static_cast<unsigned long long>(expected));
  }
  out.wakeups = queue->Wakeups();
  out.steadyAllocs = allocsTo - allocsFrom;
  out.steadyEvents = to - from;
  return out;
}

// Peak RSS in KiB of a fresh process that runs the pipeline once over the file.
long PeakRssKiB(const std::string& path, const std::string& mode) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execl("/proc/self/exe", "pipeline_bench", "--rss-run", path.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

// Seconds of tshark -Y cql.opcode==7 over the file; negative when tshark is missing or fails.
double Tshark(const std::string& path) {
  if (const char* v = std::getenv("QZ_PIPELINE_NO_TSHARK"); v && std::string(v) == "1") return -1;
  if (RunCommand({"tshark", "-v"}, true) != 0) return -1;
  const auto t0 = Clock::now();
  const int rc = RunCommand({"tshark", "-n", "-r", path, "-Y", "cql.opcode==7"}, true);
  if (rc != 0) return -1;
  return Seconds(Clock::now() - t0);
}

void BM_Pipeline(benchmark::State& state) {
  const std::string mode = kModes[state.range(0)];
  const std::string& path = File(mode);
  state.SetLabel(mode);
  double bestBare = 1e9, bestOurs = 1e9, captureCpu = 0, consumerCpu = 0, otherCpu = 0;
  long captureSleeps = 0;
  uint64_t packets = 0, events = 0, allocs = 0, allocEvents = 0, wakeups = 0;
  for (auto _ : state) {
    const double bare = BareLoop(path, &packets);
    const PipelineRun run = Pipeline(path, mode);
    if (bare < 0 || !run.ok) {
      state.SkipWithError("run failed");
      return;
    }
    bestBare = std::min(bestBare, bare);
    if (run.seconds < bestOurs) {
      captureCpu = run.captureCpu, consumerCpu = run.consumerCpu, otherCpu = run.otherCpu;
      captureSleeps = run.captureSleeps;
    }
    bestOurs = std::min(bestOurs, run.seconds);
    events = run.events;
    wakeups = run.wakeups;
    allocs += run.steadyAllocs;
    allocEvents += run.steadyEvents;
    state.SetIterationTime(run.seconds);
  }
  state.counters["packets"] = double(packets);
  state.counters["events"] = double(events);
  state.counters["bare_ms"] = bestBare * 1e3;
  state.counters["pipeline_ms"] = bestOurs * 1e3;
  state.counters["ratio_over_bare"] = bestOurs / bestBare;
  state.counters["events_per_s"] = double(events) / bestOurs;
  state.counters["capture_cpu_ms"] = captureCpu * 1e3;
  state.counters["consumer_cpu_ms"] = consumerCpu * 1e3;
  state.counters["reader_cpu_ms"] = otherCpu * 1e3;
  state.counters["capture_sleeps"] = double(captureSleeps);
  state.counters["wakeups_per_1k_events"] = events ? 1000.0 * double(wakeups) / double(events) : 0;
  state.counters["steady_allocs_per_event"] = allocEvents ? double(allocs) / double(allocEvents) : -1;
  state.counters["peak_rss_MiB"] = double(PeakRssKiB(path, mode)) / 1024.0;
  const double ts = Tshark(path);
  if (ts > 0) {
    state.counters["tshark_ms"] = ts * 1e3;
    state.counters["tshark_over_pipeline"] = ts / bestOurs;
  }
}
BENCHMARK(BM_Pipeline)
    ->ArgName("file")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder before any allocation is traced
  if (argc == 4 && std::string(argv[1]) == "--rss-run") return Pipeline(argv[2], argv[3]).ok ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* m : kModes) std::filesystem::remove(FilePath(m));
  return 0;
}
