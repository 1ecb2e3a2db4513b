// The reader's lag: the partitions' offsets from the client's statistics,
// high watermarks asked for while the partitions are paused, and the lag
// the reader publishes for other threads.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "kafka/reader.h"


namespace orvenna::kafka {
namespace {

using namespace std::chrono_literals;

// How long a query of a paused partition's high watermark may wait.
constexpr auto kHighWatermarkWait = 500ms;

}  // namespace

int Reader::OnStatistics(rd_kafka_t*, char* json, size_t json_len, void* opaque) {
  auto* reader = static_cast<Reader*>(opaque);
  if (!reader->client_ || reader->closing_) return 0;
  std::vector<PartitionOffsets> offsets;
  if (ParsePartitionOffsets(std::string_view(json, json_len), reader->settings_.Topic, &offsets)) {
    reader->offsets_ = std::move(offsets);
    // A paused partition is not fetched, so its high watermark in the
    // statistics stands still: it is asked for at the next serve.
    reader->high_due_ = reader->paused_;
    reader->PublishLag();
  }
  return 0;  // the client frees the text
}

void Reader::RefreshHighWatermarks() {
  high_due_ = false;
  if (assigned_.empty()) return;
  // One bounded request per leader for all partitions at once: the time
  // "latest" asks for each partition's high watermark. (The client's
  // watermark query does not keep to its time-out: it waits for the answer
  // of a leader that has died, for a minute, holding the read loop and so
  // the group membership.) When a leader does not answer in time the call
  // fails, and the lag stays as the statistics gave it until the next try.
  PartitionList query(rd_kafka_topic_partition_list_new(static_cast<int>(assigned_.size())));
  for (int32_t partition : assigned_) {
    rd_kafka_topic_partition_list_add(query.get(), settings_.Topic.c_str(), partition)->offset =
        RD_KAFKA_OFFSET_END;
  }
  rd_kafka_resp_err_t err =
      rd_kafka_offsets_for_times(client_.get(), query.get(), static_cast<int>(kHighWatermarkWait.count()));
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    for (int i = 0; i < query->cnt; ++i) {
      const rd_kafka_topic_partition_t& p = query->elems[i];
      if (p.err == RD_KAFKA_RESP_ERR_NO_ERROR && p.offset >= 0) queried_high_[p.partition] = p.offset;
    }
  }
  PublishLag();
}

void Reader::PublishLag() {
  std::vector<PartitionLag> lag;
  for (const PartitionOffsets& p : offsets_) {
    if (std::find(assigned_.begin(), assigned_.end(), p.partition) == assigned_.end()) continue;
    int64_t high = p.high;
    if (auto queried = queried_high_.find(p.partition); queried != queried_high_.end()) {
      high = std::max(high, queried->second);
    }
    lag.push_back({p.partition, ConsumerLag(high, p.committed, p.low)});
  }
  base::MutexLock lock(&lag_mu_);
  lag_ = std::move(lag);
}

std::vector<PartitionLag> Reader::Lag() const {
  base::MutexLock lock(&lag_mu_);
  return lag_;
}

}  // namespace orvenna::kafka
