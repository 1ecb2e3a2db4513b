/*
 * Watches a Kafka cluster, the service's processes and the index they write to while a test runs,
 * and works out from the readings how long progress stood still. The sampler's thread takes a
 * sample per period and appends it to a list under a mutex; waits and stall searches work on that
 * list. A second thread feeds records by running a producing tool chunk after chunk. Offsets that
 * could not be read are left out, not set to zero, so that the stall searches can tell unknown
 * from stuck. Signal handlers kill listed child processes if the test process itself crashes.
 */
#include "cluster/cluster_support.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "real/real_support.h"
#include "support/http_get.h"

namespace orvenna::test::cluster {
namespace {

// A unique_ptr does not call its deleter on null, so the destroy calls below are not reached with
// a null pointer.
struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const { rd_kafka_topic_partition_list_destroy(l); }
};
struct MetadataDeleter {
  void operator()(const rd_kafka_metadata_t* m) const { rd_kafka_metadata_destroy(m); }
};
struct GroupListDeleter {
  void operator()(const rd_kafka_group_list* l) const { rd_kafka_group_list_destroy(l); }
};
using ListHandle = std::unique_ptr<rd_kafka_topic_partition_list_t, ListDeleter>;
using MetadataHandle = std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter>;
using GroupListHandle = std::unique_ptr<const rd_kafka_group_list, GroupListDeleter>;

// Lists partitions 0 to `partitions` - 1. A new entry's offset is librdkafka's negative "invalid"
// value, which is why callers keep only offsets of 0 and more after a query.
ListHandle PartitionsOf(const std::string& topic, int partitions) {
  ListHandle list(rd_kafka_topic_partition_list_new(partitions));
  for (int p = 0; p < partitions; ++p) rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), p);
  return list;
}

// A client of `type` with `settings` (and quiet logs); null with `*error`
// set on failure.
KafkaHandle NewClient(rd_kafka_type_t type, const std::vector<std::pair<std::string, std::string>>& settings,
                      std::string* error) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char reason[512];
  for (const auto& [key, value] : settings) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), reason, sizeof(reason)) != RD_KAFKA_CONF_OK) {
      // One refused setting gives up the whole client; the configuration still belongs to this
      // function here, so it has to be destroyed.
      rd_kafka_conf_destroy(conf);
      *error = reason;
      return nullptr;
    }
  }
  // rd_kafka_new takes the configuration, on success only.
  KafkaHandle client(rd_kafka_new(type, conf, reason, sizeof(reason)));
  if (!client) {
    rd_kafka_conf_destroy(conf);
    *error = reason;
  }
  return client;
}

// Reads a consumer group member's assignment as the consumer protocol
// writes it (version, then each topic: its name and its partitions), the
// partitions of `topic` only; false when the bytes end early.
class AssignmentReader {
 public:
  AssignmentReader(const void* data, int size) : at_(static_cast<const unsigned char*>(data)), left_(size) {}

  // One topic "ab" with partitions 0 and 2 takes 2 + 4 + 2 + 2 + 4 + 4 + 4 = 22 bytes and puts 0
  // and 2 into `owned`. Partitions of other topics are read too, since that is the way to the next
  // topic. After a false return `owned` may already hold part of the answer.
  bool Read(const std::string& topic, std::set<int>* owned) {
    int64_t version = 0, topics = 0;
    if (!Int(2, &version) || !Int(4, &topics)) return false;
    for (int64_t t = 0; t < topics; ++t) {
      int64_t length = 0, partitions = 0;
      // The length comes from the bytes themselves: a negative one, or one longer than what is
      // left, would move `at_` outside the data.
      if (!Int(2, &length) || length < 0 || length > left_) return false;
      std::string name(reinterpret_cast<const char*>(at_), static_cast<size_t>(length));
      at_ += length;
      left_ -= static_cast<int>(length);
      if (!Int(4, &partitions)) return false;
      for (int64_t k = 0; k < partitions; ++k) {
        int64_t p = 0;
        if (!Int(4, &p)) return false;
        if (name == topic) owned->insert(static_cast<int>(p));
      }
    }
    return true;
  }

