// The bulk sender's throughput: 100,000 service records from `messages` to
// one or three local endpoints that only count (gzip bodies are inflated
// there), with plain or gzip bodies, beside POSTing the same pre-built bodies
// with libcurl alone (the reference) in the same run; and the heap the sender
// holds per record while the node is down.
#include <malloc.h>
#include <time.h>

#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "base/log.h"
#include "consumer/record_path.h"
#include "elasticsearch/client.h"
#include "record/document.h"
#include "record/formatters.h"
#include "sender/record_queue.h"
#include "sender/sender.h"
#include "support/bulk_endpoint.h"

using orvenna::consumer::Stamped;

namespace {

using orvenna::record::Record;
using orvenna::sender::BulkBody;
using orvenna::base::Clock;

constexpr size_t kRecords = 100000;
constexpr size_t kRequestBytes = size_t{10} << 20;
// A hundredth of kRecords, so the queue cannot hold the whole load and the producing loop has to
// run alongside the sender.
constexpr size_t kQueueCapacity = 1000;

// Seconds per iteration of the reference and of writing the bodies, for the
// ratios of the sender.
double raw_seconds = 0;
double build_seconds = 0;

// The lines of the records, which the records view.
const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int k = 0; k < 16; ++k) {
      out.push_back("WARNING: 21-03-15 10:20:3" + std::to_string(k % 10) + " [w.php:12] errno[0] logId[" +
                    std::to_string(1000 + k) +
                    "] uri[/api/v1/items] refer[https://example.com/page] cookie[session=abc] "
                    "ua[Mozilla/5.0 (X11; Linux x86_64)] host[web-1] clientIp[10.0.0." +
                    std::to_string(k) + "] optime[0.05" + std::to_string(k) +
                    "] request_params[id=42&q=<x>] errmsg[upstream timed out]");
    }
    return out;
  }();
  return lines;
}

const std::vector<Record>& Records() {
  static const std::vector<Record> templates = [] {
    std::vector<Record> out;
    for (const std::string& line : Lines()) {
      out.push_back(Stamped(orvenna::record::FormatServiceLine("svc_service", line)));
    }
    return out;
  }();
  return templates;
}

// kRecords records as their consumers hand them over: batches of `per_batch`.
std::vector<orvenna::sender::Batch> Batches(size_t per_batch) {
  std::vector<orvenna::sender::Batch> batches;
  orvenna::sender::BatchWriter writer;
  for (size_t k = 0; k < kRecords; ++k) {
    if (k % per_batch == 0) batches.emplace_back();
    writer.Add(Records()[k % Records().size()], &batches.back());
  }
  return batches;
}

// The bodies the sender builds for the same records: at most 10 MiB each.
std::vector<std::string> PrebuiltBodies() {
  std::vector<std::string> bodies;
  // Every record's action: index into "logs", no id.
  constexpr std::string_view kActionLine = "{\"index\":{\"_index\":\"logs\"}}\n";
  BulkBody body;
  std::string document;
  for (size_t k = 0; k < kRecords; ++k) {
    document.clear();
    orvenna::record::AppendDocument(Records()[k % Records().size()], &document);
    if (!body.empty() && body.bytes() + kActionLine.size() + document.size() + 1 > kRequestBytes) {
      bodies.push_back(body.text());
      body = BulkBody();
    }
    std::string* item = body.BeginItem();
    item->append(kActionLine);
    item->append(document);
    item->push_back('\n');
  }
  bodies.push_back(body.text());
  return bodies;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

orvenna::test::BulkEndpointOptions CountingOnly() {
  orvenna::test::BulkEndpointOptions options;
  options.count_only = true;
  return options;
}

// libcurl fails a transfer whose callback reports fewer bytes than it was given, so the full size
// is returned. Without a callback the answers would go to standard output.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Returns null when the client cannot be opened, with the reason on standard error; both callers
// then skip their benchmark.
std::unique_ptr<orvenna::elasticsearch::Client> OpenClient(const std::string& url, int gzip_level = 0) {
  orvenna::elasticsearch::ClientOptions options;
  options.address = url;
  options.gzip_level = gzip_level;
  auto opened = orvenna::elasticsearch::Client::Open(options);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return nullptr;
  }
  return std::move(*opened);
}

