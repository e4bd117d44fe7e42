// Per-query metrics throughput: one producer feeds pre-built query events into a queue of
// 1024, with a tick every 1.3 M events; consumed (a) by a loop that only drains the queue with
// the same receive calls as the metrics task, and (b) by the metrics task itself. Both in one
// run; the counters report both rates and b/a.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/chan.h"
#include "core/log/log.h"
#include "cql/event.h"
#include "metrics/samplemetrics.h"

namespace {

using namespace qz;
using queryagent::EventChan;

constexpr size_t kEvents = 6'500'000;
constexpr size_t kTickEvery = 1'300'000;
constexpr size_t kBatch = 256;

std::vector<query::EventPtr> BuildEvents() {
  std::vector<query::EventPtr> out;
  const char* verbs[] = {"select", "insert", "update", "delete"};
  for (size_t i = 0; i < 20000; ++i) {
    auto e = std::make_shared<cstar::QueryEvent>();
    e->query = 0x9e3779b97f4a7c15ull * (i % 1000 + 1);
    e->action = "query";
    e->db = "keyspace_" + std::to_string(i % 20);
    e->user = "user" + std::to_string(i % 10);
    e->origin = "10.0." + std::to_string(i % 200 / 100) + "." + std::to_string(i % 100) + ":" + std::to_string(40000 + i % 7);
    e->verb = verbs[i % 4];
    e->duration = core::Duration(20000 + static_cast<int64_t>(i % 997) * 1500);
    e->rowCount = i % 5;
    if (i % 10 == 3) e->tags = {{"app", "web" + std::to_string(i % 30)}};
    if (i % 100 == 7) e->errcode = "2200";
    out.push_back(std::move(e));
  }
  return out;
}

// Feeds kEvents events (and a tick every kTickEvery) and closes the queue.
void Produce(const std::vector<query::EventPtr>& events, EventChan& ch, polytick::TickChan& ticks) {
  for (size_t i = 0; i < kEvents; ++i) {
    ch.Send(events[i % events.size()]);
    if ((i + 1) % kTickEvery == 0) (void)ticks.TrySend(std::chrono::system_clock::now());
  }
  ch.Close();
}

// The metrics task's receive pattern with nothing done per event.
void Drain(EventChan& events, polytick::TickChan& ticks, polytick::TickChan& minute, size_t& seen) {
  bool ended = false;
  core::Select sel;
  sel.Recv(events,
           [&](std::optional<query::EventPtr> e) {
             if (e) {
               ++seen;
             } else {
               ended = true;
             }
           })
      .Recv(minute, [](std::optional<polytick::Tick>) {})
      .Recv(ticks, [](std::optional<polytick::Tick>) {});
  std::vector<query::EventPtr> batch;
  batch.reserve(kBatch);
  for (;;) {
    auto st = events.TryRecvBatch(batch, kBatch);
    if (st == core::RecvStatus::kItem) {
      seen += batch.size();
      batch.clear();
      (void)minute.TryRecv();
      (void)ticks.TryRecv();
      continue;
    }
    if (st == core::RecvStatus::kClosed || ended) return;
    sel.Wait();
  }
}

double Rate(size_t n, std::chrono::steady_clock::duration d) {
  return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

void BM_SampleMetrics(benchmark::State& state) {
  log::SetLevel(log::WARN);
  const auto events = BuildEvents();
  double drainRate = 0, metricsRate = 0;
  size_t samples = 0;
  for (auto _ : state) {
    {  // (a) drain only
      EventChan ch(1024);
      polytick::TickChan ticks(1), minute(1);
      size_t seen = 0;
      auto start = std::chrono::steady_clock::now();
      std::thread producer([&] { Produce(events, ch, ticks); });
      Drain(ch, ticks, minute, seen);
      producer.join();
      drainRate = Rate(seen, std::chrono::steady_clock::now() - start);
    }
    {  // (b) the metrics task
      EventChan ch(1024);
      polytick::TickChan ticks(1), minute(1);
      queryagent::SampleChan stats(400);
      std::thread sink([&] {
        while (stats.Recv()) ++samples;
      });
      queryagent::MetricsOptions o;
      o.hostId = 1;
      queryagent::MetricsTask task(o, [](const std::string&) {}, {}, {});
      auto start = std::chrono::steady_clock::now();
      std::thread producer([&] { Produce(events, ch, ticks); });
      task.Run(ch, stats, ticks, minute);
      auto elapsed = std::chrono::steady_clock::now() - start;
      producer.join();
      stats.Close();
      sink.join();
      if (task.QueriesTput() != kEvents) state.SkipWithError("events lost");
      metricsRate = Rate(kEvents, elapsed);
    }
  }
  state.counters["drain_events_per_s"] = drainRate;
  state.counters["metrics_events_per_s"] = metricsRate;
  state.counters["metrics_over_drain"] = metricsRate / drainRate;
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_SampleMetrics)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
