#include "elasticsearch/transport.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/strings.h"

namespace orvenna::elasticsearch::http {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Hands a 2xx answer's body to the request's reader, when it has one, and
// keeps any other up to the request's bound; a longer one ends the
// transfer.
struct BodySink {
  CURL* handle;
  BulkAnswerReader* reader;
  std::string* body;
  size_t max;
  bool* cut;
};

size_t AppendBody(char* data, size_t size, size_t count, void* raw) {
  auto* sink = static_cast<BodySink*>(raw);
  size_t n = size * count;
  if (sink->reader) {
    long status = 0;  // known once the head has come, before any body
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (Is2xx(status)) {
      sink->reader->Feed(std::string_view(data, n));
      return n;
    }
  }
  if (sink->body->size() + n > sink->max) {
    *sink->cut = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

struct Progress {
  const base::Context* ctx;
  const std::atomic<int64_t>* cutoff_ns;
  bool* cut_off;
  base::Heartbeat* beat;
};

// libcurl's progress call, often while bytes move and about once a second
// while none do: the caller's loop shows it still turns, and the transfer
// ends once the context is cancelled or the cut-off has come.
int AbortWhenEnded(void* raw, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(raw);
  if (p->beat) p->beat->Beat();
  if (p->ctx && p->ctx->Done()) return 1;
  int64_t cutoff = p->cutoff_ns ? p->cutoff_ns->load(std::memory_order_relaxed) : 0;
  if (cutoff != 0 && base::SteadyNanos(base::Clock::now()) >= cutoff) {
    *p->cut_off = true;
    return 1;
  }
  return 0;
}

// The request's headers in its order, then the gzip one for a compressed
// body. A header that cannot be added is left out.
Slist HeaderList(const Request& r) {
  Slist headers;
  for (const std::string& header : r.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown) {
      headers.release();
      headers.reset(grown);
    }
  }
  if (r.gzipped) {
    Slist grown(curl_slist_append(headers.release(), "Content-Encoding: gzip"));
    headers = std::move(grown);
  }
  return headers;
}

void SetBody(CURL* h, const Request& r) {
  switch (r.method) {
    case Method::kHead:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case Method::kGet:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::kPost:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      break;
  }
}

void SetTls(CURL* h, const TlsFiles& tls) {
  if (!tls.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file.c_str());
  if (!tls.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, tls.cert_file.c_str());
  if (!tls.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, tls.key_file.c_str());
  if (!tls.key_password.empty()) curl_easy_setopt(h, CURLOPT_KEYPASSWD, tls.key_password.c_str());
  if (!tls.verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

const char* MethodName(Method method) {
  switch (method) {
    case Method::kHead: return "Head";
    case Method::kGet: return "Get";
    case Method::kPost: return "Post";
  }
  return "Head";
}

void SetBoundsAndCredentials(CURL* h, const Request& r) {
  if (r.timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, r.timeout->count())));
  }
  if (r.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, r.connect_timeout->count())));
  }
  if (r.node->has_credentials) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, r.node->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, r.node->password.c_str());
  }
}

}  // namespace

Answer Perform(CURL* h, char* errbuf, const Request& r) {
  curl_easy_reset(h);  // keeps the connection for the next request
  errbuf[0] = '\0';
  Answer answer;
  Slist headers = HeaderList(r);
  BodySink sink{h, r.reader, &answer.body, r.max_answer_bytes, &answer.body_cut};
  Progress progress{r.ctx, r.cutoff_ns, &answer.cut_off, r.beat};
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A half-open connection after a network split shows as a failure
  // instead of a wait; a node that is busy indexing may send nothing for a
  // while, so there is no low-speed limit.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 10L);
  if (r.gzipped) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  SetBody(h, r);
  SetBoundsAndCredentials(h, r);
  if (r.tls) SetTls(h, *r.tls);
  if (r.ctx || r.cutoff_ns || r.beat) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenEnded);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  }
  answer.code = curl_easy_perform(h);
  // The status is known once the head has come, also when the body was cut.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  if (answer.status >= 300 && answer.status < 400) {
    const char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) answer.location = location;
  }
  if (answer.code != CURLE_OK && !answer.body_cut) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(answer.code);
    std::string shown = r.node->Display() + r.url.substr(r.node->url.size());
    answer.transport_error = base::Format("%s \"%s\": %s", MethodName(r.method), shown.c_str(), detail.c_str());
  }
  return answer;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace orvenna::elasticsearch::http
