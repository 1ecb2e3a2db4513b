// WaitUntil: a bounded wait for a condition that nothing announces (a flag
// of the code under test, a counter of a peer). A fixture that can notify
// (LogCapture, BulkEndpoint, a recorder with a condition variable) should be
// waited on instead. Called on the test's thread, or any other.
#ifndef ORVENNA_TESTS_SUPPORT_WAIT_H_
#define ORVENNA_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <functional>
#include <thread>

namespace orvenna::test {

// Calls `done` every `pause` until it returns true (true) or `limit` has
// passed (false, after one last look). A condition that costs a round trip
// (a query to a peer) takes a longer pause.
inline bool WaitUntil(std::function<bool()> done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_WAIT_H_
