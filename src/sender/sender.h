// RunSender: the bulk sender task. It takes the records off `messages`, in
// the batches their consumers wrote them in, keeps them as bulk bodies ready
// to send and, every tick, writes them into Elasticsearch through the client.
// One thread runs it; all its state is its own. The client is shared with
// the client's health-check thread; it and `messages` outlive the sender.
//
// What the outbox (outbox.h) decides: requests that fail as a whole for a
// reason that may pass (no answer, 429, 5xx, access or the request refused,
// a 2xx that is not a bulk answer) keep their records, which go again first
// and in order after a pause that grows from one tick to a minute;
// documents a 2xx answer asks for again wait with a pause of their own,
// holding no other records back, and are refused for good when the node
// keeps failing on them (500 and the like) past a bound; a request too
// large for the node, or refused for its content (400), is split. A record
// is done when the node took it, or refused it for good (kept in the
// dead-letter file when there is one, else logged by its origin); its
// source, when it has one, is told.
//
// Shutdown contract: the service sets the client's cut-off and then closes
// `messages`. Once the sender sees the queue closed, it takes what is still
// buffered, sends everything it holds (records kept for a retry included)
// until the cut-off (or `SenderOptions::flush_timeout` from that moment when
// none was set), logs "Save Es Error: N records not delivered at shutdown"
// when N is not zero, and returns. It does not return before the queue is
// closed.
//
// With take_while_posting the requests are made by a poster thread (see
// poster.h) while the sender's thread goes on taking records.
//
// Liveness: the sender beats its heartbeat, when it has one, at each turn of
// its loop, which turns at least once a second whatever it waits for (a
// record, a tick, the end of a pause after failed attempts, room in what it
// holds), between the requests of a tick, and during a request at each of
// the transfer's progress calls. A node that is down, refuses or is slow
// never stops the beats; only a sender stuck outside those waits does.
#ifndef ORVENNA_SENDER_SENDER_H_
#define ORVENNA_SENDER_SENDER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/heartbeat.h"
#include "elasticsearch/client.h"
#include "metrics/metrics.h"
#include "sender/bulk_body.h"
#include "sender/dead_letter.h"
#include "sender/outbox_options.h"
#include "sender/record_queue.h"
#include "sender/sender_metrics.h"
#include "settings/settings.h"

namespace orvenna::sender {

struct SenderOptions {
  // What a delivery mode asks of the sender: at most once as specified
  // (one request at a time, records taken at the tick, bodies of 10 MiB);
  // at least once records go early and are taken while requests are under
  // way, bodies of 2 MiB, and as many requests at once as the node takes
  // (adaptive, up to 16).
  static SenderOptions For(settings::Delivery delivery);

  base::Clock::duration period = std::chrono::seconds(3);
  // Stop taking from `messages` while holding more records kept for a retry
  // than this (0: the larger of 10 x its capacity and 10,000) ...
  size_t max_kept_records = 0;
  // ... or more document bytes than this, kept or fresh.
  size_t max_held_bytes = size_t{64} << 20;
  // One request's body at most; a tick sends as many requests as it needs.
  size_t max_request_bytes = size_t{10} << 20;
  // How long the shutdown may spend sending.
  base::Clock::duration flush_timeout = std::chrono::seconds(10);
  // The longest pause before records that failed are sent again.
  base::Clock::duration max_retry_pause = std::chrono::seconds(60);

  // A body that reaches the request cap goes at once instead of at the next
  // tick, and what is held goes once no record has come for a while
  // (IdleWait): at high rates little is held, at low rates records do not
  // wait for the tick.
  bool send_early = false;
  // Records are taken while a request is under way, until the body behind
  // it is full, so that the next request is ready when the node answers;
  // requests are made on threads of their own. Without it (and with one
  // request at a time) the sender takes no record while it sends.
  bool take_while_posting = false;
  // Bulk requests under way at once ([es] workers): this many, or, adaptive,
  // from 1 up to this many as the node's answers allow (see
  // concurrency.h). The client needs as many workers.
  size_t workers = 1;
  bool adaptive_workers = false;
  // A document the node keeps failing on (500 and the like) is refused for
  // good after this many such answers, once the first is this old.
  int item_error_answers = 10;
  base::Clock::duration item_error_age = std::chrono::minutes(5);
  // Where documents refused for good are kept; none: only counted. Shared
  // by the senders; the owner keeps it alive while they run.
  DeadLetter* dead_letter = nullptr;
  // Where the sender counts; none counts nothing.
  const SenderMetrics* metrics = nullptr;
  // Where the sender's loop beats (see above); none: nowhere. The owner
  // keeps it alive while the sender runs.
  base::Heartbeat* heartbeat = nullptr;
};

struct SenderResult {
  size_t undelivered = 0;  // records given up at shutdown (dropped by the node included)
};

// The sender task's body, taking from `messages`; see the contract above.
// `ctx` ends requests under way when cancelled (the service never cancels
// it).
// With send_early, how long no record may come before what is held goes:
// eight times the mean gap between the sender's recent takes of records
// (about the last eight), from 20 ms to 200 ms. Records that come every
// 25 ms or less often wait 200 ms; the last records of a fast stream go
// about 20 ms after it stopped instead of 200. A gap counts as 200 ms at
// most, so that after a quiet hour a few fast takes shorten the wait again.
// The sender's thread alone uses it.
class IdleWait {
 public:
  explicit IdleWait(base::Clock::time_point start) : last_taken_(start) {}

  // Records were taken at `now`.
  void Taken(base::Clock::time_point now);
  base::Clock::duration wait() const;

 private:
  base::Clock::time_point last_taken_;
  base::Clock::duration mean_gap_ = std::chrono::milliseconds(200);
};

// The bound on records kept for a retry of a sender whose queue holds
// `queue_capacity` records: options.max_kept_records, or by default the
// larger of 10 x that capacity and 10,000.
size_t KeptRecordsBound(const SenderOptions& options, size_t queue_capacity);

// What the outbox of a sender with `options` and a queue of
// `queue_capacity` records is made with.
OutboxOptions OutboxOptionsOf(const SenderOptions& options, size_t queue_capacity);

SenderResult RunSender(base::Context& ctx, elasticsearch::Client& esClient,
                       RecordQueue& messages, const SenderOptions& options = {});

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_SENDER_H_
