// Service: everything the running service holds, with one owner: the record
// queue, the Elasticsearch client, the consumers, the metrics with their
// listener, and the sender's and summary's threads. Run keeps its Service on
// its own frame and ends the process inside Run, so the Service is never
// destroyed while the process runs; a test destroys its own, which joins
// every thread. The main thread and the topic watch's thread call its
// methods; the listener's threads ask its state.
#ifndef ORVENNA_SERVICE_SERVICE_H_
#define ORVENNA_SERVICE_SERVICE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "base/context.h"
#include "base/heartbeat.h"
#include "base/status.h"
#include "consumer/consumers.h"
#include "elasticsearch/client.h"
#include "kafka/reader.h"
#include "metrics/server.h"
#include "sender/dead_letter.h"
#include "sender/record_queue.h"
#include "sender/sender.h"
#include "service/metrics_set.h"
#include "service/version.h"

namespace orvenna::service {

// The most records the queue to the sender holds, whatever bulk_size asks:
// while the node is down the queue stays full, and its memory must stay
// bounded as the sender's holdings are.
inline constexpr size_t kMostQueuedRecords = 10000;

struct ServiceOptions {
  std::string brokers;   // the Kafka brokers, as configured
  size_t bulk_size = 0;  // the capacity of `messages` (at most kMostQueuedRecords)
  bool dump = true;      // every record printed on standard output
  elasticsearch::ClientOptions es;
  sender::SenderOptions sender;
  // Where documents refused for good are kept (none when empty), one file
  // for every sender, and the size past which it is moved aside.
  std::string dead_letter;
  size_t dead_letter_max_bytes = size_t{100} << 20;
  sender::ItemOptions items;  // what each record's action line says
  kafka::ReaderOptions reader;
  // At least once: what every reader's client together may keep fetched,
  // in kilobytes and in messages.
  int fetch_budget_kbytes = 16384;
  int fetch_budget_messages = 20000;
  // How long the shutdown waits for the read loops to end.
  base::Clock::duration read_loops_grace = std::chrono::seconds(10);
  // Where /metrics, /health and /health/live are served (see
  // MetricsServer::Start); nowhere when empty.
  std::string metrics_address;
  // Seconds between summary lines in the service log; 0: none.
  int64_t summary_interval_s = 0;
  // With metrics served or summed up: how often each reader's client
  // reports its statistics (the consumer lag comes from them).
  int statistics_interval_ms = 5000;
  std::string version = kVersion;
};

class Service {
 public:
  explicit Service(const ServiceOptions& options);
  // Closes `messages`, ends the consumers and joins every thread.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on the metrics address, when there is one, and serves
  // /metrics, /health and /health/live from then on.
  // Called before the rest of the start-up, so that a bad or busy address
  // stops the start.
  base::Status ServeMetrics();
  // Opens the Elasticsearch client; when it fails, `why_not` gets a line
  // for each address or node that was of no use (Client::Open).
  base::Status OpenElasticsearch(std::vector<std::string>* why_not = nullptr);
  // Asks the node whether the ingest pipeline exists (the client open).
  elasticsearch::Client::PipelineCheck CheckPipeline(const std::string& name, std::string* why) {
    return es_->CheckPipeline(name, why);
  }
  // Starts the bulk sender and, with an interval, the summary line's
  // thread. The client must be open.
  void StartTasks();
  // At least once, the start-up's `topics` readers share one bound on the
  // messages their clients keep fetched (Consumers::ShareFetchBudget).
  void ShareFetchMemory(size_t topics) { consumers_.ShareFetchBudget(topics); }
  // Starts the start-up's consumers, one per topic (Consumers::Start),
  // after one log line when the descriptors they are expected to take come
  // within 20 % of the open files limit (OpenFilesWarning).
  void StartConsumers(const std::vector<std::string>& topics);
  // Starts the topic's consumer (Consumers::Start), for a topic the agents
  // added while running; logs the same line when the consumers' expected
  // descriptors, this one's included, come near the limit.
  void StartConsumer(const std::string& topic);
  // Stops the topic's consumer in order and forgets it (Consumers::Stop):
  // it hands on what it read and, at least once, closes once its records
  // are done, so that its offsets are committed; the call does not wait
  // for that.
  void StopConsumer(const std::string& topic, const std::string& why) { consumers_.Stop(topic, why); }
  // The topics whose consumers the shutdown would stop now: the running
  // ones and those a stop is still finishing (Consumers::Topics).
  std::vector<std::string> ConsumerTopics() const { return consumers_.Topics(); }
  // Tells the health check that the service is stopping; called before the
  // topic watch is stopped.
  void PrepareShutdown();
  // The orderly shutdown after `signo`: asks every consumer to stop, one at
  // a time, waits for them, lets the sender deliver what is left, sees the
  // record dumps out and logs " Success unstall <n> Transfer". Returns n.
  size_t Shutdown(int signo);

  sender::RecordQueue& messages() { return messages_; }
  const MetricsSet& metrics() const { return metrics_; }
  // The port /metrics is served on; 0 when nothing listens.
  uint16_t metrics_port() const { return server_ ? server_->port() : 0; }
  // What the metrics, the health check and the summary read. Any thread.
  ServiceState State() const;

 private:
  void LogLoopsStillRunning() const;
  // Logs OpenFilesWarning's line for `topics` consumers, if any.
  void WarnOfOpenFiles(size_t topics) const;
  // Logs the summary line every interval until `summary_stop_`.
  void SumUp();
  void StopSummary();

  ServiceOptions options_;
  MetricsSet metrics_;
  std::unique_ptr<sender::DeadLetter> dead_letter_;  // may be null
  sender::RecordQueue messages_;
  std::unique_ptr<elasticsearch::Client> es_;
  // es_ for the listener's threads, once open.
  std::atomic<const elasticsearch::Client*> open_es_{nullptr};
  // Ends the sender's requests when the service is destroyed; the shutdown
  // bounds the flush by the client's cut-off instead (CutOffAt).
  base::Context ctx_;
  base::Event shutting_down_;  // set when the shutdown begins
  consumer::Consumers consumers_;
  // Set by the sender's thread once it has flushed.
  base::Event sender_done_;
  // When the sender started; /health counts a stall of delivery from then
  // at the earliest.
  std::atomic<base::Clock::time_point> started_at_{};
  // The bulk sender: its loop's heartbeat (/health/live looks at it while
  // it runs), whether it runs, its thread.
  base::Heartbeat sender_beat_;
  std::atomic<bool> sender_running_{false};
  std::thread sender_;
  base::Event summary_stop_;
  std::thread summary_;
  // Last, so that it is destroyed first: its threads read the rest.
  std::unique_ptr<metrics::MetricsServer> server_;
};

}  // namespace orvenna::service

#endif  // ORVENNA_SERVICE_SERVICE_H_
