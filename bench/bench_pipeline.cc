// The whole service as a process: N messages preloaded into the Kafka mock
// cluster (1 topic and 4 topics, all of default lines or all of service
// lines), the real orvenna binary (standard output to /dev/null) against a
// real etcd and a local bulk endpoint that counts documents by id, in both
// delivery modes, the at-least-once one also without the record dump.
// Reported beside it, in the same run and against the same cluster:
//   - bare librdkafka loops, one consumer per topic as the service has: one
//     without commits (what the client alone reaches) and one with a
//     synchronous commit per message (the at-most-once design's limit);
//   - Debian's rsyslogd (imkafka -> omelasticsearch in bulk mode), which
//     writes the service's documents: a default line kept whole, a service
//     line split into the same sixteen fields (mmnormalize); only its JSON
//     encoder writes "/" as "\/".
// Counters: messages per second from start to last document and from first
// to last, CPU seconds per 100,000 messages, peak resident memory. A run
// whose first document is not the service's document of its line fails.
//
//   ORVENNA_BENCH_MESSAGES (default 200000) sets N.
//   ORVENNA_BENCH_BINARY   the service binary (default: this build's), so
//                          that one build's benchmark can run another's.
//   ORVENNA_BENCH_ES       a real search node's URL (http://host:port): adds
//                          one line each for the service (at least once)
//                          and rsyslogd into that node, one fresh index a
//                          run, counted with _count.
//   ORVENNA_BENCH_KAFKA    a real broker's bootstrap address (for example
//                          the local stack's KAFKA_BOOTSTRAP): the messages
//                          are produced there, into fresh topics of three
//                          partitions, instead of into the mock cluster.
//   ORVENNA_BENCH_WORKERS  the service's [es] workers (default: its own
//                          default, one); rsyslogd runs two workers.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>

#include <benchmark/benchmark.h>

#include "kafka/reader.h"
#include "rsyslog_peer.h"
#include "support/bulk_endpoint.h"
#include "support/etcd_server.h"
#include "support/http_get.h"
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

// The service's [es] workers line, when ORVENNA_BENCH_WORKERS names them.
std::string WorkersLine() {
  const char* w = std::getenv("ORVENNA_BENCH_WORKERS");
  return w && *w ? std::string("workers = ") + w + "\n" : "";
}

std::string Binary() {
  const char* b = std::getenv("ORVENNA_BENCH_BINARY");
  return b && *b ? b : ORVENNA_BINARY;
}

// The lines of a run's topics: service warning lines (split into fields by
// the service) or lines kept whole. A topic's name says which.
enum Lines { kDefaultLines = 0, kServiceLines = 1 };

// The service's document of the benchmark's line of `lines` from `topic`
// (with TZ=UTC), which every peer must write.
std::string ExpectedDocument(int lines, const std::string& topic) {
  if (lines == kServiceLines) {
    return R"({"clientIp":"c1","cookie":"k=v","created_at":"2021-03-15T10:20:30Z","errmsg":"bad","errno":"0",)"
           R"("host":"h1","level":"WARNING","logId":"77","optime":"0.5","project":"zorbel-service","refer":"",)"
           R"("request_params":"a=b","source":"orvennas","topic":")" +
           topic + R"(","ua":"agent","uri":"/a"})";
  }
  return R"({"message":"127.0.0.1 - - [15/Mar/2021:10:20:30 +0000] \"GET /index.html HTTP/1.1\" 200 612 \"-\" )"
         R"(\"Mozilla/5.0\"","source":"orvennas","topic":")" +
         topic + R"("})";
}

// Where the messages are read from: a mock cluster of this process, or the
// real broker at ORVENNA_BENCH_KAFKA, whose topics carry a prefix of the
// run so that each run reads fresh ones.
struct Source {
  std::string bootstrap;
  std::vector<std::string> topics;
  std::unique_ptr<orvenna::test::KafkaMock> mock;  // none on a real broker
};

