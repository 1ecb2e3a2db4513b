// Network faults between one instance of the service and its peers, on the
// three-broker stack: the instance runs in a network namespace of the
// test's (netfault_support.h), a second one outside it, and the link between
// the first and the brokers, the node or etcd is cut, delayed or made lossy
// while both ends stay up. Each row runs both delivery modes at once: an
// at-least-once pair of instances (the stack's etcd) and an at-most-once pair
// (an etcd of the test's, on the peers' address too, so that each pair's
// agents name only its own topics), each on a topic of 12 partitions and one
// of 3 produced at a fixed rate in acknowledged chunks; the fault reaches
// both inside instances at the same moment. The rows:
//   BrokerCut    cut from the brokers for longer than the session time-out:
//                its partitions move to the outside instance, and it rejoins
//                once the link is back
//   NodeCut      cut from the node: records held within the sender's bounds,
//                /health not ready, everything delivered after
//   EtcdCut      cut from etcd with [etcd] watch on, while a topic is added:
//                the loss of the watch seen within a minute, the topic
//                consumed once the link is back
//   BrokerDelay  200 ms +- 50 ms each way to the brokers: the rate it still
//                reaches, no rebalance
//   NodeLoss     5 % of the packets lost each way to the node: delivered, and
//                how much slower than on a clean link
// Each row then counts every line in the node (by id at least once, by its
// line and a terms aggregation for doubles at most once) and checks the
// committed offsets, and prints one table row per mode (appended to
// $ORVENNA_NETFAULT_TABLE) with lost, doubled, the time to recover, the peak
// memory and the row's rate. A sampler looks at the groups, the offsets,
// each instance's metrics and memory and the node's count every half second.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/cluster_support.h"
#include "netfault/netfault_support.h"
#include "real/real_support.h"
#include "support/etcd_server.h"
#include "support/wait.h"

namespace orvenna::test::netfault {
namespace {

using cluster::Clock;
using cluster::KafkaWatch;
using cluster::MemoryOf;
using cluster::InstanceSample;
using cluster::Sample;
using cluster::Sampler;
using cluster::Seconds;
using cluster::Stream;
using cluster::Topic;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Lines a second into each mode's topics of 12 and of 3 partitions, in
// chunks of this many seconds; a row's streams end after its fault, within
// the bound.
constexpr int kRate12 = 100;
constexpr int kRate3 = 30;
constexpr int kChunkSeconds = 4;
constexpr int kMaxChunks = 90;  // six minutes of lines at most
// [es] bulk_size of every instance: the sender keeps at most 10 x that for
// retries (at least 10,000) and takes from a queue of bulk_size.
constexpr int kBulkSize = 1000;
constexpr int64_t kMostHeld = 10000 + 2 * kBulkSize;
// The consumers' session time-out: a member whose heartbeats stop is dropped
// from its group after it.
constexpr double kSessionTimeoutS = 30;
constexpr auto kBrokerCut = 38s;
// Longer than a bulk request may take ([es] timeout, 30 s): the request
// under way when the link went runs out of time during the cut.
constexpr auto kNodeCut = 35s;
// A cut from etcd must be noticed within this.
constexpr auto kEtcdNoticed = 60s;
constexpr const char* kDelay = "200+50";
constexpr auto kDelayWindow = 20s;
constexpr int kLossPercent = 5;
// The bursts that measure a rate: a backlog the inside instance reads at
// its own pace (at most once, one commit round trip a message).
constexpr int kBurstAtLeastOnce = 40000;
constexpr int kBurstAtMostOnce = 4000;

constexpr int kInside = 1;
constexpr int kOutside = 2;

const char* Where(int instance) { return instance == kInside ? "inside" : "outside"; }

struct Instance {
  std::unique_ptr<Process> process;
  int port = 0;
  std::string host;
  std::string settings;
  long peak_kib = 0;  // VmHWM when it was last looked at
};

// One delivery mode's share of a row: its etcd, topics, index, instances,
// streams and sampler.
struct Mode {
  bool at_least_once = false;
  std::string etcd;
  std::vector<Topic> topics;  // t12, t3 and, in EtcdCut, the topic added later
  std::vector<std::string> listed;  // the topics its agent names at first
  std::string index;
  std::unique_ptr<Sampler> sampler;
  std::map<std::string, std::unique_ptr<Stream>> streams;  // by topic
  std::map<std::string, int64_t> bursts;                   // lines produced beside the streams, by topic
  std::map<int, Instance> instances;
  const char* name() const { return at_least_once ? "at-least-once" : "at-most-once"; }
};

// What one mode of a row counted.
struct Counts {
  int64_t produced = 0;
  int64_t documents = 0;
  int64_t lost = 0;
  int64_t doubled = 0;  // at most once: lines stored more than once
  int64_t again = 0;    // at least once: documents written over themselves
};

class NetFaultTest : public real::RealTest {
 protected:
  void SetUp() override {
    const std::string unfit = HostUnfit();
    ASSERT_TRUE(unfit.empty()) << unfit;
    ASSERT_NO_FATAL_FAILURE(RealTest::SetUp());
    ASSERT_EQ(Env("KAFKA_BROKERS"), "3") << "the network-fault tier needs the stack with three brokers";
    std::string error;
    auto tier = ReadTierAddresses(&error);
    ASSERT_TRUE(tier) << error;
    tier_ = *tier;
    EtcdServerOptions etcd_options;
    etcd_options.client_host = tier_.peers;
    own_etcd_ = EtcdServer::Start(etcd_options, &error);
    ASSERT_TRUE(own_etcd_) << error;
    brokers_ = {"the brokers", tier_.brokers, {}};
    node_ = {"the node", tier_.peers, {std::atoi(es_.substr(es_.rfind(':') + 1).c_str())}};
    etcds_ = {"etcd", tier_.peers,
              {std::atoi(etcd_.substr(etcd_.rfind(':') + 1).c_str()),
               std::atoi(own_etcd_->Endpoint().substr(own_etcd_->Endpoint().rfind(':') + 1).c_str())}};
    broker_port_ = std::atoi(Env("KAFKA_BROKER_1").substr(Env("KAFKA_BROKER_1").rfind(':') + 1).c_str());
  }

