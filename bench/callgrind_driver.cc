// callgrind_driver: what bench/callgrind_per_record.sh runs under callgrind
// to count the instructions a record costs.
//
//   callgrind_driver record-path --lines default|service --messages N
//     formats N distinct lines through the consumer's record path (the
//     formatter, the stamp, the document and its at-least-once action
//     written into a batch, the batch handed to the record queue, which
//     this thread empties), no dump; all of it inside RunRecordPath, which
//     the script alone counts (--toggle-collect).
//   callgrind_driver process --lines default|service --messages N
//                    --valgrind "valgrind --tool=callgrind ..." [--binary B]
//     fills a topic of the Kafka mock cluster with N distinct lines and runs
//     the service binary under the given valgrind command against it, a
//     real etcd and a counting bulk endpoint (at least once, the dump off),
//     stops it with SIGTERM once every document came, and waits for it.
//
// Exit status 0 when every record went through, 1 when not, 2 on a usage
// error. The cluster, etcd and the endpoint run in this process, outside
// what valgrind counts.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_lines.h"
#include "consumer/record_path.h"
#include "record/formatters.h"
#include "support/bulk_endpoint.h"
#include "support/etcd_server.h"
#include "support/kafka_mock.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using orvenna::bench::kDefaultLines;
using orvenna::bench::kServiceLines;

int Usage(const char* why) {
  std::fprintf(stderr,
               "callgrind_driver: %s\n"
               "usage: callgrind_driver record-path --lines default|service --messages N\n"
               "       callgrind_driver process --lines default|service --messages N --valgrind CMD [--binary B]\n",
               why);
  return 2;
}

// The topic's reader as the records' source: names the topic for the ids.
class Source : public orvenna::record::RecordSource {
 public:
  explicit Source(std::string topic) : topic_(std::move(topic)) {}
  const std::string& Topic() const override { return topic_; }
  void Done(int32_t, int64_t, int64_t) override {}

 private:
  const std::string topic_;
};

std::string TopicOf(int lines) { return lines == kServiceLines ? "bench_service_0" : "bench_default_0"; }

// The consumer's way of each line, as Consumer::AddToPath takes it; the
// queue is emptied as the sender would take its batches. Not inlined, so
// that callgrind counts this function and what it calls alone.
__attribute__((noinline)) size_t RunRecordPath(int lines, const std::vector<std::string>& values) {
  const std::string topic = TopicOf(lines);
  auto source = std::make_shared<Source>(topic);
  orvenna::consumer::RecordQueue queue(1000);
  orvenna::sender::ItemOptions items;
  items.document_ids = true;
  orvenna::consumer::RecordPath path(queue, {.items = items, .source = source});
  const orvenna::record::Formatter format = lines == kServiceLines
                                                ? orvenna::record::Formatter{orvenna::record::FormatServiceLine}
                                                : orvenna::record::Formatter{orvenna::record::FormatDefaultLine};
  orvenna::record::Record record;
  size_t taken = 0;
  int64_t offset = 0;
  auto take = [&] {
    while (std::optional<orvenna::sender::Batch> batch = queue.TryRecv()) {
      taken += batch->size();
      queue.GiveBack(std::move(*batch));
    }
  };
  for (const std::string& value : values) {
    format(topic, value, &record);
    record.origin = {source.get(), 0, offset++, 0, 1615803630000};
    if (path.Add(record) > 0) take();
  }
  path.HandOver();
  take();
  return taken;
}

int RecordPathRun(int lines, int64_t messages) {
  std::vector<std::string> values;
  values.reserve(static_cast<size_t>(messages));
  for (int64_t k = 0; k < messages; ++k) values.push_back(orvenna::bench::Line(lines, k));
  size_t taken = RunRecordPath(lines, values);
  std::printf("record path: %zu of %lld records\n", taken, static_cast<long long>(messages));
  return taken == static_cast<size_t>(messages) ? 0 : 1;
}

