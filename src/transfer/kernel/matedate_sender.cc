#include "transfer/kernel/matedate_sender.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "transfer/format/document.h"

namespace orvenna::kernel {

using platform::Clock;
using platform::es::BulkResult;
using platform::es::SendOutcome;

namespace {

constexpr size_t kMinKeptRecords = 10000;

// A body waiting to be sent, with what its sends went through so far.
struct Held {
  BulkBody body;
  // POSTs of this body in a row that ended without a status. A node or a
  // proxy may refuse a body's size by closing the connection before it
  // answers 413; twice in a row (the health check passed in between) splits
  // the body as a 413 would.
  int lost_posts = 0;
};

// What the sender holds: bodies in the order their records were taken, the
// first ones kept from earlier attempts, and when they may be tried again.
// Used by the sender's thread only.
class Outbox {
 public:
  Outbox(const SenderOptions& options, size_t queue_capacity)
      : options_(options),
        max_kept_(options.max_kept_records ? options.max_kept_records
                                           : std::max(10 * queue_capacity, kMinKeptRecords)) {}

  void Add(const format::Matedate& m) {
    item_.clear();
    item_.append(BulkBody::kActionLine);
    format::AppendDocument(m, &item_);
    item_.push_back('\n');
    size_t size = item_.size();
    if (size > options_.max_request_bytes) {
      // A document too large to share a request goes alone, without a
      // copy; the scratch gives its memory back with it.
      bodies_.push_back({BulkBody::OfItem(std::exchange(item_, std::string())), 0});
    } else {
      if (bodies_.empty() || bodies_.back().body.bytes() + size > options_.max_request_bytes) {
        bodies_.emplace_back().body.Reserve(options_.max_request_bytes);
      }
      bodies_.back().body.AddItem(item_);
    }
    ++records_;
    bytes_ += size;
  }

  // Consumers wait (and Kafka keeps the rest) while this holds.
  bool Full() const { return kept_ > max_kept_ || bytes_ > options_.max_held_bytes; }
  bool empty() const { return records_ == 0; }
  size_t records() const { return records_; }
  // Whether records that failed wait for their pause to end.
  bool Pausing(Clock::time_point now) const { return now < next_attempt_; }

  // Sends the bodies in order, one request each, until all went, one must
  // go again later, or `deadline`. Returns the records dropped for good.
  size_t SendAll(platform::Context& ctx, platform::es::Client& client,
                 std::optional<Clock::time_point> deadline) {
    size_t dropped = 0;
    while (!bodies_.empty()) {
      if (deadline && Clock::now() >= *deadline) break;
      if (!SendFront(ctx, client, deadline, &dropped)) break;
    }
    Recount();
    kept_ = records_;  // everything still held has been tried, or waits behind what was
    return dropped;
  }

 private:
  // Sends the first body; false when what is left must wait.
  bool SendFront(platform::Context& ctx, platform::es::Client& client,
                 std::optional<Clock::time_point> deadline, size_t* dropped) {
    Held& front = bodies_.front();
    const size_t items = front.body.items();
    platform::Logf("Send message to Es: %d : \n", static_cast<int>(items));
    BulkResult result = client.Bulk(front.body.text(), items, ctx, deadline);
    if (!result.error.empty()) platform::Log("Save Es Error: " + result.error);
    NoteAccess(result);
    switch (result.outcome) {
      case SendOutcome::kSent:
        *dropped += result.rejected.size();
        if (!result.send_again.empty()) {
          front = {front.body.Pick(result.send_again), 0};
          return Failed();
        }
        bodies_.pop_front();
        Succeeded();
        return true;
      case SendOutcome::kDrop:
        *dropped += items;
        bodies_.pop_front();
        Succeeded();  // the node answered; what follows goes at once
        return true;
      case SendOutcome::kTooLarge:
        SplitFront(dropped);
        return true;
      case SendOutcome::kSendAgain:
        break;
    }
    if (!result.no_answer || result.timed_out) {
      if (result.no_answer) front.lost_posts = 0;
      return Failed();
    }
    if (++front.lost_posts >= 2 && items > 1) {
      SplitFront(dropped);
      return true;
    }
    return Failed();
  }

