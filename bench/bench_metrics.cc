// The cost of a metric update on the hot path: a counter's Inc, a gauge's
// Add and a histogram's Observe, beside a plain relaxed fetch_add (the
// reference) in the same run; alone and with two threads on one metric.
// Scraping (the registry's text) is measured as well.
#include <atomic>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "metrics/metrics.h"
#include "metrics/process.h"

namespace {

namespace metrics = orvenna::metrics;

// Shared by the threads of a run, as the service's metrics are.
std::atomic<uint64_t> plain{0};
metrics::Counter counter;
metrics::Gauge gauge;

std::shared_ptr<metrics::Histogram> MakeHistogram() {
  // Twelve bounds, as a latency histogram in seconds has.
  auto bounds = std::make_shared<const std::vector<double>>(
      metrics::ExponentialBuckets(0.0005, 2.5, 12));
  return std::make_shared<metrics::Histogram>(bounds);
}
std::shared_ptr<metrics::Histogram> histogram = MakeHistogram();

void BM_ReferenceAtomicFetchAdd(benchmark::State& state) {
  for (auto _ : state) plain.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(plain.load());
}
BENCHMARK(BM_ReferenceAtomicFetchAdd)->Threads(1)->Threads(2);

void BM_CounterInc(benchmark::State& state) {
  for (auto _ : state) counter.Inc();
  benchmark::DoNotOptimize(counter.Value());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2);

void BM_GaugeAdd(benchmark::State& state) {
  for (auto _ : state) gauge.Add(1.0);
  benchmark::DoNotOptimize(gauge.Value());
}
BENCHMARK(BM_GaugeAdd)->Threads(1)->Threads(2);

void BM_HistogramObserve(benchmark::State& state) {
  // Values spread over the buckets, so that the search is not always short.
  double value = 0.0001;
  for (auto _ : state) {
    histogram->Observe(value);
    value = value < 10 ? value * 1.7 : 0.0001;
  }
  benchmark::DoNotOptimize(histogram->Read().sum);
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2);

// One scrape of 40 topics: a counter, a gauge and a histogram each.
void BM_RegistryText(benchmark::State& state) {
  metrics::Registry registry;
  auto& messages = registry.AddCounter("orvenna_messages_total", "Messages.", {"topic"});
  auto& lag = registry.AddIntGauge("orvenna_consumer_lag", "Lag.", {"topic"});
  auto& sizes = registry.AddHistogram("orvenna_message_bytes", "Sizes.",
                                      metrics::ExponentialBuckets(64, 4, 8), {"topic"});
  for (int t = 0; t < 40; ++t) {
    std::string topic = "topic-" + std::to_string(t);
    messages.With({topic})->Add(uint64_t(1000 * t));
    lag.With({topic})->Set(t);
    sizes.With({topic})->Observe(512.0 * t);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry.Text();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RegistryText)->Unit(benchmark::kMicrosecond);

// What the process metrics add to each scrape: /proc/self/stat read three
// times, /proc/self/fd listed once, the descriptor limit asked.
void BM_ProcessMetricsText(benchmark::State& state) {
  metrics::Registry registry;
  metrics::AddProcessMetrics(&registry);
  for (auto _ : state) {
    std::string text = registry.Text();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ProcessMetricsText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
