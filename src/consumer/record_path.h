// RecordPath: what every record of a topic goes through once it is
// formatted: its source stamped "orvennas", its dump printed on standard
// output (when dumps are on), and its action and document written into the
// batch that is handed to the bulk sender's queue, where it waits while the
// queue is full. Each topic's consumer thread has a path of its own and is
// its only caller; the queue and the DumpOutput the paths share outlive
// them.
#ifndef ORVENNA_CONSUMER_RECORD_PATH_H_
#define ORVENNA_CONSUMER_RECORD_PATH_H_

#include <cstddef>
#include <memory>
#include <string>

#include "consumer/dump_output.h"
#include "metrics/metrics.h"
#include "record/record.h"
#include "sender/batch.h"
#include "sender/record_queue.h"

namespace orvenna::consumer {

using record::Record;
using sender::Batch;

// The queue from the consumers' paths to the bulk sender.
using RecordQueue = sender::RecordQueue;

// Sets source to "orvennas".
void Stamp(Record& record);
inline Record Stamped(Record record) {
  Stamp(record);
  return record;
}

// What a path counts: records handed to the sender, and records dropped
// because the queue was closed. Either may be null.
struct PathCounters {
  std::shared_ptr<metrics::Counter> handed;
  std::shared_ptr<metrics::Counter> dropped;
};

// Hands `batch` to `queue`, waiting while it is full (with no capacity:
// until the sender takes it) and calling `waiting` during a long wait. True
// once handed over (`batch` moved from); false, with its records counted as
// dropped, when the queue is closed.
bool HandToSender(Batch& batch, RecordQueue& queue, const Waiting& waiting = {},
                  const PathCounters& counters = {});

// Where a path's records go and what comes with them.
struct PathOptions {
  sender::ItemOptions items{};  // what each record's action line says
  DumpOutput* dump = nullptr;   // none: no dumps
  PathCounters counters{};
  Waiting waiting{};
  // Where the records come from; the batches keep it alive while they hold
  // records of it. None: nobody waits for them to be done.
  std::shared_ptr<record::RecordSource> source{};
};

class RecordPath {
 public:
  RecordPath(RecordQueue& queue, PathOptions options);

  // Stamps `record`, adds its dump to those to print and writes it into the
  // batch being made, which is handed over once it holds as many records as
  // the queue may (1,000 at most) or 1 MiB: the records then handed over,
  // else 0.
  // When memory runs out for it, nothing of it is kept and std::bad_alloc
  // goes on.
  size_t Add(Record& record);
  // Prints the dumps added (DumpOutput::Write: waiting while the output
  // takes bytes but has no room for them), then hands the batch being made
  // over, waiting while the queue is full. How many of its records were
  // handed over (the rest were dropped at a closed queue).
  size_t HandOver();
  // Add and HandOver for one record; false when it was dropped at a closed
  // queue.
  bool Take(Record& record);

 private:
  void WriteDumps();

  RecordQueue& queue_;
  const PathOptions options_;
  const size_t most_per_batch_;
  sender::BatchWriter writer_;
  Batch batch_;        // being made
  std::string dumps_;  // added, not printed yet
  size_t dumped_ = 0;  // dumps in dumps_
};

}  // namespace orvenna::consumer

#endif  // ORVENNA_CONSUMER_RECORD_PATH_H_
