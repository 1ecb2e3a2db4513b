// Several instances of the service on a three-broker cluster (replication
// factor 3, min.insync.replicas 2) and the real node, while a fault happens
// in the middle of a stream of lines: an instance killed (or stopped, at most
// once), a broker killed that leads partitions (and, in one kind of run, the
// groups' coordinator) and started again, an instance added and one taken
// away, the node stopped for 45 s. Each run reads a topic of 12 partitions
// and one of 3, produced at a fixed rate in acknowledged chunks until the
// fault's last step is over; then it waits for the end and counts: every
// message a document (by id at least once; by its line and the node's terms
// aggregation for doubles at most once), the committed offsets at the end
// offsets. A sampler looks at the groups (members, assignments,
// coordinator), the offsets, each instance's memory and held records and
// the node's count every half second; the failover and rebalance times, the
// longest stalls and what fell in them come from its samples. Each run
// prints one table row (and appends it to $ORVENNA_CLUSTER_TABLE).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/cluster_support.h"
#include "e2e/e2e_support.h"
#include "real/real_support.h"
#include "support/wait.h"

namespace orvenna::test::cluster {
namespace {

using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Lines a second into the topics of 12 and of 3 partitions, in chunks of
// this many seconds; a run's stream ends after its fault, within the bound.
constexpr int kRate12 = 150;
constexpr int kRate3 = 50;
constexpr int kChunkSeconds = 4;
constexpr int kMaxChunks = 60;  // four minutes of lines at most
// The node's outage. Lines go on at the usual rate through it (and the
// node's start, 20 to 70 s here): each instance's sender fills with some
// thousands, below what it may keep.
constexpr auto kNodeOutage = 45s;
// What three instances store a second at least once the node is back: the
// rate they keep up with in every other run. The backlog's bound follows
// from it, plus a minute for the first bulk retries to come due and the
// node to take writes.
constexpr int kCatchUpRate = kRate12 + kRate3;
constexpr auto kCatchUpSlack = 60s;
// [es] bulk_size of every instance. The sender keeps at most 10 x that for
// retries (at least 10,000) and takes from a queue of bulk_size: what an
// instance may hold while the node is away.
constexpr int kBulkSize = 1000;
constexpr int64_t kMostHeld = 10000 + 2 * kBulkSize;
// The session time-out of the service's consumers: a member killed without
// leaving is dropped from its group after it, and its partitions move.
constexpr double kSessionTimeoutS = 30;

enum class Fault {
  kInstanceKill,
  kBrokerKillLeader,
  kBrokerKillCoordinator,
  kScaleOutIn,
  kNodeStop,
  // An instance stopped in order and started again at once, its consumers
  // static members ([kafka] instance_id), or dynamic ones as by default.
  kRestartStatic,
  kRestartDynamic,
};

struct Case {
  Fault fault;
  bool at_least_once;
};

std::string FaultName(Fault f) {
  switch (f) {
    case Fault::kInstanceKill: return "InstanceKill";
    case Fault::kBrokerKillLeader: return "BrokerKillLeader";
    case Fault::kBrokerKillCoordinator: return "BrokerKillCoordinator";
    case Fault::kScaleOutIn: return "ScaleOutIn";
    case Fault::kNodeStop: return "NodeStop";
    case Fault::kRestartStatic: return "RestartStatic";
    case Fault::kRestartDynamic: return "RestartDynamic";
  }
  return "?";
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return FaultName(info.param.fault) + (info.param.at_least_once ? "_AtLeastOnce" : "_AtMostOnce");
}

// One instance of the service.
struct Instance {
  std::unique_ptr<Process> process;
  int port = 0;
  long peak_kib = 0;  // VmHWM when it was last looked at
};

class ClusterTest : public real::RealTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RealTest::SetUp());
    ASSERT_EQ(Env("KAFKA_BROKERS"), "3") << "the cluster runs need the stack with three brokers";
    const std::string mode = GetParam().at_least_once ? "alo" : "amo";
    const std::string run = Fresh(ToLower(FaultName(GetParam().fault)) + "-" + mode);
    topics_ = {{run + "-t12", 12}, {run + "-t3", 3}};
    index_ = run;
    for (const Topic& t : topics_) {
      real::RunResult r = Kafka({"create-topic", t.name, "--partitions", std::to_string(t.partitions), "--replication", "3"});
      ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    ASSERT_NO_FATAL_FAILURE(Agent("a", {topics_[0].name, topics_[1].name}));
    std::string error;
    watch_ = KafkaWatch::Open(bootstrap_, 3s, &error);
    ASSERT_TRUE(watch_) << error;
    auto sampler_watch = KafkaWatch::Open(bootstrap_, 3s, &error);
    ASSERT_TRUE(sampler_watch) << error;
    sampler_ = std::make_unique<Sampler>(std::move(sampler_watch), topics_, es_, index_, 500ms);
  }

