// At-least-once delivery as operators meet it: the process killed in the
// middle of a backlog and started again, and a second instance joining the
// groups halfway. Documents are counted by id: every record produced is in
// the node, none missing (some may have been sent twice; their ids make
// that harmless).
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

}  // namespace
}  // namespace orvenna::test
