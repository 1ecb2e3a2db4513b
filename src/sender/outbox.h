// Outbox: what a bulk sender holds, as a state machine that makes no
// request itself. Records become bulk bodies in the order they were added.
// NextRequest gives the next body that may go; the sender makes the request
// and hands the answer to OnAnswer, which decides what becomes of the body:
// done, sent again later, split, or refused for good. Records may be added
// while a request is under way: they go into bodies behind it, and nothing
// else touches the outbox until the answer comes.
//
// Pauses: a failure of the node or of the request as a whole (no answer,
// 429, 5xx, refused access or request) pauses the whole outbox, from one
// tick to a minute; the next success ends it. Documents the node asks for
// again in a 2xx answer wait in a body of their own, with a pause of that
// body's own, and hold no other body back; a document the node keeps
// failing on (500 and the like) is refused for good after a bound.
//
// The sender's one thread alone uses an outbox.
#ifndef ORVENNA_SENDER_OUTBOX_H_
#define ORVENNA_SENDER_OUTBOX_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "elasticsearch/bulk_answer.h"
#include "sender/batch.h"
#include "sender/outbox_options.h"

namespace orvenna::sender {

class Outbox {
 public:
  using Clock = base::Clock;
  using BulkResult = elasticsearch::BulkResult;

  // A request to make: the body of `items` actions. The text stays as it
  // is, and where it is, until OnAnswer with its id.
  struct Request {
    uint64_t id = 0;
    std::string_view body;
    size_t items = 0;
  };

  // What became of a body, by its answer.
  enum class Verdict {
    kDone,        // every document is done: taken, or refused for good
    kRetryLater,  // documents wait for a later attempt
    kSplit,       // the body was halved; the halves go next
  };

  // Which bodies NextRequest may give.
  enum class Which {
    kAny,       // any that may go, the one still filling included
    kFullOnly,  // not the last body while records may still be added to it
  };

  explicit Outbox(const OutboxOptions& options);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Adds the batch's items to the last body, and to new ones as bodies
  // fill; their origins are kept beside them. Leaves the batch as it was,
  // to be written into again.
  void Add(const Batch& batch);

  // The next body that may go at `now`, in the order the records came: not
  // under way, its own pause over, and the whole outbox not paused. The
  // caller bounds how many are under way at once.
  std::optional<Request> NextRequest(Clock::time_point now, Which which = Which::kAny);
  // The answer to the request NextRequest gave with `id`.
  Verdict OnAnswer(uint64_t id, const BulkResult& result, Clock::time_point now);
  // Requests given and not answered yet.
  size_t under_way() const { return under_way_; }

  // Consumers wait (and Kafka keeps the rest) while this holds.
  bool Full() const { return kept() > options_.max_kept_records || bytes_ > options_.max_held_bytes; }
  bool empty() const { return records_ == 0; }
  size_t records() const { return records_; }
  size_t bytes() const { return bytes_; }
  // Records held since an earlier attempt: the documents asked for again
  // and, while the node or the requests fail, everything held.
  size_t kept() const { return failing_ ? records_ : kept_records_; }
  // Records refused for good so far.
  size_t dropped() const { return dropped_; }
  const SenderMetrics& metrics() const { return metrics_; }

  // Whether a body as large as a request may be could go now.
  bool HasFullBody(Clock::time_point now) const;
  // While a request is under way: whether records may still be added, so
  // that the body behind the one under way fills, and no more.
  bool WantsMoreWhilePosting() const;
  // Whether the whole outbox waits for its pause to end.
  bool Pausing(Clock::time_point now) const { return now < paused_until_; }
  // Whether the last attempt found no node to answer at all: a node that
  // comes back ends the pause (the client's health check tells).
  bool PausingForReachability(Clock::time_point now) const { return Pausing(now) && unreachable_; }
  void EndPause() { paused_until_ = {}; }
  // When something held may go next; none when nothing is held.
  std::optional<Clock::time_point> NextAttempt() const;
  // The shutdown's flush: everything may go at once, and a pause lasts one
  // first pause at most from now on.
  void Flushing();

