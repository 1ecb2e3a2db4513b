// The topic reader against librdkafka's mock cluster, with messages from a
// real producer.
#include "kafka/reader.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "support/fast_group.h"
#include "support/kafka_mock.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orvenna::kafka {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using orvenna::test::FastGroup;
using orvenna::test::LogCapture;

class ReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Reader> NewReader(const std::string& topic, const std::string& group) {
    base::Result<std::unique_ptr<Reader>> reader =
        Reader::Create({kafka_.BootstrapServers(), group, topic}, FastGroup());
    EXPECT_TRUE(reader.ok()) << reader.error();
    return reader.ok() ? std::move(*reader) : nullptr;
  }

  // Reads until `n` messages came or `limit` passed.
  std::vector<std::string> ReadN(Reader& reader, size_t n, base::Clock::duration limit = 30s) {
    std::vector<std::string> values;
    auto deadline = base::Clock::now() + limit;
    while (values.size() < n && base::Clock::now() < deadline) {
      ReadResult read = reader.Read(ctx_, 200ms);
      EXPECT_NE(read.status, ReadStatus::kFailed) << read.error;
      if (read.status == ReadStatus::kFailed) break;
      if (read.status == ReadStatus::kMessage) values.push_back(read.value);
    }
    return values;
  }

  // One read of up to 200 ms, by Read or, at least once, by ReadBatch; the
  // values it returned. A failed read is a test failure.
  std::vector<std::string> ReadOnce(Reader& reader) {
    std::vector<std::string> values;
    if (!reader.at_least_once()) {
      ReadResult read = reader.Read(ctx_, 200ms);
      EXPECT_NE(read.status, ReadStatus::kFailed) << read.error;
      if (read.status == ReadStatus::kMessage) values.push_back(read.value);
      return values;
    }
    std::vector<Fetched> batch;
    std::string error;
    EXPECT_NE(reader.ReadBatch(ctx_, 200ms, 100, &batch, &error), ReadStatus::kFailed) << error;
    for (const Fetched& f : batch) values.emplace_back(f.value);
    return values;
  }

  // Reads (and drops what comes) until `done` or `limit`; whether `done`.
  bool ReadUntil(Reader& reader, const std::function<bool()>& done, base::Clock::duration limit = 30s) {
    for (auto deadline = base::Clock::now() + limit; !done();) {
      if (base::Clock::now() >= deadline) return false;
      ReadOnce(reader);
    }
    return true;
  }

  test::KafkaMock kafka_;
  base::Context ctx_;
};

TEST_F(ReaderTest, ExposesItsSettingsAndCreationNeedsNoBroker) {
  // Nothing listens on port 1: creating still succeeds at once.
  base::Result<std::unique_ptr<Reader>> created = Reader::Create({"127.0.0.1:1", "logs_group", "logs"}, FastGroup());
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);
  EXPECT_EQ(reader->GroupID(), "logs_group");
  EXPECT_EQ(reader->Topic(), "logs");
  EXPECT_EQ(reader->Settings().Brokers, "127.0.0.1:1");
}

std::string NodeName() {
  utsname names{};
  EXPECT_EQ(uname(&names), 0);
  return names.nodename;
}

TEST(ReaderConfTest, MapsEverySetting) {
  base::Result<ConfHandle> made = NewClientConf("a:9092, b:9092,", "web_group", ReaderOptions{});
  ASSERT_TRUE(made.ok()) << made.error();
  ConfHandle conf = std::move(*made);
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"bootstrap.servers", "a:9092, b:9092,"},
      {"group.id", "web_group"},
      {"fetch.min.bytes", "10000"},
      {"fetch.max.bytes", "10000000"},
      {"max.partition.fetch.bytes", "10000000"},
      {"fetch.wait.max.ms", "9000"},
      {"queued.min.messages", "100"},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      {"heartbeat.interval.ms", "3000"},
      {"session.timeout.ms", "30000"},
      {"max.poll.interval.ms", "30000"},
      {"auto.offset.reset", "smallest"},
      {"partition.assignment.strategy", "range,roundrobin"},
      // Partitions added to the topic are seen within five minutes.
      {"topic.metadata.refresh.interval.ms", "60000"},
      {"isolation.level", "read_uncommitted"},
      {"socket.connection.setup.timeout.ms", "10000"},
      {"security.protocol", "plaintext"},
      // The file name this program was started by (its target's name,
      // not the path) and the host's name, taken here from uname.
      {"client.id", "kafka_reader_test@" + NodeName() + " (librdkafka)"},
  };
  for (const Case& c : cases) {
    char value[512];
    size_t size = sizeof(value);
    ASSERT_EQ(rd_kafka_conf_get(conf.get(), c.name, value, &size), RD_KAFKA_CONF_OK) << c.name;
    EXPECT_EQ(value, c.want) << c.name;
  }
}

