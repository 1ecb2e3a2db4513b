#include "sender/sender.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/strings.h"
#include "record/document.h"
#include "sender/dead_letter.h"

namespace orvenna::sender {

using base::Clock;
using elasticsearch::BulkResult;
using elasticsearch::kNoNodeIndex;
using elasticsearch::SendOutcome;

void AppendAction(std::string_view index, const record::Origin& origin, bool with_id, std::string* out) {
  out->append("{\"index\":{\"_index\":");
  base::AppendJsonString(index, out);
  if (with_id && origin.source) {
    std::string id = origin.source->Topic();
    id.append("-").append(std::to_string(origin.partition)).append("-").append(std::to_string(origin.offset));
    out->append(",\"_id\":");
    base::AppendJsonString(id, out);
  }
  out->append("}}\n");
}

namespace {

constexpr size_t kMinKeptRecords = 10000;

// Lost posts in a row after which a body of one document is refused for
// good, once the node has taken another request since the first of them.
constexpr int kLostPostsOfOne = 3;

// The sender's metrics with a child of nobody's wherever none was given, so
// that the record path counts without asking.
SenderMetrics Counting(const SenderMetrics* given) {
  SenderMetrics m = given ? *given : SenderMetrics{};
  for (auto* counter : {&m.delivered, &m.rejected, &m.refused, &m.too_large, &m.unreadable,
                        &m.not_delivered_at_shutdown, &m.dead_letter_write_failures}) {
    if (!*counter) *counter = std::make_shared<metrics::Counter>();
  }
  for (auto* gauge :
       {&m.held_records, &m.held_bytes, &m.kept_records, &m.kept_records_limit, &m.held_bytes_limit}) {
    if (!*gauge) *gauge = std::make_shared<metrics::IntGauge>();
  }
  return m;
}

int64_t UnixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time a dated index name is resolved from: the line's own time for a
// service record that has one, else the message's time in Kafka, else now.
int64_t RecordUnixSeconds(const record::Record& m) {
  if (const record::Value* v = m.Find("created_at")) {
    if (const auto* t = std::get_if<record::Timestamp>(v); t && !t->IsZero()) return t->unix_seconds;
  }
  if (m.origin.timestamp_ms >= 0) return m.origin.timestamp_ms / 1000;
  return UnixNanosNow() / 1000000000;
}

// A body waiting to be sent, the origin of each of its items, and what its
// sends went through so far.
struct Held {
  BulkBody body;
  std::vector<record::Origin> origins;  // one per item
  // POSTs of this body in a row whose connection failed before an answer.
  // A node or a proxy may refuse a body's size by closing the connection
  // before it answers 413; twice in a row (the health check passed in
  // between) splits the body as a 413 would. A body of one document is
  // refused for good after kLostPostsOfOne, but only once a node that lost
  // it has taken another request since the first: a proxy that resets
  // every POST must not empty the sender into the dead-letter file.
  int lost_posts = 0;
  Clock::time_point first_lost;  // when the first of them ended
  std::vector<size_t> lost_on;   // the nodes that lost them

  static Held Of(BulkBody body) {
    Held out;
    out.body = std::move(body);
    return out;
  }

  Held Pick(const std::vector<size_t>& positions) const {
    Held out = Of(body.Pick(positions));
    for (size_t k : positions) out.origins.push_back(origins[k]);
    return out;
  }
};

// What the sender holds: bodies in the order their records were taken, the
// first ones kept from earlier attempts, and when they may be tried again.
// Used by the sender's thread only.
class Outbox {
 public:
  Outbox(const SenderOptions& options, size_t queue_capacity)
      : options_(options),
        metrics_(Counting(options.metrics)),
        max_kept_(options.max_kept_records ? options.max_kept_records
                                           : std::max(10 * queue_capacity, kMinKeptRecords)),
        index_(options.index) {
    metrics_.kept_records_limit->Set(static_cast<int64_t>(max_kept_));
    metrics_.held_bytes_limit->Set(static_cast<int64_t>(options.max_held_bytes));
    if (!options.dead_letter.empty()) {
      dead_letter_ = std::make_unique<DeadLetter>(options.dead_letter, options.dead_letter_max_bytes);
    }
  }

