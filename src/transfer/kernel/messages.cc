/*
 * Owns the process-wide queue pointer, null until MakeMessages runs.
 */
#include "transfer/kernel/messages.h"

namespace orvenna::kernel {

std::shared_ptr<MessageQueue> messages;

std::shared_ptr<MessageQueue> MakeMessages(size_t capacity) {
  // A repeat call leaves earlier holders on the old queue.
  messages = std::make_shared<MessageQueue>(capacity);
  return messages;
}

}  // namespace orvenna::kernel