// At least once the client commits by itself and keeps more fetched, in
// small fetches (a compressed batch brings many messages).
TEST(ReaderConfTest, AtLeastOnceFetchesInSmallFetchesAndCommitsByItself) {
  ReaderOptions options;
  options.at_least_once = true;
  base::Result<ConfHandle> made = NewClientConf("a:9092", "web_group", options);
  ASSERT_TRUE(made.ok()) << made.error();
  const std::pair<const char*, const char*> cases[] = {
      {"enable.auto.commit", "true"},         {"auto.commit.interval.ms", "1000"},
      {"queued.min.messages", "20000"},       {"queued.max.messages.kbytes", "8192"},
      {"fetch.max.bytes", "262144"},          {"max.partition.fetch.bytes", "262144"},
      {"message.max.bytes", "262144"},        {"enable.auto.offset.store", "false"},
      {"fetch.wait.max.ms", "500"},           {"fetch.min.bytes", "1"},
  };
  for (const auto& [name, want] : cases) {
    char value[512];
    size_t size = sizeof(value);
    ASSERT_EQ(rd_kafka_conf_get(made->get(), name, value, &size), RD_KAFKA_CONF_OK) << name;
    EXPECT_STREQ(value, want) << name;
  }
  // The client takes them together.
  char text[512];
  ClientHandle client(rd_kafka_new(RD_KAFKA_CONSUMER, made->release(), text, sizeof(text)));
  EXPECT_TRUE(client) << text;
}

// The fetch wait: at most once 9 s, at least once 500 ms, unless the
// settings name one, which then holds in both modes.
TEST(ReaderConfTest, TheFetchWaitIsTheModesUnlessOneIsSet) {
  struct Case {
    bool at_least_once;
    std::optional<int> fetch_wait_ms;
    const char* want;
  } cases[] = {
      {false, std::nullopt, "9000"},
      {true, std::nullopt, "500"},
      {false, 250, "250"},
      {true, 2000, "2000"},
  };
  for (const Case& c : cases) {
    ReaderOptions options;
    options.at_least_once = c.at_least_once;
    options.fetch_wait_ms = c.fetch_wait_ms;
    base::Result<std::unique_ptr<Reader>> reader = Reader::Create({"127.0.0.1:1", "logs_group", "logs"}, options);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ((*reader)->ClientSetting("fetch.wait.max.ms"), c.want)
        << "at least once " << c.at_least_once << ", set " << c.fetch_wait_ms.value_or(0);
  }
}

// A static member joins with "<instance id>-<topic>"; without an instance
// id the member is dynamic, as it always was.
TEST(ReaderConfTest, AnInstanceIdMakesAStaticMemberOfEachGroup) {
  ReaderOptions options;
  base::Result<std::unique_ptr<Reader>> dynamic = Reader::Create({"127.0.0.1:1", "logs_group", "logs"}, options);
  ASSERT_TRUE(dynamic.ok()) << dynamic.error();
  EXPECT_EQ((*dynamic)->ClientSetting("group.instance.id"), "");
  options.instance_id = "host-7";
  base::Result<std::unique_ptr<Reader>> member = Reader::Create({"127.0.0.1:1", "logs_group", "logs"}, options);
  ASSERT_TRUE(member.ok()) << member.error();
  EXPECT_EQ((*member)->ClientSetting("group.instance.id"), "host-7-logs");
}

TEST(ReaderConfTest, TheMetadataIntervalIsAnOption) {
  ReaderOptions options;
  options.metadata_refresh_interval_ms = 1000;
  base::Result<ConfHandle> made = NewClientConf("a:9092", "web_group", options);
  ASSERT_TRUE(made.ok()) << made.error();
  ConfHandle conf = std::move(*made);
  char value[64];
  size_t size = sizeof(value);
  ASSERT_EQ(rd_kafka_conf_get(conf.get(), "topic.metadata.refresh.interval.ms", value, &size), RD_KAFKA_CONF_OK);
  EXPECT_STREQ(value, "1000");
}

// The Metadata requests a client sent, from its statistics: the sum over
// its brokers of the "req" counters.
int64_t MetadataRequests(std::string_view json) {
  const nlohmann::json stats = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  int64_t sent = 0;
  if (!stats.is_object() || !stats.contains("brokers")) return -1;
  for (const auto& [name, broker] : stats["brokers"].items()) {
    if (broker.contains("req") && broker["req"].contains("Metadata")) sent += broker["req"]["Metadata"].get<int64_t>();
  }
  return sent;
}

int OnStatistics(rd_kafka_t*, char* json, size_t json_len, void* opaque) {
  static_cast<std::atomic<int64_t>*>(opaque)->store(MetadataRequests(std::string_view(json, json_len)));
  return 0;
}

// A consumer with the reader's client settings asks for metadata on its own
// every interval, also while its topic is quiet and nothing fails: partitions
// added to the topic are seen within the interval, and the group rebalances
// to read them. (The mock cluster cannot add partitions; a real cluster
// shows the rest.)
TEST_F(ReaderTest, TheClientAsksForMetadataEveryInterval) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer this bare client's close never returned (twice in
  // a row, the rest of the file passing); the test holds no thread of its
  // own, and the AddressSanitizer build runs it.
  GTEST_SKIP() << "a bare librdkafka client's close hangs under ThreadSanitizer";
