#include "sender/sender.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "sender/concurrency.h"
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

// Changes of an adaptive limit are logged at most this often.
constexpr auto kConcurrencyLinePeriod = std::chrono::minutes(1);

// The sender task: the queue it takes from, what it holds, the requests
// under way, and the tick grid. Its one thread alone uses it; the posters'
// threads only tell it when a request ended.
class Sender {
 public:
  Sender(base::Context& ctx, elasticsearch::Client& client, RecordQueue& queue,
         const SenderOptions& options)
      : ctx_(ctx),
        client_(client),
        queue_(queue),
        options_(options),
        outbox_(OutboxOptionsOf(options, queue.capacity())),
        concurrency_(options.workers, options.adaptive_workers),
        next_tick_(Clock::now() + options.period) {
    // Without posters the requests are made on this thread, which takes no
    // record meanwhile: one request at a time.
    const size_t posters = Asynchronous(options) ? std::max<size_t>(options.workers, 1) : 0;
    for (size_t k = 0; k < posters; ++k) {
      slots_.push_back(std::make_unique<Slot>());
      slots_.back()->poster = std::make_unique<Poster>(client, [this] { Ended(); });
    }
    ShowConcurrency();
  }

  // Takes records and sends them until the queue is closed, then flushes.
  SenderResult Run() {
    for (;;) {
      Beat();
      Collect();
      Clock::time_point now = Clock::now();
      if (now >= next_tick_) {
        // A node back from being unreachable is sent to at once, whatever
        // the pause.
        if (outbox_.PausingForReachability(now) && outbox_.under_way() == 0 && client_.Probe()) outbox_.EndPause();
        Dispatch(std::nullopt, Outbox::Which::kAny);
        NextTick();
        continue;
      }
      const Clock::time_point longest = now + kLongestWait;
      if (outbox_.Full()) {
        // Hold off the consumers: take no record until a tick, or an
        // answer, has made room.
        if (WaitClosedOrAnswer(std::min(next_tick_, longest))) break;
        continue;
      }
      const bool early = options_.send_early && !outbox_.empty();
      // No turn waits longer than kLongestWait. kIdle is shorter, so with
      // send_early a wait that ends without a record still means that the
      // records stopped coming.
      const Clock::time_point wake =
          std::min(early ? std::min(next_tick_, now + idle_.wait()) : next_tick_, longest);
      if (outbox_.under_way() > 0 && !outbox_.WantsMoreWhilePosting()) {
        // Enough is ready behind the requests under way.
        WaitForAnswer(wake);
      } else if (TakeWaiting(wake)) {
        // At high rates a body that is full goes at once: what is held
        // stays small.
        if (options_.send_early && outbox_.HasFullBody(Clock::now())) {
          Dispatch(std::nullopt, Outbox::Which::kFullOnly);
        }
      } else if (queue_.closed()) {
        break;  // closed and drained
      } else if (early && !AnyEnded() && Clock::now() < next_tick_) {
        // The records stopped coming: what is held goes without waiting
        // for the tick.
        Dispatch(std::nullopt, Outbox::Which::kAny);
      }
    }
    return Flush();
  }

 private:
  // One poster and what the sender knows of its request under way.
  struct Slot {
    std::unique_ptr<Poster> poster;
    uint64_t request = 0;  // 0: free
    size_t items = 0;
    size_t in_flight = 0;  // requests under way when it started, itself included
    Clock::time_point began;
  };

  // Requests go on posters' threads, while this one takes records: at
  // least once (take_while_posting), and whenever several may be under way.
  static bool Asynchronous(const SenderOptions& options) {
    return options.take_while_posting || options.workers > 1 || options.adaptive_workers;
  }

  void Beat() {
    if (options_.heartbeat) options_.heartbeat->Beat();
  }

  // A poster's thread: its request ended. Wakes the sender's waits.
  void Ended() {
    {
      base::MutexLock lock(&answers_mu_);
      answers_ready_ = true;
    }
    answers_cv_.SignalAll();
    queue_.Notify();
  }

  bool AnyEnded() const {
    for (const auto& slot : slots_) {
      if (slot->request != 0 && slot->poster->Ended()) return true;
    }
    return false;
  }

  // Waits until a request under way ends, or `until`.
  void WaitForAnswer(Clock::time_point until) {
    base::MutexLock lock(&answers_mu_);
    answers_cv_.WaitUntil(answers_mu_, until, [this]() REQUIRES(answers_mu_) { return answers_ready_; });
    answers_ready_ = false;
  }

  // Waits until the queue is closed, a request ends, or `until`; true when
  // closed.
  bool WaitClosedOrAnswer(Clock::time_point until) {
    return queue_.WaitClosedUntil(until, [this] { return AnyEnded(); });
  }

  // Hands every answer that came to the outbox.
  void Collect() {
    for (const auto& slot : slots_) {
      if (slot->request == 0) continue;
      std::optional<elasticsearch::BulkResult> result = slot->poster->TryTake();
      if (!result) continue;
      const uint64_t request = std::exchange(slot->request, 0);
      Answered(request, *result, slot->items, Clock::now() - slot->began, slot->in_flight);
    }
  }

  void Answered(uint64_t request, const elasticsearch::BulkResult& result, size_t items, Clock::duration took,
                size_t in_flight) {
    outbox_.OnAnswer(request, result, Clock::now());
    ReportHeld();
    if (concurrency_.OnAnswer(result, items, took, in_flight)) ShowConcurrency();
  }