  void TearDown() override {
    // The streams and the sampler first, then whatever still runs (by PID).
    streams_.clear();
    if (sampler_) sampler_->Stop();
    for (auto& [n, i] : instances_) {
      if (i.process) SpareOnCrash(i.process->pid());
    }
    if (HasFailure()) KeepLogs();
    instances_.clear();
    // A run that failed half-way leaves the stack whole for the next one.
    if (broker_down_ > 0) {
      real::RunResult r = StackCommand({"start-broker", std::to_string(broker_down_)});
      EXPECT_EQ(r.code, 0) << "broker " << broker_down_ << " did not start again: " << r.out << r.err;
    }
    if (node_down_) {
      real::RunResult r = StackCommand({"start-opensearch"});
      EXPECT_EQ(r.code, 0) << "the node did not start again: " << r.out << r.err;
    }
    RealTest::TearDown();
  }

  // A failed run's instances' logs, beside the table:
  // <table>.<run>-instance-<n>.log (their stop first, so the log is whole).
  void KeepLogs() {
    const char* table = std::getenv("ORVENNA_CLUSTER_TABLE");
    if (table == nullptr || *table == '\0') return;
    for (auto& [n, i] : instances_) {
      if (!i.process) continue;
      if (!i.process->WaitFor(0ms)) {
        i.process->Signal(SIGKILL);
        i.process->WaitFor(10s);
      }
      std::ofstream(std::string(table) + "." + index_ + "-instance-" + std::to_string(n) + ".log") << i.process->Stderr();
    }
  }

  static std::string ToLower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void Note(const std::string& what) {
    events_.push_back({Clock::now(), what});
    std::printf("cluster: +%6.1f s %s\n", Seconds(events_.back().at - begin_), what.c_str());
    std::fflush(stdout);
  }

  void StartInstance(int n) {
    real::Settings s;
    s.delivery = GetParam().at_least_once ? "at-least-once" : "at-most-once";
    s.index = index_;
    s.bulk_size = kBulkSize;
    s.metrics_port = FreeLoopbackPort();
    if (static_members_) s.instance_id = "orvenna-" + std::to_string(n);
    Instance& i = instances_[n];
    i.port = s.metrics_port;
    i.process = Start(WriteSettings(s, "instance-" + std::to_string(n) + ".conf"));
    ASSERT_TRUE(i.process);
    KillOnCrash(i.process->pid());
    sampler_->Watch(n, i.process->pid(), i.port);
    Note("instance " + std::to_string(n) + " started");
  }

  void KillInstance(int n) {
    Instance& i = instances_.at(n);
    i.peak_kib = MemoryOf(i.process->pid()).first;
    sampler_->Forget(n);
    i.process->Signal(SIGKILL);
    SpareOnCrash(i.process->pid());
    Note("instance " + std::to_string(n) + " killed (SIGKILL)");
    ASSERT_TRUE(i.process->WaitFor(10s));
  }

  void StopInstance(int n) {
    Instance& i = instances_.at(n);
    i.peak_kib = MemoryOf(i.process->pid()).first;
    Note("instance " + std::to_string(n) + " stopping (SIGTERM)");
    ASSERT_NO_FATAL_FAILURE(StopInOrder(*i.process));
    SpareOnCrash(i.process->pid());
    sampler_->Forget(n);
    Note("instance " + std::to_string(n) + " stopped");
  }

  // Both groups stable with `members` members and every partition assigned.
  bool Settled(const Sample& s, size_t members) const {
    for (const Topic& t : topics_) {
      auto it = s.topics.find(t.name);
      if (it == s.topics.end() || !it->second.group.SettledWith(members, t.partitions)) return false;
    }
    return true;
  }

  // The committed offset of every partition (-1 where none is known).
  std::map<std::string, std::map<int, int64_t>> CommittedOf(const Sample& s) const {
    std::map<std::string, std::map<int, int64_t>> committed;
    for (const Topic& t : topics_) {
      const auto& known = s.topics.at(t.name).committed;
      for (int p = 0; p < t.partitions; ++p) committed[t.name][p] = known.count(p) ? known.at(p) : -1;
    }
    return committed;
  }

  // Every partition of `partitions` committed beyond `before`.
  static bool AllBeyond(const Sample& s, const std::map<std::string, std::set<int>>& partitions,
                        const std::map<std::string, std::map<int, int64_t>>& before) {
    for (const auto& [topic, wanted] : partitions) {
      const auto& committed = s.topics.at(topic).committed;
      for (int p : wanted) {
        auto c = committed.find(p);
        if (c == committed.end() || c->second <= before.at(topic).at(p)) return false;
      }
    }
    return true;
  }

  std::map<std::string, std::set<int>> AllPartitions() const {
    std::map<std::string, std::set<int>> all;
    for (const Topic& t : topics_) {
      for (int p = 0; p < t.partitions; ++p) all[t.name].insert(p);
    }
    return all;
  }

  // Waits until every partition has been committed beyond what `s` showed:
  // each has had lines since, read and (at least once) stored.
  void AwaitProgressSince(const Sample& s, const std::string& what) {
    auto before = CommittedOf(s);
    auto all = AllPartitions();
    auto done = sampler_->WaitFor([&](const Sample& now) { return AllBeyond(now, all, before); }, 90s);
    ASSERT_TRUE(done) << "not every partition moved on " << what;
    Note("every partition moved on " + what);
  }

