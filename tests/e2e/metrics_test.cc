// The metrics listener of the running binary: /metrics checked by Debian's
// promtool and read value by value against what the endpoint received and
// what was produced, /health and /health/live through a node outage, the
// summary line, no
// listener without the section, and a bad or busy address stopping the
// start with a clear text.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/http_get.h"

namespace orvenna::test {
namespace {

using ::testing::HasSubstr;

// The samples of a scrape: "name{labels}" as written -> value.
using Samples = std::map<std::string, double>;

Samples Parse(const std::string& text) {
  Samples samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    samples[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
  }
  return samples;
}

// The value of a sample; NaN when the scrape has none.
double Value(const Samples& samples, const std::string& key) {
  auto it = samples.find(key);
  return it == samples.end() ? std::nan("") : it->second;
}

// The sum of every sample of `name` whose labels hold `having` (all when
// empty).
double Sum(const Samples& samples, const std::string& name, const std::string& having = "") {
  double sum = 0;
  for (const auto& [key, value] : samples) {
    const bool of_name = key == name || key.rfind(name + "{", 0) == 0;
    if (of_name && key.find(having) != std::string::npos) sum += value;
  }
  return sum;
}

int CountOf(const Samples& samples, const std::string& name) {
  int n = 0;
  for (const auto& entry : samples) n += entry.first.rfind(name + "{", 0) == 0 ? 1 : 0;
  return n;
}

// Scrapes until `done` holds for the samples, at most `limit`; the last
// samples either way.
Samples ScrapeUntil(int port, const std::function<bool(const Samples&)>& done, std::chrono::seconds limit) {
  Samples samples;
  WaitUntil(
      [&] {
        samples = Parse(HttpGet(port, "/metrics").body);
        return done(samples);
      },
      limit, 200ms);
  return samples;
}

HttpAnswer HealthUntil(int port, int status, std::chrono::seconds limit) {
  HttpAnswer answer;
  WaitUntil(
      [&] {
        answer = HttpGet(port, "/health");
        return answer.status == status;
      },
      limit, 200ms);
  return answer;
}

std::string PromtoolPath() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/promtool";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// What `promtool check metrics` says of `text`: its exit code and output.
std::pair<int, std::string> Promtool(const std::string& promtool, const std::string& dir, const std::string& text) {
  const std::string file = dir + "/scrape.txt";
  std::ofstream(file) << text;
  std::string error;
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, file};
  auto p = Process::Spawn(options, &error);
  if (!p) return {-1, error};
  auto exit = p->WaitFor(30s);
  if (!exit) return {-1, "promtool did not finish"};
  return {exit->code, p->Stdout() + p->Stderr()};
}

// The TCP ports `pid` listens on: its socket descriptors matched with the
// listening sockets of its network namespace.
std::set<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fd_dir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[256];
      ssize_t n = readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    closedir(dir);
  }
  std::set<int> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode) > 0) {
        ports.insert(static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
      }
    }
  }
  return ports;
}

// The summary lines' counts, summed: read, delivered, dropped.
struct SummedUp {
  uint64_t read = 0, delivered = 0, dropped = 0;
  int lines = 0;
};
SummedUp SumUpLines(const std::vector<std::string>& log, const std::string& last = "1 s") {
  SummedUp sum;
  const std::string opening = "Summary of the last " + last + ": ";
  for (const std::string& line : log) {
    if (line.rfind(opening, 0) != 0) continue;
    unsigned long long read = 0, delivered = 0, dropped = 0, held = 0;
    char lag[32] = {};
    int got = std::sscanf(line.c_str() + opening.size(),
                          "read %llu, delivered %llu, dropped %llu, held %llu, largest lag %31s", &read,
                          &delivered, &dropped, &held, lag);
    EXPECT_EQ(got, 5) << line;
    sum.read += read;
    sum.delivered += delivered;
    sum.dropped += dropped;
    ++sum.lines;
  }
  return sum;
}

