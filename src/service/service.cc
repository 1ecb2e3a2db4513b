#include "service/service.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"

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
      messages_(QueueCapacity(options.bulk_size)),
      consumers_(ConsumersOptionsOf(options, metrics_), messages_),
      sender_done_(std::max<size_t>(options.senders, 1)) {
  // Counted whether or not anything is served: the counts cost nothing
  // worth sparing, and the summary line needs them.
  options_.sender.metrics = &metrics_.sender();
  options_.es.metrics = &metrics_.es();
  // A request under way per sender, each on a connection of its own.
  options_.senders = std::max<size_t>(options_.senders, 1);
  options_.es.lanes = options_.senders;
  for (size_t k = 0; k < options_.senders; ++k) senders_.push_back(std::make_unique<SenderTask>());
  if (!options_.metrics_address.empty()) options_.es.idle_check_interval = kIdleCheckInterval;
  metrics_.Watch([this] { return State(); });
}

Service::~Service() {
  server_.reset();
  StopSummary();
  ctx_.Cancel();
  // A consumer waiting to hand a record over gives up.
  messages_.Close();
  for (auto& task : senders_) {
    if (task->thread.joinable()) task->thread.join();
  }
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

base::Status Service::OpenElasticsearch() {
  base::Result<std::unique_ptr<elasticsearch::Client>> opened = elasticsearch::Client::Open(options_.es);
  if (!opened.ok()) return opened.status();
  es_ = std::move(*opened);
  open_es_.store(es_.get(), std::memory_order_release);
  return {};
}

sender::SenderOptions Service::SenderPart(SenderTask& task) const {
  sender::SenderOptions part = options_.sender;
  part.heartbeat = &task.beat;
  const size_t n = options_.senders;
  // With one sender its bounds stay as given (0 keeps the sender's own
  // rule for the kept records).
  if (n > 1) {
    part.max_kept_records = std::max<size_t>(sender::KeptRecordsBound(part, messages_.capacity()) / n, 1);
    part.max_held_bytes = std::max<size_t>(part.max_held_bytes / n, 1);
  }
  return part;
}

void Service::StartTasks() {
  for (auto& owned : senders_) {
    SenderTask& task = *owned;
    // Released after the beat: whoever sees the sender running sees a beat
    // from its start at least, not the older one of the construction.
    task.beat.Beat();
    task.running.store(true, std::memory_order_release);
    task.thread = std::thread([this, &task, part = SenderPart(task)] {
      sender::SenderResult result = sender::RunSender(ctx_, *es_, messages_, part);
      task.running.store(false, std::memory_order_relaxed);
      sender_done_.Send(result);
    });
  }
  if (options_.summary_interval_s > 0) summary_ = std::thread([this] { SumUp(); });
}

ServiceState Service::State() const {
  ServiceState state;
  const elasticsearch::Client* es = open_es_.load(std::memory_order_acquire);
  state.started = es != nullptr;
  state.stopping = shutting_down_.Done();
  state.consumers = consumers_.States();
  if (es) state.nodes = es->Nodes();
  // The oldest beat of the senders that run: one that is stuck shows.
  for (const auto& task : senders_) {
    if (!task->running.load(std::memory_order_acquire)) continue;
    const base::Clock::time_point beat = task->beat.Last();
    if (!state.sender_running || beat < state.sender_last_beat) state.sender_last_beat = beat;
    state.sender_running = true;
  }
  return state;
}

void Service::SumUp() {
  const auto interval = std::chrono::seconds(options_.summary_interval_s);
  MetricsSet::Totals before = metrics_.totals();
  while (summary_stop_.SleepFor(interval)) {
    MetricsSet::Totals now = metrics_.totals();
    std::optional<std::string> line =
        SummaryLine(before, now, metrics_.held(), LargestLag(State().consumers), options_.summary_interval_s);
    if (line) base::Log(*line);
    before = now;
  }
}

void Service::StopSummary() {
  summary_stop_.Cancel();
  if (summary_.joinable()) summary_.join();
}

void Service::PrepareShutdown() { shutting_down_.Cancel(); }

size_t Service::Shutdown(int signo) {
  shutting_down_.Cancel();
  // No summary line after the shutdown's own lines.
  StopSummary();
  base::Logf("Safe Exit with: %s", SignalText(signo));
  std::vector<std::string> topics = consumers_.Topics();
  for (const std::string& topic : topics) {
    consumers_.RequestStop(topic);
    base::Logf(" Customer %s unstalling...", topic.c_str());
  }
  // No record may reach `messages` after it closes: wait for the consumers
  // to stop handing records on. At least once, their readers stay open
  // until what they handed on is done, so that closing commits it.
  const bool keep_readers = options_.reader.at_least_once;
  bool stopped = keep_readers ? consumers_.WaitStoppedReading(options_.read_loops_grace)
                              : consumers_.WaitEnded(options_.read_loops_grace);
  if (!stopped) LogLoopsStillRunning();
  // One deadline bounds the whole flush, a request under way included.
  const base::Clock::time_point deadline = base::Clock::now() + options_.sender.flush_timeout;
  es_->CutOffAt(deadline);
  messages_.Close();
  // A second more covers the senders' last log lines.
  for (size_t k = 0; k < senders_.size(); ++k) {
    if (!sender_done_.RecvUntil(deadline + std::chrono::seconds(1))) {
      base::Log("Save Es Error: the sender did not finish its flush in time");
      break;
    }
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