void BM_RawCurlPost(benchmark::State& state) {
  orvenna::test::BulkEndpoint endpoint(CountingOnly());
  // Built before the loop, so the reference times posting alone. The strings must outlive each
  // transfer, because CURLOPT_POSTFIELDS keeps the pointer and does not copy.
  std::vector<std::string> bodies = PrebuiltBodies();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
  // A header name with nothing after the colon removes that header; libcurl could otherwise
  // announce a large body with "Expect: 100-continue" and wait for an interim answer.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  std::string url = endpoint.url() + "/_bulk";
  double total = 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    for (const std::string& body : bodies) {
      curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
      if (curl_easy_perform(curl.get()) != CURLE_OK) state.SkipWithError("POST failed");
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  raw_seconds = total / static_cast<double>(state.iterations());
  state.counters["body_bytes_per_record"] =
      static_cast<double>(endpoint.BulkBytes()) / static_cast<double>(kRecords * state.iterations());
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords * state.iterations()), benchmark::Counter::kIsRate);
}
// Benchmarks run in the order they are registered, so this one and BM_BuildBodies must stay above
// the sender's, which reads raw_seconds and build_seconds. The library may call a benchmark
// several times while it settles the iteration count; the last call's mean is the one that stays.
BENCHMARK(BM_RawCurlPost)->UseManualTime()->Unit(benchmark::kMillisecond);

// For reading the figures: the share of the sender's time spent writing
// the bodies (documents and action lines) for the same records.
void BM_BuildBodies(benchmark::State& state) {
  // Timed by hand as well, because the library's own result cannot be read from another benchmark
  // and the sender's ratio needs the mean.
  auto begin = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(PrebuiltBodies());
  build_seconds = std::chrono::duration<double>(Clock::now() - begin).count() /
                  static_cast<double>(state.iterations());
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildBodies)->Unit(benchmark::kMillisecond);

// Sums over all nodes, since the records of one run may be spread over several endpoints.
size_t DocumentsAt(const std::vector<std::unique_ptr<orvenna::test::BulkEndpoint>>& nodes) {
  size_t n = 0;
  for (const auto& node : nodes) n += node->DocumentCount();
  return n;
}

size_t BytesAt(const std::vector<std::unique_ptr<orvenna::test::BulkEndpoint>>& nodes) {
  size_t n = 0;
  for (const auto& node : nodes) n += node->BulkWireBytes();
  return n;
}