class MetricsTest : public ServiceTest {
 protected:
  // Settings with the metrics section: a free loopback port, a summary
  // line every second.
  std::string WriteMetricsSettings(const std::string& kafka_more = "") {
    port_ = FreeLoopbackPort();
    return WriteSettings(kafka_more, "[metrics]\naddress = 127.0.0.1:" + std::to_string(port_) +
                                         "\nlog_interval = 1\n");
  }

  std::string Key(const std::string& name, const std::string& labels) const { return name + "{" + labels + "}"; }
  std::string Node() const { return "node=\"" + es_.url() + "\""; }

  int port_ = 0;
};

// At most once, over a node outage: the scrape passes promtool; counters
// match what was produced and what the endpoint took; /health turns 503 with
// the node's address while it refuses connections and 200 again once it is
// back, while /health/live stays 200 (a restart would lose what is held);
// the summary lines add up to the same counts.
TEST_F(MetricsTest, CountsWhatFlowsAndTellsHealthThroughAnOutage) {
  const std::string promtool = PromtoolPath();
  OneAgent({"nginx", "order-service"});
  ASSERT_EQ(kafka_.CreateTopic("nginx", 3), "");
  ASSERT_EQ(kafka_.CreateTopic("order-service", 2), "");
  // Every partition gets messages, so that each has a committed offset and
  // a lag to show.
  for (int32_t partition : {0, 1, 2}) {
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) lines.push_back("GET /page/" + std::to_string(i) + " 200");
    ASSERT_EQ(kafka_.Produce("nginx", lines, "lz4", partition), "");
  }
  for (int32_t partition : {0, 1}) {
    ASSERT_EQ(kafka_.Produce("order-service", std::vector<std::string>(10, "no level here"), "none", partition), "");
  }
  const double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  auto p = Start({"-c", WriteMetricsSettings()}, Output::kNull);
  ASSERT_TRUE(es_.WaitForDocuments(50, 60s)) << p->Stderr();
  EXPECT_EQ(ListeningPorts(p->pid()), std::set<int>{port_});

  // The counts reach the scrape once the answers have come back.
  const std::string delivered = "orvenna_records_delivered_total";
  Samples s = ScrapeUntil(
      port_,
      [&](const Samples& x) { return Value(x, delivered) == 50 && CountOf(x, "orvenna_kafka_consumer_lag") == 5; },
      30s);
  EXPECT_EQ(Value(s, delivered), 50);
  EXPECT_EQ(Value(s, Key("orvenna_kafka_records_read_total", R"(topic="nginx")")), 30);
  EXPECT_EQ(Value(s, Key("orvenna_kafka_records_read_total", R"(topic="order-service")")), 20);
  EXPECT_EQ(Value(s, Key("orvenna_records_handed_total", R"(topic="nginx")")), 30);
  EXPECT_EQ(Value(s, Key("orvenna_records_handed_total", R"(topic="order-service")")), 20);
  EXPECT_EQ(Sum(s, "orvenna_records_dropped_total"), 0);
  EXPECT_EQ(Value(s, Key("orvenna_records_dropped_total", R"(reason="rejected")")), 0);
  EXPECT_EQ(Value(s, Key("orvenna_kafka_commits_total", R"(topic="nginx",outcome="committed")")), 30);
  EXPECT_EQ(Sum(s, "orvenna_kafka_commits_total", R"(outcome="failed")"), 0);
  EXPECT_EQ(Value(s, "orvenna_kafka_commit_duration_seconds_count"), 50);
  const double bulks = static_cast<double>(es_.BulkRequests().size());
  EXPECT_EQ(Value(s, Key("orvenna_es_bulk_requests_total", R"(outcome="sent",status_class="2xx")")), bulks);
  EXPECT_EQ(Value(s, "orvenna_es_bulk_request_duration_seconds_count"), bulks);
  EXPECT_EQ(Value(s, "orvenna_sender_held_records"), 0);
  EXPECT_EQ(Value(s, "orvenna_sender_held_bytes"), 0);
  EXPECT_EQ(Value(s, Key("orvenna_build_info", R"(version="1.0.0")")), 1);
  EXPECT_NEAR(Value(s, "orvenna_process_start_time_seconds"), started, 30);
  EXPECT_EQ(Value(s, Key("orvenna_es_node_live", Node())), 1);
  EXPECT_EQ(Value(s, Key("orvenna_consumer_running", R"(topic="nginx")")), 1);
  EXPECT_EQ(Value(s, Key("orvenna_kafka_unreachable", R"(topic="order-service")")), 0);
  EXPECT_EQ(Value(s, Key("orvenna_kafka_assigned_partitions", R"(topic="nginx")")), 3);
  EXPECT_EQ(Value(s, Key("orvenna_kafka_assigned_partitions", R"(topic="order-service")")), 2);
  // A dynamic member (no instance_id) logs no assignment.
  EXPECT_EQ(CountContaining(LogMessages(p->Stderr()), "Partitions of topic "), 0);
  // The backlog is read and committed: every partition's lag is zero.
  for (const char* partition : {R"(topic="nginx",partition="0")", R"(topic="nginx",partition="1")",
                                R"(topic="nginx",partition="2")", R"(topic="order-service",partition="0")",
                                R"(topic="order-service",partition="1")"}) {
    EXPECT_EQ(Value(s, Key("orvenna_kafka_consumer_lag", partition)), 0) << partition;
  }

  // Debian's promtool finds no problem in the text.
  HttpAnswer scrape = HttpGet(port_, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  if (promtool.empty()) {
    ADD_FAILURE() << "promtool is missing (package prometheus); the text was not checked";
  } else {
    auto [code, said] = Promtool(promtool, dir_, scrape.body);
    EXPECT_EQ(code, 0) << said;
    EXPECT_EQ(said, "");
  }

  HttpAnswer health = HttpGet(port_, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"consumers\":2,\"live_nodes\":1}\n");
  HttpAnswer live = HttpGet(port_, "/health/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "{\"status\":\"ok\",\"loops\":3}\n") << "two read loops and the sender's";

  // The node goes away: records are held, /health says why.
  es_.Refuse();
  ASSERT_EQ(kafka_.Produce("nginx", std::vector<std::string>(20, "during the outage")), "");
  health = HealthUntil(port_, 503, 40s);
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "{\"status\":\"unavailable\",\"reasons\":[\"no Elasticsearch node answered with 2xx "
                         "in the last 10 s: " + es_.url() + "\"]}\n");
  s = ScrapeUntil(port_, [](const Samples& x) { return Value(x, "orvenna_sender_held_records") == 20; }, 30s);
  EXPECT_EQ(Value(s, "orvenna_sender_held_records"), 20);
  EXPECT_GT(Value(s, "orvenna_sender_held_bytes"), 20 * 20);
  EXPECT_EQ(Value(s, Key("orvenna_es_node_live", Node())), 0);
  EXPECT_GE(Value(s, Key("orvenna_es_bulk_requests_total", R"(outcome="send_again",status_class="none")")), 1);
  // Not ready, yet alive: the loops go on turning through the outage.
  live = HttpGet(port_, "/health/live");
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.body, "{\"status\":\"ok\",\"loops\":3}\n");
  EXPECT_EQ(HttpGet(port_, "/health").status, 503);

  // Back: /health recovers and the held records go out.
  ASSERT_TRUE(es_.Accept());
  health = HealthUntil(port_, 200, 30s);
  EXPECT_EQ(health.status, 200) << health.body;
  ASSERT_TRUE(es_.WaitForDocuments(70, 90s)) << p->Stderr();
  s = ScrapeUntil(
      port_,
      [&](const Samples& x) { return Value(x, delivered) == 70 && Value(x, "orvenna_sender_held_records") == 0; },
      30s);
  EXPECT_EQ(Value(s, delivered), 70);
  EXPECT_EQ(Value(s, Key("orvenna_kafka_records_read_total", R"(topic="nginx")")), 50);
  EXPECT_EQ(Value(s, "orvenna_sender_held_records"), 0);

  // The summary lines add up to the same counts once the last moves are
  // summed up.
  SummedUp sum;
  WaitUntil(
      [&] {
        sum = SumUpLines(LogMessages(p->Stderr()));
        return sum.delivered >= 70;
      },
      10s, 100ms);
  EXPECT_EQ(sum.read, 70u);
  EXPECT_EQ(sum.delivered, 70u);
  EXPECT_EQ(sum.dropped, 0u);
  EXPECT_GT(sum.lines, 0);
  StopInOrder(*p);
  std::vector<std::string> log = LogMessages(p->Stderr());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), " Success unstall 2 Transfer") << "no summary line after the shutdown's lines";
}

