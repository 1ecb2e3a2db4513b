#include "sender/sender.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "sender/outbox.h"
#include "sender/poster.h"

namespace orvenna::sender {

using base::Clock;

namespace {

// Batches taken in one go after a wake-up.
constexpr size_t kDrainAtOnce = 64;

// With send_early, how long no record may come before what is held goes:
// at most, and at least.
constexpr auto kIdle = std::chrono::milliseconds(200);
constexpr auto kShortestIdle = std::chrono::milliseconds(20);

// The longest the loop waits in one turn, whatever the tick: each turn
// beats, so that a long period or pause never looks like a stuck loop.
constexpr auto kLongestWait = std::chrono::seconds(1);
static_assert(kIdle < kLongestWait);

// The least wait between the flush's rounds, so that a round that sent
// nothing does not turn again at once.
constexpr auto kShortestFlushPause = std::chrono::milliseconds(10);

// The sender task: the queue it takes from, what it holds, and the tick
// grid. Its one thread alone uses it.
class Sender {
 public:
  Sender(base::Context& ctx, elasticsearch::Client& client, RecordQueue& queue,
         const SenderOptions& options)
      : ctx_(ctx),
        client_(client),
        queue_(queue),
        options_(options),
        outbox_(OutboxOptionsOf(options, queue.capacity())),
        next_tick_(Clock::now() + options.period) {
    if (options.take_while_posting) {
      poster_ = std::make_unique<Poster>(client, [this] { queue_.Notify(); });
      post_ = [this](std::string_view body, size_t items, std::optional<Clock::time_point> deadline) {
        return PostTaking(body, items, deadline);
      };
    } else {
      post_ = [this](std::string_view body, size_t items, std::optional<Clock::time_point> deadline) {
        return client_.Bulk(body, items, ctx_, deadline, options_.heartbeat);
      };
    }
  }

  // Takes records and sends them at every tick until the queue is closed,
  // then flushes.
  SenderResult Run() {
    for (;;) {
      Beat();
      Clock::time_point now = Clock::now();
      if (now >= next_tick_) {
        // A node back from being unreachable is sent to at once, whatever
        // the pause.
        if (outbox_.PausingForReachability(now) && client_.Probe()) outbox_.EndPause();
        SendReady(std::nullopt);
        NextTick();
        continue;
      }
      if (outbox_.Full()) {
        // Hold off the consumers: take no record until a tick has sent some.
        if (queue_.WaitClosedUntil(std::min<Clock::time_point>(next_tick_, now + kLongestWait))) break;
        continue;
      }
      const bool early = options_.send_early && !outbox_.empty();
      Clock::time_point wake = early ? std::min(next_tick_, now + idle_.wait()) : next_tick_;
      // No turn waits longer than kLongestWait. kIdle is shorter, so with
      // send_early a wait that ends without a record still means that the
      // records stopped coming.
      wake = std::min(wake, now + kLongestWait);
      if (TakeWaiting(wake)) {
        // At high rates a body that is full goes at once: what is held
        // stays small.
        if (options_.send_early && outbox_.HasFullBody(Clock::now())) SendReady(std::nullopt, Outbox::Which::kFullOnly);
      } else if (queue_.closed()) {
        break;  // closed and drained
      } else if (early && Clock::now() < next_tick_) {
        // The records stopped coming: what is held goes without waiting
        // for the tick.
        SendReady(std::nullopt);
      }
    }
    return Flush();
  }

 private:
  void Beat() {
    if (options_.heartbeat) options_.heartbeat->Beat();
  }

  // Takes what is waiting, up to kDrainAtOnce batches in one go, waiting
  // until `wake` for the first: one wake-up per record would cost more than
  // the record. Bounded, so that a due tick still comes soon. The batches go
  // back to the queue for the paths to write into again. False when nothing
  // came.
  bool TakeWaiting(Clock::time_point wake) { return TakeWaiting(wake, [] { return false; }); }

  // As TakeWaiting, ending the wait early when `stop` says so.
  template <typename Stop>
  bool TakeWaiting(Clock::time_point wake, Stop stop) {
    incoming_.clear();
    if (queue_.RecvHeldUntil(&incoming_, kDrainAtOnce, wake, stop) == 0) return false;
    idle_.Taken(Clock::now());
    for (Batch& batch : incoming_) {
      // The queue counts these bytes as held by this sender already.
      reported_held_ += static_cast<int64_t>(batch.body.bytes());
      outbox_.Add(batch);
      queue_.GiveBack(std::move(batch));
    }
    incoming_.clear();
    ReportHeld();
    return true;
  }

