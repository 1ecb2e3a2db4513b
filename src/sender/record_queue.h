// `messages`: the queue of records from every topic's record path to the
// bulk sender, its only reader. The service makes it once, with the bulk
// size as its capacity, before the sender and the consumers start, and owns
// it for the life of the process; the shutdown closes it once the consumers
// have stopped handing records on.
#ifndef ORVENNA_SENDER_RECORD_QUEUE_H_
#define ORVENNA_SENDER_RECORD_QUEUE_H_

#include "base/chan.h"
#include "record/record.h"

namespace orvenna::sender {

// Capacity 0 makes every hand-over wait for the sender.
using RecordQueue = base::Chan<record::Record>;

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_RECORD_QUEUE_H_