// At least once: offsets are committed by the client once records are
// delivered, so the lag shows what the node has not taken yet and goes back
// to zero once it has.
TEST_F(MetricsTest, AtLeastOnceLagFollowsDelivery) {
  OneAgent({"nginx"});
  ASSERT_EQ(kafka_.CreateTopic("nginx", 2), "");
  for (int32_t partition : {0, 1}) {
    ASSERT_EQ(kafka_.Produce("nginx", std::vector<std::string>(5, "before"), "none", partition), "");
  }
  auto p = Start({"-c", WriteMetricsSettings("delivery = at-least-once\n")}, Output::kNull);
  ASSERT_TRUE(es_.WaitForDocuments(10, 60s)) << p->Stderr();
  auto lag_is = [](double lag) {
    return [lag](const Samples& x) {
      return CountOf(x, "orvenna_kafka_consumer_lag") == 2 && Sum(x, "orvenna_kafka_consumer_lag") == lag;
    };
  };
  Samples s = ScrapeUntil(port_, lag_is(0), 30s);
  ASSERT_EQ(Sum(s, "orvenna_kafka_consumer_lag"), 0);
  EXPECT_GE(Value(s, Key("orvenna_kafka_commits_total", R"(topic="nginx",outcome="committed")")), 1);
  EXPECT_EQ(Sum(s, "orvenna_kafka_commits_total", R"(outcome="failed")"), 0);
  EXPECT_EQ(Value(s, "orvenna_kafka_commit_duration_seconds_count"), 0) << "the client commits, not the service";

  es_.Refuse();
  ASSERT_EQ(kafka_.Produce("nginx", std::vector<std::string>(30, "held")), "");
  s = ScrapeUntil(port_, lag_is(30), 40s);
  EXPECT_EQ(Sum(s, "orvenna_kafka_consumer_lag"), 30) << "read, not delivered, not committed";
  EXPECT_EQ(Value(s, "orvenna_sender_held_records"), 30);

  ASSERT_TRUE(es_.Accept());
  ASSERT_TRUE(es_.WaitForDocuments(40, 90s)) << p->Stderr();
  s = ScrapeUntil(port_, lag_is(0), 30s);
  EXPECT_EQ(Sum(s, "orvenna_kafka_consumer_lag"), 0);
  EXPECT_EQ(Value(s, "orvenna_records_delivered_total"), 40);
  StopInOrder(*p);
}

