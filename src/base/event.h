// Event: a one-shot signal between threads. Set once, it stays set; every
// wait returns at once from then on. Any thread may set it or wait on it.
#ifndef ORVENNA_BASE_EVENT_H_
#define ORVENNA_BASE_EVENT_H_

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace orvenna::base {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() EXCLUDES(mu_);
  bool IsSet() const EXCLUDES(mu_);
  void Wait() const EXCLUDES(mu_);
  // True when set by `deadline` (or within `timeout`).
  bool WaitUntil(Clock::time_point deadline) const EXCLUDES(mu_);
  bool WaitFor(Clock::duration timeout) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_EVENT_H_
