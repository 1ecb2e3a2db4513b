#include "transfer/kernel/matedate_sender.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/log.h"
#include "transfer/format/document.h"

namespace orvenna::kernel {

using platform::Clock;
using platform::es::BulkResult;
using platform::es::SendOutcome;

// ---- BulkBody ----

void BulkBody::Add(std::string_view document) {
  starts_.push_back(text_.size());
  text_.append(kActionLine);
  text_.append(document);
  text_.push_back('\n');
}

std::string_view BulkBody::Item(size_t k) const {
  size_t end = k + 1 < starts_.size() ? starts_[k + 1] : text_.size();
  return std::string_view(text_).substr(starts_[k], end - starts_[k]);
}

BulkBody BulkBody::Pick(const std::vector<size_t>& positions) const {
  BulkBody out;
  for (size_t k : positions) {
    if (k >= starts_.size()) continue;
    out.starts_.push_back(out.text_.size());
    out.text_.append(Item(k));
  }
  return out;
}

namespace {

constexpr size_t kMinKeptRecords = 10000;

// What the sender holds: bodies in the order their records were taken, the
// first ones kept from earlier ticks. Used by the sender's thread only.
class Pending {
 public:
  Pending(const SenderOptions& options, size_t queue_capacity)
      : max_kept_(options.max_kept_records ? options.max_kept_records
                                           : std::max(10 * queue_capacity, kMinKeptRecords)),
        max_bytes_(options.max_held_bytes),
        max_request_bytes_(options.max_request_bytes) {}

  void Add(const format::Matedate& m) {
    document_.clear();
    format::AppendDocument(m, &document_);
    size_t size = BulkBody::kActionLine.size() + document_.size() + 1;
    if (bodies_.empty() || (!bodies_.back().empty() && bodies_.back().bytes() + size > max_request_bytes_)) {
      bodies_.emplace_back().Reserve(max_request_bytes_);
    }
    bodies_.back().Add(document_);
    ++records_;
    bytes_ += size;
  }

  // Consumers wait (and Kafka keeps the rest) while this holds.
  bool Full() const { return kept_ > max_kept_ || bytes_ > max_bytes_; }
  bool empty() const { return records_ == 0; }
  size_t records() const { return records_; }

  // Sends the bodies in order, one request each, until all went or one must
  // go again later. Records refused with 429 and the bodies not sent stay,
  // first and in order. Returns the records dropped for good.
  size_t SendAll(platform::Context& ctx, platform::es::Client& client,
                 std::optional<Clock::time_point> deadline) {
    std::deque<BulkBody> keep;
    size_t dropped = 0;
    while (!bodies_.empty()) {
      if (deadline && Clock::now() >= *deadline) break;
      BulkBody& body = bodies_.front();
      platform::Logf("Send message to Es: %d : \n", static_cast<int>(body.items()));
      BulkResult result = client.Bulk(body.text(), body.items(), ctx, deadline);
      if (!result.error.empty()) platform::Log("Save Es Error: " + result.error);
      if (result.outcome == SendOutcome::kSendAgain) break;
      if (result.outcome == SendOutcome::kDrop) {
        dropped += body.items();
      } else {
        dropped += result.rejected;
        if (!result.send_again.empty()) keep.push_back(body.Pick(result.send_again));
      }
      bodies_.pop_front();
    }
    for (auto it = keep.rbegin(); it != keep.rend(); ++it) bodies_.push_front(std::move(*it));
    Recount();
    kept_ = records_;  // everything still held has been tried, or waits behind what was
    return dropped;
  }

 private:
  void Recount() {
    records_ = 0;
    bytes_ = 0;
    for (const BulkBody& body : bodies_) {
      records_ += body.items();
      bytes_ += body.bytes();
    }
  }

  const size_t max_kept_;
  const size_t max_bytes_;
  const size_t max_request_bytes_;
  std::deque<BulkBody> bodies_;
  std::string document_;  // scratch for one record's document
  size_t records_ = 0;
  size_t bytes_ = 0;
  size_t kept_ = 0;  // records held since an earlier tick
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
      : ctx_(ctx), client_(client), queue_(queue), options_(options), pending_(options, queue.capacity()),
        next_tick_(Clock::now() + options.period) {}

  // Takes records and sends them at every tick until the queue is closed,
  // then flushes.
  SenderResult Run() {
    for (;;) {
      if (Clock::now() >= next_tick_) {
        SendPending(std::nullopt);
        NextTick();
        continue;
      }
      if (pending_.Full()) {
        // Hold off the consumers: take no record until a tick has sent some.
        std::this_thread::sleep_for(std::min<Clock::duration>(kFullPoll, next_tick_ - Clock::now()));
        if (queue_.closed()) break;
        continue;
      }
      std::optional<format::Matedate> m = queue_.RecvUntil(next_tick_);
      if (m) {
        pending_.Add(*m);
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
    for (int k = 0; k < kDrainAtOnce && !pending_.Full(); ++k) {
      std::optional<format::Matedate> m = queue_.TryRecv();
      if (!m) return;
      pending_.Add(*m);
    }
  }

  size_t SendPending(std::optional<Clock::time_point> deadline) {
    std::lock_guard<std::mutex> lock(SenderMu);
    return pending_.SendAll(ctx_, client_, deadline);
  }

  // Ticks stay on the grid of the start: ticks missed during a long send
  // are merged into the next one.
  void NextTick() {
    Clock::time_point now = Clock::now();
    next_tick_ += options_.period * (1 + (now - next_tick_) / options_.period);
  }

  // Sends what is left after the queue was closed, within the flush
  // time-out.
  SenderResult Flush() {
    const Clock::time_point deadline = Clock::now() + options_.flush_timeout;
    while (std::optional<format::Matedate> m = queue_.TryRecv()) pending_.Add(*m);
    size_t dropped = 0;
    for (;;) {
      dropped += SendPending(deadline);
      Clock::time_point now = Clock::now();
      if (pending_.empty() || now >= deadline) break;
      if (!ctx_.SleepFor(std::min<Clock::duration>(options_.period, deadline - now))) break;
    }
    SenderResult result{.undelivered = dropped + pending_.records()};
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
  Pending pending_;
  Clock::time_point next_tick_;
};

}  // namespace

SenderResult MatedateSender(platform::Context& ctx, platform::es::Client& esClient,
                            MessageQueue& messages, const SenderOptions& options) {
  return Sender(ctx, esClient, messages, options).Run();
}

}  // namespace orvenna::kernel