 private:
  // A big-endian signed integer of `bytes` bytes.
  bool Int(int bytes, int64_t* value) {
    if (left_ < bytes) return false;
    uint32_t raw = 0;
    // `bytes` must be 2 or 4. The value is gathered unsigned and the cast to the matching width
    // brings the sign back: FF FF gives 0xFFFF, which becomes -1 and not 65535.
    for (int k = 0; k < bytes; ++k) raw = (raw << 8) | at_[k];
    *value = bytes == 2 ? static_cast<int16_t>(raw) : static_cast<int32_t>(raw);
    at_ += bytes;
    left_ -= bytes;
    return true;
  }

  // The next unread byte and how many are left from there. Both must move together, as `left_` is
  // the only bound a read is checked against. The bytes belong to the caller and must outlive the
  // reader.
  const unsigned char* at_;
  int left_;
};

}  // namespace

// True when a stable group has exactly `n` members, each owning something, and each partition has
// one owner. With more members than partitions it stays false, since somebody owns nothing.
bool GroupView::SettledWith(size_t n, int partitions) const {
  if (!known || state != "Stable" || members.size() != n) return false;
  // A multiset keeps a partition claimed twice: {0, 1} and {1} have the right size for 3
  // partitions, but 1 counts twice and 2 not at all. Size and counts together also rule out
  // numbers past the range.
  std::multiset<int> assigned;
  for (const auto& [member, owned] : members) {
    if (owned.empty()) return false;
    assigned.insert(owned.begin(), owned.end());
  }
  if (assigned.size() != static_cast<size_t>(partitions)) return false;
  for (int p = 0; p < partitions; ++p) {
    if (assigned.count(p) != 1) return false;
  }
  return true;
}

// Returns null with `*error` set when the client cannot be made. A producer serves for the queries
// because it needs no group; `limit` bounds each request, not a whole method.
std::unique_ptr<KafkaWatch> KafkaWatch::Open(const std::string& bootstrap, std::chrono::milliseconds limit,
                                             std::string* error) {
  KafkaHandle client =
      NewClient(RD_KAFKA_PRODUCER, {{"bootstrap.servers", bootstrap}, {"client.id", "cluster-watch"}, {"log_level", "0"}},
                error);
  if (!client) return nullptr;
  return std::unique_ptr<KafkaWatch>(new KafkaWatch(std::move(client), bootstrap, limit));
}

// The group as ListGroups and DescribeGroups show it: the classic calls,
// since the admin API's coordinator requests of this librdkafka (2.0)
// abort the process (a failed assertion in its queue code) when the
// coordinator is killed under them. Every broker is asked; the one that
// coordinates the group answers it, the others say they do not.
GroupView KafkaWatch::Describe(const std::string& group, const std::string& topic) {
  GroupView view;
  const rd_kafka_group_list* raw = nullptr;
  rd_kafka_resp_err_t err = rd_kafka_list_groups(client_.get(), group.c_str(), &raw, static_cast<int>(limit_.count()));
  if (raw == nullptr) return view;
  GroupListHandle list(raw);
  // A partial answer is good enough: with a broker down, the list may still hold the group as its
  // coordinator gave it.
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR && err != RD_KAFKA_RESP_ERR__PARTIAL) return view;
  for (int g = 0; g < list->group_cnt; ++g) {
    const rd_kafka_group_info& info = list->groups[g];
    if (info.err != RD_KAFKA_RESP_ERR_NO_ERROR || group != info.group) continue;
    view.known = true;
    view.state = info.state != nullptr ? info.state : "";
    view.coordinator = info.broker.id;
    for (int m = 0; m < info.member_cnt; ++m) {
      const rd_kafka_group_member_info& member = info.members[m];
      // The entry is made before the assignment is decoded, so a member without one still counts,
      // with an empty set, and keeps SettledWith false.
      std::set<int>& owned = view.members[member.member_id];
      view.hosts[member.member_id] = member.client_host != nullptr ? member.client_host : "";
      if (member.member_assignment_size > 0 &&
          !AssignmentReader(member.member_assignment, member.member_assignment_size).Read(topic, &owned)) {
        return GroupView{};  // bytes we cannot read: no answer
      }
    }
    break;
  }
  return view;
}

