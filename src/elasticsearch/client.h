// The Elasticsearch client: one or more node URLs, each with a live/dead
// mark, the start-up check, a health-check thread, and bulk requests over
// libcurl, round-robin over the live nodes.
// The client owns a curl handle per bulk request that may be under way at
// once (a lane per ClientOptions::workers; each keeps its connections alive
// and reuses them) and one for its own health-check thread, which it joins when
// destroyed. The marks are shared by all these threads.
#ifndef ORVENNA_ELASTICSEARCH_CLIENT_H_
#define ORVENNA_ELASTICSEARCH_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/heartbeat.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "elasticsearch/address.h"
#include "elasticsearch/bulk_answer.h"
#include "elasticsearch/transport.h"
#include "metrics/metrics.h"

namespace orvenna::elasticsearch {

// What the client counts for the service's metrics: every bulk request by
// its outcome and its status class (a request that found no node to go to
// as send_again without a status), and how long each POST took. The family and the
// histogram belong to the service's registry, which outlives the client.
struct ClientMetrics {
  // {outcome: sent, send_again, dropped, too_large; status_class: 2xx, 4xx,
  // 5xx, ..., none (no answer)}.
  metrics::Family<metrics::Counter>* requests = nullptr;
  std::shared_ptr<metrics::Histogram> request_seconds;
};

struct ClientOptions {
  // One node URL, or several separated by commas (see ParseAddressList).
  std::string address;
  // The service keeps these values; tests shorten them.
  std::chrono::milliseconds startup_timeout{5000};  // check length and request time-out
  std::chrono::milliseconds startup_pause{1000};
  std::chrono::milliseconds health_interval{60000};
  std::chrono::milliseconds health_timeout{1000};
  // Bounds of every bulk request: a node that takes a request and never
  // answers must not hold the sender.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{30000};
  // The most of an answer that is not 2xx read into memory; a 2xx bulk
  // answer is read as it comes, whatever its length, keeping per item only
  // what a failed one needs.
  size_t max_answer_bytes = size_t{64} << 20;
  // Bulk bodies go gzip-compressed at this level (1 to 9); 0 sends them as
  // they are.
  int gzip_level = 0;
  // Besides the full check every health_interval, every node that has not
  // answered with 2xx for half this long is checked at this interval, so
  // that while it is up its last success is at most 1.5 intervals old, also
  // when no request goes to it (the service's /health); 0: only the full
  // checks.
  std::chrono::milliseconds idle_check_interval{0};
  // How many bulk requests (and health checks of Probe) may be under way at
  // once ([es] workers), each on a lane of its own: a handle with its
  // connections; more callers wait.
  size_t workers = 1;
  // TLS toward https nodes; by default the system's trust, checked.
  http::TlsFiles tls{};
  // Credentials that go with every request (the start-up check, the health
  // checks, the bulk requests): basic authentication for every node (the
  // address then holds none), or an API key sent as "Authorization: ApiKey
  // <value>", the value as the cluster handed it out.
  std::string username{};
  std::string password{};
  std::string api_key{};
  // The ingest pipeline every bulk request names (the request's "pipeline"
  // parameter); none when empty.
  std::string pipeline{};
  // A document whose create the node refuses with 409 (a document of that
  // id exists: a record read again) counts as stored, not refused.
  bool conflict_is_stored = false;
  // Where bulk requests are counted; none counts nothing.
  const ClientMetrics* metrics = nullptr;
};

// What the client knows of one node, for metrics and health checks.
struct NodeState {
  std::string address;  // shown form, password masked
  bool live = false;
  // When the node last answered a request or a check with 2xx; the epoch
  // of the clock when never.
  base::Clock::time_point last_success;
};

class Client {
 public:
  // Parses the address, runs the start-up check and the initial health
  // check and starts the health-check thread. Blocks for up to the
  // start-up time-out (and a little more). Fails with the start-up check's
  // text; `why_not`, when given, then gets one line for each address or
  // node the text does not explain (no scheme, a status other than 2xx and
  // 401).
  static base::Result<std::unique_ptr<Client>> Open(const ClientOptions& options,
                                                    std::vector<std::string>* why_not = nullptr);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs the NDJSON `body` (`items` actions) to <node>/_bulk. Ends with the
  // answer, a failed connection, the request time-out, `ctx` being
  // cancelled, `deadline`, or the cut-off. As many callers at a time as
  // there are lanes (others wait). `beat`, when given, beats at each of the
  // transfer's progress calls (at least about once a second while it waits
  // for the node), so that the caller's loop shows it still turns during a
  // long request.
  BulkResult Bulk(std::string_view body, size_t items, const base::Context& ctx,
                  std::optional<base::Clock::time_point> deadline = std::nullopt,
                  base::Heartbeat* beat = nullptr);

