// The active agents' collector lists as etcd holds them: the key prefixes
// the agents write, and the reads of the active agents' lists through a
// client the caller owns. The functions hold no state: any thread may call
// them, each with a client of its own.
#ifndef ORVENNA_AGENTS_ACTIVE_CONFIGS_H_
#define ORVENNA_AGENTS_ACTIVE_CONFIGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "etcd/client.h"

namespace orvenna::agents {

// Key prefix of the agents' collector lists, and of their active flags.
inline constexpr std::string_view kConfigPrefix = "/vendrik/config/";
inline constexpr std::string_view kActivePrefix = "/vendrik/active/";
// The prefix of both: one read of it sees the lists and the flags together.
inline constexpr std::string_view kAgentsPrefix = "/vendrik/";

// One agent's collector list as stored in etcd, passed on undecoded.
using AgentConfig = std::string;

// The active agents' configurations with their configuration keys, and the
// revision of the first read (the prefix read).
struct ActiveConfigs {
  std::vector<etcd::KeyValue> configs;
  int64_t revision = 0;
};

// The collector lists of all active agents with their configuration keys,
// in descending order of the keys, read through `client`: one read of the
// lists' prefix, then one read of each agent's active flag. An agent is
// active when "/vendrik/active/<id>" holds exactly "1", its id being the
// text after the last "/" of its configuration key. Each read has its own
// 1 s deadline; logs "load config from:<key> " for each active agent. A read
// that fails fails the whole with "get failed, err:<why> \n" (the lists) or
// "Get Etcd config failed, err:<why> \n" (a flag).
// Every later read reflects the first read's revision or a later one, so
// what it returns can only differ from the store by changes after
// `revision`: a watch of kAgentsPrefix from `revision + 1` delivers every one
// of them. (The last read's revision would not do: a list written between
// the first and the last read is seen by neither the prefix read nor such a
// watch.)
base::Result<ActiveConfigs> ReadActiveConfigs(etcd::Client& client);

// The active agents' configurations among `kvs`, the pairs of one read of
// kAgentsPrefix, in descending key order: the pairing and the rule for "active"
// of ReadActiveConfigs, applied to one snapshot. Logs nothing.
std::vector<etcd::KeyValue> ActiveConfigsOf(std::vector<etcd::KeyValue> kvs);

}  // namespace orvenna::agents

#endif  // ORVENNA_AGENTS_ACTIVE_CONFIGS_H_