  // Starts, as far as the limit allows, the requests of the bodies that may
  // go; without posters, makes each here, one after the other. Stops at
  // `deadline`.
  void Dispatch(std::optional<Clock::time_point> deadline, Outbox::Which which) {
    while (outbox_.under_way() < concurrency_.limit()) {
      if (deadline && Clock::now() >= *deadline) return;
      std::optional<Outbox::Request> request = outbox_.NextRequest(Clock::now(), which);
      if (!request) return;
      Beat();
      base::Logf("Send message to Es: %d : \n", static_cast<int>(request->items));
      if (slots_.empty()) {
        const Clock::time_point began = Clock::now();
        elasticsearch::BulkResult result =
            client_.Bulk(request->body, request->items, ctx_, deadline, options_.heartbeat);
        Answered(request->id, result, request->items, Clock::now() - began, 1);
        continue;
      }
      Slot* slot = FreeSlot();
      slot->request = request->id;
      slot->items = request->items;
      slot->in_flight = outbox_.under_way();
      slot->began = Clock::now();
      slot->poster->Start(request->body, request->items, ctx_, deadline, options_.heartbeat);
    }
  }

  Slot* FreeSlot() {
    for (const auto& slot : slots_) {
      if (slot->request == 0) return slot.get();
    }
    return nullptr;  // not reached: the limit is at most the posters' number
  }

  // Takes what is waiting, up to kDrainAtOnce batches in one go, waiting
  // until `wake` for the first, or until a request under way ends: one
  // wake-up per record would cost more than the record. Bounded, so that a
  // due tick still comes soon. The batches go back to the queue for the
  // paths to write into again. False when nothing came.
  bool TakeWaiting(Clock::time_point wake) {
    incoming_.clear();
    if (queue_.RecvHeldUntil(&incoming_, kDrainAtOnce, wake, [this] { return AnyEnded(); }) == 0) return false;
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

  // The queue counts what the outbox holds against its byte budget.
  void ReportHeld() {
    const int64_t held = static_cast<int64_t>(outbox_.bytes());
    queue_.NoteHeld(held - reported_held_);
    reported_held_ = held;
  }

  // The limit in its gauge, and in the log at most once a minute.
  void ShowConcurrency() {
    const size_t limit = concurrency_.limit();
    if (const SenderMetrics* m = options_.metrics; m && m->concurrency) {
      m->concurrency->Set(static_cast<int64_t>(limit));
    }
    if (!concurrency_.adaptive() || limit == logged_limit_) return;
    const Clock::time_point now = Clock::now();
    if (logged_limit_ != 0 && now < next_concurrency_line_) return;
    if (logged_limit_ != 0) {
      base::Logf("Bulk requests under way at once: %zu (was %zu), as the node's answers allow", limit, logged_limit_);
    }
    logged_limit_ = limit;
    next_concurrency_line_ = now + kConcurrencyLinePeriod;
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

  // Waits for the answers of the requests under way, until `limit` at most.
  void AwaitUnderWay(Clock::time_point limit) {
    for (Collect(); outbox_.under_way() > 0 && Clock::now() < limit; Collect()) {
      Beat();
      WaitForAnswer(std::min(limit, Clock::now() + kLongestWait));
    }
  }

  // Sends what is left after the queue was closed, until the client's
  // cut-off or within the flush time-out. Pauses between attempts are one
  // tick at most here. Requests under way end by the cut-off at the latest.
  SenderResult Flush() {
    const Clock::time_point deadline = client_.cutoff().value_or(Clock::now() + options_.flush_timeout);
    while (std::optional<Batch> batch = queue_.TryRecv()) outbox_.Add(*batch);
    // The requests under way when the queue closed end first, as they
    // would have: what they drop is no loss of the shutdown's.
    AwaitUnderWay(deadline + kLongestWait);
    const size_t dropped_before = outbox_.dropped();
    outbox_.Flushing();
    for (;;) {
      Beat();
      Collect();
      Dispatch(deadline, Outbox::Which::kAny);
      const Clock::time_point now = Clock::now();
      if (outbox_.empty() || now >= deadline) break;
      const Clock::time_point next =
          std::min(std::max(outbox_.NextAttempt().value_or(now), now + kShortestFlushPause), deadline);
      if (outbox_.under_way() > 0) {
        WaitForAnswer(std::min(next, now + kLongestWait));
      } else if (!Pause(next - now)) {
        break;
      }
    }
    // What is still under way ends at the cut-off: its answer counts too.
    AwaitUnderWay(deadline + kLongestWait);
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
  Concurrency concurrency_;
  std::vector<Batch> incoming_;  // taken from the queue, not yet in the outbox
  Clock::time_point next_tick_;
  IdleWait idle_{Clock::now()};  // with send_early
  int64_t reported_held_ = 0;   // the outbox's bytes as the queue last heard them
  size_t logged_limit_ = 0;
  Clock::time_point next_concurrency_line_;
  base::Mutex answers_mu_;
  base::CondVar answers_cv_;
  bool answers_ready_ GUARDED_BY(answers_mu_) = false;
  // Last: their threads tell the rest when a request ended, and the
  // requests read the outbox's bodies; destroyed (joined) first.
  std::vector<std::unique_ptr<Slot>> slots_;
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

SenderOptions SenderOptions::For(settings::Delivery delivery) {
  SenderOptions options;
  if (delivery == settings::Delivery::kAtLeastOnce) {
    options.send_early = true;
    options.take_while_posting = true;
    options.max_request_bytes = size_t{2} << 20;
    options.workers = static_cast<size_t>(settings::kMaxWorkers);
    options.adaptive_workers = true;
  }
  return options;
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