// A broker restart on a topic without traffic: /health turns 503 while the
// broker is away and 200 again soon after it is back, with no message to
// tell the consumer so.
TEST_F(MetricsTest, HealthRecoversAfterABrokerRestartOnAQuietTopic) {
  OneAgent({"quiet"});
  ASSERT_EQ(kafka_.CreateTopic("quiet", 1), "");
  ASSERT_EQ(kafka_.Produce("quiet", {"the only line"}), "");
  auto p = Start({"-c", WriteMetricsSettings()}, Output::kNull);
  ASSERT_TRUE(es_.WaitForDocuments(1, 60s)) << p->Stderr();
  HttpAnswer health = HealthUntil(port_, 200, 30s);
  ASSERT_EQ(health.status, 200) << health.body;

  kafka_.BrokerDown(1);
  health = HealthUntil(port_, 503, 30s);
  ASSERT_EQ(health.status, 503) << health.body;
  EXPECT_EQ(health.body, "{\"status\":\"unavailable\",\"reasons\":[\"Kafka unreachable for topic quiet\"]}\n");
  kafka_.BrokerUp(1);
  health = HealthUntil(port_, 200, 15s);
  EXPECT_EQ(health.status, 200) << health.body << p->Stderr();
  const std::string unreachable = Key("orvenna_kafka_unreachable", R"(topic="quiet")");
  Samples s = ScrapeUntil(port_, [&](const Samples& x) { return Value(x, unreachable) == 0; }, 5s);
  EXPECT_EQ(Value(s, unreachable), 0);
  StopInOrder(*p);
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log, "Kafka unreachable for topic quiet, retrying: "), 1);
  EXPECT_EQ(CountContaining(log, "Kafka reachable again for topic quiet"), 1);
  EXPECT_EQ(es_.DocumentCount(), 1u);
}