 private:
  // A body waiting to be sent, the origin of each of its items, and what
  // its attempts went through so far. Its items share that history: a body
  // of documents asked for again is picked out of the one they were in.
  struct Held : Batch {
    uint64_t request = 0;  // the id of its request under way; 0: none
    bool under_way() const { return request != 0; }
    // Answers that asked for its documents again, when the first came, and
    // when it may go again ({}: at once), with the pause it waited last.
    int answers = 0;
    Clock::time_point first_answer;
    Clock::time_point next_attempt;
    Clock::duration pause{0};
    // POSTs of this body in a row whose connection failed before an
    // answer. A node or a proxy may refuse a body's size by closing the
    // connection before it answers 413: twice in a row splits the body as
    // a 413 would. A body of one document is refused for good after
    // kLostPostsOfOne, but only once a node that lost it has taken another
    // request since the first: a proxy that resets every POST must not
    // empty the sender into the dead-letter file.
    int lost_posts = 0;
    // When the first lost post of this body, or of the body it was split
    // from, ended, and the nodes that lost them.
    Clock::time_point first_lost;
    std::vector<size_t> lost_on;

    bool Kept() const { return answers > 0 || lost_posts > 0; }
    // The items at `positions`, with this body's history.
    Held Pick(const std::vector<size_t>& positions) const;
  };

  // The last body, if records may still be added to it.
  Held* OpenBody();
  // A new last body, in the buffer of one sent before when there is one.
  Held& NewBody();
  using Bodies = std::list<Held>;
  Bodies::iterator UnderWay(uint64_t id);

  Verdict Sent(Bodies::iterator held, const BulkResult& result, Clock::time_point now);
  Verdict LostPost(Bodies::iterator held, size_t node, Clock::time_point now);
  Verdict Split(Bodies::iterator held);
  // The body's documents are done but for those at `kept` (ascending),
  // which wait in its place with `held`'s history and one answer more.
  Verdict Keep(Bodies::iterator held, const std::vector<size_t>& kept, Clock::time_point now);
  void Remove(Bodies::iterator held);

  // Tells each item's source, but for those at `kept` (ascending), that it
  // is done.
  void Done(const Held& held, const std::vector<size_t>& kept);
  // Keeps a document refused for good in the dead-letter file; when the
  // file cannot be written, the service log keeps where it came from.
  void Refused(const Refusal& refusal, const Held& held, size_t k);
  // A document the node kept failing on, refused for good.
  void GaveUp(const Held& held, const elasticsearch::ItemFailure& failure, Clock::time_point now);
  // Whether a node that lost the body's POSTs has taken another request
  // since the first of them.
  bool OthersPassOn(const Held& held) const;
  void NoteTaken(size_t node, Clock::time_point now);
  // A request stored records: the health check and the metrics tell when.
  void NoteStored();

  // The node or the request failed as a whole: everything waits.
  Verdict Failed(Clock::time_point now);
  void Succeeded();
  Clock::duration Jittered(Clock::duration pause);
  Clock::duration NextPause(Clock::duration last) const;

  // One line when the node starts refusing access (or the requests, or
  // answering them with something other than a bulk answer), one when it
  // ends.
  void NoteStreaks(const BulkResult& result);
  // One line, the first time items are refused because their index is a
  // data stream and the actions are not creates.
  void NoteDataStream(const BulkResult& result);

  void Recount();
  void ShowHeld();
  // Shows `value` in `gauge` as this outbox's part of it: several senders
  // may share one gauge, so each adds what changed since it last showed.
  static void Show(const std::shared_ptr<metrics::IntGauge>& gauge, size_t value, int64_t* shown);

  const OutboxOptions options_;
  const SenderMetrics metrics_;
  // In the order their records came; a list, so that a body under way
  // stays where it is while others are split or taken out.
  Bodies bodies_;
  size_t under_way_ = 0;  // bodies given by NextRequest awaiting their answers
  uint64_t last_request_ = 0;
  std::string spare_;       // the buffer of the last body taken, for the next
  size_t records_ = 0;
  size_t bytes_ = 0;
  size_t kept_records_ = 0;  // in bodies with a history of failed attempts
  size_t dropped_ = 0;
  int64_t shown_records_ = 0;  // what the gauges have of this outbox
  int64_t shown_bytes_ = 0;
  int64_t shown_kept_ = 0;
  // The whole outbox's pause after failures of the node or the requests.
  base::Backoff pauses_;
  Clock::time_point paused_until_;
  bool failing_ = false;      // the last attempt failed as a whole
  bool unreachable_ = false;  // ... and found no node to answer
  bool flushing_ = false;
  bool data_stream_noted_ = false;
  std::vector<bool> streaks_;  // by Streak
  // When each node (by its place in the address list) last answered a
  // bulk request of this outbox with 2xx.
  std::vector<Clock::time_point> taken_at_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_OUTBOX_H_