  int64_t ProducedNow(const Sample& s) const {
    int64_t total = 0;
    for (const Topic& t : topics_) {
      const auto& ends = s.topics.at(t.name).ends;
      if (ends.size() != static_cast<size_t>(t.partitions)) return -1;
      for (const auto& [p, end] : ends) total += end;
    }
    return total;
  }

  bool AllCommitted(const Sample& s) const {
    for (const Topic& t : topics_) {
      const TopicSample& ts = s.topics.at(t.name);
      if (ts.ends.size() != static_cast<size_t>(t.partitions) || ts.committed != ts.ends) return false;
    }
    return true;
  }

  void StartStreams(int rate12, int rate3) {
    std::vector<std::string> tool = {Env("KAFKA_TOOL"), "--bootstrap", bootstrap_, "--timeout", "120", "-X",
                                     "log_level=0"};
    streams_.push_back(std::make_unique<Stream>(tool, topics_[0].name, topics_[0].name, rate12, kChunkSeconds,
                                                kMaxChunks));
    streams_.push_back(std::make_unique<Stream>(tool, topics_[1].name, topics_[1].name, rate3, kChunkSeconds,
                                                kMaxChunks));
    Note("producing " + std::to_string(rate12 + rate3) + " lines a second");
  }

  // The run until its instances are settled and every partition has
  // committed lines: the samples from then on are the ones read.
  void Begin(int instances, int rate12 = kRate12, int rate3 = kRate3) {
    begin_ = Clock::now();
    for (int n = 1; n <= instances; ++n) ASSERT_NO_FATAL_FAILURE(StartInstance(n));
    ASSERT_TRUE(sampler_->WaitFor([&](const Sample& s) { return Settled(s, instances); }, 120s))
        << "the groups did not settle with " << instances << " members";
    Note("groups settled with " + std::to_string(instances) + " members");
    ASSERT_NO_FATAL_FAILURE(StartStreams(rate12, rate3));
    auto warm = sampler_->WaitFor(
        [&](const Sample& s) {
          for (const auto& [topic, committed] : CommittedOf(s)) {
            for (const auto& [p, offset] : committed) {
              if (offset <= 0) return false;
            }
          }
          return true;
        },
        90s);
    ASSERT_TRUE(warm) << "not every partition was read and committed";
    warm_ = warm->at;
    Note("every partition committed");
  }

  // The lines `stream` produced into `topic`: its acknowledged ones, or
  // what the topic holds when its producer was unsure of some.
  int64_t ProducedInto(const Stream& stream, const std::string& topic) {
    const int64_t held = EndOffsetTotal(topic);
    if (stream.only_unsure_deliveries()) {
      Note(topic + ": the producer was unsure of some lines; the topic holds " + std::to_string(held));
      return held;
    }
    EXPECT_EQ(stream.failures(), "");
    EXPECT_EQ(held, stream.produced()) << "the idempotent producer stored a line twice or lost one";
    return stream.produced();
  }

  // Stops producing, waits for every line to be stored and committed, stops
  // the instances that run, and checks and prints the run.
  void Finish(const std::string& figure) {
    for (auto& s : streams_) s->Stop();
    Note("producing stopped");
    int64_t produced = 0;
    for (size_t k = 0; k < streams_.size(); ++k) {
      produced += ProducedInto(*streams_[k], topics_[k].name);
    }
    const bool alo = GetParam().at_least_once;
    EXPECT_TRUE(WaitForCount(index_, produced, 240s)) << real::CountDocuments(es_, index_) << " of " << produced;
    EXPECT_TRUE(sampler_->WaitFor([&](const Sample& s) { return AllCommitted(s); }, 60s))
        << "the committed offsets did not reach the end offsets";
    Note("everything stored and committed");
    std::vector<int> running;
    for (auto& [n, i] : instances_) {
      if (i.process && !i.process->WaitFor(0ms)) running.push_back(n);
    }
    for (int n : running) ASSERT_NO_FATAL_FAILURE(StopInstance(n));
    sampler_->Stop();

    const int64_t documents = real::CountDocuments(es_, index_);
    int64_t missing = 0, doubled = 0, again = 0;
    if (alo) {
      std::vector<std::string> ids;
      for (const Topic& t : topics_) {
        std::vector<std::string> more = IdsOf(t.name);
        ids.insert(ids.end(), more.begin(), more.end());
      }
      EXPECT_EQ(static_cast<int64_t>(ids.size()), produced);
      std::set<std::string> twice;
      std::set<std::string> lost = real::MissingIds(es_, {index_}, ids, &twice);
      missing = static_cast<int64_t>(lost.size());
      EXPECT_THAT(lost, IsEmpty());
      again = StoredAgain(es_, index_);
      EXPECT_GE(again, 0) << "the node did not answer the scroll";
      EXPECT_EQ(documents, produced);
    } else {
      std::map<std::string, int64_t> doubles = real::Doubles(es_, index_);
      for (const auto& [line, count] : doubles) doubled += count - 1;
      missing = produced - (documents - doubled);
      EXPECT_THAT(doubles, IsEmpty()) << "lines stored twice at most once";
      EXPECT_EQ(missing, 0);
    }
    for (const Topic& t : topics_) {
      EXPECT_EQ(CommittedTotal(t.name, t.group()), EndOffsetTotal(t.name)) << t.name;
    }
    stored_again_ = again;
    Report(produced, documents, missing, doubled, again, figure);
  }