// rd_kafka_committed on a consumer of the group that never subscribes: it
// asks the coordinator for the offsets and never joins.
std::map<int, int64_t> KafkaWatch::Committed(const std::string& group, const std::string& topic, int partitions) {
  std::map<int, int64_t> committed;
  // One consumer per group, since the group id is part of a client's configuration. It is kept for
  // later calls; if making it failed, the null entry stays and the next call tries again.
  KafkaHandle& reader = readers_[group];
  if (!reader) {
    std::string error;
    reader = NewClient(RD_KAFKA_CONSUMER,
                       {{"bootstrap.servers", bootstrap_},
                        {"group.id", group},
                        {"client.id", "cluster-watch"},
                        {"enable.auto.commit", "false"},
                        {"log_level", "0"}},
                       &error);
    if (!reader) return committed;
  }
  ListHandle list = PartitionsOf(topic, partitions);
  if (rd_kafka_committed(reader.get(), list.get(), static_cast<int>(limit_.count())) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return committed;
  }
  for (int k = 0; k < list->cnt; ++k) {
    const rd_kafka_topic_partition_t& p = list->elems[k];
    // A partition without a commit comes back with a negative offset. It is left out of the map,
    // so callers see "unknown" and not offset 0.
    if (p.err == RD_KAFKA_RESP_ERR_NO_ERROR && p.offset >= 0) committed[p.partition] = p.offset;
  }
  return committed;
}

std::map<int, int64_t> KafkaWatch::Ends(const std::string& topic, int partitions) {
  std::map<int, int64_t> ends;
  // The leaders as the cluster names them now: this client produces
  // nothing, so nothing else refreshes what it knows of the topic, and
  // after a broker is killed it would ask the dead leader for ever.
  ForEachPartition(topic, [](const rd_kafka_metadata_partition_t&) {});
  // One ListOffsets request per leader, all at once: a leader that is away
  // costs one wait, not one per partition.
  ListHandle list = PartitionsOf(topic, partitions);
  // The offset field carries the question in and the answer out: the special END value asks for
  // the latest offset instead of one at a time stamp.
  for (int k = 0; k < list->cnt; ++k) list->elems[k].offset = RD_KAFKA_OFFSET_END;
  // The overall result is not looked at, as some leaders may have answered. An entry without an
  // answer keeps the negative END value and falls out by the test below.
  rd_kafka_offsets_for_times(client_.get(), list.get(), static_cast<int>(limit_.count()));
  for (int k = 0; k < list->cnt; ++k) {
    const rd_kafka_topic_partition_t& p = list->elems[k];
    if (p.err == RD_KAFKA_RESP_ERR_NO_ERROR && p.offset >= 0) ends[p.partition] = p.offset;
  }
  return ends;
}

std::map<int, int> KafkaWatch::Leaders(const std::string& topic) {
  std::map<int, int> leaders;
  ForEachPartition(topic, [&](const rd_kafka_metadata_partition_t& p) { leaders[p.id] = p.leader; });
  return leaders;
}

std::map<int, std::set<int>> KafkaWatch::InSync(const std::string& topic) {
  std::map<int, std::set<int>> in_sync;
  ForEachPartition(topic, [&](const rd_kafka_metadata_partition_t& p) {
    // `isrs` points into the metadata, which is freed when ForEachPartition returns, so the ids
    // are copied here.
    in_sync[p.id] = std::set<int>(p.isrs, p.isrs + p.isr_cnt);
  });
  return in_sync;
}

