// The reader's lag against the mock cluster's statistics: a partition whose
// group has committed nothing lags by what it holds, so that a topic stuck
// at its first record shows, and the lag falls to zero once it is committed.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kafka/reader.h"
#include "kafka/reader_fixture.h"
#include "kafka/reads.h"
#include "support/fast_group.h"
#include "support/kafka_mock.h"
#include "support/wait.h"

namespace orvenna::kafka {
namespace {

using orvenna::test::ReadBatch;
using orvenna::test::ReadOne;
using orvenna::test::ReadResult;
using orvenna::test::ReadStatus;

using namespace std::chrono_literals;
using orvenna::test::FastGroup;

TEST(LagTest, APartitionWithoutACommitLagsByAllItHoldsUntilItIsCommitted) {
  test::KafkaMock kafka;
  ASSERT_EQ(kafka.CreateTopic("stuck", 2), "");
  ASSERT_EQ(kafka.Produce("stuck", test::Numbered("a", 3), "none", 0), "");
  ASSERT_EQ(kafka.Produce("stuck", test::Numbered("b", 2), "none", 1), "");
  metrics::Registry registry;
  ReaderMetrics metrics;
  metrics.statistics_interval_ms = 200;
  ReaderOptions options = test::FastGroup(settings::Delivery::kAtLeastOnce);
  options.metrics = &metrics;
  base::Result<std::unique_ptr<Reader>> created =
      Reader::Create({kafka.BootstrapServers(), "stuck_group", "stuck"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);
  base::Context ctx;
  std::string error;
  std::vector<Fetched> held;  // read, and never done: the records are stuck downstream
  auto lag_becomes = [&](int64_t first, int64_t second, bool done) {
    return test::WaitUntil(
        [&] {
          std::vector<Fetched> batch;
          EXPECT_NE(ReadBatch(*reader, ctx, 100ms, 100, &batch, &error), ReadStatus::kFailed) << error;
          for (Fetched& f : batch) held.push_back(std::move(f));
          if (done) {
            for (const Fetched& f : held) reader->tracker()->Done(f.partition, f.offset, f.generation);
            reader->StoreDone();
          }
          std::vector<PartitionLag> lag = reader->Lag();
          return lag.size() == 2 && lag[0].partition == 0 && lag[0].lag == first && lag[1].partition == 1 &&
                 lag[1].lag == second;
        },
        30s, 0ms);
  };
  EXPECT_TRUE(lag_becomes(3, 2, false)) << "no lag shown for partitions without a commit";
  EXPECT_EQ(held.size(), 5u);
  EXPECT_EQ(kafka.CommittedTotal("stuck_group", "stuck", 2), 0);
  EXPECT_TRUE(lag_becomes(0, 0, true));
  EXPECT_EQ(kafka.CommittedTotal("stuck_group", "stuck", 2), 5);
  held.clear();  // the client's close waits for the messages it handed out
  reader->Close();
}

// With metrics, the reader counts what it reads and commits and keeps each
// partition's lag from the client's statistics; while its partitions are
// paused nothing is fetched, and the lag still grows with what is produced.
TEST_F(ReaderTest, CountsAndShowsTheLagAlsoWhilePaused) {
  metrics::Registry registry;
  ReaderMetrics metrics;
  metrics.records_read = &registry.AddCounter("read_total", "Read.", {"topic"});
  metrics.commits = &registry.AddCounter("commits_total", "Commits.", {"topic", "outcome"});
  metrics.commit_seconds = registry.AddHistogram("commit_seconds", "Commit time.", {0.01, 1}).With();
  metrics.statistics_interval_ms = 1000;
  ReaderOptions options = FastGroup();
  options.metrics = &metrics;
  ASSERT_EQ(kafka_.CreateTopic("lagged", 1), "");
  ASSERT_EQ(kafka_.Produce("lagged", {"m0", "m1", "m2"}), "");
  base::Result<std::unique_ptr<Reader>> created =
      Reader::Create({kafka_.BootstrapServers(), "lagged_group", "lagged"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);
  EXPECT_TRUE(reader->Lag().empty()) << "no statistics yet";
  ASSERT_EQ(ReadN(*reader, 3).size(), 3u);
  EXPECT_EQ(metrics.records_read->With({"lagged"})->Value(), 3u);
  EXPECT_EQ(metrics.commits->With({"lagged", "committed"})->Value(), 3u);
  EXPECT_EQ(metrics.commits->With({"lagged", "retried"})->Value(), 0u);
  EXPECT_EQ(metrics.commit_seconds->Read().buckets[0] + metrics.commit_seconds->Read().buckets[1] +
                metrics.commit_seconds->Read().buckets[2],
            3u);

  // Serves the client until the lag is `lag`, reading or paused.
  auto lag_becomes = [&](int64_t lag, bool paused) {
    // Paused, the client is served about every 100 ms, as the read loop
    // does while it waits; reading, each read waits up to 100 ms itself.
    return test::WaitUntil(
        [&] {
          std::vector<PartitionLag> now = reader->Lag();
          if (now.size() == 1 && now[0].partition == 0 && now[0].lag == lag) return true;
          if (paused) {
            reader->KeepInGroup(true);
          } else {
            EXPECT_EQ(ReadOne(*reader, ctx_, 100ms).status, ReadStatus::kNothingYet);
          }
          return false;
        },
        20s, paused ? 100ms : 0ms);
  };
  EXPECT_TRUE(lag_becomes(0, false));

  // Paused, with no fetch under way any more, five more messages come.
  for (int i = 0; i < 5; ++i) {
    reader->KeepInGroup(true);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(kafka_.Produce("lagged", {"m3", "m4", "m5", "m6", "m7"}), "");
  EXPECT_TRUE(lag_becomes(5, true)) << "the lag stood still while paused";

  // The leader goes away while the partitions are paused: serving the
  // client still returns at once, statistics and the high watermark's
  // query included, so that the member keeps its group.
  kafka_.BrokerDown(1);
  base::Clock::duration longest{};
  for (auto until = base::Clock::now() + 4s; base::Clock::now() < until;) {
    const auto begin = base::Clock::now();
    reader->KeepInGroup(true);
    longest = std::max(longest, base::Clock::now() - begin);
    std::this_thread::sleep_for(100ms);
  }
  kafka_.BrokerUp(1);
  EXPECT_LT(longest, 1s) << "serving the client waited for a leader that is down";
  reader->KeepInGroup(false);
  EXPECT_EQ(ReadN(*reader, 5).size(), 5u);
  EXPECT_TRUE(lag_becomes(0, false));
  EXPECT_FALSE(reader->Unreachable());
  EXPECT_EQ(metrics.records_read->With({"lagged"})->Value(), 8u);
}

}  // namespace
}  // namespace orvenna::kafka
