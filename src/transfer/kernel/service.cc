#include "transfer/kernel/service.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "transfer/customer/customer.h"
#include "transfer/handler/handler.h"

namespace orvenna::kernel {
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

}  // namespace

int FetchShareKbytes(int budget_kbytes, size_t topics) {
  const int64_t part = topics == 0 ? budget_kbytes : budget_kbytes / static_cast<int64_t>(topics);
  return static_cast<int>(std::max<int64_t>(kLeastFetchShareKbytes, part));
}

format::Formater ChooseFormater(const std::string& topic) {
  return topic.find("service") != std::string::npos ? format::FormatServiceWfLog
                                                    : format::DefaultLog;
}

Service::Service(const ServiceOptions& options)
    : options_(options), metrics_(options.version, StatisticsInterval(options)), messages_(options.bulk_size) {
  // Counted whether or not anything is served: the counts cost nothing
  // worth sparing, and the summary line needs them.
  options_.sender.metrics = &metrics_.sender();
  options_.es.metrics = &metrics_.es();
  options_.reader.metrics = &metrics_.reader();
  if (!options_.metrics_address.empty()) options_.es.idle_check_interval = kIdleCheckInterval;
  metrics_.Watch([this] { return State(); });
}

Service::~Service() {
  server_.reset();
  StopSummary();
  ctx_.Cancel();
  messages_.Close();
  if (sender_.joinable()) sender_.join();
  if (manager_thread_.joinable()) manager_thread_.join();
}

std::string Service::ServeMetrics() {
  if (options_.metrics_address.empty()) return "";
  // libmicrohttpd serves on a socket bound here, so a bad or busy address
  // fails now, with our text.
  platform::metrics::Handlers handlers;
  handlers.metrics = [this] { return metrics_.registry().Text(); };
  handlers.health = [this] { return HealthOf(State(), platform::Clock::now()); };
  std::string error;
  server_ = platform::metrics::MetricsServer::Start(options_.metrics_address, std::move(handlers), &error);
  return server_ ? "" : error;
}

std::string Service::OpenElasticsearch() {
  platform::es::OpenResult opened = platform::es::Client::Open(options_.es);
  es_ = std::move(opened.client);
  open_es_.store(es_.get(), std::memory_order_release);
  return es_ ? "" : opened.error;
}

void Service::StartTasks() {
  sender_ = std::thread([this] {
    sender_done_.Send(MatedateSender(ctx_, *es_, messages_, options_.sender));
  });
  manager_thread_ = std::thread([this] { manageCustomers(ctx_, manager_); });
  if (options_.summary_interval_s > 0) summary_ = std::thread([this] { SumUp(); });
}

ServiceState Service::State() const {
  ServiceState state;
  const platform::es::Client* es = open_es_.load(std::memory_order_acquire);
  state.started = es != nullptr;
  state.stopping = shutting_down_.Done();
  std::set<std::string> wanted;
  {
    platform::MutexLock lock(&wanted_mu_);
    wanted = wanted_;
  }
  for (const std::string& topic : wanted) {
    ConsumerState& consumer = state.consumers.emplace_back();
    consumer.topic = topic;
    auto [c, ok] = customer::getCustomer(topic);
    if (!ok) continue;
    consumer.running = !c->ended.Done();
    consumer.unreachable = c->Reader->Unreachable();
    consumer.lag = c->Reader->Lag();
  }
  if (es) state.nodes = es->Nodes();
  return state;
}

void Service::Want(const std::string& topic, bool wanted) {
  platform::MutexLock lock(&wanted_mu_);
  if (wanted) {
    wanted_.insert(topic);
  } else {
    wanted_.erase(topic);
  }
}

void Service::SumUp() {
  const auto interval = std::chrono::seconds(options_.summary_interval_s);
  MetricsSet::Totals before = metrics_.totals();
  while (summary_stop_.SleepFor(interval)) {
    MetricsSet::Totals now = metrics_.totals();
    std::optional<std::string> line =
        SummaryLine(before, now, metrics_.held(), LargestLag(State().consumers), options_.summary_interval_s);
    if (line) platform::Log(*line);
    before = now;
  }
}

void Service::StopSummary() {
  summary_stop_.Cancel();
  if (summary_.joinable()) summary_.join();
}

void Service::PrepareShutdown() { shutting_down_.Cancel(); }

void Service::ShareFetchMemory(size_t topics) {
  startup_share_kbytes_ = FetchShareKbytes(options_.fetch_budget_kbytes, topics);
  startup_shares_left_ = topics;
}

