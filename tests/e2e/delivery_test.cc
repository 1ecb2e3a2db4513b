// At-least-once delivery as operators meet it: the process killed in the
// middle of a backlog and started again, and a second instance joining the
// groups halfway. Documents are counted by id: every record produced is in
// the node, none missing (some may have been sent twice; their ids make
// that harmless). And at most once, how soon a line on a quiet topic is
// read, with the default fetch wait and a short one.
#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace orvenna::test {
namespace {

constexpr size_t kBacklog = 100000;

class DeliveryTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    OneAgent({"durable"});
    ASSERT_EQ(kafka_.CreateTopic("durable", 3), "");
    ASSERT_EQ(kafka_.Produce("durable", Numbered("d", static_cast<int>(kBacklog)), "lz4"), "");
    settings_ = WriteSettings("delivery = at-least-once\n", "[output]\ndump = false\n");
  }

  // Every record of the backlog is in the node exactly once by id.
  void ExpectEveryIdOnce() {
    EXPECT_EQ(es_.DistinctIds(), kBacklog);
    std::set<std::string> messages;
    for (const std::string& d : Documents(es_)) messages.insert(MessageOf(d));
    EXPECT_EQ(messages.size(), kBacklog) << "a record is missing";
  }

  std::string settings_;
};

TEST_F(DeliveryTest, AKillInTheMiddleOfABacklogLosesNothing) {
  // A slow node: what the service holds when it is killed is much.
  es_.HoldAnswers(1s);
  auto first = Start({"-c", settings_}, Output::kNull);
  ASSERT_TRUE(es_.WaitForDistinctIds(1, 120s)) << first->Stderr();
  first->Signal(SIGKILL);
  auto killed = first->WaitFor(10s);
  ASSERT_TRUE(killed);
  ASSERT_EQ(killed->signal, SIGKILL);
  ASSERT_LT(es_.DistinctIds(), kBacklog) << "the backlog was read before the kill";

  es_.HoldAnswers(0s);
  auto second = Start({"-c", settings_}, Output::kNull);
  ASSERT_TRUE(es_.WaitForDistinctIds(kBacklog, 180s)) << second->Stderr();
  StopInOrder(*second);
  ExpectEveryIdOnce();
  // Stopped in order: everything is committed, a third start reads nothing.
  EXPECT_EQ(kafka_.CommittedTotal("durable_group", "durable", 3), static_cast<int64_t>(kBacklog))
      << second->Stderr();
}

TEST_F(DeliveryTest, ASecondInstanceJoiningHalfwayLosesNothing) {
  es_.HoldAnswers(300ms);  // the backlog lasts long enough to be shared
  auto first = Start({"-c", settings_}, Output::kNull);
  ASSERT_TRUE(es_.WaitForDistinctIds(1, 120s)) << first->Stderr();
  auto second = Start({"-c", settings_}, Output::kNull);
  ASSERT_LT(es_.DistinctIds(), kBacklog) << "the backlog was read before the second joined";
  ASSERT_TRUE(es_.WaitForDistinctIds(kBacklog, 180s)) << first->Stderr() << second->Stderr();
  StopInOrder(*second);
  StopInOrder(*first);
  ExpectEveryIdOnce();
}

// At most once a fetch brings at least 10,000 bytes or waits at the broker
// for them: a line on a quiet topic waits up to 9 s there, or up to
// [kafka] fetch_wait_ms. (The mock cluster holds a fetch without enough
// data for the whole wait, as a broker does.) Two instances side by side,
// each with its etcd and topic: each one's second line is produced as soon
// as its first is read, when its next fetch has just gone out.
TEST_F(ServiceTest, ALineOnAQuietTopicComesSoonerWithAShortFetchWait) {
  struct Side {
    std::string topic;
    std::string kafka_more;
    std::unique_ptr<EtcdServer> etcd = nullptr;
    std::unique_ptr<Process> service = nullptr;
    std::chrono::steady_clock::time_point second_produced{};
    double seconds = -1;
  };
  Side sides[] = {{"quiet-default", ""}, {"quiet-short", "fetch_wait_ms = 100\n"}};
  for (Side& side : sides) {
    std::string error;
    side.etcd = EtcdServer::Start({}, &error);
    ASSERT_TRUE(side.etcd) << error;
    ASSERT_TRUE(side.etcd->PutAll({{"/vendrik/config/a", R"([{"topic":")" + side.topic + R"("}])"},
                                   {"/vendrik/active/a", "1"}}));
    ASSERT_EQ(kafka_.CreateTopic(side.topic, 1), "");
    ASSERT_EQ(kafka_.Produce(side.topic, {"first-" + side.topic}), "");
    const std::string settings = dir_ + "/" + side.topic + ".conf";
    std::ofstream(settings) << "[kafka]\naddress = " << kafka_.BootstrapServers() << "\n" << side.kafka_more
                            << "[etcd]\naddress = " << side.etcd->Endpoint() << "\n[es]\naddress = " << es_.url()
                            << "\n";
    side.service = Start({"-c", settings});
    ASSERT_TRUE(side.service);
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (Side& side : sides) {
          const std::string out = side.service->Stdout();
          if (side.second_produced == std::chrono::steady_clock::time_point{} &&
              out.find("first-" + side.topic) != std::string::npos) {
            EXPECT_EQ(kafka_.Produce(side.topic, {"second-" + side.topic}), "");
            side.second_produced = std::chrono::steady_clock::now();
          }
          if (side.seconds < 0 && out.find("second-" + side.topic) != std::string::npos) {
            side.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - side.second_produced).count();
          }
        }
        return sides[0].seconds >= 0 && sides[1].seconds >= 0;
      },
      90s, 20ms))
      << sides[0].service->Stderr() << sides[1].service->Stderr();
  std::printf("e2e: a quiet topic's line read %.2f s after it was produced with the default wait, %.2f s with "
              "fetch_wait_ms = 100\n",
              sides[0].seconds, sides[1].seconds);
  // Generous bounds around 9 s and 0.1 s.
  EXPECT_GE(sides[0].seconds, 4.0);
  EXPECT_LE(sides[1].seconds, 3.0);
  for (Side& side : sides) ASSERT_NO_FATAL_FAILURE(StopInOrder(*side.service));
}

}  // namespace
}  // namespace orvenna::test