#endif
  ASSERT_EQ(kafka_.CreateTopic("refreshed", 1), "");
  ReaderOptions options = FastGroup();
  options.metadata_refresh_interval_ms = 1000;
  base::Result<ConfHandle> made = NewClientConf(kafka_.BootstrapServers(), "refreshed_group", options);
  ASSERT_TRUE(made.ok()) << made.error();
  ConfHandle conf = std::move(*made);
  std::atomic<int64_t> requests{-1};
  char text[512];
  ASSERT_EQ(rd_kafka_conf_set(conf.get(), "statistics.interval.ms", "100", text, sizeof(text)), RD_KAFKA_CONF_OK);
  rd_kafka_conf_set_stats_cb(conf.get(), OnStatistics);
  rd_kafka_conf_set_opaque(conf.get(), &requests);
  ClientHandle client(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), text, sizeof(text)));
  ASSERT_TRUE(client) << text;
  conf.release();  // the client owns it now
  rd_kafka_poll_set_consumer(client.get());
  PartitionList topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), "refreshed", RD_KAFKA_PARTITION_UA);
  ASSERT_EQ(rd_kafka_subscribe(client.get(), topics.get()), RD_KAFKA_RESP_ERR_NO_ERROR);
  auto poll_until = [&](const std::function<bool()>& done, base::Clock::duration limit) {
    for (auto deadline = base::Clock::now() + limit; !done();) {
      if (base::Clock::now() >= deadline) return false;
      MessageHandle ignored(rd_kafka_consumer_poll(client.get(), 100));
    }
    return true;
  };
  // Joined: from now on the topic is quiet and nothing fails.
  ASSERT_TRUE(poll_until(
      [&] {
        rd_kafka_topic_partition_list_t* raw = nullptr;
        if (rd_kafka_assignment(client.get(), &raw) != RD_KAFKA_RESP_ERR_NO_ERROR) return false;
        PartitionList assignment(raw);
        return assignment->cnt == 1;
      },
      30s));
  const int64_t joined = requests.load();
  ASSERT_GE(joined, 0);
  EXPECT_TRUE(poll_until([&] { return requests.load() >= joined + 3; }, 10s))
      << "Metadata requests: " << joined << " after the join, " << requests.load() << " later";
  rd_kafka_consumer_close(client.get());
}

// The partitions a member has are counted always, and logged as they
// change only when asked (a static member's instance): a second member's
// join revokes the first one's two and gives each one; the close logs
// nothing, and counts none.
TEST_F(ReaderTest, AssignmentsAreLoggedWhenAskedAndCountedAlways) {
  LogCapture log;
  ASSERT_EQ(kafka_.CreateTopic("shared", 2), "");
  ReaderOptions logged = FastGroup();
  logged.log_assignments = true;
  base::Result<std::unique_ptr<Reader>> created = Reader::Create({kafka_.BootstrapServers(), "shared_group", "shared"}, logged);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> first = std::move(*created);
  ASSERT_TRUE(ReadUntil(*first, [&] { return first->AssignedCount() == 2; }));
  EXPECT_EQ(log.WithPrefix("Partitions of topic "), std::vector<std::string>{"Partitions of topic shared assigned: 0,1"});

  std::unique_ptr<Reader> second = NewReader("shared", "shared_group");  // not logged
  for (auto deadline = base::Clock::now() + 60s;
       (first->AssignedCount() != 1 || second->AssignedCount() != 1) && base::Clock::now() < deadline;) {
    ReadOnce(*first);
    ReadOnce(*second);
  }
  ASSERT_EQ(first->AssignedCount(), 1);
  ASSERT_EQ(second->AssignedCount(), 1);
  // A busy mock coordinator may take the group through more than one
  // round: the two partitions revoked first, one assigned last.
  const std::vector<std::string> lines = log.WithPrefix("Partitions of topic ");
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "Partitions of topic shared revoked: 0,1");
  EXPECT_THAT(lines.back(), ::testing::AnyOf("Partitions of topic shared assigned: 0",
                                             "Partitions of topic shared assigned: 1"));
  first->Close();
  EXPECT_EQ(first->AssignedCount(), 0);
  EXPECT_EQ(log.WithPrefix("Partitions of topic ").size(), lines.size()) << "the close is no revocation to tell";
}

TEST_F(ReaderTest, FreshGroupReadsFromTheFirstOffsetAndCommitsBeforeReturning) {
  ASSERT_EQ(kafka_.CreateTopic("fresh", 1), "");
  ASSERT_EQ(kafka_.Produce("fresh", {"one", "two", "three"}), "");
  auto reader = NewReader("fresh", "fresh_group");
  for (int64_t i = 1; i <= 3; ++i) {
    std::vector<std::string> got = ReadN(*reader, 1);
    ASSERT_EQ(got.size(), 1u);
    // The read has returned: the next offset is committed already.
    EXPECT_EQ(kafka_.Committed("fresh_group", "fresh", 1)[0], i) << got[0];
  }
  reader->Close();
}

TEST_F(ReaderTest, RestartReadsOnAfterTheLastReturnedMessage) {
  ASSERT_EQ(kafka_.CreateTopic("restart", 1), "");
  ASSERT_EQ(kafka_.Produce("restart", {"m0", "m1", "m2", "m3", "m4"}), "");
  auto first = NewReader("restart", "restart_group");
  EXPECT_THAT(ReadN(*first, 2), ElementsAre("m0", "m1"));
  first->Close();
  auto second = NewReader("restart", "restart_group");
  EXPECT_THAT(ReadN(*second, 3), ElementsAre("m2", "m3", "m4"));
}

