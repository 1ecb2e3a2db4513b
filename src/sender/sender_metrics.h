// SenderMetrics: what the bulk sender counts for the service's metrics. The
// children belong to the service's registry, which outlives the sender;
// the sender's thread updates them (relaxed atomics), any thread reads them.
// Any may be null: nothing is counted there (metrics::Add and the like).
#ifndef ORVENNA_SENDER_SENDER_METRICS_H_
#define ORVENNA_SENDER_SENDER_METRICS_H_

#include <memory>

#include "metrics/metrics.h"

namespace orvenna::sender {

struct SenderMetrics {
  std::shared_ptr<metrics::Counter> delivered;  // records the node took
  // Of those, creates the node refused with 409: a document of that id was
  // stored already (a record read again).
  std::shared_ptr<metrics::Counter> already_stored;
  // Records dropped: items the node refused for good in its answer, whole
  // requests it refused for good (a 400 that blames a document alone),
  // documents too large for it alone, 2xx answers that could not be read,
  // and items the node kept failing on (500 and the like) past their bound.
  std::shared_ptr<metrics::Counter> rejected;
  std::shared_ptr<metrics::Counter> refused;
  std::shared_ptr<metrics::Counter> too_large;
  std::shared_ptr<metrics::Counter> unreadable;
  std::shared_ptr<metrics::Counter> item_error;
  // Records still held when the shutdown's time for sending was up.
  std::shared_ptr<metrics::Counter> not_delivered_at_shutdown;
  // Documents refused for good that could not be written to the
  // dead-letter file (logged instead).
  std::shared_ptr<metrics::Counter> dead_letter_write_failures;
  std::shared_ptr<metrics::IntGauge> held_records;  // ready to send or kept for a retry
  std::shared_ptr<metrics::IntGauge> held_bytes;    // their action and document lines
  // Records held since an earlier attempt, and the bounds past which the
  // consumers wait: that many kept records, or that many held bytes. Each
  // sender adds its part of the bounds when it starts.
  std::shared_ptr<metrics::IntGauge> kept_records;
  std::shared_ptr<metrics::IntGauge> kept_records_limit;
  std::shared_ptr<metrics::IntGauge> held_bytes_limit;
  // When a bulk request last stored at least one record, in seconds since
  // the epoch; and the same on the steady clock, for the health check.
  std::shared_ptr<metrics::Gauge> last_stored_unix_seconds;
  std::shared_ptr<metrics::IntGauge> last_stored_steady_nanos;
  // Bulk requests that may be under way at once now.
  std::shared_ptr<metrics::IntGauge> concurrency;
};

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_SENDER_METRICS_H_