  // Halves the first body, or drops it when it holds one document only.
  void SplitFront(size_t* dropped) {
    Held front = std::move(bodies_.front());
    bodies_.pop_front();
    if (front.body.items() == 1) {
      platform::Logf("Save Es Error: a document of %zu bytes is too large for Elasticsearch and is dropped",
                     front.body.bytes());
      ++*dropped;
      return;
    }
    auto [first, second] = front.body.Split();
    bodies_.push_front({std::move(second), 0});
    bodies_.push_front({std::move(first), 0});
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

  // One line when the node starts refusing access, one when it ends.
  void NoteAccess(const BulkResult& result) {
    if (result.access_refused && !access_refused_) {
      access_refused_ = true;
      platform::Log("Elasticsearch refuses access: the records are kept and sent again until it is granted");
    } else if (!result.access_refused && result.status != 0 && access_refused_) {
      access_refused_ = false;
      platform::Log("Elasticsearch grants access again: the records kept are being sent");
    }
  }

  void Recount() {
    records_ = 0;
    bytes_ = 0;
    for (const Held& held : bodies_) {
      records_ += held.body.items();
      bytes_ += held.body.bytes();
    }
  }

  const SenderOptions options_;
  const size_t max_kept_;
  std::deque<Held> bodies_;
  std::string item_;  // scratch for one record's action and document
  size_t records_ = 0;
  size_t bytes_ = 0;
  size_t kept_ = 0;  // records held since an earlier attempt
  int failed_attempts_ = 0;
  Clock::time_point next_attempt_;
  bool access_refused_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

// Records taken in one go after a wake-up.
constexpr int kDrainAtOnce = 1024;

// How often a sender that holds too much looks whether the queue was closed.
constexpr auto kFullPoll = std::chrono::milliseconds(100);

// The sender task: the queue it takes from, what it holds, and the tick
// grid. Its one thread alone uses it.
class Sender {
 public:
  Sender(platform::Context& ctx, platform::es::Client& client, MessageQueue& queue,
         const SenderOptions& options)
      : ctx_(ctx), client_(client), queue_(queue), options_(options), outbox_(options, queue.capacity()),
        next_tick_(Clock::now() + options.period) {}

  // Takes records and sends them at every tick until the queue is closed,
  // then flushes.
  SenderResult Run() {
    for (;;) {
      Clock::time_point now = Clock::now();
      if (now >= next_tick_) {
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
      std::optional<format::Matedate> m = queue_.RecvUntil(next_tick_);
      if (m) {
        outbox_.Add(*m);
        TakeWaiting();
      } else if (queue_.closed()) {
        break;  // closed and drained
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
      std::optional<format::Matedate> m = queue_.TryRecv();
      if (!m) return;
      outbox_.Add(*m);
    }
  }

  size_t SendPending(std::optional<Clock::time_point> deadline) {
    std::lock_guard<std::mutex> lock(SenderMu);
    return outbox_.SendAll(ctx_, client_, deadline);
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
    while (std::optional<format::Matedate> m = queue_.TryRecv()) outbox_.Add(*m);
    size_t dropped = 0;
    for (;;) {
      dropped += SendPending(deadline);
      Clock::time_point now = Clock::now();
      if (outbox_.empty() || now >= deadline) break;
      if (!ctx_.SleepFor(std::min<Clock::duration>(options_.period, deadline - now))) break;
    }
    SenderResult result{.undelivered = dropped + outbox_.records()};
    if (result.undelivered > 0) {
      platform::Logf("Save Es Error: %zu records not delivered at shutdown", result.undelivered);
    }
    return result;
  }

  platform::Context& ctx_;
  platform::es::Client& client_;
  MessageQueue& queue_;
  const SenderOptions options_;
  // Held for each send-and-clear. The sender's thread is its only user;
  // records are taken without it.
  std::mutex SenderMu;
  Outbox outbox_;
  Clock::time_point next_tick_;
};

}  // namespace

SenderResult MatedateSender(platform::Context& ctx, platform::es::Client& esClient,
                            MessageQueue& messages, const SenderOptions& options) {
  return Sender(ctx, esClient, messages, options).Run();
}

}  // namespace orvenna::kernel
