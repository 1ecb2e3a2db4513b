// orvenna-bulk-endpoint: a local stand-in for an Elasticsearch node, for the
// quick start and the end-to-end tests. Answers HEAD and POST /_bulk on
// 127.0.0.1 and keeps each received document as one line of --out (or prints
// one line per bulk request) until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "support/bulk_endpoint.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: orvenna-bulk-endpoint --port N [--path /prefix] [--out FILE]\n");
  return 2;
}

// Every second line of a bulk body is a document.
void WriteDocuments(std::string_view body, std::ofstream& out) {
  size_t line = 0;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view text = body.substr(0, end);
    if (line % 2 == 1) out << text << '\n';
    ++line;
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
  }
  out.flush();
}

}  // namespace

int main(int argc, char** argv) {
  orvenna::test::BulkEndpointOptions options;
  options.count_only = true;
  std::string out_path;
  bool have_port = false;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    if (k + 1 >= argc) return Usage();
    std::string value = argv[++k];
    if (arg == "--port" || arg == "-port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage();
      options.port = static_cast<uint16_t>(port);
      have_port = true;
    } else if (arg == "--out" || arg == "-out") {
      out_path = value;
    } else if (arg == "--path" || arg == "-path") {
      options.path = value;
    } else {
      return Usage();
    }
  }
  if (!have_port) return Usage();

  // The endpoint's threads inherit the mask, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::ofstream out;
  if (!out_path.empty()) {
    out.open(out_path, std::ios::app);
    if (!out) {
      std::fprintf(stderr, "orvenna-bulk-endpoint: cannot open %s: %s\n", out_path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  std::mutex out_mu;
  orvenna::test::BulkEndpoint endpoint(options);
  if (!endpoint.error().empty()) {
    std::fprintf(stderr, "orvenna-bulk-endpoint: %s\n", endpoint.error().c_str());
    return 1;
  }
  endpoint.SetBulkObserver([&](std::string_view body, size_t documents) {
    std::lock_guard<std::mutex> lock(out_mu);
    if (out.is_open()) {
      WriteDocuments(body, out);
    } else {
      std::printf("bulk: %zu documents, %zu bytes\n", documents, body.size());
      std::fflush(stdout);
    }
  });
  std::printf("listening on %s\n", endpoint.url().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  endpoint.Stop();
  std::printf("received %zu documents\n", endpoint.DocumentCount());
  return 0;
}
