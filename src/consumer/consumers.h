// Consumers: the one owner of the service's consumers, one per topic, each
// with its reader, record path, stop signal and thread (consumer.h). The
// service's main thread and the topic watch's thread start and stop them;
// any thread may ask their states (the health check, the metrics). It owns
// the dump output the consumers share; the record queue outlives it.
//
// Design of src/consumer: Consumers holds every Consumer by shared pointer
// under one mutex; a stopped one moves to a list of those finishing and is
// joined once it has ended. Each Consumer owns its reader and its read
// loop's jthread: the loop alone reads, formats into its RecordPath and
// hands batches to the record queue, waiting there while it is full (only
// room or the queue's close ends that wait). Its dumps go to the one
// DumpOutput, whose writer thread alone writes standard output. The
// shutdown, on the main thread, asks each to stop, waits on their events
// (stopped reading, ended) with a bound, and at least once releases them
// once the sender is done, so that closing commits what was delivered.
#ifndef ORVENNA_CONSUMER_CONSUMERS_H_
#define ORVENNA_CONSUMER_CONSUMERS_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "consumer/consumer.h"
#include "consumer/record_path.h"
#include "kafka/reader.h"
#include "metrics/metrics.h"

namespace orvenna::consumer {

// What the health check, the metrics and the summary read of one topic that
// should be consumed.
struct ConsumerState {
  std::string topic;
  bool running = false;      // its read loop runs
  bool unreachable = false;  // in a streak of failures to reach Kafka
  std::vector<kafka::PartitionLag> lag;
  // When its loop last showed that it runs; the epoch when it never ran.
  base::Clock::time_point last_beat;
  // Why its loop ended, when a read failed; empty otherwise.
  std::string failure = {};
  // In a streak of failures to reach Kafka, a failure of TLS or of the
  // login in plain words; empty when none.
  std::string unreachable_cause = {};
  // The partitions its group gives it now (0 when it does not run).
  int assigned_partitions = 0;
};

// The families the consumers count in; each consumer takes its topic's
// children. Any may be null (nothing is counted there).
struct ConsumerMetrics {
  metrics::Family<metrics::Counter>* handed = nullptr;  // {topic}
  std::shared_ptr<metrics::Counter> queue_closed;
  std::shared_ptr<metrics::Counter> out_of_memory;
  // Record dumps dropped because standard output took nothing (or memory
  // ran out to hold them).
  std::shared_ptr<metrics::Counter> dumps_dropped;
};

struct ConsumersOptions {
  std::string brokers;  // the broker list, as configured
  kafka::ReaderOptions reader;
  // At least once: what the start-up's readers' clients together may keep
  // fetched, in kilobytes and in messages (see ShareFetchBudget).
  int fetch_budget_kbytes = 16384;
  int fetch_budget_messages = 20000;
  sender::ItemOptions items;  // what each record's action line says
  bool dump = true;           // every record printed on standard output
  ConsumerMetrics metrics;
};

// The least part of the budgets a reader gets: room for a few fetches'
// worth, so that its client has something to hand over while it fetches.
inline constexpr int kLeastFetchKbytes = 4096;
inline constexpr int kLeastFetchMessages = 5000;

// Each reader's part of `budget` when `topics` readers share it, `least` at
// least.
int FetchShare(int budget, int least, size_t topics);

class Consumers {
 public:
  Consumers(ConsumersOptions options, RecordQueue& queue);
  // Ends every consumer: released, reads ended, threads joined.
  ~Consumers();
  Consumers(const Consumers&) = delete;
  Consumers& operator=(const Consumers&) = delete;

  // At least once, the start-up's `topics` readers share the fetch budgets,
  // each getting its part; a topic started later gets the least parts
  // (kLeastFetchKbytes, kLeastFetchMessages), so that what all clients keep
  // fetched stays within the budgets plus that much per topic added while
  // running. Called before the start-up's starts.
  void ShareFetchBudget(size_t topics) EXCLUDES(mu_);

  // Starts the topic's consumer: runs the group check, makes the reader,
  // logs "Check Customer group of [<group>] success!" and starts the loop,
  // which logs "Start Customer Group[<group>] success!". A topic whose
  // reader cannot be made is logged and stays one that should be consumed
  // (the health check says it does not run). A topic that has a consumer
  // keeps it.
  void Start(const std::string& topic) EXCLUDES(mu_);

  // Stops the topic's consumer in order, because of `why` (logged with the
  // topic), and forgets it: it reads no more, hands on what it read, and
  // closes once its records are done. Returns at once, without waiting for
  // any of that: its thread finishes on its own and is joined later (by a
  // later Start or Stop, or the destructor), so that records held while the
  // node is down hold up no later change.
  void Stop(const std::string& topic, const std::string& why) EXCLUDES(mu_);

  // Every topic that should be consumed, in name order.
  std::vector<ConsumerState> States() const EXCLUDES(mu_);
  // A client setting of the topic's reader, as its client has it (for tests
  // and diagnostics); empty when the topic has no reader.
  std::string ReaderSettingForTesting(const std::string& topic, const std::string& name) const EXCLUDES(mu_);

  // The shutdown's steps. Topics: every topic with a consumer whose loop
  // has not ended (also one that Stop is finishing), in name order.
  std::vector<std::string> Topics() const EXCLUDES(mu_);
  // Asks the topic's consumer to stop reading; " Customer <topic> unstall
  // Failed " when it has none.
  void RequestStop(const std::string& topic) EXCLUDES(mu_);
  // Wait until every consumer has stopped reading, or has ended; false if
  // some have not within `timeout`.
  bool WaitStoppedReading(base::Clock::duration timeout) const EXCLUDES(mu_);
  bool WaitEnded(base::Clock::duration timeout) const EXCLUDES(mu_);
  // Lets every consumer close with records still held.
  void ReleaseAll() EXCLUDES(mu_);
  // Waits until the dumps queued so far are on standard output, it has
  // taken nothing for a second, or `deadline` (DumpOutput::Flush). True
  // when they are, or when dumps are off.
  bool FlushDumps(base::Clock::time_point deadline) const;

 private:
  // Joins the consumers Stop let finish on their own, once they have.
  void JoinFinished() REQUIRES(mu_);
  // Every consumer whose thread may still run. Shared, so that a wait needs
  // no lock while Stop may forget one.
  std::vector<std::shared_ptr<Consumer>> All() const EXCLUDES(mu_);

  const ConsumersOptions options_;
  RecordQueue& queue_;
  // Standard output, when dumps are on. Before the consumers, whose paths
  // write to it: it goes after them.
  const std::unique_ptr<DumpOutput> dump_;
  // Ends every read, in the destructor only: the service stops its
  // consumers in order instead.
  base::Context run_;

  mutable base::Mutex mu_;
  // The topics that should be consumed; null where the reader could not be
  // made.
  std::map<std::string, std::shared_ptr<Consumer>> consumers_ GUARDED_BY(mu_);
  // Consumers Stop took out, finishing on their own.
  std::vector<std::pair<std::string, std::shared_ptr<Consumer>>> stopping_ GUARDED_BY(mu_);
  // Start-up's starts still to come, which share the fetch budget; later
  // starts get the least share.
  size_t startup_starts_ GUARDED_BY(mu_) = 0;
  size_t startup_topics_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvenna::consumer

#endif  // ORVENNA_CONSUMER_CONSUMERS_H_
