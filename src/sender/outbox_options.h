// OutboxOptions: what an outbox is made with: the pauses between attempts,
// the bounds of what it holds and of one request, when a document the node
// keeps failing on is given up, and where it counts and keeps the documents
// refused for good. A plain value; the dead-letter file and the metrics it
// points at outlive the outbox.
#ifndef ORVENNA_SENDER_OUTBOX_OPTIONS_H_
#define ORVENNA_SENDER_OUTBOX_OPTIONS_H_

#include <chrono>
#include <cstddef>

#include "base/clock.h"
#include "sender/dead_letter.h"
#include "sender/sender_metrics.h"

namespace orvenna::sender {

struct OutboxOptions {
  // After a failed attempt the next waits `first_pause`, then twice as long
  // each time up to `max_pause`, a fifth either way at random.
  base::Clock::duration first_pause = std::chrono::seconds(3);
  base::Clock::duration max_pause = std::chrono::seconds(60);
  // One request's body at most.
  size_t max_request_bytes = size_t{10} << 20;
  // Full() past this many records kept for a retry, or this many bytes held.
  size_t max_kept_records = 10000;
  size_t max_held_bytes = size_t{64} << 20;
  // A document answered 500, 501, 502 or 504 and up is refused for good
  // once it has had this many such answers and the first came this long
  // ago: a document an ingest pipeline fails on must not be sent for ever.
  int item_error_answers = 10;
  base::Clock::duration item_error_age = std::chrono::minutes(5);
  // Where documents refused for good are kept; none: only counted. Shared
  // by every outbox of the service.
  DeadLetter* dead_letter = nullptr;
  // Where the outbox counts; none counts nothing.
  const SenderMetrics* metrics = nullptr;
};

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_OUTBOX_OPTIONS_H_