  // Runs the health check of every node marked dead; true when a node is
  // live afterwards. On a lane, as Bulk.
  bool Probe();

  // Asks a live node whether the pipeline exists: GET
  // <node>/_ingest/pipeline/<name>, with the client's credentials.
  enum class PipelineCheck { kExists, kMissing, kUnknown };
  PipelineCheck CheckPipeline(const std::string& name, std::string* why);

  // From `at` on, every request ends at once, also one under way: the
  // shutdown's bound on the last sends. Any thread may call it.
  void CutOffAt(base::Clock::time_point at);
  std::optional<base::Clock::time_point> cutoff() const;

  // Whether any node is marked live (the first node's mark with one node).
  bool live() const;
  std::vector<NodeState> Nodes() const;

 private:
  using Curl = http::Curl;  // a curl easy handle with its buffers
  struct Node {
    NodeUrl url;
    std::atomic<bool> live{true};
    std::atomic<int64_t> last_success_ns{0};
  };
  // What one bulk request at a time uses: its handle and the compressed
  // body. The caller that took the lane alone touches it.
  struct Lane {
    std::unique_ptr<Curl> curl;
    std::string gzipped;
  };
  // A lane taken for the scope, given back at its end.
  class TakenLane;

  Client(const ClientOptions& options, std::vector<NodeUrl> nodes, std::unique_ptr<Curl> send);
  Lane* TakeLane() EXCLUDES(send_mu_);
  void GiveBack(Lane* lane) EXCLUDES(send_mu_);
  // HEAD with the client's headers; sets the node's mark. The answer's
  // status, 0 without one.
  int HealthCheck(Node& node, Curl* curl, std::chrono::milliseconds timeout);
  // A request of `method` to `url` of `node` with the client's TLS files
  // and credentials.
  http::Request RequestTo(const NodeUrl& node, http::Method method, std::string url) const;
  void HealthLoop();
  // The health thread's checks once its wait ends: every node when the full
  // check is due, else the nodes without a recent success.
  void CheckDue(base::Clock::time_point* next_full);
  // Counts a bulk request; its duration when a POST began at `begin`.
  void Count(const BulkResult& result, std::optional<base::Clock::time_point> begin) const;
  // The next live node not tried yet, in turn; null when none.
  Node* NextLive(const std::vector<bool>& tried) EXCLUDES(send_mu_);
  // One POST of the (maybe compressed) body to `node` on `lane`.
  BulkResult Post(Lane& lane, Node& node, std::string_view body, bool gzipped, size_t items,
                  const base::Context& ctx, std::optional<base::Clock::time_point> deadline, base::Heartbeat* beat);
  // The result of a bulk request that found no live node, whose checks got
  // `check_statuses` (a node's each, 0 without an answer).
  BulkResult NoLiveNode(const std::vector<int>& check_statuses) const;
  // The result of a POST to `node` that got no answer; marks the node down
  // unless the request timed out.
  BulkResult Unanswered(Node& node, const http::Answer& a, const base::Context& ctx) const;
  std::string Mask(std::string text) const;
  // `headers` and the client's own credential header, when it sends one.
  std::vector<std::string> WithCredentials(std::vector<std::string> headers) const;
  // `text` percent-encoded for a URL's path or query.
  std::string Escaped(const std::string& text) const;
  // The time left for a request started now.
  std::chrono::milliseconds RequestTimeout(std::optional<base::Clock::time_point> deadline) const;

  const ClientOptions options_;
  std::string bulk_query_;  // "?pipeline=<name>" or none
  std::vector<std::unique_ptr<Node>> nodes_;  // fixed after Open; the marks change
  // Nanoseconds of the steady clock; 0 for none.
  std::atomic<int64_t> cutoff_ns_{0};

  // The lanes are made with the client; which are free changes.
  std::vector<std::unique_ptr<Lane>> lanes_;
  base::Mutex send_mu_;
  base::CondVar lane_freed_;
  std::vector<Lane*> free_lanes_ GUARDED_BY(send_mu_);
  size_t next_node_ GUARDED_BY(send_mu_) = 0;

  base::Mutex health_mu_;
  base::CondVar health_cv_;
  bool stop_ GUARDED_BY(health_mu_) = false;
  std::unique_ptr<Curl> health_;  // the health thread's own
  std::thread health_thread_;
};

}  // namespace orvenna::elasticsearch

#endif  // ORVENNA_ELASTICSEARCH_CLIENT_H_