  void TearDown() override {
    // The streams and the samplers first, then the instances (by PID), then
    // the links they ran behind.
    for (Mode& m : modes_) {
      m.streams.clear();
      if (m.sampler) m.sampler->Stop();
    }
    for (Mode& m : modes_) {
      for (auto& [n, i] : m.instances) {
        if (!i.process) continue;
        cluster::SpareOnCrash(i.process->pid());
        if (!i.process->WaitFor(0ms)) {
          i.process->Signal(SIGKILL);
          i.process->WaitFor(10s);
        }
      }
    }
    KeepLogs();
    modes_.clear();
    ns_.reset();
    own_etcd_.reset();
    RealTest::TearDown();
  }

  // Every instance's log beside the table: <table>.<index>-<where>.log.
  void KeepLogs() {
    const char* table = std::getenv("ORVENNA_NETFAULT_TABLE");
    if (table == nullptr || *table == '\0') return;
    for (Mode& m : modes_) {
      for (auto& [n, i] : m.instances) {
        if (i.process) std::ofstream(std::string(table) + "." + m.index + "-" + Where(n) + ".log") << i.process->Stderr();
      }
    }
  }

  void Note(const std::string& what) {
    std::printf("netfault: +%6.1f s %s\n", Seconds(Clock::now() - begin_), what.c_str());
    std::fflush(stdout);
  }

