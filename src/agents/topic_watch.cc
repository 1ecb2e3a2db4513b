// The watcher's thread only notes that something changed; the watch's own
// thread waits for the burst to end, reads the whole prefix in one Range (one
// snapshot of lists and flags together) and reconciles the set with it.
#include "agents/topic_watch.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "base/log.h"
#include "etcd/pauses.h"

namespace orvenna::agents {
namespace {

// Changes of other keys under "/vendrik/" leave the set as it is.
bool ConcernsAgents(const etcd::WatchUpdate& update) {
  return std::any_of(update.events.begin(), update.events.end(), [](const etcd::WatchEvent& event) {
    return event.key.starts_with(agents::kConfigPrefix) || event.key.starts_with(agents::kActivePrefix);
  });
}

Topics Difference(const Topics& from, const Topics& without) {
  Topics difference;
  std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                      std::inserter(difference, difference.end()));
  return difference;
}

}  // namespace

TopicWatch::TopicWatch(std::unique_ptr<etcd::Client> reads, StartupTopics startup, OnTopicChange on_change,
                       TopicWatchOptions options)
    : reads_(std::move(reads)),
      on_change_(std::move(on_change)),
      options_(options),
      topics_(std::move(startup.topics)) {
  for (AgentTopics& agent : startup.agents) {
    std::string key = agent.key;
    agents_.emplace(std::move(key), std::move(agent));
  }
}

std::unique_ptr<TopicWatch> TopicWatch::Start(std::unique_ptr<etcd::Client> reads, etcd::Client& watch_connection,
                                              StartupTopics startup, OnTopicChange on_change,
                                              TopicWatchOptions options) {
  int64_t from = startup.revision + 1;
  std::unique_ptr<TopicWatch> watch(
      new TopicWatch(std::move(reads), std::move(startup), std::move(on_change), options));
  TopicWatch* self = watch.get();
  watch->watcher_ = std::make_unique<etcd::Watcher>(
      watch_connection, std::string(agents::kAgentsPrefix), from,
      [self](const etcd::WatchUpdate& update) { return self->OnWatchUpdate(update); }, options.pauses);
  watch->thread_ = std::thread([self] { self->Run(); });
  return watch;
}

TopicWatch::~TopicWatch() { Stop(); }

