// `messages`: the queue of records from every topic's record path to the
// bulk sender, its only reader. The service makes it once, with the bulk
// size as its capacity, before the sender and the consumers start, and owns
// it for the life of the process; the shutdown closes it once the consumers
// have stopped handing records on.
#ifndef ORVENNA_TRANSFER_KERNEL_MESSAGES_H_
#define ORVENNA_TRANSFER_KERNEL_MESSAGES_H_

#include "base/chan.h"
#include "record/record.h"

namespace orvenna::kernel {

// Capacity 0 makes every hand-over wait for the sender.
using MessageQueue = platform::Chan<format::Matedate>;

}  // namespace orvenna::kernel

#endif  // ORVENNA_TRANSFER_KERNEL_MESSAGES_H_
