// The record path per message: FormatServiceLine + Edit + the document
// writer, and the document writer beside nlohmann-json's dump of the same
// record (the reference) in the same run. Also the record path through the
// chain into the sender's queue with and without the metric updates the
// service makes per record, in the same run, to show what the metrics cost,
// and with the record dump into /dev/null and into a pipe that a thread
// drains, to show what the dump costs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "consumer/record_path.h"
#include "metrics/metrics.h"
#include "record/document.h"
#include "record/formatters.h"
#include "record/timestamp.h"

using orvenna::consumer::Stamped;

namespace {

using orvenna::record::Record;

constexpr std::string_view kServiceLine =
    "WARNING: 21-03-15 10:20:30 [w.php:12] errno[0] logId[77] uri[/a] refer[] cookie[k=v] "
    "ua[agent] host[h1] clientIp[c1] optime[0.5] request_params[a=b] errmsg[bad]";

std::string DefaultLine() {
  std::string line = "127.0.0.1 - - [15/Mar/2021:10:20:30 +0000] \"GET /index.html?a=1&b=<2> "
                     "HTTP/1.1\" 200 512 \"-\" \"Mozilla/5.0\" ";
  while (line.size() < 1024) line += "payload-text ";
  line.resize(1024);
  return line;
}

Record ServiceRecord() {
  return Stamped(orvenna::record::FormatServiceLine("svc_service", kServiceLine));
}

Record DefaultRecord() {
  static const std::string line = DefaultLine();  // the record views it
  return Stamped(orvenna::record::FormatDefaultLine("nginx", line));
}

// The same record as nlohmann-json would hold it (sorted object keys).
nlohmann::json AsJson(const Record& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, value] : m) {
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      j[name] = *text;
    } else {
      std::string ts;
      orvenna::record::AppendRfc3339(std::get<orvenna::record::Timestamp>(value), &ts);
      j[name] = ts;
    }
  }
  return j;
}

void BM_ServiceLineFormatEditEncode(benchmark::State& state) {
  std::string doc;
  for (auto _ : state) {
    Record m = Stamped(
        orvenna::record::FormatServiceLine("svc_service", kServiceLine));
    doc.clear();
    orvenna::record::AppendDocument(m, &doc);
    benchmark::DoNotOptimize(doc.data());
  }
}
BENCHMARK(BM_ServiceLineFormatEditEncode);

void BM_DefaultLineFormatEditEncode(benchmark::State& state) {
  std::string line = DefaultLine();
  std::string doc;
  for (auto _ : state) {
    Record m = Stamped(orvenna::record::FormatDefaultLine("nginx", line));
    doc.clear();
    orvenna::record::AppendDocument(m, &doc);
    benchmark::DoNotOptimize(doc.data());
  }
}
BENCHMARK(BM_DefaultLineFormatEditEncode);

template <Record (*Make)()>
void BM_EncodeOurs(benchmark::State& state) {
  Record m = Make();
  std::string doc;
  for (auto _ : state) {
    doc.clear();
    orvenna::record::AppendDocument(m, &doc);
    benchmark::DoNotOptimize(doc.data());
  }
}

template <Record (*Make)()>
void BM_EncodeNlohmannReference(benchmark::State& state) {
  nlohmann::json j = AsJson(Make());
  for (auto _ : state) {
    std::string doc = j.dump();
    benchmark::DoNotOptimize(doc.data());
  }
}

BENCHMARK(BM_EncodeOurs<ServiceRecord>)->Name("EncodeOurs/service");
BENCHMARK(BM_EncodeNlohmannReference<ServiceRecord>)->Name("EncodeNlohmann/service");
BENCHMARK(BM_EncodeOurs<DefaultRecord>)->Name("EncodeOurs/default_1KiB");
BENCHMARK(BM_EncodeNlohmannReference<DefaultRecord>)->Name("EncodeNlohmann/default_1KiB");