  void Add(record::Record& m) {
    item_.clear();
    std::string_view index =
        index_.IsFixed() ? std::string_view(index_.Fixed()) : (resolved_ = index_.Resolve(RecordUnixSeconds(m)));
    AppendAction(index, m.origin, options_.document_ids, &item_);
    record::AppendDocument(m, &item_);
    item_.push_back('\n');
    size_t size = item_.size();
    if (size > options_.max_request_bytes) {
      // A document too large to share a request goes alone, without a
      // copy; the scratch gives its memory back with it.
      bodies_.push_back(Held::Of(BulkBody::OfItem(std::exchange(item_, std::string()))));
    } else {
      // A body whose POSTs were lost may be refused for its size: it does
      // not grow.
      if (bodies_.empty() || bodies_.back().body.bytes() + size > options_.max_request_bytes ||
          bodies_.back().lost_posts > 0) {
        bodies_.emplace_back().body.Reserve(options_.max_request_bytes);
      }
      bodies_.back().body.AddItem(item_);
    }
    bodies_.back().origins.push_back(std::move(m.origin));
    ++records_;
    bytes_ += size;
    ShowHeld();
  }

  // Consumers wait (and Kafka keeps the rest) while this holds.
  bool Full() const { return kept_ > max_kept_ || bytes_ > options_.max_held_bytes; }
  bool empty() const { return records_ == 0; }
  size_t records() const { return records_; }
  const SenderMetrics& metrics() const { return metrics_; }
  // Whether a body is as large as a request may be and could go now.
  bool HasFullBody() const { return bodies_.size() > 1; }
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
  // reached the request cap. Returns the records dropped for good.
  size_t SendAll(base::Context& ctx, elasticsearch::Client& client,
                 std::optional<Clock::time_point> deadline, bool full_only = false) {
    size_t dropped = 0;
    while (!bodies_.empty() && !(full_only && bodies_.size() == 1)) {
      Beat();
      if (deadline && Clock::now() >= *deadline) break;
      if (!SendFront(ctx, client, deadline, &dropped)) break;
    }
    Recount();
    kept_ = records_;  // everything still held has been tried, or waits behind what was
    metrics_.kept_records->Set(static_cast<int64_t>(kept_));
    return dropped;
  }

 private:
  // Sends the first body; false when what is left must wait. With
  // `may_send_ahead`, a stuck document may let the body behind it go first
  // once (see LostPost).
  bool SendFront(base::Context& ctx, elasticsearch::Client& client,
                 std::optional<Clock::time_point> deadline, size_t* dropped, bool may_send_ahead = true) {
    Held& front = bodies_.front();
    const size_t items = front.body.items();
    base::Logf("Send message to Es: %d : \n", static_cast<int>(items));
    BulkResult result = client.Bulk(front.body.text(), items, ctx, deadline, options_.heartbeat);
    if (!result.error.empty()) base::Log("Save Es Error: " + result.error);
    NoteStreaks(result);
    // No status and no time-out: the node could not be reached (or no node
    // was live). Its return, not the pause, decides the next attempt.
    unreachable_ = result.status == 0 && !result.timed_out && result.outcome == SendOutcome::kSendAgain;
    if (result.outcome == SendOutcome::kSent) NoteTaken(result.node);
    switch (result.outcome) {
      case SendOutcome::kSent:
        return Sent(result, dropped);
      case SendOutcome::kDrop:
        // The node blames the content of the request: some documents may
        // be fine, so none is refused before it is alone.
        if (result.content_refused && items > 1) {
          SplitFront(dropped);
          return true;
        }
        // A 2xx answer that cannot be read: the node most likely took the
        // documents. Any other drop is the node refusing them.
        if (result.status < 200 || result.status > 299) {
          for (size_t k = 0; k < items; ++k) Refused({result.status, result.type, result.reason}, front, k);
          metrics_.refused->Add(items);
        } else {
          metrics_.unreadable->Add(items);
        }
        *dropped += items;
        Done(front, {});
        bodies_.pop_front();
        Succeeded();  // the node answered; what follows goes at once
        return true;
      case SendOutcome::kTooLarge:
        SplitFront(dropped);
        return true;
      case SendOutcome::kSendAgain:
        break;
    }
    if (result.lost_post) return LostPost(ctx, client, deadline, dropped, result.node, may_send_ahead);
    if (result.timed_out) front.lost_posts = 0;  // a slow node, not a refused body
    return Failed();
  }