// Asks for all topics and picks one by name. `fn` must not keep pointers from its argument. If the
// request fails `fn` is not called, so Leaders and InSync return empty maps.
void KafkaWatch::ForEachPartition(const std::string& topic,
                                  const std::function<void(const rd_kafka_metadata_partition_t&)>& fn) {
  const rd_kafka_metadata_t* raw = nullptr;
  if (rd_kafka_metadata(client_.get(), 1, nullptr, &raw, static_cast<int>(limit_.count())) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    return;
  }
  MetadataHandle metadata(raw);
  for (int t = 0; t < metadata->topic_cnt; ++t) {
    if (topic != metadata->topics[t].topic) continue;
    for (int p = 0; p < metadata->topics[t].partition_cnt; ++p) fn(metadata->topics[t].partitions[p]);
  }
}

// The peak and current resident memory in KiB. Both labels are 6 characters long; atol then skips
// the blanks and stops before the unit. A process that is gone, or a line that is absent, gives 0.
std::pair<long, long> MemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long hwm = 0, rss = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
  }
  return {hwm, rss};
}

// The thread starts in the initializer list and uses the other members at once, so `thread_` has
// to be declared after all that Loop touches.
Sampler::Sampler(std::unique_ptr<KafkaWatch> watch, std::vector<Topic> topics, std::string node_url,
                 std::string index, std::chrono::milliseconds period)
    : watch_(std::move(watch)),
      topics_(std::move(topics)),
      node_url_(std::move(node_url)),
      index_(std::move(index)),
      period_(period),
      thread_([this](std::stop_token stop) { Loop(stop); }) {}

Sampler::~Sampler() { Stop(); }

// May be called again, as the destructor does: a joined thread is no longer joinable. A sample
// being taken is finished first, so this can last as long as its requests.
void Sampler::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  {
    // The stop is requested before the lock is taken. Loop tests for it while holding `mu_`, so
    // the signal cannot fall between that test and the start of its wait.
    base::MutexLock lock(&mu_);
    taken_.SignalAll();  // the loop waits on it between samples
  }
  // Joined without the lock, which Loop needs to store its last sample and leave.
  thread_.join();
}

// Watching a number again replaces its entry, which is how a restarted instance gets its new pid.
void Sampler::Watch(int number, pid_t pid, int metrics_port, const std::string& metrics_host) {
  base::MutexLock lock(&mu_);
  targets_[number] = {pid, metrics_port, metrics_host};
}

// A sample under way may still include the instance, since Take works on a copy of the targets.
void Sampler::Forget(int number) {
  base::MutexLock lock(&mu_);
  targets_.erase(number);
}

std::vector<Sample> Sampler::Samples() const {
  base::MutexLock lock(&mu_);
  return samples_;
}

std::optional<Sample> Sampler::Last() const {
  base::MutexLock lock(&mu_);
  if (samples_.empty()) return std::nullopt;
  return samples_.back();
}

std::optional<Sample> Sampler::WaitFor(const std::function<bool(const Sample&)>& done,
                                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  base::MutexLock lock(&mu_);
  // Only samples stored from now on count; one that already fulfils `done` does not end the wait.
  // `done` runs with `mu_` held, so a slow one holds up the sampling loop.
  size_t seen = samples_.size();
  while (Clock::now() < deadline) {
    for (; seen < samples_.size(); ++seen) {
      if (done(samples_[seen])) return samples_[seen];
    }
    taken_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return samples_.size() > seen; });
  }
  // Looks once more at samples that came in just as the deadline passed, which the loop above may
  // have left unseen.
  for (; seen < samples_.size(); ++seen) {
    if (done(samples_[seen])) return samples_[seen];
  }
  return std::nullopt;
}

