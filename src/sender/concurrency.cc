#include "sender/concurrency.h"

#include <algorithm>

namespace orvenna::sender {
namespace {

// The node asks to slow down: 429 (its queues are full) or 503 (shards
// unavailable), for the whole request or for one of its documents.
bool Throttled(const elasticsearch::BulkResult& result) {
  if (result.status == 429 || result.status == 503) return true;
  return std::any_of(result.send_again.begin(), result.send_again.end(),
                     [](const elasticsearch::ItemFailure& f) { return f.status == 429 || f.status == 503; });
}

}  // namespace

Concurrency::Concurrency(size_t fixed, bool adaptive)
    : most_(std::max<size_t>(fixed, 1)), adaptive_(adaptive), limit_(adaptive ? 1 : most_) {}

std::optional<size_t> Concurrency::OnAnswer(const elasticsearch::BulkResult& result, size_t items,
                                            Clock::duration took, size_t in_flight) {
  if (!adaptive_) return std::nullopt;
  if (Throttled(result)) return Halve();
  // No answer at all says nothing of the load, but for a time-out.
  if (result.status == 0) return result.fault == elasticsearch::Fault::kTimedOut ? Halve() : std::nullopt;
  if (items < kLeastItemsJudged) return std::nullopt;
  const double per_item = std::chrono::duration<double>(took).count() / static_cast<double>(items);
  // The best of the recent answers: after kBestKeptFor answers without a
  // better one it is the present answer's, so that a node that got slower
  // for good is not judged by its best hour.
  if (!best_ || per_item < *best_ || ++best_age_ > kBestKeptFor) {
    best_ = per_item;
    best_age_ = 0;
  }
  if (settle_ > 0) {
    --settle_;
    return std::nullopt;
  }
  if (per_item > kJump * *best_) return Halve();
  if (per_item > kMargin * *best_) {
    good_ = 0;
    used_all_ = false;
    return std::nullopt;
  }
  ++good_;
  used_all_ = used_all_ || in_flight >= limit_;
  if (good_ < limit_ || !used_all_ || limit_ >= most_) return std::nullopt;
  ++limit_;
  good_ = 0;
  used_all_ = false;
  settle_ = limit_;
  return limit_;
}

std::optional<size_t> Concurrency::Halve() {
  good_ = 0;
  used_all_ = false;
  settle_ = limit_;
  const size_t halved = std::max<size_t>(limit_ / 2, 1);
  if (halved == limit_) return std::nullopt;
  limit_ = halved;
  return limit_;
}

}  // namespace orvenna::sender
