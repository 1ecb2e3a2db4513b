// The owner of the consumers against the Kafka mock cluster: starting,
// stopping in order for the shutdown and for the topic watch, and what the
// health check reads.
#include "consumer/consumers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "consumer/consumer_test_support.h"
#include "support/wait.h"

namespace orvenna::consumer {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::KafkaMock;
using test::LogCapture;
using test::Recorder;

class ConsumersTest : public ::testing::Test {
 protected:
  ConsumersOptions Options(bool at_least_once = false) {
    ConsumersOptions options;
    options.brokers = kafka_.BootstrapServers();
    options.reader = test::FastGroup(at_least_once ? settings::Delivery::kAtLeastOnce : settings::Delivery::kAtMostOnce);
    options.dump = false;
    return options;
  }

  KafkaMock kafka_;
  LogCapture log_;
  Recorder recorder_;
};

TEST_F(ConsumersTest, StartsConsumersAndStopsThemOnRequest) {
  ASSERT_EQ(kafka_.CreateTopic("managed", 1), "");
  ASSERT_EQ(kafka_.Produce("managed", {"first"}), "");
  Consumers consumers(Options(), recorder_.queue());
  consumers.Start("managed");
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_THAT(consumers.Topics(), ElementsAre("managed"));

  consumers.RequestStop("managed");
  EXPECT_TRUE(consumers.WaitEnded(10s));
  EXPECT_EQ(log_.Count("Close customer of Topic : managed"), 1);
  EXPECT_THAT(log_.Lines(), ElementsAre("Check Customer group of [managed_group] success!",
                                        "Start Customer Group[managed_group] success!",
                                        "Close customer of Topic : managed"));
  // A stopped consumer is still one the shutdown counts.
  EXPECT_THAT(consumers.Topics(), ElementsAre("managed"));
}

// What the shutdown does for each consumer: once Start returns, a stop
// request finds the consumer.
TEST_F(ConsumersTest, AConsumerIsFoundOnceItsStartReturns) {
  Consumers consumers(Options(), recorder_.queue());
  for (int k = 0; k < 20; ++k) {
    std::string topic = "handed-" + std::to_string(k);
    consumers.Start(topic);
    EXPECT_THAT(consumers.Topics(), Contains(topic));
    consumers.RequestStop(topic);
  }
  EXPECT_TRUE(consumers.WaitEnded(30s));
  EXPECT_EQ(log_.CountContaining(" unstall Failed "), 0);
}

TEST_F(ConsumersTest, AStopForAnUnknownTopicIsLoggedOnce) {
  Consumers consumers(Options(), recorder_.queue());
  consumers.RequestStop("nobody");
  EXPECT_EQ(log_.Count(" Customer nobody unstall Failed "), 1);
  // And it goes on.
  consumers.Start("after-unknown");
  consumers.RequestStop("after-unknown");
  EXPECT_TRUE(consumers.WaitEnded(10s));
}

TEST_F(ConsumersTest, TheShutdownsWaitEndsAndAnIdleLoopStops) {
  ASSERT_EQ(kafka_.CreateTopic("quiet", 1), "");
  Consumers consumers(Options(), recorder_.queue());
  consumers.Start("quiet");
  consumers.RequestStop("quiet");
  EXPECT_TRUE(consumers.WaitEnded(10s));
  EXPECT_EQ(log_.Count("Close customer of Topic : quiet"), 1);
}

// A topic that already has a consumer keeps it.
TEST_F(ConsumersTest, AStartOfARunningTopicChangesNothing) {
  ASSERT_EQ(kafka_.CreateTopic("twice", 1), "");
  Consumers consumers(Options(), recorder_.queue());
  consumers.Start("twice");
  consumers.Start("twice");
  EXPECT_EQ(log_.Count("Check Customer group of [twice_group] success!"), 1);
  EXPECT_THAT(consumers.Topics(), ElementsAre("twice"));
  consumers.RequestStop("twice");
  EXPECT_TRUE(consumers.WaitEnded(10s));
  EXPECT_EQ(log_.Count("Close customer of Topic : twice"), 1);
}

// The topic watch stops a consumer while the node is down and its records
// are held: the stop returns at once, the topic is no longer one that
// should run, and a topic added meanwhile starts; the stopped consumer
// closes once released.
TEST_F(ConsumersTest, AStopHoldsUpNoLaterChangeWhileRecordsAreHeld) {
  ASSERT_EQ(kafka_.CreateTopic("held", 1), "");
  ASSERT_EQ(kafka_.CreateTopic("added", 1), "");
  ASSERT_EQ(kafka_.Produce("held", {"kept"}), "");
  // The recorder takes the record but nobody says it is done: it stays held.
  Consumers consumers(Options(/*at_least_once=*/true), recorder_.queue());
  consumers.ShareFetchBudget(1);
  consumers.Start("held");
  ASSERT_TRUE(recorder_.WaitFor(1));
  consumers.Stop("held", "no active agent names it any more");
  EXPECT_EQ(log_.Count("Stop customer of Topic : held: no active agent names it any more"), 1);
  consumers.Start("added");
  ASSERT_TRUE(log_.WaitFor("Start Customer Group[added_group] success!"));
  std::vector<ConsumerState> states = consumers.States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].topic, "added");
  EXPECT_EQ(log_.Count("Close customer of Topic : held"), 0) << "its record is still held";
  // The shutdown still waits for it.
  EXPECT_THAT(consumers.Topics(), ElementsAre("added", "held"));
  consumers.RequestStop("added");
  consumers.ReleaseAll();
  EXPECT_TRUE(consumers.WaitEnded(30s));
  EXPECT_EQ(log_.Count("Close customer of Topic : held"), 1);
  EXPECT_THAT(consumers.Topics(), ElementsAre("added"));
}

