#include "kafka/batch_reader.h"

#include <string>
#include <utility>

#include "kafka/reader_internal.h"

namespace orvenna::kafka {

BatchReader::BatchReader(Reader& reader, const ReaderOptions& options)
    : reader_(reader),
      fetched_(rd_kafka_queue_get_consumer(reader.client_.get())),
      queue_bound_messages_(static_cast<size_t>(options.queued_messages)),
      queue_bound_bytes_(static_cast<size_t>(options.queued_kbytes) * 1024) {}

base::Status BatchReader::Read(const base::Context& ctx, base::Clock::duration wait, const StopCheck&, size_t max,
                               std::vector<Fetched>* batch) {
  StoreDone();
  const auto deadline = base::Clock::now() + wait;
  if (!reader_.failure_.empty()) return base::Fail(std::exchange(reader_.failure_, std::string()));
  std::string failure;
  while (batch->empty()) {
    if (!reader_.client_) return base::Fail("reader closed");
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero()) return {};
    MessageHandle message = reader_.PollMessage(left, &failure);
    if (!failure.empty()) return base::Fail(failure);
    if (!message) continue;
    // What the client has fetched already comes without a wait.
    while (message) {
      const int64_t generation = reader_.tracker_->Held(message->partition, message->offset);
      internal::AddFetched(std::move(message), generation, batch);
      if (batch->size() >= max) break;
      message = reader_.PollMessage(base::Clock::duration::zero(), &failure);
      if (!failure.empty()) reader_.failure_ = std::move(failure);  // after the messages before it
    }
  }
  reader_.counters_.read->Add(batch->size());
  size_t bytes = 0;
  for (const Fetched& f : *batch) bytes += f.value.size();
  KeepFetching(batch->size(), bytes);
  return {};
}

// The client (librdkafka 2.0.2) stops fetching a partition once the
// messages waiting in its queue reach queued.min.messages or
// queued.max.messages.kbytes, and looks again only when its broker thread
// next wakes: at the next request or answer on its connection, or a second
// later. A reader that drains the queue in less than that would wait for
// the rest of the second, and the queue's bounds, not the reading, would
// set the pace. So once the queue is below half its bounds again and half
// a bound's worth was read since, the reader asks the partitions' leaders
// for their high watermarks without waiting for the answer (a request
// without effect, dropped when it comes): that wakes the broker threads,
// which fetch again at once. A fetcher that had not stopped sees one small
// request more every half a bound's worth of messages.
void BatchReader::KeepFetching(size_t messages, size_t bytes) {
  read_since_wake_ += messages;
  bytes_since_wake_ += bytes;
  if (read_since_wake_ < queue_bound_messages_ / 2 && bytes_since_wake_ < queue_bound_bytes_ / 2) return;
  const size_t waiting = rd_kafka_queue_length(fetched_.get());
  const size_t waiting_bytes = messages > 0 ? waiting * (bytes / messages) : 0;
  if (waiting >= queue_bound_messages_ / 2 || waiting_bytes >= queue_bound_bytes_ / 2) return;
  const std::vector<int32_t>& assigned = reader_.assigned_;
  if (assigned.empty()) return;
  read_since_wake_ = 0;
  bytes_since_wake_ = 0;
  PartitionList query(rd_kafka_topic_partition_list_new(static_cast<int>(assigned.size())));
  for (int32_t partition : assigned) {
    rd_kafka_topic_partition_list_add(query.get(), reader_.settings_.Topic.c_str(), partition)->offset =
        RD_KAFKA_OFFSET_END;
  }
  // Times out at once, after the requests went out; a late answer finds
  // its queue gone and is dropped.
  rd_kafka_offsets_for_times(reader_.client_.get(), query.get(), 0);
}

void BatchReader::StoreDone() {
  if (!reader_.client_) return;
  std::vector<OffsetTracker::Store> stores = reader_.tracker_->TakeStores();
  if (stores.empty()) return;
  const char* topic = reader_.settings_.Topic.c_str();
  PartitionList offsets(rd_kafka_topic_partition_list_new(static_cast<int>(stores.size())));
  PartitionList restarted;
  for (const OffsetTracker::Store& store : stores) {
    rd_kafka_topic_partition_list_add(offsets.get(), topic, store.partition)->offset = store.offset;
    if (!store.restarted) continue;
    if (!restarted) restarted.reset(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_list_add(restarted.get(), topic, store.partition)->offset = store.offset;
  }
  // A partition that is no longer ours is refused here; its next owner
  // reads from what was committed.
  rd_kafka_offsets_store(reader_.client_.get(), offsets.get());
  // The automatic commit sends a stored offset only when it is above the
  // one the client committed last, so the offsets of a partition that went
  // back would wait until they pass the old ones: they are committed now,
  // without a wait, and answer as the automatic commits do.
  if (restarted) rd_kafka_commit(reader_.client_.get(), restarted.get(), 1);
}

}  // namespace orvenna::kafka
