/*
 * Agent configurations are decoded, cut down to the topics they name and merged into one set.
 * ReadTopics drives the start-up path: what it read goes through ReduceAgents, which decodes the
 * whole batch before reducing any of it, and TopicsOf then unites the sets of the single agents.
 * Keys and values are moved along this path, and no state stays behind between calls.
 */
#include "agents/topics.h"

#include <utility>

#include "base/log.h"

namespace orvenna::agents {
namespace {

// One active agent's configuration and what decoding it gave.
struct DecodedAgent {
  etcd::KeyValue config;
  std::optional<std::vector<Collector>> list;
};

// Decodes each configuration in order, logging a fault and, for every value
// that gave a list, "Init config:... ".
std::vector<DecodedAgent> decodeAgents(std::vector<etcd::KeyValue> configs) {
  std::vector<DecodedAgent> agents;
  agents.reserve(configs.size());
  for (etcd::KeyValue& config : configs) {
    Decoded decoded = DecodeVendrikConfig(config.value);
    if (!decoded.error.empty()) {
      base::Log("json decode config(" + config.value + ") err :  err: " + decoded.error);
    }
    if (decoded.list.has_value()) base::Log("Init config:" + config.value + " ");
    // Moving comes last, since the log lines above still read config.value. A configuration
    // without a list is kept too, so the result matches the input in number and order.
    agents.push_back({std::move(config), std::move(decoded.list)});
  }
  return agents;
}

// The agent's topics; a collector without one is logged and left out.
Topics topicsOfAgent(const DecodedAgent& agent) {
  Topics topics;
  if (!agent.list.has_value()) return topics;
  for (const Collector& collector : *agent.list) {
    if (collector.Topic.empty()) {
      base::Log("collector without topic left out, config:" + agent.config.value + " ");
      continue;
    }
    // The set absorbs repeats: collectors naming a, b and a give two topics.
    topics.insert(collector.Topic);
  }
  return topics;
}

}  // namespace

std::vector<AgentTopics> ReduceAgents(std::vector<etcd::KeyValue> configs) {
  std::vector<DecodedAgent> decoded = decodeAgents(std::move(configs));
  std::vector<AgentTopics> agents;
  agents.reserve(decoded.size());
  for (DecodedAgent& agent : decoded) {
    // Has to come before the moves below, because topicsOfAgent may log agent.config.value.
    Topics topics = topicsOfAgent(agent);
    agents.push_back({std::move(agent.config.key), std::move(agent.config.value), std::move(topics)});
  }
  return agents;
}

Topics TopicsOf(const std::vector<AgentTopics>& agents) {
  Topics topics;
  for (const AgentTopics& agent : agents) topics.insert(agent.topics.begin(), agent.topics.end());
  return topics;
}

base::Result<StartupTopics> ReadTopics(etcd::Client& client) {
  base::Result<agents::ActiveConfigs> read = agents::ReadActiveConfigs(client);
  if (!read.ok()) return read.failure();
  StartupTopics startup;
  startup.revision = read->revision;
  startup.agents = ReduceAgents(std::move(read->configs));
  startup.topics = TopicsOf(startup.agents);
  return startup;
}

}  // namespace orvenna::agents
