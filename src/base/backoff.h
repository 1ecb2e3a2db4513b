// Backoff: the growing pause between attempts at something that keeps
// failing. The first pause is `first`, each next one twice the last, up to
// `cap`; Reset after a success starts again from `first`. It gives the
// bound only: callers that spread their retries draw their own share of it.
// One thread uses an instance.
#ifndef ORVENNA_BASE_BACKOFF_H_
#define ORVENNA_BASE_BACKOFF_H_

#include <algorithm>
#include <chrono>

namespace orvenna::base {

class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A `first` longer than `cap` gives `cap` each time.
  Backoff(Duration first, Duration cap) : first_(std::min(first, cap)), cap_(cap), next_(first_) {}

  // The pause before the next attempt, after one more failure.
  Duration Next() {
    Duration pause = next_;
    next_ = next_ > cap_ / 2 ? cap_ : next_ * 2;  // min(2 * next_, cap_) without overflow
    return pause;
  }

  // Back to the first pause, once an attempt has succeeded.
  void Reset() { next_ = first_; }

 private:
  const Duration first_;
  const Duration cap_;
  Duration next_;
};

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_BACKOFF_H_
