// The HTTP transport of the Elasticsearch client: one HEAD or POST over a
// curl easy handle, which keeps its connections for the next request. A
// handle is used by one thread at a time; its owner, the client, keeps one
// for the bulk requests and one for its health-check thread.
#ifndef ORVENNA_ELASTICSEARCH_TRANSPORT_H_
#define ORVENNA_ELASTICSEARCH_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/heartbeat.h"
#include "elasticsearch/address.h"
#include "elasticsearch/bulk_answer.h"

namespace orvenna::elasticsearch::http {

using std::chrono::milliseconds;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Once per process, before the first handle.
void GlobalInit();

// A curl easy handle with its error buffer.
struct Curl {
  CurlHandle handle{curl_easy_init()};
  char error[CURL_ERROR_SIZE] = {};
};

// TLS toward the nodes: a private authority, a client certificate and its
// key (PEM files, with the key's password), and whether the node's
// certificate and host name are checked. libcurl reads the files at each
// new connection.
struct TlsFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string key_password;
  bool verify = true;
};

enum class Method { kHead, kGet, kPost };

struct Request {
  Method method = Method::kHead;
  std::string url;
  std::vector<std::string> headers;
  std::string_view body;  // POST only
  std::optional<milliseconds> timeout;
  std::optional<milliseconds> connect_timeout;
  size_t max_answer_bytes = SIZE_MAX;
  // A 2xx answer's body goes to this reader as it comes, whatever its
  // length; other answers are kept in Answer::body up to the bound.
  BulkAnswerReader* reader = nullptr;
  bool gzipped = false;  // the body is gzip; answers may be too
  const NodeUrl* node = nullptr;
  const TlsFiles* tls = nullptr;  // none: the system's trust
  const base::Context* ctx = nullptr;
  const std::atomic<int64_t>* cutoff_ns = nullptr;  // 0: none
  base::Heartbeat* beat = nullptr;  // beaten at each progress call
};

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  bool body_cut = false;        // the answer was longer than the request allows
  bool cut_off = false;         // ended by the cut-off
  std::string transport_error;  // with code != CURLE_OK
  std::string location;         // a redirect's target, as the answer gave it (not followed)
};

// Runs `r` on `h`, with curl's error text in `errbuf`: the answer, or
// why none came. The handle keeps its connection for the next request.
Answer Perform(CURL* h, char* errbuf, const Request& r);

}  // namespace orvenna::elasticsearch::http

#endif  // ORVENNA_ELASTICSEARCH_TRANSPORT_H_
