#include "sender/sender.h"

#include <algorithm>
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
      Clock::time_point wake = early ? std::min(next_tick_, Clock::now() + idle_.wait()) : next_tick_;
      // No turn waits longer than kLongestWait. kIdle is shorter, so with
      // send_early a wait that ends without a record still means that the
      // records stopped coming.
      wake = std::min(wake, Clock::now() + kLongestWait);
      if (TakeWaiting(wake)) {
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
    if (queue_.RecvSomeUntil(&incoming_, kDrainAtOnce, wake, stop) == 0) return false;
    idle_.Taken(Clock::now());
    for (Batch& batch : incoming_) {
      outbox_.Add(batch);
      queue_.GiveBack(std::move(batch));
    }
    incoming_.clear();
    return true;
  }

  size_t SendPending(std::optional<Clock::time_point> deadline, bool full_only = false) {
    return outbox_.SendAll(post_, deadline, full_only);
  }

  // Makes a request on the poster's thread and takes records meanwhile,
  // as long as the outbox wants them, until the request has ended. Each
  // turn beats and waits a second at most.
  elasticsearch::BulkResult PostTaking(std::string_view body, size_t items,
                                       std::optional<Clock::time_point> deadline) {
    poster_->Start(body, items, ctx_, deadline, options_.heartbeat);
    for (;;) {
      outbox_.Beat();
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
    while (std::optional<Batch> batch = queue_.TryRecv()) outbox_.Add(*batch);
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
  Outbox outbox_;
  std::vector<Batch> incoming_;  // taken from the queue, not yet in the outbox
  Clock::time_point next_tick_;
  IdleWait idle_{Clock::now()};  // with send_early
  std::unique_ptr<Poster> poster_;  // with take_while_posting
  Outbox::Post post_;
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

SenderResult RunSender(base::Context& ctx, elasticsearch::Client& esClient,
                       RecordQueue& messages, const SenderOptions& options) {
  return Sender(ctx, esClient, messages, options).Run();
}

}  // namespace orvenna::sender
