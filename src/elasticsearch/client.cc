#include "elasticsearch/client.h"

#include <algorithm>
#include <utility>

#include <curl/curl.h>

#include "base/strings.h"
#include "elasticsearch/gzip.h"
#include "elasticsearch/transport.h"

namespace orvenna::elasticsearch {
namespace {

using http::Answer;
using http::GlobalInit;
using http::Perform;
using http::Request;
using base::SteadyNanos;
using std::chrono::milliseconds;

constexpr char kNoNode[] = "no Elasticsearch node available";
constexpr char kUserAgent[] = "orvenna-es/1.0";
// Texts are also searched for the password itself, in case a peer echoes
// it; shorter passwords would match ordinary words.
constexpr size_t kMinPasswordToSearch = 4;

const char* OutcomeName(SendOutcome outcome) {
  switch (outcome) {
    case SendOutcome::kSent: return "sent";
    case SendOutcome::kSendAgain: return "send_again";
    case SendOutcome::kDrop: return "dropped";
    case SendOutcome::kTooLarge: return "too_large";
  }
  return "unknown";
}

// "2xx", "4xx", ...; "none" when no status came.
std::string StatusClass(int status) {
  if (status < 100 || status > 599) return "none";
  return std::to_string(status / 100) + "xx";
}

// The headers of health checks: JSON both ways and our user agent.
std::vector<std::string> HealthHeaders() {
  return {"Accept: application/json", "Content-Type: application/json",
          std::string("User-Agent: ") + kUserAgent};
}

// What the start-up check last learned of a node.
struct StartupFailure {
  enum class Kind { kNone, kTransport, kTimeout, kUnauthorized } kind = Kind::kNone;
  std::string text;
  int status = 0;  // the last status other than 2xx and 401
};

// Why each address or node was of no use at the start-up check: what
// UnusableAddresses says of the address, and a node's last other status.
std::vector<std::string> WhyNotUsable(const std::string& address, const std::vector<NodeUrl>& nodes,
                                      const std::vector<StartupFailure>& last) {
  std::vector<std::string> why = UnusableAddresses(address);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (last[i].kind != StartupFailure::Kind::kNone || last[i].status == 0) continue;
    why.push_back(base::Format("%s answered the start-up check with %s", nodes[i].Display().c_str(),
                               StatusFailure(last[i].status, "").c_str()));
  }
  return why;
}

// The start-up check's failure text. With one node the text says what its
// last failure was; with several it names each node and its own.
std::string StartupFailureText(const std::vector<NodeUrl>& nodes, const std::vector<StartupFailure>& last) {
  using Kind = StartupFailure::Kind;
  if (nodes.size() == 1) {
    switch (last[0].kind) {
      case Kind::kNone: break;
      case Kind::kTransport: return base::Format("health check timeout: %s: %s", last[0].text.c_str(), kNoNode);
      case Kind::kTimeout:
      case Kind::kUnauthorized: return last[0].text;
    }
  }
  if (nodes.size() <= 1) return base::Format("health check timeout: %s", kNoNode);
  std::string each;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!each.empty()) each += "; ";
    if (last[i].kind == Kind::kTransport || last[i].kind == Kind::kTimeout) {
      each += last[i].text;
    } else {
      each += "Head \"" + nodes[i].Display() + "\": " +
              (last[i].kind == Kind::kUnauthorized ? last[i].text : std::string("no answer with a 2xx status"));
    }
  }
  return base::Format("health check timeout: %s: %s", each.c_str(), kNoNode);
}


// The node URLs of `address` with the client's own credentials, when it
// has them, on each.
base::Result<std::vector<NodeUrl>> NodesOf(const ClientOptions& options) {
  base::Result<std::vector<NodeUrl>> parsed = ParseAddressList(options.address);
  if (!parsed.ok() || options.username.empty()) return parsed;
  for (NodeUrl& node : *parsed) {
    node.user = options.username;
    node.password = options.password;
    node.has_credentials = true;
  }
  return parsed;
}

}  // namespace

class Client::TakenLane {
 public:
  explicit TakenLane(Client& client) : client_(client), lane_(client.TakeLane()) {}
  ~TakenLane() { client_.GiveBack(lane_); }
  TakenLane(const TakenLane&) = delete;
  TakenLane& operator=(const TakenLane&) = delete;
  Lane* operator->() const { return lane_; }
  Lane& operator*() const { return *lane_; }

