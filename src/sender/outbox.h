// Outbox: what the bulk sender holds. Records become bulk bodies in the
// order they were taken; a body that failed stays first and is tried again
// after a growing pause, split when the node refuses its size or content,
// and its records' sources are told once each is done. The sender's one
// thread alone uses it (see sender.h for the whole contract).
#ifndef ORVENNA_SENDER_OUTBOX_H_
#define ORVENNA_SENDER_OUTBOX_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/backoff.h"
#include "base/chan.h"
#include "base/context.h"
#include "elasticsearch/client.h"
#include "elasticsearch/index_name.h"
#include "record/record.h"
#include "sender/batch.h"
#include "sender/bulk_body.h"
#include "sender/dead_letter.h"
#include "sender/sender.h"

namespace orvenna::sender {

// A body waiting to be sent, the origin of each of its items, and what its
// sends went through so far.
struct Held : Batch {
  // POSTs of this body in a row whose connection failed before an answer.
  // A node or a proxy may refuse a body's size by closing the connection
  // before it answers 413; twice in a row (the health check passed in
  // between) splits the body as a 413 would. A body of one document is
  // refused for good after kLostPostsOfOne, but only once a node that lost
  // it has taken another request since the first: a proxy that resets
  // every POST must not empty the sender into the dead-letter file.
  int lost_posts = 0;
  base::Clock::time_point first_lost;  // when the first of them ended
  std::vector<size_t> lost_on;        // the nodes that lost them

  Held Pick(const std::vector<size_t>& positions) const {
    Held out;
    out.body = body.Pick(positions);
    for (size_t k : positions) out.origins.push_back(origins[k]);
    out.sources = sources;
    return out;
  }
};

// What the sender holds: bodies in the order their records were taken, the
// first ones kept from earlier attempts, and when they may be tried again.
// Used by the sender's thread only.
class Outbox {
 public:
  using Clock = base::Clock;
  using BulkResult = elasticsearch::BulkResult;

  // Makes one bulk request of `body` (`items` actions), ending by
  // `deadline` when there is one: at once, or while the sender takes
  // records meanwhile (see sender.cc).
  using Post = std::function<BulkResult(std::string_view body, size_t items,
                                        std::optional<Clock::time_point> deadline)>;

  Outbox(const SenderOptions& options, size_t queue_capacity);

  // Adds the batch's items to the last body, and to new ones as bodies
  // fill (see the definition); their origins are kept beside them. Leaves
  // the batch as it was, to be written into again.
  void Add(const Batch& batch);

  // Consumers wait (and Kafka keeps the rest) while this holds.
  bool Full() const { return kept_ > max_kept_ || bytes_ > options_.max_held_bytes; }
  bool empty() const { return records_ == 0; }
  size_t records() const { return records_; }
  const SenderMetrics& metrics() const { return metrics_; }
  // Whether a body is as large as a request may be and could go now.
  bool HasFullBody() const { return bodies_.size() > 1; }
  // While a request is under way: whether records may still be added, so
  // that the body behind the one under way fills, and no more.
  bool WantsMoreWhilePosting() const {
    return !Full() && (bodies_.size() < 2 ||
                       (bodies_.size() == 2 && bodies_.back().body.bytes() < options_.max_request_bytes));
  }
  // Whether records that failed wait for their pause to end.
  bool Pausing(Clock::time_point now) const { return now < next_attempt_; }
  // Whether the last attempt found no node to answer at all: a node that
  // comes back ends the pause (the client's health check tells).
  bool PausingForReachability(Clock::time_point now) const { return Pausing(now) && unreachable_; }
  void EndPause() { next_attempt_ = {}; }
  // The sender's loop shows that it turns.
  void Beat() {
    if (options_.heartbeat) options_.heartbeat->Beat();
  }

  // Sends the bodies in order, one request each, until all went, one must
  // go again later, or `deadline`; with `full_only`, only bodies that have
  // reached the request cap. Returns the records dropped for good. Records
  // added while a request is under way (through `post`) go into bodies
  // behind the one it sends.
  size_t SendAll(const Post& post, std::optional<Clock::time_point> deadline, bool full_only = false);

 private:
  // A new last body, reusing the buffer of the last body sent.
  Held& NewBody();

  // Sends the first body; false when what is left must wait. With
  // `may_send_ahead`, a stuck document may let the body behind it go first
  // once (see LostPost).
  bool SendFront(const Post& post, std::optional<Clock::time_point> deadline, size_t* dropped,
                 bool may_send_ahead = true);

  // The first body's POST was lost: its connection was made and failed
  // before an answer.
  bool LostPost(const Post& post, std::optional<Clock::time_point> deadline, size_t* dropped, size_t node,
                bool may_send_ahead);

  // Whether a node that lost the first body's POSTs has taken another
  // request since the first of them.
  bool OthersPassOn(const Held& held) const;

  void NoteTaken(size_t node);

  // The first body, one document whose POSTs the node (or a proxy before
  // it) keeps closing while it takes others: refused for good.
  void DropUnanswered(size_t* dropped);

  // The node took the request: its items are done but for those it asks
  // for again, which stay first.
  bool Sent(const BulkResult& result, size_t* dropped);

  // Tells each item's source, but for those at `kept` (ascending), that it
  // is done.
  void Done(const Held& held, const std::vector<size_t>& kept);

  // Keeps a document refused for good in the dead-letter file; when the
  // file cannot be written, the service log keeps where it came from.
  void Refused(const Refusal& refusal, const Held& held, size_t k);

  // Halves the first body, or drops it when it holds one document only.
  void SplitFront(size_t* dropped);

  // A failed attempt: the next one waits one tick, then twice as long each
  // time, up to the longest pause, with a fifth either way at random so
  // that instances do not return in step.
  bool Failed();
  void Succeeded();

  // One line when the node starts refusing access (or the requests, or
  // answering them with something other than a bulk answer), one when it
  // ends.
  void NoteStreaks(const BulkResult& result);

  void Recount();
  void ShowHeld();
  // Shows `value` in `gauge` as this sender's part of it: several senders
  // may share one gauge, so each adds what changed since it last showed.
  static void Show(const std::shared_ptr<metrics::IntGauge>& gauge, size_t value, int64_t* shown);

  const SenderOptions options_;
  const SenderMetrics metrics_;
  const size_t max_kept_;
  std::unique_ptr<DeadLetter> dead_letter_;
  std::deque<Held> bodies_;
  bool posting_ = false;  // the first body is under way: nothing is added to it
  std::string spare_;  // the buffer of the last body taken, for the next
  size_t records_ = 0;
  size_t bytes_ = 0;
  size_t kept_ = 0;  // records held since an earlier attempt
  int64_t shown_records_ = 0;  // what the gauges have of this sender
  int64_t shown_bytes_ = 0;
  int64_t shown_kept_ = 0;
  base::Backoff retry_pauses_;  // between failed attempts
  Clock::time_point next_attempt_;
  bool access_refused_ = false;
  bool request_refused_ = false;
  bool not_bulk_answer_ = false;
  bool unreachable_ = false;
  // When each node (by its place in the address list) last answered a
  // bulk request of this sender with 2xx.
  std::vector<Clock::time_point> taken_at_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_OUTBOX_H_
