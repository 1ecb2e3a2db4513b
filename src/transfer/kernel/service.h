// Service: everything the running service holds, with one owner: the record
// queue, the Elasticsearch client, the run context, the manager's queues,
// the metrics with their listener, and the sender's, manager's and summary's
// threads. Run keeps its Service on its own frame and ends the process inside
// Run, so the Service is never destroyed while the process runs; a test
// destroys its own, which joins every thread. The main thread alone calls its
// methods; the listener's thread asks its state.
#ifndef ORVENNA_TRANSFER_KERNEL_SERVICE_H_
#define ORVENNA_TRANSFER_KERNEL_SERVICE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/chan.h"
#include "platform/es/es_client.h"
#include "platform/metrics/server.h"
#include "platform/mutex.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "queue/kafka/reader.h"
#include "transfer/format/format.h"
#include "transfer/kernel/manager.h"
#include "transfer/kernel/matedate_sender.h"
#include "transfer/kernel/messages.h"
#include "transfer/kernel/metrics_set.h"
#include "transfer/kernel/version.h"

namespace orvenna::kernel {

// At least once: the least part of the fetch budget a reader gets. Less
// would leave it waiting on its client: librdkafka pauses a second after a
// fetch that leaves more than this waiting.
inline constexpr int kLeastFetchShareKbytes = 4096;

// At least once: the part of `budget_kbytes` each of `topics` readers may
// keep fetched, kLeastFetchShareKbytes at least.
int FetchShareKbytes(int budget_kbytes, size_t topics);

struct ServiceOptions {
  size_t bulk_size = 0;  // the capacity of `messages`
  bool dump = true;      // every record printed on standard output
  platform::es::ClientOptions es;
  SenderOptions sender;
  kafka::ReaderOptions reader;
  // At least once: what the clients of the start-up topics' readers
  // together may keep fetched (see ShareFetchMemory).
  int fetch_budget_kbytes = 16384;
  // How long the shutdown waits for the read loops to end.
  platform::Clock::duration read_loops_grace = std::chrono::seconds(10);
  // Where /metrics and /health are served (see MetricsServer::Start);
  // nowhere when empty.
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
  // Ends the run context, closes `messages` and joins every thread.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on the metrics address, when there is one, and serves
  // /metrics and /health from then on; the failure's text, or empty.
  // Called before the rest of the start-up, so that a bad or busy address
  // stops the start.
  std::string ServeMetrics();
  // Opens the Elasticsearch client; the failure's text, or empty.
  std::string OpenElasticsearch();
  // Starts the bulk sender, the manager and, with an interval, the summary
  // line's thread. The client must be open.
  void StartTasks();
  // At least once, the readers share one bound on the messages their
  // clients keep fetched: each of the next `topics` readers started (the
  // start-up topics) gets its part of the budget; every reader started
  // after them (a topic added while running) gets the least part, so that
  // the whole grows by that part per topic added.
  void ShareFetchMemory(size_t topics);
  // Builds the topic's consumer (reader, formatter, chain) and hands it to
  // the manager on Start. A topic whose reader cannot be made is logged and
  // left out.
  void StartConsumer(const std::string& topic);
  // Stops the topic's consumer in order, as the shutdown does, and takes it
  // out of the registry: its read loop ends after what it handed on (at
  // least once, after its records are done, so that its offsets are
  // committed). Logs one line with the topic and `why`.
  void StopConsumer(const std::string& topic, const std::string& why);
  // Ends a StopConsumer that waits for its loop, leaving that topic to the
  // shutdown: called before the topic watch is stopped.
  void PrepareShutdown();
  // The orderly shutdown after `signo`: stops every registered consumer one
  // at a time, waits for their read loops, lets the sender deliver what is
  // left and logs " Success unstall <n> Transfer". Returns n.
  size_t Shutdown(int signo);

  MessageQueue& messages() { return messages_; }
  const MetricsSet& metrics() const { return metrics_; }
  // The port /metrics is served on; 0 when nothing listens.
  uint16_t metrics_port() const { return server_ ? server_->port() : 0; }
  // What the metrics, the health check and the summary read. Any thread.
  ServiceState State() const EXCLUDES(wanted_mu_);

 private:
  void LogLoopsStillRunning() const;
  // The fetch share of the next reader started.
  int NextFetchShare();
  void Want(const std::string& topic, bool wanted) EXCLUDES(wanted_mu_);
  // Logs the summary line every interval until `summary_stop_`.
  void SumUp();
  void StopSummary();

  ServiceOptions options_;
  MetricsSet metrics_;
  MessageQueue messages_;
  std::unique_ptr<platform::es::Client> es_;
  // es_ for the listener's thread, once open.
  std::atomic<const platform::es::Client*> open_es_{nullptr};
  // The start-up topics' fetch share, and how many readers still get it.
  // Used where consumers are started, one at a time: the start-up on the
  // main thread, then the topic watch's thread.
  int startup_share_kbytes_ = kLeastFetchShareKbytes;
  size_t startup_shares_left_ = 0;
  mutable platform::Mutex wanted_mu_;
  // The topics that should be consumed: started and not stopped.
  std::set<std::string> wanted_ GUARDED_BY(wanted_mu_);
  platform::Context ctx_;  // the run context: the service never cancels it
  platform::Context shutting_down_;  // ended when the shutdown begins
  Manager manager_;
  platform::Chan<SenderResult> sender_done_{1};
  std::thread sender_;
  std::thread manager_thread_;
  platform::Context summary_stop_;
  std::thread summary_;
  // Last, so that it is destroyed first: its thread reads the rest.
  std::unique_ptr<platform::metrics::MetricsServer> server_;
};

// The formatter of a topic: the service layout when its name contains
// "service" (case as written), else the default layout.
format::Formater ChooseFormater(const std::string& topic);

}  // namespace orvenna::kernel

#endif  // ORVENNA_TRANSFER_KERNEL_SERVICE_H_
