// The agents followed while records flow ([etcd] watch = true) on the real
// peers: a topic an agent adds gets its consumer and its records arrive; a
// topic no active agent names any more has its consumer stopped in order,
// what it read is delivered and committed, and what comes later waits in
// Kafka; the topic that stays flows on throughout, nothing lost or doubled.
#include <signal.h>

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
  constexpr int kAdded = 100, kLate = 50;
  ASSERT_NO_FATAL_FAILURE(CreateTopic(steady, 2));
  ASSERT_NO_FATAL_FAILURE(CreateTopic(added, 1));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {steady}));
  Settings s;
  s.watch = true;
  s.index = name;
  auto p = Start(WriteSettings(s));
  // Records on the topic that stays until the test has seen the change
  // through (the producer would need ten minutes for all of them); then it
  // is stopped, and what Kafka holds is what must arrive.
  auto producer = StartProducer(steady, 90000, steady, 150);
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
  ASSERT_FALSE(producer->WaitFor(0ms)) << "the steady topic's producer ended early: " << producer->Stderr();
  producer->Signal(SIGKILL);
  ASSERT_TRUE(producer->WaitFor(10s));

  // A message the producer had sent before its end may still be written:
  // the end offsets are asked again until they match what is stored.
  int64_t steady_total = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        steady_total = EndOffsetTotal(steady);
        return CountDocuments(es_, name) == steady_total + kAdded;
      },
      180s, 1s))
      << CountDocuments(es_, name) << " of " << steady_total << " + " << kAdded << "\n" << p->Stderr();
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*p));

  EXPECT_GT(steady_total, 0);
  EXPECT_EQ(CountDocuments(es_, name), steady_total + kAdded) << "the lines produced after the stop were read";
  EXPECT_THAT(Doubles(es_, name), IsEmpty()) << "messages stored twice";
  EXPECT_EQ(CommittedTotal(added, added + "_group"), kAdded);
  EXPECT_EQ(EndOffsetTotal(added), kAdded + kLate);
  EXPECT_EQ(CommittedTotal(steady, steady + "_group"), steady_total);
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log, "Stop customer of Topic : " + steady), 0);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), " Success unstall 1 Transfer");
}

}  // namespace
}  // namespace orvenna::test::real
