// Reading librdkafka's statistics: the offsets of one topic's partitions in
// the JSON text the client hands its statistics callback, and the consumer
// lag they give. Pure functions; any thread may call them.
#ifndef ORVENNA_KAFKA_STATS_H_
#define ORVENNA_KAFKA_STATS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvenna::kafka {

// What the statistics say of one partition; -1 where the client does not
// know (it writes -1001 for "no offset").
struct PartitionOffsets {
  int32_t partition = -1;
  int64_t high = -1;       // the high watermark, as last fetched
  int64_t committed = -1;  // the group's committed offset, as last known
  int64_t low = -1;        // the low watermark (the log's start), as last fetched
};

// The partitions of `topic` in the statistics text `json`, in the order of
// their numbers; the client's placeholder partition "-1" is left out. False
// when the text is not JSON or has no object for the topic's partitions.
bool ParsePartitionOffsets(std::string_view json, const std::string& topic,
                           std::vector<PartitionOffsets>* out);

// Messages the group has not committed yet: high - committed; of a
// partition the group has committed nothing of (the client knows its
// committed offset before it fetches), every message it holds: high - low.
// Never below zero; -1 when unknown.
int64_t ConsumerLag(int64_t high, int64_t committed, int64_t low);

}  // namespace orvenna::kafka

#endif  // ORVENNA_KAFKA_STATS_H_
