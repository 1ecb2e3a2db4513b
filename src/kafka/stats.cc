#include "kafka/stats.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace orvenna::kafka {
namespace {

// A member that is an integer, else -1: the statistics write -1001 for an
// offset the client does not know, and any negative value means the same.
int64_t OffsetMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return -1;
  int64_t value = it->get<int64_t>();
  return value < 0 ? -1 : value;
}

}  // namespace

bool ParsePartitionOffsets(std::string_view json, const std::string& topic,
                           std::vector<PartitionOffsets>* out) {
  out->clear();
  // No exceptions: this runs inside the client's callback.
  const nlohmann::json stats = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!stats.is_object()) return false;
  auto topics = stats.find("topics");
  if (topics == stats.end() || !topics->is_object()) return false;
  auto entry = topics->find(topic);
  if (entry == topics->end() || !entry->is_object()) return false;
  auto partitions = entry->find("partitions");
  if (partitions == entry->end() || !partitions->is_object()) return false;
  for (const auto& [key, partition] : partitions->items()) {
    if (!partition.is_object()) continue;
    auto number = partition.find("partition");
    if (number == partition.end() || !number->is_number_integer()) continue;
    const int64_t id = number->get<int64_t>();
    // "-1" stands for messages not yet given a partition; never ours.
    if (id < 0 || id > INT32_MAX) continue;
    out->push_back({static_cast<int32_t>(id), OffsetMember(partition, "hi_offset"),
                    OffsetMember(partition, "committed_offset"), OffsetMember(partition, "lo_offset")});
  }
  std::sort(out->begin(), out->end(),
            [](const PartitionOffsets& a, const PartitionOffsets& b) { return a.partition < b.partition; });
  return true;
}

int64_t ConsumerLag(int64_t high, int64_t committed, int64_t low) {
  const int64_t from = committed >= 0 ? committed : low;
  if (high < 0 || from < 0) return -1;
  return std::max<int64_t>(high - from, 0);
}

}  // namespace orvenna::kafka
