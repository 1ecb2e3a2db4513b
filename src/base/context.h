// Context: the cancellation signal the service's tasks share. Safe to use
// from any thread.
#ifndef ORVENNA_BASE_CONTEXT_H_
#define ORVENNA_BASE_CONTEXT_H_

#include <chrono>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace orvenna::base {

// A cancellable context handed to long-running tasks. Cancel ends it for
// good; tasks look at it between units of work, or sleep on it.
class Context {
 public:
  void Cancel();
  bool Done() const;
  // "context canceled" once cancelled, else empty.
  std::string Err() const;
  // Sleeps for `d` unless cancelled first; false when cancelled.
  bool SleepFor(std::chrono::steady_clock::duration d) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_CONTEXT_H_
