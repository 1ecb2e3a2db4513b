/*
 * Measures how fast a node takes bulk requests by posting ready-made bodies to it from several
 * threads and timing the whole run. CeilingBodies packs action and document lines into bodies,
 * PostToNode shares them out among its threads, and NodeCeiling repeats that per connection count
 * and keeps the fastest try without an error. The threads share the read-only bodies and one
 * atomic index, and each writes a result of its own, which is summed after all have joined.
 */
#include "node_ceiling.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_lines.h"
#include "elasticsearch/bulk_answer.h"
#include "support/http_get.h"

namespace orvenna::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl may deliver one answer in several pieces, so each is appended; returning less than size
// * n would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// An item is an action line and a document line, each ended by a newline, so 2000 newlines are
// 1000 items.
size_t Items(const std::string& body) {
  size_t lines = 0;
  for (char c : body) lines += c == '\n';
  return lines / 2;
}

// What one connection did: its thread posts the next body not yet taken by
// another until none is left.
struct Poster {
  // Written by one thread alone and read after the join, so plain integers are enough.
  int64_t taken = 0;
  int64_t refused = 0;
  std::string error;
};

void PostBodies(const std::string& url, const std::vector<std::string>& bodies, std::atomic<size_t>* next,
                Poster* out) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  // As the service sends: no interim answer waited for.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/x-ndjson"));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  // Each fetch_add hands out an index once. With 3 bodies and 2 threads the counter ends at 5:
  // three bodies, and one index past the end for each thread.
  for (size_t k = next->fetch_add(1); k < bodies.size(); k = next->fetch_add(1)) {
    const std::string& body = bodies[k];
    const size_t items = Items(body);
    answer.clear();
    // libcurl keeps this pointer without copying, so the bodies must stay unchanged during the
    // transfer.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    CURLcode done = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (done != CURLE_OK || status < 200 || status > 299) {
      out->refused += static_cast<int64_t>(items);
      // Only the first failure is kept; later bodies are still posted.
      if (out->error.empty()) {
        out->error = done != CURLE_OK ? curl_easy_strerror(done) : elasticsearch::StatusFailure(static_cast<int>(status), answer);
      }
      continue;
    }
    // The node's answer read as the service reads it.
    elasticsearch::BulkResult result = elasticsearch::ReadBulkAnswer(answer, items);
    const size_t failed = result.rejected.size() + result.send_again.size();
    out->taken += static_cast<int64_t>(items - failed);
    out->refused += static_cast<int64_t>(failed);
  }
}

int64_t Count(const std::string& node_url, const std::string& index) {
  // Without a refresh, documents just indexed may be missing from the count.
  test::HttpSend(node_url + "/" + index + "/_refresh", "POST", "");
  test::HttpAnswer a = test::HttpRequest(node_url + "/" + index + "/_count");
  size_t at = a.body.find("\"count\":");
  // 8 is the length of the searched key with its quotes and colon, so parsing starts at the
  // number.
  return a.status == 200 && at != std::string::npos ? std::atoll(a.body.c_str() + at + 8) : -1;
}

}  // namespace

std::vector<std::string> CeilingBodies(int64_t documents, const std::string& topic, size_t body_bytes) {
  const DocumentTemplate document = ServiceDocument(kDefaultLines);
  std::vector<std::string> bodies(1);
  for (int64_t seq = 0; seq < documents; ++seq) {
    std::string item = "{\"index\":{\"_id\":\"" + topic + "-0-" + std::to_string(seq) + "\"}}\n" +
                       Document(document, seq, topic) + "\n";
    // With body_bytes 100 and items of 40 bytes, the third would make 120 and opens a new body. An
    // item above the limit gets a body to itself.
    if (bodies.back().size() + item.size() > body_bytes && !bodies.back().empty()) bodies.emplace_back();
    if (bodies.back().empty()) bodies.back().reserve(body_bytes);
    bodies.back() += item;
  }
  return bodies;
}

CeilingTry PostToNode(const std::string& node_url, const std::string& index, const std::vector<std::string>& bodies,
                      int connections) {
  CeilingTry result;
  result.connections = connections;
  const std::string url = node_url + "/" + index + "/_bulk";
  std::vector<Poster> posters(static_cast<size_t>(connections));
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  {
    // Leaving this block joins the threads, so the time and the sums below cover every post.
    std::vector<std::jthread> threads;
    for (Poster& poster : posters) threads.emplace_back([&] { PostBodies(url, bodies, &next, &poster); });
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Poster& poster : posters) {
    result.taken += poster.taken;
    result.refused += poster.refused;
    if (result.error.empty()) result.error = poster.error;
  }
  result.counted = Count(node_url, index);
  // Documents refused one by one set no error, so such a try can still count as the best.
  if (result.error.empty() && result.counted != result.taken) {
    result.error = "the index counts " + std::to_string(result.counted) + " documents of " +
                   std::to_string(result.taken) + " taken";
  }
  test::HttpRequest(node_url + "/" + index, "DELETE");
  return result;
}

CeilingTry NodeCeiling(const std::string& node_url, const std::string& index_prefix,
                       const std::vector<std::string>& bodies, std::vector<CeilingTry>* tries,
                       const std::vector<int>& connections) {
  CeilingTry best;
  for (int n : connections) {
    CeilingTry t = PostToNode(node_url, index_prefix + "-" + std::to_string(n), bodies, n);
    if (tries) tries->push_back(t);
    // If every try fails, best stays as constructed, with 0 connections.
    if (t.error.empty() && t.docs_per_s() > best.docs_per_s()) best = t;
  }
  return best;
}

}  // namespace orvenna::bench