 private:
  Client& client_;
  Lane* const lane_;
};

http::Request Client::RequestTo(const NodeUrl& node, http::Method method, std::string url) const {
  Request r;
  r.method = method;
  r.url = std::move(url);
  r.node = &node;
  r.tls = &options_.tls;
  return r;
}

base::Result<std::unique_ptr<Client>> Client::Open(const ClientOptions& options, std::vector<std::string>* why_not) {
  GlobalInit();
  base::Result<std::vector<NodeUrl>> parsed = NodesOf(options);
  if (!parsed.ok()) return parsed.failure();
  const std::vector<NodeUrl>& nodes = *parsed;

  // Start-up check: HEAD on each node URL, without headers of our own,
  // until one answers 2xx or the time is up.
  auto send = std::make_unique<Curl>();
  std::vector<StartupFailure> last(nodes.size());
  // Made first: it knows the TLS files and the credentials, and masks.
  std::unique_ptr<Client> client(new Client(options, nodes, nullptr));
  const base::Clock::time_point begin = base::Clock::now();
  for (bool answered = false; !answered;) {
    for (size_t i = 0; i < nodes.size() && !answered; ++i) {
      Request head = client->RequestTo(nodes[i], http::Method::kHead, nodes[i].url);
      head.headers = client->WithCredentials({"Accept:"});
      head.timeout = options.startup_timeout;
      Answer a = Perform(send->handle.get(), send->error, head);
      answered = a.code == CURLE_OK && Is2xx(a.status);
      if (a.code == CURLE_OPERATION_TIMEDOUT) {
        last[i] = {StartupFailure::Kind::kTimeout, a.transport_error};
      } else if (a.code != CURLE_OK) {
        last[i] = {StartupFailure::Kind::kTransport, a.transport_error};
      } else if (a.status == 401) {
        last[i] = {StartupFailure::Kind::kUnauthorized, StatusFailure(401, a.body)};
      } else if (!Is2xx(a.status)) {
        last[i].status = static_cast<int>(a.status);
      }
    }
    if (answered) break;
    std::this_thread::sleep_for(options.startup_pause);
    if (base::Clock::now() - begin > options.startup_timeout) {
      if (why_not) {
        for (std::string& line : WhyNotUsable(options.address, nodes, last)) why_not->push_back(client->Mask(line));
      }
      return base::Fail(client->Mask(StartupFailureText(nodes, last)));
    }
  }
  // The start-up check's handle is the first lane's: its connection is
  // open already.
  client->lanes_.front()->curl = std::move(send);
  {
    TakenLane lane(*client);
    for (auto& node : client->nodes_) client->HealthCheck(*node, lane->curl.get(), options.startup_timeout);
  }
  if (!client->live()) return base::Fail(base::Format("no active connection found: %s", kNoNode));
  client->health_thread_ = std::thread([c = client.get()] { c->HealthLoop(); });
  return client;
}

Client::Client(const ClientOptions& options, std::vector<NodeUrl> nodes, std::unique_ptr<Curl> send)
    : options_(options), health_(std::make_unique<Curl>()) {
  if (!options.pipeline.empty()) bulk_query_ = "?pipeline=" + Escaped(options.pipeline);
  for (NodeUrl& url : nodes) {
    nodes_.push_back(std::make_unique<Node>());
    nodes_.back()->url = std::move(url);
  }
  // The start-up check's handle is the first lane's: its connection is
  // open already.
  for (size_t k = 0; k < std::max<size_t>(options.workers, 1); ++k) {
    lanes_.push_back(std::make_unique<Lane>());
    lanes_.back()->curl = k == 0 && send ? std::move(send) : std::make_unique<Curl>();
  }
  base::MutexLock lock(&send_mu_);
  for (auto& lane : lanes_) free_lanes_.push_back(lane.get());
}

Client::Lane* Client::TakeLane() {
  base::MutexLock lock(&send_mu_);
  lane_freed_.Wait(send_mu_, [this]() REQUIRES(send_mu_) { return !free_lanes_.empty(); });
  Lane* lane = free_lanes_.back();
  free_lanes_.pop_back();
  return lane;
}

void Client::GiveBack(Lane* lane) {
  {
    base::MutexLock lock(&send_mu_);
    free_lanes_.push_back(lane);
  }
  lane_freed_.Signal();
}