  void Report(int64_t produced, int64_t documents, int64_t missing, int64_t doubled, int64_t again,
              const std::string& figure) {
    std::vector<Sample> samples = sampler_->Samples();
    std::vector<Sample> read;
    std::copy_if(samples.begin(), samples.end(), std::back_inserter(read),
                 [&](const Sample& s) { return s.at >= warm_; });
    Stall commit = LongestCommitStall(read, topics_);
    Stall store = LongestStoreStall(read, [&](const Sample& s) { return ProducedNow(s); });
    std::ostringstream peaks;
    for (const auto& [n, i] : instances_) {
      long peak = i.peak_kib;
      for (const Sample& s : samples) {
        if (auto it = s.instances.find(n); it != s.instances.end()) peak = std::max(peak, it->second.hwm_kib);
      }
      peaks << (peaks.tellp() > 0 ? " / " : "") << n << ": " << peak / 1024;
    }
    char commit_text[64], store_text[64];
    std::snprintf(commit_text, sizeof(commit_text), "%.1f s (%s p%d)", commit.seconds,
                  commit.topic == topics_[0].name ? "t12" : "t3", commit.partition);
    std::snprintf(store_text, sizeof(store_text), "%.1f s", store.seconds);
    std::ostringstream row;
    row << "| " << FaultName(GetParam().fault) << " | " << (GetParam().at_least_once ? "at-least-once" : "at-most-once")
        << " | " << produced << " | " << documents << " | " << missing << " | "
        << (GetParam().at_least_once ? std::to_string(again) + " sent again" : std::to_string(doubled)) << " | "
        << commit_text << ": " << CauseOf(commit, events_, 2s) << " | " << store_text << ": "
        << CauseOf(store, events_, 2s) << " | " << peaks.str() << " | " << figure << " |";
    std::printf("cluster: | run | mode | produced | documents | missing | doubled | longest commit stall: what fell "
                "in it | longest store stall | peak MiB | figures |\n");
    std::printf("cluster: %s\n", row.str().c_str());
    std::fflush(stdout);
    if (const char* table = std::getenv("ORVENNA_CLUSTER_TABLE"); table != nullptr && *table != '\0') {
      std::ofstream(table, std::ios::app) << row.str() << "\n";
    }
  }

  // The broker to kill: the coordinator of the 12-partition topic's group,
  // or a broker that leads partitions and coordinates neither group.
  int Victim(bool coordinator, const Sample& s) {
    std::set<int> coordinators;
    for (const Topic& t : topics_) coordinators.insert(s.topics.at(t.name).group.coordinator);
    std::map<int, int> led;  // broker -> partitions it leads
    for (const Topic& t : topics_) {
      for (const auto& [p, leader] : watch_->Leaders(t.name)) ++led[leader];
    }
    if (coordinator) {
      int c = s.topics.at(topics_[0].name).group.coordinator;
      EXPECT_GT(led[c], 0) << "the coordinator leads no partition";
      return c;
    }
    for (int b = 1; b <= 3; ++b) {
      if (!coordinators.count(b) && led[b] > 0) return b;
    }
    ADD_FAILURE() << "every broker that leads partitions coordinates a group";
    return -1;
  }

  std::map<std::string, std::set<int>> LedBy(int broker) {
    std::map<std::string, std::set<int>> led;
    for (const Topic& t : topics_) {
      for (const auto& [p, leader] : watch_->Leaders(t.name)) {
        if (leader == broker) led[t.name].insert(p);
      }
    }
    return led;
  }

  // The partitions instance `n`'s scrape shows assigned, by topic (-1 where
  // none shows).
  std::map<std::string, int> AssignedOf(int n) {
    const std::map<std::string, double> samples = real::Scrape(instances_.at(n).port);
    std::map<std::string, int> assigned;
    for (const Topic& t : topics_) {
      auto it = samples.find("orvenna_kafka_assigned_partitions{topic=\"" + t.name + "\"}");
      assigned[t.name] = it == samples.end() ? -1 : static_cast<int>(it->second);
    }
    return assigned;
  }

  std::vector<std::string> BrokerLogs() {
    std::vector<std::string> logs;
    for (int b = 1; b <= 3; ++b) logs.push_back(Env("KAFKA_BROKER_" + std::to_string(b) + "_LOG"));
    return logs;
  }

  // Of `partitions`, the messages the node holds beyond the group's
  // committed offsets: what their next reader reads and sends again.
  int64_t StoredBeyondCommitted(const std::map<std::string, std::set<int>>& partitions) {
    std::vector<std::string> ids;
    for (const Topic& t : topics_) {
      auto wanted = partitions.find(t.name);
      if (wanted == partitions.end()) continue;
      const std::map<int, int64_t> committed = watch_->Committed(t.group(), t.name, t.partitions);
      const std::map<int, int64_t> ends = watch_->Ends(t.name, t.partitions);
      for (int p : wanted->second) {
        const int64_t from = committed.count(p) ? committed.at(p) : 0;
        for (int64_t offset = from; ends.count(p) && offset < ends.at(p); ++offset) {
          ids.push_back(t.name + "-" + std::to_string(p) + "-" + std::to_string(offset));
        }
      }
    }
    const std::set<std::string> missing = real::MissingIds(es_, {index_}, ids, nullptr);
    return static_cast<int64_t>(ids.size() - missing.size());
  }

