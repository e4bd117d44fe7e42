// Digester throughput on a generated CQL corpus, side by side with pt-fingerprint (Percona
// Toolkit) on the same corpus file, reported as a ratio of statements per second.
//
// The corpus comes from tools/gen_cql_corpus.py (QZ_DIGEST_BENCH_COUNT statements, default
// 20000). Both sides see every statement whole (no length limit on our side).
//
// The digest and the password mask also run on a mix in which every tenth statement names a
// password (PASSWORD values in their quotings, a password_hash column, a password in a comment),
// and on the plain corpus (whose texts never hold the word): paired old-against-new runs of this
// file compare their times. The hinted mask is the one KeptText applies after the digest.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cql/redact.h"
#include "digest/cstar.h"
#include "digest/digest.h"

namespace {

struct Corpus {
  std::string path;
  std::vector<std::string> statements;
  size_t bytes = 0;
};

Corpus* g_corpus = nullptr;

bool Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Generate(Corpus& c) {
  const char* count = std::getenv("QZ_DIGEST_BENCH_COUNT");
  c.path = (std::filesystem::temp_directory_path() /
            ("qz_digest_corpus_" + std::to_string(getpid()) + ".cql"))
               .string();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::string tool = std::string(QZ_SOURCE_DIR) + "/tools/gen_cql_corpus.py";
    std::string n = count ? count : "20000";
    execlp("python3", "python3", tool.c_str(), "--count", n.c_str(), "--out", c.path.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  std::ifstream in(c.path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == ';') line.pop_back();
    c.bytes += line.size();
    c.statements.push_back(std::move(line));
  }
  return !c.statements.empty();
}

void BM_Digest(benchmark::State& state) {
  qz::digest::SetMaxDigestLength(qz::digest::kMaxDigestLengthCap);
  std::string work;
  size_t out = 0;
  for (auto _ : state) {
    for (const auto& s : g_corpus->statements) {
      work.assign(s);  // the decoder digests a copy of the statement
      auto r = qz::digest::cstar::CustomDigest(work, 0);
      out += r.digest.size();
    }
  }
  benchmark::DoNotOptimize(out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_corpus->statements.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_corpus->bytes));
}

// The same through DigestInto with one result reused for every statement, as a caller that keeps
// a result per thread would digest.
void BM_DigestInto(benchmark::State& state) {
  qz::digest::SetMaxDigestLength(qz::digest::kMaxDigestLengthCap);
  std::string work;
  qz::digest::DigestResult r;
  size_t out = 0;
  for (auto _ : state) {
    for (const auto& s : g_corpus->statements) {
      work.assign(s);
      qz::digest::cstar::CustomDigestInto(work, 0, r);
      out += r.digest.size();
    }
  }
  benchmark::DoNotOptimize(out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_corpus->statements.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_corpus->bytes));
}

// The corpus with every tenth statement replaced by one that names a password.
const std::vector<std::string>& PasswordMix() {
  static const std::vector<std::string> mix = [] {
    static const char* const kForms[] = {
        "ALTER ROLE app_%zu WITH PASSWORD = 'hunter%zu' AND LOGIN = true",
        "CREATE ROLE r%zu WITH PASSWORD \"pw%zu\" AND SUPERUSER = false",
        "SELECT user_id, password_hash FROM ks.users WHERE user_id = %zu AND org = %zu",
        "UPDATE ks.creds SET password = 'x%zu' WHERE k = %zu",
        "SELECT v FROM t WHERE k = %zu /* password='pw%zu' app=web */",
        "ALTER USER u%zu WITH PASSWORD $$pw %zu$$ SUPERUSER",
    };
    std::vector<std::string> out = g_corpus->statements;
    char buf[160];
    for (size_t k = 0; k < out.size(); k += 10) {
      std::snprintf(buf, sizeof buf, kForms[(k / 10) % 6], k, k * 7);
      out[k] = buf;
    }
    return out;
  }();
  return mix;
}

