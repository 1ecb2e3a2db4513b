// A consumer's read loop against the Kafka mock cluster: what reaches its
// record queue, when, and how the loop stops.
#include "consumer/consumer.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "consumer/consumer_test_support.h"
#include "support/wait.h"

namespace orvenna::consumer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::KafkaMock;
using test::LogCapture;
using test::NewConsumer;
using test::Numbered;
using test::Recorder;

// Each test runs real consumers on a mock cluster of its own: it creates a topic, produces to it,
// starts a consumer whose records go to a Recorder or a bare queue, and asks the loop to stop.
// Loops get the shared run context, which the fixture does not cancel, so they end through
// RequestStop; the failed-read test brings a context of its own. Checks on messages, commits and
// log lines mostly follow WaitEnded, when the loop can no longer change them. A recorder is
// declared before its consumer, so that it outlives the consumer using its queue.
class ConsumerTest : public ::testing::Test {
 protected:
  // Produces one sentinel per partition and waits until `recorder` has
  // them all: a message read twice would have come before its partition's
  // sentinel.
  void ProduceSentinels(const std::string& topic, int partitions, Recorder& a, Recorder* b = nullptr) {
    for (int32_t p = 0; p < partitions; ++p) {
      std::string sentinel = base::Format("sentinel-%d", p);
      // Produce returns an error text, which is empty on success.
      ASSERT_EQ(kafka_.Produce(topic, {sentinel}, "none", p), "");
      ASSERT_TRUE(test::WaitUntil(
          [&] {
            auto has = [&](Recorder& r) {
              std::vector<std::string> got = r.Messages();
              return std::find(got.begin(), got.end(), sentinel) != got.end();
            };
            // With two members in the group either may own partition p, so the sentinel counts
            // wherever it turns up.
            return has(a) || (b && has(*b));
          },
          30s, 10ms));
    }
  }

  KafkaMock kafka_;
  LogCapture log_;
  base::Context run_;
};

TEST_F(ConsumerTest, HandsOnEachMessageAfterItsCommitWithTheReadersTopic) {
  ASSERT_EQ(kafka_.CreateTopic("commit", 1), "");
  ASSERT_EQ(kafka_.Produce("commit", {"a", "", "c"}), "");
  // Needs no lock: the recorder calls back before it counts a record, so once WaitFor(3) returns,
  // all three appends are done and visible to this thread.
  std::vector<std::pair<int64_t, int64_t>> committed;  // offset, committed at hand-over; the taker appends
  Recorder recorder([&](const Recorder::Seen& seen) {
    committed.emplace_back(seen.origin.offset, kafka_.Committed("commit_group", "commit", 1)[0]);
  });
  auto c = NewConsumer(kafka_, "commit", "commit_group", recorder);
  c->Start(run_);
  ASSERT_TRUE(recorder.WaitFor(3));
  c->RequestStop();
  ASSERT_TRUE(c->WaitEnded(base::Clock::now() + 10s));
  EXPECT_THAT(recorder.Messages(), ElementsAre("a", "", "c"));
  for (const auto& seen : recorder.All()) EXPECT_EQ(seen.topic, "commit");
  // The message's offset was committed before its record was handed on.
  ASSERT_EQ(committed.size(), 3u);
  // A committed offset names the next message to read, so offset 0 needs at least 1. It may be
  // higher: the loop can read and commit the next message before the callback asks.
  for (const auto& [offset, at_hand_over] : committed) EXPECT_GE(at_hand_over, offset + 1) << offset;
  EXPECT_EQ(kafka_.Committed("commit_group", "commit", 1)[0], 3);
  EXPECT_THAT(log_.Lines(), ElementsAre("Start Customer Group[commit_group] success!",
                                        "Close customer of Topic : commit"));
}

