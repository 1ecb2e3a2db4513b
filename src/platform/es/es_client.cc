#include "platform/es/es_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/strings.h"

namespace orvenna::platform::es {
namespace {

using std::chrono::milliseconds;

constexpr char kNoNode[] = "no Elasticsearch node available";
constexpr char kUserAgent[] = "orvenna-es/1.0";
constexpr char kMaskedPassword[] = "xxxxx";
// Texts are also searched for the password itself, in case a peer echoes
// it; shorter passwords would match ordinary words.
constexpr size_t kMinPasswordToSearch = 4;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One part of a parsed URL; empty when absent.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return status >= 300 && status < 400 ? "Redirection" : "Unknown Status";
  }
}

// The error's type and reason in an Elasticsearch error object, either
// {"error":{"type":..,"reason":..}} or {"error":"text"}.
void ErrorDetails(const nlohmann::json& error, std::string* type, std::string* reason) {
  if (error.is_string()) {
    *reason = error.get<std::string>();
    return;
  }
  if (!error.is_object()) return;
  if (auto it = error.find("type"); it != error.end() && it->is_string()) *type = it->get<std::string>();
  if (auto it = error.find("reason"); it != error.end() && it->is_string()) *reason = it->get<std::string>();
}

bool Is2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

// ---- addresses ----

std::string MaskAddress(std::string_view address) {
  std::string out(address);
  size_t scheme_end = out.find("://");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t authority_end = out.find_first_of("/?#", start);
  if (authority_end == std::string::npos) authority_end = out.size();
  size_t at = out.rfind('@', authority_end);
  if (at == std::string::npos || at < start) return out;
  size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon > at) return out;
  out.replace(colon + 1, at - colon - 1, kMaskedPassword);
  return out;
}

std::string NodeUrl::Display() const {
  if (!has_credentials) return url;
  size_t start = url.find("://") + 3;
  std::string userinfo = user;
  if (!password.empty()) userinfo += std::string(":") + kMaskedPassword;
  return url.substr(0, start) + userinfo + "@" + url.substr(start);
}

ParsedAddress ParseAddress(std::string_view address) {
  ParsedAddress out;
  // Without "scheme://" there is no http or https node to talk to.
  if (address.empty() || address.find("://") == std::string_view::npos) return out;
  GlobalInit();
  CurlUrl u(curl_url());
  std::string text(address);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    out.error = Format("parse \"%s\": %s", MaskAddress(address).c_str(), curl_url_strerror(rc));
    return out;
  }
  std::string scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return out;
  NodeUrl node;
  std::string raw_user = UrlPart(u.get(), CURLUPART_USER);
  std::string raw_password = UrlPart(u.get(), CURLUPART_PASSWORD);
  node.has_credentials = !raw_user.empty() || !raw_password.empty();
  node.user = UrlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  node.password = UrlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  std::string path = UrlPart(u.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string port = UrlPart(u.get(), CURLUPART_PORT);
  node.url = scheme + "://" + UrlPart(u.get(), CURLUPART_HOST) + (port.empty() ? "" : ":" + port) + path;
  out.node = std::move(node);
  return out;
}

std::string StatusFailure(int status, std::string_view body) {
  std::string text = Format("Error %d (%s)", status, ReasonPhrase(status).c_str());
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return text;
  auto error = answer.find("error");
  if (error == answer.end()) return text;
  std::string type, reason;
  ErrorDetails(*error, &type, &reason);
  if (!reason.empty()) text += ": " + reason;
  if (!type.empty()) text += " [type=" + type + "]";
  return text;
}

// ---- HTTP over curl ----

struct Client::Curl {
  CurlHandle handle{curl_easy_init()};
  char error[CURL_ERROR_SIZE] = {};
};