TEST_F(ReaderTest, DecodesEveryCodecByteForByte) {
  const std::vector<std::string> values = {"plain line", "", std::string("\xff\xfe\x00x", 4),
                                           std::string(5000, 'z')};
  for (const char* codec : {"gzip", "snappy", "lz4", "zstd"}) {
    SCOPED_TRACE(codec);
    std::string topic = std::string("codec-") + codec;
    ASSERT_EQ(kafka_.CreateTopic(topic, 1), "");
    ASSERT_EQ(kafka_.Produce(topic, values, codec), "");
    auto reader = NewReader(topic, topic + "_group");
    EXPECT_THAT(ReadN(*reader, values.size()), ElementsAreArray(values));
  }
}

TEST_F(ReaderTest, KeepsWaitingWhileTheBrokerIsAwayWithOneLineEachWay) {
  LogCapture log;
  ASSERT_EQ(kafka_.CreateTopic("away", 1), "");
  ASSERT_EQ(kafka_.Produce("away", {"before"}), "");
  auto reader = NewReader("away", "away_group");
  ASSERT_THAT(ReadN(*reader, 1), ElementsAre("before"));

  kafka_.BrokerDown(1);
  auto deadline = base::Clock::now() + 20s;
  while (log.CountContaining("Kafka unreachable for topic away") == 0 && base::Clock::now() < deadline) {
    ReadResult read = reader->Read(ctx_, 200ms);
    ASSERT_EQ(read.status, ReadStatus::kNothingYet) << read.error;
  }
  ASSERT_EQ(log.CountContaining("Kafka unreachable for topic away"), 1);
  for (int i = 0; i < 5; ++i) {
    ReadResult read = reader->Read(ctx_, 200ms);
    ASSERT_EQ(read.status, ReadStatus::kNothingYet) << read.error;
  }
  kafka_.BrokerUp(1);
  ASSERT_EQ(kafka_.Produce("away", {"after"}), "");
  EXPECT_THAT(ReadN(*reader, 1), ElementsAre("after"));
  EXPECT_EQ(log.CountContaining("Kafka unreachable for topic away"), 1);
  EXPECT_EQ(log.CountContaining("Kafka reachable again for topic away"), 1);
}

// A broker restart on a topic without traffic: no message comes to end the
// streak, yet the reader finds that Kafka answers again, in both modes, soon
// after the broker is back; it does not take the broker for back while it
// is still away.
TEST_F(ReaderTest, AQuietTopicEndsItsUnreachableStreakOnceTheBrokerIsBack) {
  for (bool at_least_once : {false, true}) {
    const std::string topic = at_least_once ? "quiet-batches" : "quiet-messages";
    SCOPED_TRACE(topic);
    LogCapture log;
    ASSERT_EQ(kafka_.CreateTopic(topic, 1), "");
    ReaderOptions options = FastGroup();
    options.at_least_once = at_least_once;
    // The service's fetch wait: a broker holds a fetch of a quiet topic that
    // long, and answers what comes after it on that connection only then.
    options.fetch_wait_max_ms = ReaderOptions{}.fetch_wait_max_ms;
    base::Result<std::unique_ptr<Reader>> created =
        Reader::Create({kafka_.BootstrapServers(), topic + "_group", topic}, options);
    ASSERT_TRUE(created.ok()) << created.error();
    std::unique_ptr<Reader> reader = std::move(*created);
    ASSERT_TRUE(ReadUntil(*reader, [&] { return !reader->AssignedPartitions().empty(); }));

    kafka_.BrokerDown(1);
    ASSERT_TRUE(ReadUntil(*reader, [&] { return reader->Unreachable(); }, 20s));
    // Several periods of the reader's own look at the brokers, all failed.
    for (auto until = base::Clock::now() + 6s; base::Clock::now() < until;) {
      EXPECT_THAT(ReadOnce(*reader), ElementsAre());
      ASSERT_TRUE(reader->Unreachable()) << "taken for back while the broker is away";
    }
    kafka_.BrokerUp(1);
    EXPECT_TRUE(ReadUntil(*reader, [&] { return !reader->Unreachable(); }, 15s))
        << "still unreachable with the broker back";
    EXPECT_EQ(log.CountContaining("Kafka unreachable for topic " + topic + ", retrying: "), 1);
    EXPECT_EQ(log.Count("Kafka reachable again for topic " + topic), 1);
    reader->Close();
  }
}

TEST_F(ReaderTest, ACommitRefusedForARebalanceIsNoFailureAndLosesNothing) {
  ASSERT_EQ(kafka_.CreateTopic("refused", 1), "");
  ASSERT_EQ(kafka_.Produce("refused", {"r0", "r1", "r2"}), "");
  auto reader = NewReader("refused", "refused_group");
  kafka_.FailNextRequests(test::KafkaMock::kOffsetCommit,
                          {RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS});
  // The refused message is read again, once, and nothing after it is
  // returned before it.
  EXPECT_THAT(ReadN(*reader, 3), ElementsAre("r0", "r1", "r2"));
  EXPECT_EQ(kafka_.Committed("refused_group", "refused", 1)[0], 3);
}

