// RecordPath: what every record of a topic goes through once it is
// formatted: its source stamped "orvennas", its dump printed on standard
// output (when dumps are on), and its hand-over to the bulk sender's queue,
// where it waits while the queue is full. Each topic's consumer thread has a
// path of its own and is its only caller; the queue and the DumpOutput the
// paths share outlive them.
#ifndef ORVENNA_CONSUMER_RECORD_PATH_H_
#define ORVENNA_CONSUMER_RECORD_PATH_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metrics/metrics.h"
#include "record/record.h"
#include "sender/record_queue.h"

namespace orvenna::consumer {

using record::Record;

// The queue from the consumers' paths to the bulk sender.
using RecordQueue = sender::RecordQueue;

// Standard output as the destination of every path's dumps. A closed or
// full output costs the dump, not the record: one log line when writing
// starts to fail and one when it works again, whichever consumer meets it.
// Any thread may write.
class DumpOutput {
 public:
  // Writes the dump of `record` in one piece, so that records of different
  // topics do not interleave.
  void Write(const Record& record) EXCLUDES(mu_);
  // Writes the dumps of `records` in order, in writes of whole dumps of
  // about 64 KiB.
  void WriteAll(const std::vector<Record>& records) EXCLUDES(mu_);

 private:
  void WriteText(const std::string& text) REQUIRES(mu_);

  base::Mutex mu_;  // one writer at a time: a long write may go in pieces
  std::atomic<bool> failing_{false};
};

// Appends the dump of `record` to `out`.
void AppendDump(const Record& record, std::string* out);

// One "name : value" line per field and a line of twelve hyphens.
std::string DumpText(const Record& record);

// Sets source to "orvennas".
void Stamp(Record& record);
inline Record Stamped(Record record) {
  Stamp(record);
  return record;
}

// What a consumer does while its record waits for room on the queue, on the
// consumer's thread: called with true about every 100 ms once the wait has
// lasted two seconds, then once with false when the record was taken.
using Waiting = std::function<void(bool waiting)>;

// What a path counts: records handed to the sender, and records dropped
// because the queue was closed. Either may be null.
struct PathCounters {
  std::shared_ptr<metrics::Counter> handed;
  std::shared_ptr<metrics::Counter> dropped;
};

// Hands `record` to `queue`, waiting while it is full (with no capacity:
// until the sender takes it) and calling `waiting` during a long wait. True
// once handed over; false, with the record dropped and counted, when the
// queue is closed.
bool HandToSender(Record record, RecordQueue& queue, const Waiting& waiting = {},
                  const PathCounters& counters = {});

// As HandToSender for each of `records` in order, taking the queue's lock
// once for as many as it has room for. The number handed over; the rest
// (moved from or not) were dropped at a closed queue and counted.
size_t HandAllToSender(std::vector<Record>& records, RecordQueue& queue, const Waiting& waiting = {},
                       const PathCounters& counters = {});

class RecordPath {
 public:
  // `dump` null: no dumps.
  RecordPath(RecordQueue& queue, DumpOutput* dump, PathCounters counters = {}, Waiting waiting = {})
      : queue_(queue), dump_(dump), counters_(std::move(counters)), waiting_(std::move(waiting)) {}

  // Stamps, dumps and hands `record` over; false when it was dropped at a
  // closed queue.
  bool Take(Record record);
  // As Take for each of `records`, in order: one dump write and one
  // hand-over for the lot where the queue has room. Leaves `records` empty;
  // returns how many were handed over.
  size_t TakeAll(std::vector<Record>& records);

 private:
  RecordQueue& queue_;
  DumpOutput* const dump_;
  const PathCounters counters_;
  const Waiting waiting_;
};

}  // namespace orvenna::consumer

#endif  // ORVENNA_CONSUMER_RECORD_PATH_H_