std::string RealBroker() {
  const char* b = std::getenv("ORVENNA_BENCH_KAFKA");
  return b && *b ? b : "";
}

std::vector<std::string> Topics(int count, int lines, const std::string& prefix) {
  const std::string kind = lines == kServiceLines ? "service" : "default";
  std::vector<std::string> names;
  for (int k = 0; k < count; ++k) names.push_back(prefix + "bench_" + kind + "_" + std::to_string(k));
  return names;
}

// Runs the project's Kafka tool against the real broker; aborts the
// benchmark when it fails.
void KafkaTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ORVENNA_KAFKA_TOOL, "--bootstrap", RealBroker()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  auto p = orvenna::test::Process::Spawn({argv, {}, "/tmp"}, &error);
  std::optional<orvenna::test::ExitInfo> done = p ? p->WaitFor(600s) : std::nullopt;
  if (!done || done->code != 0) {
    std::fprintf(stderr, "orvenna-kafka failed: %s%s%s\n", error.c_str(), p ? p->Stderr().c_str() : "",
                 p ? p->Stdout().c_str() : "");
    std::abort();
  }
}

// Each topic's share of the messages on the real broker, three partitions
// each, through the tool's producer.
void FillRealTopics(const std::vector<std::string>& topics, const char* line) {
  const std::string file = orvenna::test::MakeTempDir("orvenna-bench-lines") + "/lines";
  {
    std::ofstream out(file);
    for (int64_t k = 0; k < Messages() / static_cast<int64_t>(topics.size()); ++k) out << line << '\n';
  }
  for (const std::string& topic : topics) {
    KafkaTool({"create-topic", topic, "--partitions", "3"});
    KafkaTool({"produce", topic, "--file", file});
  }
  orvenna::test::RemoveTree(file.substr(0, file.rfind('/')));
}

// One source per topic layout and use, filled once. The service's groups
// are named after the topics, so each source is read by one service run.
Source& Cluster(int topics, int lines, int use = 0) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<Source>> sources;
  auto& source = sources[{topics, lines, use}];
  if (source) return *source;
  source = std::make_unique<Source>();
  const char* line = lines == kServiceLines ? kServiceLine : kDefaultLine;
  if (!RealBroker().empty()) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
    // of a literal plus a temporary.
    std::string prefix = "p";
    prefix.append(std::to_string(getpid())).append("u").append(std::to_string(use)).append("_");
    source->bootstrap = RealBroker();
    source->topics = Topics(topics, lines, prefix);
    FillRealTopics(source->topics, line);
    return *source;
  }
  source->mock = std::make_unique<orvenna::test::KafkaMock>(1);
  source->bootstrap = source->mock->BootstrapServers();
  source->topics = Topics(topics, lines, "");
  int64_t per_topic = Messages() / topics;
  for (const std::string& topic : source->topics) {
    if (!source->mock->CreateTopic(topic, 3).empty()) std::abort();
    std::vector<std::string> batch(10000, line);
    for (int64_t sent = 0; sent < per_topic; sent += static_cast<int64_t>(batch.size())) {
      batch.resize(static_cast<size_t>(std::min<int64_t>(10000, per_topic - sent)));
      if (!source->mock->Produce(topic, batch, "lz4").empty()) std::abort();
    }
  }
  return *source;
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

