// MetricsSet: the service's Prometheus metrics. One registry holds every
// family; the readers, the chains, the sender and the Elasticsearch client
// get their families or children through their options and update them on
// their own threads (relaxed atomics, no lock per record). The Service owns
// one for its whole life; the scraping thread writes the registry and asks
// the service's state through the function given to Watch (the process
// metrics read /proc there too). Also here: the health and liveness answers
// and the summary line, pure functions of that state.
#ifndef ORVENNA_TRANSFER_KERNEL_METRICS_SET_H_
#define ORVENNA_TRANSFER_KERNEL_METRICS_SET_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "consumer/consumers.h"
#include "elasticsearch/client.h"
#include "kafka/reader.h"
#include "metrics/metrics.h"
#include "metrics/server.h"
#include "sender/sender.h"

namespace orvenna::service {

// What the scrape, the health check and the summary read of the running
// service, taken at once.
using ConsumerState = consumer::ConsumerState;
struct ServiceState {
  bool started = false;   // the Elasticsearch client is open
  bool stopping = false;  // the shutdown has begun
  std::vector<ConsumerState> consumers;  // every topic that should be consumed
  std::vector<elasticsearch::NodeState> nodes;
  // The bulk sender's loop runs (from the start of the tasks until its
  // flush is over), and when it last showed that it turns.
  bool sender_running = false;
  base::Clock::time_point sender_last_beat{};
  // Records the senders hold or that wait for them; when the senders
  // started, and when a bulk request last stored a record (the epoch:
  // never).
  int64_t held_records = 0;
  base::Clock::time_point started_at{};
  base::Clock::time_point last_stored{};
};

// A node counts as live for the health check while its last 2xx answer, to
// a request or a check, is at most this old.
inline constexpr std::chrono::seconds kLiveWindow{10};

// Records held, and no bulk request stored any for this long: not ready.
inline constexpr std::chrono::seconds kStalledDeliveryAfter{60};

// A running loop counts as stuck for /health/live once its last beat is
// older than this. The consumers' loops beat every 100 ms or so while they
// read or wait for a commit, and at least every 2 s while they wait for room
// on a full queue; the sender's about every second (its waits and pauses,
// and a request's transfer). Their longest calls without a beat (a reader's
// close, 5 s; a check of each dead node, 1 s each) stay well below it, so
// only a loop that no longer turns gets there. A restart loses what the
// process holds: a slow turn must not pass for a stuck one.
inline constexpr std::chrono::seconds kStuckLoopAfter{30};

class MetricsSet {
 public:
  // `version` goes into orvenna_build_info; the readers' clients report
  // statistics every `statistics_interval_ms` (0: never).
  MetricsSet(std::string_view version, int statistics_interval_ms);
  MetricsSet(const MetricsSet&) = delete;
  MetricsSet& operator=(const MetricsSet&) = delete;

  // Registers the families computed at each scrape from `state` (health,
  // consumer lag and state, node state). Called once, before the server
  // starts; `state` is then called on the scraping thread.
  void Watch(std::function<ServiceState()> state);

  const metrics::Registry& registry() const { return registry_; }
  const kafka::ReaderMetrics& reader() const { return reader_; }
  const sender::SenderMetrics& sender() const { return sender_; }
  const elasticsearch::ClientMetrics& es() const { return es_; }
  // What the consumers count: records handed to the sender per topic,
  // records dropped at a closed queue, records dropped before their path
  // (no memory to format the message), and record dumps dropped because
  // standard output took nothing.
  consumer::ConsumerMetrics consumers() const { return {&handed_, queue_closed_, out_of_memory_, dumps_dropped_}; }
  // Records that came after the record queue closed.
  uint64_t queue_closed() const { return queue_closed_->Value(); }

  // Records read, delivered and dropped since the start, over every topic
  // and reason.
  struct Totals {
    uint64_t read = 0;
    uint64_t delivered = 0;
    uint64_t dropped = 0;
  };
  Totals totals() const;
  // Records the sender holds now.
  int64_t held() const { return sender_.held_records->Value(); }
  // When a bulk request last stored a record; the epoch when none did.
  base::Clock::time_point last_stored() const {
    return base::Clock::time_point(std::chrono::duration_cast<base::Clock::duration>(
        std::chrono::nanoseconds(sender_.last_stored_steady_nanos->Value())));
  }
  // The bytes waiting in the record queue, which the queue shows.
  const std::shared_ptr<metrics::IntGauge>& queue_bytes() const { return queue_bytes_; }

 private:
  // The constructor's steps, each adding its part's families.
  void AddServiceMetrics(std::string_view version);
  void AddReaderMetrics(int statistics_interval_ms);
  void AddSenderMetrics();
  void AddClientMetrics();
  void AddDumpMetrics();

  metrics::Registry registry_;
  metrics::Family<metrics::Counter>& dropped_;
  metrics::Family<metrics::Counter>& handed_;
  kafka::ReaderMetrics reader_;
  sender::SenderMetrics sender_;
  elasticsearch::ClientMetrics es_;
  std::shared_ptr<metrics::Counter> queue_closed_;
  std::shared_ptr<metrics::Counter> out_of_memory_;
  std::shared_ptr<metrics::IntGauge> queue_bytes_;
  std::shared_ptr<metrics::Counter> dumps_dropped_;
};

// The /health answer for `state` at `now`: 200 with
// {"status":"ok","consumers":N,"live_nodes":N} when every consumer that
// should run runs and reaches Kafka, a node is live (kLiveWindow), and
// records held have not waited kStalledDeliveryAfter without any stored;
// else 503 with {"status":"unavailable","reasons":[...]}, addresses masked,
// a consumer whose read failed named with the failure, one that cannot reach
// Kafka with the plain cause when TLS or the login failed.
metrics::HealthAnswer HealthOf(const ServiceState& state, base::Clock::time_point now);

// The /health/live answer for `state` at `now`: whether the process's loops
// still turn, whatever Kafka and the nodes do. 200 with
// {"status":"ok","loops":N} (N: the running consumers' read loops and the
// sender's loop) when every running loop beat within kStuckLoopAfter; else
// 503 with {"status":"unavailable","reasons":[...]}, naming each stuck loop.
// A consumer that does not run and a sender not started yet or done are not
// looked at (the health answer tells of them), nor is the shutdown: its
// loops go on beating until they end.
metrics::HealthAnswer LivenessOf(const ServiceState& state, base::Clock::time_point now);

// Whether `node` is live for the health check at `now`.
bool LiveAt(const elasticsearch::NodeState& node, base::Clock::time_point now);

// The largest known lag over every partition of `consumers`; -1 when none
// is known.
int64_t LargestLag(const std::vector<ConsumerState>& consumers);

// The summary line of an interval of `seconds` from `before` to `now`, or
// nothing when no record was read, delivered or dropped in it and none is
// held or behind (`held`, `largest_lag`, -1 when unknown):
// "Summary of the last 60 s: read 1200, delivered 1180, dropped 0, held 20, largest lag 35".
std::optional<std::string> SummaryLine(const MetricsSet::Totals& before, const MetricsSet::Totals& now,
                                       int64_t held, int64_t largest_lag, int64_t seconds);

}  // namespace orvenna::service

#endif  // ORVENNA_SERVICE_METRICS_SET_H_
