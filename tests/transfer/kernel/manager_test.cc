// The consumer manager: hand-over of new consumers and stop requests, the
// registry it fills, and the count-down of closeWg. The registry is
// process-wide, so every test uses topics of its own.
#include "transfer/kernel/manager.h"

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transfer/kernel/consumer_test_support.h"

namespace orvenna::kernel {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using test::KafkaMock;
using test::LogCapture;
using test::NewCustomer;
using test::Recorder;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_thread_ = std::thread([this] { manageCustomers(ctx_, m_); });
  }
  void TearDown() override {
    ctx_.Cancel();  // also fails the reads of loops a test left running
    manager_thread_.join();
    EXPECT_TRUE(m_.WaitReadLoopsEnded(30s));
  }

  // What the shutdown does for one topic.
  void RequestStop(const std::string& topic) {
    m_.closeWg.Add(1);
    ASSERT_TRUE(m_.Close.Send(topic));
    ASSERT_TRUE(m_.closeWg.WaitFor(10s));
  }

  KafkaMock kafka_;
  Recorder recorder_;
  LogCapture log_;
  platform::Context ctx_;
  Manager m_;
  std::thread manager_thread_;
};

TEST_F(ManagerTest, StartsRegisteredLoopsAndStopsThemOnRequest) {
  ASSERT_EQ(kafka_.CreateTopic("managed", 1), "");
  ASSERT_EQ(kafka_.Produce("managed", {"first"}), "");
  auto c = NewCustomer(kafka_, "managed", "managed_group", recorder_.Chain());
  ASSERT_TRUE(m_.Start.Send(c));
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(customer::getCustomer("managed").first, c);
  EXPECT_THAT(getRegisterTopics(), Contains("managed"));

  RequestStop("managed");
  EXPECT_TRUE(m_.WaitReadLoopsEnded(10s));
  EXPECT_EQ(log_.Count("Close customer of Topic : managed"), 1);
  // Stopped consumers stay registered.
  EXPECT_THAT(getRegisterTopics(), Contains("managed"));
  EXPECT_EQ(customer::getCustomer("managed").first, c);
}

// What the service does for each consumer: once the hand-over and its wait
// are over, a stop request finds the consumer.
TEST_F(ManagerTest, AConsumerIsRegisteredWhenItsHandOverEnds) {
  for (int k = 0; k < 20; ++k) {
    std::string topic = "handed-" + std::to_string(k);
    auto c = NewCustomer(kafka_, topic, topic + "_group", recorder_.Chain());
    m_.startWg.Add(1);
    ASSERT_TRUE(m_.Start.Send(c));
    ASSERT_TRUE(m_.startWg.WaitFor(10s));
    EXPECT_TRUE(customer::getCustomer(topic).second) << topic;
    RequestStop(topic);
  }
  EXPECT_TRUE(m_.WaitReadLoopsEnded(30s));
  EXPECT_EQ(log_.CountContaining(" unstall Failed "), 0);
}

TEST_F(ManagerTest, ASecondConsumerOfTheSameTopicReplacesTheFirst) {
  ASSERT_EQ(kafka_.CreateTopic("twice", 1), "");
  auto first = NewCustomer(kafka_, "twice", "twice_group", recorder_.Chain());
  auto second = NewCustomer(kafka_, "twice", "twice_group", recorder_.Chain());
  ASSERT_TRUE(m_.Start.Send(first));
  ASSERT_TRUE(m_.Start.Send(second));
  ASSERT_TRUE(log_.WaitFor("Start Customer Group[twice_group] success!"));
  auto topics = getRegisterTopics();
  EXPECT_EQ(std::count(topics.begin(), topics.end(), "twice"), 1);

  // The stop request reaches the registered (second) consumer only.
  RequestStop("twice");
  ASSERT_TRUE(log_.WaitFor("Close customer of Topic : twice", 10s));
  EXPECT_FALSE(m_.WaitReadLoopsEnded(500ms));
  first->Exit();
  EXPECT_TRUE(m_.WaitReadLoopsEnded(10s));
  EXPECT_EQ(log_.Count("Close customer of Topic : twice"), 2);
}

TEST_F(ManagerTest, AStopForAnUnknownTopicIsLoggedAndCountedOnce) {
  m_.closeWg.Add(2);
  ASSERT_TRUE(m_.Close.Send("nobody"));
  // The manager takes the next item only after it has handled this one.
  auto c = NewCustomer(kafka_, "after-unknown", "after-unknown_group", recorder_.Chain());
  ASSERT_TRUE(m_.Start.Send(c));
  EXPECT_FALSE(m_.closeWg.WaitFor(0s));  // one of the two is still counted
  m_.closeWg.Done();
  EXPECT_TRUE(m_.closeWg.WaitFor(0s));
  EXPECT_EQ(log_.Count(" Customer nobody unstall Failed "), 1);

  // And it goes on taking items.
  RequestStop("after-unknown");
  EXPECT_TRUE(m_.WaitReadLoopsEnded(10s));
}

TEST_F(ManagerTest, TheShutdownsWaitEndsAndAnIdleLoopStops) {
  ASSERT_EQ(kafka_.CreateTopic("quiet", 1), "");
  auto c = NewCustomer(kafka_, "quiet", "quiet_group", recorder_.Chain());
  ASSERT_TRUE(m_.Start.Send(c));
  RequestStop("quiet");  // returns once Exit has been called
  EXPECT_TRUE(m_.WaitReadLoopsEnded(10s));
  EXPECT_EQ(log_.Count("Close customer of Topic : quiet"), 1);
}

}  // namespace
}  // namespace orvenna::kernel
