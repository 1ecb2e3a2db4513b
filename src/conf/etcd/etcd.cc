/*
 * Reads agent configurations from etcd and keeps those whose active flag is set. ReadActiveConfigs
 * asks the store for the list and then once per configuration for its flag, while ActiveConfigsOf
 * pairs up entries that were already read together. Both match by agent id and return descending
 * key order.
 */
#include "conf/etcd/etcd.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "platform/log.h"
#include "platform/strings.h"

namespace orvenna::etcd {

namespace {

// The agent id: the text of a configuration key after its last "/".
std::string_view AgentId(std::string_view key) {
  // "/vendrik/config/a7" gives "a7", from which StatusKey makes "/vendrik/active/a7"; a key
  // without a slash is its own id.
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

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  // The byte after '/' is '0', so "/vendrik/config/" ends at "/vendrik/config0". The prefix must
  // not be empty or end in 0xFF, which would wrap to 0.
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

platform::Result<std::unique_ptr<Client>> Connect(const std::string& endpoint) {
  std::string error;
  std::unique_ptr<Client> client = Client::Create(endpoint, &error);
  if (client == nullptr) return platform::Fail(platform::Format("connect failed, err:%s \n", error.c_str()));
  platform::Log("connect etcd succ");
  return client;
}

platform::Result<ActiveConfigs> ReadActiveConfigs(Client& client) {
  RangeResult configs = client.Range(configPath, PrefixRangeEnd(configPath), /*descend_by_key=*/true);
  if (!configs.error.empty()) return platform::Fail(platform::Format("get failed, err:%s \n", configs.error.c_str()));

  ActiveConfigs result;
  result.revision = configs.revision;
  for (KeyValue& config : configs.kvs) {
    RangeResult status = client.Range(StatusKey(config.key));
    // One failed flag read discards the whole result, so callers do not get a partial list.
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
  // The flags were collected in a pass of their own, so the order of kvs does not matter and pairs
  // can be moved out here.
  for (KeyValue& kv : kvs) {
    if (kv.key.starts_with(configPath) && active_flags.contains(StatusKey(kv.key))) configs.push_back(std::move(kv));
  }
  std::sort(configs.begin(), configs.end(), [](const KeyValue& a, const KeyValue& b) { return a.key > b.key; });
  return configs;
}

}  // namespace orvenna::etcd