void Sampler::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Taken before the sample, so the period runs from start to start: with a period of 1 s, a
    // sample of 0.3 s is followed by a wait of 0.7 s, and one of 1.5 s by none.
    const auto next = Clock::now() + period_;
    // Taken without the lock: its requests may last seconds, and readers of the list would wait as
    // long.
    Sample sample = Take();
    base::MutexLock lock(&mu_);
    samples_.push_back(std::move(sample));
    taken_.SignalAll();
    // Until the next period, or at once when stopped (Stop signals).
    taken_.WaitUntil(mu_, next, [&] { return stop.stop_requested(); });
  }
}

Sample Sampler::Take() {
  Sample sample;
  sample.at = Clock::now();
  for (const Topic& topic : topics_) {
    TopicSample& t = sample.topics[topic.name];
    t.group = watch_->Describe(topic.group(), topic.name);
    // Commits are read before the ends. Records may arrive in between, so the end can only look
    // further ahead and a lag from one sample does not turn negative by the order of reading.
    t.committed = watch_->Committed(topic.group(), topic.name, topic.partitions);
    t.ends = watch_->Ends(topic.name, topic.partitions);
  }
  std::map<int, Target> targets;
  {
    base::MutexLock lock(&mu_);
    // Copied so that the scrapes below run without the lock and Watch or Forget need not wait for
    // them.
    targets = targets_;
  }
  for (const auto& [number, target] : targets) {
    InstanceSample& i = sample.instances[number];
    std::tie(i.hwm_kib, i.rss_kib) = MemoryOf(target.pid);
    std::map<std::string, double> metrics = real::Scrape(target.host, target.port);
    // A metric that is not there leaves its field as it was, so an instance that did not answer is
    // not mistaken for one reporting 0.
    if (auto held = metrics.find("orvenna_sender_held_records"); held != metrics.end()) {
      i.held_records = static_cast<int64_t>(held->second);
    }
    if (auto delivered = metrics.find("orvenna_records_delivered_total"); delivered != metrics.end()) {
      i.delivered = delivered->second;
    }
    if (auto healthy = metrics.find("orvenna_healthy"); healthy != metrics.end()) i.healthy = healthy->second == 1;
    if (auto sum = metrics.find("orvenna_es_bulk_request_duration_seconds_sum"); sum != metrics.end()) {
      i.bulk_seconds = sum->second;
    }
    if (auto count = metrics.find("orvenna_es_bulk_request_duration_seconds_count"); count != metrics.end()) {
      i.bulk_requests = count->second;
    }
    for (const auto& [name, value] : metrics) {
      // Adds up the counter over its label sets: 10 and 5 give 15. With no such series the field
      // stays unset.
      if (name.rfind("orvenna_kafka_records_read_total{", 0) == 0) i.read = i.read.value_or(0) + value;
    }
  }
  HttpAnswer count = HttpSend(node_url_ + "/" + index_ + "/_count", "GET", "", "application/json",
                              std::chrono::seconds(2));
  if (count.status == 200) {
    // Without exceptions, a body that is not JSON parses to a discarded value, which is no object,
    // and the document count stays at its default.
    auto body = nlohmann::json::parse(count.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_object() && body.contains("count")) sample.documents = body["count"].get<int64_t>();
  }
  return sample;
}

Stream::Stream(std::vector<std::string> tool, std::string topic, std::string prefix, int rate, int chunk_seconds,
               int max_chunks)
    : tool_(std::move(tool)),
      topic_(std::move(topic)),
      prefix_(std::move(prefix)),
      rate_(rate),
      chunk_seconds_(chunk_seconds),
      max_chunks_(max_chunks),
      thread_([this](std::stop_token stop) { Loop(stop); }) {}

Stream::~Stream() { Stop(); }

// The stop is seen between chunks only, so this waits for the running tool to end.
void Stream::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

int64_t Stream::produced() const {
  base::MutexLock lock(&mu_);
  return produced_;
}

