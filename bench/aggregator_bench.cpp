// Aggregator delivery against bare socket loops, in one run:
// - packet mode: a 60-point sample with its count point packed into datagrams and sent to
//   loopback UDP, against a bare sendto loop of the same datagrams;
// - stream mode: the same sample as stream packets to a drained Unix socket, against a bare
//   send of the same bytes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/aggregator/client.h"
#include "metrics/aggregator/encoding.h"
#include "metrics/aggregator/sender.h"

namespace {

using namespace qz;
using namespace qz::aggregator;

Sample MakeSample() {
  Sample s;
  s.Host = 1234567;
  s.Timestamp = 1'700'000'000;
  for (int i = 0; i < 60; ++i) {
    s.Add("host.queries.s." + std::to_string(1000000 + i) + ".tput", i * 1.5, SpecimenCount);
  }
  return s;
}

// A UDP socket on loopback that nobody reads (the kernel drops what overflows).
struct UdpSink {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  UdpSink() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~UdpSink() { close(fd); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)); }
};

// The datagrams or stream packets a sample goes out as.
std::vector<std::string> Encoded(const Sample& s, size_t limit) {
  std::vector<Observation> obs = s.GetObservations();
  obs.push_back(Observation{s.Host, CountPointName("qz-cstar-query"), double(s.Points.size()), SpecimenCount,
                            s.Timestamp, 0});
  std::vector<std::string> out;
  std::vector<uint8_t> buf(limit);
  std::span<const Observation> rest(obs);
  while (!rest.empty()) {
    BinPacket p = encodeObservationsBinbuf(rest, buf.data(), limit);
    out.emplace_back(reinterpret_cast<const char*>(buf.data()), p.len);
    rest = rest.subspan(p.count);
  }
  return out;
}

void BM_PacketModeSample(benchmark::State& st) {
  UdpSink sink;
  auto client = NewClient("udp", sink.Address());
  SampleWriter w(*client.value(), kPacketLimit, "qz-cstar-query", nullptr, core::ProcessClock());
  Sample s = MakeSample();
  for (auto _ : st) benchmark::DoNotOptimize(w.Write(s));
  st.SetItemsProcessed(st.iterations());
}

void BM_BareSendtoSample(benchmark::State& st) {
  UdpSink sink;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  auto datagrams = Encoded(MakeSample(), kPacketLimit);
  for (auto _ : st) {
    for (const auto& d : datagrams) {
      benchmark::DoNotOptimize(
          sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sink.addr), sizeof sink.addr));
    }
  }
  close(fd);
  st.SetItemsProcessed(st.iterations());
}

// The reader of the drained socket runs on a CPU of its own, the writer on another, so that
// the reader's wake-ups do not preempt the writer being measured.
int ReaderCpu() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 1 ? static_cast<int>(n - 1) : 0;
}
void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A Unix stream listener whose peer reads and drops everything.
struct DrainedUnix {
  std::string path = "/tmp/qz_aggr_bench_" + std::to_string(getpid()) + ".sock";
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  std::mutex mu;
  std::vector<std::thread> readers;
  std::thread acceptor;
  DrainedUnix() {
    unlink(path.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 8);
    acceptor = std::thread([this] {
      for (;;) {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> g(mu);
        readers.emplace_back([c] {
          PinTo(ReaderCpu());
          char buf[1 << 16];
          while (read(c, buf, sizeof buf) > 0) {
          }
          close(c);
        });
      }
    });
  }
  // Call once every client has closed its connection.
  ~DrainedUnix() {
    shutdown(lfd, SHUT_RDWR);
    acceptor.join();
    close(lfd);
    unlink(path.c_str());
    for (auto& t : readers) t.join();
  }
};

void BM_StreamModeSample(benchmark::State& st) {
  PinTo(0);
  auto sink = std::make_unique<DrainedUnix>();
  {
    auto client = NewClient("unix", sink->path);
    SampleWriter w(*client.value(), kStreamLimit, "qz-cstar-query", nullptr, core::ProcessClock());
    Sample s = MakeSample();
    for (auto _ : st) benchmark::DoNotOptimize(w.Write(s));
    (void)client.value()->Close();
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_BareSendStreamSample(benchmark::State& st) {
  PinTo(0);
  auto sink = std::make_unique<DrainedUnix>();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sink->path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    st.SkipWithError("connect failed");
    return;
  }
  auto packets = Encoded(MakeSample(), kStreamLimit);
  for (auto _ : st) {
    for (const auto& p : packets) benchmark::DoNotOptimize(send(fd, p.data(), p.size(), MSG_NOSIGNAL));
  }
  close(fd);
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_BareSendtoSample)->MinTime(1.0);
BENCHMARK(BM_PacketModeSample)->MinTime(1.0);
BENCHMARK(BM_BareSendStreamSample)->MinTime(1.0);
BENCHMARK(BM_StreamModeSample)->MinTime(1.0);

// Prints the runs and, at the end, the two ratios of sample rates.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) perSample[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }
  double Ratio(const char* bare, const char* ours) {
    auto b = perSample.find(bare);
    auto o = perSample.find(ours);
    if (b == perSample.end() || o == perSample.end() || o->second <= 0) return 0;
    return b->second / o->second;
  }
  std::map<std::string, double> perSample;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("sample rate ratio packet mode / bare sendto: %.3f (needs >= 0.6)\n",
              reporter.Ratio("BM_BareSendtoSample", "BM_PacketModeSample"));
  std::printf("sample rate ratio stream mode / bare send: %.3f (needs >= 0.5)\n",
              reporter.Ratio("BM_BareSendStreamSample", "BM_StreamModeSample"));
  benchmark::Shutdown();
  return 0;
}