  void RunInstanceKill();
  void RunBrokerKill(bool coordinator);
  void RunScaleOutIn();
  void RunNodeStop();
  void RunRestart(bool static_members);

  std::vector<Topic> topics_;
  std::string index_;
  std::unique_ptr<KafkaWatch> watch_;  // the test thread's
  std::unique_ptr<Sampler> sampler_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::map<int, Instance> instances_;
  std::vector<Event> events_;
  Clock::time_point begin_ = Clock::now();
  Clock::time_point warm_{};
  int broker_down_ = 0;     // the broker a run killed and has not started again
  bool node_down_ = false;  // the node is stopped
  bool static_members_ = false;  // the instances have instance ids
  int64_t stored_again_ = -1;    // at least once, what Finish counted
};

// At least once: kill -9 of one of three; its partitions move once its
// session expires. At most once a kill loses what it held by design: an
// orderly stop instead, whose partitions move at once.
void ClusterTest::RunInstanceKill() {
  const bool alo = GetParam().at_least_once;
  ASSERT_NO_FATAL_FAILURE(Begin(3));
  ASSERT_TRUE(sampler_->WaitFor([&](const Sample& s) { return s.instances.count(3) && s.instances.at(3).delivered > 0; },
                                60s))
      << "instance 3 delivered nothing";
  auto settled_before = sampler_->WaitFor([&](const Sample& s) { return Settled(s, 3); }, 30s);
  ASSERT_TRUE(settled_before) << "the groups are not settled with three members";
  const Sample before = *settled_before;
  const auto fault = Clock::now();
  if (alo) {
    ASSERT_NO_FATAL_FAILURE(KillInstance(3));
  } else {
    ASSERT_NO_FATAL_FAILURE(StopInstance(3));
  }
  auto settled = sampler_->WaitFor([&](const Sample& s) { return Settled(s, 2); }, 90s);
  ASSERT_TRUE(settled) << "the partitions did not move to the two left";
  const double failover = Seconds(settled->at - fault);
  Note("groups settled with 2 members");
  // The partitions the gone member had: those of the member ids that left.
  std::map<std::string, std::set<int>> moved;
  for (const Topic& t : topics_) {
    const auto& after = settled->topics.at(t.name).group.members;
    for (const auto& [member, owned] : before.topics.at(t.name).group.members) {
      if (!after.count(member)) moved[t.name].insert(owned.begin(), owned.end());
    }
  }
  auto resumed = sampler_->WaitFor([&](const Sample& s) { return AllBeyond(s, moved, CommittedOf(before)); }, 60s);
  ASSERT_TRUE(resumed) << "the moved partitions were not read again";
  const double resume = Seconds(resumed->at - fault);
  Note("the moved partitions committed again");
  ASSERT_NO_FATAL_FAILURE(AwaitProgressSince(*resumed, "after the failover"));
  char figure[160];
  std::snprintf(figure, sizeof(figure), "%s: groups settled %.1f s after, its partitions committed again after %.1f s",
                alo ? "kill -9" : "SIGTERM", failover, resume);
  ASSERT_NO_FATAL_FAILURE(Finish(figure));
  if (alo) {
    // Its heartbeats stop: the coordinator waits out the session time-out.
    EXPECT_GE(failover, kSessionTimeoutS - 3) << "the group moved on before the session time-out";
    EXPECT_LE(failover, kSessionTimeoutS + 10) << "the rebalance after the session time-out took long";
  } else {
    EXPECT_LE(failover, 15) << "an orderly stop leaves its group at once";
  }
}