  // The first body's POST was lost: its connection was made and failed
  // before an answer.
  bool LostPost(base::Context& ctx, elasticsearch::Client& client, std::optional<Clock::time_point> deadline,
                size_t* dropped, size_t node, bool may_send_ahead) {
    Held& front = bodies_.front();
    if (front.lost_posts++ == 0) {
      front.first_lost = Clock::now();
      front.lost_on.clear();
    }
    if (node != kNoNodeIndex) front.lost_on.push_back(node);
    if (front.body.items() > 1) {
      if (front.lost_posts < 2) return Failed();
      SplitFront(dropped);
      return true;
    }
    const bool others_pass = OthersPassOn(front);
    if (front.lost_posts >= kLostPostsOfOne && others_pass) {
      DropUnanswered(dropped);
      return true;
    }
    // The evidence that the node takes other POSTs (a HEAD that passes does
    // not tell: a proxy may pass it and refuse every POST) is another
    // body's 2xx: the one behind goes once, ahead of the stuck document,
    // which stays first. The order of the records changes by that one body.
    if (!others_pass && may_send_ahead && bodies_.size() > 1) {
      Held stuck = std::move(bodies_.front());
      bodies_.pop_front();
      SendFront(ctx, client, deadline, dropped, /*may_send_ahead=*/false);
      bodies_.push_front(std::move(stuck));
      unreachable_ = true;  // the stuck document's node is marked down
    }
    return Failed();
  }

  // Whether a node that lost the first body's POSTs has taken another
  // request since the first of them.
  bool OthersPassOn(const Held& held) const {
    for (size_t node : held.lost_on) {
      if (node < taken_at_.size() && taken_at_[node] > held.first_lost) return true;
    }
    return false;
  }

  void NoteTaken(size_t node) {
    if (node == kNoNodeIndex) return;
    if (taken_at_.size() <= node) taken_at_.resize(node + 1);
    taken_at_[node] = Clock::now();
  }

  // The first body, one document whose POSTs the node (or a proxy before
  // it) keeps closing while it takes others: refused for good.
  void DropUnanswered(size_t* dropped) {
    Held front = std::move(bodies_.front());
    bodies_.pop_front();
    base::Logf("Save Es Error: a document of %zu bytes got no answer at %d attempts in a row while the node "
                   "took other requests: it is too large for Elasticsearch or a proxy before it and is dropped",
                   front.body.bytes(), front.lost_posts);
    Refused({0, "", "no answer: the connection closed at each attempt while the node took other requests"}, front,
            0);
    Done(front, {});
    ++*dropped;
    metrics_.too_large->Inc();
  }

  // The node took the request: its items are done but for those it asks
  // for again, which stay first.
  bool Sent(const BulkResult& result, size_t* dropped) {
    Held& front = bodies_.front();
    *dropped += result.rejected.size();
    metrics_.rejected->Add(result.rejected.size());
    const size_t not_taken = result.rejected.size() + result.send_again.size();
    metrics_.delivered->Add(front.body.items() > not_taken ? front.body.items() - not_taken : 0);
    for (const elasticsearch::ItemFailure& f : result.rejected) {
      if (f.item < front.body.items()) Refused({f.status, f.type, f.reason}, front, f.item);
    }
    Done(front, result.send_again);
    if (!result.send_again.empty()) {
      front = front.Pick(result.send_again);
      return Failed();
    }
    bodies_.pop_front();
    Succeeded();
    return true;
  }

  // Tells each item's source, but for those at `kept` (ascending), that it
  // is done.
  void Done(const Held& held, const std::vector<size_t>& kept) {
    size_t next_kept = 0;
    for (size_t k = 0; k < held.origins.size(); ++k) {
      if (next_kept < kept.size() && kept[next_kept] == k) {
        ++next_kept;
        continue;
      }
      const record::Origin& origin = held.origins[k];
      if (origin.source) origin.source->Done(origin.partition, origin.offset, origin.generation);
    }
  }

  // Keeps a document refused for good in the dead-letter file; when the
  // file cannot be written, the service log keeps where it came from.
  void Refused(const Refusal& refusal, const Held& held, size_t k) {
    if (!dead_letter_ || dead_letter_->Add(refusal, held.body.Item(k), UnixNanosNow())) return;
    metrics_.dead_letter_write_failures->Inc();
    const record::Origin& origin = held.origins[k];
    std::string from;
    if (origin.source) {
      from = base::Format("topic %s, partition %d, offset %lld, ", origin.source->Topic().c_str(),
                              static_cast<int>(origin.partition), static_cast<long long>(origin.offset));
    }
    base::Logf("Refused document not kept in the dead-letter file: %sstatus %d, reason: %s", from.c_str(),
                   refusal.status, refusal.reason.c_str());
  }