TEST_F(ConsumersTest, StatesShowEveryTopicThatShouldRun) {
  ASSERT_EQ(kafka_.CreateTopic("shown", 1), "");
  Consumers consumers(Options(), recorder_.queue());
  EXPECT_THAT(consumers.States(), IsEmpty());
  consumers.Start("shown");
  consumers.Start("");  // no reader can be made for an empty topic
  std::vector<ConsumerState> states = consumers.States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].topic, "");
  EXPECT_FALSE(states[0].running);
  EXPECT_EQ(states[1].topic, "shown");
  EXPECT_TRUE(states[1].running);
  EXPECT_GT(states[1].last_beat, base::Clock::time_point{});
  EXPECT_EQ(log_.CountPrefix("create reader of topic  failed: "), 1);
  consumers.RequestStop("shown");
  EXPECT_TRUE(consumers.WaitEnded(10s));
  EXPECT_FALSE(consumers.States()[1].running);
  EXPECT_EQ(consumers.States()[1].failure, "") << "stopped, not failed";
}

// A consumer whose read meets an error that no wait mends ends, and its
// state says why, as its log line does.
TEST_F(ConsumersTest, AConsumerThatEndsOnAFailedReadSaysWhy) {
  ASSERT_EQ(kafka_.CreateTopic("ended", 1), "");
  ASSERT_EQ(kafka_.Produce("ended", {"e0"}), "");
  kafka_.FailNextRequests(KafkaMock::kOffsetCommit, {RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE});
  Consumers consumers(Options(), recorder_.queue());
  consumers.Start("ended");
  ASSERT_TRUE(test::WaitUntil([&] { return !consumers.States()[0].running; }, 30s));
  const std::string why = "commit failed: Broker: Offset metadata string too large";
  EXPECT_EQ(consumers.States()[0].failure, why);
  EXPECT_EQ(log_.Count("Read of topic ended failed: " + why), 1);
  EXPECT_THAT(recorder_.All(), IsEmpty()) << "a message whose commit failed was handed on";
}

// At least once, the readers of the start-up topics share the fetch
// budgets (16 MiB, 4 MiB each at least; 20,000 messages, 5,000 each at
// least); a reader added while running (the topic watch) gets the least
// parts, so that the whole grows by those per added topic instead of by a
// start-up share. At most once every client keeps 1 MiB and 100 messages.
TEST_F(ConsumersTest, ReadersAddedAfterTheStartGetTheLeastFetchShare) {
  struct Case {
    bool at_least_once;
    size_t at_start;  // topics at start-up, then added while running
    size_t added;
    std::vector<std::string> kbytes;    // each reader's queued.max.messages.kbytes, in start order
    std::vector<std::string> messages;  // and its queued.min.messages
  } cases[] = {
      {true, 1, 1, {"16384", "4096"}, {"20000", "5000"}},
      {true, 2, 2, {"8192", "8192", "4096", "4096"}, {"10000", "10000", "5000", "5000"}},
      {true, 5, 1, {"4096", "4096", "4096", "4096", "4096", "4096"}, {"5000", "5000", "5000", "5000", "5000", "5000"}},
      {true, 0, 2, {"4096", "4096"}, {"5000", "5000"}},
      {false, 1, 1, {"1024", "1024"}, {"100", "100"}},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.at_start << " at start-up, " << c.added << " added");
    Consumers consumers(Options(c.at_least_once), recorder_.queue());
    consumers.ShareFetchBudget(c.at_start);
    std::vector<std::string> kbytes, messages;
    for (size_t i = 0; i < c.at_start + c.added; ++i) {
      std::string topic = "share" + std::to_string(next++);
      consumers.Start(topic);
      kbytes.push_back(consumers.ReaderSettingForTesting(topic, "queued.max.messages.kbytes"));
      messages.push_back(consumers.ReaderSettingForTesting(topic, "queued.min.messages"));
    }
    EXPECT_EQ(kbytes, c.kbytes);
    EXPECT_EQ(messages, c.messages);
  }
}

TEST(FetchShareTest, TheFetchShareIsTheBudgetsPartAndNeverBelowTheLeast) {
  struct Case {
    int budget;
    size_t topics;
    int share;
  } cases[] = {{16384, 0, 16384}, {16384, 1, 16384}, {16384, 2, 8192},      {16384, 3, 5461},
               {16384, 4, 4096},  {16384, 5, 4096},  {16384, 1000, 4096}, {2048, 1, 4096}};
  for (const Case& c : cases) {
    EXPECT_EQ(FetchShare(c.budget, kLeastFetchKbytes, c.topics), c.share) << c.budget << " " << c.topics;
  }
}

}  // namespace
}  // namespace orvenna::consumer
