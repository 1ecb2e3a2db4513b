// The whole service as a process: N messages preloaded into the Kafka mock
// cluster, the real orvenna binary (standard output to /dev/null) against a
// real etcd and a local bulk endpoint that only counts documents. Reported
// beside it, in the same run and against the same cluster, two references:
// a bare librdkafka loop that consumes and commits each message
// synchronously with the service's own client settings, and Debian's
// rsyslogd (imkafka -> omelasticsearch in bulk mode) writing the same
// documents into the same kind of endpoint.
//
//   ORVENNA_BENCH_MESSAGES (default 200000) sets N.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "queue/kafka/reader.h"
#include "rsyslog_peer.h"
#include "support/bulk_endpoint.h"
#include "support/etcd_server.h"
#include "support/kafka_mock.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kServiceLine[] =
    "WARNING: 21-03-15 10:20:30 [w.php:12] errno[0] logId[77] uri[/a] refer[] cookie[k=v] "
    "ua[agent] host[h1] clientIp[c1] optime[0.5] request_params[a=b] errmsg[bad]";
constexpr char kDefaultLine[] =
    "127.0.0.1 - - [15/Mar/2021:10:20:30 +0000] \"GET /index.html HTTP/1.1\" 200 612 \"-\" "
    "\"Mozilla/5.0\"";

int64_t Messages() {
  const char* n = std::getenv("ORVENNA_BENCH_MESSAGES");
  return n ? std::atoll(n) : 200000;
}

std::vector<std::string> Topics(int count) {
  if (count == 1) return {"bench_service"};
  return {"a_service", "b_service", "c_default", "d_default"};
}

// One cluster per topic layout, filled once and read by every run with a
// fresh group.
orvenna::testing::KafkaMock& Cluster(int topics) {
  static std::map<int, std::unique_ptr<orvenna::testing::KafkaMock>> clusters;
  auto& cluster = clusters[topics];
  if (cluster) return *cluster;
  cluster = std::make_unique<orvenna::testing::KafkaMock>(1);
  int64_t per_topic = Messages() / topics;
  for (const std::string& topic : Topics(topics)) {
    if (!cluster->CreateTopic(topic, 3).empty()) std::abort();
    const char* line = topic.find("service") != std::string::npos ? kServiceLine : kDefaultLine;
    std::vector<std::string> batch(10000, line);
    for (int64_t sent = 0; sent < per_topic; sent += static_cast<int64_t>(batch.size())) {
      batch.resize(static_cast<size_t>(std::min<int64_t>(10000, per_topic - sent)));
      if (!cluster->Produce(topic, batch, "lz4").empty()) std::abort();
    }
  }
  return *cluster;
}

long PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double ChildCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// When the endpoint accepted its first document (a zero count until then).
// Shared with the endpoint's connection threads, which may outlive the run.
using FirstDocument = std::shared_ptr<std::atomic<Clock::rep>>;

FirstDocument WatchFirstDocument(orvenna::testing::BulkEndpoint& es) {
  auto first = std::make_shared<std::atomic<Clock::rep>>(0);
  es.SetBulkObserver([first](std::string_view, size_t documents) {
    Clock::rep none = 0;
    if (documents > 0) first->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  });
  return first;
}

// What one process run measured: from its start and from the first document
// to the last, its CPU time and its peak resident memory.
struct ProcessRun {
  Clock::time_point start{};
  Clock::time_point last{};
  FirstDocument first;
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
};

void Report(benchmark::State& state, const ProcessRun& run) {
  auto elapsed = std::chrono::duration<double>(run.last - run.start).count();
  Clock::time_point first{Clock::duration(run.first->load())};
  auto from_first = std::chrono::duration<double>(run.last - first).count();
  auto messages = static_cast<double>(Messages());
  state.SetIterationTime(elapsed);
  state.counters["msgs_per_s"] = messages / elapsed;
  state.counters["msgs_per_s_from_first"] = messages / from_first;
  state.counters["cpu_s_per_100k"] = run.cpu_seconds * 1e5 / messages;
  state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_rss_kib) / 1024;
}

void BM_OrvennaProcess(benchmark::State& state) {
  int topics = static_cast<int>(state.range(0));
  auto& kafka = Cluster(topics);
  std::string error;
  auto etcd = orvenna::test::EtcdServer::Start({}, &error);
  if (!etcd) return state.SkipWithError(error.c_str());
  std::string list = "[";
  for (const std::string& t : Topics(topics)) list += R"({"topic":")" + t + R"("},)";
  list.back() = ']';
  etcd->PutAll({{"/vendrik/config/bench", list}, {"/vendrik/active/bench", "1"}});
  std::string dir = orvenna::test::MakeTempDir("orvenna-bench");
  // The service's groups are named after the topics, so each cluster is
  // read by the service once: one iteration per topic layout.
  for (auto _ : state) {
    orvenna::testing::BulkEndpointOptions es_options;
    es_options.count_only = true;
    orvenna::testing::BulkEndpoint es(es_options);
    ProcessRun run{.first = WatchFirstDocument(es)};
    std::ofstream(dir + "/orvenna.conf")
        << "[kafka]\naddress = " << kafka.BootstrapServers() << "\n[etcd]\naddress = "
        << etcd->Endpoint() << "\n[es]\naddress = " << es.url() << "\nbulk_size = 1000\n";
    double cpu_before = ChildCpuSeconds();
    run.start = Clock::now();
    auto p = orvenna::test::Process::Spawn(
        {{ORVENNA_BINARY, "-c", dir + "/orvenna.conf"}, {{"TZ", "UTC"}}, dir}, &error);
    if (!p) return state.SkipWithError(error.c_str());
    bool all = es.WaitForDocuments(static_cast<size_t>(Messages()), 600s);
    run.last = Clock::now();
    run.peak_rss_kib = PeakRssKiB(p->pid());
    p->Signal(SIGTERM);
    p->WaitFor(60s);
    if (!all) return state.SkipWithError("not every document arrived");
    run.cpu_seconds = ChildCpuSeconds() - cpu_before;
    Report(state, run);
  }
  orvenna::test::RemoveTree(dir);
}