int Service::NextFetchShare() {
  // The start-up readers' parts cannot shrink once their clients are made:
  // a reader added later gets the least part instead of the budget again.
  if (startup_shares_left_ == 0) return kLeastFetchShareKbytes;
  --startup_shares_left_;
  return startup_share_kbytes_;
}

void Service::StartConsumer(const std::string& topic) {
  std::string groupId = topic + "_group";
  std::string error;
  kafka::ReaderOptions reader_options = options_.reader;
  reader_options.queued_kbytes = NextFetchShare();
  std::shared_ptr<kafka::Reader> reader = kafka::InitReader(topic, groupId, reader_options, &error);
  if (!reader) {
    // Without a reader there is nothing to consume; the other topics go on.
    // The topic still should be consumed: the health check says so.
    platform::Logf("create reader of topic %s failed: %s", topic.c_str(), error.c_str());
    Want(topic, true);
    return;
  }
  // While the sender holds the consumer off, its reader stays in its group.
  handler::Waiting keep_in_group = [r = reader.get()](bool waiting) { r->KeepInGroup(waiting); };
  auto consumer = std::make_shared<customer::Customer>(
      std::move(reader),
      handler::NewChain(messages_, std::move(keep_in_group), options_.dump, metrics_.Chain(topic)),
      ChooseFormater(topic));
  consumer->dropped = metrics_.out_of_memory();
  platform::Logf("Check Customer group of [%s] success!", groupId.c_str());
  manager_.startWg.Add(1);
  manager_.Start.Send(std::move(consumer));
  manager_.startWg.Wait();
  // Registered and its loop started: from now on it should run.
  Want(topic, true);
}

void Service::StopConsumer(const std::string& topic, const std::string& why) {
  Want(topic, false);
  auto [c, ok] = customer::getCustomer(topic);
  if (!ok) return;
  platform::Logf("Stop customer of Topic : %s: %s", topic.c_str(), why.c_str());
  manager_.closeWg.Add(1);
  manager_.Close.Send(topic);
  manager_.closeWg.Wait();
  // The loop ends once its reader is closed; until then the topic stays
  // registered, so that a shutdown meanwhile stops it with the others.
  while (c->ended.SleepFor(std::chrono::milliseconds(100))) {
    if (shutting_down_.Done()) return;
  }
  customer::unregisterManger(c);
}

size_t Service::Shutdown(int signo) {
  shutting_down_.Cancel();
  // No summary line after the shutdown's own lines.
  StopSummary();
  platform::Logf("Safe Exit with: %s", SignalText(signo));
  std::vector<std::string> topics = getRegisterTopics();
  for (const std::string& topic : topics) {
    manager_.closeWg.Add(1);
    manager_.Close.Send(topic);
    platform::Logf(" Customer %s unstalling...", topic.c_str());
    manager_.closeWg.Wait();
  }
  // No record may reach `messages` after it closes: wait for the loops to
  // stop handing records on. At least once, their readers stay open until
  // what they handed on is done, so that closing commits it.
  const bool keep_readers = options_.reader.at_least_once;
  bool stopped = keep_readers ? manager_.WaitReadingStopped(options_.read_loops_grace)
                              : manager_.WaitReadLoopsEnded(options_.read_loops_grace);
  if (!stopped) LogLoopsStillRunning();
  // One deadline bounds the whole flush, a request under way included.
  const platform::Clock::time_point deadline = platform::Clock::now() + options_.sender.flush_timeout;
  es_->CutOffAt(deadline);
  messages_.Close();
  // A second more covers the sender's last log line.
  if (!sender_done_.RecvUntil(deadline + std::chrono::seconds(1))) {
    platform::Log("Save Es Error: the sender did not finish its flush in time");
  }
  if (keep_readers) {
    // What was not delivered is not committed: the next start reads it
    // again. The readers close in parallel, each in its own loop.
    for (const std::string& topic : topics) {
      if (auto [c, ok] = customer::getCustomer(topic); ok) c->released.Cancel();
    }
    if (!manager_.WaitReadLoopsEnded(options_.read_loops_grace)) LogLoopsStillRunning();
  }
  if (uint64_t dropped = handler::DroppedRecords()) {
    platform::Logf("%llu records came after the record queue closed and were dropped",
                   static_cast<unsigned long long>(dropped));
  }
  platform::Logf(" Success unstall %zu Transfer", topics.size());
  return topics.size();
}

void Service::LogLoopsStillRunning() const {
  platform::Logf("read loops still running after %lld s; their records after now are dropped",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::seconds>(options_.read_loops_grace).count()));
}

}  // namespace orvenna::kernel
