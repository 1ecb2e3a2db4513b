// The etcd side of the configuration: Init loads the settings file into
// setting::APPConfig and connects the process-wide client `cli`;
// GetAllConfFromEtcd reads the collector lists of all active agents.
// Init and the reads through `cli` run on the main thread during start-up;
// `cli` owns the client that Init sets, for the life of the process.
// ActiveConfigsOf and PrefixRangeEnd hold no state: any thread may call them.
#ifndef ORVENNA_CONF_ETCD_ETCD_H_
#define ORVENNA_CONF_ETCD_ETCD_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvenna::etcd {

// Key prefix of the agents' collector lists, and of their active flags.
inline constexpr std::string_view configPath = "/vendrik/config/";
inline constexpr std::string_view statusPath = "/vendrik/active/";
// The prefix of both: one read of it sees the lists and the flags together.
inline constexpr std::string_view vendrikPath = "/vendrik/";

// One agent's collector list as stored in etcd, passed on undecoded.
using VendrikConfig = std::string;

struct KeyValue {
  std::string key;
  std::string value;
};

// The pairs of one Range call, or its error text ("context deadline
// exceeded" when the deadline passed); `error` is empty on success.
// `revision` is the store's revision the answer reflects (its header's): a
// watch from `revision + 1` sees every change made after the read.
struct RangeResult {
  std::vector<KeyValue> kvs;
  std::string error;
  int64_t revision = 0;
};

// A client of etcd's v3 KV API over one endpoint: host:port, or a URL with
// the scheme http, https (TLS with the system's trust), unix or unixs (a
// Unix-domain socket path, the latter with TLS). Creating it does not wait
// for the cluster; a connection attempt is bounded by 5 s. Safe to use from
// one thread at a time; a Watcher (watch.h) shares its connection from a
// thread of its own.
class Client {
 public:
  // nullptr and `*error` set when the endpoint cannot make a client.
  static std::unique_ptr<Client> Create(const std::string& endpoint, std::string* error);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Keys from `key` up to `range_end` (exclusive; empty for `key` alone),
  // sorted by key in descending order when asked, under a deadline of
  // `timeout` from now. Every other request field keeps etcd's default.
  RangeResult Range(std::string_view key, std::string_view range_end = {}, bool descend_by_key = false,
                    std::chrono::milliseconds timeout = std::chrono::seconds(1));

  // While etcd is away the connection waits ever longer between its own
  // attempts (up to minutes), and a read waits for the next one. A caller
  // that paces its own retries calls this before each, so that the read
  // tries to connect at once.
  void ResetConnectionBackoff();

 private:
  // A watcher shares the client's connection (conf/etcd/watch.h).
  friend class Watcher;
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide client; empty until Init has run.
extern std::unique_ptr<Client> cli;

// Loads the settings file at `confPath` into setting::APPConfig, then sets
// `cli` from initConnect. A file that cannot be loaded or parsed logs
// "load ini file error:  <error>" and ends the process with a fatal stop, as
// nothing of the service can run without its settings; so does a value
// that its key cannot take ("invalid setting [section] key = ..."). Called once by the
// service run before anything else starts (tests may call it again; the
// earlier client is then released).
void Init(const std::string& confPath);

// A client for APPConfig.Etcd.Address. Logs "connect etcd succ"; a client
// that cannot be made ends the process with "connect failed, err:...".
std::unique_ptr<Client> initConnect();

// The collector lists of all active agents, in descending order of their
// configuration keys. An agent is active when "/vendrik/active/<id>" holds
// exactly "1", its id being the text after the last "/" of its configuration
// key. Each read has its own 1 s deadline; a failed read ends the process.
std::vector<VendrikConfig> GetAllConfFromEtcd();

// The active agents' configurations with their configuration keys, and the
// revision of the first read (the prefix read).
struct ActiveConfigs {
  std::vector<KeyValue> configs;
  int64_t revision = 0;
};

// GetAllConfFromEtcd, keeping the keys and the first read's revision: the
// same reads, log lines and fatal stops. Every later read of the same call
// reflects that revision or a later one, so what it returns can only differ
// from the store by changes after `revision`: a watch of vendrikPath from
// `revision + 1` delivers every one of them. (The last read's revision would
// not do: a list written between the first and the last read is seen by
// neither the prefix read nor such a watch.)
ActiveConfigs GetActiveConfFromEtcd();

// The active agents' configurations among `kvs`, the pairs of one read of
// vendrikPath, in descending key order: the pairing and the rule for "active"
// of GetAllConfFromEtcd, applied to one snapshot. Logs nothing.
std::vector<KeyValue> ActiveConfigsOf(std::vector<KeyValue> kvs);

// `prefix` with its last byte increased by one: the range end that selects
// every key beginning with `prefix`.
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace orvenna::etcd

#endif  // ORVENNA_CONF_ETCD_ETCD_H_
