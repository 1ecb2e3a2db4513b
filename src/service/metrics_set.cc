/*
 * Registers the service's metrics, answers the health and liveness questions from a snapshot of
 * the service's state, and words the summary line of an interval. The constructor fills one
 * registry and leaves handles to its metrics in the structs of the reader, the sender and the
 * Elasticsearch client, which then count through them. Watch adds, in a separate step, metrics
 * that are worked out from a fresh ServiceState when the registry asks for samples. HealthOf looks
 * at consumers, deliveries and nodes, while LivenessOf looks at the beats of the loops alone. Both
 * take the time as an argument, so the same state and time give the same answer.
 */
#include "service/metrics_set.h"

#include <algorithm>
#include <utility>

#include "base/json_writer.h"
#include "base/strings.h"
#include "metrics/process.h"

namespace orvenna::service {
namespace {

// Seconds, from a quick commit on loopback to one that waits for a
// coordinator.
const std::vector<double> kCommitBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                           0.25,  0.5,    1,     2.5,  5,     10};
// Seconds, from a small body on loopback to the request time-out.
const std::vector<double> kBulkBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                         1,     2.5,  5,     10,   30,  60};

// The 503 answer with `reasons`, as /health and /health/live give it.
metrics::HealthAnswer Unavailable(const std::vector<std::string>& reasons) {
  // The JSON is put together by hand: two reasons a and b give
  // {"status":"unavailable","reasons":["a","b"]} and a newline.
  std::string body = R"({"status":"unavailable","reasons":[)";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) body += ',';
    // Reasons can carry failure texts from elsewhere, so they are escaped here; a raw quote or
    // line break in one would break the whole body. The quotes around each reason have to come
    // from this call too, since nothing else adds them.
    base::AppendJsonString(reasons[i], &body);
  }
  body += "]}\n";
  return {503, std::move(body)};
}

// Whether a loop whose last beat was at `last_beat` counts as stuck at
// `now`; `*reason` then says for how long it has not turned.
bool Stuck(const std::string& loop, base::Clock::time_point last_beat, base::Clock::time_point now,
           std::string* reason) {
  // A beat exactly kStuckLoopAfter old still passes, and so does one later than `now`, which a
  // loop on another thread can leave after the caller read the clock: the difference is then
  // negative. `*reason` is left as it was in these cases, so callers may read it only after true.
  if (now - last_beat <= kStuckLoopAfter) return false;
  // The cast cuts off fractions: a beat 61.9 s old is reported as 61 s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - last_beat).count();
  *reason = base::Format("%s has not turned for %lld s", loop.c_str(), static_cast<long long>(seconds));
  return true;
}

// The double keeps fractions of a second: 1500 ms after the epoch gives 1.5.
double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Adds up the children of a family whatever their labels, so a new topic or reason is counted
// without a change here. A family without children gives 0. The children are read one after
// another while other threads may count, so the sum is not a snapshot of one moment.
template <typename Metric>
uint64_t Sum(const metrics::Family<Metric>& family) {
  uint64_t sum = 0;
  for (const auto& [labels, child] : family.Children()) sum += child->Value();
  return sum;
}

}  // namespace

// dropped_ and handed_ are made from registry_ in the initialiser list, so registry_ has to be
// declared ahead of them in the class: members are initialised in the order of their declaration,
// not of this list. They are thereby the first two families registered, and AddSenderMetrics can
// take its children from dropped_.
MetricsSet::MetricsSet(std::string_view version, int statistics_interval_ms)
    : dropped_(registry_.AddCounter("orvenna_records_dropped_total",
                                    "Records dropped for good, by reason: rejected (an item the node refused), "
                                    "refused (a request the node refused), too_large (a document larger than the "
                                    "node takes), unreadable_answer (a 2xx answer that could not be read), "
                                    "item_error (a document the node kept failing on, 500 and the like, past "
                                    "its bound), queue_closed (came after the shutdown closed the record "
                                    "queue), out_of_memory (no memory to format the message).",
                                    {"reason"})),
      handed_(registry_.AddCounter("orvenna_records_handed_total",
                                   "Records handed to the bulk sender, per topic.", {"topic"})) {
  AddServiceMetrics(version);
  AddReaderMetrics(statistics_interval_ms);
  AddSenderMetrics();
  AddClientMetrics();
  AddDumpMetrics();
}