  // Both modes' topics, agents and samplers; `added` names a topic of 3
  // partitions that exists but no agent names yet.
  void Prepare(const std::string& row, bool watch, bool added = false) {
    row_ = row;
    watch_ = watch;
    for (bool alo : {true, false}) {
      Mode& m = modes_.emplace_back();
      m.at_least_once = alo;
      m.etcd = alo ? etcd_ : own_etcd_->Endpoint();
      const std::string run = Fresh(ToLower(row) + (alo ? "-alo" : "-amo"));
      m.index = run;
      m.topics = {{run + "-t12", 12}, {run + "-t3", 3}};
      if (added) m.topics.push_back({run + "-added", 3});
      for (const Topic& t : m.topics) {
        real::RunResult r =
            Kafka({"create-topic", t.name, "--partitions", std::to_string(t.partitions), "--replication", "3"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
      }
      m.listed = {m.topics[0].name, m.topics[1].name};
      ASSERT_NO_FATAL_FAILURE(Agent("a", m.listed, m.etcd));
      std::string error;
      auto watch_of_sampler = KafkaWatch::Open(bootstrap_, 3s, &error);
      ASSERT_TRUE(watch_of_sampler) << error;
      m.sampler = std::make_unique<Sampler>(std::move(watch_of_sampler), m.topics, es_, m.index, 500ms);
    }
  }

  void MakeNamespace(const NamespaceOptions& options) {
    std::string error;
    ns_ = Namespace::Make(tier_, options, &error);
    ASSERT_TRUE(ns_) << error;
    Note("namespace " + ns_->name() + " at " + ns_->address());
  }

  static std::string ToLower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void StartInstance(Mode& m, int which) {
    real::Settings s;
    s.delivery = m.at_least_once ? "at-least-once" : "at-most-once";
    s.etcd = m.etcd;
    s.watch = watch_;
    s.index = m.index;
    s.bulk_size = kBulkSize;
    s.metrics_port = FreeLoopbackPort();
    s.metrics_host = which == kInside ? ns_->address() : "127.0.0.1";
    Instance& i = m.instances[which];
    i.port = s.metrics_port;
    i.host = s.metrics_host;
    i.settings = WriteSettings(s, m.index + "-" + Where(which) + ".conf");
    i.process = Start(i.settings, which == kInside ? ns_->Launcher() : std::vector<std::string>{});
    ASSERT_TRUE(i.process);
    cluster::KillOnCrash(i.process->pid());
    // Its settings file is in its command line: the mark by which the
    // fixture's stop tells it from a process that got its PID later.
    if (!tier_.ledger.empty()) {
      std::ofstream(tier_.ledger, std::ios::app) << "pid " << i.process->pid() << " " << i.settings << "\n";
    }
    m.sampler->Watch(which, i.process->pid(), i.port, i.host);
    Note(std::string(m.name()) + ": " + Where(which) + " instance started");
  }

  void StopInstance(Mode& m, int which) {
    Instance& i = m.instances.at(which);
    if (!i.process || i.process->WaitFor(0ms)) return;
    i.peak_kib = std::max(i.peak_kib, MemoryOf(i.process->pid()).first);
    ASSERT_NO_FATAL_FAILURE(StopInOrder(*i.process));
    cluster::SpareOnCrash(i.process->pid());
    m.sampler->Forget(which);
  }

  // Every group of `m`'s topics in `topics` stable with `members` members
  // and every partition assigned.
  static bool Settled(const Mode& m, const Sample& s, size_t members, const std::vector<std::string>& topics) {
    for (const std::string& name : topics) {
      const Topic& t = TopicOf(m, name);
      auto it = s.topics.find(t.name);
      if (it == s.topics.end() || !it->second.group.SettledWith(members, t.partitions)) return false;
    }
    return true;
  }

  static const Topic& TopicOf(const Mode& m, const std::string& name) {
    return *std::find_if(m.topics.begin(), m.topics.end(), [&](const Topic& t) { return t.name == name; });
  }

  // The member of `topic`'s group whose connection comes from the namespace.
  std::set<int> InsidePartitions(const Sample& s, const std::string& topic) const {
    const cluster::GroupView& g = s.topics.at(topic).group;
    for (const auto& [member, host] : g.hosts) {
      if (host.find(ns_->address()) != std::string::npos || host.find(InsideTapAddress()) != std::string::npos) {
        return g.members.at(member);
      }
    }
    return {};
  }

  // The delayed link's address inside: 10.213.n.6 where the veth's is .2.
  std::string InsideTapAddress() const {
    std::string a = ns_->address();
    return a.substr(0, a.rfind('.') + 1) + "6";
  }

  // Every partition of `topics` committed at least to `ends` (nullopt
  // entries ignored).
  static bool CommittedTo(const Sample& s, const std::map<std::string, std::map<int, int64_t>>& ends) {
    for (const auto& [topic, partitions] : ends) {
      const auto& committed = s.topics.at(topic).committed;
      for (const auto& [p, end] : partitions) {
        auto c = committed.find(p);
        if (c == committed.end() || c->second < end) return false;
      }
    }
    return true;
  }

  static std::map<std::string, std::map<int, int64_t>> EndsOf(const Mode& m, const Sample& s) {
    std::map<std::string, std::map<int, int64_t>> ends;
    for (const std::string& t : m.listed) ends[t] = s.topics.at(t).ends;
    return ends;
  }

  static bool AllCommitted(const Mode& m, const Sample& s) {
    for (const Topic& t : m.topics) {
      const cluster::TopicSample& ts = s.topics.at(t.name);
      if (ts.ends.size() != static_cast<size_t>(t.partitions)) return false;
      bool empty = std::all_of(ts.ends.begin(), ts.ends.end(), [](const auto& e) { return e.second == 0; });
      if (!empty && ts.committed != ts.ends) return false;
    }
    return true;
  }

  // Documents of the index at least everything `s` showed produced.
  static int64_t ProducedNow(const Mode& m, const Sample& s) {
    int64_t total = 0;
    for (const Topic& t : m.topics) {
      const auto& ends = s.topics.at(t.name).ends;
      if (ends.size() != static_cast<size_t>(t.partitions)) return -1;
      for (const auto& [p, end] : ends) total += end;
    }
    return total;
  }

  void StartStream(Mode& m, const std::string& topic, int rate) {
    std::vector<std::string> tool = {Env("KAFKA_TOOL"), "--bootstrap", bootstrap_, "--timeout", "120", "-X",
                                     "log_level=0"};
    m.streams[topic] = std::make_unique<Stream>(tool, topic, topic, rate, kChunkSeconds, kMaxChunks);
  }

  // Both modes: the two instances each, settled groups, the streams, and
  // every partition read and committed.
  void Begin() {
    begin_ = Clock::now();
    for (Mode& m : modes_) {
      ASSERT_NO_FATAL_FAILURE(StartInstance(m, kInside));
      ASSERT_NO_FATAL_FAILURE(StartInstance(m, kOutside));
    }
    for (Mode& m : modes_) {
      ASSERT_TRUE(m.sampler->WaitFor([&](const Sample& s) { return Settled(m, s, 2, m.listed); }, 120s))
          << m.name() << ": the groups did not settle with both instances";
      Note(std::string(m.name()) + ": groups settled with both instances");
    }
    for (Mode& m : modes_) {
      StartStream(m, m.topics[0].name, kRate12);
      StartStream(m, m.topics[1].name, kRate3);
    }
    Note("producing " + std::to_string(2 * (kRate12 + kRate3)) + " lines a second");
    for (Mode& m : modes_) {
      auto warm = m.sampler->WaitFor(
          [&](const Sample& s) {
            for (const std::string& t : m.listed) {
              const auto& committed = s.topics.at(t).committed;
              if (committed.size() != static_cast<size_t>(TopicOf(m, t).partitions)) return false;
              for (const auto& [p, offset] : committed) {
                if (offset <= 0) return false;
              }
            }
            return true;
          },
          90s);
      ASSERT_TRUE(warm) << m.name() << ": not every partition was read and committed";
    }
    Note("every partition committed");
  }

  // A sample of each mode with both instances in every group.
  void SettledNow(std::vector<Sample>* settled) {
    for (Mode& m : modes_) {
      auto s = m.sampler->WaitFor([&](const Sample& s) { return Settled(m, s, 2, m.listed); }, 30s);
      ASSERT_TRUE(s) << m.name() << ": the groups are not settled with both instances";
      settled->push_back(*s);
    }
  }

  // Waits until every partition of `m` has been committed beyond what `s`
  // showed: each has had lines since, read and (at least once) stored.
  void AwaitProgressSince(Mode& m, const Sample& s, const std::string& what) {
    std::map<std::string, std::map<int, int64_t>> beyond;
    for (const std::string& t : m.listed) {
      for (const auto& [p, c] : s.topics.at(t).committed) beyond[t][p] = c + 1;
    }
    ASSERT_TRUE(m.sampler->WaitFor([&](const Sample& now) { return CommittedTo(now, beyond); }, 90s))
        << m.name() << ": not every partition moved on " << what;
  }

  // The inside instance's own read of everything produced until `at`: the
  // first sample from `at` on in which every partition is committed up to
  // the ends `at` showed; seconds from `at`, -1 if none within `limit`.
  double CaughtUp(Mode& m, const Sample& at, std::chrono::seconds limit) {
    auto ends = EndsOf(m, at);
    auto done = m.sampler->WaitFor([&](const Sample& s) { return s.at >= at.at && CommittedTo(s, ends); }, limit);
    return done ? Seconds(done->at - at.at) : -1;
  }

  // Lines produced at once into `m`'s topic of 12 partitions, beside the
  // streams.
  void Burst(Mode& m, int lines) {
    const std::string& topic = m.topics[0].name;
    real::RunResult r = Kafka({"-X", "enable.idempotence=true", "produce", topic, "--count", std::to_string(lines),
                               "--prefix", topic + "-burst-" + std::to_string(++bursts_made_)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    m.bursts[topic] += lines;
  }

  // Stops every stream; for each mode waits for every line to be stored and
  // committed, stops the instances in order and counts.
  std::vector<Counts> Finish() {
    for (Mode& m : modes_) {
      for (auto& [topic, stream] : m.streams) stream->Stop();
    }
    Note("producing stopped");
    std::vector<Counts> counts;
    for (Mode& m : modes_) counts.push_back(FinishMode(m));
    return counts;
  }

  Counts FinishMode(Mode& m) {
    Counts c;
    for (const Topic& t : m.topics) {
      int64_t lines = m.bursts[t.name];
      const int64_t held = EndOffsetTotal(t.name);
      auto s = m.streams.find(t.name);
      if (s != m.streams.end() && s->second->only_unsure_deliveries()) {
        Note(t.name + ": the producer was unsure of some lines; the topic holds " + std::to_string(held));
        lines = held;
      } else {
        if (s != m.streams.end()) {
          EXPECT_EQ(s->second->failures(), "") << t.name;
          lines += s->second->produced();
        }
        EXPECT_EQ(held, lines) << t.name << ": the idempotent producer stored a line twice or lost one";
      }
      c.produced += lines;
    }
    // At most once a consumer whose link was cut while it committed a
    // message may not learn that the commit went in: it does not hand the
    // message on, and the member that takes the partition over starts
    // after it. So there every line is waited for, but one a topic may be
    // missing (counted below as lost); at least once none.
    const bool all = WaitForCount(m.index, c.produced, m.at_least_once ? 240s : 90s);
    EXPECT_TRUE(all || !m.at_least_once)
        << m.name() << ": " << real::CountDocuments(es_, m.index) << " of " << c.produced;
    EXPECT_TRUE(m.sampler->WaitFor([&](const Sample& s) { return AllCommitted(m, s); }, 60s))
        << m.name() << ": the committed offsets did not reach the end offsets";
    Note(std::string(m.name()) + ": everything stored and committed");
    for (int which : {kInside, kOutside}) EXPECT_NO_FATAL_FAILURE(StopInstance(m, which));
    m.sampler->Stop();
    c.documents = real::CountDocuments(es_, m.index);
    if (m.at_least_once) {
      std::vector<std::string> ids;
      for (const Topic& t : m.topics) {
        std::vector<std::string> more = IdsOf(t.name);
        ids.insert(ids.end(), more.begin(), more.end());
      }
      EXPECT_EQ(static_cast<int64_t>(ids.size()), c.produced);
      std::set<std::string> twice;
      std::set<std::string> lost = real::MissingIds(es_, {m.index}, ids, &twice);
      c.lost = static_cast<int64_t>(lost.size());
      c.again = cluster::StoredAgain(es_, m.index);
      EXPECT_GE(c.again, 0) << "the node did not answer the scroll";
    } else {
      for (const auto& [line, count] : real::Doubles(es_, m.index)) c.doubled += count - 1;
      c.lost = c.produced - (c.documents - c.doubled);
      EXPECT_LE(c.lost, static_cast<int64_t>(m.topics.size()))
          << m.name() << ": more lost than the one message a topic whose commit was cut";
    }
    for (const Topic& t : m.topics) {
      EXPECT_EQ(CommittedTotal(t.name, t.group()), EndOffsetTotal(t.name)) << t.name;
    }
    return c;
  }

  // The peak resident memory of `which` in MiB: the highest VmHWM sampled or
  // read at its stop.
  static long PeakMiB(const Mode& m, int which) {
    long peak = m.instances.count(which) ? m.instances.at(which).peak_kib : 0;
    for (const Sample& s : m.sampler->Samples()) {
      if (auto it = s.instances.find(which); it != s.instances.end()) peak = std::max(peak, it->second.hwm_kib);
    }
    return peak / 1024;
  }

  // One table row: printed, and appended to $ORVENNA_NETFAULT_TABLE.
  void Report(const Mode& m, const Counts& c, double recover_s, const std::string& rate, const std::string& figure) {
    std::ostringstream row;
    char recover[32];
    std::snprintf(recover, sizeof(recover), recover_s < 0 ? "not within the bound" : "%.1f s", recover_s);
    row << "| " << row_ << " | " << m.name() << " | " << c.produced << " | " << c.lost << " | "
        << (m.at_least_once ? std::to_string(c.again) + " sent again" : std::to_string(c.doubled)) << " | " << recover
        << " | " << PeakMiB(m, kInside) << " / " << PeakMiB(m, kOutside) << " | " << rate << " | " << figure << " |";
    std::printf("netfault: | row | mode | produced | lost | doubled | time to recover | peak MiB inside / outside | "
                "rate | figures |\n");
    std::printf("netfault: %s\n", row.str().c_str());
    std::fflush(stdout);
    if (const char* table = std::getenv("ORVENNA_NETFAULT_TABLE"); table != nullptr && *table != '\0') {
      std::ofstream(table, std::ios::app) << row.str() << "\n";
    }
  }

  // What the requirement of each mode asks of every row: at least once
  // nothing lost, at most once nothing doubled.
  void ExpectDelivery(const Mode& m, const Counts& c) {
    if (m.at_least_once) {
      EXPECT_EQ(c.lost, 0) << m.name() << ": lines lost";
      EXPECT_EQ(c.documents, c.produced) << m.name();
    } else {
      EXPECT_EQ(c.doubled, 0) << m.name() << ": lines stored twice";
    }
  }

  void Cut(const Peer& peer) {
    std::string error;
    ASSERT_TRUE(ns_->Cut(peer, Direction::kBoth, &error)) << error;
    const int port = peer.ports.empty() ? broker_port_ : peer.ports[0];
    EXPECT_FALSE(ns_->Connect(peer.address, port, 1500ms)) << "the cut from " << peer.name << " lets a connect through";
    Note("cut from " + peer.name);
  }

  void Heal(const Peer& peer) {
    std::string error;
    ASSERT_TRUE(ns_->Heal(&error)) << error;
    const int port = peer.ports.empty() ? broker_port_ : peer.ports[0];
    EXPECT_TRUE(ns_->Connect(peer.address, port, 5s)) << peer.name << " cannot be reached after the heal";
    Note("link to " + peer.name + " back");
  }

  // The median of `n` connect times to the brokers from the namespace, ms.
  double BrokerRoundTripMs(int n) {
    std::vector<double> times;
    for (int k = 0; k < n; ++k) {
      if (auto t = ns_->Connect(brokers_.address, broker_port_, 5s)) times.push_back(*t * 1000);
    }
    if (times.empty()) return -1;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  // The inside instance's reads a second from `from` (the last sample
  // before it) until it had committed, on every partition of the topic of 12
  // it owns, what the first sample from `produced` on showed (a burst
  // produced between the two), else until the last sample; and the seconds
  // that spans.
  std::pair<double, double> ReadRate(const Mode& m, Clock::time_point from, Clock::time_point produced) {
    const std::string& topic = m.topics[0].name;
    std::vector<Sample> samples = m.sampler->Samples();
    auto read = [](const Sample& s) { return s.instances.count(kInside) && s.instances.at(kInside).read; };
    std::optional<Sample> first;
    for (const Sample& s : samples) {
      if (s.at <= from && read(s)) first = s;
    }
    auto target = cluster::FirstAfter(samples, produced, [&](const Sample& s) {
      return read(s) && !InsidePartitions(s, topic).empty() && s.topics.at(topic).ends.size() == 12;
    });
    if (!first || !target) return {-1, 0};
    std::map<std::string, std::map<int, int64_t>> ends;
    for (int p : InsidePartitions(*target, topic)) ends[topic][p] = target->topics.at(topic).ends.at(p);
    std::optional<Sample> last =
        cluster::FirstAfter(samples, target->at, [&](const Sample& s) { return read(s) && CommittedTo(s, ends); });
    for (auto it = samples.rbegin(); !last && it != samples.rend(); ++it) {
      if (read(*it)) last = *it;
    }
    const double span = Seconds(last->at - first->at);
    if (span <= 0) return {-1, 0};
    return {(*last->instances.at(kInside).read - *first->instances.at(kInside).read) / span, span};
  }

  // One burst's measure: the inside instance's share of it, how long it
  // took to deliver nine tenths of that (the tail is the stream's), and its
  // bulk requests' mean time meanwhile.
  struct Phase {
    int64_t share = 0;
    double seconds = -1;
    double request_ms = -1;
    double Rate() const { return seconds > 0 ? 0.9 * static_cast<double>(share) / seconds : -1; }
  };

  // A burst into each mode's topic of 12 partitions, measured.
  void MeasureBurst(const std::string& phase, std::vector<Phase>* phases) {
    std::vector<Sample> before;
    for (Mode& m : modes_) before.push_back(m.sampler->Last().value_or(Sample{}));
    std::vector<Clock::time_point> start;
    for (Mode& m : modes_) {
      start.push_back(Clock::now());
      ASSERT_NO_FATAL_FAILURE(Burst(m, m.at_least_once ? kBurstAtLeastOnce : kBurstAtMostOnce));
    }
    for (size_t k = 0; k < modes_.size(); ++k) {
      Mode& m = modes_[k];
      const std::string& topic = m.topics[0].name;
      Phase measured;
      auto after = m.sampler->WaitFor([&](const Sample& s) { return !InsidePartitions(s, topic).empty(); }, 10s);
      ASSERT_TRUE(after) << m.name() << ": no member of the inside instance in " << topic << "'s group";
      for (int p : InsidePartitions(*after, topic)) {
        measured.share += after->topics.at(topic).ends[p] - before[k].topics[topic].ends[p];
      }
      const InstanceSample& was = before[k].instances[kInside];
      const double target = was.delivered.value_or(0) + 0.9 * static_cast<double>(measured.share);
      auto done = m.sampler->WaitFor(
          [&](const Sample& s) {
            auto i = s.instances.find(kInside);
            return i != s.instances.end() && i->second.delivered.value_or(0) >= target;
          },
          180s);
      EXPECT_TRUE(done) << m.name() << ": the inside instance did not deliver its share of the burst " << phase;
      if (done) {
        const InstanceSample& now = done->instances.at(kInside);
        measured.seconds = Seconds(done->at - start[k]);
        const double requests = now.bulk_requests.value_or(0) - was.bulk_requests.value_or(0);
        if (requests > 0) {
          measured.request_ms = 1000 * (now.bulk_seconds.value_or(0) - was.bulk_seconds.value_or(0)) / requests;
        }
      }
      char line[160];
      std::snprintf(line, sizeof(line), "%s: the inside instance delivered its share of %lld %s in %.1f s", m.name(),
                    static_cast<long long>(measured.share), phase.c_str(), measured.seconds);
      Note(line);
      phases->push_back(measured);
    }
  }

  TierAddresses tier_;
  std::unique_ptr<EtcdServer> own_etcd_;
  std::unique_ptr<Namespace> ns_;
  std::vector<Mode> modes_;  // at least once, at most once
  Peer brokers_, node_, etcds_;
  int broker_port_ = 0;
  std::string row_;
  bool watch_ = false;
  int bursts_made_ = 0;
  Clock::time_point begin_ = Clock::now();
};

TEST_F(NetFaultTest, BrokerCut) {
  ASSERT_NO_FATAL_FAILURE(Prepare("BrokerCut", /*watch=*/false));
  ASSERT_NO_FATAL_FAILURE(MakeNamespace({}));
  ASSERT_NO_FATAL_FAILURE(Begin());
  std::vector<Sample> before;
  ASSERT_NO_FATAL_FAILURE(SettledNow(&before));
  const auto cut = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Cut(brokers_));
  // The inside instance's heartbeats stop: once its session runs out, the
  // outside instance gets every partition.
  std::vector<double> failover;
  for (Mode& m : modes_) {
    auto alone = m.sampler->WaitFor([&](const Sample& s) { return Settled(m, s, 1, m.listed); },
                                    std::chrono::seconds(static_cast<int>(kSessionTimeoutS) + 40));
    failover.push_back(alone ? Seconds(alone->at - cut) : -1);
    EXPECT_TRUE(alone) << m.name() << ": the partitions did not move to the outside instance";
    Note(std::string(m.name()) + ": the outside instance has every partition");
  }
  // The rest of the cut: the groups stay with the one member.
  for (Mode& m : modes_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kBrokerCut - (Clock::now() - cut));
    auto changed = m.sampler->WaitFor(
        [&](const Sample& s) {
          for (const std::string& t : m.listed) {
            if (s.topics.at(t).group.known && !Settled(m, s, 1, {t})) return true;
          }
          return false;
        },
        std::max(left, 0ms));
    EXPECT_FALSE(changed) << m.name() << ": a group changed while the inside instance was cut off";
  }
  for (Mode& m : modes_) {
    EXPECT_FALSE(m.instances.at(kInside).process->WaitFor(0ms)) << m.name() << ": the inside instance exited";
  }
  const auto heal = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Heal(brokers_));
  std::vector<double> rejoin;
  for (Mode& m : modes_) {
    auto both = m.sampler->WaitFor([&](const Sample& s) { return Settled(m, s, 2, m.listed); }, 90s);
    rejoin.push_back(both ? Seconds(both->at - heal) : -1);
    EXPECT_TRUE(both) << m.name() << ": the inside instance did not rejoin its groups";
    if (both) {
      EXPECT_NO_FATAL_FAILURE(AwaitProgressSince(m, *both, "after the rejoin"));
    }
    Note(std::string(m.name()) + ": both instances in every group again");
  }
  std::vector<Counts> counts = Finish();
  for (size_t k = 0; k < modes_.size(); ++k) {
    char figure[200];
    std::snprintf(figure, sizeof(figure),
                  "cut %.0f s; partitions moved %.1f s after the cut; rejoined %.1f s after the link came back",
                  Seconds(heal - cut), failover[k], rejoin[k]);
    Report(modes_[k], counts[k], rejoin[k], "-", figure);
    ExpectDelivery(modes_[k], counts[k]);
    // Its heartbeats stop: the coordinator waits out the session time-out.
    EXPECT_GE(failover[k], kSessionTimeoutS - 3) << modes_[k].name() << ": the group moved before the session time-out";
    EXPECT_LE(failover[k], kSessionTimeoutS + 15) << modes_[k].name();
  }
}

TEST_F(NetFaultTest, NodeCut) {
  ASSERT_NO_FATAL_FAILURE(Prepare("NodeCut", /*watch=*/false));
  ASSERT_NO_FATAL_FAILURE(MakeNamespace({}));
  ASSERT_NO_FATAL_FAILURE(Begin());
  std::vector<Sample> before;
  ASSERT_NO_FATAL_FAILURE(SettledNow(&before));
  const auto cut = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Cut(node_));
  // No 2xx answer for 10 s, and the checks every 5 s find none either.
  std::vector<double> unready;
  for (Mode& m : modes_) {
    auto down = m.sampler->WaitFor(
        [&](const Sample& s) {
          auto i = s.instances.find(kInside);
          return i != s.instances.end() && i->second.healthy == false;
        },
        30s);
    unready.push_back(down ? Seconds(down->at - cut) : -1);
    EXPECT_TRUE(down) << m.name() << ": /health of the inside instance stayed ready";
  }
  // The rest of the cut: the consumers wait in their groups.
  for (size_t k = 0; k < modes_.size(); ++k) {
    Mode& m = modes_[k];
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kNodeCut - (Clock::now() - cut));
    auto changed = m.sampler->WaitFor(
        [&](const Sample& s) {
          for (const std::string& t : m.listed) {
            const cluster::GroupView& now = s.topics.at(t).group;
            if (now.known && now.members != before[k].topics.at(t).group.members) return true;
          }
          return false;
        },
        std::max(left, 0ms));
    EXPECT_FALSE(changed) << m.name() << ": a group changed while the node was cut off";
  }
  const auto heal = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Heal(node_));
  std::vector<Sample> at_heal;
  for (Mode& m : modes_) at_heal.push_back(m.sampler->Last().value_or(Sample{}));
  std::vector<double> recover, ready;
  for (size_t k = 0; k < modes_.size(); ++k) {
    Mode& m = modes_[k];
    auto up = m.sampler->WaitFor(
        [&](const Sample& s) {
          auto i = s.instances.find(kInside);
          return i != s.instances.end() && i->second.healthy == true;
        },
        60s);
    ready.push_back(up ? Seconds(up->at - heal) : -1);
    EXPECT_TRUE(up) << m.name() << ": /health of the inside instance did not come back";
    const int64_t owed = ProducedNow(m, at_heal[k]);
    auto stored = m.sampler->WaitFor([&](const Sample& s) { return owed >= 0 && s.documents >= owed; }, 120s);
    recover.push_back(stored ? Seconds(stored->at - heal) : -1);
    EXPECT_TRUE(stored) << m.name() << ": what was produced during the cut was not stored";
  }
  std::vector<int64_t> most_held;
  for (Mode& m : modes_) {
    int64_t held = 0;
    for (const Sample& s : m.sampler->Samples()) {
      if (s.at < cut || s.at > heal) continue;
      if (auto i = s.instances.find(kInside); i != s.instances.end()) held = std::max(held, i->second.held_records.value_or(0));
    }
    most_held.push_back(held);
  }
  std::vector<Counts> counts = Finish();
  for (size_t k = 0; k < modes_.size(); ++k) {
    char figure[240];
    std::snprintf(figure, sizeof(figure),
                  "cut %.0f s; /health 503 %.1f s after the cut, 200 again %.1f s after the heal; held at most %lld "
                  "records (bound %lld)",
                  Seconds(heal - cut), unready[k], ready[k], static_cast<long long>(most_held[k]),
                  static_cast<long long>(kMostHeld));
    Report(modes_[k], counts[k], recover[k], "-", figure);
    // At most once a request that ran out of time may have been stored all
    // the same and goes again: its lines may be stored twice, by design.
    if (modes_[k].at_least_once) ExpectDelivery(modes_[k], counts[k]);
    EXPECT_EQ(counts[k].lost, 0) << modes_[k].name() << ": lines lost";
    EXPECT_LE(most_held[k], kMostHeld) << modes_[k].name() << ": the inside instance held more than its sender may keep";
    EXPECT_GT(most_held[k], 0) << modes_[k].name() << ": the inside instance held nothing: the cut did not reach it";
  }
}

TEST_F(NetFaultTest, EtcdCut) {
  ASSERT_NO_FATAL_FAILURE(Prepare("EtcdCut", /*watch=*/true, /*added=*/true));
  ASSERT_NO_FATAL_FAILURE(MakeNamespace({}));
  ASSERT_NO_FATAL_FAILURE(Begin());
  std::vector<Sample> before;
  ASSERT_NO_FATAL_FAILURE(SettledNow(&before));
  const auto cut = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Cut(etcds_));
  // A topic added while the inside instances cannot see etcd: the outside
  // ones start its consumers, and its lines flow.
  for (Mode& m : modes_) {
    const std::string& added = m.topics[2].name;
    ASSERT_NO_FATAL_FAILURE(Agent("a", {m.topics[0].name, m.topics[1].name, added}, m.etcd));
  }
  Note("a topic added to each mode's agent");
  for (Mode& m : modes_) {
    const std::string& added = m.topics[2].name;
    EXPECT_TRUE(m.sampler->WaitFor([&](const Sample& s) { return Settled(m, s, 1, {added}); }, 30s))
        << m.name() << ": the outside instance did not start the added topic's consumer";
    StartStream(m, added, kRate3);
  }
  // Seen: each inside instance logs that its watch is lost.
  std::vector<double> noticed(modes_.size(), -1);
  WaitUntil(
      [&] {
        bool all = true;
        for (size_t k = 0; k < modes_.size(); ++k) {
          if (noticed[k] < 0 &&
              modes_[k].instances.at(kInside).process->Stderr().find("etcd watch lost") != std::string::npos) {
            noticed[k] = Seconds(Clock::now() - cut);
          }
          all = all && noticed[k] >= 0;
        }
        return all;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kEtcdNoticed - (Clock::now() - cut)), 500ms);
  for (size_t k = 0; k < modes_.size(); ++k) {
    EXPECT_GE(noticed[k], 0) << modes_[k].name() << ": the inside instance did not notice within "
                             << kEtcdNoticed.count() << " s that etcd was cut off";
  }
  const auto heal = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Heal(etcds_));
  std::vector<double> reconciled;
  for (Mode& m : modes_) {
    const std::string& added = m.topics[2].name;
    auto both = m.sampler->WaitFor([&](const Sample& s) { return Settled(m, s, 2, {added}); }, 180s);
    reconciled.push_back(both ? Seconds(both->at - heal) : -1);
    EXPECT_TRUE(both) << m.name() << ": the inside instance did not take up the topic added during the cut";
    Note(std::string(m.name()) + ": the inside instance reads the added topic");
  }
  std::vector<Counts> counts = Finish();
  for (size_t k = 0; k < modes_.size(); ++k) {
    const std::string log = modes_[k].instances.at(kInside).process->Stderr();
    char figure[240];
    std::snprintf(figure, sizeof(figure),
                  "cut %.0f s; the loss of the watch logged %s; the added topic read inside %.1f s after the heal "
                  "(\"etcd watch is back\" %s)",
                  Seconds(heal - cut), noticed[k] < 0 ? "never" : (std::to_string(noticed[k]).substr(0, 4) + " s after the cut").c_str(),
                  reconciled[k], log.find("etcd watch is back") != std::string::npos ? "logged" : "not logged");
    Report(modes_[k], counts[k], reconciled[k], "-", figure);
    ExpectDelivery(modes_[k], counts[k]);
    EXPECT_EQ(counts[k].lost, 0) << modes_[k].name() << ": lines lost";
  }
}

