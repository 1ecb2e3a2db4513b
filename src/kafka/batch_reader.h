// The reader's part when done (at least once): what the client has fetched
// is handed on in batches, each message noted as held in the reader's
// OffsetTracker, and the offsets of what is done are stored for the
// client's automatic commit, which sends them from its own threads. Owned by
// its Reader; the reading thread alone calls it.
#ifndef ORVENNA_KAFKA_BATCH_READER_H_
#define ORVENNA_KAFKA_BATCH_READER_H_

#include <cstddef>
#include <vector>

#include "kafka/reader.h"

namespace orvenna::kafka {

class BatchReader : public MessageReader {
 public:
  // `reader` owns this and outlives it; its client is made.
  BatchReader(Reader& reader, const ReaderOptions& options);
  ~BatchReader() override = default;
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  // Up to `max` messages (see Reader::Read); `stop` is not asked: nothing
  // here waits longer than `wait`.
  base::Status Read(const base::Context& ctx, base::Clock::duration wait, const StopCheck& stop, size_t max,
                    std::vector<Fetched>* batch) override;
  void StoreDone() override;

 private:
  // After a batch of `messages` messages of `bytes` bytes: wakes the
  // client's fetcher when it may have stopped (see batch_reader.cc).
  void KeepFetching(size_t messages, size_t bytes);

  Reader& reader_;
  QueueHandle fetched_;  // the client's queue of fetched messages
  // The client's bounds of fetched messages waiting, and what was read
  // since the fetcher was last woken.
  const size_t queue_bound_messages_;
  const size_t queue_bound_bytes_;
  size_t read_since_wake_ = 0;
  size_t bytes_since_wake_ = 0;
};

}  // namespace orvenna::kafka

#endif  // ORVENNA_KAFKA_BATCH_READER_H_