// What the endpoint took: documents by id (a document without one counts
// under a number of its own), when the first came and what it was. Shared
// with the endpoint's connection threads, which may outlive the run. The
// sink must cost little and the same for every peer, since a sender waits
// for its answer: an id is kept as a 64-bit hash (for a million ids a
// collision is about a one-in-ten-million chance, and could only hide a
// loss, never invent one).
class Documents {
 public:
  Documents() { ids_.reserve(static_cast<size_t>(Messages()) * 2); }
  void Take(std::string_view body) {
    std::lock_guard<std::mutex> lock(mu_);
    if (first_ == Clock::time_point{}) first_ = Clock::now();
    for (size_t at = 0; at < body.size();) {
      size_t end = body.find('\n', at);
      std::string_view action = body.substr(at, end - at);
      size_t id = action.find("\"_id\":\"");
      ids_.insert(id == std::string_view::npos
                      ? ++anonymous_
                      : std::hash<std::string_view>{}(action.substr(id + 7, action.find('"', id + 7) - id - 7)) |
                            (uint64_t{1} << 63));
      ++documents_;
      if (first_document_.empty() && end != std::string_view::npos) {
        first_document_ = std::string(body.substr(end + 1, body.find('\n', end + 1) - end - 1));
      }
      end = body.find('\n', end + 1);  // the document line
      at = end == std::string_view::npos ? body.size() : end + 1;
    }
    cv_.notify_all();
  }
  bool WaitFor(size_t distinct, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ids_.size() >= distinct; });
  }
  Clock::time_point first() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }
  size_t documents() {
    std::lock_guard<std::mutex> lock(mu_);
    return documents_;
  }
  std::string first_document() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_document_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<uint64_t> ids_;  // guarded by mu_; anonymous ones have the top bit clear
  uint64_t anonymous_ = 0;            // guarded by mu_
  size_t documents_ = 0;       // guarded by mu_
  Clock::time_point first_;    // guarded by mu_
  std::string first_document_;  // guarded by mu_
};

// `document` with every escape "\/" written as "/": rsyslog's JSON encoder
// writes each "/" so (json, jsonf and jsonr alike), the same JSON string
// as the service's plain "/". Escapes are read in pairs: "\\/" (an escaped
// backslash, then a "/") stays as it is.
std::string WithPlainSlashes(const std::string& document) {
  std::string plain;
  plain.reserve(document.size());
  for (size_t at = 0; at < document.size(); ++at) {
    if (document[at] == '\\' && at + 1 < document.size()) {
      if (document[++at] != '/') plain.push_back('\\');
    }
    plain.push_back(document[at]);
  }
  return plain;
}

// Empty when `document` is byte for byte the service's document of the
// run's line from one of its topics, else what differs.
std::string CheckDocument(const std::string& document, int lines, const std::vector<std::string>& topics) {
  for (const std::string& topic : topics) {
    if (document == ExpectedDocument(lines, topic)) return {};
  }
  return "the first document differs from the service's:\n  " + document + "\nwhere the service writes\n  " +
         ExpectedDocument(lines, topics.front());
}

std::shared_ptr<Documents> CountDocuments(orvenna::test::BulkEndpoint& es) {
  auto documents = std::make_shared<Documents>();
  es.SetBulkObserver([documents](std::string_view body, size_t) { documents->Take(body); });
  return documents;
}

// What one process run measured: from its start and from the first document
// to the last, its CPU time and its peak resident memory.
struct ProcessRun {
  Clock::time_point start{};
  Clock::time_point last{};
  std::shared_ptr<Documents> documents;  // none: the run went to a real node
  Clock::time_point node_first{};        // into a real node: when its count first moved
  int64_t node_count = 0;                // into a real node: its count at the end
  double cpu_seconds = 0;
  long peak_rss_kib = 0;

  Clock::time_point first() const { return documents ? documents->first() : node_first; }
  int64_t stored() const { return documents ? static_cast<int64_t>(documents->documents()) : node_count; }
};

// The real search node of ORVENNA_BENCH_ES, if any.
std::string NodeUrl() {
  const char* url = std::getenv("ORVENNA_BENCH_ES");
  return url && *url ? url : "";
}

// The node's count of documents in `index`; -1 when it does not answer one.
int64_t NodeCount(const std::string& index) {
  orvenna::test::HttpAnswer a = orvenna::test::HttpRequest(NodeUrl() + "/" + index + "/_count");
  size_t at = a.body.find("\"count\":");
  return a.status == 200 && at != std::string::npos ? std::atoll(a.body.c_str() + at + 8) : -1;
}

