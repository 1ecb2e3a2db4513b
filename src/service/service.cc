#include "service/service.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "service/open_files.h"

namespace orvenna::service {
namespace {

const char* SignalText(int signo) {
  switch (signo) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    default: return "terminated";
  }
}

// How often a node without recent 2xx answers is checked while /health is
// served: its last success then stays within the live window while it is up.
constexpr auto kIdleCheckInterval = std::chrono::seconds(5);

// The readers' statistics interval: statistics only where the lag is shown.
int StatisticsInterval(const ServiceOptions& options) {
  const bool shown = !options.metrics_address.empty() || options.summary_interval_s > 0;
  return shown ? options.statistics_interval_ms : 0;
}

// The consumers' part of the service's options; the readers and the paths
// count in `metrics`.
consumer::ConsumersOptions ConsumersOptionsOf(const ServiceOptions& options, const MetricsSet& metrics) {
  consumer::ConsumersOptions out;
  out.brokers = options.brokers;
  out.reader = options.reader;
  out.reader.metrics = &metrics.reader();
  out.fetch_budget_kbytes = options.fetch_budget_kbytes;
  out.fetch_budget_messages = options.fetch_budget_messages;
  out.items = options.items;
  out.dump = options.dump;
  out.metrics = metrics.consumers();
  return out;
}

// The queue's capacity for `bulk_size`, logged when the bound is lower.
size_t QueueCapacity(size_t bulk_size) {
  if (bulk_size <= kMostQueuedRecords) return bulk_size;
  base::Logf("bulk_size = %zu is more than the record queue may hold: it holds at most %zu records",
             bulk_size, kMostQueuedRecords);
  return kMostQueuedRecords;
}

}  // namespace

Service::Service(const ServiceOptions& options)
    : options_(options),
      metrics_(options.version, StatisticsInterval(options)),
      dead_letter_(options.dead_letter.empty()
                       ? nullptr
                       : std::make_unique<sender::DeadLetter>(options.dead_letter, options.dead_letter_max_bytes)),
      // What waits here and what the senders hold share the senders' byte
      // bound.
      queue_(QueueCapacity(options.bulk_size), options.sender.max_held_bytes, metrics_.queue_bytes()),
      consumers_(ConsumersOptionsOf(options, metrics_), queue_) {
  // Counted whether or not anything is served: the counts cost nothing
  // worth sparing, and the summary line needs them.
  options_.sender.metrics = &metrics_.sender();
  options_.sender.dead_letter = dead_letter_.get();
  options_.es.metrics = &metrics_.es();
  // A lane of the client, with connections of its own, per request that
  // may be under way.
  options_.sender.workers = std::max<size_t>(options_.sender.workers, 1);
  options_.es.workers = options_.sender.workers;
  options_.sender.heartbeat = &sender_beat_;
  if (!options_.metrics_address.empty()) options_.es.idle_check_interval = kIdleCheckInterval;
  metrics_.Watch([this] { return State(); });
}

Service::~Service() {
  server_.reset();
  StopSummary();
  ctx_.Cancel();
  // A consumer waiting to hand a record over gives up.
  queue_.Close();
  if (sender_.joinable()) sender_.join();
}

base::Status Service::ServeMetrics() {
  if (options_.metrics_address.empty()) return {};
  // libmicrohttpd serves on a socket bound here, so a bad or busy address
  // fails now, with our text.
  metrics::Handlers handlers;
  handlers.metrics = [this] { return metrics_.registry().Text(); };
  handlers.health = [this] { return HealthOf(State(), base::Clock::now()); };
  handlers.live = [this] { return LivenessOf(State(), base::Clock::now()); };
  base::Result<std::unique_ptr<metrics::MetricsServer>> started =
      metrics::MetricsServer::Start(options_.metrics_address, std::move(handlers));
  if (!started.ok()) return started.status();
  server_ = std::move(*started);
  return {};
}

base::Status Service::OpenElasticsearch(std::vector<std::string>* why_not) {
  base::Result<std::unique_ptr<elasticsearch::Client>> opened = elasticsearch::Client::Open(options_.es, why_not);
  if (!opened.ok()) return opened.status();
  es_ = std::move(*opened);
  open_es_.store(es_.get(), std::memory_order_release);
  return {};
}

void Service::StartTasks() {
  started_at_.store(base::Clock::now(), std::memory_order_release);
  // Until a request stores something, the time since the last store counts
  // from the start.
  metrics_.sender().last_stored_unix_seconds->Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Released after the beat: whoever sees the sender running sees a beat
  // from its start at least, not the older one of the construction.
  sender_beat_.Beat();
  sender_running_.store(true, std::memory_order_release);
  sender_ = std::thread([this] {
    sender::RunSender(ctx_, *es_, queue_, options_.sender);
    sender_running_.store(false, std::memory_order_relaxed);
    sender_done_.Set();
  });
  if (options_.summary_interval_s > 0) summary_ = std::thread([this] { SumUp(); });
}