// The limit of this design: consume and commit each message synchronously,
// one consumer over all topics, the service's client settings.
void BM_BareConsumeCommit(benchmark::State& state) {
  int topics = static_cast<int>(state.range(0));
  auto& kafka = Cluster(topics);
  static int group_number = 0;
  for (auto _ : state) {
    std::string error;
    orvenna::kafka::ConfHandle conf = orvenna::kafka::NewClientConf(
        kafka.BootstrapServers(), "bare-" + std::to_string(++group_number), {}, &error);
    if (!conf) return state.SkipWithError(error.c_str());
    char text[512];
    orvenna::kafka::ClientHandle rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf.release(), text, sizeof(text)));
    if (!rk) return state.SkipWithError(text);
    rd_kafka_poll_set_consumer(rk.get());
    orvenna::kafka::PartitionList list(rd_kafka_topic_partition_list_new(topics));
    for (const std::string& t : Topics(topics)) {
      rd_kafka_topic_partition_list_add(list.get(), t.c_str(), RD_KAFKA_PARTITION_UA);
    }
    rd_kafka_subscribe(rk.get(), list.get());
    auto start = Clock::now();
    int64_t consumed = 0;
    while (consumed < Messages() && Clock::now() - start < 600s) {
      orvenna::kafka::MessageHandle m(rd_kafka_consumer_poll(rk.get(), 100));
      if (!m || m->err) continue;
      orvenna::kafka::PartitionList offsets(rd_kafka_topic_partition_list_new(1));
      rd_kafka_topic_partition_list_add(offsets.get(), rd_kafka_topic_name(m->rkt), m->partition)
          ->offset = m->offset + 1;
      if (rd_kafka_commit(rk.get(), offsets.get(), 0) == RD_KAFKA_RESP_ERR_NO_ERROR) ++consumed;
    }
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    rd_kafka_consumer_close(rk.get());
    state.SetIterationTime(elapsed);
    state.counters["msgs_per_s"] = static_cast<double>(consumed) / elapsed;
  }
}

// Waits, at most `timeout`, until the endpoint holds `n` documents; gives up
// early when rsyslogd ends.
bool WaitWhileRunning(const orvenna::testing::BulkEndpoint& es, orvenna::bench::RsyslogPeer& rsyslog,
                      size_t n, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (es.WaitForDocuments(n, 1s)) return true;
    if (!rsyslog.StillRuns()) return false;
  }
  return false;
}

std::string Tail(const std::string& text, size_t max_chars = 2000) {
  return text.size() <= max_chars ? text : text.substr(text.size() - max_chars);
}

// The same messages through Debian's rsyslogd: one imkafka input per topic
// from the first offset, omelasticsearch in bulk mode into a fresh endpoint.
// Its clock starts when rsyslogd is spawned, after the configuration check.
void BM_RsyslogProcess(benchmark::State& state) {
  int topics = static_cast<int>(state.range(0));
  auto& kafka = Cluster(topics);
  static int group_number = 0;
  std::string dir = orvenna::test::MakeTempDir("orvenna-rsyslog");
  for (auto _ : state) {
    orvenna::testing::BulkEndpointOptions es_options;
    es_options.count_only = true;
    orvenna::testing::BulkEndpoint es(es_options);
    ProcessRun run{.first = WatchFirstDocument(es)};
    orvenna::bench::RsyslogPeer rsyslog;
    std::string error = rsyslog.Start({.brokers = kafka.BootstrapServers(),
                                       .topics = Topics(topics),
                                       .consumer_group = "rsyslog-bench-" + std::to_string(++group_number),
                                       .endpoint_url = es.url(),
                                       .work_dir = dir});
    if (!error.empty()) {
      orvenna::test::RemoveTree(dir);
      return state.SkipWithError(error.c_str());
    }
    double cpu_before = ChildCpuSeconds();  // the reaped configuration check is in it
    run.start = rsyslog.started_at();
    bool all = WaitWhileRunning(es, rsyslog, static_cast<size_t>(Messages()), 600s);
    run.last = Clock::now();
    run.peak_rss_kib = PeakRssKiB(rsyslog.pid());
    rsyslog.Stop();
    if (!all) {
      std::string why = "not every document arrived (" + std::to_string(es.DocumentCount()) + "):\n" +
                        Tail(rsyslog.Diagnostics());
      orvenna::test::RemoveTree(dir);
      return state.SkipWithError(why.c_str());
    }
    run.cpu_seconds = ChildCpuSeconds() - cpu_before;
    Report(state, run);
    state.counters["documents"] = static_cast<double>(es.DocumentCount());
  }
  orvenna::test::RemoveTree(dir);
}

BENCHMARK(BM_BareConsumeCommit)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_OrvennaProcess)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RsyslogProcess)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