// Waits, at most `timeout`, until the node counts `n` documents in `index`,
// looking every 200 ms (the node shows what it took within its refresh
// second, the same lag for every peer). Notes the run's first and last.
bool WaitForNode(const std::string& index, int64_t n, std::chrono::seconds timeout, ProcessRun* run) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    run->node_count = NodeCount(index);
    if (run->node_count > 0 && run->node_first == Clock::time_point{}) run->node_first = Clock::now();
    if (run->node_count >= n) {
      run->last = Clock::now();
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// A fresh index name for one run into the node.
std::string NodeIndex(const std::string& peer) {
  static int runs = 0;
  return "bench-" + peer + "-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
}

void Report(benchmark::State& state, const ProcessRun& run) {
  auto elapsed = std::chrono::duration<double>(run.last - run.start).count();
  auto from_first = std::chrono::duration<double>(run.last - run.first()).count();
  auto messages = static_cast<double>(Messages());
  state.SetIterationTime(elapsed);
  state.counters["msgs_per_s"] = messages / elapsed;
  state.counters["msgs_per_s_from_first"] = messages / from_first;
  state.counters["cpu_s_per_100k"] = run.cpu_seconds * 1e5 / messages;
  state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_rss_kib) / 1024;
  state.counters["documents"] = static_cast<double>(run.stored());
}

// Arguments: topics, lines, delivery (0 at-most-once, 1 at-least-once), dump
// (0 off); with `into_node`, into the real node of ORVENNA_BENCH_ES instead of
// the counting endpoint.
void OrvennaProcess(benchmark::State& state, bool into_node) {
  int topics = static_cast<int>(state.range(0));
  int lines = static_cast<int>(state.range(1));
  bool at_least_once = state.range(2) == 1;
  bool dump = state.range(3) == 1;
  // A source of its own: the groups are named after the topics.
  auto& kafka = Cluster(topics, lines, static_cast<int>((into_node ? 5 : 1) + state.range(2) * 2 + state.range(3)));
  std::string error;
  auto etcd = orvenna::test::EtcdServer::Start({}, &error);
  if (!etcd) return state.SkipWithError(error.c_str());
  std::string list = "[";
  for (const std::string& t : kafka.topics) list += R"({"topic":")" + t + R"("},)";
  list.back() = ']';
  etcd->PutAll({{"/vendrik/config/bench", list}, {"/vendrik/active/bench", "1"}});
  std::string dir = orvenna::test::MakeTempDir("orvenna-bench");
  for (auto _ : state) {
    orvenna::test::BulkEndpointOptions es_options;
    es_options.count_only = true;
    orvenna::test::BulkEndpoint es(es_options);
    ProcessRun run;
    if (!into_node) run.documents = CountDocuments(es);
    const std::string index = into_node ? NodeIndex("orvenna") : "logs";
    std::ofstream(dir + "/orvenna.conf")
        << "[kafka]\naddress = " << kafka.bootstrap
        << "\ndelivery = " << (at_least_once ? "at-least-once" : "at-most-once") << "\n[etcd]\naddress = "
        << etcd->Endpoint() << "\n[es]\naddress = " << (into_node ? NodeUrl() : es.url()) << "\nindex = " << index
        << "\nbulk_size = 1000\n"
        << WorkersLine() << "[output]\ndump = " << (dump ? "true" : "false") << "\n";
    double cpu_before = ChildCpuSeconds();
    run.start = Clock::now();
    auto p = orvenna::test::Process::Spawn(
        {{Binary(), "-c", dir + "/orvenna.conf"}, {{"TZ", "UTC"}}, dir, /*stdout_to_null=*/true}, &error);
    if (!p) return state.SkipWithError(error.c_str());
    bool all = into_node ? WaitForNode(index, Messages(), 600s, &run)
                         : run.documents->WaitFor(static_cast<size_t>(Messages()), 600s);
    if (!into_node) run.last = Clock::now();
    run.peak_rss_kib = PeakRssKiB(p->pid());
    p->Signal(SIGTERM);
    p->WaitFor(60s);
    // ORVENNA_BENCH_LOG=<path>: the service log of the run, for a closer look.
    if (const char* log = std::getenv("ORVENNA_BENCH_LOG")) std::ofstream(log) << p->Stderr();
    if (!all) return state.SkipWithError("not every document arrived");
    if (!into_node) {
      std::string wrong = CheckDocument(run.documents->first_document(), lines, kafka.topics);
      if (!wrong.empty()) return state.SkipWithError(wrong.c_str());
    }
    run.cpu_seconds = ChildCpuSeconds() - cpu_before;
    Report(state, run);
  }
  orvenna::test::RemoveTree(dir);
}