TEST_F(ReaderTest, ACommitErrorThatCannotPassFailsTheRead) {
  ASSERT_EQ(kafka_.CreateTopic("unsaved", 1), "");
  ASSERT_EQ(kafka_.Produce("unsaved", {"u0"}), "");
  auto reader = NewReader("unsaved", "unsaved_group");
  kafka_.FailNextRequests(test::KafkaMock::kOffsetCommit, {RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE});
  ReadResult read;
  auto deadline = base::Clock::now() + 30s;
  while (read.status == ReadStatus::kNothingYet && base::Clock::now() < deadline) {
    read = reader->Read(ctx_, 200ms);
  }
  EXPECT_EQ(read.status, ReadStatus::kFailed);
  EXPECT_THAT(read.error, HasSubstr("commit failed: "));
  EXPECT_EQ(kafka_.Committed("unsaved_group", "unsaved", 1)[0], test::kNoOffset);
}

// A coordinator that is away or moved fails commits for a while: the read
// waits it out, hands the message on once, and says so in two lines.
TEST_F(ReaderTest, ACommitFailureThatPassesIsMadeAgainUntilItSucceeds) {
  LogCapture log;
  ASSERT_EQ(kafka_.CreateTopic("passing", 1), "");
  ASSERT_EQ(kafka_.Produce("passing", {"p0", "p1"}), "");
  auto reader = NewReader("passing", "passing_group");
  std::vector<rd_kafka_resp_err_t> errors;
  for (int i = 0; i < 4; ++i) {
    errors.push_back(RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE);
    errors.push_back(RD_KAFKA_RESP_ERR_NOT_COORDINATOR);
    errors.push_back(RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT);
  }
  kafka_.FailNextRequests(test::KafkaMock::kOffsetCommit, errors);
  EXPECT_THAT(ReadN(*reader, 2), ElementsAre("p0", "p1"));
  EXPECT_EQ(kafka_.Committed("passing_group", "passing", 1)[0], 2);
  EXPECT_EQ(log.CountContaining("Kafka unreachable for topic passing, retrying: commit failed: "), 1);
  EXPECT_EQ(log.CountContaining("Kafka reachable again for topic passing"), 1);
}

// A stop request ends a read whose commit keeps failing; the message is
// neither committed nor returned.
TEST_F(ReaderTest, AStopEndsAReadWhoseCommitKeepsFailing) {
  LogCapture log;
  ASSERT_EQ(kafka_.CreateTopic("stuck", 1), "");
  ASSERT_EQ(kafka_.Produce("stuck", {"s0"}), "");
  auto reader = NewReader("stuck", "stuck_group");
  kafka_.FailNextRequests(test::KafkaMock::kOffsetCommit,
                          std::vector<rd_kafka_resp_err_t>(200, RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE));
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};  // how often the read asked whether to stop
  base::Clock::time_point stopped_at;
  std::thread stopper([&] {
    ASSERT_TRUE(log.WaitFor("Kafka unreachable for topic stuck, retrying: commit failed: Broker: "
                            "Coordinator not available"));
    // The stop comes amid the retries: the read has asked three more times
    // since the failure was logged.
    const int at_failure = asked.load();
    ASSERT_TRUE(test::WaitUntil([&] { return asked.load() >= at_failure + 3; }, 10s));
    stopped_at = base::Clock::now();
    stop = true;
  });
  ReadResult read = reader->Read(ctx_, 30s, [&] {
    asked.fetch_add(1);
    return stop.load();
  });
  stopper.join();
  ASSERT_TRUE(stop);
  EXPECT_EQ(read.status, ReadStatus::kStopped);
  EXPECT_LT(base::Clock::now() - stopped_at, 1s);
  EXPECT_EQ(kafka_.Committed("stuck_group", "stuck", 1)[0], test::kNoOffset);
}

// A member that waits for what comes after the read longer than the poll
// interval keeps its membership while it keeps itself in the group; one
// that only waits loses it.
TEST_F(ReaderTest, AWaitingMemberKeepsItsGroup) {
  ASSERT_EQ(kafka_.CreateTopic("kept", 2), "");
  ASSERT_EQ(kafka_.CreateTopic("left", 2), "");
  ASSERT_EQ(kafka_.Produce("kept", {"k0", "k1", "k2", "k3"}), "");
  ASSERT_EQ(kafka_.Produce("left", {"l0"}), "");
  auto kept = NewReader("kept", "kept_group");
  auto left = NewReader("left", "left_group");
  ASSERT_EQ(ReadN(*kept, 1).size(), 1u);
  ASSERT_EQ(ReadN(*left, 1).size(), 1u);
  ASSERT_EQ(kept->Assignments(), 1);
  ASSERT_EQ(left->Assignments(), 1);
  // Longer than the poll interval (6 s).
  for (auto until = base::Clock::now() + 9s; base::Clock::now() < until;) {
    kept->KeepInGroup(true);
    std::this_thread::sleep_for(100ms);
  }
  kept->KeepInGroup(false);
  std::vector<std::string> rest = ReadN(*kept, 3);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest.size(), 3u) << "a message was lost or repeated";
  EXPECT_EQ(kept->Assignments(), 1) << "the waiting member left its group";
  ASSERT_EQ(kafka_.Produce("left", {"l1"}), "");
  ReadN(*left, 1);
  EXPECT_GT(left->Assignments(), 1) << "the idle member should have had to join again";
}

