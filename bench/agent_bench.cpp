// The whole agent against a bare libpcap loop, in one run: a generated capture of 100
// connections x 2000 QUERY/RESULT pairs and one of a single pair, the binary run over both with
// its live peers (fake API over TLS, the stand-in aggregator, the metrics agent's peer).
//
//   ratio = (T_big - T_tiny) / T_bare, where T_tiny takes out the run's fixed costs (start-up,
//   the one-second drain wait, shutdown); cpu_s and rss_mb are the big run's rusage; queries is
//   the sum of host.totals.queries.tput the aggregator received for the big run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, so polling
// callers see a missing file and an empty one alike.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a wait learned about one child: status is its exit code, or 128 plus the signal number if a
// signal ended it, and ru is its own resource use. Callers take only 0 as success.
struct Proc {
  pid_t pid = -1;
  int status = -1;
  rusage ru{};
};

// Starts argv[0] with stdout and stderr sent to the two files, which are emptied first. argv[0]
// must be a path, since posix_spawn does not search PATH, and env replaces the whole environment
// instead of adding to it. The opened descriptors are close-on-exec; their copies at 1 and 2 are
// not, so the child keeps just those.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
            const std::string& err) {
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o, 1);
  posix_spawn_file_actions_adddup2(&fa, e, 2);
  // posix_spawn wants writable, null-terminated arrays of char*. The pointers lead into these
  // copies, so the copies must not change until the call returns.
  std::vector<std::string> a = argv, v = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : v) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(o);
  close(e);
  return pid;
}

Proc WaitFor(pid_t pid) {
  Proc p;
  p.pid = pid;
  int st = 0;
  // wait4 fills in the usage of this one child, where getrusage for children would add up all that
  // were reaped. A child ended by SIGKILL gives 128 + 9 = 137.
  if (wait4(pid, &st, 0, &p.ru) == pid) p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return p;
}

// Polls the file every 10 ms, up to 1000 times, so it gives up with an empty string after about
// ten seconds. Waiting for the newline keeps a half-written line from being taken as a port
// announcement.
std::string FirstLine(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::string s = Slurp(path);
    size_t nl = s.find('\n');
    if (nl != std::string::npos) return s.substr(0, nl);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double CpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// Sum of a metric's values in the aggregator's output from byte `from` on.
double SumOf(const std::string& out, size_t from, const std::string& name) {
  // substr throws if the start lies past the end, so the offset is clamped to the size.
  std::istringstream in(out.substr(std::min(from, out.size())));
  std::string line;
  double s = 0;
  // The trailing space stops a longer metric name with the same beginning from matching. A line
  // "obs host.totals.queries.tput 12.5" adds 12.5.
  const std::string prefix = "obs " + name + " ";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) s += std::strtod(line.c_str() + prefix.size(), nullptr);
  }
  return s;
}

void PcapCallback(u_char* user, const pcap_pkthdr* h, const u_char*) {
  *reinterpret_cast<uint64_t*>(user) += h->caplen;
}

// Times opening, reading and closing together, as the agent's run also includes them. The count of
// -1 makes pcap_loop read to the end of the file.
double BareLoop(const std::string& file) {
  char err[PCAP_ERRBUF_SIZE];
  auto start = Clock::now();
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  if (!p) return -1;
  uint64_t bytes = 0;
  pcap_loop(p, -1, PcapCallback, reinterpret_cast<u_char*>(&bytes));
  pcap_close(p);
  benchmark::DoNotOptimize(bytes);
  return Seconds(Clock::now() - start);
}

const std::string kPython = "/usr/bin/python3";