Client::~Client() {
  {
    base::MutexLock lock(&health_mu_);
    stop_ = true;
  }
  health_cv_.SignalAll();
  if (health_thread_.joinable()) health_thread_.join();
}

std::string Client::Mask(std::string text) const {
  for (const auto& node : nodes_) {
    if (node->url.password.size() >= kMinPasswordToSearch) {
      text = base::ReplaceAll(text, node->url.password, kMaskedPassword);
    }
  }
  for (const std::string* secret : {&options_.api_key, &options_.tls.key_password}) {
    if (secret->size() >= kMinPasswordToSearch) text = base::ReplaceAll(text, *secret, kMaskedPassword);
  }
  return text;
}

std::vector<std::string> Client::WithCredentials(std::vector<std::string> headers) const {
  if (!options_.api_key.empty()) headers.push_back("Authorization: ApiKey " + options_.api_key);
  return headers;
}

bool Client::live() const {
  for (const auto& node : nodes_) {
    if (node->live) return true;
  }
  return false;
}

std::vector<NodeState> Client::Nodes() const {
  std::vector<NodeState> states;
  for (const auto& node : nodes_) {
    states.push_back({node->url.Display(), node->live.load(),
                      base::Clock::time_point(std::chrono::duration_cast<base::Clock::duration>(
                          std::chrono::nanoseconds(node->last_success_ns.load())))});
  }
  return states;
}

int Client::HealthCheck(Node& node, Curl* curl, std::chrono::milliseconds timeout) {
  Request head = RequestTo(node.url, http::Method::kHead, node.url.url);
  head.headers = WithCredentials(HealthHeaders());
  head.timeout = timeout;
  Answer a = Perform(curl->handle.get(), curl->error, head);
  node.live = a.code == CURLE_OK && Is2xx(a.status);
  if (node.live) node.last_success_ns = SteadyNanos(base::Clock::now());
  return a.code == CURLE_OK ? static_cast<int>(a.status) : 0;
}

void Client::HealthLoop() {
  const milliseconds idle = options_.idle_check_interval;
  const bool idle_checks = idle.count() > 0 && idle < options_.health_interval;
  base::Clock::time_point next_full = base::Clock::now() + options_.health_interval;
  for (;;) {
    {
      base::MutexLock lock(&health_mu_);
      base::Clock::time_point wake = idle_checks ? std::min(next_full, base::Clock::now() + idle) : next_full;
      if (health_cv_.WaitUntil(health_mu_, wake, [this]() REQUIRES(health_mu_) { return stop_; })) return;
    }
    CheckDue(&next_full);
  }
}

void Client::CheckDue(base::Clock::time_point* next_full) {
  const base::Clock::time_point now = base::Clock::now();
  if (now >= *next_full) {
    for (auto& node : nodes_) HealthCheck(*node, health_.get(), options_.health_timeout);
    // The next full check a whole interval after this one ended.
    *next_full = base::Clock::now() + options_.health_interval;
    return;
  }
  // Half an interval: a node just short of it at one wake would otherwise
  // wait for the next, and its last success would grow two intervals old.
  const int64_t stale_before = SteadyNanos(now - options_.idle_check_interval / 2);
  for (auto& node : nodes_) {
    if (node->last_success_ns.load() <= stale_before) HealthCheck(*node, health_.get(), options_.health_timeout);
  }
}

void Client::CutOffAt(base::Clock::time_point at) { cutoff_ns_ = std::max<int64_t>(1, SteadyNanos(at)); }

std::optional<base::Clock::time_point> Client::cutoff() const {
  int64_t ns = cutoff_ns_.load();
  if (ns == 0) return std::nullopt;
  return base::Clock::time_point(std::chrono::duration_cast<base::Clock::duration>(std::chrono::nanoseconds(ns)));
}

milliseconds Client::RequestTimeout(std::optional<base::Clock::time_point> deadline) const {
  base::Clock::time_point end = base::Clock::now() + options_.request_timeout;
  if (deadline) end = std::min(end, *deadline);
  if (auto cut = cutoff()) end = std::min(end, *cut);
  return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(end - base::Clock::now()));
}

