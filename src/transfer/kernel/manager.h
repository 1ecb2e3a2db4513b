// The consumer manager: the one thread that registers consumers, starts their
// read loops and asks them to stop, fed by the main thread over the hand-over
// queues `Start` and `Close`, which live for the whole process. Each read loop
// runs in a detached thread the manager counts; WaitReadLoopsEnded awaits them.
#ifndef ORVENNA_TRANSFER_KERNEL_MANAGER_H_
#define ORVENNA_TRANSFER_KERNEL_MANAGER_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/chan.h"
#include "platform/sync.h"
#include "transfer/customer/customer.h"

namespace orvenna::kernel {

// New consumers, from the main thread to the manager. Capacity 0.
extern platform::Chan<std::shared_ptr<customer::Customer>>& Start;
// Topics to stop, from the main thread to the manager. Capacity 0.
extern platform::Chan<std::string>& Close;
// One per stop request: the main thread adds before it sends on Close, the
// manager counts down once the request is handled.
extern platform::WaitGroup& closeWg;

// Every registered topic, in no fixed order.
std::vector<std::string> getRegisterTopics();

// The manager's body. A consumer from Start is registered and its read loop
// started; a topic from Close gets Exit on its consumer, or the line
// " Customer <topic> unstall Failed " when none is registered, and one
// count-down of closeWg either way. The service never ends `ctx`; when a
// test does, the manager returns. Read loops get `ctx`, which must outlive
// them (see WaitReadLoopsEnded).
void manageCustomers(const platform::Context& ctx);

// Waits until every read loop the manager started has returned; false if
// some are still running after `timeout`.
bool WaitReadLoopsEnded(platform::Clock::duration timeout);

}  // namespace orvenna::kernel

#endif  // ORVENNA_TRANSFER_KERNEL_MANAGER_H_