void BM_OrvennaProcess(benchmark::State& state) { OrvennaProcess(state, false); }
void BM_OrvennaIntoNode(benchmark::State& state) { OrvennaProcess(state, true); }

// A bare consumer per topic, in a thread each, with the service's client
// settings: reads until the topic's share of messages came, committing each
// synchronously when asked. Returns the messages consumed.
int64_t BareConsumer(const std::string& brokers, const std::string& group, const std::string& topic,
                     int64_t messages, bool commit) {
  // Without commits the client reads with the at-least-once mode's
  // settings, but with queue bounds it never reaches: nothing pauses its
  // fetches (the service wakes its client when they would), so this is the
  // most the client alone reaches there.
  orvenna::kafka::ReaderOptions options;
  options.at_least_once = !commit;
  if (!commit) {
    options.queued_messages = 10000000;
    options.queued_kbytes = 2000000;
  }
  orvenna::base::Result<orvenna::kafka::ConfHandle> made = orvenna::kafka::NewClientConf(brokers, group, options);
  if (!made.ok()) return 0;
  orvenna::kafka::ConfHandle conf = std::move(*made);
  char text[512];
  orvenna::kafka::ClientHandle rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf.release(), text, sizeof(text)));
  if (!rk) return 0;
  rd_kafka_poll_set_consumer(rk.get());
  orvenna::kafka::PartitionList list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_subscribe(rk.get(), list.get());
  auto start = Clock::now();
  int64_t consumed = 0;
  while (consumed < messages && Clock::now() - start < 600s) {
    orvenna::kafka::MessageHandle m(rd_kafka_consumer_poll(rk.get(), 100));
    if (!m || m->err) continue;
    if (commit) {
      orvenna::kafka::PartitionList offsets(rd_kafka_topic_partition_list_new(1));
      rd_kafka_topic_partition_list_add(offsets.get(), rd_kafka_topic_name(m->rkt), m->partition)->offset =
          m->offset + 1;
      if (rd_kafka_commit(rk.get(), offsets.get(), 0) != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    }
    ++consumed;
  }
  rd_kafka_consumer_close(rk.get());
  return consumed;
}

// Arguments: topics, lines, commit (0 none, 1 synchronous per message).
void BM_BareConsumer(benchmark::State& state) {
  int topics = static_cast<int>(state.range(0));
  int lines = static_cast<int>(state.range(1));
  bool commit = state.range(2) == 1;
  auto& kafka = Cluster(topics, lines);
  static int group_number = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<int64_t> consumed{0};
    auto start = Clock::now();
    std::string group = "bare-" + std::to_string(++group_number);
    for (const std::string& topic : kafka.topics) {
      threads.emplace_back([&, topic] {
        consumed += BareConsumer(kafka.bootstrap, group + "-" + topic, topic, Messages() / topics, commit);
      });
    }
    for (std::thread& t : threads) t.join();
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    state.counters["msgs_per_s"] = static_cast<double>(consumed.load()) / elapsed;
  }
}