namespace {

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
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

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
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  if (r.timeout) {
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

// Reads a 2xx bulk answer: which items go again and which were refused.
BulkResult ReadBulkAnswer(const std::string& body, size_t items) {
  BulkResult result;
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The node answered 2xx: the documents are most likely in; do not
    // send them twice.
    result.outcome = SendOutcome::kDrop;
    result.error = e.what();
    return result;
  }
  auto errors = answer.is_object() ? answer.find("errors") : answer.end();
  if (!answer.is_object() || errors == answer.end() || !errors->is_boolean() || !errors->get<bool>()) {
    return result;
  }
  auto list = answer.find("items");
  if (list == answer.end() || !list->is_array()) return result;
  std::string first_type, first_reason;
  size_t k = 0;
  for (const nlohmann::json& item : *list) {
    if (k >= items) break;
    const nlohmann::json* action = item.is_object() && !item.empty() ? &item.begin().value() : nullptr;
    int status = 0;
    if (action && action->is_object()) {
      if (auto s = action->find("status"); s != action->end() && s->is_number_integer()) status = s->get<int>();
    }
    if (!Is2xx(status)) {
      if (result.send_again.empty() && result.rejected == 0 && action) {
        if (auto e = action->find("error"); e != action->end()) ErrorDetails(*e, &first_type, &first_reason);
      }
      if (status == 429) {
        result.send_again.push_back(k);
      } else {
        ++result.rejected;
      }
    }
    ++k;
  }
  size_t refused = result.send_again.size() + result.rejected;
  if (refused > 0) {
    result.error = Format("%zu of %zu documents rejected, %zu kept to send again; first rejection: %s [type=%s]",
                          refused, items, result.send_again.size(), first_reason.c_str(), first_type.c_str());
  }
  return result;
}

}  // namespace

// ---- the client ----

OpenResult Client::Open(const ClientOptions& options) {
  GlobalInit();
  ParsedAddress parsed = ParseAddress(options.address);
  if (!parsed.error.empty()) return {nullptr, parsed.error};
  NodeUrl node = parsed.node.value_or(NodeUrl{});
  auto mask = [&](std::string text) { return MaskPassword(std::move(text), node); };

  // Start-up check: HEAD on the node URL, without headers of our own, until
  // a 2xx answer or the time is up.
  auto send = std::make_unique<Curl>();
  enum class Last { kNone, kTransport, kTimeout, kUnauthorized } last = Last::kNone;
  std::string last_text;
  const Clock::time_point begin = Clock::now();
  for (;;) {
    if (parsed.node) {
      Request head{.head = true, .url = node.url, .headers = {"Accept:"}, .body = {},
                   .timeout = options.startup_timeout, .node = &node, .ctx = nullptr};
      Answer a = Perform(send->handle.get(), send->error, head);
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
  if (!client->live()) return {nullptr, Format("no active connection found: %s", kNoNode)};
  client->health_thread_ = std::thread([c = client.get()] { c->HealthLoop(); });
  return {std::move(client), ""};
}

Client::Client(const ClientOptions& options, NodeUrl node, std::unique_ptr<Curl> send)
    : options_(options), node_(std::move(node)), send_(std::move(send)), health_(std::make_unique<Curl>()) {}

Client::~Client() {
  {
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
  live_ = a.code == CURLE_OK && Is2xx(a.status);
}

void Client::HealthLoop() {
  std::unique_lock<std::mutex> lock(health_mu_);
  for (;;) {
    if (health_cv_.wait_for(lock, options_.health_interval, [this] { return stop_; })) return;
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
    post.timeout = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
    if (*post.timeout <= milliseconds(0)) post.timeout = milliseconds(1);
  }
  Answer a = Perform(send_->handle.get(), send_->error, post);
  if (a.code != CURLE_OK) {
    result.outcome = SendOutcome::kSendAgain;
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
    result.error = Mask(result.error);
    return result;
  }
  result.outcome = a.status == 429 || a.status >= 500 ? SendOutcome::kSendAgain : SendOutcome::kDrop;
  result.error = Mask(StatusFailure(static_cast<int>(a.status), a.body));
  return result;
}

}  // namespace orvenna::platform::es
