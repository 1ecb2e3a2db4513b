/*
 * Keeps one Elasticsearch node's connection and live mark, and sends bulk requests to it. Open
 * probes the node until it answers, builds the client and starts the health thread; Bulk then
 * posts through one handle while the thread probes through another. Perform runs the requests and
 * turns transport failures into text. The live mark links the two sides: a probe sets it either
 * way, a failed connection in Bulk clears it, and the next Bulk on a dead mark probes before
 * posting.
 */
#include "platform/es/es_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

#include "platform/strings.h"

namespace orvenna::platform::es {
namespace {

using std::chrono::milliseconds;

constexpr char kNoNode[] = "no Elasticsearch node available";
constexpr char kUserAgent[] = "orvenna-es/1.0";
// Texts are also searched for the password itself, in case a peer echoes
// it; shorter passwords would match ordinary words.
constexpr size_t kMinPasswordToSearch = 4;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void GlobalInit() {
  // libcurl's global set-up must come before the handles are used; call_once lets several threads
  // open clients at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Is2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

// libcurl writes its message into the buffer during a transfer, so the buffer lives as long as the
// handle.
struct Client::Curl {
  CurlHandle handle{curl_easy_init()};
  char error[CURL_ERROR_SIZE] = {};
};

namespace {

// The body, node and context are borrowed and must outlive Perform. The node must be set; a null
// context means the request cannot be cancelled.
struct Request {
  bool head = true;
  std::string url;
  std::vector<std::string> headers;
  std::string_view body;  // POST only
  std::optional<milliseconds> timeout;
  const NodeUrl* node = nullptr;
  const Context* ctx = nullptr;
};

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string transport_error;  // with code != CURLE_OK
};

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  // Returning fewer bytes than were given would make libcurl fail the transfer.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl calls this during the transfer; a nonzero return ends it with CURLE_ABORTED_BY_CALLBACK,
// which Bulk looks for.
int AbortWhenCancelled(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

Answer Perform(CURL* h, char* errbuf, const Request& r) {
  curl_easy_reset(h);  // keeps the connection for the next request
  errbuf[0] = '\0';
  Answer answer;
  Slist headers;
  for (const std::string& header : r.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown) {
      // Appending to a list returns the same head again, so the old owner must let go first; reset
      // alone would free the list it is about to hold. When appending fails, the list so far is
      // kept and that header is left out.
      headers.release();
      headers.reset(grown);
    }
  }
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  if (r.head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this body and needs the explicit size, since a string_view need not
    // end in a NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  if (r.timeout) {
    // At least 1, because libcurl reads 0 as no time limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, r.timeout->count())));
  }
  if (r.node->has_credentials) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, r.node->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, r.node->password.c_str());
  }
  if (r.ctx) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, r.ctx);
  }
  answer.code = curl_easy_perform(h);
  if (answer.code != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(answer.code);
    // The request URL must begin with the node's URL: only what follows it, such as "/_bulk", is
    // added to the masked form.
    std::string shown = r.node->Display() + r.url.substr(r.node->url.size());
    answer.transport_error = Format("%s \"%s\": %s", r.head ? "Head" : "Post", shown.c_str(), detail.c_str());
    return answer;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// The headers of health checks: JSON both ways and our user agent.
std::vector<std::string> HealthHeaders() {
  return {"Accept: application/json", "Content-Type: application/json",
          std::string("User-Agent: ") + kUserAgent};
}

// `text` with the node's password masked wherever it appears.
std::string MaskPassword(std::string text, const NodeUrl& node) {
  if (node.password.size() < kMinPasswordToSearch) return text;
  return ReplaceAll(text, node.password, kMaskedPassword);
}

}  // namespace

OpenResult Client::Open(const ClientOptions& options) {
  GlobalInit();
  ParsedAddress parsed = ParseAddress(options.address);
  if (!parsed.error.empty()) return {nullptr, parsed.error};
  NodeUrl node = parsed.node.value_or(NodeUrl{});
  // Holds `node` by reference, so it must not be used once the node has moved into the client.
  auto mask = [&](std::string text) { return MaskPassword(std::move(text), node); };

  // Start-up check: HEAD on the node URL, without headers of our own, until
  // a 2xx answer or the time is up.
  auto send = std::make_unique<Curl>();
  enum class Last { kNone, kTransport, kTimeout, kUnauthorized } last = Last::kNone;
  std::string last_text;
  const Clock::time_point begin = Clock::now();
  for (;;) {
    if (parsed.node) {
      // "Accept:" with no value removes the header libcurl would add by itself.
      Request head{.head = true, .url = node.url, .headers = {"Accept:"}, .body = {},
                   .timeout = options.startup_timeout, .node = &node, .ctx = nullptr};
      Answer a = Perform(send->handle.get(), send->error, head);
      // Another status, such as 503, is recorded nowhere: the loop goes on and an earlier failure
      // stays as the last one.
      if (a.code == CURLE_OK && Is2xx(a.status)) break;
      if (a.code == CURLE_OPERATION_TIMEDOUT) {
        last = Last::kTimeout;
        last_text = a.transport_error;
      } else if (a.code != CURLE_OK) {
        last = Last::kTransport;
        last_text = a.transport_error;
      } else if (a.status == 401) {
        last = Last::kUnauthorized;
        last_text = StatusFailure(401, a.body);
      }
    }
    std::this_thread::sleep_for(options.startup_pause);
    // The time is tested only after a try and a pause: with 5000 ms and 1000 ms, a first try that
    // times out ends the loop at about 6000 ms.
    if (Clock::now() - begin > options.startup_timeout) {
      switch (last) {
        case Last::kNone: return {nullptr, Format("health check timeout: %s", kNoNode)};
        case Last::kTransport:
          return {nullptr, mask(Format("health check timeout: %s: %s", last_text.c_str(), kNoNode))};
        case Last::kTimeout:
        case Last::kUnauthorized: return {nullptr, mask(last_text)};
      }
    }
  }

  std::unique_ptr<Client> client(new Client(options, std::move(node), std::move(send)));
  {
    std::lock_guard<std::mutex> lock(client->send_mu_);
    client->HealthCheck(client->send_.get(), options.startup_timeout);
  }
  // The client destroyed here has no thread yet, which is why the destructor tests joinable.
  if (!client->live()) return {nullptr, Format("no active connection found: %s", kNoNode)};
  // Started last, so the thread finds a complete client. It holds the raw pointer, which stays
  // valid when the unique_ptr moves.
  client->health_thread_ = std::thread([c = client.get()] { c->HealthLoop(); });
  return {std::move(client), ""};
}

