// Context: the cancellation signal the service's long-running tasks share.
// Cancel ends it for good; a task looks at it between units of work, or
// sleeps on it, and says "context canceled" for the work it gave up. Safe
// to use from any thread.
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