// Owns the temporary directory, the captures and the peer processes for the whole benchmark. The
// constructor's order matters: certificates must exist before the fake API is started with them,
// and each peer's port is read from its first output line before an agent can be pointed at it.
class Setup {
 public:
  Setup() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char t[] = "/tmp/qz_agent_bench_XXXXXX";
    dir = mkdtemp(t);
    const std::string src = QZ_SOURCE_DIR;
    const std::string gen = src + "/tools/cql/gen_bench_capture.py";
    big = dir + "/big.pcap";
    tiny = dir + "/tiny.pcap";
    ok = WaitFor(Spawn({kPython, gen, "--out", big, "--connections", "100", "--pairs", "2000"}, Env(), dir + "/g1",
                       dir + "/g2"))
                 .status == 0 &&
         WaitFor(Spawn({kPython, gen, "--out", tiny, "--connections", "1", "--pairs", "1"}, Env(), dir + "/g3",
                       dir + "/g4"))
                 .status == 0;
    const std::string api = src + "/tools/api/fake_api.py";
    std::filesystem::create_directories(dir + "/certs");
    ok = ok && WaitFor(Spawn({kPython, api, "--make-certs", dir + "/certs"}, Env(), dir + "/c1", dir + "/c2")).status == 0;
    peers.push_back(Spawn({kPython, api, "--cert", dir + "/certs/leaf.pem", "--key", dir + "/certs/leaf.key"}, Env(),
                          dir + "/api.out", dir + "/api.err"));
    std::string line = FirstLine(dir + "/api.out");
    size_t at = line.find("\"port\": ");
    // The 8 skips the text "port": with its quotes and the space after it. Port 0 stands for an
    // announcement that never came or could not be parsed, and clears ok below.
    apiPort = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 8);
    aggrOut = dir + "/aggr.out";
    peers.push_back(Spawn({kPython, src + "/tools/aggr_listen.py", "udp", "--binary"}, Env(), aggrOut, dir + "/aggr.err"));
    line = FirstLine(aggrOut);
    aggrPort = line.rfind("port ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
#ifdef QZ_GOBPEER
    std::filesystem::create_directories(dir + "/run/qz-cstar-metrics_42");
    peers.push_back(Spawn({QZ_GOBPEER, "listen", "-path", dir + "/run/qz-cstar-metrics_42/ipc"}, Env(),
                          dir + "/metrics.out", dir + "/metrics.err"));
    (void)FirstLine(dir + "/metrics.out");
#endif
    ok = ok && apiPort != 0 && aggrPort != 0;
  }
  ~Setup() {
    for (pid_t p : peers) {
      // A failed spawn is stored as -1, and kill(-1, ...) would signal every process the user may
      // signal, so only positive pids are used.
      if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The full environment of each child. SSL_CERT_FILE names the generated CA, through which the
  // fake API's certificate can be verified.
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + dir + "/certs/ca.pem"};
  }

  struct RunResult {
    double seconds = 0;
    Proc proc;
  };
  // Runs the agent to its end and blocks meanwhile. The output files are emptied at each start, so
  // agent.err holds the latest run only.
  RunResult RunAgent(const std::string& file, int numProcs) {
    std::vector<std::string> argv = {QZ_AGENT_BINARY,
                                     "--host-id=42",
                                     "--api-token=bench-token",
                                     "--api-uri=https://127.0.0.1:" + std::to_string(apiPort) + "/api",
                                     "--aggr-uri=127.0.0.1:" + std::to_string(aggrPort),
                                     "--run-dir=" + dir + "/run",
                                     "--lock-dir=" + dir + "/lock",
                                     "--log-type=stderr",
                                     "--binding=127.0.0.1:9042",
                                     "--dump-file=" + file,
                                     "--num-procs=" + std::to_string(numProcs)};
    auto start = Clock::now();
    RunResult r;
    r.proc = WaitFor(Spawn(argv, Env(), dir + "/agent.out", dir + "/agent.err"));
    r.seconds = Seconds(Clock::now() - start);
    return r;
  }

  std::string dir, big, tiny, aggrOut;
  int apiPort = 0, aggrPort = 0;
  bool ok = false;
  std::vector<pid_t> peers;
};

// Built on first use and kept until exit, so the cases with 1 and 4 processes share the captures
// and peers.
Setup& Shared() {
  static Setup s;
  return s;
}

void BM_WholeAgent(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) {
    state.SkipWithError("could not generate the captures or start the peers");
    return;
  }
  const int numProcs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The page cache is warm for all; each time is the best of a few runs, as other work on
    // the machine only ever makes a run slower.
    (void)BareLoop(s.big);
    double bare = 1e9;
    for (int i = 0; i < 5; ++i) bare = std::min(bare, BareLoop(s.big));
    Setup::RunResult tiny, big;
    tiny.seconds = big.seconds = 1e9;
    double queries = 0;
    bool failed = false;
    for (int i = 0; i < 2; ++i) {
      auto r = s.RunAgent(s.tiny, numProcs);
      failed |= r.proc.status != 0;
      // The whole result is kept, not just the time, so that the CPU figures come from the same
      // run as the best time.
      if (r.seconds < tiny.seconds) tiny = r;
    }
    for (int i = 0; i < 3 && !failed; ++i) {
      // The aggregator's output keeps growing across runs. Its size before this run marks where
      // the run's own lines begin.
      size_t from = Slurp(s.aggrOut).size();
      auto r = s.RunAgent(s.big, numProcs);
      failed |= r.proc.status != 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the listener prints what it got
      double q = SumOf(Slurp(s.aggrOut), from, "host.totals.queries.tput");
      if (r.seconds < big.seconds) {
        big = r;
        queries = q;
      }
    }
    if (failed) {
      state.SkipWithError(("agent run failed: " + Slurp(s.dir + "/agent.err")).c_str());
      return;
    }
    state.SetIterationTime(big.seconds);
    state.counters["bare_s"] = bare;
    state.counters["tiny_s"] = tiny.seconds;
    state.counters["big_s"] = big.seconds;
    // With a big run of 3.2 s, a tiny one of 1.2 s and a bare loop of 0.5 s, the ratio is (3.2 -
    // 1.2) / 0.5 = 4.
    state.counters["ratio"] = (big.seconds - tiny.seconds) / bare;
    state.counters["cpu_s"] = CpuSeconds(big.proc.ru);
    state.counters["cpu_ratio"] = (CpuSeconds(big.proc.ru) - CpuSeconds(tiny.proc.ru)) / bare;
    // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
    state.counters["rss_mb"] = big.proc.ru.ru_maxrss / 1024.0;
    state.counters["queries"] = queries;
  }
}
// One iteration is enough because the body repeats its runs and picks the best. Manual time
// reports just the chosen big run, not the tiny runs, bare loops and sleeps around it.
BENCHMARK(BM_WholeAgent)->ArgName("num_procs")->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
