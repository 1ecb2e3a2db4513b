/*
 * Makes bulk requests on a thread of its own, one at a time. Start leaves a request in request_,
 * Loop takes it out, calls the client without the lock and puts the answer in result_, where
 * TryTake picks it up. One condition variable serves both directions, so signals go to all waiters
 * and each wait checks its own condition.
 */
#include "sender/poster.h"

#include <utility>

namespace orvenna::sender {

Poster::Poster(elasticsearch::Client& client, std::function<void()> ended)
    : client_(client), ended_(std::move(ended)), thread_([this] { Loop(); }) {}

Poster::~Poster() {
  {
    base::MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  thread_.join();
}

void Poster::Start(std::string_view body, size_t items, const base::Context& ctx,
                   std::optional<base::Clock::time_point> deadline, base::Heartbeat* beat) {
  {
    base::MutexLock lock(&mu_);
    request_ = Request{body, items, &ctx, deadline, beat};
    result_.reset();
  }
  cv_.SignalAll();
}

std::optional<elasticsearch::BulkResult> Poster::TryTake() {
  base::MutexLock lock(&mu_);
  ended_flag_.store(false, std::memory_order_relaxed);
  return std::exchange(result_, std::nullopt);
}

bool Poster::WaitUntil(base::Clock::time_point until) {
  base::MutexLock lock(&mu_);
  return cv_.WaitUntil(mu_, until, [this]() REQUIRES(mu_) { return result_.has_value(); });
}

void Poster::Loop() {
  for (;;) {
    Request request;
    {
      base::MutexLock lock(&mu_);
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stop_ || request_.has_value(); });
      // The stop wins over a request not yet begun, which is dropped; one already in Bulk runs to
      // its end before the destructor's join returns.
      if (stop_) return;
      request = *std::exchange(request_, std::nullopt);
    }
    elasticsearch::BulkResult result =
        client_.Bulk(request.body, request.items, *request.ctx, request.deadline, request.beat);
    {
      base::MutexLock lock(&mu_);
      result_ = std::move(result);
      ended_flag_.store(true, std::memory_order_release);
    }
    // Told once the result is in place, so that whoever wakes finds it.
    cv_.SignalAll();
    if (ended_) ended_();
  }
}

}  // namespace orvenna::sender