// The registration order is the order of the families on /metrics.
void MetricsSet::AddServiceMetrics(std::string_view version) {
  // The value is 1 and means nothing by itself; the information is in the `version` label.
  registry_.AddGauge("orvenna_build_info", "Build information of the running binary.", {"version"})
      .With({std::string(version)})
      ->Set(1);
  // Set once, when the MetricsSet is built, so it is the time of that construction that is shown.
  registry_.AddGauge("orvenna_process_start_time_seconds", "When the service started, in seconds since the epoch.")
      .With()
      ->Set(UnixSeconds(std::chrono::system_clock::now()));
  // Read from /proc at each scrape only.
  metrics::AddProcessMetrics(&registry_);
}

// records_read and commits point at whole families, since their topic and outcome are not known
// here; commit_seconds has no labels and is taken as a child at once. totals() dereferences
// records_read, so this has to run in the constructor. The pointers rely on registry_ keeping its
// families where they are while more are added.
void MetricsSet::AddReaderMetrics(int statistics_interval_ms) {
  reader_.statistics_interval_ms = statistics_interval_ms;
  reader_.records_read =
      &registry_.AddCounter("orvenna_kafka_records_read_total", "Kafka messages read, per topic.", {"topic"});
  reader_.commits = &registry_.AddCounter(
      "orvenna_kafka_commits_total",
      "Offset commits by outcome. At most once the service's own commits (committed, retried, failed); "
      "at least once the client's automatic commits (committed, failed).",
      {"topic", "outcome"});
  reader_.commit_seconds = registry_
                               .AddHistogram("orvenna_kafka_commit_duration_seconds",
                                             "How long the service's own offset commits waited for their answer "
                                             "(at most once).",
                                             kCommitBounds)
                               .With();
}

// Fills the struct the bulk sender counts through. A field left out here stays null, and the
// sender then counts nothing there without any error, so a new field of SenderMetrics needs its
// line in this method.
void MetricsSet::AddSenderMetrics() {
  sender_.delivered = registry_.AddCounter("orvenna_records_delivered_total", "Records the node took.").With();
  sender_.already_stored =
      registry_
          .AddCounter("orvenna_records_already_stored_total",
                      "Of the records delivered, those whose create the node answered 409: a document of their id "
                      "was stored already (a record read again; op_type = create, at least once).")
          .With();
  // The reasons are children of the one family dropped_, which is what lets totals() sum them
  // without naming them. The label values are what readers of the metrics see, and one differs
  // from its field: `unreadable` counts under unreadable_answer.
  sender_.rejected = dropped_.With({"rejected"});
  sender_.refused = dropped_.With({"refused"});
  sender_.too_large = dropped_.With({"too_large"});
  sender_.unreadable = dropped_.With({"unreadable_answer"});
  sender_.item_error = dropped_.With({"item_error"});
  // These two reasons are kept in the set itself and not in sender_, as they concern records that
  // never reached the sender.
  queue_closed_ = dropped_.With({"queue_closed"});
  out_of_memory_ = dropped_.With({"out_of_memory"});
  sender_.dead_letter_write_failures =
      registry_
          .AddCounter("orvenna_dead_letter_write_failures_total",
                      "Documents refused for good that could not be written to the dead-letter file (they are "
                      "logged instead).")
          .With();
  // A counter of its own and not a reason of dropped_, so records left over at shutdown do not
  // show in the dropped total of the summary line.
  sender_.not_delivered_at_shutdown =
      registry_
          .AddCounter("orvenna_records_not_delivered_at_shutdown_total",
                      "Records the sender still held when the shutdown's time for sending was up.")
          .With();
  sender_.held_records = registry_
                             .AddIntGauge("orvenna_sender_held_records",
                                          "Records the bulk sender holds (ready or kept for a retry).")
                             .With();
  sender_.held_bytes =
      registry_.AddIntGauge("orvenna_sender_held_bytes", "Bytes of the action and document lines the sender holds.")
          .With();
  sender_.kept_records =
      registry_
          .AddIntGauge("orvenna_sender_kept_records",
                       "Records the bulk sender holds since an earlier attempt (sent and to be sent again, or "
                       "waiting behind such records).")
          .With();
  sender_.kept_records_limit =
      registry_
          .AddIntGauge("orvenna_sender_kept_records_limit",
                       "The consumers wait while the sender keeps more records than this: the larger of 10 x "
                       "bulk_size and 10000.")
          .With();
  sender_.held_bytes_limit =
      registry_
          .AddIntGauge("orvenna_sender_held_bytes_limit",
                       "The consumers wait while the sender holds more bytes than this.")
          .With();
  queue_bytes_ = registry_
                     .AddIntGauge("orvenna_record_queue_bytes",
                                  "Bytes of the records waiting for the bulk sender; with the sender's held bytes "
                                  "they stay within its held-bytes bound.")
                     .With();
  sender_.last_stored_unix_seconds =
      registry_
          .AddGauge("orvenna_records_last_stored_timestamp_seconds",
                    "When a bulk request last stored at least one record, in seconds since the epoch.")
          .With();
  // Made outside registry_, so it does not appear on /metrics. It still has to exist, because the
  // sender skips a null gauge and the time of the last stored record would be lost.
  sender_.last_stored_steady_nanos = std::make_shared<metrics::IntGauge>();  // for the health check only
  sender_.concurrency = registry_
                            .AddIntGauge("orvenna_es_concurrency",
                                         "Bulk requests that may be under way at once now ([es] workers: fixed, "
                                         "or adapting to the node's answers with auto).")
                            .With();
}

