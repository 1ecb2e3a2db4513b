// Start-up read of 1,000 active agents' configurations from a local etcd:
// ReadTopics (ReadActiveConfigs: one prefix read plus one active-flag read
// per key, each a round trip) beside the reference, one
// ranged read of all configuration keys with the same client, in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <benchmark/benchmark.h>

#include "agents/active_configs.h"
#include "agents/topics.h"
#include "base/log.h"
#include "support/etcd_server.h"

namespace {

constexpr int kAgents = 1000;

double reference_seconds = 0;

// The client of the benchmark's etcd, connected once.
std::unique_ptr<orvenna::etcd::Client>& Client() {
  static std::unique_ptr<orvenna::etcd::Client> client;
  return client;
}

// Starts etcd once, writes the agents and connects the client.
orvenna::test::EtcdServer& Server() {
  static std::unique_ptr<orvenna::test::EtcdServer> server = [] {
    std::string error;
    auto started = orvenna::test::EtcdServer::Start({}, &error);
    if (started == nullptr) {
      std::fprintf(stderr, "etcd: %s\n", error.c_str());
      std::exit(1);
    }
    for (int i = 0; i < kAgents; ++i) {
      std::string id = "agent-" + std::to_string(i);
      std::string config = R"([{"style":"file","path":"/var/log/)" + id +
                           R"(.log","topic":"topic_)" + std::to_string(i % 50) + R"("}])";
      if (!started->Put("/vendrik/config/" + id, config) || !started->Put("/vendrik/active/" + id, "1")) {
        std::fprintf(stderr, "etcd: put failed\n");
        std::exit(1);
      }
    }
    orvenna::base::SetLogSinkForTesting([](std::string_view) {});
    auto connected = orvenna::etcd::Connect(started->Endpoint());
    if (!connected.ok()) {
      std::fprintf(stderr, "etcd: %s\n", connected.error().c_str());
      std::exit(1);
    }
    Client() = std::move(*connected);
    return started;
  }();
  return *server;
}

void BM_ReferenceOnePrefixRead(benchmark::State& state) {
  Server();
  double total = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    orvenna::base::Result<orvenna::etcd::KeyValues> result = Client()->Range(
        orvenna::agents::kConfigPrefix, orvenna::etcd::PrefixRangeEnd(orvenna::agents::kConfigPrefix), true);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!result.ok() || result->kvs.size() != kAgents) state.SkipWithError("wrong key count");
  }
  reference_seconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReferenceOnePrefixRead)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ReadTopics1000Agents(benchmark::State& state) {
  Server();
  double total = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    auto read = orvenna::agents::ReadTopics(*Client());
    orvenna::agents::Topics topics = read.ok() ? read->topics : orvenna::agents::Topics{};
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (topics.size() != 50) state.SkipWithError("wrong topic count");
  }
  double mean = total / static_cast<double>(state.iterations());
  state.counters["seconds_per_start"] = mean;
  if (reference_seconds > 0) state.counters["ratio_to_one_read"] = mean / reference_seconds;
}
BENCHMARK(BM_ReadTopics1000Agents)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
