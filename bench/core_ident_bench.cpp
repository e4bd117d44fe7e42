// Query ids are computed for every query: ours (a reused per-thread digest context) against a
// one-shot OpenSSL digest per call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "core/util/ident.h"

namespace {

const std::string kText = "SELECT * FROM ks.users WHERE id = ? AND name = ? LIMIT ?";

void BM_IDFromString(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(qz::ident::IDFromString(kText));
}
BENCHMARK(BM_IDFromString);

void BM_OneShotEVPDigest(benchmark::State& st) {
  for (auto _ : st) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(kText.data(), kText.size(), d, &n, EVP_md5(), nullptr);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_OneShotEVPDigest);

}  // namespace

BENCHMARK_MAIN();