TEST_F(ConsumerTest, ARestartedGroupReadsOnAfterTheLastHandedOnMessage) {
  ASSERT_EQ(kafka_.CreateTopic("restart", 2), "");
  ASSERT_EQ(kafka_.Produce("restart", Numbered("old-", 20)), "");
  {
    // The scope destroys the first consumer, then its recorder, before the group's next member is
    // built.
    Recorder first;
    auto c = NewConsumer(kafka_, "restart", "restart_group", first);
    c->Start(run_);
    ASSERT_TRUE(first.WaitFor(20));
    c->RequestStop();
    ASSERT_TRUE(c->WaitEnded(base::Clock::now() + 10s));
  }
  ASSERT_EQ(kafka_.Produce("restart", Numbered("new-", 10)), "");
  Recorder second;
  auto c = NewConsumer(kafka_, "restart", "restart_group", second);
  c->Start(run_);
  ASSERT_TRUE(second.WaitFor(10));
  ProduceSentinels("restart", 2, second);
  c->RequestStop();
  ASSERT_TRUE(c->WaitEnded(base::Clock::now() + 10s));
  // The order between two partitions is not fixed, so both sides are sorted. Comparing whole lists
  // means that a single repeated "old-" message fails the test, as does a missing new one.
  std::vector<std::string> got = second.Messages();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = Numbered("new-", 10);
  want.push_back("sentinel-0");
  want.push_back("sentinel-1");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(ConsumerTest, AStopBeforeTheFirstReadReadsNothing) {
  ASSERT_EQ(kafka_.CreateTopic("early", 1), "");
  ASSERT_EQ(kafka_.Produce("early", {"unread"}), "");
  Recorder recorder;
  auto c = NewConsumer(kafka_, "early", "early_group", recorder);
  // The request precedes Start on purpose: the loop has to honour a stop made before it ran.
  c->RequestStop();
  c->Start(run_);
  // The group's first join takes the mock coordinator three seconds: the
  // stop comes long before any message could.
  ASSERT_TRUE(c->WaitEnded(base::Clock::now() + 10s));
  EXPECT_THAT(recorder.All(), IsEmpty());
  // A commit here would make the group's next reader skip a message nobody got.
  EXPECT_EQ(kafka_.Committed("early_group", "early", 1)[0], test::kNoOffset);
  EXPECT_THAT(log_.Lines(), ElementsAre("Start Customer Group[early_group] success!",
                                        "Close customer of Topic : early"));
}

// The stop comes while m0 waits to be handed over: m0 is still handed on,
// and nothing after it is read.
TEST_F(ConsumerTest, AMessageReadBeforeTheStopIsStillHandedOn) {
  ASSERT_EQ(kafka_.CreateTopic("inflight", 1), "");
  ASSERT_EQ(kafka_.Produce("inflight", {"m0", "m1", "m2"}), "");
  // No Recorder here: with no capacity and no taker, the consumer stays blocked handing over m0
  // until the test calls Recv.
  consumer::RecordQueue queue(0);
  record::Formatter format = record::FormatDefaultLine;
  auto c = std::make_unique<Consumer>(test::NewReader(kafka_, "inflight", "inflight_group"), format,
                                      ConsumerOutput{&queue, {}, nullptr, {}, nullptr});
  c->Start(run_);
  // One waiting path means m0 has been read and its hand-over has begun.
  ASSERT_TRUE(test::WaitUntil([&] { return queue.WaitingPathsForTesting() == 1; }, 30s));
  // The stop must come before Recv; the other way round, the freed loop could go on to read m1.
  // Recv in turn must come before WaitEnded, as the loop cannot end while its hand-over is
  // blocked.
  c->RequestStop();
  std::optional<sender::Batch> m0 = queue.Recv();
  ASSERT_TRUE(c->WaitEnded(base::Clock::now() + 30s));
  ASSERT_TRUE(m0);
  ASSERT_EQ(m0->size(), 1u);
  EXPECT_EQ(test::Documents(*m0)[0]["message"], "m0");
  EXPECT_FALSE(queue.TryRecv()) << "a message after the stop was read";
  // Only m0, at offset 0, was committed, so the group would read on at m1.
  EXPECT_EQ(kafka_.Committed("inflight_group", "inflight", 1)[0], 1);
}

TEST_F(ConsumerTest, AStopWhileTheTopicIsIdleEndsTheLoop) {
  ASSERT_EQ(kafka_.CreateTopic("idle", 1), "");
  ASSERT_EQ(kafka_.Produce("idle", {"only"}), "");
  Recorder recorder;
  auto c = NewConsumer(kafka_, "idle", "idle_group", recorder);
  c->Start(run_);
  // Having the only message shows that the loop is past joining and now reads an empty topic.
  ASSERT_TRUE(recorder.WaitFor(1));
  c->RequestStop();
  // No further message comes: the loop ends on the request alone.
  EXPECT_TRUE(c->WaitEnded(base::Clock::now() + 10s));
  EXPECT_EQ(log_.Count("Close customer of Topic : idle"), 1);
}

TEST_F(ConsumerTest, AFailedReadIsLoggedAndStopsTheLoop) {
  ASSERT_EQ(kafka_.CreateTopic("failing", 1), "");
  Recorder recorder;
  auto c = NewConsumer(kafka_, "failing", "failing_group", recorder);
  base::Context ended;
  // Cancelled before Start, so the read fails with the context's error. Unlike a requested stop,
  // this adds a "Read of topic" line to the log.
  ended.Cancel();
  c->Start(ended);
  ASSERT_TRUE(c->WaitEnded(base::Clock::now() + 10s));
  EXPECT_THAT(log_.Lines(), ElementsAre("Start Customer Group[failing_group] success!",
                                        "Read of topic failing failed: context canceled",
                                        "Close customer of Topic : failing"));
  // Stops after the end change nothing.
  c->RequestStop();
  c.reset();
}

TEST_F(ConsumerTest, ASecondMemberJoiningLosesAndRepeatsNothing) {
  // 100 rounds with a 100 ms sleep each last at least ten seconds and give 300 messages over three
  // partitions.
  constexpr int kRounds = 100;
  ASSERT_EQ(kafka_.CreateTopic("scale", 3), "");
  Recorder first_got;
  Recorder second_got;
  auto a = NewConsumer(kafka_, "scale", "scale_group", first_got);
  auto b = NewConsumer(kafka_, "scale", "scale_group", second_got);

  // Messages keep coming, one per partition every 100 ms, before, during
  // and after the rebalance.
  std::atomic<bool> produced_ok{true};
  std::thread producer([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int32_t p = 0; p < 3; ++p) {
        std::string value = base::Format("p%d-%d", p, round);
        // A failure is only noted on this thread; the test's thread asserts on the flag after the
        // join.
        if (!kafka_.Produce("scale", {value}, "none", p).empty()) produced_ok = false;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  a->Start(run_);
  // The first member must already be reading when the second starts; joining together, they might
  // share the partitions without a rebalance under load.
  ASSERT_TRUE(first_got.WaitFor(9));
  b->Start(run_);
  producer.join();
  ASSERT_TRUE(produced_ok);
  // The sum can also be reached with repeats making up for losses, so this only waits; the sets
  // below tell the two apart.
  EXPECT_TRUE(test::WaitUntil([&] { return first_got.All().size() + second_got.All().size() >= 3 * kRounds; }, 60s));
  ProduceSentinels("scale", 3, first_got, &second_got);
  EXPECT_FALSE(a->Ended());
  EXPECT_FALSE(b->Ended());
  // Three partitions over two members split 2 and 1, and either may hold the larger share, hence
  // the sort.
  std::vector<size_t> shares = {a->reader().AssignedPartitions().size(), b->reader().AssignedPartitions().size()};
  std::sort(shares.begin(), shares.end());
  EXPECT_THAT(shares, ElementsAre(1u, 2u));
  a->RequestStop();
  b->RequestStop();
  ASSERT_TRUE(a->WaitEnded(base::Clock::now() + 30s));
  ASSERT_TRUE(b->WaitEnded(base::Clock::now() + 30s));

  std::vector<std::string> all = first_got.Messages();
  std::vector<std::string> second = second_got.Messages();
  // Without this, the test could pass with the first member doing all the work.
  EXPECT_FALSE(second.empty());
  all.insert(all.end(), second.begin(), second.end());
  // The multiset keeps repeats and the set drops them: if p0-7 came twice, the sizes would be 304
  // and 303.
  std::multiset<std::string> counted(all.begin(), all.end());
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(counted.size(), distinct.size()) << "a message was handed on twice";
  // 300 messages and one sentinel for each of the three partitions make 303.
  EXPECT_EQ(distinct.size(), 3u * kRounds + 3) << "a message was lost";
}

}  // namespace
}  // namespace orvenna::consumer
