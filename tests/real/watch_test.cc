// The agents followed while records flow ([etcd] watch = true) on the real
// peers: a topic an agent adds gets its consumer and its records arrive; a
// topic no active agent names any more has its consumer stopped in order,
// what it read is delivered and committed, and what comes later waits in
// Kafka; the topic that stays flows on throughout, nothing lost or doubled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "real/real_support.h"

namespace orvenna::test::real {
namespace {

using ::testing::IsEmpty;

using RealWatchTest = RealTest;

TEST_F(RealWatchTest, ATopicAddedAndRemovedWhileRecordsFlow) {
  const std::string steady = Fresh("steady"), added = Fresh("added"), name = Fresh("watched");
  constexpr int kSteady = 3000, kAdded = 100, kLate = 50;
  ASSERT_NO_FATAL_FAILURE(CreateTopic(steady, 2));
  ASSERT_NO_FATAL_FAILURE(CreateTopic(added, 1));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {steady}));
  Settings s;
  s.watch = true;
  s.index = name;
  auto p = Start(WriteSettings(s));
  // About 20 s of records on the topic that stays.
  auto producer = StartProducer(steady, kSteady, steady, 150);
  ASSERT_TRUE(producer);
  ASSERT_TRUE(WaitForCount(name, 1, 120s)) << p->Stderr();

  ASSERT_NO_FATAL_FAILURE(Agent("b", {added}));
  ASSERT_TRUE(WaitForOutput(*p, "Check Customer group of [" + added + "_group] success!", 60s, /*on_stderr=*/true))
      << p->Stderr();
  ASSERT_NO_FATAL_FAILURE(ProduceCount(added, kAdded, added));
  auto added_stored = [&] { return Sources(es_, name, {{"term", {{"topic.keyword", added}}}}).size(); };
  ASSERT_TRUE(WaitUntil([&] { return added_stored() == kAdded; }, 60s, 500ms)) << added_stored() << " of " << kAdded;

  ASSERT_TRUE(EtcdPut("/vendrik/active/b", "0"));
  ASSERT_TRUE(WaitForOutput(*p, "Stop customer of Topic : " + added + ": no active agent names it any more", 60s,
                            /*on_stderr=*/true));
  ASSERT_TRUE(WaitForOutput(*p, "Close customer of Topic : " + added, 60s, /*on_stderr=*/true));
  ASSERT_NO_FATAL_FAILURE(ProduceCount(added, kLate, "late"));
  const bool steady_flowing = producer->WaitFor(0s) == std::nullopt;

  auto produced = producer->WaitFor(180s);
  ASSERT_TRUE(produced && produced->code == 0) << producer->Stderr();
  ASSERT_TRUE(WaitForCount(name, kSteady + kAdded, 180s)) << CountDocuments(es_, name) << "\n" << p->Stderr();
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*p));
  EXPECT_TRUE(steady_flowing) << "the steady topic's lines were all produced before the change: it showed nothing";

  EXPECT_EQ(CountDocuments(es_, name), kSteady + kAdded) << "the lines produced after the stop were read";
  EXPECT_THAT(Doubles(es_, name), IsEmpty()) << "messages stored twice";
  EXPECT_EQ(CommittedTotal(added, added + "_group"), kAdded);
  EXPECT_EQ(EndOffsetTotal(added), kAdded + kLate);
  EXPECT_EQ(CommittedTotal(steady, steady + "_group"), kSteady);
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log, "Stop customer of Topic : " + steady), 0);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), " Success unstall 1 Transfer");
}

}  // namespace
}  // namespace orvenna::test::real
