// `messages`: the queue of records from every topic's handler chain (SaveES)
// to the bulk sender, the only reader. Run makes it once, with the bulk size
// as its capacity, before the sender and the consumers start; the shutdown
// closes it once the read loops have ended.
#ifndef ORVENNA_TRANSFER_KERNEL_MESSAGES_H_
#define ORVENNA_TRANSFER_KERNEL_MESSAGES_H_

#include <cstddef>
#include <memory>

#include "platform/chan.h"
#include "transfer/format/matedate.h"

namespace orvenna::kernel {

using MessageQueue = platform::Chan<format::Matedate>;

// Set before any thread uses it and not replaced while they run.
extern std::shared_ptr<MessageQueue> messages;

// Makes `messages` with `capacity` places (0: every hand-over waits for the
// sender) and returns it.
std::shared_ptr<MessageQueue> MakeMessages(size_t capacity);

}  // namespace orvenna::kernel

#endif  // ORVENNA_TRANSFER_KERNEL_MESSAGES_H_