std::string Stream::failures() const {
  base::MutexLock lock(&mu_);
  return failures_;
}

void Stream::Loop(std::stop_token stop) {
  // With a rate of 500 and chunks of 10 s, each run sends 5,000 lines. The cast comes first so
  // that the product is computed in 64 bits.
  const int64_t lines = static_cast<int64_t>(rate_) * chunk_seconds_;
  for (int chunk = 0; chunk < max_chunks_ && !stop.stop_requested(); ++chunk) {
    std::vector<std::string> argv = tool_;
    // The chunk number is part of the prefix, which keeps the lines of different chunks apart.
    argv.insert(argv.end(), {"-X", "enable.idempotence=true", "produce", topic_, "--count", std::to_string(lines),
                             "--prefix", prefix_ + "-" + std::to_string(chunk), "--rate", std::to_string(rate_)});
    // A chunk may wait for a new leader (a broker killed) and for its
    // retries; the tool's own bound is its --timeout.
    real::RunResult run = real::RunToEnd(argv, std::chrono::seconds(chunk_seconds_ + 150));
    base::MutexLock lock(&mu_);
    // Only a chunk whose tool ended with 0 is counted, and then in full. A failed one adds nothing
    // even if part of it arrived, so `produced_` is what was surely delivered.
    if (run.code == 0) {
      produced_ += lines;
    } else {
      // One failure of another kind turns this false for good, whatever later chunks report.
      unsure_ = unsure_ && OnlyUnsureDeliveries(run.out + run.err);
      failures_ += "chunk " + std::to_string(chunk) + " (status " + std::to_string(run.code) + "): " + run.out +
                   run.err + "\n";
    }
  }
}

bool Stream::only_unsure_deliveries() const {
  base::MutexLock lock(&mu_);
  return !failures_.empty() && unsure_;
}

// librdkafka 2.0.2's idempotent producer, when a broker is killed under
// it, may report messages as not delivered with "out of order sequence
// number" that the new leader holds: the chunk is then unsure, not lost.
bool OnlyUnsureDeliveries(const std::string& output) {
  // True needs at least one out-of-sequence line and, apart from empty and "not delivered" lines,
  // nothing else. A tool that failed without output therefore gives false. At most 100,000 lines
  // are read.
  std::istringstream lines(output);
  std::string line;
  bool any = false;
  for (int k = 0; k < 100000 && std::getline(lines, line); ++k) {
    if (line.empty() || line.find(" not delivered") != std::string::npos) continue;
    if (line.find("delivery failed: Broker: Broker received an out of order sequence number") == std::string::npos) {
      return false;
    }
    any = true;
  }
  return any;
}

int64_t StoredAgain(const std::string& node_url, const std::string& index) {
  using nlohmann::json;
  // The version has to be asked for: hits do not carry it otherwise, and the default of 1 below
  // would make every document look written once.
  real::NodeAnswer page = real::AskNode(
      node_url, "POST", "/" + index + "/_search?scroll=1m",
      json{{"size", 5000}, {"version", true}, {"_source", false}, {"sort", json::array({"_doc"})}}.dump(),
      std::chrono::seconds(60));
  int64_t again = 0;
  std::string scroll;
  // At most 1,000 pages of 5,000: far more than a run stores.
  for (int pages = 0; pages < 1000; ++pages) {
    // A page that fails gives -1 even after good ones, as a partial sum would pass for a full
    // count.
    if (page.status != 200 || !page.body.is_object()) return -1;
    scroll = page.body.value("_scroll_id", "");
    // A reference into `page`, valid until the next page is assigned below. If the hits are
    // absent, the lookup yields null, which is empty and ends the loop.
    const json& hits = page.body["hits"]["hits"];
    if (hits.empty()) break;
    // A document written once has version 1 and adds 0; one written three times has version 3 and
    // adds 2.
    for (const json& hit : hits) again += hit.value("_version", int64_t{1}) - 1;
    page = real::AskNode(node_url, "POST", "/_search/scroll", json{{"scroll", "1m"}, {"scroll_id", scroll}}.dump(),
                         std::chrono::seconds(60));
  }
  // Frees the scroll on the node now instead of leaving it until its minute runs out.
  if (!scroll.empty()) real::AskNode(node_url, "DELETE", "/_search/scroll", json{{"scroll_id", scroll}}.dump());
  return again;
}