void TopicWatch::Stop() {
  // The watcher first, so that nothing marks a change once the thread ends.
  if (watcher_ != nullptr) watcher_->Stop();
  {
    base::MutexLock lock(&mu_);
    stopping_ = true;
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

int64_t TopicWatch::OnWatchUpdate(const etcd::WatchUpdate& update) {
  switch (update.kind) {
    case etcd::WatchUpdate::Kind::kEvents:
      if (ConcernsAgents(update)) MarkChanged(/*read_at_once=*/false);
      break;
    case etcd::WatchUpdate::Kind::kLost:
      base::Log("etcd watch lost, retrying: " + update.error);
      break;
    case etcd::WatchUpdate::Kind::kBack:
      base::Log("etcd watch is back");
      break;
    case etcd::WatchUpdate::Kind::kCompacted:
      // The changes compacted away are in the store all the same: a read made
      // after this answer sees them, and the watch goes on with the changes
      // etcd still keeps.
      base::Log("etcd watch compacted at revision " + std::to_string(update.compact_revision) +
                    ", reading /vendrik/ again");
      MarkChanged(/*read_at_once=*/true);
      return update.compact_revision;
  }
  return etcd::kReadAgainLater;  // ignored for the other kinds
}

void TopicWatch::MarkChanged(bool read_at_once) {
  {
    base::MutexLock lock(&mu_);
    Clock::time_point now = Clock::now();
    if (!pending_) first_change_ = now;
    pending_ = true;
    last_change_ = now;
    read_at_once_ = read_at_once_ || read_at_once;
  }
  cv_.SignalAll();
}

void TopicWatch::Run() {
  etcd::Pauses pauses(options_.pauses.min_pause, options_.pauses.max_pause);
  const std::string range_end = etcd::PrefixRangeEnd(agents::kAgentsPrefix);
  while (WaitForDueRead()) {
    base::Result<etcd::KeyValues> read =
        reads_->Range(agents::kAgentsPrefix, range_end, /*descend_by_key=*/true, options_.read_timeout);
    if (read.ok()) {
      pauses.Reset();
      Reconcile(std::move(read->kvs));
      continue;
    }
    std::chrono::milliseconds pause = pauses.Next();
    base::Log("etcd read failed, retrying in " + std::to_string(pause.count()) + "ms: " + read.error());
    MarkChanged(/*read_at_once=*/true);
    if (!PauseUnlessStopped(pause)) return;
    reads_->ResetConnectionBackoff();
  }
}

// True when a read is due: the pending burst has been quiet for the debounce
// time, or has lasted its longest. False on Stop.
bool TopicWatch::WaitForDueRead() {
  base::MutexLock lock(&mu_);
  while (!stopping_) {  // each turn waits for a change, Stop or the due time
    if (!pending_) {
      cv_.Wait(mu_);
      continue;
    }
    Clock::time_point due = read_at_once_ ? Clock::now()
                                          : std::min(last_change_ + options_.debounce,
                                                     first_change_ + options_.max_delay);
    if (Clock::now() >= due) {
      // Cleared before the read: a change during it is read once more.
      pending_ = false;
      read_at_once_ = false;
      return true;
    }
    // A later change only moves `due` later; Stop and a change to read at
    // once end the wait early.
    cv_.WaitUntil(mu_, due, [this]() REQUIRES(mu_) { return stopping_ || read_at_once_; });
  }
  return false;
}

bool TopicWatch::PauseUnlessStopped(std::chrono::milliseconds pause) {
  base::MutexLock lock(&mu_);
  return !cv_.WaitFor(mu_, pause, [this]() REQUIRES(mu_) { return stopping_; });
}

// The agents of one read of "/vendrik/" against those known: lines for the
// agents that left, then, as at start-up, for those that came or changed;
// none for the others, whose decoded topics are kept.
void TopicWatch::Reconcile(std::vector<etcd::KeyValue> kvs) {
  std::set<std::string, std::less<>> listed;
  for (const etcd::KeyValue& kv : kvs) {
    if (kv.key.starts_with(agents::kConfigPrefix)) listed.insert(kv.key);
  }
  std::set<std::string, std::less<>> active;
  std::map<std::string, AgentTopics> next;
  std::vector<etcd::KeyValue> changed;
  for (etcd::KeyValue& config : agents::ActiveConfigsOf(std::move(kvs))) {
    active.insert(config.key);
    auto known = agents_.find(config.key);
    if (known != agents_.end() && known->second.config == config.value) {
      next.emplace(config.key, std::move(known->second));
    } else {
      changed.push_back(std::move(config));
    }
  }
  for (const auto& [key, agent] : agents_) {
    if (active.contains(key)) continue;
    base::Log((listed.contains(key) ? "config no longer active:" : "config removed:") + key);
  }
  for (const etcd::KeyValue& config : changed) base::Log("load config from:" + config.key + " ");
  for (AgentTopics& agent : ReduceAgents(std::move(changed))) {
    std::string key = agent.key;
    next.insert_or_assign(std::move(key), std::move(agent));
  }
  agents_ = std::move(next);
  Deliver();
}

void TopicWatch::Deliver() {
  Topics topics;
  for (const auto& [key, agent] : agents_) topics.insert(agent.topics.begin(), agent.topics.end());
  if (topics == topics_) return;
  TopicChange change;
  change.added = Difference(topics, topics_);
  change.removed = Difference(topics_, topics);
  change.topics = topics;
  topics_ = std::move(topics);
  on_change_(change);
}

}  // namespace orvenna::agents
