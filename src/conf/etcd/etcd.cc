#include "conf/etcd/etcd.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "conf/setting/setting.h"
#include "platform/fatal.h"
#include "platform/ini/ini.h"
#include "platform/log.h"

namespace orvenna::etcd {

std::unique_ptr<Client> cli;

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

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

void Init(const std::string& confPath) {
  platform::ini::Result loaded = platform::ini::Load(confPath);
  if (!loaded.file.has_value()) {
    platform::Log("load ini file error:  " + loaded.error);
    platform::Fatal("load settings failed: " + confPath + ": " + loaded.error);
  }
  std::string invalid;
  setting::APPConfig = setting::MapSettings(*loaded.file, &invalid);
  if (!invalid.empty()) platform::Fatal(invalid);
  cli = initConnect();
}

std::unique_ptr<Client> initConnect() {
  std::string error;
  std::unique_ptr<Client> client = Client::Create(setting::APPConfig.Etcd.Address, &error);
  if (client == nullptr) platform::Fatalf("connect failed, err:%s \n", error.c_str());
  platform::Log("connect etcd succ");
  return client;
}

std::vector<VendrikConfig> GetAllConfFromEtcd() {
  std::vector<VendrikConfig> result;
  for (KeyValue& config : GetActiveConfFromEtcd().configs) result.push_back(std::move(config.value));
  return result;
}

ActiveConfigs GetActiveConfFromEtcd() {
  if (cli == nullptr) platform::Fatal("etcd client is not connected");
  RangeResult configs = cli->Range(configPath, PrefixRangeEnd(configPath), /*descend_by_key=*/true);
  if (!configs.error.empty()) platform::Fatalf("get failed, err:%s \n", configs.error.c_str());

  ActiveConfigs result;
  result.revision = configs.revision;
  for (KeyValue& config : configs.kvs) {
    RangeResult status = cli->Range(StatusKey(config.key));
    if (!status.error.empty()) platform::Fatalf("Get Etcd config failed, err:%s \n", status.error.c_str());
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