Client::Client(const ClientOptions& options, NodeUrl node, std::unique_ptr<Curl> send)
    : options_(options), node_(std::move(node)), send_(std::move(send)), health_(std::make_unique<Curl>()) {}

Client::~Client() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the loop's test and
    // its wait. The join then lasts at most as long as a probe under way.
    std::lock_guard<std::mutex> lock(health_mu_);
    stop_ = true;
  }
  health_cv_.notify_all();
  if (health_thread_.joinable()) health_thread_.join();
}

std::string Client::Mask(std::string text) const { return MaskPassword(std::move(text), node_); }

void Client::HealthCheck(Curl* curl, std::chrono::milliseconds timeout) {
  Request head{.head = true, .url = node_.url, .headers = HealthHeaders(), .body = {},
               .timeout = timeout, .node = &node_, .ctx = nullptr};
  Answer a = Perform(curl->handle.get(), curl->error, head);
  // Atomic, because the health thread writes the mark without holding send_mu_.
  live_ = a.code == CURLE_OK && Is2xx(a.status);
}

void Client::HealthLoop() {
  std::unique_lock<std::mutex> lock(health_mu_);
  for (;;) {
    // Returns true only once stop_ is set; a full interval without it gives false and leads to a
    // probe. The flag is tested before waiting, so a stop set during a probe is seen at once.
    if (health_cv_.wait_for(lock, options_.health_interval, [this] { return stop_; })) return;
    // Released during the network call, so the destructor can set stop_ without waiting for it.
    lock.unlock();
    HealthCheck(health_.get(), options_.health_timeout);
    lock.lock();
  }
}

BulkResult Client::Bulk(std::string_view body, size_t items, const Context& ctx,
                        std::optional<Clock::time_point> deadline) {
  std::lock_guard<std::mutex> lock(send_mu_);
  BulkResult result;
  if (!live_) {
    live_ = true;
    HealthCheck(send_.get(), options_.health_timeout);
    if (!live_) {
      // Marked live again although the probe failed, so the next Bulk posts directly, unless the
      // health thread clears the mark first.
      live_ = true;
      result.outcome = SendOutcome::kSendAgain;
      result.error = Format("no available connection: %s", kNoNode);
      return result;
    }
  }
  Request post{.head = false,
               .url = node_.url + "/_bulk",
               .headers = {"Accept: application/json", "Content-Type: application/x-ndjson",
                           std::string("User-Agent: ") + kUserAgent, "Expect:"},
               .body = body,
               .timeout = std::nullopt,
               .node = &node_,
               .ctx = &ctx};
  if (deadline) {
    // Measured after any probe above, so the time that took is not granted twice. The cast cuts to
    // whole milliseconds: 0.4 ms left gives 0 and is raised to 1, as is a deadline already past.
    post.timeout = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
    if (*post.timeout <= milliseconds(0)) post.timeout = milliseconds(1);
  }
  Answer a = Perform(send_->handle.get(), send_->error, post);
  if (a.code != CURLE_OK) {
    result.outcome = SendOutcome::kSendAgain;
    // A cancelled call reports the context's own error and leaves the live mark alone, since the
    // node did not fail.
    if (a.code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
      result.error = ctx.Err();
    } else {
      // A time-out says nothing about the node; any other failure does.
      if (a.code != CURLE_OPERATION_TIMEDOUT) live_ = false;
      result.error = Mask(a.transport_error);
    }
    return result;
  }
  if (Is2xx(a.status)) {
    result = ReadBulkAnswer(a.body, items);
    // The text can quote a reason the node sent, so it is searched for the password too.
    result.error = Mask(result.error);
    return result;
  }
  result.outcome = a.status == 429 || a.status >= 500 ? SendOutcome::kSendAgain : SendOutcome::kDrop;
  result.error = Mask(StatusFailure(static_cast<int>(a.status), a.body));
  return result;
}

}  // namespace orvenna::platform::es
