// The clock every part of the service measures time with: steady, so that a
// change of the system's time moves no deadline, pause or age. Stateless:
// any thread.
#ifndef ORVENNA_BASE_CLOCK_H_
#define ORVENNA_BASE_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace orvenna::base {

using Clock = std::chrono::steady_clock;

// A time point as nanoseconds of the clock, for an atomic that holds one.
inline int64_t SteadyNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_CLOCK_H_