// Polls every 2 ms, so a measured time can run over by about that much. `count` is compared with
// the endpoints' running totals, not with what arrived since the call. False means that the bound
// passed first.
bool WaitForDocuments(const std::vector<std::unique_ptr<orvenna::test::BulkEndpoint>>& nodes, size_t count,
                      std::chrono::seconds bound) {
  auto deadline = Clock::now() + bound;
  while (DocumentsAt(nodes) < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// CPU time of all threads of the process together, so with several threads busy it can grow faster
// than the wall clock. 1 s and 500,000,000 ns give 1.5.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Arguments: the number of nodes, and the gzip level (0: plain bodies).
void BM_SenderMessagesToEndpoint(benchmark::State& state) {
  orvenna::base::SetLogSinkForTesting([](std::string_view) {});
  const int gzip_level = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<orvenna::test::BulkEndpoint>> nodes;
  std::string address;
  for (int64_t k = 0; k < state.range(0); ++k) {
    nodes.push_back(std::make_unique<orvenna::test::BulkEndpoint>(CountingOnly()));
    if (!address.empty()) address += ',';
    address += nodes.back()->url();
  }
  auto client = OpenClient(address, gzip_level);
  if (!client) return state.SkipWithError("no client");
  double cpu_seconds = 0;
  orvenna::base::Context ctx;
  orvenna::sender::SenderOptions options;
  options.period = std::chrono::milliseconds(10);
  double total = 0;
  for (auto _ : state) {
    // The batches are made before the clock starts: the consumers' work is
    // not the sender's.
    std::vector<orvenna::sender::Batch> batches = Batches(kQueueCapacity);
    auto queue = std::make_unique<orvenna::sender::RecordQueue>(kQueueCapacity);
    size_t before = DocumentsAt(nodes);
    std::thread sender([&] { orvenna::sender::RunSender(ctx, *client, *queue, options); });
    auto begin = Clock::now();
    double cpu_begin = ProcessCpuSeconds();
    for (orvenna::sender::Batch& batch : batches) queue->Send(std::move(batch));
    bool all = WaitForDocuments(nodes, before + kRecords, std::chrono::seconds(60));
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    cpu_seconds += ProcessCpuSeconds() - cpu_begin;
    queue->Close();
    sender.join();
    if (!all) state.SkipWithError("documents missing");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  double mean = total / static_cast<double>(state.iterations());
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords * state.iterations()), benchmark::Counter::kIsRate);
  if (raw_seconds > 0) state.counters["x_raw_post"] = mean / raw_seconds;
  if (raw_seconds > 0 && build_seconds > 0) {
    state.counters["x_build_and_post"] = mean / (raw_seconds + build_seconds);
  }
  // The process's CPU, the endpoints' threads (and their inflating) included.
  state.counters["cpu_us_per_record"] = cpu_seconds * 1e6 / static_cast<double>(kRecords * state.iterations());
  // Bytes on the wire per record; gzip bodies are counted as sent.
  state.counters["wire_bytes_per_record"] =
      static_cast<double>(BytesAt(nodes)) / static_cast<double>(kRecords * state.iterations());
  orvenna::base::SetLogSinkForTesting({});
}
BENCHMARK(BM_SenderMessagesToEndpoint)
    ->ArgNames({"nodes", "gzip"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Heap in use, the large blocks that malloc maps on their own included.
size_t HeapInUse() {
  // mallinfo2 reports in size_t; the int fields of the older mallinfo would wrap on a large heap.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Heap in use per record the sender holds while the node refuses connections.
void BM_SenderHeapPerHeldRecord(benchmark::State& state) {
  orvenna::base::SetLogSinkForTesting([](std::string_view) {});
  orvenna::test::BulkEndpoint endpoint;
  auto client = OpenClient(endpoint.url());
  if (!client) return state.SkipWithError("no client");
  endpoint.Refuse();
  orvenna::base::Context ctx;
  orvenna::sender::SenderOptions options;
  options.period = std::chrono::milliseconds(200);
  options.max_kept_records = 10 * kRecords;
  options.max_held_bytes = size_t{1} << 30;
  options.flush_timeout = std::chrono::milliseconds(1);
  double per_record = 0;
  for (auto _ : state) {
    // Capacity 0: every batch is taken when Send returns; one record each,
    // so that nothing of a batch is counted but what the sender keeps.
    auto queue = std::make_unique<orvenna::sender::RecordQueue>(0);
    orvenna::sender::BatchWriter writer;
    size_t baseline = HeapInUse();
    std::thread sender([&] { orvenna::sender::RunSender(ctx, *client, *queue, options); });
    for (size_t k = 0; k < kRecords; ++k) {
      orvenna::sender::Batch batch = queue->Spare();
      writer.Add(Records()[k % Records().size()], &batch);
      queue->Send(std::move(batch));
    }
    size_t held = HeapInUse();
    queue->Close();
    sender.join();
    per_record = static_cast<double>(held - baseline) / static_cast<double>(kRecords);
  }
  state.counters["heap_bytes_per_record"] = per_record;
  orvenna::base::SetLogSinkForTesting({});
}
BENCHMARK(BM_SenderHeapPerHeldRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