Client::PipelineCheck Client::CheckPipeline(const std::string& name, std::string* why) {
  TakenLane lane(*this);
  for (auto& node : nodes_) {
    if (!node->live) continue;
    Request get = RequestTo(node->url, http::Method::kGet, node->url.url + "/_ingest/pipeline/" + Escaped(name));
    get.headers = WithCredentials(HealthHeaders());
    get.timeout = options_.startup_timeout;
    get.max_answer_bytes = size_t{1} << 20;
    Answer a = Perform(lane->curl->handle.get(), lane->curl->error, get);
    if (a.code != CURLE_OK) {
      *why = Mask(a.transport_error);
      continue;
    }
    if (Is2xx(a.status)) return PipelineCheck::kExists;
    if (a.status == 404) return PipelineCheck::kMissing;
    *why = Mask(StatusFailure(static_cast<int>(a.status), a.body));
  }
  if (why->empty()) *why = kNoNode;
  return PipelineCheck::kUnknown;
}

std::string Client::Escaped(const std::string& text) const {
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

bool Client::Probe() {
  TakenLane lane(*this);
  for (auto& node : nodes_) {
    if (!node->live) HealthCheck(*node, lane->curl.get(), options_.health_timeout);
  }
  return live();
}

Client::Node* Client::NextLive(const std::vector<bool>& tried) {
  base::MutexLock lock(&send_mu_);
  for (size_t k = 0; k < nodes_.size(); ++k) {
    size_t i = (next_node_ + k) % nodes_.size();
    if (!tried[i] && nodes_[i]->live) {
      next_node_ = i + 1;
      return nodes_[i].get();
    }
  }
  return nullptr;
}

BulkResult Client::Bulk(std::string_view body, size_t items, const base::Context& ctx,
                        std::optional<base::Clock::time_point> deadline, base::Heartbeat* beat) {
  TakenLane lane(*this);
  std::string_view sent = body;
  if (options_.gzip_level > 0) {
    lane->gzipped.clear();
    if (GzipCompress(body, options_.gzip_level, &lane->gzipped)) sent = lane->gzipped;
  }
  const bool gzipped = sent.data() != body.data();
  std::vector<bool> tried(nodes_.size(), false);
  Node* node = NextLive(tried);
  if (node == nullptr) {
    // No node is marked live: each is checked once, and one that passes
    // takes the request. The marks stay as the checks left them: a node
    // that failed its check is not live, so that Probe checks it again
    // before anything is sent to it.
    std::vector<int> statuses;
    for (auto& dead : nodes_) statuses.push_back(HealthCheck(*dead, lane->curl.get(), options_.health_timeout));
    node = NextLive(tried);
    if (node == nullptr) return NoLiveNode(statuses);
  }
  for (;;) {
    const base::Clock::time_point begin = base::Clock::now();
    BulkResult result = Post(*lane, *node, sent, gzipped, items, ctx, deadline, beat);
    Count(result, begin);
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].get() == node) {
        tried[i] = true;
        result.node = i;
      }
    }
    // With several nodes, a failure that says nothing of the documents goes
    // to each other live node once; a node that let a request time out is
    // left alone until its health check passes.
    std::optional<base::Clock::time_point> cut = cutoff();
    bool ended = ctx.Done() || (cut && base::Clock::now() >= *cut);
    bool elsewhere = nodes_.size() > 1 && !ended && result.outcome == SendOutcome::kSendAgain &&
                     (result.no_answer() || result.status == 503);
    if (!elsewhere) return result;
    if (result.fault == Fault::kTimedOut) node->live = false;
    Node* next = NextLive(tried);
    if (next == nullptr) return result;
    node = next;
  }
}

void Client::Count(const BulkResult& result, std::optional<base::Clock::time_point> begin) const {
  if (!options_.metrics) return;
  if (options_.metrics->requests) {
    options_.metrics->requests->With({OutcomeName(result.outcome), StatusClass(result.status)})->Inc();
  }
  if (options_.metrics->request_seconds && begin) {
    options_.metrics->request_seconds->Observe(std::chrono::duration<double>(base::Clock::now() - *begin).count());
  }
}

