/*
 * Finds the collector lists of active agents by pairing each configuration key with the flag key
 * that ends in the same agent id. ReadActiveConfigs asks etcd for the lists and then for one flag
 * after another, while ActiveConfigsOf does the same pairing on pairs already read. Both give
 * descending key order, the first through the range request and the second by sorting.
 */
#include "agents/active_configs.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace orvenna::agents {

namespace {

// The agent id: the text of a configuration key after its last "/".
std::string_view AgentId(std::string_view key) {
  // "/vendrik/config/a/web-1" gives "web-1", and thus the flag "/vendrik/active/web-1"; a key
  // ending in "/" gives an empty id.
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// The key of the active flag that goes with a configuration key.
std::string StatusKey(std::string_view config_key) { return std::string(kActivePrefix).append(AgentId(config_key)); }

// A flag that does not exist comes back as an empty list, which counts as inactive.
bool IsActive(const etcd::KeyValues& status) {
  for (const etcd::KeyValue& kv : status.kvs) {
    if (kv.value == "1") return true;
  }
  return false;
}

}  // namespace

base::Result<ActiveConfigs> ReadActiveConfigs(etcd::Client& client) {
  base::Result<etcd::KeyValues> configs =
      client.Range(kConfigPrefix, etcd::PrefixRangeEnd(kConfigPrefix), /*descend_by_key=*/true);
  if (!configs.ok()) return base::Fail(base::Format("get failed, err:%s \n", configs.error().c_str()));

  ActiveConfigs result;
  result.revision = configs->revision;
  for (etcd::KeyValue& config : configs->kvs) {
    base::Result<etcd::KeyValues> status = client.Range(StatusKey(config.key));
    if (!status.ok()) {
      return base::Fail(base::Format("Get Etcd config failed, err:%s \n", status.error().c_str()));
    }
    if (!IsActive(*status)) continue;
    // The key is logged before the move below empties the pair.
    base::Log("load config from:" + config.key + " ");
    result.configs.push_back(std::move(config));
  }
  return result;
}

std::vector<etcd::KeyValue> ActiveConfigsOf(std::vector<etcd::KeyValue> kvs) {
  // Flags are collected in a pass of their own, so the order of `kvs` does not matter.
  std::set<std::string, std::less<>> active_flags;
  for (const etcd::KeyValue& kv : kvs) {
    if (kv.key.starts_with(kActivePrefix) && kv.value == "1") active_flags.insert(kv.key);
  }
  std::vector<etcd::KeyValue> configs;
  for (etcd::KeyValue& kv : kvs) {
    if (kv.key.starts_with(kConfigPrefix) && active_flags.contains(StatusKey(kv.key))) configs.push_back(std::move(kv));
  }
  std::sort(configs.begin(), configs.end(), [](const etcd::KeyValue& a, const etcd::KeyValue& b) { return a.key > b.key; });
  return configs;
}

}  // namespace orvenna::agents
