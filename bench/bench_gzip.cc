// Compressing a 10 MiB bulk body of service records with gzip at levels 1,
// 3 and 6, beside copying the same bytes with memcpy (the floor), and
// reading it back. Counters: MB/s of the uncompressed body (10^6 bytes per
// second) and the ratio of uncompressed to compressed bytes.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "consumer/record_path.h"
#include "elasticsearch/gzip.h"
#include "record/document.h"
#include "record/formatters.h"

using orvenna::consumer::Stamped;

namespace {

using orvenna::elasticsearch::GzipCompress;
using orvenna::elasticsearch::GzipDecompress;

constexpr size_t kBodyBytes = size_t{10} << 20;
constexpr char kActionLine[] = "{\"index\":{\"_index\":\"logs\"}}\n";

// A service warning line whose ids, addresses, times and paths change from
// record to record, as a busy service's do; the rest repeats, as it does.
std::string ServiceLine(unsigned k) {
  unsigned h = k * 2654435761u;
  return "WARNING: 21-03-15 10:" + std::to_string(20 + k / 60000 % 40) + ":" + std::to_string(10 + k / 1000 % 50) +
         " [w.php:" + std::to_string(10 + h % 300) + "] errno[" + std::to_string(h % 7 == 0 ? 110 : 0) + "] logId[" +
         std::to_string(3000000000u + h % 1000000000u) + "] uri[/api/v1/items/" + std::to_string(h % 100000) +
         "] refer[https://example.com/page/" + std::to_string(h % 500) + "] cookie[session=" + std::to_string(h) +
         "] ua[Mozilla/5.0 (X11; Linux x86_64)] host[web-" + std::to_string(h % 24) + "] clientIp[10." +
         std::to_string(h % 256) + "." + std::to_string(h / 256 % 256) + "." + std::to_string(h / 65536 % 256) +
         "] optime[0." + std::to_string(h % 1000) + "] request_params[id=" + std::to_string(h % 9973) +
         "&q=<x>] errmsg[" + (h % 5 == 0 ? "upstream timed out" : "ok") + "]";
}

// The body the sender would POST: an action line and a document per record.
std::string BulkBody() {
  std::string body;
  body.reserve(kBodyBytes + 4096);
  std::string document;
  for (unsigned k = 0;; ++k) {
    document.clear();
    const std::string line = ServiceLine(k);  // the record views it
    auto record = Stamped(orvenna::record::FormatServiceLine("svc_service", line));
    orvenna::record::AppendDocument(record, &document);
    if (body.size() + sizeof(kActionLine) - 1 + document.size() + 1 > kBodyBytes) break;
    body += kActionLine;
    body += document;
    body += '\n';
  }
  return body;
}

const std::string& Body() {
  static const std::string body = BulkBody();
  return body;
}

void SetThroughput(benchmark::State& state) {
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(Body().size() * state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_Memcpy(benchmark::State& state) {
  std::string out(Body().size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), Body().data(), Body().size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetThroughput(state);
  state.counters["ratio"] = 1;
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_GzipCompress(benchmark::State& state) {
  int level = static_cast<int>(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!GzipCompress(Body(), level, &out)) state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  SetThroughput(state);
  state.counters["ratio"] = static_cast<double>(Body().size()) / static_cast<double>(out.size());
  state.counters["body_MiB"] = static_cast<double>(Body().size()) / (1 << 20);
}
BENCHMARK(BM_GzipCompress)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

// Reading the level-6 stream back: what the node pays for it.
void BM_GzipDecompress(benchmark::State& state) {
  std::string gz;
  GzipCompress(Body(), 6, &gz);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!GzipDecompress(gz, &out, Body().size())) state.SkipWithError("decompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  SetThroughput(state);
  state.counters["ratio"] = static_cast<double>(Body().size()) / static_cast<double>(gz.size());
}
BENCHMARK(BM_GzipDecompress)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