std::vector<std::string> Words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

int ProcessRun(int lines, int64_t messages, const std::string& valgrind, const std::string& binary) {
  const std::string topic = TopicOf(lines);
  orvenna::test::KafkaMock kafka(1);
  if (!kafka.CreateTopic(topic, 3).empty()) return Usage("cannot make the topic");
  std::vector<std::string> batch;
  for (int64_t sent = 0; sent < messages;) {
    batch.clear();
    for (; sent < messages && batch.size() < 10000; ++sent) batch.push_back(orvenna::bench::Line(lines, sent));
    if (std::string e = kafka.Produce(topic, batch, "lz4"); !e.empty()) return Usage(e.c_str());
  }
  std::string error;
  auto etcd = orvenna::test::EtcdServer::Start({}, &error);
  if (!etcd) return Usage(error.c_str());
  etcd->PutAll({{"/vendrik/config/bench", R"([{"topic":")" + topic + R"("}])"}, {"/vendrik/active/bench", "1"}});
  orvenna::test::BulkEndpointOptions es_options;
  es_options.count_only = true;
  orvenna::test::BulkEndpoint es(es_options);
  const std::string dir = orvenna::test::MakeTempDir("orvenna-callgrind");
  std::ofstream(dir + "/orvenna.conf") << "[kafka]\naddress = " << kafka.BootstrapServers()
                                       << "\ndelivery = at-least-once\n[etcd]\naddress = " << etcd->Endpoint()
                                       << "\n[es]\naddress = " << es.url() << "\n[output]\ndump = false\n";
  std::vector<std::string> argv = Words(valgrind);
  argv.insert(argv.end(), {binary, "-c", dir + "/orvenna.conf"});
  auto p = orvenna::test::Process::Spawn({argv, {{"TZ", "UTC"}}, dir, /*stdout_to_null=*/true}, &error);
  if (!p) return Usage(error.c_str());
  // Under callgrind the service runs some fifty times slower; a service
  // that ended early ends the wait.
  bool all = false;
  for (auto deadline = std::chrono::steady_clock::now() + 1800s; !all && std::chrono::steady_clock::now() < deadline;) {
    all = es.WaitForDocuments(static_cast<size_t>(messages), 1s);
    if (!all && p->WaitFor(0ms)) break;
  }
  p->Signal(SIGTERM);
  std::optional<orvenna::test::ExitInfo> ended = p->WaitFor(300s);
  if (!ended) {
    p->Signal(SIGKILL);
    p->WaitFor(30s);
  }
  orvenna::test::RemoveTree(dir);
  std::printf("process: %zu of %lld documents\n", es.DocumentCount(), static_cast<long long>(messages));
  if (!all || !ended || ended->code != 0) {
    std::fprintf(stderr, "%s", p->Stderr().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no mode");
  const std::string mode = argv[1];
  int lines = -1;
  int64_t messages = 0;
  std::string valgrind, binary = ORVENNA_BINARY;
  for (int k = 2; k + 1 < argc; k += 2) {
    const std::string flag = argv[k], value = argv[k + 1];
    if (flag == "--lines") {
      lines = value == "service" ? kServiceLines : value == "default" ? kDefaultLines : -1;
    } else if (flag == "--messages") {
      messages = std::atoll(value.c_str());
    } else if (flag == "--valgrind") {
      valgrind = value;
    } else if (flag == "--binary") {
      binary = value;
    } else {
      return Usage(("unknown option " + flag).c_str());
    }
  }
  if (argc % 2 != 0) return Usage("an option without its value");
  if (lines < 0 || messages <= 0) return Usage("--lines and --messages are needed");
  if (mode == "record-path") return RecordPathRun(lines, messages);
  if (mode == "process" && !valgrind.empty()) return ProcessRun(lines, messages, valgrind, binary);
  return Usage("a mode is record-path or process (with --valgrind)");
}
