// The whole service as a process: N messages in the Kafka mock cluster or a
// real broker (1 topic and 4 topics, all of default lines or all of service
// lines, each line with a sequence number of its own), the real orvenna
// binary (standard output to /dev/null) against a real etcd and a local bulk
// endpoint that answers every document as a node does and checks each
// against the service's document of its line, in both delivery modes, the
// at-least-once one also without the record dump, and at least once on the
// service's built-in defaults (rows named "defaults": the settings file has
// the addresses and the delivery only).
// Reported beside it, in the same run and against the same cluster:
//   - bare librdkafka loops, one consumer per topic as the service has: one
//     without commits (what the client alone reaches) and one with a
//     synchronous commit per message (the at-most-once design's limit);
//   - Debian's rsyslogd (imkafka -> omelasticsearch in bulk mode), which
//     writes the service's documents: a default line kept whole, a service
//     line split into the same sixteen fields (mmnormalize); only its JSON
//     encoder writes "/" as "\/". Twice: with the bench's own queue (20,000
//     messages, batches of 1,000, 2 workers) and tuned (100,000, 5,000, 4).
// Every peer's documents are counted by distinct lines (topic and sequence
// number), so that a line stored twice shows as a double, not as speed; a
// document that is not the service's document of its line fails the run.
// Counters: lines per second from start to last new line and from first to
// last, CPU seconds per 100,000 messages, peak resident memory, documents
// (counted again 3 s after the last new line) and doubles among them.
//
//   ORVENNA_BENCH_MESSAGES (default 200000) sets N.
//   ORVENNA_BENCH_BINARY   the service binary (default: this build's), so
//                          that one build's benchmark can run another's.
//   ORVENNA_BENCH_ES       a real search node's URL (http://host:port): adds
//                          rows into that node, one topic of default lines
//                          at least once, one fresh index a run, counted
//                          with _count: the node's own ceiling (pre-built
//                          bodies posted straight to it, see node_ceiling.h),
//                          the service on its defaults (into the index
//                          "logs", which is deleted before and after) and
//                          with [es] workers 1, 2, 4 and 8, and rsyslogd (its
//                          bench's queue and tuned); each service and
//                          rsyslogd row reports its rate as a part of the
//                          ceiling measured in the same run.
//   ORVENNA_BENCH_KAFKA    a real broker's bootstrap address (for example
//                          the local stack's KAFKA_BOOTSTRAP): the messages
//                          are produced there (lz4, as into the mock
//                          cluster), into fresh topics of three partitions,
//                          instead of into the mock cluster.
//   ORVENNA_BENCH_WORKERS  the service's [es] workers in the rows into the
//                          counting endpoint (default: its own default).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_lines.h"
#include "kafka/reader.h"
#include "node_ceiling.h"
#include "rsyslog_peer.h"
#include "support/bulk_endpoint.h"
#include "support/etcd_server.h"
#include "support/http_get.h"
#include "support/kafka_mock.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using orvenna::bench::kDefaultLines;
using orvenna::bench::kServiceLines;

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

int64_t PerTopic(size_t topics) { return Messages() / static_cast<int64_t>(topics); }

// Each topic's share of the messages on the real broker, three partitions
// each, through the tool's producer: line n of a topic holds n.
void FillRealTopics(const std::vector<std::string>& topics, int lines) {
  for (const std::string& topic : topics) {
    KafkaTool({"create-topic", topic, "--partitions", "3"});
    KafkaTool({"-X", "compression.type=lz4", "produce", topic, "--count", std::to_string(PerTopic(topics.size())),
               "--line", orvenna::bench::LinePattern(lines)});
  }
}

