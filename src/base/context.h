// Context: the cancellation signal the service's long-running tasks share.
// Cancel ends it for good; a task looks at it between units of work, or
// sleeps on it, and says "context canceled" for the work it gave up. Safe
// to use from any thread.
//
// Design of src/base: what every unit's threads share, each piece safe from
// any thread unless it says otherwise. A Context is owned by whoever may
// cancel it (the service for its sender, Consumers for the read loops) and
// lent by reference to tasks that must not outlive it; Cancel wakes every
// sleep on it at once. An Event is a one-shot latch (a stop, a loop's end):
// one thread sets it, any number wait on it with a bound. Mutex and CondVar
// carry the annotations clang checks against GUARDED_BY fields. A Heartbeat
// is beaten by its loop's thread and read by the health check's. The log
// writes each line in one call, so threads' lines never mix; failures are
// Status values up to main, which alone makes the fatal stop.
#ifndef ORVENNA_BASE_CONTEXT_H_
#define ORVENNA_BASE_CONTEXT_H_

#include <string>

#include "base/clock.h"
#include "base/event.h"

namespace orvenna::base {

class Context {
 public:
  void Cancel() { cancelled_.Set(); }
  bool Done() const { return cancelled_.IsSet(); }
  // "context canceled" once cancelled, else empty.
  std::string Err() const { return Done() ? "context canceled" : ""; }
  // Sleeps for `d` unless cancelled first; false when cancelled.
  bool SleepFor(Clock::duration d) const { return !cancelled_.WaitFor(d); }

 private:
  Event cancelled_;
};

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_CONTEXT_H_
