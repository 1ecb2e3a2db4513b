/*
 * A mutex-guarded flag with a condition variable; waits test the flag itself, so a Set that came
 * earlier still counts.
 */
#include "base/event.h"

namespace orvenna::base {

void Event::Set() {
  MutexLock lock(&mu_);
  set_ = true;
  cv_.SignalAll();
}

bool Event::IsSet() const {
  MutexLock lock(&mu_);
  return set_;
}

void Event::Wait() const {
  MutexLock lock(&mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return set_; });
}

bool Event::WaitUntil(Clock::time_point deadline) const {
  MutexLock lock(&mu_);
  return cv_.WaitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return set_; });
}

// The deadline is fixed once, so an early wake-up cannot lengthen the wait.
bool Event::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

}  // namespace orvenna::base
