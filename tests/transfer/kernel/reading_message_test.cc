// The read loop against the Kafka mock cluster: what the chain sees, when,
// and how the loop stops.
#include "transfer/kernel/reading_message.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/strings.h"
#include "support/wait.h"
#include "transfer/kernel/consumer_test_support.h"

namespace orvenna::kernel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using test::FastGroup;
using test::KafkaMock;
using test::LogCapture;
using test::NewCustomer;
using test::Numbered;
using test::Recorder;

// One read loop in a thread the test owns and joins.
class LoopThread {
 public:
  // ctx is held by reference and must outlive the thread; c is copied, so the consumer lives as
  // long as the loop uses it.
  LoopThread(const platform::Context& ctx, std::shared_ptr<customer::Customer> c) {
    // Counted before the thread exists: otherwise WaitEnded could find a count of zero and report
    // an end before the loop had begun.
    running_.Add(1);
    thread_ = std::thread([this, &ctx, c] {
      ReadingMessage(ctx, c);
      running_.Done();
    });
  }
  // Leaving the scope blocks until the loop returns, so each test asks for the stop, or cancels
  // the context, before that point.
  ~LoopThread() { thread_.join(); }
  bool WaitEnded(platform::Clock::duration limit) { return running_.WaitFor(limit); }
  // A wait of zero length only looks at the count and does not block.
  bool Ended() { return running_.WaitFor(0s); }

 private:
  platform::WaitGroup running_;
  std::thread thread_;
};

// The recorder outlives the loops, which are locals of the test bodies; this matters because the
// chain nodes keep a plain pointer to it.
class ReadingMessageTest : public ::testing::Test {
 protected:
  KafkaMock kafka_;
  Recorder recorder_;
  LogCapture log_;
  platform::Context ctx_;
};

TEST_F(ReadingMessageTest, HandsOnEachMessageAfterItsCommitWithTheReadersTopic) {
  ASSERT_EQ(kafka_.CreateTopic("commit", 1), "");
  // The empty message in the middle must be handed on like the others, not taken for the absence
  // of a message.
  ASSERT_EQ(kafka_.Produce("commit", {"a", "", "c"}), "");
  std::vector<int64_t> committed;  // only the loop's thread appends
  auto c = NewCustomer(kafka_, "commit", "commit_group",
                       recorder_.Chain([&](const Recorder::Seen&) {
                         // Runs in the loop's thread before the message is recorded, so it sees
                         // the group's offset as it stands while the chain is handling that
                         // message.
                         committed.push_back(kafka_.Committed("commit_group", "commit", 1)[0]);
                       }));
  {
    // The block joins the loop's thread before committed and the log lines are read below, so
    // committed needs no lock.
    LoopThread loop(ctx_, c);
    ASSERT_TRUE(recorder_.WaitFor(3));
    c->Exit();
    ASSERT_TRUE(loop.WaitEnded(10s));
  }
  EXPECT_THAT(recorder_.Messages(), ElementsAre("a", "", "c"));
  for (const auto& seen : recorder_.All()) EXPECT_EQ(seen.topic, "commit");
  // A committed offset names the next message to read: handling the message at offset 0 already
  // shows 1. Were the commit made after the chain, each value would lag by one message.
  EXPECT_THAT(committed, ElementsAre(1, 2, 3));
  EXPECT_THAT(log_.Lines(), ElementsAre("Start Customer Group[commit_group] success!",
                                        "Close customer of Topic : commit"));
}

