// Consumer: one Kafka topic's consumer: its reader, its formatter, its record
// path, the signals that stop it and the thread of its read loop. Consumers
// (consumers.h) owns every Consumer; the loop's thread alone reads from the
// reader and closes it, while any thread may ask the consumer to stop or
// look at its state.
#ifndef ORVENNA_CONSUMER_CONSUMER_H_
#define ORVENNA_CONSUMER_CONSUMER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "consumer/record_path.h"
#include "kafka/reader.h"
#include "metrics/metrics.h"
#include "record/formatters.h"

namespace orvenna::consumer {

// How long a read waits before the loop looks at its stop signal again, so
// that a stop ends a loop whose topic is idle at once.
inline constexpr std::chrono::milliseconds kStopCheckPeriod{100};

// Where a consumer's records go; the queue and the dump output outlive it.
struct ConsumerOutput {
  RecordQueue* queue = nullptr;
  // What each record's action line says; outlives the consumer. None: the
  // defaults.
  const sender::ItemOptions* items = nullptr;
  DumpOutput* dump = nullptr;  // none: no dumps
  PathCounters counters;
  // Records lost before the path: no memory to format the message. May be
  // null.
  std::shared_ptr<metrics::Counter> out_of_memory;
};

class Consumer {
 public:
  // Takes the topic's reader; starts nothing.
  Consumer(std::unique_ptr<kafka::Reader> reader, record::Formatter format, ConsumerOutput output);
  // Stops the loop if it runs (released, reads ended) and joins its thread.
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Starts the read loop's thread; `run` ends every read when cancelled and
  // must outlive the loop. Called once.
  void Start(const base::Context& run);

  // The loop reads no more: a waiting read ends at once, a message read
  // already is still handed on. Any thread, any number of times.
  void RequestStop() { stop_.request_stop(); }
  // A loop that has stopped reading keeps its reader open, in its group,
  // until the records it handed on are done (at least once), so that
  // closing commits them; once released it closes all the same.
  void Release() { released_.Set(); }

  bool Ended() const { return ended_.IsSet(); }
  // False if the loop has not got there by `deadline`.
  bool WaitStoppedReading(base::Clock::time_point deadline) const;
  bool WaitEnded(base::Clock::time_point deadline) const;

  // Why the loop ended, when a read failed ("Read of topic %s failed"
  // logs the same); empty while it runs and after a stop.
  std::string Failure() const EXCLUDES(failure_mu_);

  const kafka::Reader& reader() const { return *reader_; }
  // When the loop last showed that it runs (steady clock); it does at least
  // every stop-check period while it reads, waits or holds records.
  base::Clock::time_point LastBeat() const;

 private:
  void Loop(const base::Context& run);
  void ReadAll(const base::Context& run, const kafka::StopCheck& stop);
  // Until released, while the reader holds records not done yet (none
  // before handing on).
  void AwaitHeldRecords();
  // Logs a read's failure and keeps it for Failure().
  void ReadFailed(const std::string& error) EXCLUDES(failure_mu_);
  // Formats a message and adds its record to the path.
  void AddToPath(std::string_view value, const record::Origin& origin);
  void Beat();

  // Constant after construction.
  const std::unique_ptr<kafka::Reader> reader_;
  const record::Formatter format_;
  const std::shared_ptr<metrics::Counter> out_of_memory_;
  // The records' source: their topic and, when its reader holds them, told
  // when each is done.
  const std::shared_ptr<record::RecordSource> source_;
  RecordPath path_;       // the loop's thread alone
  record::Record record_;  // the loop's thread alone: each message's record in turn

  std::stop_source stop_;
  base::Event released_;
  base::Event stopped_reading_;
  base::Event ended_;
  std::atomic<int64_t> beat_ns_;
  mutable base::Mutex failure_mu_;
  std::string failure_ GUARDED_BY(failure_mu_);
  std::jthread thread_;  // set by Start; last, so that it is joined before the rest goes
};

}  // namespace orvenna::consumer

#endif  // ORVENNA_CONSUMER_CONSUMER_H_
