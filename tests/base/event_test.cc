#include "base/event.h"

#include <thread>

#include <gtest/gtest.h>

namespace orvenna::base {
namespace {

using namespace std::chrono_literals;

// A waiter wakes when another thread sets the event, and every later wait
// returns at once.
TEST(EventTest, SetWakesWaitersAndStaysSet) {
  Event event;
  EXPECT_FALSE(event.WaitFor(1ms));
  bool woke = false;
  std::thread waiter([&] {
    event.Wait();
    woke = true;
  });
  event.Set();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.WaitUntil(Clock::now() - 1s));
}

TEST(EventTest, AWaitEndsAtItsDeadline) {
  Event event;
  const Clock::time_point deadline = Clock::now() + 20ms;
  EXPECT_FALSE(event.WaitUntil(deadline));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_FALSE(event.IsSet());
}

}  // namespace
}  // namespace orvenna::base