TEST_F(NetFaultTest, BrokerDelay) {
  ASSERT_NO_FATAL_FAILURE(Prepare("BrokerDelay", /*watch=*/false));
  ASSERT_NO_FATAL_FAILURE(MakeNamespace({.delayed_brokers = true}));
  ASSERT_NO_FATAL_FAILURE(Begin());
  const double clean_rtt = BrokerRoundTripMs(5);
  std::vector<Sample> before;
  ASSERT_NO_FATAL_FAILURE(SettledNow(&before));
  // The same burst on the clean link first: the pace to compare with.
  const auto clean_from = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Burst(modes_[0], kBurstAtLeastOnce));
  const auto clean_burst = Clock::now();
  auto after_clean_burst = modes_[0].sampler->WaitFor([](const Sample&) { return true; }, 5s);
  ASSERT_TRUE(after_clean_burst);
  EXPECT_GE(CaughtUp(modes_[0], *after_clean_burst, 60s), 0) << "the burst on the clean link was not read";
  const auto [clean_rate, clean_span] = ReadRate(modes_[0], clean_from, clean_burst);
  std::string error;
  ASSERT_TRUE(ns_->Delay(kDelay, &error)) << error;
  const auto delayed = Clock::now();
  const double rtt = BrokerRoundTripMs(5);
  Note("brokers delayed " + std::string(kDelay) + " ms each way: connect " + std::to_string(rtt) + " ms");
  EXPECT_GT(rtt, 250) << "the delay did not reach the link";
  // A backlog at least once, so that what is measured is its pace and not
  // the stream's; at most once the stream alone outruns one commit a round
  // trip.
  const auto burst_from = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Burst(modes_[0], kBurstAtLeastOnce));
  const auto burst = Clock::now();
  Note("a burst of " + std::to_string(kBurstAtLeastOnce) + " lines at least once");
  // Through the window: the same members, every partition assigned.
  for (size_t k = 0; k < modes_.size(); ++k) {
    Mode& m = modes_[k];
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kDelayWindow - (Clock::now() - delayed));
    auto changed = m.sampler->WaitFor(
        [&](const Sample& s) {
          for (const std::string& t : m.listed) {
            const cluster::GroupView& now = s.topics.at(t).group;
            if (now.known && now.members != before[k].topics.at(t).group.members) return true;
          }
          return false;
        },
        std::max(left, 0ms));
    EXPECT_FALSE(changed) << m.name() << ": a group rebalanced under the delay";
  }
  // The inside instance's reads a second: at least once from the burst until
  // it had read and committed its share of it (or the window's end), at most
  // once over the whole window, the stream being ahead of it throughout.
  std::vector<std::string> rates;
  for (size_t k = 0; k < modes_.size(); ++k) {
    char rate[160];
    auto [per_second, over] = k == 0 ? ReadRate(modes_[k], burst_from, burst) : ReadRate(modes_[k], delayed, delayed);
    if (k == 0) {
      std::snprintf(rate, sizeof(rate), "%.0f lines/s read inside over %.1f s (%.0f over %.1f s without delay)",
                    per_second, over, clean_rate, clean_span);
    } else {
      std::snprintf(rate, sizeof(rate), "%.0f lines/s read inside over %.1f s", per_second, over);
    }
    rates.push_back(rate);
    EXPECT_GT(per_second, 0) << modes_[k].name() << ": the inside instance read nothing under the delay";
  }
  ASSERT_TRUE(ns_->Delay("0", &error)) << error;
  const auto healed = Clock::now();
  Note("delay off");
  std::vector<double> recover;
  for (Mode& m : modes_) {
    Sample at = m.sampler->Last().value_or(Sample{});
    recover.push_back(CaughtUp(m, at, 120s));
    EXPECT_GE(recover.back(), 0) << m.name() << ": the backlog of the delay was not read";
  }
  std::vector<Counts> counts = Finish();
  for (size_t k = 0; k < modes_.size(); ++k) {
    char figure[200];
    std::snprintf(figure, sizeof(figure),
                  "delay %s ms each way for %.0f s; connect %.0f ms (%.1f ms without); no rebalance", kDelay,
                  Seconds(healed - delayed), rtt, clean_rtt);
    Report(modes_[k], counts[k], recover[k], rates[k], figure);
    ExpectDelivery(modes_[k], counts[k]);
    EXPECT_EQ(counts[k].lost, 0) << modes_[k].name() << ": lines lost";
  }
}