void DigestAll(benchmark::State& state, const std::vector<std::string>& texts) {
  qz::digest::SetMaxDigestLength(qz::digest::kMaxDigestLengthCap);
  std::string work;
  qz::digest::DigestResult r;
  size_t out = 0;
  for (auto _ : state) {
    for (const auto& s : texts) {
      work.assign(s);
      qz::digest::cstar::CustomDigestInto(work, 0, r);
      out += r.digest.size();
    }
  }
  benchmark::DoNotOptimize(out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

// The mask as the decoder applies it to every kept text.
void MaskAll(benchmark::State& state, const std::vector<std::string>& texts) {
  std::string kept;
  size_t out = 0;
  for (auto _ : state) {
    for (const auto& s : texts) {
      qz::cstar::RedactPasswordsInto(s, &kept);
      out += kept.size();
    }
  }
  benchmark::DoNotOptimize(out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

// The mask as KeptText applies it after the digest of the same text: skipped where the digest
// proved that the text holds no PASSWORD value (the hints are taken before the runs).
void MaskAllHinted(benchmark::State& state, const std::vector<std::string>& texts) {
  std::vector<char> hints;
  std::string work;
  qz::digest::DigestResult r;
  for (const auto& s : texts) {
    work.assign(s);
    qz::digest::cstar::CustomDigestInto(work, 0, r);
    hints.push_back(r.no_secrets ? 1 : 0);
  }
  std::string kept;
  size_t out = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < texts.size(); ++k) {
      if (hints[k] != 0) {
        kept.assign(texts[k]);
      } else {
        qz::cstar::RedactPasswordsInto(texts[k], &kept);
      }
      out += kept.size();
    }
  }
  benchmark::DoNotOptimize(out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

// The texts of the mix that name a password, alone: the mask against the digest of each.
const std::vector<std::string>& PasswordTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    const auto& mix = PasswordMix();
    for (size_t k = 0; k < mix.size(); k += 10) out.push_back(mix[k]);
    return out;
  }();
  return texts;
}

void BM_DigestPasswordMix(benchmark::State& state) { DigestAll(state, PasswordMix()); }
void BM_DigestPasswordTexts(benchmark::State& state) { DigestAll(state, PasswordTexts()); }
void BM_MaskPasswordTexts(benchmark::State& state) { MaskAll(state, PasswordTexts()); }
void BM_MaskPasswordMix(benchmark::State& state) { MaskAll(state, PasswordMix()); }
void BM_MaskPlain(benchmark::State& state) { MaskAll(state, g_corpus->statements); }
void BM_MaskPlainHinted(benchmark::State& state) { MaskAllHinted(state, g_corpus->statements); }
void BM_MaskPasswordMixHinted(benchmark::State& state) { MaskAllHinted(state, PasswordMix()); }

void BM_PtFingerprint(benchmark::State& state) {
  for (auto _ : state) {
    if (!Run({"pt-fingerprint", g_corpus->path})) {
      state.SkipWithError("pt-fingerprint is not available (apt-get install percona-toolkit)");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_corpus->statements.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_corpus->bytes));
}

BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DigestInto)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DigestPasswordMix)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DigestPasswordTexts)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_MaskPasswordTexts)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_MaskPasswordMix)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MaskPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MaskPlainHinted)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MaskPasswordMixHinted)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PtFingerprint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Console output plus the ratio of the two rates at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      auto bt = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = {it->second, bt->second};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ours = rates_.find("BM_Digest/min_time:1.000/real_time");
    auto theirs = rates_.find("BM_PtFingerprint/iterations:5/real_time");
    if (ours == rates_.end() || theirs == rates_.end()) {
      std::printf("ratio: not available\n");
      return;
    }
    std::printf("digest: %.0f statements/s, %.1f MB/s\n", ours->second.first,
                ours->second.second / 1e6);
    std::printf("pt-fingerprint: %.0f statements/s, %.1f MB/s\n", theirs->second.first,
                theirs->second.second / 1e6);
    std::printf("ratio digest/pt-fingerprint: %.1fx\n", ours->second.first / theirs->second.first);
    auto reused = rates_.find("BM_DigestInto/min_time:1.000/real_time");
    if (reused != rates_.end()) {
      std::printf("digest into a reused result: %.0f statements/s, ratio %.1fx\n",
                  reused->second.first, reused->second.first / theirs->second.first);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  Corpus corpus;
  if (!Generate(corpus)) {
    std::fprintf(stderr, "cannot generate the corpus with tools/gen_cql_corpus.py\n");
    return 1;
  }
  g_corpus = &corpus;
  std::printf("corpus: %zu statements, %zu bytes (%s)\n", corpus.statements.size(), corpus.bytes,
              corpus.path.c_str());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove(corpus.path);
  return 0;
}