// The request counter is kept as a family because outcome and status class are known only once a
// request has ended; the histogram has no labels, so its one child is taken here.
void MetricsSet::AddClientMetrics() {
  es_.requests = &registry_.AddCounter("orvenna_es_bulk_requests_total",
                                       "Bulk requests by outcome (sent, send_again, dropped, too_large) and status "
                                       "class (2xx, 4xx, 5xx, none when no answer came).",
                                       {"outcome", "status_class"});
  es_.request_seconds =
      registry_.AddHistogram("orvenna_es_bulk_request_duration_seconds", "How long bulk requests took.", kBulkBounds)
          .With();
}

void MetricsSet::AddDumpMetrics() {
  dumps_dropped_ = registry_
                       .AddCounter("orvenna_dump_dropped_total",
                                   "Record dumps dropped because standard output took nothing for a second, or "
                                   "memory ran out to hold them (the records still go to Elasticsearch).")
                       .With();
}

// Each callback holds its own copy of `state`, so whatever that function refers to has to stay
// alive as long as the registry can be asked for samples. Each callback also calls it anew: two
// metrics of one scrape can come from slightly different states.
void MetricsSet::Watch(std::function<ServiceState()> state) {
  registry_.AddCallback("orvenna_healthy", "1 while /health answers 200, else 0.", metrics::MetricType::kGauge, {},
                        [state](metrics::SampleSink& sink) {
                          // Goes through HealthOf and not a rule of its own, so that this gauge
                          // and the health answer follow the same conditions.
                          sink.Add({}, HealthOf(state(), base::Clock::now()).status == 200 ? 1 : 0);
                        });
  registry_.AddCallback(
      "orvenna_kafka_consumer_lag", "Messages not committed yet by the group, per partition this instance owns.",
      metrics::MetricType::kGauge, {"topic", "partition"}, [state](metrics::SampleSink& sink) {
        // The loop runs over a member of the temporary that state() returns. Binding the range to
        // that member keeps the whole temporary alive until the loop ends; a range obtained
        // through a function returning a reference into it would not.
        for (const ConsumerState& consumer : state().consumers) {
          for (const kafka::PartitionLag& p : consumer.lag) {
            // A negative lag means that it is not known. The partition then gets no sample, where
            // a value of -1 would distort sums over partitions.
            if (p.lag >= 0) sink.Add({consumer.topic, std::to_string(p.partition)}, static_cast<double>(p.lag));
          }
        }
      });
  registry_.AddCallback("orvenna_kafka_assigned_partitions",
                        "Partitions of the topic its group gives this instance now.", metrics::MetricType::kGauge,
                        {"topic"}, [state](metrics::SampleSink& sink) {
                          for (const ConsumerState& c : state().consumers) sink.Add({c.topic}, c.assigned_partitions);
                        });
  registry_.AddCallback("orvenna_consumer_running",
                        "1 while the topic's consumer runs, 0 when it should but does not.", metrics::MetricType::kGauge, {"topic"}, [state](metrics::SampleSink& sink) {
                          for (const ConsumerState& c : state().consumers) sink.Add({c.topic}, c.running ? 1 : 0);
                        });
  registry_.AddCallback("orvenna_kafka_unreachable", "1 while the topic's consumer cannot reach Kafka.",
                        metrics::MetricType::kGauge, {"topic"}, [state](metrics::SampleSink& sink) {
                          for (const ConsumerState& c : state().consumers) sink.Add({c.topic}, c.unreachable ? 1 : 0);
                        });
  registry_.AddCallback(
      "orvenna_es_node_live",
      "1 while the node's last 2xx answer to a request or a check is at most 10 s old, per node (masked address).",
      metrics::MetricType::kGauge, {"node"}, [state](metrics::SampleSink& sink) {
        // Read once ahead of the loop, so that all nodes are judged at the same moment.
        const base::Clock::time_point now = base::Clock::now();
        for (const elasticsearch::NodeState& node : state().nodes) sink.Add({node.address}, LiveAt(node, now) ? 1 : 0);
      });
  registry_.AddCallback(
      "orvenna_es_node_last_success_timestamp_seconds",
      "When the node last answered a request or a check with 2xx, in seconds since the epoch.",
      metrics::MetricType::kGauge, {"node"}, [state](metrics::SampleSink& sink) {
        // last_success is on base::Clock, whose values are not seconds since the epoch, so its age
        // is taken on that clock and subtracted from the wall clock. With an age of 4 s and a wall
        // time of 1,000,100 the sample is 1,000,096. The two clocks are read next to each other
        // because time passing between the reads would shift the result. A step of the wall clock
        // moves the value at the next scrape, although the node did nothing.
        const base::Clock::time_point now = base::Clock::now();
        const auto wall = std::chrono::system_clock::now();
        for (const elasticsearch::NodeState& node : state().nodes) {
          // A node that has not answered yet has no time to show and gets no sample; converting
          // the default value would give a meaningless date.
          if (node.last_success == base::Clock::time_point{}) continue;
          auto ago = std::chrono::duration_cast<std::chrono::system_clock::duration>(now - node.last_success);
          sink.Add({node.address}, UnixSeconds(wall - ago));
        }
      });
}

