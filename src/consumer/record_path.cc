#include "consumer/record_path.h"

#include <algorithm>
#include <new>
#include <utility>

namespace orvenna::consumer {
namespace {

// The most records in one batch: enough that a hand-over costs little per
// record, few enough that the sender gets them soon; and the most bytes, so
// that what waits for the sender is bounded whatever the messages weigh.
constexpr size_t kMostPerBatch = 1000;
constexpr size_t kMostBytesPerBatch = size_t{1} << 20;

// While the queue has no room the wait wakes as soon as it has, and serves
// the reader this often meanwhile (its group's poll, the loop's beat).
constexpr std::chrono::seconds kServeWhileWaiting{1};

// Dumps go to the output in pieces of about this size.
constexpr size_t kDumpWriteBytes = 64 * 1024;

void Add(const std::shared_ptr<metrics::Counter>& counter, size_t n) {
  if (counter && n > 0) counter->Add(n);
}

}  // namespace

void Stamp(Record& record) { record.Set("source", "orvennas"); }

bool HandToSender(Batch& batch, RecordQueue& queue, const Waiting& waiting, const PathCounters& counters) {
  const size_t records = batch.size();
  bool waited = false;
  bool handed = true;
  auto deadline = base::Clock::now() + kLongWait;
  while (!queue.SendOrKeepUntil(&batch, deadline)) {
    if (queue.closed()) {
      handed = false;
      break;
    }
    deadline = base::Clock::now() + kServeWhileWaiting;
    if (!waiting) continue;
    waiting(true);
    waited = true;
  }
  Add(handed ? counters.handed : counters.dropped, records);
  if (waited) waiting(false);
  return handed;
}

RecordPath::RecordPath(RecordQueue& queue, PathOptions options)
    : queue_(queue),
      options_(std::move(options)),
      most_per_batch_(std::clamp<size_t>(queue.capacity(), 1, kMostPerBatch)),
      writer_(options_.items),
      batch_(queue.Spare()) {}

size_t RecordPath::Add(Record& record) {
  Stamp(record);
  const size_t dumped = dumps_.size();
  try {
    if (options_.dump) AppendDump(record, &dumps_);
    writer_.Add(record, &batch_);
  } catch (const std::bad_alloc&) {
    dumps_.resize(dumped);
    throw;
  }
  if (options_.dump) ++dumped_;
  if (dumps_.size() >= kDumpWriteBytes) WriteDumps();
  return batch_.size() >= most_per_batch_ || batch_.body.bytes() >= kMostBytesPerBatch ? HandOver() : 0;
}

size_t RecordPath::HandOver() {
  WriteDumps();
  if (batch_.empty()) return 0;
  batch_.Keep(options_.source);
  const size_t records = batch_.size();
  const bool handed = HandToSender(batch_, queue_, options_.waiting, options_.counters);
  batch_ = queue_.Spare();
  return handed ? records : 0;
}

bool RecordPath::Take(Record& record) {
  const size_t handed = Add(record);
  return handed + HandOver() > 0;
}

void RecordPath::WriteDumps() {
  if (dumps_.empty()) return;
  options_.dump->Write(std::move(dumps_), dumped_, options_.waiting);
  dumps_.clear();
  dumped_ = 0;
}

}  // namespace orvenna::consumer
