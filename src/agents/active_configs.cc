#include "agents/active_configs.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace orvenna::etcd {

namespace {

// The agent id: the text of a configuration key after its last "/".
std::string_view AgentId(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// The key of the active flag that goes with a configuration key.
std::string StatusKey(std::string_view config_key) { return std::string(statusPath).append(AgentId(config_key)); }

bool IsActive(const RangeResult& status) {
  for (const KeyValue& kv : status.kvs) {
    if (kv.value == "1") return true;
  }
  return false;
}

}  // namespace

platform::Result<ActiveConfigs> ReadActiveConfigs(Client& client) {
  RangeResult configs = client.Range(configPath, PrefixRangeEnd(configPath), /*descend_by_key=*/true);
  if (!configs.error.empty()) return platform::Fail(platform::Format("get failed, err:%s \n", configs.error.c_str()));

  ActiveConfigs result;
  result.revision = configs.revision;
  for (KeyValue& config : configs.kvs) {
    RangeResult status = client.Range(StatusKey(config.key));
    if (!status.error.empty()) {
      return platform::Fail(platform::Format("Get Etcd config failed, err:%s \n", status.error.c_str()));
    }
    if (!IsActive(status)) continue;
    platform::Log("load config from:" + config.key + " ");
    result.configs.push_back(std::move(config));
  }
  return result;
}

std::vector<KeyValue> ActiveConfigsOf(std::vector<KeyValue> kvs) {
  std::set<std::string, std::less<>> active_flags;
  for (const KeyValue& kv : kvs) {
    if (kv.key.starts_with(statusPath) && kv.value == "1") active_flags.insert(kv.key);
  }
  std::vector<KeyValue> configs;
  for (KeyValue& kv : kvs) {
    if (kv.key.starts_with(configPath) && active_flags.contains(StatusKey(kv.key))) configs.push_back(std::move(kv));
  }
  std::sort(configs.begin(), configs.end(), [](const KeyValue& a, const KeyValue& b) { return a.key > b.key; });
  return configs;
}

}  // namespace orvenna::etcd