TEST_F(ReadingMessageTest, ARestartedGroupReadsOnAfterTheLastHandedOnMessage) {
  ASSERT_EQ(kafka_.CreateTopic("restart", 2), "");
  ASSERT_EQ(kafka_.Produce("restart", Numbered("old-", 20)), "");
  {
    // The first consumer and its loop live only in this block, so the loop has ended before the
    // new messages are produced and the group's second consumer is created.
    auto c = NewCustomer(kafka_, "restart", "restart_group", recorder_.Chain());
    LoopThread loop(ctx_, c);
    ASSERT_TRUE(recorder_.WaitFor(20));
    c->Exit();
    ASSERT_TRUE(loop.WaitEnded(10s));
  }
  ASSERT_EQ(kafka_.Produce("restart", Numbered("new-", 10)), "");
  // A recorder of its own keeps the second run's messages apart from the twenty old ones.
  Recorder second;
  auto c = NewCustomer(kafka_, "restart", "restart_group", second.Chain());
  LoopThread loop(ctx_, c);
  ASSERT_TRUE(second.WaitFor(10));
  std::this_thread::sleep_for(500ms);  // room for a wrongly repeated message
  c->Exit();
  ASSERT_TRUE(loop.WaitEnded(10s));
  std::vector<std::string> got = second.Messages();
  // Order holds only within a partition, and the topic has two, so both lists are sorted before
  // comparing. An old message read again would make them differ.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = Numbered("new-", 10);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(ReadingMessageTest, AStopBeforeTheFirstReadReadsNothing) {
  ASSERT_EQ(kafka_.CreateTopic("early", 1), "");
  ASSERT_EQ(kafka_.Produce("early", {"unread"}), "");
  auto c = NewCustomer(kafka_, "early", "early_group", recorder_.Chain());
  // Exit returns without a receiver, and the request stays offered until the loop, started only
  // afterwards, looks for it.
  c->Exit();
  {
    LoopThread loop(ctx_, c);
    // The group's first join takes the mock coordinator three seconds: the
    // stop comes long before any message could.
    ASSERT_TRUE(loop.WaitEnded(10s));
  }
  EXPECT_THAT(recorder_.All(), IsEmpty());
  // With no message taken, the group must not have committed anything: a restart would still find
  // "unread".
  EXPECT_EQ(kafka_.Committed("early_group", "early", 1)[0], test::kNoOffset);
  EXPECT_THAT(log_.Lines(), ElementsAre("Start Customer Group[early_group] success!",
                                        "Close customer of Topic : early"));
}

TEST_F(ReadingMessageTest, AMessageReadBeforeTheStopIsStillHandedOn) {
  ASSERT_EQ(kafka_.CreateTopic("inflight", 1), "");
  ASSERT_EQ(kafka_.Produce("inflight", {"m0", "m1", "m2"}), "");
  // The chain has to exist before the consumer it stops, so the handler captures this variable,
  // which is filled in below before the loop starts.
  customer::Customer* self = nullptr;
  auto c = NewCustomer(kafka_, "inflight", "inflight_group",
                       recorder_.Chain([&self](const Recorder::Seen&) {
                         // The stop arrives while m0 is on its way through
                         // the chain, and is offered before the loop looks
                         // again.
                         self->Exit();
                         // Exit does not wait for its request to be offered. Without this wait the
                         // loop could look too early, find nothing and go on to m1.
                         EXPECT_TRUE(test::WaitUntil([&] { return self->done.waiting_senders() > 0; }, 10s));
                       }));
  self = c.get();
  {
    LoopThread loop(ctx_, c);
    ASSERT_TRUE(loop.WaitEnded(30s));
  }
  EXPECT_THAT(recorder_.Messages(), ElementsAre("m0"));
  // Offset 1 covers m0 alone, so m1 and m2 are left for the group's next reader.
  EXPECT_EQ(kafka_.Committed("inflight_group", "inflight", 1)[0], 1);
}

TEST_F(ReadingMessageTest, AStopWhileTheTopicIsIdleEndsTheLoop) {
  ASSERT_EQ(kafka_.CreateTopic("idle", 1), "");
  ASSERT_EQ(kafka_.Produce("idle", {"only"}), "");
  auto c = NewCustomer(kafka_, "idle", "idle_group", recorder_.Chain());
  LoopThread loop(ctx_, c);
  // Once the only message has been recorded, the loop has nothing left to read when the stop is
  // requested.
  ASSERT_TRUE(recorder_.WaitFor(1));
  c->Exit();
  // No further message comes: the loop ends on the request alone.
  EXPECT_TRUE(loop.WaitEnded(10s));
  EXPECT_EQ(log_.Count("Close customer of Topic : idle"), 1);
}