// The values are given by position, so their order has to match the fields of Totals: read,
// delivered, dropped. They are read one after another while records move on, so they need not add
// up exactly. Delivered includes the records answered with 409, which are counted there too.
MetricsSet::Totals MetricsSet::totals() const {
  return {Sum(*reader_.records_read), sender_.delivered->Value(), Sum(dropped_)};
}

// The default time point stands for a node that never answered. It is tested by itself because on
// a clock that started only moments ago, `now` minus that value could fall inside the window and
// make such a node look live. An answer exactly kLiveWindow old still counts.
bool LiveAt(const elasticsearch::NodeState& node, base::Clock::time_point now) {
  return node.last_success != base::Clock::time_point{} && now - node.last_success <= kLiveWindow;
}

// Collects every reason that applies instead of stopping at the first, and answers 200 when there
// is none. The checks on deliveries and nodes wait for `started`, so a starting service is not
// also blamed for nodes it has had no time to reach.
metrics::HealthAnswer HealthOf(const ServiceState& state, base::Clock::time_point now) {
  std::vector<std::string> reasons;
  if (state.stopping) reasons.push_back("the service is shutting down");
  if (!state.started) reasons.push_back("the service is starting");
  for (const ConsumerState& c : state.consumers) {
    // A consumer gives one reason at most: when it does not run, that is reported and its
    // `unreachable` flag is passed over.
    if (!c.running) {
      reasons.push_back("the consumer of topic " + c.topic + " is not running" +
                        (c.failure.empty() ? "" : ": " + c.failure));
    } else if (c.unreachable) {
      reasons.push_back("Kafka unreachable for topic " + c.topic +
                        (c.unreachable_cause.empty() ? "" : ": " + c.unreachable_cause));
    }
  }
  // Records held while nothing is stored: a node that answers every
  // request, and takes nothing (503s, every item refused with 429).
  const base::Clock::time_point since = std::max(state.last_stored, state.started_at);
  // Counting from the later of the two times gives a fresh start the full kStalledDeliveryAfter,
  // even when nothing was ever stored and last_stored is still its default. With nothing held the
  // check is skipped, so a service without traffic stays healthy however long ago the last record
  // was stored.
  if (state.started && state.held_records > 0 && now - since > kStalledDeliveryAfter) {
    reasons.push_back(base::Format("no bulk request stored anything for %lld s",
                                   static_cast<long long>(
                                       std::chrono::duration_cast<std::chrono::seconds>(now - since).count())));
  }
  size_t live = 0;
  std::string down;
  // The addresses of nodes that are not live are gathered on the way, but used only when no node
  // is live: with one of two nodes down the answer stays 200 and shows live_nodes 1.
  for (const elasticsearch::NodeState& node : state.nodes) {
    if (LiveAt(node, now)) {
      ++live;
    } else {
      down += (down.empty() ? "" : ", ") + node.address;
    }
  }
  // An empty node list also ends here, with nothing after the colon. The text prints
  // kLiveWindow.count() as seconds, so the constant has to stay in that unit.
  if (state.started && live == 0) {
    reasons.push_back(base::Format("no Elasticsearch node answered with 2xx in the last %lld s: %s",
                                   static_cast<long long>(kLiveWindow.count()), down.c_str()));
  }
  if (reasons.empty()) {
    return {200, base::Format(R"({"status":"ok","consumers":%zu,"live_nodes":%zu})", state.consumers.size(),
                              live) + "\n"};
  }
  return Unavailable(reasons);
}