// A broker killed that leads partitions (and, with `coordinator`, the
// coordinator of the 12-partition topic's group): reading goes on on the new
// leaders; started again, it rejoins the ISRs and nothing stalls.
void ClusterTest::RunBrokerKill(bool coordinator) {
  ASSERT_NO_FATAL_FAILURE(Begin(3));
  auto settled_before = sampler_->WaitFor([&](const Sample& s) { return Settled(s, 3); }, 30s);
  ASSERT_TRUE(settled_before) << "the groups are not settled with three members";
  const Sample before = *settled_before;
  const int victim = Victim(coordinator, before);
  ASSERT_GT(victim, 0);
  std::map<std::string, std::set<int>> led = LedBy(victim);
  const auto fault = Clock::now();
  real::RunResult killed = StackCommand({"stop-broker", std::to_string(victim), "--kill"});
  broker_down_ = victim;
  ASSERT_EQ(killed.code, 0) << killed.out << killed.err;
  Note("broker " + std::to_string(victim) + " killed (SIGKILL)" + (coordinator ? ", the coordinator" : ""));
  auto resumed = sampler_->WaitFor([&](const Sample& s) { return AllBeyond(s, led, CommittedOf(before)); }, 120s);
  ASSERT_TRUE(resumed) << "the partitions broker " << victim << " led were not read again";
  const double resume = Seconds(resumed->at - fault);
  Note("its partitions committed again on their new leaders");
  auto coordinated = sampler_->WaitFor(
      [&](const Sample& s) {
        for (const Topic& t : topics_) {
          int c = s.topics.at(t.name).group.coordinator;
          if (c < 0 || c == victim) return false;
        }
        return Settled(s, 3);
      },
      60s);
  ASSERT_TRUE(coordinated) << "the groups did not settle on the brokers left";

  const auto restart = Clock::now();
  Note("starting broker " + std::to_string(victim));
  real::RunResult started = StackCommand({"start-broker", std::to_string(victim)});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  broker_down_ = 0;
  Note("broker " + std::to_string(victim) + " answers");
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Topic& t : topics_) {
          auto in_sync = watch_->InSync(t.name);
          if (in_sync.size() != static_cast<size_t>(t.partitions)) return false;
          for (const auto& [p, isr] : in_sync) {
            if (!isr.count(victim)) return false;
          }
        }
        return true;
      },
      120s, 500ms))
      << "broker " << victim << " did not rejoin every ISR";
  const double rejoin = Seconds(Clock::now() - restart);
  Note("broker " + std::to_string(victim) + " in every ISR");
  ASSERT_NO_FATAL_FAILURE(AwaitProgressSince(*sampler_->Last(), "after the rejoin"));
  Stall after = LongestCommitStallOf(sampler_->Samples(), topics_, AllPartitions(), restart);
  char figure[200];
  std::snprintf(figure, sizeof(figure),
                "broker %d led %zu+%zu partitions; read again after %.1f s; back in every ISR %.1f s after its start; "
                "longest stall since %.1f s",
                victim, led[topics_[0].name].size(), led[topics_[1].name].size(), resume, rejoin, after.seconds);
  ASSERT_NO_FATAL_FAILURE(Finish(figure));
  // Leaders move once the controller fences the broker (its session with
  // the controller, 9 s), and the consumers find them at once.
  EXPECT_LE(resume, 30) << "reading did not resume on the new leaders in time";
  // A rejoin moves no leader and no member: what stalls longer than a few
  // bulk periods is a fault.
  EXPECT_LE(after.seconds, 12) << "a partition stalled after the broker came back: " << after.topic << " p"
                               << after.partition << ": " << CauseOf(after, events_, 2s);
}

// Two instances, a third started while they read, then the first stopped
// in order: each rebalance takes seconds, the counts hold.
void ClusterTest::RunScaleOutIn() {
  ASSERT_NO_FATAL_FAILURE(Begin(2));
  const auto out = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartInstance(3));
  auto three = sampler_->WaitFor([&](const Sample& s) { return Settled(s, 3); }, 60s);
  ASSERT_TRUE(three) << "the newcomer did not get partitions";
  const double out_s = Seconds(three->at - out);
  Note("groups settled with 3 members");
  ASSERT_NO_FATAL_FAILURE(AwaitProgressSince(*three, "with three members"));
  const auto in = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StopInstance(1));
  auto two = sampler_->WaitFor([&](const Sample& s) { return Settled(s, 2); }, 60s);
  ASSERT_TRUE(two) << "the groups did not settle after the orderly stop";
  const double in_s = Seconds(two->at - in);
  Note("groups settled with 2 members");
  ASSERT_NO_FATAL_FAILURE(AwaitProgressSince(*two, "with two members"));
  char figure[160];
  std::snprintf(figure, sizeof(figure), "scale-out settled in %.1f s (the newcomer's start included), scale-in in %.1f s",
                out_s, in_s);
  ASSERT_NO_FATAL_FAILURE(Finish(figure));
  // The newcomer's start (an ASan binary, etcd, the node's check) and one
  // rebalance; the orderly stop's own delivery (up to 10 s) and one.
  EXPECT_LE(out_s, 20);
  EXPECT_LE(in_s, 20);
}

