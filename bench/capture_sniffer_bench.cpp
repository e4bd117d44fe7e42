// The connection sniffer over a capture file against a bare libpcap loop over the same file,
// and the heap held per open connection.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/capture/sniffer/pcap_builder.h"
#include "capture/sniffer.h"

namespace {

using namespace qz;
using testpcap::Conversation;
using testpcap::Endpoint;

const Endpoint kServer = Endpoint::V4(10, 0, 0, 5, 9042);

Endpoint ClientEp(int i) {
  return Endpoint::V4(10, 1, uint8_t(i / 250), uint8_t(i % 250 + 1), uint16_t(20000 + i % 30000));
}

std::string TempPath(const char* name) { return std::string("/tmp/") + name + "_" + std::to_string(getpid()) + ".pcap"; }

// conns connections, each opened by a handshake, then `pairs` request/response pairs, the
// connections' exchanges interleaved round-robin; closed by FIN when `close` is set.
std::string MakeFile(const char* name, int conns, int pairs, bool close) {
  std::string path = TempPath(name);
  testpcap::PcapWriter w(path);
  std::vector<Conversation> cs;
  cs.reserve(conns);
  for (int i = 0; i < conns; ++i) {
    // The initial sequence numbers differ per connection and per direction.
    cs.emplace_back(ClientEp(i), kServer, 1000u + 7u * i, 500000u + 11u * i);
    w.Write(cs.back().Syn());
    w.Write(cs.back().SynAck());
    w.Write(cs.back().Ack());
  }
  const std::string req(120, 'q'), resp(400, 'r');
  // Pairs form the outer loop, so successive exchanges belong to different connections and the
  // sniffer must switch connection each time. With 100 connections and 2000 pairs, the payload is
  // 200,000 x (120 + 400) = 104,000,000 bytes.
  for (int k = 0; k < pairs; ++k) {
    for (auto& c : cs) {
      w.Write(c.Request(req));
      w.Write(c.Response(resp));
    }
  }
  if (close) {
    for (auto& c : cs) w.Write(c.Fin(true));
  }
  return path;
}

// Consumes every readable byte of each call.
class Consumer : public sniffer::TcpConnectionHandler {
 public:
  // The total is shared by all handlers that get the same pointer and must outlive them.
  explicit Consumer(uint64_t* total) : total_(total) {}
  void OnClear() override {}
  void OnConninfo(const sniffer::MetricAgentData*) override {}
  void OnReset() override {}
  sniffer::DecoderResponse OnRequest(core::WallTime, sniffer::TcpReader* r) override { return Eat(r); }
  sniffer::DecoderResponse OnResponse(core::WallTime, sniffer::TcpReader* r) override { return Eat(r); }

 private:
  // Handles both directions alike. A null reader carries no data and is answered at once.
  // Otherwise the bytes are copied out, so the cost of reading them is part of the measurement,
  // and counted.
  sniffer::DecoderResponse Eat(sniffer::TcpReader* r) {
    if (r == nullptr) return sniffer::DecoderDone;
    uint32_t n = r->RemainingBytes();
    // The buffer only grows and is then reused, so after the largest call a connection needs no
    // further allocation here.
    if (buf_.size() < n) buf_.resize(n);
    (void)r->Read(std::span<uint8_t>(buf_.data(), n));
    *total_ += n;
    r->Clear();
    return sniffer::DecoderDone;
  }
  uint64_t* total_;
  std::vector<uint8_t> buf_;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Adds to the caller's counter without resetting it, so the count runs over all iterations, which
// is what SetItemsProcessed expects.
void BareLoop(const std::string& path, uint64_t* packets) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) return;
  pcap_loop(
      p, 0, [](u_char* u, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<uint64_t*>(u); },
      reinterpret_cast<u_char*>(packets));
  pcap_close(p);
}