// At least once, a revocation while the coordinator is slow to answer
// commits: the read loop goes on at its pace, and nothing is lost or left
// behind. What was done before the revocation is stored for the client's
// commit on unassign; the mock coordinator refuses commits while the group
// rebalances (a real one takes them), so here those records are read again
// by their next owners, done and committed then.
TEST_F(ReaderTest, ARevocationWhileCommitsAreSlowHoldsNoReadAndLosesNothing) {
  ASSERT_EQ(kafka_.CreateTopic("moved", 2), "");
  for (int32_t partition : {0, 1}) {
    ASSERT_EQ(kafka_.Produce("moved", test::Numbered("p" + std::to_string(partition) + "-", 2), "none", partition),
              "");
  }
  ReaderOptions options = FastGroup();
  options.at_least_once = true;
  base::Result<std::unique_ptr<Reader>> created =
      Reader::Create({kafka_.BootstrapServers(), "moved_group", "moved"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> first = std::move(*created);
  std::unique_ptr<Reader> second;  // joins later
  std::string error;
  // One read as the read loop makes it: what is done is stored first, and
  // every record read is done at once. Times the first member's reads.
  std::vector<std::string> seen;
  base::Clock::duration longest{};
  auto read_once = [&](Reader& reader) {
    reader.StoreDone();
    std::vector<Fetched> batch;
    const auto begin = base::Clock::now();
    EXPECT_NE(reader.ReadBatch(ctx_, 100ms, 100, &batch, &error), ReadStatus::kFailed) << error;
    if (&reader == first.get()) longest = std::max(longest, base::Clock::now() - begin);
    for (const Fetched& f : batch) {
      seen.emplace_back(f.value);
      reader.tracker()->Done(f.partition, f.offset, f.generation);
    }
  };

  // The first member alone reads all four; they are done, not stored yet.
  for (auto deadline = base::Clock::now() + 30s; seen.size() < 4 && base::Clock::now() < deadline;) {
    std::vector<Fetched> batch;
    ASSERT_NE(first->ReadBatch(ctx_, 200ms, 100, &batch, &error), ReadStatus::kFailed) << error;
    for (const Fetched& f : batch) {
      seen.emplace_back(f.value);
      first->tracker()->Done(f.partition, f.offset, f.generation);
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_EQ(first->Assignments(), 1);

  // The next commit's answer comes 4 s late, and what the coordinator says
  // after it on that connection waits too. The second member joins: the
  // group takes the first one's partitions back and shares them out.
  kafka_.DelayNextRequests(1, test::KafkaMock::kOffsetCommit, 4s);
  created = Reader::Create({kafka_.BootstrapServers(), "moved_group", "moved"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  second = std::move(*created);
  for (auto deadline = base::Clock::now() + 60s;
       (first->Assignments() < 2 || second->AssignedPartitions().empty()) && base::Clock::now() < deadline;) {
    read_once(*first);
    read_once(*second);
  }
  ASSERT_GE(first->Assignments(), 2) << "no rebalance";
  ASSERT_THAT(second->AssignedPartitions(), ::testing::SizeIs(1));

  // Nothing stalls or is lost: what comes next is read by the partitions'
  // owners, and the group commits everything.
  ASSERT_EQ(kafka_.Produce("moved", {"late-0"}, "none", 0), "");
  ASSERT_EQ(kafka_.Produce("moved", {"late-1"}, "none", 1), "");
  bool committed = false;
  for (auto deadline = base::Clock::now() + 30s; !committed && base::Clock::now() < deadline;) {
    read_once(*first);
    read_once(*second);
    committed = kafka_.CommittedTotal("moved_group", "moved", 2) == 6;
  }
  EXPECT_TRUE(committed) << kafka_.CommittedTotal("moved_group", "moved", 2);
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_THAT(seen, ElementsAre("late-0", "late-1", "p0-0", "p0-1", "p1-0", "p1-1"));
  EXPECT_LT(longest, 1500ms) << "the revocation held the read loop";
}

// At least once, a partition whose offsets go back within the assignment
// (its topic made again, a leader elected without the latest records) has
// what is done of it committed, although that is below what the group
// committed before: the client's automatic commit alone would wait until the
// new offsets pass the old ones. The mock cluster cannot cut a log, so the
// tracker is told what such a reader reads: offset 1 again after 4.
TEST_F(ReaderTest, AtLeastOnceOffsetsThatGoBackAreCommitted) {
  ASSERT_EQ(kafka_.CreateTopic("again", 1), "");
  ASSERT_EQ(kafka_.Produce("again", test::Numbered("a", 5)), "");
  ReaderOptions options = FastGroup();
  options.at_least_once = true;
  base::Result<std::unique_ptr<Reader>> created =
      Reader::Create({kafka_.BootstrapServers(), "again_group", "again"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);
  std::string error;
  auto committed = [&] { return kafka_.Committed("again_group", "again", 1)[0]; };
  // Reads, marks done and stores, as the read loop does, until `offset` is
  // committed.
  auto read_until_committed = [&](int64_t offset) {
    return test::WaitUntil(
        [&] {
          std::vector<Fetched> batch;
          EXPECT_NE(reader->ReadBatch(ctx_, 100ms, 100, &batch, &error), ReadStatus::kFailed) << error;
          for (const Fetched& f : batch) reader->tracker()->Done(f.partition, f.offset, f.generation);
          reader->StoreDone();
          return committed() == offset;
        },
        20s, 0ms);
  };
  ASSERT_TRUE(read_until_committed(5)) << committed();

  const int64_t run = reader->tracker()->Held(0, 1);
  reader->tracker()->Done(0, 1, run);
  EXPECT_TRUE(read_until_committed(2)) << committed();
  reader->Close();
}

// At least once, a client whose fetched messages reach its queue's bounds
// stops fetching until its broker thread next wakes, a second later unless
// the reader wakes it. A topic of forty times the bound is read whole, each
// message once and in order, in far less than the forty seconds the stops
// would cost.
TEST_F(ReaderTest, ATopicFarLargerThanTheQueueBoundsIsReadWithoutStops) {
  ASSERT_EQ(kafka_.CreateTopic("deep", 1), "");
  constexpr int kBound = 10;
  constexpr int kMessages = 40 * kBound;
  for (int k = 0; k < kMessages; k += kBound) {
    ASSERT_EQ(kafka_.Produce("deep", test::Numbered("m" + std::to_string(k / kBound) + "-", kBound), "none"), "");
  }
  ReaderOptions options = FastGroup();
  options.at_least_once = true;
  options.queued_messages = kBound;
  options.queued_kbytes = 1;
  base::Result<std::unique_ptr<Reader>> created = Reader::Create({kafka_.BootstrapServers(), "deep_group", "deep"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);
  std::vector<std::string> seen;
  std::optional<base::Clock::time_point> first;
  for (auto deadline = base::Clock::now() + 90s; seen.size() < kMessages && base::Clock::now() < deadline;) {
    std::vector<std::string> got = ReadOnce(*reader);
    if (!got.empty() && !first) first = base::Clock::now();
    seen.insert(seen.end(), got.begin(), got.end());
  }
  std::vector<std::string> want;
  for (int k = 0; k < kMessages; k += kBound) {
    std::vector<std::string> part = test::Numbered("m" + std::to_string(k / kBound) + "-", kBound);
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(seen, want);
  ASSERT_TRUE(first);
  EXPECT_LT(base::Clock::now() - *first, 20s) << "the client's fetcher stopped at its bounds";
}

// With metrics, the reader counts what it reads and commits and keeps each
// partition's lag from the client's statistics; while its partitions are
// paused nothing is fetched, and the lag still grows with what is produced.
TEST_F(ReaderTest, CountsAndShowsTheLagAlsoWhilePaused) {
  metrics::Registry registry;
  ReaderMetrics metrics;
  metrics.records_read = &registry.AddCounter("read_total", "Read.", {"topic"});
  metrics.commits = &registry.AddCounter("commits_total", "Commits.", {"topic", "outcome"});
  metrics.commit_seconds = registry.AddHistogram("commit_seconds", "Commit time.", {0.01, 1}).With();
  metrics.statistics_interval_ms = 1000;
  ReaderOptions options = FastGroup();
  options.metrics = &metrics;
  ASSERT_EQ(kafka_.CreateTopic("lagged", 1), "");
  ASSERT_EQ(kafka_.Produce("lagged", {"m0", "m1", "m2"}), "");
  base::Result<std::unique_ptr<Reader>> created =
      Reader::Create({kafka_.BootstrapServers(), "lagged_group", "lagged"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);
  EXPECT_TRUE(reader->Lag().empty()) << "no statistics yet";
  ASSERT_EQ(ReadN(*reader, 3).size(), 3u);
  EXPECT_EQ(metrics.records_read->With({"lagged"})->Value(), 3u);
  EXPECT_EQ(metrics.commits->With({"lagged", "committed"})->Value(), 3u);
  EXPECT_EQ(metrics.commits->With({"lagged", "retried"})->Value(), 0u);
  EXPECT_EQ(metrics.commit_seconds->Read().buckets[0] + metrics.commit_seconds->Read().buckets[1] +
                metrics.commit_seconds->Read().buckets[2],
            3u);

  // Serves the client until the lag is `lag`, reading or paused.
  auto lag_becomes = [&](int64_t lag, bool paused) {
    // Paused, the client is served about every 100 ms, as the read loop
    // does while it waits; reading, each read waits up to 100 ms itself.
    return test::WaitUntil(
        [&] {
          std::vector<PartitionLag> now = reader->Lag();
          if (now.size() == 1 && now[0].partition == 0 && now[0].lag == lag) return true;
          if (paused) {
            reader->KeepInGroup(true);
          } else {
            EXPECT_EQ(reader->Read(ctx_, 100ms).status, ReadStatus::kNothingYet);
          }
          return false;
        },
        20s, paused ? 100ms : 0ms);
  };
  EXPECT_TRUE(lag_becomes(0, false));

  // Paused, with no fetch under way any more, five more messages come.
  for (int i = 0; i < 5; ++i) {
    reader->KeepInGroup(true);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(kafka_.Produce("lagged", {"m3", "m4", "m5", "m6", "m7"}), "");
  EXPECT_TRUE(lag_becomes(5, true)) << "the lag stood still while paused";

  // The leader goes away while the partitions are paused: serving the
  // client still returns at once, statistics and the high watermark's
  // query included, so that the member keeps its group.
  kafka_.BrokerDown(1);
  base::Clock::duration longest{};
  for (auto until = base::Clock::now() + 4s; base::Clock::now() < until;) {
    const auto begin = base::Clock::now();
    reader->KeepInGroup(true);
    longest = std::max(longest, base::Clock::now() - begin);
    std::this_thread::sleep_for(100ms);
  }
  kafka_.BrokerUp(1);
  EXPECT_LT(longest, 1s) << "serving the client waited for a leader that is down";
  reader->KeepInGroup(false);
  EXPECT_EQ(ReadN(*reader, 5).size(), 5u);
  EXPECT_TRUE(lag_becomes(0, false));
  EXPECT_FALSE(reader->Unreachable());
  EXPECT_EQ(metrics.records_read->With({"lagged"})->Value(), 8u);
}

TEST_F(ReaderTest, ReadFailsOnceClosedOrWhenTheContextEnded) {
  ASSERT_EQ(kafka_.CreateTopic("ends", 1), "");
  auto reader = NewReader("ends", "ends_group");
  base::Context ended;
  ended.Cancel();
  ReadResult read = reader->Read(ended, 100ms);
  EXPECT_EQ(read.status, ReadStatus::kFailed);
  EXPECT_EQ(read.error, "context canceled");
  reader->Close();
  read = reader->Read(ctx_, 100ms);
  EXPECT_EQ(read.status, ReadStatus::kFailed);
  EXPECT_EQ(read.error, "reader closed");
  reader->Close();  // again: nothing happens
}

TEST_F(ReaderTest, TwoMembersShareThePartitionsByRange) {
  ASSERT_EQ(kafka_.CreateTopic("shared", 3), "");
  auto a = NewReader("shared", "shared_group");
  auto b = NewReader("shared", "shared_group");
  // Both join within the mock coordinator's first-join delay, so the first
  // generation has both members.
  auto deadline = base::Clock::now() + 30s;
  while (a->AssignedPartitions().size() + b->AssignedPartitions().size() < 3 &&
         base::Clock::now() < deadline) {
    a->Read(ctx_, 50ms);
    b->Read(ctx_, 50ms);
  }
  std::vector<size_t> sizes = {a->AssignedPartitions().size(), b->AssignedPartitions().size()};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_THAT(sizes, ElementsAre(1u, 2u));
}

TEST(ReaderOutputTest, TheClientWritesNothingToStandardError) {
  // A reader aimed at a port where nothing listens fails to connect again
  // and again; none of that may reach standard error. (The service log
  // goes to the capture.)
  LogCapture log;
  char path[] = "/tmp/orvenna-stderr-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  int saved = dup(2);
  dup2(file, 2);
  {
    base::Result<std::unique_ptr<Reader>> reader = Reader::Create({"127.0.0.1:1", "quiet_group", "quiet"}, FastGroup());
    base::Context ctx;
    for (int i = 0; reader.ok() && i < 10; ++i) (*reader)->Read(ctx, 100ms);
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  off_t size = lseek(file, 0, SEEK_END);
  close(file);
  unlink(path);
  EXPECT_EQ(size, 0);
}

TEST(OpenReaderTest, UsesTheGivenBrokersAndChecksTheGroup) {
  test::KafkaMock kafka;
  LogCapture log;
  ASSERT_EQ(kafka.CreateTopic("init", 1), "");
  ASSERT_EQ(kafka.Produce("init", {"hello"}), "");
  base::Result<std::unique_ptr<Reader>> opened =
      OpenReader(kafka.BootstrapServers(), "init", "init_group", FastGroup());
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::unique_ptr<Reader> reader = std::move(*opened);
  EXPECT_EQ(reader->Settings().Brokers, kafka.BootstrapServers());
  base::Context ctx;
  ReadResult read;
  auto deadline = base::Clock::now() + 30s;
  while (read.status == ReadStatus::kNothingYet && base::Clock::now() < deadline) {
    read = reader->Read(ctx, 200ms);
  }
  EXPECT_EQ(read.value, "hello") << read.error;
  EXPECT_EQ(log.CountContaining("create CustomerGroup error:"), 0);
  reader->Close();
}

TEST(OpenReaderTest, AnEmptyTopicHasNoReader) {
  LogCapture log;
  base::Result<std::unique_ptr<Reader>> opened = OpenReader("127.0.0.1:1", "", "_group", FastGroup());
  EXPECT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().empty());
  EXPECT_THAT(log.Lines(), ElementsAre(HasSubstr("create CustomerGroup error: ")));
}

}  // namespace
}  // namespace orvenna::kafka