// One source per topic layout and use, filled once. The service's groups
// are named after the topics, so each source is read by one service run.
Source& Cluster(int topics, int lines, int use = 0) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<Source>> sources;
  auto& source = sources[{topics, lines, use}];
  if (source) return *source;
  source = std::make_unique<Source>();
  if (!RealBroker().empty()) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
    // of a literal plus a temporary.
    // The topic count is in it: a source of one topic and one of four
    // would otherwise share their first topic, which would then hold the
    // lines of both.
    std::string prefix = "p";
    prefix.append(std::to_string(getpid())).append("u").append(std::to_string(use));
    prefix.append("t").append(std::to_string(topics)).append("_");
    source->bootstrap = RealBroker();
    source->topics = Topics(topics, lines, prefix);
    FillRealTopics(source->topics, lines);
    return *source;
  }
  if (PerTopic(static_cast<size_t>(topics)) > 2000000) {
    std::fprintf(stderr, "bench_pipeline: the mock cluster holds about 2M lines a topic; %lld asked for\n",
                 static_cast<long long>(PerTopic(static_cast<size_t>(topics))));
  }
  source->mock = std::make_unique<orvenna::test::KafkaMock>(1);
  source->bootstrap = source->mock->BootstrapServers();
  source->topics = Topics(topics, lines, "");
  const int64_t per_topic = PerTopic(source->topics.size());
  for (const std::string& topic : source->topics) {
    if (!source->mock->CreateTopic(topic, 3).empty()) std::abort();
    std::vector<std::string> batch;
    for (int64_t sent = 0; sent < per_topic;) {
      batch.clear();
      for (; sent < per_topic && batch.size() < 10000; ++sent) batch.push_back(orvenna::bench::Line(lines, sent));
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

// What the endpoint took, counted by distinct lines: each document is
// matched against the expected document of its line (topic and sequence
// number), on the endpoint's connection threads, which may outlive the run.
// The counts are atomics and the lines one bit each, so that connections
// count side by side at the cost of a comparison of bytes; a waiter is
// woken once a body.
class LineCounter {
 public:
  explicit LineCounter(orvenna::bench::DocumentMatcher matcher)
      : matcher_(std::move(matcher)),
        per_topic_(PerTopic(matcher_.topics().size())),
        seen_((static_cast<size_t>(per_topic_) * matcher_.topics().size() + 63) / 64) {}

  void Take(std::string_view body) {
    const auto now = Clock::now();
    int64_t expected = 0;
    first_ns_.compare_exchange_strong(expected, Nanos(now));
    size_t documents = 0, fresh = 0;
    for (size_t at = 0; at < body.size();) {
      size_t action_end = body.find('\n', at);
      if (action_end == std::string_view::npos) break;
      size_t end = body.find('\n', action_end + 1);
      std::string_view document = body.substr(action_end + 1, end - action_end - 1);
      at = end == std::string_view::npos ? body.size() : end + 1;
      ++documents;
      std::optional<orvenna::bench::LineOf> line = matcher_.Match(document);
      if (!line) {
        NoteWrong(document);
        continue;
      }
      const size_t bit = line->topic * static_cast<size_t>(per_topic_) + static_cast<size_t>(line->seq);
      const uint64_t mask = uint64_t{1} << (bit % 64);
      if ((seen_[bit / 64].fetch_or(mask, std::memory_order_relaxed) & mask) == 0) ++fresh;
    }
    documents_ += documents;
    if (fresh > 0) {
      distinct_ += fresh;
      last_new_ns_.store(Nanos(Clock::now()));
    }
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  // Waits, at most `timeout`, for `distinct` lines, or until `gone` says
  // the peer ended.
  bool WaitFor(size_t distinct, std::chrono::seconds timeout, const std::function<bool()>& gone = {}) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    while (distinct_.load() < distinct && Clock::now() < deadline) {
      cv_.wait_for(lock, 1s);
      if (gone && gone()) return distinct_.load() >= distinct;
    }
    return distinct_.load() >= distinct;
  }
  Clock::time_point first() const { return FromNanos(first_ns_.load()); }
  Clock::time_point last_new() const { return FromNanos(last_new_ns_.load()); }
  int64_t documents() const { return static_cast<int64_t>(documents_.load()); }
  int64_t distinct() const { return static_cast<int64_t>(distinct_.load()); }
  int64_t wrong() const { return static_cast<int64_t>(wrong_.load()); }
  std::string first_wrong() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_wrong_;
  }
  const orvenna::bench::DocumentMatcher& matcher() const { return matcher_; }

 private:
  static int64_t Nanos(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static Clock::time_point FromNanos(int64_t ns) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  }
  void NoteWrong(std::string_view document) {
    if (wrong_++ > 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    first_wrong_ = std::string(document);
  }

  const orvenna::bench::DocumentMatcher matcher_;
  const int64_t per_topic_;
  std::vector<std::atomic<uint64_t>> seen_;  // one bit a line: topic * per topic + sequence number
  std::atomic<size_t> documents_{0};
  std::atomic<size_t> distinct_{0};
  std::atomic<size_t> wrong_{0};
  std::atomic<int64_t> first_ns_{0};
  std::atomic<int64_t> last_new_ns_{0};
  std::mutex mu_;
  std::condition_variable cv_;  // a body was counted
  std::string first_wrong_;     // guarded by mu_
};

// The counter of a peer's documents at `es`: the service's documents of
// the run's lines, or rsyslogd's (the same JSON strings, "/" written "\/").
std::shared_ptr<LineCounter> CountLines(orvenna::test::BulkEndpoint& es, int lines,
                                        const std::vector<std::string>& topics, bool escaped_slashes) {
  orvenna::bench::DocumentTemplate document = orvenna::bench::ServiceDocument(lines);
  if (escaped_slashes) document = orvenna::bench::WithEscapedSlashes(document);
  auto counter = std::make_shared<LineCounter>(
      orvenna::bench::DocumentMatcher(std::move(document), topics, PerTopic(topics.size())));
  es.SetBulkObserver([counter](std::string_view body, size_t) { counter->Take(body); });
  return counter;
}

// Empty when every document the counter took was the expected one of its
// line, else what differs.
std::string WrongDocuments(LineCounter& counter) {
  if (counter.wrong() == 0) return {};
  const orvenna::bench::DocumentMatcher& m = counter.matcher();
  return std::to_string(counter.wrong()) + " documents differ from the service's; the first:\n  " +
         counter.first_wrong() + "\nwhere the document of line 0 is\n  " +
         orvenna::bench::Document(m.document(), 0, m.topics().front());
}

// How long a run waits for its last line, and how long after its last new
// line its documents are counted again (late doubles).
constexpr auto kRunTimeout = 900s;
constexpr auto kRecount = 3s;

// What one process run measured: from its start and from the first document
// to the last new line, the documents counted again after kRecount, its CPU
// time and its peak resident memory.
struct ProcessRun {
  Clock::time_point start{};
  Clock::time_point first{};
  Clock::time_point last{};
  int64_t lines = 0;      // distinct lines stored
  int64_t documents = 0;  // documents stored, doubles included
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
};

// What an endpoint run's counter says, once counted again after kRecount.
void FromCounter(LineCounter& counter, ProcessRun* run) {
  run->first = counter.first();
  run->last = counter.last_new();
  std::this_thread::sleep_for(kRecount);
  run->lines = counter.distinct();
  run->documents = counter.documents();
}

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
// second, the same lag for every peer). Notes the run's first and last,
// and the count again after kRecount and a refresh. A peer without ids may
// reach `n` with doubles: the node's count cannot tell them from lines.
bool WaitForNode(const std::string& index, int64_t n, std::chrono::seconds timeout, ProcessRun* run) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int64_t count = NodeCount(index);
    if (count > 0 && run->first == Clock::time_point{}) run->first = Clock::now();
    if (count >= n) {
      run->last = Clock::now();
      std::this_thread::sleep_for(kRecount);
      orvenna::test::HttpSend(NodeUrl() + "/" + index + "/_refresh", "POST", "");
      run->documents = NodeCount(index);
      run->lines = n;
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

void DeleteIndex(const std::string& index) { orvenna::test::HttpRequest(NodeUrl() + "/" + index, "DELETE"); }

// The node's ceiling, measured once a run with the documents of the rows
// into it (see node_ceiling.h): the best of 1 to 16 connections.
const orvenna::bench::CeilingTry& Ceiling() {
  static const orvenna::bench::CeilingTry best = [] {
    std::vector<orvenna::bench::CeilingTry> tries;
    orvenna::bench::CeilingTry b = orvenna::bench::NodeCeiling(
        NodeUrl(), "bench-ceiling-" + std::to_string(getpid()),
        orvenna::bench::CeilingBodies(Messages(), "bench_default_0"), &tries);
    for (const orvenna::bench::CeilingTry& t : tries) {
      std::fprintf(stderr, "node ceiling: %d connections: %.0f documents/s, %lld refused%s%s\n", t.connections,
                   t.docs_per_s(), static_cast<long long>(t.refused), t.error.empty() ? "" : ": ",
                   t.error.c_str());
    }
    return b;
  }();
  return best;
}

void Report(benchmark::State& state, const ProcessRun& run, bool into_node) {
  auto elapsed = std::chrono::duration<double>(run.last - run.start).count();
  auto from_first = std::chrono::duration<double>(run.last - run.first).count();
  auto lines = static_cast<double>(run.lines);
  state.SetIterationTime(elapsed);
  state.counters["msgs_per_s"] = lines / elapsed;
  state.counters["msgs_per_s_from_first"] = lines / from_first;
  state.counters["cpu_s_per_100k"] = run.cpu_seconds * 1e5 / static_cast<double>(Messages());
  state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_rss_kib) / 1024;
  state.counters["documents"] = static_cast<double>(run.documents);
  state.counters["doubles"] = static_cast<double>(run.documents - run.lines);
  if (into_node && Ceiling().docs_per_s() > 0) {
    state.counters["part_of_ceiling"] = lines / from_first / Ceiling().docs_per_s();
  }
}

// The service's settings in a row: the bench's own (bulk_size 1000, the
// dump as the row says, [es] workers as ORVENNA_BENCH_WORKERS or the row
// says), or the built-in defaults (the addresses and the delivery only).
struct ServiceRow {
  int topics = 1;
  int lines = kDefaultLines;
  bool at_least_once = true;
  bool dump = false;
  bool defaults = false;
  int workers = 0;  // into the node: [es] workers; 0: as ORVENNA_BENCH_WORKERS says
  bool into_node = false;
  int use = 0;      // the row's own source (the groups are named after the topics)
};

std::string Settings(const ServiceRow& row, const Source& kafka, const std::string& etcd, const std::string& es,
                     const std::string& index) {
  std::string text = "[kafka]\naddress = " + kafka.bootstrap + "\ndelivery = " +
                     (row.at_least_once ? "at-least-once" : "at-most-once") + "\n[etcd]\naddress = " + etcd +
                     "\n[es]\naddress = " + es + "\n";
  if (row.defaults) return text;
  text += "index = " + index + "\nbulk_size = 1000\n";
  text += row.workers > 0 ? "workers = " + std::to_string(row.workers) + "\n" : WorkersLine();
  text += std::string("[output]\ndump = ") + (row.dump ? "true" : "false") + "\n";
  return text;
}

void OrvennaProcess(benchmark::State& state, const ServiceRow& row) {
  auto& kafka = Cluster(row.topics, row.lines, row.use);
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
    std::shared_ptr<LineCounter> counter;
    if (!row.into_node) counter = CountLines(es, row.lines, kafka.topics, /*escaped_slashes=*/false);
    // On the defaults the index is the service's own, "logs".
    const std::string index = !row.into_node || row.defaults ? "logs" : NodeIndex("orvenna");
    if (row.into_node) DeleteIndex(index);
    std::ofstream(dir + "/orvenna.conf") << Settings(row, kafka, etcd->Endpoint(), row.into_node ? NodeUrl() : es.url(),
                                                     index);
    double cpu_before = ChildCpuSeconds();
    run.start = Clock::now();
    auto p = orvenna::test::Process::Spawn(
        {{Binary(), "-c", dir + "/orvenna.conf"}, {{"TZ", "UTC"}}, dir, /*stdout_to_null=*/true}, &error);
    if (!p) return state.SkipWithError(error.c_str());
    bool all = false;
    if (row.into_node) {
      all = WaitForNode(index, Messages(), kRunTimeout, &run);
    } else {
      all = counter->WaitFor(static_cast<size_t>(Messages()), kRunTimeout);
      if (all) FromCounter(*counter, &run);
    }
    run.peak_rss_kib = PeakRssKiB(p->pid());
    p->Signal(SIGTERM);
    p->WaitFor(60s);
    if (row.into_node) DeleteIndex(index);
    // ORVENNA_BENCH_LOG=<path>: the service log of the run, for a closer look.
    if (const char* log = std::getenv("ORVENNA_BENCH_LOG")) std::ofstream(log) << p->Stderr();
    if (!all) {
      orvenna::test::RemoveTree(dir);
      return state.SkipWithError("not every line arrived");
    }
    if (counter) {
      std::string wrong = WrongDocuments(*counter);
      if (!wrong.empty()) {
        orvenna::test::RemoveTree(dir);
        return state.SkipWithError(wrong.c_str());
      }
    }
    run.cpu_seconds = ChildCpuSeconds() - cpu_before;
    Report(state, run, row.into_node);
  }
  orvenna::test::RemoveTree(dir);
}

// Arguments: topics, lines, delivery (0 at-most-once, 1 at-least-once), dump
// (0 off).
void BM_OrvennaProcess(benchmark::State& state) {
  OrvennaProcess(state, {.topics = static_cast<int>(state.range(0)),
                         .lines = static_cast<int>(state.range(1)),
                         .at_least_once = state.range(2) == 1,
                         .dump = state.range(3) == 1,
                         .use = static_cast<int>(1 + state.range(2) * 2 + state.range(3))});
}

// Arguments: topics, lines; at least once on the built-in defaults.
void BM_OrvennaDefaults(benchmark::State& state) {
  OrvennaProcess(state, {.topics = static_cast<int>(state.range(0)),
                         .lines = static_cast<int>(state.range(1)),
                         .defaults = true,
                         .use = 9});
}

// One topic of default lines at least once, into the node, with [es]
// workers `workers`, or on the built-in defaults with 0.
void OrvennaIntoNode(benchmark::State& state, int workers) {
  OrvennaProcess(state, {.defaults = workers == 0, .workers = workers, .into_node = true, .use = 10 + workers});
}

void BM_NodeCeiling(benchmark::State& state) {
  for (auto _ : state) {
    const orvenna::bench::CeilingTry& best = Ceiling();
    if (best.docs_per_s() <= 0) return state.SkipWithError("no try of the node's ceiling went through");
    state.SetIterationTime(best.seconds);
    state.counters["docs_per_s"] = best.docs_per_s();
    state.counters["connections"] = best.connections;
  }
}

// A bare consumer per topic, in a thread each, with the service's client
// settings: reads until the topic's share of messages came, committing each
// synchronously when asked. Returns the messages consumed.
int64_t BareConsumer(const std::string& brokers, const std::string& group, const std::string& topic,
                     int64_t messages, bool commit) {
  // Without commits the client reads with the at-least-once mode's
  // settings, but with queue bounds it never reaches: nothing pauses its
  // fetches (the service wakes its client when they would), so this is the
  // most the client alone reaches there.
  orvenna::kafka::ReaderOptions options = orvenna::kafka::ReaderOptions::For(
      commit ? orvenna::settings::Delivery::kAtMostOnce : orvenna::settings::Delivery::kAtLeastOnce);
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

std::string Tail(const std::string& text, size_t max_chars = 2000) {
  return text.size() <= max_chars ? text : text.substr(text.size() - max_chars);
}

// rsyslogd's main queue in a row: the bench's own (see rsyslog_peer.cc) or
// tuned: a queue of 100,000, batches of 5,000, 4 workers, bodies as large as
// a batch makes them.
void Tune(bool tuned, orvenna::bench::RsyslogPeerOptions* options) {
  if (!tuned) return;
  options->queue_size = 100000;
  options->batch_size = 5000;
  options->workers = 4;
  options->max_bytes = 0;
}

// The same messages through Debian's rsyslogd: one imkafka input per topic
// from the first offset, service lines split by mmnormalize as the service
// splits them (a topic's name says which), omelasticsearch in bulk mode
// into a fresh endpoint. Its clock starts when rsyslogd is spawned, after
// the configuration check.
void RsyslogProcess(benchmark::State& state, bool into_node, bool tuned) {
  int topics = into_node ? 1 : static_cast<int>(state.range(0));
  int lines = into_node ? kDefaultLines : static_cast<int>(state.range(1));
  auto& kafka = Cluster(topics, lines);
  static int group_number = 0;
  std::string dir = orvenna::test::MakeTempDir("orvenna-rsyslog");
  for (auto _ : state) {
    orvenna::test::BulkEndpointOptions es_options;
    es_options.count_only = true;
    orvenna::test::BulkEndpoint es(es_options);
    ProcessRun run;
    std::shared_ptr<LineCounter> counter;
    if (!into_node) counter = CountLines(es, lines, kafka.topics, /*escaped_slashes=*/true);
    const std::string index = into_node ? NodeIndex("rsyslog") : "logs";
    orvenna::bench::RsyslogPeerOptions options{.brokers = kafka.bootstrap,
                                               .topics = kafka.topics,
                                               .consumer_group = "rsyslog-bench-" + std::to_string(getpid()) + "-" +
                                                                 std::to_string(++group_number),
                                               .endpoint_url = into_node ? NodeUrl() : es.url(),
                                               .index = index,
                                               .work_dir = dir,
                                               .parse_service_lines = true};
    Tune(tuned, &options);
    orvenna::bench::RsyslogPeer rsyslog;
    std::string error = rsyslog.Start(options);
    if (!error.empty()) {
      orvenna::test::RemoveTree(dir);
      return state.SkipWithError(error.c_str());
    }
    double cpu_before = ChildCpuSeconds();  // the reaped configuration check is in it
    run.start = rsyslog.started_at();
    bool all = false;
    if (into_node) {
      all = WaitForNode(index, Messages(), kRunTimeout, &run);
    } else {
      all = counter->WaitFor(static_cast<size_t>(Messages()), kRunTimeout, [&] { return !rsyslog.StillRuns(); });
      if (all) FromCounter(*counter, &run);
    }
    run.peak_rss_kib = PeakRssKiB(rsyslog.pid());
    rsyslog.Stop();
    if (into_node) DeleteIndex(index);
    if (!all) {
      std::string why = "not every line arrived (" + std::to_string(counter ? counter->distinct() : NodeCount(index)) +
                        "):\n" + Tail(rsyslog.Diagnostics());
      orvenna::test::RemoveTree(dir);
      return state.SkipWithError(why.c_str());
    }
    if (counter) {
      std::string wrong = WrongDocuments(*counter);
      if (!wrong.empty()) {
        orvenna::test::RemoveTree(dir);
        return state.SkipWithError(wrong.c_str());
      }
    }
    run.cpu_seconds = ChildCpuSeconds() - cpu_before;
    Report(state, run, into_node);
  }
  orvenna::test::RemoveTree(dir);
}

void BM_RsyslogProcess(benchmark::State& state) { RsyslogProcess(state, false, false); }
void BM_RsyslogTuned(benchmark::State& state) { RsyslogProcess(state, false, true); }
void BM_RsyslogIntoNode(benchmark::State& state) { RsyslogProcess(state, true, false); }
void BM_RsyslogTunedIntoNode(benchmark::State& state) { RsyslogProcess(state, true, true); }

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
BENCHMARK(BM_OrvennaDefaults)
    ->ArgNames({"topics", "lines"})
    ->ArgsProduct({{1, 4}, {kDefaultLines, kServiceLines}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RsyslogProcess)
    ->ArgNames({"topics", "lines"})
    ->ArgsProduct({{1, 4}, {kDefaultLines, kServiceLines}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RsyslogTuned)
    ->ArgNames({"topics", "lines"})
    ->ArgsProduct({{1, 4}, {kDefaultLines, kServiceLines}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void IntoNodeRow(const std::string& name, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(fn))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

}  // namespace

int main(int argc, char** argv) {
  // Into a real node only when one is named: its ceiling first, then one
  // topic of default lines at least once (the same documents for all).
  if (!NodeUrl().empty()) {
    IntoNodeRow("BM_NodeCeiling", BM_NodeCeiling);
    IntoNodeRow("BM_OrvennaIntoNode/defaults", [](benchmark::State& state) { OrvennaIntoNode(state, 0); });
    for (int workers : {1, 2, 4, 8}) {
      IntoNodeRow("BM_OrvennaIntoNode/topics:1/lines:0/at_least_once:1/dump:0/workers:" + std::to_string(workers),
                  [workers](benchmark::State& state) { OrvennaIntoNode(state, workers); });
    }
    IntoNodeRow("BM_RsyslogIntoNode/topics:1/lines:0", BM_RsyslogIntoNode);
    IntoNodeRow("BM_RsyslogTunedIntoNode/topics:1/lines:0", BM_RsyslogTunedIntoNode);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
