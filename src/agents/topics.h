// The agents' collectors read from etcd and reduced to the set of Kafka topics
// the service consumes. The service's run reads them once, on the main
// thread, during start-up, through the client it owns; the results belong to
// the caller. ReduceAgents also serves the topic watch (topic_watch.h) on its
// own thread: it reads nothing and only logs.
#ifndef ORVENNA_AGENTS_TOPICS_H_
#define ORVENNA_AGENTS_TOPICS_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/active_configs.h"
#include "base/status.h"

namespace orvenna::agents {

// One log collector of an agent. Only Topic is used by the service.
struct Collector {
  std::string Style;
  std::string Path;
  std::string Topic;
};

// The decoded form of one AgentConfig: a JSON array of collector objects.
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

// One active agent as the topic set sees it: its configuration key and value,
// and the topics its collectors name (a collector without one is left out).
// An agent whose value gives no list names no topic.
struct AgentTopics {
  std::string key;
  agents::AgentConfig config;
  Topics topics;
};

// The start-up's read, kept for a topic watch to go on from: the topic set,
// each active agent's part in it (in descending key order), and the
// revision of the first read (agents::ReadActiveConfigs says why that one).
struct StartupTopics {
  Topics topics;
  std::vector<AgentTopics> agents;
  int64_t revision = 0;
};

// Reads every active agent's configuration through `client`
// (agents::ReadActiveConfigs, with its log lines and failures) and decodes each
// (see ReduceAgents). The topic set holds each topic the collectors name; a
// collector without a topic cannot be consumed: it is left out with a log
// line naming the agent configuration it came from.
base::Result<StartupTopics> ReadTopics(etcd::Client& client);

// The agents of `configs` (active agents' configuration keys and values, in
// the order to log them) decoded and reduced, with ReadTopics' log lines:
// for each, the decode error and "Init config:... ", then, for each, the
// collectors left out for want of a topic. Logs no "load config from" line.
std::vector<AgentTopics> ReduceAgents(std::vector<etcd::KeyValue> configs);

// The union of the agents' topics.
Topics TopicsOf(const std::vector<AgentTopics>& agents);

}  // namespace orvenna::agents

#endif  // ORVENNA_AGENTS_TOPICS_H_
