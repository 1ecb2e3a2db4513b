#include "platform/ticker.h"

namespace orvenna::platform {

Ticker::Ticker(Clock::duration period)
    : period_(period), start_(Clock::now()), thread_([this] { Run(); }) {}

Ticker::~Ticker() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  thread_.join();
}

void Ticker::Run() {
  Clock::time_point next = start_ + period_;
  MutexLock lock(&mu_);
  for (;;) {
    if (cv_.WaitUntil(mu_, next, [this]() REQUIRES(mu_) { return stop_; })) return;
    Clock::time_point now = Clock::now();
    ticks_.TrySend(now);  // dropped when a tick is already waiting
    // Stay on the grid: the next tick is the first grid point after now.
    next += period_ * (1 + (now - next) / period_);
  }
}

}  // namespace orvenna::platform
