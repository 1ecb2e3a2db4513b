/*
 * Keeps one consumer per topic in a map and moves a stopped one to a list, where it finishes
 * without holding up the caller. Start opens the reader, builds the consumer around it and enters
 * it in the map; a null entry marks a topic whose reader could not be opened. One mutex guards the
 * map, the list and the start-up counters, but opening a reader and waiting on consumers happen
 * outside it. The shutdown steps work on a copy of the shared pointers, so a consumer stays alive
 * while it is waited for.
 */
#include "consumer/consumers.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/log.h"

namespace orvenna::consumer {
namespace {

// The formatter of a topic: the service layout when its name contains
// "service" (case as written), else the default layout.
record::Formatter FormatterOf(const std::string& topic) {
  if (topic.find("service") != std::string::npos) return record::FormatServiceLine;
  return record::FormatDefaultLine;
}

// The output of every consumer's dumps, when dumps are on.
std::unique_ptr<DumpOutput> DumpOutputOf(const ConsumersOptions& options) {
  if (!options.dump) return nullptr;
  return std::make_unique<DumpOutput>(DumpOutputOptions{.dropped = options.metrics.dumps_dropped});
}

}  // namespace

// The division is done in signed 64 bits, and zero topics give the whole budget instead of
// dividing by zero. With a budget of 16384 and a least part of 4096, 3 topics get 5461 each, while
// 8 would get 2048 and are raised to 4096, so the parts together can exceed the budget.
int FetchShare(int budget, int least, size_t topics) {
  const int64_t part = topics == 0 ? budget : budget / static_cast<int64_t>(topics);
  return static_cast<int>(std::max<int64_t>(least, part));
}

Consumers::Consumers(ConsumersOptions options, RecordQueue& queue)
    : options_(std::move(options)), queue_(queue), dump_(DumpOutputOf(options_)) {}

Consumers::~Consumers() {
  std::vector<std::shared_ptr<Consumer>> all = All();
  // All are told to stop before any is joined, so that they wind down side by side.
  for (const auto& c : all) {
    c->RequestStop();
    c->Release();
  }
  // A read under way (a commit waiting for its coordinator) ends too.
  run_.Cancel();
  // The local references go first, so that clearing the members below drops the last ones held
  // here and joins the threads.
  all.clear();
  base::MutexLock lock(&mu_);
  consumers_.clear();
  stopping_.clear();
}

void Consumers::ShareFetchBudget(size_t topics) {
  base::MutexLock lock(&mu_);
  // The first counts down with each start, the second stays as the divisor: after 3 topics, three
  // starts get a third each and the fourth gets the least part.
  startup_starts_ = topics;
  startup_topics_ = topics;
}

void Consumers::Start(const std::string& topic) {
  const std::string group = topic + "_group";
  kafka::ReaderOptions reader_options = options_.reader;
  {
    base::MutexLock lock(&mu_);
    JoinFinished();
    // A null entry does not count as a consumer, so a later Start tries to open the reader again.
    if (auto it = consumers_.find(topic); it != consumers_.end() && it->second) return;
    // Readers that commit once records are done keep many messages
    // fetched: they share the budget. The others keep their small bounds.
    if (reader_options.commit == kafka::CommitPoint::kWhenDone) {
      const bool at_startup = startup_starts_ > 0;
      // The share is used up even if opening the reader fails below.
      if (at_startup) --startup_starts_;
      reader_options.queued_kbytes =
          at_startup ? FetchShare(options_.fetch_budget_kbytes, kLeastFetchKbytes, startup_topics_) : kLeastFetchKbytes;
      reader_options.queued_messages = at_startup
                                           ? FetchShare(options_.fetch_budget_messages, kLeastFetchMessages, startup_topics_)
                                           : kLeastFetchMessages;
    }
  }
  base::Result<std::unique_ptr<kafka::Reader>> reader =
      kafka::OpenReader(options_.brokers, topic, group, reader_options);
  if (!reader.ok()) {
    // Without a reader there is nothing to consume; the other topics go on.
    // The topic still should be consumed: the health check says so.
    base::Logf("create reader of topic %s failed: %s", topic.c_str(), reader.error().c_str());
    base::MutexLock lock(&mu_);
    consumers_.emplace(topic, nullptr);
    return;
  }
  ConsumerOutput output{&queue_, &options_.items, dump_.get(),
                        {metrics::ChildOf(options_.metrics.handed, {topic}), options_.metrics.queue_closed},
                        options_.metrics.out_of_memory};
  auto consumer = std::make_shared<Consumer>(std::move(*reader), FormatterOf(topic), std::move(output));
  base::Logf("Check Customer group of [%s] success!", group.c_str());
  // Started before it enters the map, so that no other thread finds a consumer that has no thread
  // yet.
  consumer->Start(run_);
  base::MutexLock lock(&mu_);
  // Assigned, not emplaced: a null entry from an earlier failed start must be replaced.
  consumers_[topic] = std::move(consumer);
}

void Consumers::Stop(const std::string& topic, const std::string& why) {
  base::MutexLock lock(&mu_);
  JoinFinished();
  auto it = consumers_.find(topic);
  if (it == consumers_.end()) return;
  std::shared_ptr<Consumer> consumer = std::move(it->second);
  consumers_.erase(it);
  if (!consumer) return;
  base::Logf("Stop customer of Topic : %s: %s", topic.c_str(), why.c_str());
  // Not released here, so at least once it keeps its reader open until its records are done.
  consumer->RequestStop();
  stopping_.emplace_back(topic, std::move(consumer));
}

void Consumers::JoinFinished() {
  // Dropping the last reference joins the thread; as the loop has ended, that holds the lock only
  // briefly.
  std::erase_if(stopping_, [](const auto& entry) { return entry.second->Ended(); });
}

std::vector<ConsumerState> Consumers::States() const {
  std::vector<ConsumerState> states;
  base::MutexLock lock(&mu_);
  states.reserve(consumers_.size());
  for (const auto& [topic, consumer] : consumers_) {
    ConsumerState& state = states.emplace_back();
    state.topic = topic;
    // Without a reader the defaults stand: not running, no lag.
    if (!consumer) continue;
    state.running = !consumer->Ended();
    state.unreachable = consumer->reader().Unreachable();
    if (state.unreachable) state.unreachable_cause = consumer->reader().UnreachableCause();
    if (state.running) state.assigned_partitions = consumer->reader().AssignedCount();
    state.lag = consumer->reader().Lag();
    state.last_beat = consumer->LastBeat();
    if (!state.running) state.failure = consumer->Failure();
  }
  return states;
}

std::string Consumers::ReaderSettingForTesting(const std::string& topic, const std::string& name) const {
  base::MutexLock lock(&mu_);
  auto it = consumers_.find(topic);
  if (it == consumers_.end() || !it->second) return "";
  return it->second->reader().ClientSetting(name);
}

std::vector<std::string> Consumers::Topics() const {
  // A topic stopped and started again can be in both containers; the set names it once.
  std::set<std::string> topics;
  base::MutexLock lock(&mu_);
  for (const auto& [topic, consumer] : consumers_) {
    if (consumer) topics.insert(topic);
  }
  for (const auto& [topic, consumer] : stopping_) {
    if (!consumer->Ended()) topics.insert(topic);
  }
  return {topics.begin(), topics.end()};
}

void Consumers::RequestStop(const std::string& topic) {
  bool found = false;
  {
    base::MutexLock lock(&mu_);
    if (auto it = consumers_.find(topic); it != consumers_.end() && it->second) {
      it->second->RequestStop();
      found = true;
    }
    // One that is finishing was already asked to stop by Stop, so it only counts as found.
    for (const auto& [stopping, consumer] : stopping_) found = found || stopping == topic;
  }
  if (!found) base::Logf(" Customer %s unstall Failed ", topic.c_str());
}

std::vector<std::shared_ptr<Consumer>> Consumers::All() const {
  std::vector<std::shared_ptr<Consumer>> all;
  base::MutexLock lock(&mu_);
  for (const auto& [topic, consumer] : consumers_) {
    if (consumer) all.push_back(consumer);
  }
  for (const auto& [topic, consumer] : stopping_) all.push_back(consumer);
  return all;
}

bool Consumers::WaitStoppedReading(base::Clock::duration timeout) const {
  const base::Clock::time_point deadline = base::Clock::now() + timeout;
  bool all = true;
  // The wait stands left of && so that it runs for each consumer even after one was late; all
  // share one deadline, so the timeout bounds the whole.
  for (const auto& c : All()) all = c->WaitStoppedReading(deadline) && all;
  return all;
}

bool Consumers::WaitEnded(base::Clock::duration timeout) const {
  const base::Clock::time_point deadline = base::Clock::now() + timeout;
  bool all = true;
  for (const auto& c : All()) all = c->WaitEnded(deadline) && all;
  return all;
}

void Consumers::ReleaseAll() {
  for (const auto& c : All()) c->Release();
}

bool Consumers::FlushDumps(base::Clock::time_point deadline) const { return !dump_ || dump_->Flush(deadline); }

}  // namespace orvenna::consumer
