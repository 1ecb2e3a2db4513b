// The handler chain every record passes: Edit stamps its source, Dump prints
// it, SaveES hands it to the bulk sender's queue, which the chain is built
// with and which outlives it. Each topic's consumer thread runs a chain of its
// own; the handlers keep no state and run on many threads.
#ifndef ORVENNA_TRANSFER_HANDLER_HANDLER_H_
#define ORVENNA_TRANSFER_HANDLER_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/chan.h"
#include "platform/metrics/metrics.h"
#include "transfer/format/matedate.h"

namespace orvenna::handler {

using format::Matedate;

// Takes a record and returns it, changed, or another one.
using Handler = std::function<Matedate(Matedate)>;

// The queue from the chains to the bulk sender.
using RecordQueue = platform::Chan<Matedate>;

// What a consumer does while SaveES waits for room on the queue, on the
// consumer's thread: called with true about every 100 ms once the wait has
// lasted two seconds, then once with false when the record was taken.
using Waiting = std::function<void(bool waiting)>;

// What SaveES counts for a topic's chain: records handed to the sender, and
// records dropped because the queue was closed. Either may be null.
struct ChainCounters {
  std::shared_ptr<platform::metrics::Counter> handed;
  std::shared_ptr<platform::metrics::Counter> dropped;
};

// One node of a chain; the first node stands for the whole chain. Nodes are
// built at start-up and not changed afterwards.
struct PipeLine {
  std::shared_ptr<PipeLine> Next;  // none for the last node
  Handler Current;                 // none ends the chain at this node

  // Runs the chain from this node on `m`: each handler gets its
  // predecessor's result; the chain ends after the last node or at the
  // first node without a handler. Returns the last result.
  Matedate Enter(Matedate m) const;
};

// Sets source to "orvennas".
Matedate Edit(Matedate m);

// Writes one "name : value" line per field and a line of twelve hyphens to
// standard output, all in one write so records of different topics do not
// interleave. Write failures are ignored.
Matedate Dump(Matedate m);

// Hands the record to `queue`, waiting while it is full (with no capacity:
// until the sender takes it), and calling `waiting` during a long wait. From
// then on the record is the sender's, so the result is an empty record. A
// record that meets a closed queue is dropped and counted (DroppedRecords,
// and counters.dropped); a record handed over counts in counters.handed.
Matedate SaveES(Matedate m, RecordQueue& queue, const Waiting& waiting = {},
                const ChainCounters& counters = {});

// The dump text of a record (what Dump writes).
std::string DumpText(const Matedate& m);

// Records SaveES dropped because the queue was closed.
uint64_t DroppedRecords();

// The chain every topic gets: Edit -> Dump -> SaveES into `queue`, with
// `waiting` for SaveES's long waits and `counters` for what it counts;
// without Dump when `dump` is false.
std::shared_ptr<PipeLine> NewChain(RecordQueue& queue, Waiting waiting = {}, bool dump = true,
                                   ChainCounters counters = {});

}  // namespace orvenna::handler

#endif  // ORVENNA_TRANSFER_HANDLER_HANDLER_H_
