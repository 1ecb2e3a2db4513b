// The at-most-once read's commits against the mock cluster, when the read
// is asked to stop while a commit's answer has not come: a commit that lands
// hands its message on, one that stays unanswered is counted and told.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kafka/reader.h"
#include "support/fast_group.h"
#include "support/kafka_mock.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orvenna::kafka {
namespace {

using namespace std::chrono_literals;
using test::KafkaMock;
using test::LogCapture;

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
    ReadResult read = reader->Read(ctx, 30s, [&] {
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
  ReadResult read = reader->Read(ctx, 30s, [] { return false; });
  EXPECT_EQ(read.status, ReadStatus::kMessage) << read.error;
  EXPECT_EQ(read.value, "s0");
  EXPECT_EQ(kafka.Committed("slow_group", "slow", 1)[0], 1);
  EXPECT_THAT(registry.Text(), ::testing::Not(::testing::HasSubstr("unanswered")));
  reader->Close();
}

}  // namespace
}  // namespace orvenna::kafka
