/*
 * Guards one flag with a mutex, so that pollers can read it and sleepers can wait on it through
 * one condition variable.
 */
#include "base/context.h"

namespace orvenna::base {

void Context::Cancel() {
  MutexLock lock(&mu_);
  cancelled_ = true;
  cv_.SignalAll();
}

bool Context::Done() const {
  MutexLock lock(&mu_);
  return cancelled_;
}

std::string Context::Err() const { return Done() ? "context canceled" : ""; }

bool Context::SleepFor(std::chrono::steady_clock::duration d) const {
  MutexLock lock(&mu_);
  // The wait yields the flag's value, hence the negation; if it is already set, the call returns
  // without sleeping.
  return !cv_.WaitFor(mu_, d, [this]() REQUIRES(mu_) { return cancelled_; });
}

}  // namespace orvenna::base