ServiceState Service::State() const {
  ServiceState state;
  const elasticsearch::Client* es = open_es_.load(std::memory_order_acquire);
  state.started = es != nullptr;
  state.stopping = shutting_down_.IsSet();
  state.consumers = consumers_.States();
  if (es) state.nodes = es->Nodes();
  state.held_records = metrics_.held() + static_cast<int64_t>(queue_.records());
  state.started_at = started_at_.load(std::memory_order_acquire);
  state.last_stored = metrics_.last_stored();
  state.sender_running = sender_running_.load(std::memory_order_acquire);
  if (state.sender_running) state.sender_last_beat = sender_beat_.Last();
  return state;
}

void Service::SumUp() {
  const auto interval = std::chrono::seconds(options_.summary_interval_s);
  MetricsSet::Totals before = metrics_.totals();
  while (!summary_stop_.WaitFor(interval)) {
    MetricsSet::Totals now = metrics_.totals();
    std::optional<std::string> line =
        SummaryLine(before, now, metrics_.held(), LargestLag(State().consumers), options_.summary_interval_s);
    if (line) base::Log(*line);
    before = now;
  }
}

void Service::StopSummary() {
  summary_stop_.Set();
  if (summary_.joinable()) summary_.join();
}

void Service::StartConsumers(const std::vector<std::string>& topics) {
  WarnOfOpenFiles(topics.size());
  for (const std::string& topic : topics) consumers_.Start(topic);
}

void Service::StartConsumer(const std::string& topic) {
  consumers_.Start(topic);
  // Those still stopping hold their clients' descriptors too.
  WarnOfOpenFiles(consumers_.Topics().size());
}

void Service::WarnOfOpenFiles(size_t topics) const {
  std::optional<std::string> line = OpenFilesWarning(topics, BrokerCount(options_.brokers), OpenFilesLimit());
  if (line) base::Log(*line);
}

void Service::PrepareShutdown() { shutting_down_.Set(); }

size_t Service::Shutdown(int signo) {
  shutting_down_.Set();
  // No summary line after the shutdown's own lines.
  StopSummary();
  base::Logf("Safe Exit with: %s", SignalText(signo));
  std::vector<std::string> topics = consumers_.Topics();
  for (const std::string& topic : topics) {
    consumers_.RequestStop(topic);
    base::Logf(" Customer %s unstalling...", topic.c_str());
  }
  // No record may reach the queue after it closes: wait for the consumers
  // to stop handing records on. Readers that commit once records are done
  // (at least once) stay open until what they handed on is done, so that
  // closing commits it.
  const bool keep_readers = options_.reader.commit == kafka::CommitPoint::kWhenDone;
  bool stopped = keep_readers ? consumers_.WaitStoppedReading(options_.read_loops_grace)
                              : consumers_.WaitEnded(options_.read_loops_grace);
  if (!stopped) LogLoopsStillRunning();
  // One deadline bounds the whole flush, a request under way included.
  const base::Clock::time_point deadline = base::Clock::now() + options_.sender.flush_timeout;
  es_->CutOffAt(deadline);
  queue_.Close();
  // A second more covers the sender's last log lines.
  if (sender_.joinable() && !sender_done_.WaitUntil(deadline + std::chrono::seconds(1))) {
    base::Log("Save Es Error: the sender did not finish its flush in time");
  }
  if (keep_readers) {
    // What was not delivered is not committed: the next start reads it
    // again. The readers close in parallel, each in its own loop.
    consumers_.ReleaseAll();
    if (!consumers_.WaitEnded(options_.read_loops_grace)) LogLoopsStillRunning();
  }
  // The dumps went out while the rest was done; what is left gets the rest
  // of the flush's time, and no wait for an output that takes nothing.
  consumers_.FlushDumps(deadline + std::chrono::seconds(1));
  if (uint64_t dropped = metrics_.queue_closed()) {
    base::Logf("%llu records came after the record queue closed and were dropped",
               static_cast<unsigned long long>(dropped));
  }
  base::Logf(" Success unstall %zu Transfer", topics.size());
  return topics.size();
}

void Service::LogLoopsStillRunning() const {
  base::Logf("read loops still running after %lld s; their records after now are dropped",
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::seconds>(options_.read_loops_grace).count()));
}

}  // namespace orvenna::service