BulkResult Client::Post(Lane& lane, Node& node, std::string_view body, bool gzipped, size_t items,
                        const base::Context& ctx, std::optional<base::Clock::time_point> deadline,
                        base::Heartbeat* beat) {
  BulkResult result;
  Request post = RequestTo(node.url, http::Method::kPost, node.url.url + "/_bulk" + bulk_query_);
  post.headers = WithCredentials({"Accept: application/json", "Content-Type: application/x-ndjson",
                                  std::string("User-Agent: ") + kUserAgent, "Expect:"});
  post.body = body;
  post.gzipped = gzipped;
  post.timeout = RequestTimeout(deadline);
  post.connect_timeout = options_.connect_timeout;
  post.max_answer_bytes = options_.max_answer_bytes;
  post.ctx = &ctx;
  post.cutoff_ns = &cutoff_ns_;
  post.beat = beat;
  BulkAnswerReader reader(items, options_.conflict_is_stored);
  post.reader = &reader;
  Answer a = Perform(lane.curl->handle.get(), lane.curl->error, post);
  result.status = static_cast<int>(a.status);
  if (a.body_cut) {
    // Only an answer that is not 2xx is kept to be read, and only up to
    // the bound: it failed the request whole.
    result.outcome = SendOutcome::kSendAgain;
    result.error = base::Format("the answer (status %d) is longer than %zu bytes and was not read; %s", result.status,
                                options_.max_answer_bytes, "its documents are sent again");
    return result;
  }
  if (a.code != CURLE_OK) return Unanswered(node, a, ctx);
  if (Is2xx(a.status)) {
    BulkResult read = reader.Result();
    // A proxy's page with 2xx is no sign that the node takes requests.
    if (!read.not_bulk_answer()) node.last_success_ns = SteadyNanos(base::Clock::now());
    read.status = result.status;
    read.error = Mask(read.error);
    return read;
  }
  BulkResult refused = ReadErrorAnswer(result.status, a.body);
  refused.error = Mask(refused.error);
  refused.reason = Mask(refused.reason);
  if (!a.location.empty()) refused.location = Mask(MaskAddress(a.location));
  return refused;
}

// A node that answers its checks refusing access (401, 403, or another
// status of a refused access: a password changed on it, a role taken away)
// is there and refuses these credentials: the records meet the refusal a
// bulk request would meet, and the text names it. Still no status: the
// checks, which go on, tell when a node takes requests again.
BulkResult Client::NoLiveNode(const std::vector<int>& check_statuses) const {
  BulkResult result;
  result.outcome = SendOutcome::kSendAgain;
  result.fault = Fault::kUnreachable;
  std::string refusals;
  for (size_t i = 0; i < nodes_.size() && i < check_statuses.size(); ++i) {
    if (!IsAccessStatus(check_statuses[i])) continue;
    result.fault = Fault::kAccessRefused;
    refusals += base::Format("%s%s answered the health check with %s", refusals.empty() ? "" : "; ",
                             nodes_[i]->url.Display().c_str(), StatusFailure(check_statuses[i], "").c_str());
  }
  result.error = refusals.empty() ? base::Format("no available connection: %s", kNoNode)
                                  : Mask(base::Format("no available connection: %s: %s", refusals.c_str(), kNoNode));
  // Counted as a request without an answer; no POST went out to time.
  Count(result, std::nullopt);
  return result;
}

// The POST got no answer: ended by `ctx`, by the cut-off, or by the
// transport.
BulkResult Client::Unanswered(Node& node, const http::Answer& a, const base::Context& ctx) const {
  BulkResult result;
  result.outcome = SendOutcome::kSendAgain;
  result.status = 0;
  if (a.code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    result.fault = Fault::kCancelled;
    result.error = ctx.Err();
  } else if (a.code == CURLE_ABORTED_BY_CALLBACK && a.cut_off) {
    result.fault = Fault::kTimedOut;
    result.error = "the shutdown's time for the last requests is up";
  } else {
    // The connection was made and failed before an answer: the node, or
    // a proxy before it, may refuse this body. A connection that could
    // not be made says nothing of the body.
    const bool lost_post =
        a.code == CURLE_SEND_ERROR || a.code == CURLE_RECV_ERROR || a.code == CURLE_GOT_NOTHING;
    result.fault = a.code == CURLE_OPERATION_TIMEDOUT ? Fault::kTimedOut
                   : lost_post                        ? Fault::kLostPost
                                                      : Fault::kUnreachable;
    // A time-out says nothing about the node; any other failure does.
    if (result.fault != Fault::kTimedOut) node.live = false;
    result.error = Mask(a.transport_error);
  }
  return result;
}

}  // namespace orvenna::elasticsearch
