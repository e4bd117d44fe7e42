// Packets per second through the libpcap binding and the in-place decoder, against a bare
// libpcap offline loop with an empty callback over the same generated capture file.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "capture/pcap.h"

namespace {

constexpr int kPackets = 1'000'000;

// Writes in network byte order whatever the host's order: port 9042, which is 0x2352, becomes the
// bytes 23 52.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Ethernet/IPv4/TCP frames of 100 payload bytes on 100 connections, some VLAN tagged.
const std::string& CaptureFile() {
  // The static's initializer runs once, so both benchmarks read the same file and main later
  // removes that same path.
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("qz_capture_decode_bench_" + std::to_string(getpid()) + ".pcap"))
                        .string();
    // No live capture is behind this handle; it only supplies the link type and snapshot length
    // for the file header.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* d = pcap_dump_open(dead, p.c_str());
    if (d == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", p.c_str());
      std::exit(1);
    }
    // Room for the largest frame: 18 bytes of Ethernet header with a VLAN tag, 40 of IPv4 and TCP
    // headers, 100 of payload. Untagged frames use 4 bytes less.
    uint8_t frame[18 + 40 + 100];
    for (int i = 0; i < kPackets; i++) {
      // The connection is i % 100, so connections 0, 10, 20 and so on to 90 are tagged in all
      // their packets and the others in none.
      const bool tagged = i % 10 == 0;
      std::memset(frame, 0, sizeof frame);
      // Skips the two MAC addresses, which stay zero.
      size_t at = 12;
      if (tagged) {
        Put16(frame + at, 0x8100);
        Put16(frame + at + 2, 100);
        at += 4;
      }
      Put16(frame + at, 0x0800);
      uint8_t* ip = frame + at + 2;
      ip[0] = 0x45;
      Put16(ip + 2, 40 + 100);
      ip[8] = 64;
      ip[9] = 6;
      const uint8_t src[4] = {10, 1, uint8_t(i % 100), 3}, dst[4] = {10, 0, 0, 5};
      std::memcpy(ip + 12, src, 4);
      std::memcpy(ip + 16, dst, 4);
      uint8_t* tcp = ip + 20;
      Put16(tcp, uint16_t(40000 + i % 100));
      Put16(tcp + 2, 9042);
      Put32(tcp + 4, uint32_t(i) * 100);
      Put32(tcp + 8, 7);
      // A data offset of five 32-bit words, meaning no TCP options, with the PSH and ACK flags.
      Put16(tcp + 12, (5 << 12) | 0x18);
      for (int k = 0; k < 100; k++) tcp[20 + k] = uint8_t(i + k);
      struct pcap_pkthdr h = {};
      // Packets are 1 ms apart: packet 1500 is stamped 1 s and 500000 us after the start.
      h.ts.tv_sec = 1700000000 + i / 1000;
      h.ts.tv_usec = (i % 1000) * 1000;
      // Here at is the offset of the last EtherType, 12 or 16, so frames are 154 bytes long, or
      // 158 with a tag.
      h.caplen = h.len = uint32_t(at + 2 + 140);
      pcap_dump(reinterpret_cast<u_char*>(d), &h, frame);
    }
    pcap_dump_close(d);
    pcap_close(dead);
    return p;
  }();
  return path;
}

void EmptyHandler(u_char*, const struct pcap_pkthdr*, const u_char*) {}

void BM_BareLibpcapLoop(benchmark::State& state) {
  const std::string& path = CaptureFile();
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (p == nullptr) {
      state.SkipWithError(err);
      return;
    }
    pcap_loop(p, 0, EmptyHandler, nullptr);
    pcap_close(p);
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}

void BM_BindingAndDecoder(benchmark::State& state) {
  const std::string& path = CaptureFile();
  uint64_t bytes = 0;
  for (auto _ : state) {
    qz::pcap::Opened o = qz::pcap::Pcap::OpenOffline(path);
    if (!o.err.ok()) {
      state.SkipWithError(o.err.error().Text().c_str());
      return;
    }
    o.handle->LoopWithCallbackAllocless(0, [&](qz::pkt::TcpPacket& p) {
      bytes += p.Payload.size();
      return false;
    });
    // Without this check, a loop that stopped early would show up as a better packet rate.
    if (o.handle->PktCount() != uint32_t(kPackets)) state.SkipWithError("packets missing");
    o.handle->Close();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kPackets);
}

BENCHMARK(BM_BareLibpcapLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BindingAndDecoder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the runs and, at the end, the ratio of the two loops' packet rates.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Leaves out aggregate rows such as means, which would overwrite the measured time under the
      // same function name.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        perPacket[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> perPacket;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto bare = reporter.perPacket.find("BM_BareLibpcapLoop");
  auto ours = reporter.perPacket.find("BM_BindingAndDecoder");
  if (bare != reporter.perPacket.end() && ours != reporter.perPacket.end() && ours->second > 0) {
    // Both loops handle the same number of packets, so the rate ratio is the inverse of the time
    // ratio: 40 ms bare against 50 ms gives 0.8.
    std::printf("packet rate ratio binding+decoder / bare libpcap loop: %.3f\n", bare->second / ours->second);
  }
  std::filesystem::remove(CaptureFile());
  benchmark::Shutdown();
  return 0;
}
