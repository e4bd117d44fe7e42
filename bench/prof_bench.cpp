// The CPU profiler's cost: digester throughput over a fixed generated corpus with the profiler
// sampling at 100 Hz against the same loop without it, in one run. The two are measured in
// alternating slices so that a change in the host's load hits both alike; the counters give
// each side's rate (statements per second of wall time and of the thread's CPU time) and the
// ratios profiled / plain.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/prof/prof.h"
#include "digest/cstar.h"
#include "digest/digest.h"

namespace {

std::vector<std::string>* g_statements = nullptr;

bool LoadCorpus(std::vector<std::string>& out) {
  std::string path = (std::filesystem::temp_directory_path() / ("qz_prof_corpus_" + std::to_string(getpid()))).string();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::string tool = std::string(QZ_SOURCE_DIR) + "/tools/gen_cql_corpus.py";
    execlp("python3", "python3", tool.c_str(), "--count", "5000", "--out", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == ';') line.pop_back();
    out.push_back(std::move(line));
  }
  std::filesystem::remove(path);
  return !out.empty();
}

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Slice {
  double wallRate, cpuRate;
};

// Digests the corpus repeatedly for about `seconds` of wall time.
Slice DigestFor(double seconds, size_t& sink) {
  std::string work;
  size_t n = 0;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = ThreadCpuSeconds();
  double elapsed = 0;
  do {
    for (const auto& s : *g_statements) {
      work.assign(s);
      sink += qz::digest::cstar::CustomDigest(work, 0).digest.size();
    }
    n += g_statements->size();
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (elapsed < seconds);
  return {static_cast<double>(n) / elapsed, static_cast<double>(n) / (ThreadCpuSeconds() - c0)};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_DigestWithCpuProfiler(benchmark::State& state) {
  qz::digest::SetMaxDigestLength(qz::digest::kMaxDigestLengthCap);
  size_t sink = 0;
  std::vector<double> plainWall, profWall, plainCpu, profCpu;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      Slice p = DigestFor(0.4, sink);
      if (!qz::prof::StartCPUProfile().ok()) {
        state.SkipWithError("cannot start the CPU profiler");
        return;
      }
      Slice q = DigestFor(0.4, sink);
      auto bytes = qz::prof::StopCPUProfile();
      if (!bytes.ok() || bytes->empty()) {
        state.SkipWithError("no CPU profile");
        return;
      }
      plainWall.push_back(p.wallRate);
      plainCpu.push_back(p.cpuRate);
      profWall.push_back(q.wallRate);
      profCpu.push_back(q.cpuRate);
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["plain_per_s"] = Median(plainWall);
  state.counters["profiled_per_s"] = Median(profWall);
  state.counters["ratio_wall"] = Median(profWall) / Median(plainWall);
  state.counters["ratio_cpu"] = Median(profCpu) / Median(plainCpu);
}

BENCHMARK(BM_DigestWithCpuProfiler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  if (!LoadCorpus(corpus)) {
    std::fprintf(stderr, "cannot generate the corpus with tools/gen_cql_corpus.py\n");
    return 1;
  }
  g_statements = &corpus;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
