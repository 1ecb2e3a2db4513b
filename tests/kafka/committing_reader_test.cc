// The reader before handing on (committing_reader.cc) against the mock
// cluster: each message committed before it is returned, from the group's
// first offset and after a restart; commits refused for a rebalance, for
// good, or for a while; and a stop while a commit's answer has not come: a
// commit that lands hands its message on, one that stays unanswered is
// counted and told.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kafka/committing_reader.h"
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
using test::KafkaMock;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(StopWhileCommittingTest, ALandedCommitHandsItsMessageOnAndAnUnansweredOneIsTold) {
  struct Case {
    std::string what;
    std::chrono::milliseconds answer_after;
    rd_kafka_resp_err_t answer;
    ReadStatus status;      // what the read returns
    int64_t committed;      // when the read has returned
    uint64_t unanswered;    // counted
  } cases[] = {
      {"answered within the wait, committed", 600ms, RD_KAFKA_RESP_ERR_NO_ERROR, ReadStatus::kMessage, 1, 0},
      // (The client itself makes a commit again that meets an error that
      // may pass: one refused for good is the one that stays refused.)
      {"answered within the wait, refused", 600ms, RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED,
       ReadStatus::kStopped, test::kNoOffset, 0},
      // The broker has taken the commit; its answer is what is late.
      {"unanswered within the wait", 3000ms, RD_KAFKA_RESP_ERR_NO_ERROR, ReadStatus::kStopped, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KafkaMock kafka;
    LogCapture log;
    ASSERT_EQ(kafka.CreateTopic("stopping", 1), "");
    ASSERT_EQ(kafka.Produce("stopping", {"s0"}), "");
    metrics::Registry registry;
    ReaderMetrics metrics;
    metrics.commits = &registry.AddCounter("commits_total", "Commits.", {"topic", "outcome"});
    ReaderOptions options = test::FastGroup();
    options.metrics = &metrics;
    options.stop_commit_wait_ms = 1500;
    base::Result<std::unique_ptr<Reader>> created =
        Reader::Create({kafka.BootstrapServers(), "stopping_group", "stopping"}, options);
    ASSERT_TRUE(created.ok()) << created.error();
    std::unique_ptr<Reader> reader = std::move(*created);
    kafka.DelayNextRequests(1, KafkaMock::kOffsetCommit, c.answer_after, 1, c.answer);

    // The read asks first just before it sends the commit, then between the
    // slices of the wait for its answer: the stop comes there.
    std::atomic<int> asked{0};
    base::Clock::time_point stopped_at;
    base::Context ctx;
    ReadResult read = ReadOne(*reader, ctx, 30s, [&] {
      if (asked.fetch_add(1) < 1) return false;
      if (stopped_at == base::Clock::time_point{}) stopped_at = base::Clock::now();
      return true;
    });
    const auto took = base::Clock::now() - stopped_at;
    ASSERT_GE(asked.load(), 2) << "no stop while the commit waited";
    EXPECT_EQ(read.status, c.status) << read.error;
    if (c.status == ReadStatus::kMessage) {
      EXPECT_EQ(read.value, "s0");
    }
    EXPECT_EQ(kafka.Committed("stopping_group", "stopping", 1)[0], c.committed);
    EXPECT_LT(took, 2500ms) << "the stop waited past its bound";
    const std::string told =
        "Commit of topic stopping unanswered at the stop: the message at offset 0 of partition 0 may be committed and "
        "is not delivered";
    EXPECT_EQ(log.Count(told), static_cast<int>(c.unanswered));
    EXPECT_EQ(metrics.commits->With({"stopping", "unanswered"})->Value(), c.unanswered);
    reader->Close();
  }
}

// Without a stop, nothing of this shows: the read waits for the slow answer
// and returns the message, and no unanswered series is made.
TEST(StopWhileCommittingTest, ASlowCommitWithoutAStopIsWaitedFor) {
  KafkaMock kafka;
  ASSERT_EQ(kafka.CreateTopic("slow", 1), "");
  ASSERT_EQ(kafka.Produce("slow", {"s0"}), "");
  metrics::Registry registry;
  ReaderMetrics metrics;
  metrics.commits = &registry.AddCounter("commits_total", "Commits.", {"topic", "outcome"});
  ReaderOptions options = test::FastGroup();
  options.metrics = &metrics;
  base::Result<std::unique_ptr<Reader>> created =
      Reader::Create({kafka.BootstrapServers(), "slow_group", "slow"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);
  kafka.DelayNextRequests(1, KafkaMock::kOffsetCommit, 2000ms);
  base::Context ctx;
  ReadResult read = ReadOne(*reader, ctx, 30s, [] { return false; });
  EXPECT_EQ(read.status, ReadStatus::kMessage) << read.error;
  EXPECT_EQ(read.value, "s0");
  EXPECT_EQ(kafka.Committed("slow_group", "slow", 1)[0], 1);
  EXPECT_THAT(registry.Text(), ::testing::Not(::testing::HasSubstr("unanswered")));
  reader->Close();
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
    read = ReadOne(*reader, ctx_, 200ms);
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
  ReadResult read = ReadOne(*reader, ctx_, 30s, [&] {
    asked.fetch_add(1);
    return stop.load();
  });
  stopper.join();
  ASSERT_TRUE(stop);
  EXPECT_EQ(read.status, ReadStatus::kStopped);
  EXPECT_LT(base::Clock::now() - stopped_at, 1s);
  EXPECT_EQ(kafka_.Committed("stuck_group", "stuck", 1)[0], test::kNoOffset);
}

}  // namespace
}  // namespace orvenna::kafka
