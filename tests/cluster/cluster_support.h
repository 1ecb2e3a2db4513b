// What the cluster runs share: a look at the consumer groups from outside
// (KafkaWatch: members, their partitions and the coordinator, the
// committed and the end offsets, the leaders, through librdkafka's classic
// calls),
// a Sampler that takes that look, each instance's memory and held records
// and the node's count every half second on a thread of its own, and the
// readings of a run from the samples (stalls, failover times, peaks).
// The Sampler owns its thread and joins it when stopped or destroyed; its
// list of instances may be changed from the test's thread while it runs.
// A KafkaWatch is used by one thread at a time.
#ifndef ORVENNA_TESTS_CLUSTER_CLUSTER_SUPPORT_H_
#define ORVENNA_TESTS_CLUSTER_CLUSTER_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace orvenna::test::cluster {

using Clock = std::chrono::steady_clock;

// A consumer group as its coordinator describes it.
struct GroupView {
  bool known = false;  // false: no answer (the coordinator moved, or is away)
  std::string state;   // "Stable", "PreparingRebalance", "CompletingRebalance", "Empty", ...
  int coordinator = -1;  // the broker's node id
  // Member id -> the partitions of the group's topic assigned to it.
  std::map<std::string, std::set<int>> members;
  // Member id -> the address its connection to the coordinator came from
  // ("/10.213.1.2"), which tells instances of one host apart by network.
  std::map<std::string, std::string> hosts;

  // Stable, with `n` members, each of `partitions` partitions assigned to
  // exactly one, every member with at least one.
  bool SettledWith(size_t n, int partitions) const;
};

struct KafkaHandleDeleter {
  void operator()(rd_kafka_t* k) const { rd_kafka_destroy(k); }
};
using KafkaHandle = std::unique_ptr<rd_kafka_t, KafkaHandleDeleter>;

// One librdkafka client (a producer that never produces) for the groups,
// the end offsets and the metadata of the brokers in `bootstrap`, and one
// consumer per group that never subscribes for its committed offsets.
// Every request is bounded by `limit`.
class KafkaWatch {
 public:
  static std::unique_ptr<KafkaWatch> Open(const std::string& bootstrap, std::chrono::milliseconds limit,
                                          std::string* error);

  // The members' partitions are those of `topic`.
  GroupView Describe(const std::string& group, const std::string& topic);
  // The group's committed offset of each partition of `topic` (those it
  // has none for are left out); empty on failure.
  std::map<int, int64_t> Committed(const std::string& group, const std::string& topic, int partitions);
  // The high watermark of each partition (a partition whose leader does not
  // answer is left out).
  std::map<int, int64_t> Ends(const std::string& topic, int partitions);
  // Partition -> its leader's node id; empty on failure.
  std::map<int, int> Leaders(const std::string& topic);
  // Partition -> the node ids in its ISR; empty on failure.
  std::map<int, std::set<int>> InSync(const std::string& topic);

 private:
  KafkaWatch(KafkaHandle client, std::string bootstrap, std::chrono::milliseconds limit)
      : client_(std::move(client)), bootstrap_(std::move(bootstrap)), limit_(limit) {}
  // Calls `fn` with each partition of `topic` in a metadata answer; not at
  // all when none came.
  void ForEachPartition(const std::string& topic, const std::function<void(const rd_kafka_metadata_partition_t&)>& fn);

  KafkaHandle client_;
  const std::string bootstrap_;
  const std::chrono::milliseconds limit_;
  std::map<std::string, KafkaHandle> readers_;  // by group: for Committed
};

// One topic of a run: its name, partitions and group.
struct Topic {
  std::string name;
  int partitions = 0;
  std::string group() const { return name + "_group"; }
};

// What one look showed of a topic.
struct TopicSample {
  GroupView group;
  std::map<int, int64_t> committed;
  std::map<int, int64_t> ends;
};

// What one look showed of an instance; absent when it did not answer.
struct InstanceSample {
  long rss_kib = 0;
  long hwm_kib = 0;  // VmHWM: the peak so far
  std::optional<int64_t> held_records;  // orvenna_sender_held_records
  std::optional<double> delivered;       // orvenna_records_delivered_total
  std::optional<double> read;            // orvenna_kafka_records_read_total, every topic
  std::optional<bool> healthy;           // orvenna_healthy: /health answers 200
  // orvenna_es_bulk_request_duration_seconds: its sum and count.
  std::optional<double> bulk_seconds;
  std::optional<double> bulk_requests;
};

struct Sample {
  Clock::time_point at;
  std::map<std::string, TopicSample> topics;  // by name
  std::map<int, InstanceSample> instances;    // by the run's instance number
  int64_t documents = -1;                     // the index's count (no refresh); -1 unknown
};

// Peak resident memory (VmHWM) and resident memory now of `pid`, in KiB;
// {0, 0} when it is gone.
std::pair<long, long> MemoryOf(pid_t pid);

// Takes a Sample every `period` (or as soon as the last one is done, when
// it took longer) until stopped.
class Sampler {
 public:
  Sampler(std::unique_ptr<KafkaWatch> watch, std::vector<Topic> topics, std::string node_url, std::string index,
          std::chrono::milliseconds period);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Looks at instance `number` (its PID and metrics port, on `metrics_host`)
  // from the next sample on, until Forget.
  void Watch(int number, pid_t pid, int metrics_port, const std::string& metrics_host = "127.0.0.1")
      EXCLUDES(mu_);
  void Forget(int number) EXCLUDES(mu_);

