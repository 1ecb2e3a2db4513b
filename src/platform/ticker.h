// Ticker: puts the time on its queue every period, on the grid of its start.
// The queue holds at most one tick: ticks that fall due while the last one
// is still waiting are dropped, and later ticks stay on the grid.
// The ticker owns its thread and joins it when destroyed.
#ifndef ORVENNA_PLATFORM_TICKER_H_
#define ORVENNA_PLATFORM_TICKER_H_

#include <thread>

#include "platform/chan.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace orvenna::platform {

class Ticker {
 public:
  explicit Ticker(Clock::duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Chan<Clock::time_point>& C() { return ticks_; }

 private:
  void Run() EXCLUDES(mu_);

  const Clock::duration period_;
  const Clock::time_point start_;
  Chan<Clock::time_point> ticks_{1};
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace orvenna::platform

#endif  // ORVENNA_PLATFORM_TICKER_H_
