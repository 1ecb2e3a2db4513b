// RecordQueue: the queue from every topic's record path to the bulk sender,
// its only reader. Records go in batches (batch.h), and the capacity counts
// records: with capacity N, up to N records wait; with 0, every hand-over
// waits for the sender. Beside it, the batches the sender has emptied wait
// for a path to write into them again, so that their room is not made anew
// for every batch. The service makes it once, with the bulk size as its
// capacity, before the sender and the consumers start, and owns it for the
// life of the process; the shutdown closes it once the consumers have
// stopped handing records on. Any thread may use it.
#ifndef ORVENNA_SENDER_RECORD_QUEUE_H_
#define ORVENNA_SENDER_RECORD_QUEUE_H_

#include <cstddef>
#include <optional>
#include <utility>

#include "base/chan.h"
#include "sender/batch.h"

namespace orvenna::sender {

// A batch weighs as many records as it holds.
struct RecordsIn {
  size_t operator()(const Batch& batch) const { return batch.size(); }
};

class RecordQueue : public base::Chan<Batch, RecordsIn> {
 public:
  explicit RecordQueue(size_t capacity) : Chan(capacity), spares_(kSpares) {}

  // A batch to write into: an emptied one with its room, or a new one.
  Batch Spare() {
    std::optional<Batch> spare = spares_.TryRecv();
    return spare ? std::move(*spare) : Batch();
  }

  // The sender is done with `batch`: it waits, emptied, for Spare, unless
  // enough wait already or its room is past what a batch usually needs.
  void GiveBack(Batch batch) {
    if (batch.body.text().capacity() > kLargestSpareBytes) return;
    batch.Clear();
    spares_.TrySend(std::move(batch));
  }

 private:
  static constexpr size_t kSpares = 8;
  static constexpr size_t kLargestSpareBytes = size_t{4} << 20;

  base::Chan<Batch> spares_;
};

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_RECORD_QUEUE_H_
