// The topic reader (reader.cc) against librdkafka's mock cluster, with
// messages from a real producer: its settings, its static membership and
// assignments, its codecs, its streaks of unreachable brokers, its waiting
// in the group, its close and its share of the partitions.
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
#include "kafka/reader_fixture.h"
#include "kafka/reads.h"
#include "support/fast_group.h"
#include "support/kafka_mock.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orvenna::kafka {
namespace {

using orvenna::test::ReadBatch;
using orvenna::test::ReadOne;
using orvenna::test::ReadResult;
using orvenna::test::ReadStatus;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using orvenna::test::FastGroup;
using orvenna::test::LogCapture;

TEST_F(ReaderTest, ExposesItsSettingsAndCreationNeedsNoBroker) {
  // Nothing listens on port 1: creating still succeeds at once.
  base::Result<std::unique_ptr<Reader>> created = Reader::Create({"127.0.0.1:1", "logs_group", "logs"}, FastGroup());
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);
  EXPECT_EQ(reader->GroupID(), "logs_group");
  EXPECT_EQ(reader->Topic(), "logs");
  EXPECT_EQ(reader->Settings().Brokers, "127.0.0.1:1");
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
    ReadResult read = ReadOne(*reader, ctx_, 200ms);
    ASSERT_EQ(read.status, ReadStatus::kNothingYet) << read.error;
  }
  ASSERT_EQ(log.CountContaining("Kafka unreachable for topic away"), 1);
  for (int i = 0; i < 5; ++i) {
    ReadResult read = ReadOne(*reader, ctx_, 200ms);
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
    ReaderOptions options = FastGroup((at_least_once ? settings::Delivery::kAtLeastOnce : settings::Delivery::kAtMostOnce));
    // The service's fetch wait: a broker holds a fetch of a quiet topic that
    // long, and answers what comes after it on that connection only then.
    options.fetch_wait_ms = ReaderOptions::For((at_least_once ? settings::Delivery::kAtLeastOnce : settings::Delivery::kAtMostOnce)).fetch_wait_ms;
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

TEST_F(ReaderTest, ReadFailsOnceClosedOrWhenTheContextEnded) {
  ASSERT_EQ(kafka_.CreateTopic("ends", 1), "");
  auto reader = NewReader("ends", "ends_group");
  base::Context ended;
  ended.Cancel();
  ReadResult read = ReadOne(*reader, ended, 100ms);
  EXPECT_EQ(read.status, ReadStatus::kFailed);
  EXPECT_EQ(read.error, "context canceled");
  reader->Close();
  read = ReadOne(*reader, ctx_, 100ms);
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
    ReadOne(*a, ctx_, 50ms);
    ReadOne(*b, ctx_, 50ms);
  }
  std::vector<size_t> sizes = {a->AssignedPartitions().size(), b->AssignedPartitions().size()};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_THAT(sizes, ElementsAre(1u, 2u));
}

}  // namespace
}  // namespace orvenna::kafka