TEST_F(ReadingMessageTest, AFailedReadIsLoggedAndStopsTheLoop) {
  ASSERT_EQ(kafka_.CreateTopic("failing", 1), "");
  auto c = NewCustomer(kafka_, "failing", "failing_group", recorder_.Chain());
  // A context of its own, cancelled before the loop starts, makes the very first read fail.
  platform::Context ended;
  ended.Cancel();
  {
    LoopThread loop(ended, c);
    ASSERT_TRUE(loop.WaitEnded(10s));
  }
  EXPECT_THAT(log_.Lines(), ElementsAre("Start Customer Group[failing_group] success!",
                                        "Read of topic failing failed: context canceled",
                                        "Close customer of Topic : failing"));
  // Requests after the end return: the destructor joins their threads.
  c->Exit();
  c->Exit();
  c.reset();
}

TEST_F(ReadingMessageTest, ASecondMemberJoiningLosesAndRepeatsNothing) {
  // 100 rounds of three messages, with a 100 ms pause after each round, keep the producer busy for
  // at least ten seconds, so that the second member joins while messages still arrive.
  constexpr int kRounds = 100;
  ASSERT_EQ(kafka_.CreateTopic("scale", 3), "");
  Recorder second;
  auto a = NewCustomer(kafka_, "scale", "scale_group", recorder_.Chain());
  auto b = NewCustomer(kafka_, "scale", "scale_group", second.Chain());

  // Messages keep coming, one per partition every 100 ms, before, during
  // and after the rebalance.
  std::atomic<bool> produced_ok{true};
  std::thread producer([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int32_t p = 0; p < 3; ++p) {
        // Partition and round make each value unique, such as "p2-17", so a value seen twice below
        // can only be a repeated hand-over.
        std::string value = platform::Format("p%d-%d", p, round);
        // Produce returns an empty string on success. A failure is only noted here and asserted in
        // the test's own thread after the join.
        if (!kafka_.Produce("scale", {value}, "none", p).empty()) produced_ok = false;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  {
    LoopThread first(ctx_, a);
    // Nine messages show that the first member is already reading, so the second joins a group at
    // work rather than one still forming.
    ASSERT_TRUE(recorder_.WaitFor(9));
    LoopThread joining(ctx_, b);
    producer.join();
    ASSERT_TRUE(produced_ok);
    // The sum may exceed 300 if messages repeat; the wait then still ends and the checks at the
    // end tell repeats from losses.
    EXPECT_TRUE(test::WaitUntil([&] { return recorder_.All().size() + second.All().size() >= 3 * kRounds; }, 60s));
    std::this_thread::sleep_for(500ms);  // room for a wrongly repeated message
    // Neither loop may take the rebalance for a failed read and stop.
    EXPECT_FALSE(first.Ended());
    EXPECT_FALSE(joining.Ended());
    // Read before the stop requests, while both members still hold their partitions. Three
    // partitions over two members give shares of 1 and 2, sorted because either member may get the
    // larger.
    std::vector<size_t> shares = {a->Reader->AssignedPartitions().size(),
                                  b->Reader->AssignedPartitions().size()};
    std::sort(shares.begin(), shares.end());
    EXPECT_THAT(shares, ElementsAre(1u, 2u));
    a->Exit();
    b->Exit();
    ASSERT_TRUE(first.WaitEnded(30s));
    ASSERT_TRUE(joining.WaitEnded(30s));
  }
  std::vector<std::string> all = recorder_.Messages();
  std::vector<std::string> second_got = second.Messages();
  // Without this check the test would also pass if the first member had read everything.
  EXPECT_FALSE(second_got.empty());
  all.insert(all.end(), second_got.begin(), second_got.end());
  // The multiset keeps repeats and the set drops them: one message handed on twice would give 301
  // against 300.
  std::multiset<std::string> counted(all.begin(), all.end());
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(counted.size(), distinct.size()) << "a message was handed on twice";
  EXPECT_EQ(distinct.size(), 3u * kRounds) << "a message was lost";
}

}  // namespace
}  // namespace orvenna::kernel