  // Halves the first body, or drops it when it holds one document only.
  void SplitFront(size_t* dropped) {
    Held front = std::move(bodies_.front());
    bodies_.pop_front();
    const size_t items = front.body.items();
    if (items == 1) {
      base::Logf("Save Es Error: a document of %zu bytes is too large for Elasticsearch and is dropped",
                     front.body.bytes());
      Refused({413, "", "the document alone is larger than the node takes"}, front, 0);
      Done(front, {});
      ++*dropped;
      metrics_.too_large->Inc();
      return;
    }
    std::vector<size_t> first(items / 2), second(items - items / 2);
    std::iota(first.begin(), first.end(), 0);
    std::iota(second.begin(), second.end(), first.size());
    bodies_.push_front(front.Pick(second));
    bodies_.push_front(front.Pick(first));
  }

  // A failed attempt: the next one waits one tick, then twice as long each
  // time, up to the longest pause, with a fifth either way at random so
  // that instances do not return in step.
  bool Failed() {
    ++failed_attempts_;
    auto pause = options_.period;
    for (int k = 1; k < failed_attempts_ && pause < options_.max_retry_pause; ++k) pause *= 2;
    pause = std::min<Clock::duration>(pause, options_.max_retry_pause);
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    next_attempt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(pause * jitter(rng_));
    return false;
  }

  void Succeeded() {
    failed_attempts_ = 0;
    next_attempt_ = {};
  }

  // One line when the node starts refusing access (or the requests, or
  // answering them with something other than a bulk answer), one when it
  // ends.
  void NoteStreaks(const BulkResult& result) {
    if (result.access_refused && !access_refused_) {
      access_refused_ = true;
      base::Log("Elasticsearch refuses access: the records are kept and sent again until it is granted");
    } else if (!result.access_refused && result.status != 0 && access_refused_) {
      access_refused_ = false;
      base::Log("Elasticsearch grants access again: the records kept are being sent");
    }
    if (result.request_refused && !request_refused_) {
      request_refused_ = true;
      base::Logf("Elasticsearch refuses the bulk requests themselves (status %d), not their documents: the "
                     "records are kept and sent again until it takes them",
                     result.status);
    } else if (!result.request_refused && result.status != 0 && request_refused_) {
      request_refused_ = false;
      base::Log("Elasticsearch takes the bulk requests again: the records kept are being sent");
    }
    if (result.not_bulk_answer && !not_bulk_answer_) {
      not_bulk_answer_ = true;
      base::Logf("Elasticsearch answers bulk requests with status %d but not with a bulk answer: the records "
                     "are kept and sent again until it does",
                     result.status);
    } else if (!result.not_bulk_answer && result.status != 0 && not_bulk_answer_) {
      not_bulk_answer_ = false;
      base::Log("Elasticsearch gives bulk answers again: the records kept are being sent");
    }
  }

  void Recount() {
    records_ = 0;
    bytes_ = 0;
    for (const Held& held : bodies_) {
      records_ += held.body.items();
      bytes_ += held.body.bytes();
    }
    ShowHeld();
  }

  void ShowHeld() {
    metrics_.held_records->Set(static_cast<int64_t>(records_));
    metrics_.held_bytes->Set(static_cast<int64_t>(bytes_));
  }

  const SenderOptions options_;
  const SenderMetrics metrics_;
  const size_t max_kept_;
  elasticsearch::IndexName index_;  // resolves dated names; this thread's own
  std::string resolved_;           // the last dated name
  std::unique_ptr<DeadLetter> dead_letter_;
  std::deque<Held> bodies_;
  std::string item_;  // scratch for one record's action and document
  size_t records_ = 0;
  size_t bytes_ = 0;
  size_t kept_ = 0;  // records held since an earlier attempt
  int failed_attempts_ = 0;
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

// Records taken in one go after a wake-up.
constexpr int kDrainAtOnce = 1024;

// With send_early, how long no record may come before what is held goes.
constexpr auto kIdle = std::chrono::milliseconds(200);

// How often a sender that holds too much looks whether the queue was closed.
constexpr auto kFullPoll = std::chrono::milliseconds(100);

// The longest the loop waits in one turn, whatever the tick: each turn
// beats, so that a long period or pause never looks like a stuck loop.
constexpr auto kLongestWait = std::chrono::seconds(1);
static_assert(kIdle < kLongestWait);

// The sender task: the queue it takes from, what it holds, and the tick
// grid. Its one thread alone uses it.
class Sender {
 public:
  Sender(base::Context& ctx, elasticsearch::Client& client, RecordQueue& queue,
         const SenderOptions& options)
      : ctx_(ctx), client_(client), queue_(queue), options_(options), outbox_(options, queue.capacity()),
        next_tick_(Clock::now() + options.period) {}

