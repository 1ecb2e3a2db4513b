// The agents' collectors read from etcd and reduced to the set of Kafka topics
// the service consumes. Runs once, on the main thread, during start-up, after
// etcd::Init has connected the client; the results belong to the caller.
#ifndef ORVENNA_TRANSFER_COLLECTOR_COLLECTOR_H_
#define ORVENNA_TRANSFER_COLLECTOR_COLLECTOR_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "conf/etcd/etcd.h"

namespace orvenna::collector {

// One log collector of an agent. Only Topic is used by the service.
struct Collector {
  std::string Style;
  std::string Path;
  std::string Topic;
};

// The decoded form of one VendrikConfig: a JSON array of collector objects.
// `list` is empty (no list at all) for malformed JSON, a top level that is not
// an array, or null. `error` holds the first fault found: a syntax error, or
// an element that is not an object or a field that is not a string, which
// leave that element or field empty while the rest decodes. Keys match
// "style", "path" and "topic" without regard to case; other keys are ignored.
struct Decoded {
  std::optional<std::vector<Collector>> list;
  std::string error;
};
Decoded DecodeVendrikConfig(std::string_view config);

// The distinct topics to consume, in no particular order.
using Topics = std::set<std::string>;

// One active agent's configuration with the collectors decoded from it.
struct AgentCollectors {
  etcd::VendrikConfig config;
  std::vector<Collector> collectors;
};

// Reads every active agent's configuration through etcd::GetAllConfFromEtcd
// and decodes each, logging "json decode config(...) err :  err: ..." for a
// fault and "Init config:... " for every configuration that gave a list.
std::vector<AgentCollectors> loadAgentCollectors();

// The collectors of all active agents, in order.
std::vector<Collector> loadCollectors();

// The set of topics of all active agents' collectors. A collector without a
// topic cannot be consumed: it is left out with a log line naming the agent
// configuration it came from.
Topics ChooseTopic();

}  // namespace orvenna::collector

#endif  // ORVENNA_TRANSFER_COLLECTOR_COLLECTOR_H_