// Commits refused for a while, as when the brokers' credentials or ACLs
// change under a running service: the consumer waits them out, in its group,
// tells the streak once, and every message arrives once; /health is 200
// again afterwards.
TEST_F(MetricsTest, RefusedCommitsAreWaitedOutWithOneLineEachWay) {
  OneAgent({"rotated"});
  ASSERT_EQ(kafka_.CreateTopic("rotated", 1), "");
  ASSERT_EQ(kafka_.Produce("rotated", {"r0"}), "");
  auto p = Start({"-c", WriteMetricsSettings()}, Output::kNull);
  ASSERT_TRUE(es_.WaitForDocuments(1, 60s)) << p->Stderr();
  ASSERT_EQ(HealthUntil(port_, 200, 30s).status, 200);
  kafka_.FailNextRequests(KafkaMock::kOffsetCommit, {RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED,
                                                     RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED,
                                                     RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED});
  const std::vector<std::string> after = Numbered("r", 6);
  ASSERT_EQ(kafka_.Produce("rotated", {after.begin() + 1, after.end()}), "");
  ASSERT_TRUE(es_.WaitForDocuments(after.size(), 60s)) << p->Stderr();
  HttpAnswer health = HealthUntil(port_, 200, 30s);
  EXPECT_EQ(health.status, 200) << health.body;
  const std::string retried = Key("orvenna_kafka_commits_total", R"(topic="rotated",outcome="retried")");
  EXPECT_EQ(Value(ScrapeUntil(port_, [](const Samples&) { return true; }, 1s), retried), 3);
  StopInOrder(*p);
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log, "Kafka unreachable for topic rotated, retrying: commit failed: Broker: SASL "
                                 "Authentication failed"),
            1);
  EXPECT_EQ(CountContaining(log, "Kafka reachable again for topic rotated"), 1);
  EXPECT_EQ(CountContaining(log, "Read of topic rotated failed"), 0);
  std::vector<std::string> docs = Documents(es_);
  std::vector<std::string> messages;
  for (const std::string& d : docs) messages.push_back(MessageOf(d));
  EXPECT_EQ(messages, after) << "a message lost, repeated or out of order";
  EXPECT_EQ(kafka_.Committed("rotated_group", "rotated", 1)[0], 6);
}

