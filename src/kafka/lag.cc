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
  for (int32_t partition : assigned_) {
    int64_t low = -1;
    int64_t high = -1;
    rd_kafka_resp_err_t err =
        rd_kafka_query_watermark_offsets(client_.get(), settings_.Topic.c_str(), partition, &low, &high,
                                         static_cast<int>(kHighWatermarkWait.count()));
    // A broker that does not answer now is asked again at the next interval.
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) break;
    queried_high_[partition] = high;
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
    lag.push_back({p.partition, ConsumerLag(high, p.committed)});
  }
  base::MutexLock lock(&lag_mu_);
  lag_ = std::move(lag);
}

std::vector<PartitionLag> Reader::Lag() const {
  base::MutexLock lock(&lag_mu_);
  return lag_;
}

}  // namespace orvenna::kafka