// One record's way as the service makes it: the reader's count, format,
// the record path (stamp, document written into the batch, hand-over into
// the record queue every 1,000 records, counted), the sender taking the
// batch and copying it into its body, its held records and bytes and the
// delivered count; with `counted` false, the same without any metric. Every
// update is a relaxed atomic on a child looked up once. With `dump`, each
// record's dump goes there too.
void RecordPath(benchmark::State& state, std::string_view topic, const std::string& line, bool counted,
                orvenna::consumer::DumpOutput* dump = nullptr) {
  namespace metrics = orvenna::metrics;
  metrics::Registry registry;
  auto read = registry.AddCounter("read_total", "Read.", {"topic"}).With({std::string(topic)});
  auto handed = registry.AddCounter("handed_total", "Handed.", {"topic"}).With({std::string(topic)});
  auto delivered = registry.AddCounter("delivered_total", "Delivered.").With();
  auto held_records = registry.AddIntGauge("held_records", "Held.").With();
  auto held_bytes = registry.AddIntGauge("held_bytes", "Held bytes.").With();
  orvenna::consumer::PathCounters counters;
  if (counted) counters.handed = handed;
  orvenna::consumer::RecordQueue queue(1000);
  orvenna::consumer::RecordPath path(queue, {.dump = dump, .counters = counters});
  const orvenna::record::Formatter format = topic.find("service") != std::string_view::npos
                                                ? orvenna::record::Formatter{orvenna::record::FormatServiceLine}
                                                : orvenna::record::Formatter{orvenna::record::FormatDefaultLine};
  const std::string topic_name(topic);
  Record m;
  std::string body;
  int64_t records = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (counted) read->Inc();
    format(topic_name, line, &m);
    if (path.Add(m) == 0) continue;
    std::optional<orvenna::sender::Batch> batch = queue.TryRecv();
    body.assign(batch->body.text());
    if (counted) {
      held_records->Set(records += static_cast<int64_t>(batch->size()));
      held_bytes->Set(bytes += static_cast<int64_t>(body.size()));
      delivered->Add(batch->size());
    }
    benchmark::DoNotOptimize(body.data());
    queue.GiveBack(std::move(*batch));
  }
  state.counters["counted"] = counted ? 1 : 0;
}

void BM_RecordPathDefault(benchmark::State& state) {
  RecordPath(state, "nginx", DefaultLine(), state.range(0) != 0);
}
void BM_RecordPathService(benchmark::State& state) {
  RecordPath(state, "svc_service", std::string(kServiceLine), state.range(0) != 0);
}
// Arg 0: without metrics, 1: with; repeated, so that the medians compare.
BENCHMARK(BM_RecordPathDefault)->Arg(0)->Arg(1)->Repetitions(10)->DisplayAggregatesOnly(true);
BENCHMARK(BM_RecordPathService)->Arg(0)->Arg(1)->Repetitions(10)->DisplayAggregatesOnly(true);

// Standard output pointed elsewhere while the object lives: at /dev/null,
// or at a pipe that a thread of its own drains as fast as it can (as
// `orvenna | cat > file` would read it). The benchmark's own report goes
// to standard output again afterwards.
class StdoutElsewhere {
 public:
  explicit StdoutElsewhere(bool pipe) : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    if (!pipe) {
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, STDOUT_FILENO);
      close(null);
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    drain_ = std::thread([fd = fds[0]] {
      static char chunk[1 << 16];
      while (read(fd, chunk, sizeof(chunk)) > 0) {
      }
      close(fd);
    });
  }
  // The pipe's last writing end closes here, which ends the drain.
  ~StdoutElsewhere() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (drain_.joinable()) drain_.join();
  }
  StdoutElsewhere(const StdoutElsewhere&) = delete;
  StdoutElsewhere& operator=(const StdoutElsewhere&) = delete;

 private:
  const int saved_;
  std::thread drain_;
};

// The record path with metrics and the dump: arg 0 into /dev/null, 1 into
// a drained pipe. Wall time is the consumer's; CPU time is the process's,
// whatever thread writes the dumps (the drain's reads too).
void RecordPathDumped(benchmark::State& state, std::string_view topic, const std::string& line) {
  StdoutElsewhere out(state.range(0) == 1);
  orvenna::consumer::DumpOutput dump;  // after `out`: it writes to the redirected output, and is gone before it
  RecordPath(state, topic, line, /*counted=*/true, &dump);
}
void BM_RecordPathDumpedDefault(benchmark::State& state) { RecordPathDumped(state, "nginx", DefaultLine()); }
void BM_RecordPathDumpedService(benchmark::State& state) {
  RecordPathDumped(state, "svc_service", std::string(kServiceLine));
}
BENCHMARK(BM_RecordPathDumpedDefault)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(10)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_RecordPathDumpedService)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(10)
    ->DisplayAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