  // Every sample so far, and the last one (nullopt before the first).
  std::vector<Sample> Samples() const EXCLUDES(mu_);
  std::optional<Sample> Last() const EXCLUDES(mu_);
  // Waits, at most `limit`, for a sample taken after now that satisfies
  // `done`; that sample, or nullopt.
  std::optional<Sample> WaitFor(const std::function<bool(const Sample&)>& done, std::chrono::milliseconds limit)
      EXCLUDES(mu_);

  void Stop();

 private:
  struct Target {
    pid_t pid;
    int port;
    std::string host;
  };
  void Loop(std::stop_token stop);
  Sample Take();

  const std::unique_ptr<KafkaWatch> watch_;  // used by the thread only
  const std::vector<Topic> topics_;
  const std::string node_url_;
  const std::string index_;
  const std::chrono::milliseconds period_;

  mutable base::Mutex mu_;
  base::CondVar taken_;
  std::map<int, Target> targets_ GUARDED_BY(mu_);
  std::vector<Sample> samples_ GUARDED_BY(mu_);

  std::jthread thread_;
};

// Produces the lines "<prefix>-<chunk> <n>" into a topic at `rate` a second,
// in chunks of `chunk` seconds, one run of the Kafka tool (`tool`: its path
// and leading arguments) each, idempotent with acks=all, one chunk after
// the other until stopped or `max_chunks` ran. The Stream owns its thread
// and each tool it runs (stopped by PID when a chunk outlives its bound).
class Stream {
 public:
  Stream(std::vector<std::string> tool, std::string topic, std::string prefix, int rate, int chunk_seconds,
         int max_chunks);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Lets the chunk that runs end, and no other start.
  void Stop();
  // Lines of the chunks that ended with every line acknowledged.
  int64_t produced() const EXCLUDES(mu_);
  // What the chunks that failed printed; empty when none did.
  std::string failures() const EXCLUDES(mu_);
  // Whether chunks failed, each only by deliveries that may have been
  // stored (OnlyUnsureDeliveries): then the topic's end offsets tell what
  // was produced.
  bool only_unsure_deliveries() const EXCLUDES(mu_);

 private:
  void Loop(std::stop_token stop);

  const std::vector<std::string> tool_;
  const std::string topic_;
  const std::string prefix_;
  const int rate_;
  const int chunk_seconds_;
  const int max_chunks_;

  mutable base::Mutex mu_;
  int64_t produced_ GUARDED_BY(mu_) = 0;
  std::string failures_ GUARDED_BY(mu_);
  bool unsure_ GUARDED_BY(mu_) = true;

  std::jthread thread_;
};

// Whether a failed run of the Kafka tool's producer failed only by
// deliveries the broker may still have stored.
bool OnlyUnsureDeliveries(const std::string& output);

// --- readings of a run ------------------------------------------------------

// How many times documents of `index` were written again over themselves:
// the sum of (_version - 1) over them (a scroll through the index); -1
// when the node did not answer.
int64_t StoredAgain(const std::string& node_url, const std::string& index);

// A consumer group's generations as its coordinator logged them (Kafka's
// "Stabilized group <group> generation <n> with <m> members." lines), over
// the logs of every broker: the latest generation (0 when none is logged)
// and how many rebalances began ("Preparing to rebalance group <group> ").
struct Generations {
  int latest = 0;
  int rebalances = 0;
};
Generations GenerationsOf(const std::vector<std::string>& broker_logs, const std::string& group);

// Something the test did, at a time.
struct Event {
  Clock::time_point at;
  std::string what;
};

// The longest time a partition of a topic with messages waiting saw its
// group's committed offset stand still.
struct Stall {
  double seconds = 0;
  std::string topic;
  int partition = -1;
  Clock::time_point from, to;
};
Stall LongestCommitStall(const std::vector<Sample>& samples, const std::vector<Topic>& topics);
// The longest time the index got no new document while it held fewer than
// `produced(sample)` documents.
Stall LongestStoreStall(const std::vector<Sample>& samples, const std::function<int64_t(const Sample&)>& produced);
// The longest commit stall of the partitions in `partitions` (topic ->
// partitions) that began at `after` or later.
Stall LongestCommitStallOf(const std::vector<Sample>& samples, const std::vector<Topic>& topics,
                           const std::map<std::string, std::set<int>>& partitions, Clock::time_point after);

// The events of `events` that fall in a stall's window (with `slack` before
// its start), as "what (+s.s s)" from the window's start; "none" without.
std::string CauseOf(const Stall& stall, const std::vector<Event>& events, std::chrono::milliseconds slack);

// The first sample at or after `from` that satisfies `done`; nullopt without.
std::optional<Sample> FirstAfter(const std::vector<Sample>& samples, Clock::time_point from,
                                 const std::function<bool(const Sample&)>& done);

double Seconds(Clock::duration d);

// The instances a run started, killed (SIGKILL, by PID) when the test
// process itself dies of a signal (a crash, a failed assertion in a
// library), when no destructor runs. At most 32 at a time.
void KillOnCrash(pid_t pid);
void SpareOnCrash(pid_t pid);

}  // namespace orvenna::test::cluster

#endif  // ORVENNA_TESTS_CLUSTER_CLUSTER_SUPPORT_H_