Generations GenerationsOf(const std::vector<std::string>& broker_logs, const std::string& group) {
  Generations g;
  // The text after the name keeps group "a" from matching a line about group "ab".
  const std::string stabilized = "Stabilized group " + group + " generation ";
  const std::string preparing = "Preparing to rebalance group " + group + " ";
  for (const std::string& path : broker_logs) {
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
      if (size_t at = line.find(stabilized); at != std::string::npos) {
        // The highest number over all logs, since the coordinator may move from broker to broker;
        // rebalances are summed over them. atoi stops at the first character that is no digit.
        g.latest = std::max(g.latest, std::atoi(line.c_str() + at + stabilized.size()));
      }
      if (line.find(preparing) != std::string::npos) ++g.rebalances;
    }
  }
  return g;
}

// --- readings -----------------------------------------------------------------

namespace {

// A series of one counter that should keep up with a target: the longest
// time it stood still while behind. `at(k)` gives the k-th reading
// {value, target}, nullopt when unknown.
template <typename Reading>
Stall LongestStill(const std::vector<Sample>& samples, Clock::time_point after, Reading at) {
  // A stall counts from the last reading that moved or was caught up, not from the first seen
  // behind. With {5, 5} at 0 s, {5, 8} at 1 s and {8, 8} at 4 s, it lasts 4 s.
  Stall longest;
  std::optional<int64_t> value;
  Clock::time_point since{};
  bool behind = false;
  auto close = [&](Clock::time_point to) {
    // A stall that began before `after` is dropped whole, not cut to the part behind it. Of equal
    // stalls the first is kept.
    if (behind && since >= after && Seconds(to - since) > longest.seconds) {
      longest.seconds = Seconds(to - since);
      longest.from = since;
      longest.to = to;
    }
  };
  for (const Sample& s : samples) {
    std::optional<std::pair<int64_t, int64_t>> reading = at(s);
    if (!reading) continue;  // nothing known: the stall, if any, goes on
    auto [now, target] = *reading;
    if (!value || now != *value || now >= target) {
      // Moved on, or caught up: a stall ends here, the next may begin.
      close(s.at);
      value = now;
      since = s.at;
      behind = now < target;
      continue;
    }
    behind = true;
  }
  // A stall still open at the last sample is measured up to there; otherwise one that never ended
  // would go unreported.
  if (!samples.empty()) close(samples.back().at);
  return longest;
}

}  // namespace

Stall LongestCommitStallOf(const std::vector<Sample>& samples, const std::vector<Topic>& topics,
                           const std::map<std::string, std::set<int>>& partitions, Clock::time_point after) {
  Stall longest;
  for (const Topic& topic : topics) {
    auto wanted = partitions.find(topic.name);
    // Topics without an entry in `partitions` are skipped, so a caller can ask about just the
    // partitions an event touched.
    if (wanted == partitions.end()) continue;
    for (int p : wanted->second) {
      Stall stall = LongestStill(samples, after, [&](const Sample& s) -> std::optional<std::pair<int64_t, int64_t>> {
        auto t = s.topics.find(topic.name);
        if (t == s.topics.end()) return std::nullopt;
        auto c = t->second.committed.find(p);
        auto e = t->second.ends.find(p);
        // Without both offsets the reading is unknown: it neither ends a stall nor starts one.
        if (c == t->second.committed.end() || e == t->second.ends.end()) return std::nullopt;
        return std::make_pair(c->second, e->second);
      });
      if (stall.seconds > longest.seconds) {
        longest = stall;
        longest.topic = topic.name;
        longest.partition = p;
      }
    }
  }
  return longest;
}

