/*
 * Fetches the agents' configurations from etcd and boils them down: loadAgentCollectors decodes
 * each one, and the other two functions build on it, one flattening the collectors into a list and
 * one keeping their distinct topics. Each call fetches the configurations again.
 */
#include "transfer/collector/collector.h"

#include <utility>

#include "platform/log.h"

namespace orvenna::collector {

std::vector<AgentCollectors> loadAgentCollectors() {
  std::vector<AgentCollectors> agents;
  for (etcd::VendrikConfig& config : etcd::GetAllConfFromEtcd()) {
    Decoded decoded = DecodeVendrikConfig(config);
    if (!decoded.error.empty()) {
      platform::Log("json decode config(" + config + ") err :  err: " + decoded.error);
    }
    // The error and the list are independent: a faulty element is logged while the rest is kept,
    // and an empty array still counts as a list.
    if (!decoded.list.has_value()) continue;
    platform::Log("Init config:" + config + " ");
    agents.push_back({std::move(config), std::move(*decoded.list)});
  }
  return agents;
}

std::vector<Collector> loadCollectors() {
  std::vector<Collector> collectors;
  for (AgentCollectors& agent : loadAgentCollectors()) {
    for (Collector& collector : agent.collectors) collectors.push_back(std::move(collector));
  }
  return collectors;
}

Topics ChooseTopic() {
  Topics topics;
  for (const AgentCollectors& agent : loadAgentCollectors()) {
    for (const Collector& collector : agent.collectors) {
      if (collector.Topic.empty()) {
        platform::Log("collector without topic left out, config:" + agent.config + " ");
        continue;
      }
      topics.insert(collector.Topic);
    }
  }
  return topics;
}

}  // namespace orvenna::collector
