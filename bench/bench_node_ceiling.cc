// What a real search node takes at all: the same documents as the service's
// (default lines, at-least-once ids) in pre-built bulk bodies of 2 MiB,
// posted straight to the node with 1, 2, 4, 8 and 16 connections at once,
// each try into a fresh index, counted after (refresh, _count) and deleted.
// Reports each try and the best: the ceiling that bench_pipeline's rows
// into the node are a part of.
//
//   ORVENNA_BENCH_ES        the node's URL (http://host:port); required.
//   ORVENNA_BENCH_MESSAGES  documents per try (default 1000000).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "node_ceiling.h"

namespace {

int64_t Documents() {
  const char* n = std::getenv("ORVENNA_BENCH_MESSAGES");
  return n && *n ? std::atoll(n) : 1000000;
}

std::string NodeUrl() {
  const char* url = std::getenv("ORVENNA_BENCH_ES");
  return url && *url ? url : "";
}

const std::vector<std::string>& Bodies() {
  static const std::vector<std::string> bodies = orvenna::bench::CeilingBodies(Documents(), "bench_default_0");
  return bodies;
}

orvenna::bench::CeilingTry best;

void BM_NodeCeiling(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const std::vector<std::string>& bodies = Bodies();
  for (auto _ : state) {
    const std::string index = "bench-ceiling-" + std::to_string(getpid()) + "-" + std::to_string(connections);
    orvenna::bench::CeilingTry t = orvenna::bench::PostToNode(NodeUrl(), index, bodies, connections);
    if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
    state.SetIterationTime(t.seconds);
    state.counters["docs_per_s"] = t.docs_per_s();
    state.counters["refused"] = static_cast<double>(t.refused);
    state.counters["counted"] = static_cast<double>(t.counted);
    if (t.docs_per_s() > best.docs_per_s()) best = t;
  }
}
BENCHMARK(BM_NodeCeiling)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (NodeUrl().empty()) {
    std::fprintf(stderr, "bench_node_ceiling: ORVENNA_BENCH_ES names no node (http://host:port)\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best.connections > 0) {
    std::printf("ceiling: %.0f documents/s with %d connections (%lld documents in %.2f s)\n", best.docs_per_s(),
                best.connections, static_cast<long long>(best.taken), best.seconds);
  }
  return 0;
}
