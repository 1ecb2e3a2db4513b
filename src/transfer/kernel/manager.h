// The consumer manager: the one thread that registers consumers, starts their
// read loops and asks them to stop, fed by the main thread over the hand-over
// queues `Start` and `Close`. The service owns one Manager for its whole life;
// the Manager owns the read loops' threads and joins them when destroyed.
#ifndef ORVENNA_TRANSFER_KERNEL_MANAGER_H_
#define ORVENNA_TRANSFER_KERNEL_MANAGER_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan.h"
#include "platform/mutex.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "transfer/customer/customer.h"

namespace orvenna::kernel {

class Manager {
 public:
  Manager() = default;
  // Joins every read loop; their context must have ended or their
  // consumers been stopped.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // New consumers, from the main thread to the manager. Capacity 0.
  platform::Chan<std::shared_ptr<customer::Customer>> Start{0};
  // One per consumer handed over on Start: the manager counts down once the
  // consumer is registered and its read loop started, so that a stop
  // request right after the hand-over finds it.
  platform::WaitGroup startWg;
  // Topics to stop, from the main thread to the manager. Capacity 0.
  platform::Chan<std::string> Close{0};
  // One per stop request: the main thread adds before it sends on Close,
  // the manager counts down once the request is handled.
  platform::WaitGroup closeWg;

  // Waits until every read loop started so far has returned; false if some
  // are still running after `timeout`.
  bool WaitReadLoopsEnded(platform::Clock::duration timeout) { return running_.WaitFor(timeout); }
  // Waits until every read loop started so far hands no more records on.
  bool WaitReadingStopped(platform::Clock::duration timeout) { return reading_.WaitFor(timeout); }

  // Registers `c` and starts its read loop with `ctx`, which must outlive
  // the loop. Called by the manager's thread.
  void StartReadLoop(const platform::Context& ctx, std::shared_ptr<customer::Customer> c);

 private:
  platform::WaitGroup running_;  // read loops that have not returned
  platform::WaitGroup reading_;  // read loops that may still hand records on
  platform::Mutex mu_;
  std::vector<std::thread> loops_ GUARDED_BY(mu_);
};

// Every registered topic, in no fixed order.
std::vector<std::string> getRegisterTopics();

// The manager's body. A consumer from `m.Start` is registered and its read
// loop started; a topic from `m.Close` gets Exit on its consumer, or the line
// " Customer <topic> unstall Failed " when none is registered, and one
// count-down of `m.closeWg` either way. The service never ends `ctx`; when a
// test does, the manager returns. Read loops get `ctx`.
void manageCustomers(const platform::Context& ctx, Manager& m);

}  // namespace orvenna::kernel

#endif  // ORVENNA_TRANSFER_KERNEL_MANAGER_H_
