#include "base/context.h"

namespace orvenna::base {

void WaitGroup::Add(int n) {
  MutexLock lock(&mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.SignalAll();
  }
}

void WaitGroup::Wait() {
  MutexLock lock(&mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration timeout) {
  MutexLock lock(&mu_);
  return cv_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return count_ == 0; });
}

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
  return !cv_.WaitFor(mu_, d, [this]() REQUIRES(mu_) { return cancelled_; });
}

}  // namespace orvenna::base