  // Sends, one request at a time, the bodies that may go, until none may
  // or `deadline`. Records taken while a request is under way (PostTaking)
  // go into bodies behind it.
  void SendReady(std::optional<Clock::time_point> deadline, Outbox::Which which = Outbox::Which::kAny) {
    while (std::optional<Outbox::Request> request = outbox_.NextRequest(Clock::now(), which)) {
      Beat();
      base::Logf("Send message to Es: %d : \n", static_cast<int>(request->items));
      elasticsearch::BulkResult result = post_(request->body, request->items, deadline);
      outbox_.OnAnswer(result, Clock::now());
      ReportHeld();
      if (deadline && Clock::now() >= *deadline) break;
    }
  }

  // The queue counts what the outbox holds against its byte budget.
  void ReportHeld() {
    const int64_t held = static_cast<int64_t>(outbox_.bytes());
    queue_.NoteHeld(held - reported_held_);
    reported_held_ = held;
  }

  // Makes a request on the poster's thread and takes records meanwhile,
  // as long as the outbox wants them, until the request has ended. Each
  // turn beats and waits a second at most.
  elasticsearch::BulkResult PostTaking(std::string_view body, size_t items,
                                       std::optional<Clock::time_point> deadline) {
    poster_->Start(body, items, ctx_, deadline, options_.heartbeat);
    for (;;) {
      Beat();
      if (std::optional<elasticsearch::BulkResult> result = poster_->TryTake()) return std::move(*result);
      const Clock::time_point until = Clock::now() + kLongestWait;
      if (outbox_.WantsMoreWhilePosting() && !queue_.closed()) {
        TakeWaiting(until, [this] { return poster_->Ended(); });
      } else {
        poster_->WaitUntil(until);
      }
    }
  }

  // Sleeps for `pause`, beating at least every kLongestWait; false when
  // the context ended it.
  bool Pause(Clock::duration pause) {
    const Clock::time_point until = Clock::now() + pause;
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
      Beat();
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
    while (std::optional<Batch> batch = queue_.TryRecv()) outbox_.Add(*batch);
    const size_t dropped_before = outbox_.dropped();
    outbox_.Flushing();
    for (;;) {
      SendReady(deadline);
      const Clock::time_point now = Clock::now();
      if (outbox_.empty() || now >= deadline) break;
      const Clock::time_point next = std::max(outbox_.NextAttempt().value_or(now), now + kShortestFlushPause);
      if (!Pause(std::min(next, deadline) - now)) break;
    }
    SenderResult result{.undelivered = outbox_.dropped() - dropped_before + outbox_.records()};
    outbox_.metrics().not_delivered_at_shutdown->Add(outbox_.records());
    if (result.undelivered > 0) {
      base::Logf("Save Es Error: %zu records not delivered at shutdown", result.undelivered);
    }
    queue_.NoteHeld(-reported_held_);
    reported_held_ = 0;
    return result;
  }

  base::Context& ctx_;
  elasticsearch::Client& client_;
  RecordQueue& queue_;
  const SenderOptions options_;
  Outbox outbox_;
  std::vector<Batch> incoming_;  // taken from the queue, not yet in the outbox
  Clock::time_point next_tick_;
  IdleWait idle_{Clock::now()};  // with send_early
  std::unique_ptr<Poster> poster_;  // with take_while_posting
  std::function<elasticsearch::BulkResult(std::string_view body, size_t items,
                                         std::optional<Clock::time_point> deadline)>
      post_;
  int64_t reported_held_ = 0;  // the outbox's bytes as the queue last heard them
};

}  // namespace

void IdleWait::Taken(Clock::time_point now) {
  const Clock::duration gap = std::min<Clock::duration>(now - last_taken_, kIdle);
  mean_gap_ += (gap - mean_gap_) / 8;
  last_taken_ = now;
}

Clock::duration IdleWait::wait() const { return std::clamp<Clock::duration>(8 * mean_gap_, kShortestIdle, kIdle); }

size_t KeptRecordsBound(const SenderOptions& options, size_t queue_capacity) {
  constexpr size_t kLeastKeptRecords = 10000;
  return options.max_kept_records ? options.max_kept_records : std::max(10 * queue_capacity, kLeastKeptRecords);
}

OutboxOptions OutboxOptionsOf(const SenderOptions& options, size_t queue_capacity) {
  OutboxOptions out;
  out.first_pause = options.period;
  out.max_pause = options.max_retry_pause;
  out.max_request_bytes = options.max_request_bytes;
  out.max_kept_records = KeptRecordsBound(options, queue_capacity);
  out.max_held_bytes = options.max_held_bytes;
  out.item_error_answers = options.item_error_answers;
  out.item_error_age = options.item_error_age;
  out.dead_letter = options.dead_letter;
  out.metrics = options.metrics;
  return out;
}

SenderResult RunSender(base::Context& ctx, elasticsearch::Client& esClient,
                       RecordQueue& messages, const SenderOptions& options) {
  return Sender(ctx, esClient, messages, options).Run();
}

}  // namespace orvenna::sender
