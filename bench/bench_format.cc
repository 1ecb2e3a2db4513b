// The record path per message: FormatServiceWfLog + Edit + the document
// writer, and the document writer beside nlohmann-json's dump of the same
// record (the reference) in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "transfer/format/document.h"
#include "transfer/format/format.h"
#include "transfer/format/timestamp.h"
#include "transfer/handler/handler.h"

namespace {

using orvenna::format::Matedate;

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

Matedate ServiceRecord() {
  return orvenna::handler::Edit(orvenna::format::FormatServiceWfLog("svc_service", kServiceLine));
}

Matedate DefaultRecord() {
  return orvenna::handler::Edit(orvenna::format::DefaultLog("nginx", DefaultLine()));
}

// The same record as nlohmann-json would hold it (sorted object keys).
nlohmann::json AsJson(const Matedate& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, value] : m) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      j[name] = *text;
    } else {
      std::string ts;
      orvenna::format::AppendRfc3339(std::get<orvenna::format::Timestamp>(value), &ts);
      j[name] = ts;
    }
  }
  return j;
}

void BM_ServiceLineFormatEditEncode(benchmark::State& state) {
  std::string doc;
  for (auto _ : state) {
    Matedate m = orvenna::handler::Edit(
        orvenna::format::FormatServiceWfLog("svc_service", kServiceLine));
    doc.clear();
    orvenna::format::AppendDocument(m, &doc);
    benchmark::DoNotOptimize(doc.data());
  }
}
BENCHMARK(BM_ServiceLineFormatEditEncode);

void BM_DefaultLineFormatEditEncode(benchmark::State& state) {
  std::string line = DefaultLine();
  std::string doc;
  for (auto _ : state) {
    Matedate m = orvenna::handler::Edit(orvenna::format::DefaultLog("nginx", line));
    doc.clear();
    orvenna::format::AppendDocument(m, &doc);
    benchmark::DoNotOptimize(doc.data());
  }
}
BENCHMARK(BM_DefaultLineFormatEditEncode);

template <Matedate (*Make)()>
void BM_EncodeOurs(benchmark::State& state) {
  Matedate m = Make();
  std::string doc;
  for (auto _ : state) {
    doc.clear();
    orvenna::format::AppendDocument(m, &doc);
    benchmark::DoNotOptimize(doc.data());
  }
}

template <Matedate (*Make)()>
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

}  // namespace

BENCHMARK_MAIN();