TEST_F(NetFaultTest, NodeLoss) {
  ASSERT_NO_FATAL_FAILURE(Prepare("NodeLoss", /*watch=*/false));
  ASSERT_NO_FATAL_FAILURE(MakeNamespace({}));
  ASSERT_NO_FATAL_FAILURE(Begin());
  std::vector<Sample> before;
  ASSERT_NO_FATAL_FAILURE(SettledNow(&before));
  std::vector<Phase> clean;
  ASSERT_NO_FATAL_FAILURE(MeasureBurst("on a clean link", &clean));
  std::string error;
  ASSERT_TRUE(ns_->Lose(node_, kLossPercent, &error)) << error;
  const auto lossy_from = Clock::now();
  Note(std::to_string(kLossPercent) + " % loss to the node");
  std::vector<Phase> lossy;
  ASSERT_NO_FATAL_FAILURE(MeasureBurst("with loss", &lossy));
  // The rules met the node's packets and dropped about their share.
  auto packets = ns_->Counted(&error);
  ASSERT_TRUE(packets) << error;
  const double dropped = packets->seen > 0 ? static_cast<double>(packets->dropped) / packets->seen : 0;
  EXPECT_GT(packets->seen, 1000) << "the loss met few of the node's packets";
  EXPECT_NEAR(dropped, kLossPercent / 100.0, 0.03) << packets->dropped << " of " << packets->seen << " dropped";
  const auto heal = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Heal(node_));
  std::vector<double> recover;
  for (Mode& m : modes_) {
    Sample at = m.sampler->Last().value_or(Sample{});
    const int64_t owed = ProducedNow(m, at);
    auto stored = m.sampler->WaitFor([&](const Sample& s) { return owed >= 0 && s.documents >= owed; }, 120s);
    recover.push_back(stored ? Seconds(stored->at - heal) : -1);
    EXPECT_TRUE(stored) << m.name() << ": what was produced with loss was not stored";
  }
  std::vector<Counts> counts = Finish();
  for (size_t k = 0; k < modes_.size(); ++k) {
    char rate[200], figure[200];
    const double clean_rate = clean[k].Rate(), lossy_rate = lossy[k].Rate();
    std::snprintf(rate, sizeof(rate),
                  "%.0f lines/s delivered inside on a clean link, %.0f with loss (%.2f times the time); a bulk "
                  "request %.1f ms, with loss %.1f ms",
                  clean_rate, lossy_rate, lossy_rate > 0 ? clean_rate / lossy_rate : 0.0, clean[k].request_ms,
                  lossy[k].request_ms);
    std::snprintf(figure, sizeof(figure),
                  "%d %% loss each way for %.0f s: %lld of %lld packets dropped; bursts of %lld / %lld lines inside",
                  kLossPercent, Seconds(heal - lossy_from), static_cast<long long>(packets->dropped),
                  static_cast<long long>(packets->seen), static_cast<long long>(clean[k].share),
                  static_cast<long long>(lossy[k].share));
    Report(modes_[k], counts[k], recover[k], rate, figure);
    ExpectDelivery(modes_[k], counts[k]);
    EXPECT_EQ(counts[k].lost, 0) << modes_[k].name() << ": lines lost";
  }
}

}  // namespace
}  // namespace orvenna::test::netfault
