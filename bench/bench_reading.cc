// Messages per second through a Consumer's read loop (reader, formatter and
// record path into a queue whose taker only counts), for one topic and for four topics, against the Kafka
// mock cluster; beside it, in the same run, a bare librdkafka loop that
// consumes and commits each message synchronously (the limit of reading
// with one commit per message) and the same loop without commits (what the
// commit costs). Times run from the first message to the last, so the
// group's join is not counted. "vs_bare" is the consumer's rate over the
// bare committing loop's.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "consumer/consumer.h"
#include "kafka/reader.h"
#include "support/kafka_mock.h"

namespace {

using namespace orvenna;
using namespace std::chrono_literals;

constexpr int kMessagesPerTopic = 5000;

// The topics are filled once and read again by each benchmark. Every topic has one partition and
// the same 5000 lines, so with four topics a run waits for 20000 messages.
struct Cluster {
  test::KafkaMock kafka;
  std::vector<std::string> topics;

  Cluster() {
    // The sink is never put back in this file, so log lines stay dropped for the rest of the
    // process.
    base::SetLogSinkForTesting([](std::string_view) {});
    std::vector<std::string> lines;
    for (int i = 0; i < kMessagesPerTopic; ++i) {
      lines.push_back("2026-12-16 01:00:00 request served uri[/api/v1/items] logId[" +
                      std::to_string(i) + "] cost[12ms] " + std::string(120, 'x'));
    }
    for (int t = 0; t < 4; ++t) {
      std::string topic = "bench-" + std::to_string(t);
      kafka.CreateTopic(topic, 1);
      kafka.Produce(topic, lines);
      topics.push_back(topic);
    }
  }
};

// Built on the first call and never deleted, so no destructor runs at exit. The callers index its
// topics before they start a reading thread, which keeps the filling out of the measured time.
Cluster& TheCluster() {
  static Cluster* cluster = new Cluster();
  return *cluster;
}

// A new group has no committed offsets, so a run does not resume where an earlier run's commits
// ended. The counter is atomic because the BareLoop threads call this concurrently.
std::string FreshGroup() {
  static std::atomic<int> n{0};
  return "bench-group-" + std::to_string(n++);
}

// Keyed by the number of topics. RunBare fills it for the committing loop, and BM_ReadingMessage
// divides by it.
std::map<int, double>& BareRates() {
  static std::map<int, double> rates;
  return rates;
}

// The seconds from the first counted message to the `total`-th.
double TimeFromFirstToLast(const std::atomic<int64_t>& count, int64_t total) {
  while (count.load() < 1) std::this_thread::sleep_for(1ms);
  // The count may already be above 1 here, since the taker adds whole batches. Neither wait has a
  // time limit, so `total` must be reachable.
  auto start = std::chrono::steady_clock::now();
  while (count.load() < total) std::this_thread::sleep_for(100us);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BareLoop(const std::string& topic, bool commit, std::atomic<int64_t>* count,
              std::atomic<bool>* stop) {
  kafka::ConfHandle conf =
      std::move(kafka::NewClientConf(TheCluster().kafka.BootstrapServers(), FreshGroup(), kafka::ReaderOptions{})
                    .value());
  char text[512];
  kafka::ClientHandle client(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), text, sizeof(text)));
  // A successful rd_kafka_new owns the conf, so the handle must let go of it or it would be freed
  // twice.
  conf.release();
  // Sends the client's main queue to the consumer queue, so the one poll call below serves both.
  rd_kafka_poll_set_consumer(client.get());
  kafka::PartitionList topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_subscribe(client.get(), topics.get());
  while (!stop->load()) {
    // The 100 ms timeout also bounds how long an idle loop takes to notice `stop`.
    kafka::MessageHandle message(rd_kafka_consumer_poll(client.get(), 100));
    // A null message means the poll timed out, and one with `err` set carries an event or error
    // instead of a payload. Neither may be counted.
    if (!message || message->err) continue;
    // The last argument 0 makes the commit synchronous. It comes before the count, so the time to
    // the last message includes that message's commit.
    if (commit) rd_kafka_commit_message(client.get(), message.get(), 0);
    count->fetch_add(1);
  }
  rd_kafka_consumer_close(client.get());
}

void RunBare(benchmark::State& state, bool commit) {
  const int topics = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int64_t> count{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    for (int t = 0; t < topics; ++t) {
      loops.emplace_back(BareLoop, TheCluster().topics[t], commit, &count, &stop);
    }
    seconds = TimeFromFirstToLast(count, int64_t{kMessagesPerTopic} * topics);
    state.SetIterationTime(seconds);
    // The threads use `count` and `stop` from this iteration's stack, so they must be joined
    // before it ends.
    stop = true;
    for (auto& loop : loops) loop.join();
  }
  double rate = kMessagesPerTopic * topics / seconds;
  state.counters["msgs_per_s"] = rate;
  if (commit) BareRates()[topics] = rate;
}

void BM_BareCommitLoop(benchmark::State& state) { RunBare(state, true); }
void BM_BareLoopNoCommit(benchmark::State& state) { RunBare(state, false); }

void BM_ReadingMessage(benchmark::State& state) {
  const int topics = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int64_t> count{0};
    consumer::RecordQueue queue(1024);
    std::thread taker([&] {
      while (std::optional<sender::Batch> batch = queue.Recv()) {
        count.fetch_add(static_cast<int64_t>(batch->size()));
        queue.GiveBack(std::move(*batch));
      }
    });
    base::Context run;
    std::vector<std::unique_ptr<consumer::Consumer>> consumers;
    for (int t = 0; t < topics; ++t) {
      std::unique_ptr<kafka::Reader> reader = std::move(
          kafka::Reader::Create({TheCluster().kafka.BootstrapServers(), FreshGroup(), TheCluster().topics[t]},
                                kafka::ReaderOptions{})
              .value());
      record::Formatter format = record::FormatDefaultLine;
      consumers.push_back(std::make_unique<consumer::Consumer>(std::move(reader), format,
                                                               consumer::ConsumerOutput{&queue, {}, nullptr, {}, nullptr}));
      consumers.back()->Start(run);
    }
    seconds = TimeFromFirstToLast(count, int64_t{kMessagesPerTopic} * topics);
    state.SetIterationTime(seconds);
    // All consumers are asked to stop before the first is destroyed. They hold a pointer to the
    // queue, so they go before it closes; closing it then ends the taker's Recv loop, without
    // which the join would hang.
    for (auto& c : consumers) c->RequestStop();
    consumers.clear();
    queue.Close();
    taker.join();
  }
  double rate = kMessagesPerTopic * topics / seconds;
  state.counters["msgs_per_s"] = rate;
  // Left out when the committing loop has not run for this topic count, for instance under a
  // benchmark filter. A rate of 6000 against a bare 2000 gives 3.
  if (BareRates().count(topics)) state.counters["vs_bare"] = rate / BareRates()[topics];
}

// Benchmarks run in the order registered, so this one must stay ahead of BM_ReadingMessage.
// Arguments above 4 would index past the cluster's topics.
BENCHMARK(BM_BareCommitLoop)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadingMessage)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoopNoCommit)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