void BM_SnifferVsBareLibpcap(benchmark::State& state) {
  static const std::string path = MakeFile("qz_sniffer_bench", 100, 2000, true);
  // Must be the same address and port as kServer, which is the server end of every generated
  // conversation.
  const std::vector<sniffer::TcpAddr> binds{sniffer::TcpAddr{{10, 0, 0, 5}, 9042}};
  double bare = 0, ours = 0;
  uint64_t packets = 0, bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    BareLoop(path, &packets);
    auto t1 = std::chrono::steady_clock::now();
    core::Status st = sniffer::RunFileSniffer(path, binds, [&bytes] { return std::make_unique<Consumer>(&bytes); });
    auto t2 = std::chrono::steady_clock::now();
    if (!st.ok()) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    bare += Seconds(t1 - t0);
    ours += Seconds(t2 - t1);
    // Only the sniffer's share is reported as the iteration's time; the bare loop appears in the
    // counters.
    state.SetIterationTime(Seconds(t2 - t1));
  }
  state.counters["bare_s"] = benchmark::Counter(bare / double(state.iterations()));
  state.counters["sniffer_s"] = benchmark::Counter(ours / double(state.iterations()));
  state.counters["ratio_sniffer_over_bare"] = benchmark::Counter(bare > 0 ? ours / bare : 0);
  // The byte total has grown over all iterations, so it is divided to give the bytes of one pass.
  state.counters["bytes_decoded"] = benchmark::Counter(double(bytes) / double(state.iterations()));
  state.SetItemsProcessed(int64_t(packets));
}
BENCHMARK(BM_SnifferVsBareLibpcap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Heap in use while 8000 connections are open, each with one answered exchange.
void BM_MemoryWith8000OpenConnections(benchmark::State& state) {
  constexpr int kConns = 8000;
  // The file has no FINs, so no connection is closed by its own traffic before the measurement.
  static const std::string path = MakeFile("qz_sniffer_bench_mem", kConns, 1, false);
  const std::vector<sniffer::TcpAddr> binds{sniffer::TcpAddr{{10, 0, 0, 5}, 9042}};
  double perConn = 0;
  for (auto _ : state) {
    uint64_t bytes = 0;
    int made = 0;
    // Heap in use before the run, subtracted later so that only what the run itself holds is
    // counted.
    size_t before = mallinfo2().uordblks, peak = 0;
    // The last connection's last response: every connection is still open.
    auto factory = [&]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
      ++made;
      return std::make_unique<Consumer>(&bytes);
    };
    // A Consumer that samples the heap as a response arrives, before the bytes are consumed. It
    // waits until as many handlers have been made as there are connections and keeps the largest
    // sample.
    class Probe : public Consumer {
     public:
      Probe(uint64_t* b, int* made, size_t* peak) : Consumer(b), made_(made), peak_(peak) {}
      sniffer::DecoderResponse OnResponse(core::WallTime t, sniffer::TcpReader* r) override {
        if (*made_ == kConns && r != nullptr) *peak_ = std::max(*peak_, mallinfo2().uordblks);
        return Consumer::OnResponse(t, r);
      }

     private:
      int* made_;
      size_t* peak_;
    };
    auto probeFactory = [&]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
      // Called only to count the new handler; the Consumer it returns is destroyed at the end of
      // this statement and does not weigh on the heap.
      factory();
      return std::make_unique<Probe>(&bytes, &made, &peak);
    };
    sniffer::FileSnifferOptions o;
    // The limit equals the number of connections in the file, so that all of them can be held at
    // once.
    o.maxConns = kConns;
    core::Status st = sniffer::RunFileSniffer(path, binds, probeFactory, o);
    if (!st.ok()) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    // The sizes are unsigned, so the comparison prevents a wrapped difference. A growth of
    // 80,000,000 bytes over 8000 connections gives 10,000 bytes each.
    perConn = peak > before ? double(peak - before) / kConns : 0;
  }
  state.counters["heap_bytes_per_open_conn"] = benchmark::Counter(perConn);
  state.counters["heap_MiB_8000_conns"] = benchmark::Counter(perConn * kConns / (1 << 20));
}
BENCHMARK(BM_MemoryWith8000OpenConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // These names must match the ones passed to MakeFile, as both sides build the path from name and
  // process id. If a filter skipped a benchmark, its file does not exist and the failed removal is
  // ignored.
  std::remove(TempPath("qz_sniffer_bench").c_str());
  std::remove(TempPath("qz_sniffer_bench_mem").c_str());
  return 0;
}