Stall LongestCommitStall(const std::vector<Sample>& samples, const std::vector<Topic>& topics) {
  std::map<std::string, std::set<int>> all;
  for (const Topic& topic : topics) {
    for (int p = 0; p < topic.partitions; ++p) all[topic.name].insert(p);
  }
  // The clock's epoch as the start leaves no stall out.
  return LongestCommitStallOf(samples, topics, all, Clock::time_point{});
}

Stall LongestStoreStall(const std::vector<Sample>& samples,
                        const std::function<int64_t(const Sample&)>& produced) {
  return LongestStill(samples, Clock::time_point{}, [&](const Sample& s) -> std::optional<std::pair<int64_t, int64_t>> {
    int64_t target = produced(s);
    // A negative number on either side means unknown, and `produced` can use that too.
    if (s.documents < 0 || target < 0) return std::nullopt;
    return std::make_pair(s.documents, target);
  });
}

std::string CauseOf(const Stall& stall, const std::vector<Event>& events, std::chrono::milliseconds slack) {
  std::ostringstream out;
  for (const Event& e : events) {
    // Events up to `slack` before the stall count as well. For a stall from 100 s to 110 s and a
    // slack of 5 s, one at 96 s is listed with "-4.0 s", one at 94 s is not.
    if (e.at + slack < stall.from || e.at > stall.to) continue;
    if (out.tellp() > 0) out << "; ";
    char offset[32];
    std::snprintf(offset, sizeof(offset), "%+.1f s", Seconds(e.at - stall.from));
    out << e.what << " (" << offset << ")";
  }
  return out.tellp() > 0 ? out.str() : "none";
}

std::optional<Sample> FirstAfter(const std::vector<Sample>& samples, Clock::time_point from,
                                 const std::function<bool(const Sample&)>& done) {
  for (const Sample& s : samples) {
    if (s.at >= from && done(s)) return s;
  }
  return std::nullopt;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

namespace {

constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// A slot of 0 is free. These are atomics because the handler may interrupt any code, even one
// holding a mutex it would then wait for.
std::atomic<pid_t> doomed[32];
struct sigaction before_crash[NSIG];

// Kills what is listed, puts the handler that was there back and returns:
// the fault happens again (or abort raises again) and takes its course.
void OnCrash(int signal) {
  // The handler keeps to kill, sigaction and atomic loads, which may be used inside a signal
  // handler; allocating or logging here could hang the crashing process.
  for (std::atomic<pid_t>& pid : doomed) {
    if (pid_t p = pid.load(); p > 0) kill(p, SIGKILL);
  }
  sigaction(signal, &before_crash[signal], nullptr);
}

void WatchForCrashes() {
  static std::once_flag once;
  // Installed once only: a second round would save OnCrash itself as the earlier handler, and
  // OnCrash would then restore itself and be entered again without end.
  std::call_once(once, [] {
    for (int signal : kCrashSignals) {
      struct sigaction action = {};
      action.sa_handler = OnCrash;
      sigemptyset(&action.sa_mask);
      sigaction(signal, &action, &before_crash[signal]);
    }
  });
}

}  // namespace

void KillOnCrash(pid_t pid) {
  WatchForCrashes();
  for (std::atomic<pid_t>& slot : doomed) {
    // Set anew for each slot, because a failed exchange writes the value it found into `empty`.
    // The list holds 32 pids at most.
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// Clears each slot that holds the pid. Call it once the process is no longer to be killed: after
// it is reaped, the system may give its number to another process.
void SpareOnCrash(pid_t pid) {
  for (std::atomic<pid_t>& slot : doomed) {
    pid_t expected = pid;
    slot.compare_exchange_strong(expected, 0);
  }
}

}  // namespace orvenna::test::cluster
