/*
 * Both types guard their state with a mutex and announce changes through a condition variable;
 * waits test the state under that lock, so a change made just before waiting is not missed.
 */
#include "platform/sync.h"

namespace orvenna::platform {

// A negative n counts down. The count stops at zero: Add(-3) on 2 leaves 0 and wakes the waiters.
void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

void Context::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

std::string Context::Err() const { return Done() ? "context canceled" : ""; }

// True after the full duration, false once cancelled, even if that came before the call.
bool Context::SleepFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return cancelled_; });
}

}  // namespace orvenna::platform
