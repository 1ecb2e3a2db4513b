#include "platform/ticker.h"

namespace orvenna::platform {

Ticker::Ticker(Clock::duration period)
    : period_(period), start_(Clock::now()), thread_([this] { Run(); }) {}

Ticker::~Ticker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Ticker::Run() {
  Clock::time_point next = start_ + period_;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
    Clock::time_point now = Clock::now();
    ticks_.TrySend(now);  // dropped when a tick is already waiting
    // Stay on the grid: the next tick is the first grid point after now.
    next += period_ * (1 + (now - next) / period_);
  }
}

}  // namespace orvenna::platform
