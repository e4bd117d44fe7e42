// Cost of the sample filter chain on the sampling task's road: a pre-filled queue of 1M query
// events (7,500 query ids, 100-byte texts) under a fixed clock, every id already seen in this
// second, so nothing is sampled. Three runs, reported as ratios to the bare drain:
//   drain        the batch receive and a touch of each event
//   chain        the drain plus the default chain (the clock read once per batch, as the task does)
//   chain+audit  the same with an audit pattern that no text matches (one regex search per event)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "cql/event.h"
#include "metrics/filter/audit/audit.h"
#include "metrics/sampling.h"

namespace {

using qz::query::EventPtr;

constexpr size_t kEvents = 1'000'000;
constexpr uint64_t kIds = 7'500;
constexpr size_t kBatch = 128;

// 1M events of 7,500 query ids, each event its own record with its own text.
std::vector<EventPtr>& Pool() {
  static std::vector<EventPtr> pool = [] {
    std::vector<EventPtr> p;
    p.reserve(kEvents);
    for (size_t n = 0; n < kEvents; ++n) {
      uint64_t i = n % kIds;
      auto e = std::make_shared<qz::cstar::QueryEvent>();
      e->query = 0x9e3779b97f4a7c15ULL * (i + 1);
      e->action = "query";
      e->db = "ks";
      e->user = "app";
      e->origin = "10.0.0.7:40312";
      e->text = "SELECT id, name, email, created FROM ks.accounts WHERE id = " + std::to_string(100000 + n);
      e->text.resize(100, ' ');
      e->text.back() = ';';
      e->digest = "select id, name, email, created from ks.accounts where id = ?";
      e->duration = std::chrono::microseconds(700);
      p.push_back(std::move(e));
    }
    return p;
  }();
  return pool;
}

void Fill(qz::core::Chan<EventPtr>& ch) {
  for (const auto& e : Pool()) ch.TrySend(e);
}

// Drains the queue, handing every event to `f` with the batch's time (the clock is read once
// per batch, as the sampling task does).
template <class F>
void Drain(qz::core::Chan<EventPtr>& ch, bool clock, F&& f) {
  std::vector<EventPtr> batch;
  batch.reserve(kBatch);
  qz::core::WallTime now{};
  while (ch.TryRecvBatch(batch, kBatch) == qz::core::RecvStatus::kItem) {
    if (clock) now = qz::core::ProcessClock().Now();
    for (const auto& e : batch) f(now, *e);
    batch.clear();
  }
}

qz::filter::FilterChain WarmChain(bool withAudit) {
  qz::queryagent::SamplingSettings s;
  if (withAudit) s.SampleFilters = {qz::filter::audit::New(R"(credit_card|ssn\s*=)").value()};
  auto chain = qz::queryagent::BuildChain(s).value();
  auto now = qz::core::ProcessClock().Now();
  for (uint64_t i = 0; i < kIds; ++i) chain.Check(now, *Pool()[i]);  // every id seen in this second
  return chain;
}

void Run(benchmark::State& state, int mode) {
  qz::core::Chan<EventPtr> ch(kEvents);
  qz::filter::FilterChain chain = WarmChain(mode == 2);
  uint64_t touched = 0, sampled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(ch);
    state.ResumeTiming();
    if (mode == 0) {
      Drain(ch, false, [&](qz::core::WallTime, const qz::query::QueryEvent& e) { touched += e.QueryID(); });
    } else {
      Drain(ch, true, [&](qz::core::WallTime now, const qz::query::QueryEvent& e) {
        qz::filter::Result r = chain.Check(now, e);
        sampled += r.Sample();
      });
    }
  }
  benchmark::DoNotOptimize(touched);
  if (sampled != 0) state.SkipWithError("an event was sampled");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}

void BM_Drain(benchmark::State& state) { Run(state, 0); }
void BM_DrainChain(benchmark::State& state) { Run(state, 1); }
void BM_DrainChainAudit(benchmark::State& state) { Run(state, 2); }

BENCHMARK(BM_Drain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DrainChain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DrainChainAudit)->Unit(benchmark::kMillisecond)->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double a = rates_["BM_Drain"], b = rates_["BM_DrainChain"], c = rates_["BM_DrainChainAudit"];
    if (a <= 0 || b <= 0 || c <= 0) {
      std::printf("ratios: not available\n");
      return;
    }
    std::printf("drain: %.2f M events/s; drain+chain: %.2f M events/s; drain+chain+audit: %.2f M events/s\n",
                a / 1e6, b / 1e6, c / 1e6);
    std::printf("time per event, (b)/(a): %.2fx (at most 5x wanted)\n", a / b);
    std::printf("time per event, (c)/(a): %.2fx\n", a / c);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // A fixed clock: every event of a run falls in the same second.
  qz::core::SetProcessClock(std::make_shared<qz::core::FakeClock>());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