// Waits, at most `timeout`, until the endpoint holds `n` documents; gives up
// early when rsyslogd ends.
bool WaitWhileRunning(const orvenna::test::BulkEndpoint& es, orvenna::bench::RsyslogPeer& rsyslog,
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
// from the first offset, service lines split by mmnormalize as the service
// splits them (a topic's name says which), omelasticsearch in bulk mode
// into a fresh endpoint. Its clock starts when rsyslogd is spawned, after
// the configuration check.
void RsyslogProcess(benchmark::State& state, bool into_node) {
  int topics = static_cast<int>(state.range(0));
  int lines = static_cast<int>(state.range(1));
  auto& kafka = Cluster(topics, lines);
  static int group_number = 0;
  std::string dir = orvenna::test::MakeTempDir("orvenna-rsyslog");
  for (auto _ : state) {
    orvenna::test::BulkEndpointOptions es_options;
    es_options.count_only = true;
    orvenna::test::BulkEndpoint es(es_options);
    ProcessRun run;
    if (!into_node) run.documents = CountDocuments(es);
    const std::string index = into_node ? NodeIndex("rsyslog") : "logs";
    orvenna::bench::RsyslogPeer rsyslog;
    std::string error = rsyslog.Start({.brokers = kafka.bootstrap,
                                       .topics = kafka.topics,
                                       .consumer_group = "rsyslog-bench-" + std::to_string(++group_number),
                                       .endpoint_url = into_node ? NodeUrl() : es.url(),
                                       .index = index,
                                       .work_dir = dir,
                                       .parse_service_lines = true});
    if (!error.empty()) {
      orvenna::test::RemoveTree(dir);
      return state.SkipWithError(error.c_str());
    }
    double cpu_before = ChildCpuSeconds();  // the reaped configuration check is in it
    run.start = rsyslog.started_at();
    bool all = into_node ? WaitForNode(index, Messages(), 600s, &run)
                         : WaitWhileRunning(es, rsyslog, static_cast<size_t>(Messages()), 600s);
    if (!into_node) run.last = Clock::now();
    run.peak_rss_kib = PeakRssKiB(rsyslog.pid());
    rsyslog.Stop();
    if (!all) {
      std::string why = "not every document arrived (" + std::to_string(run.stored()) + "):\n" +
                        Tail(rsyslog.Diagnostics());
      orvenna::test::RemoveTree(dir);
      return state.SkipWithError(why.c_str());
    }
    if (!into_node) {
      std::string written = run.documents->first_document();
      std::string wrong = CheckDocument(WithPlainSlashes(written), lines, kafka.topics);
      if (!wrong.empty()) {
        wrong += "\n(rsyslogd wrote\n  " + written + ")";
        orvenna::test::RemoveTree(dir);
        return state.SkipWithError(wrong.c_str());
      }
    }
    run.cpu_seconds = ChildCpuSeconds() - cpu_before;
    Report(state, run);
  }
  orvenna::test::RemoveTree(dir);
}

void BM_RsyslogProcess(benchmark::State& state) { RsyslogProcess(state, false); }
void BM_RsyslogIntoNode(benchmark::State& state) { RsyslogProcess(state, true); }

// Default lines first (kept whole), then service lines (split into sixteen
// fields); the service and rsyslogd write the same documents of both (but
// for rsyslogd's "\/").
BENCHMARK(BM_BareConsumer)
    ->ArgNames({"topics", "lines", "commit"})
    ->ArgsProduct({{1, 4}, {kDefaultLines}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_OrvennaProcess)
    ->ArgNames({"topics", "lines", "at_least_once", "dump"})
    ->ArgsProduct({{1, 4}, {kDefaultLines, kServiceLines}, {0}, {1}})
    ->ArgsProduct({{1, 4}, {kDefaultLines, kServiceLines}, {1}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RsyslogProcess)
    ->ArgNames({"topics", "lines"})
    ->ArgsProduct({{1, 4}, {kDefaultLines, kServiceLines}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Into a real node only when one is named: one line each, at least once,
  // one topic of default lines (the same documents for both).
  if (!NodeUrl().empty()) {
    benchmark::RegisterBenchmark("BM_OrvennaIntoNode/topics:1/lines:0/at_least_once:1/dump:0", BM_OrvennaIntoNode)
        ->Args({1, kDefaultLines, 1, 0})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_RsyslogIntoNode/topics:1/lines:0", BM_RsyslogIntoNode)
        ->Args({1, kDefaultLines})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