// The node away for 45 s under three instances: each holds at most what its
// sender may keep, the consumers stay in their groups, and everything
// arrives after the node is back.
void ClusterTest::RunNodeStop() {
  ASSERT_NO_FATAL_FAILURE(Begin(3));
  auto settled_before = sampler_->WaitFor([&](const Sample& s) { return Settled(s, 3); }, 30s);
  ASSERT_TRUE(settled_before) << "the groups are not settled with three members";
  const Sample before = *settled_before;
  std::map<int, long> hwm_before;
  for (auto& [n, i] : instances_) hwm_before[n] = MemoryOf(i.process->pid()).first;
  // Killed: an orderly stop takes the node up to half a minute (its
  // shutdown, the class archive it writes), which would stretch the outage
  // without telling more; to the instances both are a refused connection.
  real::RunResult stopped = StackCommand({"stop-opensearch", "--kill"});
  node_down_ = true;
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  const auto down = Clock::now();
  Note("node stopped (SIGKILL)");
  // Through the outage, every sample: the same members, every partition
  // assigned; the wait ends early only when that breaks.
  auto same_members = [&](const Sample& s) {
    for (const Topic& t : topics_) {
      const GroupView& now = s.topics.at(t.name).group;
      const GroupView& then = before.topics.at(t.name).group;
      if (!now.known) continue;  // no answer is no change
      if (!now.SettledWith(3, t.partitions) || now.members.size() != then.members.size()) return false;
      for (const auto& [member, owned] : then.members) {
        if (!now.members.count(member)) return false;
      }
    }
    return true;
  };
  auto broke = sampler_->WaitFor([&](const Sample& s) { return !same_members(s); }, kNodeOutage);
  EXPECT_FALSE(broke) << "a group changed while the node was away";
  std::map<int, long> hwm_during;
  for (auto& [n, i] : instances_) hwm_during[n] = MemoryOf(i.process->pid()).first;
  Note("starting the node");
  real::RunResult started = StackCommand({"start-opensearch"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  node_down_ = false;
  const auto back = Clock::now();
  Note("node back");
  // The outage's backlog (the lines of the outage and the node's start) is
  // what must arrive, within the bound its size gives from the moment the
  // node answers. Finish counts and checks the offsets.
  for (auto& stream : streams_) stream->Stop();
  Note("producing stopped");
  int64_t produced = 0;
  for (auto& stream : streams_) produced += stream->produced();
  const int64_t stored_at_back = std::max<int64_t>(real::CountDocuments(es_, index_), 0);
  const int64_t backlog = produced - stored_at_back;
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::seconds(std::max<int64_t>(backlog, 0) / kCatchUpRate) + kCatchUpSlack);
  EXPECT_TRUE(WaitForCount(index_, produced, bound))
      << real::CountDocuments(es_, index_) << " of " << produced << " stored " << bound.count()
      << " s after the node answered again (backlog " << backlog << ")";
  const double catch_up = Seconds(Clock::now() - back);
  Note("the backlog stored");

  std::map<int, int64_t> most_held;
  for (const Sample& s : sampler_->Samples()) {
    if (s.at < down || s.at > back) continue;
    for (const auto& [n, i] : s.instances) most_held[n] = std::max(most_held[n], i.held_records.value_or(0));
  }
  std::ostringstream figure;
  figure << "outage " << static_cast<int>(Seconds(back - down)) << " s; backlog " << backlog << " stored "
         << static_cast<int>(catch_up) << " s after the node answered (bound " << bound.count() << " s); held at most";
  for (const auto& [n, held] : most_held) figure << " " << n << ": " << held;
  figure << "; VmHWM MiB before/after the outage";
  for (const auto& [n, hwm] : hwm_before) figure << " " << n << ": " << hwm / 1024 << "/" << hwm_during[n] / 1024;
  ASSERT_NO_FATAL_FAILURE(Finish(figure.str()));
  for (const auto& [n, held] : most_held) {
    EXPECT_LE(held, kMostHeld) << "instance " << n << " held more than its sender may keep";
    EXPECT_GT(held, 0) << "instance " << n << " held nothing: the outage did not reach it";
  }
}

// Two instances at least once; the second stopped in order and started
// again 600 lines later (about 3 s), well within the session time-out.
// Static members (instance_id): the group waits for it, its partitions
// unread meanwhile, no rebalance begins, the first instance keeps its
// partitions all along (its scrape and its assignment lines), the
// coordinator's generations stay, and nothing is sent again beyond what the
// restarted one's partitions held uncommitted. Dynamic
// members (the default, the baseline): its orderly stop leaves the groups,
// which rebalance, and the first instance reads again what it had not had
// acknowledged when its partitions were revoked.
void ClusterTest::RunRestart(bool static_members) {
  static_members_ = static_members;
  ASSERT_NO_FATAL_FAILURE(Begin(2));
  auto settled_before = sampler_->WaitFor([&](const Sample& s) { return Settled(s, 2); }, 30s);
  ASSERT_TRUE(settled_before) << "the groups are not settled with two members";
  const Sample before = *settled_before;
  const std::map<std::string, int> kept = AssignedOf(1);
  int total = 0;
  for (const Topic& t : topics_) {
    ASSERT_GT(kept.at(t.name), 0) << "instance 1 shows no partition of " << t.name;
    total += t.partitions;
  }
  const int lines_before = CountContaining(LogMessages(instances_.at(1).process->Stderr()), "Partitions of topic ");
  std::map<std::string, Generations> generations_before;
  for (const Topic& t : topics_) generations_before[t.name] = GenerationsOf(BrokerLogs(), t.group());
  // A static member's id begins with its group.instance.id.
  std::map<std::string, std::set<int>> its;
  for (const Topic& t : topics_) {
    for (const auto& [member, owned] : before.topics.at(t.name).group.members) {
      if (member.starts_with("orvenna-2-" + t.name + "-")) its[t.name].insert(owned.begin(), owned.end());
    }
  }
  if (static_members) {
    ASSERT_FALSE(its.empty()) << "no member of instance 2's id";
  }

  const auto stop = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StopInstance(2));
  const int64_t tail = static_members ? StoredBeyondCommitted(its) : -1;
  // Away for 600 lines (about 3 s): a static member's partitions wait for it
  // unread meanwhile, their commits where they stood.
  auto stopped = sampler_->WaitFor([&](const Sample& s) { return ProducedNow(s) >= 0; }, 30s);
  ASSERT_TRUE(stopped);
  const int64_t produced_at_stop = ProducedNow(*stopped);
  auto away = sampler_->WaitFor([&](const Sample& s) { return ProducedNow(s) >= produced_at_stop + 600; }, 60s);
  ASSERT_TRUE(away) << "the lines stopped coming";
  if (static_members) {
    for (const auto& [topic, owned] : its) {
      const std::map<int, int64_t>& then = stopped->topics.at(topic).committed;
      const std::map<int, int64_t>& now = away->topics.at(topic).committed;
      for (int p : owned) {
        ASSERT_TRUE(then.count(p) && now.count(p)) << topic << " p" << p << ": no committed offset seen";
        EXPECT_EQ(now.at(p), then.at(p)) << topic << " p" << p << " was read while its member was away";
      }
    }
  }
  Note("instance 2 away for 600 lines");
  ASSERT_NO_FATAL_FAILURE(StartInstance(2));
  // Until the restarted one has partitions again and the two have them
  // all, instance 1's scrape is watched for a change.
  std::map<std::string, int> changed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::map<std::string, int> first = AssignedOf(1);
        if (first != kept && changed.empty()) changed = first;
        const std::map<std::string, int> second = AssignedOf(2);
        int shared = 0;
        for (const Topic& t : topics_) {
          if (first.at(t.name) <= 0 || second.at(t.name) <= 0) return false;
          shared += first.at(t.name) + second.at(t.name);
        }
        return shared == total;
      },
      90s, 200ms))
      << "instance 2 did not get partitions back";
  const double back = Seconds(Clock::now() - stop);
  Note("instance 2 has partitions again");
  ASSERT_TRUE(sampler_->WaitFor([&](const Sample& s) { return Settled(s, 2); }, 60s));
  ASSERT_NO_FATAL_FAILURE(AwaitProgressSince(*sampler_->Last(), "after the restart"));
  std::ostringstream generations;
  int new_rebalances = 0;
  for (const Topic& t : topics_) {
    const Generations now = GenerationsOf(BrokerLogs(), t.group());
    new_rebalances += now.rebalances - generations_before[t.name].rebalances;
    generations << (t.partitions == 12 ? " t12 " : " t3 ") << generations_before[t.name].latest << "->" << now.latest;
    if (static_members) {
      EXPECT_EQ(now.latest, generations_before[t.name].latest) << t.group() << ": a new generation";
      EXPECT_EQ(now.rebalances, generations_before[t.name].rebalances) << t.group() << ": a rebalance began";
    } else {
      EXPECT_GT(now.latest, generations_before[t.name].latest) << t.group() << ": no rebalance in the baseline";
    }
  }
  const int lines_after = CountContaining(LogMessages(instances_.at(1).process->Stderr()), "Partitions of topic ");
  char figure[320];
  std::snprintf(figure, sizeof(figure),
                "%s: instance 2 had partitions again %.1f s after its SIGTERM; instance 1's assignment %s; "
                "generations%s, %d rebalances begun; instance 2's uncommitted tail %lld",
                static_members ? "static members" : "dynamic members", back,
                changed.empty() ? "unchanged" : "changed", generations.str().c_str(), new_rebalances,
                static_cast<long long>(tail));
  ASSERT_NO_FATAL_FAILURE(Finish(figure));
  if (static_members) {
    EXPECT_TRUE(changed.empty()) << "instance 1's partitions changed: " << ::testing::PrintToString(changed);
    EXPECT_EQ(lines_after, lines_before) << "instance 1 logged an assignment";
    EXPECT_LT(back, kSessionTimeoutS) << "the restart took longer than the session time-out";
    EXPECT_LE(stored_again_, tail) << "sent again beyond the restarted instance's uncommitted tail";
  } else {
    // The orderly stop's LeaveGroup begins a rebalance, and the return may
    // fall into it: one generation more at least. (Whether the first
    // instance's count changes meanwhile depends on when a scrape falls.)
    EXPECT_GT(new_rebalances, 0) << "the baseline showed no rebalance";
  }
}

TEST_P(ClusterTest, Run) {
  switch (GetParam().fault) {
    case Fault::kInstanceKill: return RunInstanceKill();
    case Fault::kBrokerKillLeader: return RunBrokerKill(false);
    case Fault::kBrokerKillCoordinator: return RunBrokerKill(true);
    case Fault::kScaleOutIn: return RunScaleOutIn();
    case Fault::kNodeStop: return RunNodeStop();
    case Fault::kRestartStatic: return RunRestart(true);
    case Fault::kRestartDynamic: return RunRestart(false);
  }
}

std::vector<Case> Matrix() {
  std::vector<Case> cases;
  for (bool alo : {true, false}) {
    for (Fault f : {Fault::kInstanceKill, Fault::kBrokerKillLeader, Fault::kBrokerKillCoordinator,
                    Fault::kScaleOutIn, Fault::kNodeStop, Fault::kRestartStatic, Fault::kRestartDynamic}) {
      cases.push_back({f, alo});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, ClusterTest, ::testing::ValuesIn(Matrix()), CaseName);

}  // namespace
}  // namespace orvenna::test::cluster
