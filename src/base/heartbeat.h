// Heartbeat: when a loop last showed that it turns, on the steady clock. The
// loop's own thread beats (and whatever it waits in, such as a transfer's
// progress calls); any thread may read the last beat, which is all they
// share, so a relaxed atomic does. The owner of the loop owns it and keeps it
// alive while anything beats it.
#ifndef ORVENNA_BASE_HEARTBEAT_H_
#define ORVENNA_BASE_HEARTBEAT_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace orvenna::base {

class Heartbeat {
 public:
  // Beats once, at construction.
  Heartbeat() { Beat(); }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void Beat() { ticks_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point Last() const {
    return Clock::time_point(Clock::duration(ticks_.load(std::memory_order_relaxed)));
  }

 private:
  // The steady clock's count, in its own unit.
  std::atomic<Clock::duration::rep> ticks_{0};
};

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_HEARTBEAT_H_