// Asks only whether the loops still turn. Unreachable Kafka or nodes that are down do not change
// this answer, unlike that of HealthOf. With no loop running it is 200 with loops 0.
metrics::HealthAnswer LivenessOf(const ServiceState& state, base::Clock::time_point now) {
  std::vector<std::string> reasons;
  size_t loops = 0;
  std::string reason;
  for (const ConsumerState& c : state.consumers) {
    // The last beat of a consumer that does not run grows old by itself and would look like a
    // stuck loop, so it is left out; HealthOf is the one that reports it. The sender is treated
    // the same way below.
    if (!c.running) continue;
    ++loops;
    if (Stuck("the read loop of topic " + c.topic, c.last_beat, now, &reason)) reasons.push_back(reason);
  }
  if (state.sender_running) {
    ++loops;
    if (Stuck("the bulk sender's loop", state.sender_last_beat, now, &reason)) reasons.push_back(reason);
  }
  if (reasons.empty()) return {200, base::Format(R"({"status":"ok","loops":%zu})", loops) + "\n"};
  return Unavailable(reasons);
}

// Returns -1 when no partition has a known lag, which SummaryLine prints as "unknown". Starting
// from -1 lets unknown lags drop out by themselves: -1, 40 and 7 give 40. A result of 0 therefore
// means at least one known lag and none above 0.
int64_t LargestLag(const std::vector<ConsumerState>& consumers) {
  int64_t largest = -1;
  for (const ConsumerState& c : consumers) {
    for (const kafka::PartitionLag& p : c.lag) largest = std::max(largest, p.lag);
  }
  return largest;
}

// Words what happened between two readings of totals(), or returns nothing for an interval in
// which nothing happened. `held` and `largest_lag` are present values, not differences.
std::optional<std::string> SummaryLine(const MetricsSet::Totals& before, const MetricsSet::Totals& now,
                                       int64_t held, int64_t largest_lag, int64_t seconds) {
  // Unsigned differences: `before` has to be the earlier reading of the same counters, since
  // swapped arguments would wrap round to huge numbers. Readings of 100 and then 160 give 60.
  const uint64_t read = now.read - before.read;
  const uint64_t delivered = now.delivered - before.delivered;
  const uint64_t dropped = now.dropped - before.dropped;
  // The line is left out only when nothing moved and nothing waits. Records held or a known lag
  // above 0 bring it out even with three zero counts, which is how a standstill shows. An unknown
  // lag, -1, does not bring it out by itself.
  if (read == 0 && delivered == 0 && dropped == 0 && held <= 0 && largest_lag <= 0) return std::nullopt;
  std::string lag = largest_lag < 0 ? "unknown" : std::to_string(largest_lag);
  return base::Format("Summary of the last %lld s: read %llu, delivered %llu, dropped %llu, held %lld, "
                      "largest lag %s",
                      static_cast<long long>(seconds), static_cast<unsigned long long>(read),
                      static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(dropped),
                      static_cast<long long>(held), lag.c_str());
}

}  // namespace orvenna::service