// A commit refused in a way no wait mends ends the topic's consumer: the
// log says why, as it did, and so does /health, after the topic.
TEST_F(MetricsTest, AConsumerThatEndsSaysWhyInHealth) {
  OneAgent({"spoiled"});
  ASSERT_EQ(kafka_.CreateTopic("spoiled", 1), "");
  ASSERT_EQ(kafka_.Produce("spoiled", {"s0"}), "");
  auto p = Start({"-c", WriteMetricsSettings()}, Output::kNull);
  ASSERT_TRUE(es_.WaitForDocuments(1, 60s)) << p->Stderr();
  ASSERT_EQ(HealthUntil(port_, 200, 30s).status, 200);
  kafka_.FailNextRequests(KafkaMock::kOffsetCommit, {RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE});
  ASSERT_EQ(kafka_.Produce("spoiled", {"s1"}), "");
  HttpAnswer health = HealthUntil(port_, 503, 30s);
  EXPECT_EQ(health.body,
            "{\"status\":\"unavailable\",\"reasons\":[\"the consumer of topic spoiled is not running: commit "
            "failed: Broker: Offset metadata string too large\"]}\n");
  StopInOrder(*p);
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(IndexOf(log, "Read of topic spoiled failed: commit failed: Broker: Offset metadata string too large") <
                IndexOf(log, "Close customer of Topic : spoiled"),
            true)
      << p->Stderr();
  EXPECT_EQ(es_.DocumentCount(), 1u) << "s1 was handed on without its commit";
}

// With an instance id each consumer is a static member of its group: its
// partitions are logged as the group gives them, and counted.
TEST_F(MetricsTest, AStaticMemberLogsItsAssignment) {
  OneAgent({"nginx"});
  ASSERT_EQ(kafka_.CreateTopic("nginx", 3), "");
  auto p = Start({"-c", WriteMetricsSettings("instance_id = host-7\n")}, Output::kNull);
  Samples s = ScrapeUntil(
      port_, [&](const Samples& x) { return Value(x, Key("orvenna_kafka_assigned_partitions", R"(topic="nginx")")) == 3; },
      60s);
  EXPECT_EQ(Value(s, Key("orvenna_kafka_assigned_partitions", R"(topic="nginx")")), 3) << p->Stderr();
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*p));
  std::vector<std::string> lines;
  for (const std::string& line : LogMessages(p->Stderr())) {
    if (line.starts_with("Partitions of topic ")) lines.push_back(line);
  }
  // The stop revokes nothing: a static member's partitions wait for it.
  EXPECT_EQ(lines, std::vector<std::string>{"Partitions of topic nginx assigned: 0,1,2"});
}

// Without the section nothing listens, and no summary line is logged.
TEST_F(MetricsTest, NoListenerWithoutTheSection) {
  OneAgent({"nginx"});
  ASSERT_EQ(kafka_.CreateTopic("nginx", 1), "");
  ASSERT_EQ(kafka_.Produce("nginx", {"one", "two"}), "");
  auto p = Start({"-c", WriteSettings()}, Output::kNull);
  ASSERT_TRUE(es_.WaitForDocuments(2, 60s)) << p->Stderr();
  ASSERT_TRUE(WaitForSignalHandlers(p->pid()));
  EXPECT_EQ(ListeningPorts(p->pid()), std::set<int>{});
  StopInOrder(*p);
  EXPECT_EQ(CountContaining(LogMessages(p->Stderr()), "Summary"), 0);
}

// An address that cannot be listened on stops the start with a clear text
// and status 2, before the node is contacted.
TEST_F(MetricsTest, BadOrBusyAddressStopsTheStart) {
  int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    std::string address;
    std::string panic;
  } cases[] = {
      {"127.0.0.1:notaport", "panic: metrics address \"127.0.0.1:notaport\": invalid port\n"},
      {"127.0.0.1", "panic: metrics address \"127.0.0.1\": missing port\n"},
      {taken, "panic: listen for metrics on " + taken + ": address already in use\n"},
  };
  for (const Case& c : cases) {
    auto p = Start({"-c", WriteSettings("", "[metrics]\naddress = " + c.address + "\n")});
    auto exit = p->WaitFor(30s);
    ASSERT_TRUE(exit) << c.address;
    EXPECT_EQ(exit->code, 2) << c.address;
    EXPECT_THAT(p->Stderr(), HasSubstr(c.panic));
    EXPECT_TRUE(es_.Requests().empty()) << "the node was contacted before the address was checked";
  }
  close(busy);
}

}  // namespace
}  // namespace orvenna::test