  // Takes records and sends them at every tick until the queue is closed,
  // then flushes.
  SenderResult Run() {
    for (;;) {
      outbox_.Beat();
      Clock::time_point now = Clock::now();
      if (now >= next_tick_) {
        // A node back from being unreachable is sent to at once, whatever
        // the pause.
        if (outbox_.PausingForReachability(now) && client_.Probe()) outbox_.EndPause();
        if (!outbox_.Pausing(now)) SendPending(std::nullopt);
        NextTick();
        continue;
      }
      if (outbox_.Full()) {
        // Hold off the consumers: take no record until a tick has sent some.
        std::this_thread::sleep_for(std::min<Clock::duration>(kFullPoll, next_tick_ - Clock::now()));
        if (queue_.closed()) break;
        continue;
      }
      const bool early = options_.send_early && !outbox_.empty();
      Clock::time_point wake = early ? std::min(next_tick_, Clock::now() + kIdle) : next_tick_;
      // No turn waits longer than kLongestWait. kIdle is shorter, so with
      // send_early a wait that ends without a record still means that the
      // records stopped coming.
      wake = std::min(wake, Clock::now() + kLongestWait);
      std::optional<record::Record> m = queue_.RecvUntil(wake);
      if (m) {
        outbox_.Add(*m);
        TakeWaiting();
        // At high rates a body that is full goes at once: what is held
        // stays small.
        if (options_.send_early && outbox_.HasFullBody() && !outbox_.Pausing(Clock::now())) {
          SendPending(std::nullopt, /*full_only=*/true);
        }
      } else if (queue_.closed()) {
        break;  // closed and drained
      } else if (early && Clock::now() < next_tick_ && !outbox_.Pausing(Clock::now())) {
        // The records stopped coming: what is held goes without waiting
        // for the tick.
        SendPending(std::nullopt);
      }
    }
    return Flush();
  }

 private:
  // Takes what else is waiting before sleeping again: one wake-up per
  // record would cost more than the record. Bounded, so that a due tick
  // still comes soon.
  void TakeWaiting() {
    for (int k = 0; k < kDrainAtOnce && !outbox_.Full(); ++k) {
      std::optional<record::Record> m = queue_.TryRecv();
      if (!m) return;
      outbox_.Add(*m);
    }
  }

  size_t SendPending(std::optional<Clock::time_point> deadline, bool full_only = false) {
    std::lock_guard<std::mutex> lock(SenderMu);
    return outbox_.SendAll(ctx_, client_, deadline, full_only);
  }

  // Sleeps for `pause`, beating at least every kLongestWait; false when
  // the context ended it.
  bool Pause(Clock::duration pause) {
    const Clock::time_point until = Clock::now() + pause;
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
      outbox_.Beat();
      if (!ctx_.SleepFor(std::min<Clock::duration>(until - now, kLongestWait))) return false;
    }
    return true;
  }

  // Ticks stay on the grid of the start: ticks missed during a long send
  // are merged into the next one.
  void NextTick() {
    Clock::time_point now = Clock::now();
    next_tick_ += options_.period * (1 + (now - next_tick_) / options_.period);
  }

  // Sends what is left after the queue was closed, until the client's
  // cut-off or within the flush time-out. Pauses between attempts are one
  // tick at most here.
  SenderResult Flush() {
    const Clock::time_point deadline = client_.cutoff().value_or(Clock::now() + options_.flush_timeout);
    while (std::optional<record::Record> m = queue_.TryRecv()) outbox_.Add(*m);
    size_t dropped = 0;
    for (;;) {
      dropped += SendPending(deadline);
      Clock::time_point now = Clock::now();
      if (outbox_.empty() || now >= deadline) break;
      if (!Pause(std::min<Clock::duration>(options_.period, deadline - now))) break;
    }
    SenderResult result{.undelivered = dropped + outbox_.records()};
    outbox_.metrics().not_delivered_at_shutdown->Add(outbox_.records());
    if (result.undelivered > 0) {
      base::Logf("Save Es Error: %zu records not delivered at shutdown", result.undelivered);
    }
    return result;
  }

  base::Context& ctx_;
  elasticsearch::Client& client_;
  RecordQueue& queue_;
  const SenderOptions options_;
  // Held for each send-and-clear. The sender's thread is its only user;
  // records are taken without it.
  std::mutex SenderMu;
  Outbox outbox_;
  Clock::time_point next_tick_;
};

}  // namespace

SenderResult RunSender(base::Context& ctx, elasticsearch::Client& esClient,
                            RecordQueue& messages, const SenderOptions& options) {
  return Sender(ctx, esClient, messages, options).Run();
}

}  // namespace orvenna::sender
