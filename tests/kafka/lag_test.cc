// The reader's lag against the mock cluster's statistics: a partition whose
// group has committed nothing lags by what it holds, so that a topic stuck
// at its first record shows, and the lag falls to zero once it is committed.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kafka/reader.h"
#include "support/fast_group.h"
#include "support/kafka_mock.h"
#include "support/wait.h"

namespace orvenna::kafka {
namespace {

using namespace std::chrono_literals;

TEST(LagTest, APartitionWithoutACommitLagsByAllItHoldsUntilItIsCommitted) {
  test::KafkaMock kafka;
  ASSERT_EQ(kafka.CreateTopic("stuck", 2), "");
  ASSERT_EQ(kafka.Produce("stuck", test::Numbered("a", 3), "none", 0), "");
  ASSERT_EQ(kafka.Produce("stuck", test::Numbered("b", 2), "none", 1), "");
  metrics::Registry registry;
  ReaderMetrics metrics;
  metrics.statistics_interval_ms = 200;
  ReaderOptions options = test::FastGroup();
  options.at_least_once = true;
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
          EXPECT_NE(reader->ReadBatch(ctx, 100ms, 100, &batch, &error), ReadStatus::kFailed) << error;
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

}  // namespace
}  // namespace orvenna::kafka
