// Reading a typical bulk answer of 1,000 items: the incremental reader fed
// in libcurl's 16 KiB chunks against a whole-body nlohmann-json parse and
// walk of the same text (what the client did before), for an answer where
// every item went in and one where some failed. Report the ratio of the
// two per case.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "elasticsearch/bulk_answer.h"

namespace {

using orvenna::elasticsearch::BulkAnswerReader;
using orvenna::elasticsearch::BulkResult;

constexpr size_t kItems = 1000;
constexpr size_t kChunk = 16 * 1024;  // CURL_MAX_WRITE_SIZE

// The answer Elasticsearch gives to 1,000 index actions; every 50th item
// refused (429 or 400) when `failures`.
std::string Answer(bool failures) {
  std::string out = std::string("{\"took\":31,\"errors\":") + (failures ? "true" : "false") + ",\"items\":[";
  for (size_t k = 0; k < kItems; ++k) {
    if (k > 0) out += ',';
    std::string id = "nginx-0-" + std::to_string(100000 + k);
    if (failures && k % 50 == 7) {
      out += "{\"index\":{\"_index\":\"logs-2024.05.01\",\"_id\":\"" + id +
             "\",\"status\":429,\"error\":{\"type\":\"es_rejected_execution_exception\",\"reason\":\"rejected "
             "execution of coordinating operation [coordinating_and_primary_bytes=0, replica_bytes=0, "
             "all_bytes=0, coordinating_operation_bytes=1048576, max_coordinating_and_primary_bytes=107374182]\"}}}";
    } else if (failures && k % 50 == 31) {
      out += "{\"index\":{\"_index\":\"logs-2024.05.01\",\"_id\":\"" + id +
             "\",\"status\":400,\"error\":{\"type\":\"mapper_parsing_exception\",\"reason\":\"failed to parse "
             "field [status] of type [long] in document with id '" + id +
             "'. Preview of field's value: 'abc'\",\"caused_by\":{\"type\":\"illegal_argument_exception\","
             "\"reason\":\"For input string: \\\"abc\\\"\"}}}}";
    } else {
      out += "{\"index\":{\"_index\":\"logs-2024.05.01\",\"_id\":\"" + id +
             "\",\"_version\":1,\"result\":\"created\",\"_shards\":{\"total\":2,\"successful\":2,\"failed\":0},"
             "\"_seq_no\":" + std::to_string(5000 + k) + ",\"_primary_term\":1,\"status\":201}}";
    }
  }
  return out + "]}";
}

// The former whole-body reading: parse, then walk the items when
// "errors" is true, keeping the failures.
size_t NlohmannRead(const std::string& body) {
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) return 0;
  auto errors = answer.find("errors");
  if (errors == answer.end() || !errors->is_boolean() || !errors->get<bool>()) return 0;
  size_t failed = 0;
  for (const nlohmann::json& item : answer["items"]) {
    const nlohmann::json& action = item.begin().value();
    int status = action.value("status", 0);
    if (status >= 200 && status <= 299) continue;
    std::string type, reason;
    if (auto e = action.find("error"); e != action.end() && e->is_object()) {
      type = e->value("type", "");
      reason = e->value("reason", "");
    }
    failed += type.size() + reason.size() > 0;
  }
  return failed;
}

void BM_Nlohmann(benchmark::State& state) {
  const std::string body = Answer(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(NlohmannRead(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Nlohmann)->ArgName("failures")->Arg(0)->Arg(1);

void BM_Incremental(benchmark::State& state) {
  const std::string body = Answer(state.range(0) != 0);
  for (auto _ : state) {
    BulkAnswerReader reader(kItems);
    for (size_t at = 0; at < body.size(); at += kChunk) reader.Feed(std::string_view(body).substr(at, kChunk));
    BulkResult result = reader.Result();
    benchmark::DoNotOptimize(result.rejected.size() + result.send_again.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Incremental)->ArgName("failures")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
