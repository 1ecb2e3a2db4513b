// The reader when done (batch_reader.cc) against the mock cluster: offsets
// stored as records are done, a revocation while commits are slow, offsets
// that go back, and a topic far larger than the client's queue bounds.
#include "kafka/batch_reader.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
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
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using orvenna::test::FastGroup;
using orvenna::test::LogCapture;

// At least once, a revocation while the coordinator is slow to answer
// commits: the read loop goes on at its pace, and nothing is lost or left
// behind. What was done before the revocation is stored for the client's
// commit on unassign; the mock coordinator refuses commits while the group
// rebalances (a real one takes them), so here those records are read again
// by their next owners, done and committed then.
TEST_F(ReaderTest, ARevocationWhileCommitsAreSlowHoldsNoReadAndLosesNothing) {
  ASSERT_EQ(kafka_.CreateTopic("moved", 2), "");
  for (int32_t partition : {0, 1}) {
    ASSERT_EQ(kafka_.Produce("moved", test::Numbered("p" + std::to_string(partition) + "-", 2), "none", partition),
              "");
  }
  ReaderOptions options = FastGroup(settings::Delivery::kAtLeastOnce);
  base::Result<std::unique_ptr<Reader>> created =
      Reader::Create({kafka_.BootstrapServers(), "moved_group", "moved"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> first = std::move(*created);
  std::unique_ptr<Reader> second;  // joins later
  std::string error;
  // One read as the read loop makes it: what is done is stored first, and
  // every record read is done at once. Times the first member's reads.
  std::vector<std::string> seen;
  base::Clock::duration longest{};
  auto read_once = [&](Reader& reader) {
    reader.StoreDone();
    std::vector<Fetched> batch;
    const auto begin = base::Clock::now();
    EXPECT_NE(ReadBatch(reader, ctx_, 100ms, 100, &batch, &error), ReadStatus::kFailed) << error;
    if (&reader == first.get()) longest = std::max(longest, base::Clock::now() - begin);
    for (const Fetched& f : batch) {
      seen.emplace_back(f.value);
      reader.tracker()->Done(f.partition, f.offset, f.generation);
    }
  };

  // The first member alone reads all four; they are done, not stored yet.
  for (auto deadline = base::Clock::now() + 30s; seen.size() < 4 && base::Clock::now() < deadline;) {
    std::vector<Fetched> batch;
    ASSERT_NE(ReadBatch(*first, ctx_, 200ms, 100, &batch, &error), ReadStatus::kFailed) << error;
    for (const Fetched& f : batch) {
      seen.emplace_back(f.value);
      first->tracker()->Done(f.partition, f.offset, f.generation);
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_EQ(first->Assignments(), 1);

  // The next commit's answer comes 4 s late, and what the coordinator says
  // after it on that connection waits too. The second member joins: the
  // group takes the first one's partitions back and shares them out.
  kafka_.DelayNextRequests(1, test::KafkaMock::kOffsetCommit, 4s);
  created = Reader::Create({kafka_.BootstrapServers(), "moved_group", "moved"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  second = std::move(*created);
  for (auto deadline = base::Clock::now() + 60s;
       (first->Assignments() < 2 || second->AssignedPartitions().empty()) && base::Clock::now() < deadline;) {
    read_once(*first);
    read_once(*second);
  }
  ASSERT_GE(first->Assignments(), 2) << "no rebalance";
  ASSERT_THAT(second->AssignedPartitions(), ::testing::SizeIs(1));

  // Nothing stalls or is lost: what comes next is read by the partitions'
  // owners, and the group commits everything.
  ASSERT_EQ(kafka_.Produce("moved", {"late-0"}, "none", 0), "");
  ASSERT_EQ(kafka_.Produce("moved", {"late-1"}, "none", 1), "");
  bool committed = false;
  for (auto deadline = base::Clock::now() + 30s; !committed && base::Clock::now() < deadline;) {
    read_once(*first);
    read_once(*second);
    committed = kafka_.CommittedTotal("moved_group", "moved", 2) == 6;
  }
  EXPECT_TRUE(committed) << kafka_.CommittedTotal("moved_group", "moved", 2);
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_THAT(seen, ElementsAre("late-0", "late-1", "p0-0", "p0-1", "p1-0", "p1-1"));
  EXPECT_LT(longest, 1500ms) << "the revocation held the read loop";
}

// At least once, a partition whose offsets go back within the assignment
// (its topic made again, a leader elected without the latest records) has
// what is done of it committed, although that is below what the group
// committed before: the client's automatic commit alone would wait until the
// new offsets pass the old ones. The mock cluster cannot cut a log, so the
// tracker is told what such a reader reads: offset 1 again after 4.
TEST_F(ReaderTest, AtLeastOnceOffsetsThatGoBackAreCommitted) {
  ASSERT_EQ(kafka_.CreateTopic("again", 1), "");
  ASSERT_EQ(kafka_.Produce("again", test::Numbered("a", 5)), "");
  ReaderOptions options = FastGroup(settings::Delivery::kAtLeastOnce);
  base::Result<std::unique_ptr<Reader>> created =
      Reader::Create({kafka_.BootstrapServers(), "again_group", "again"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);
  std::string error;
  auto committed = [&] { return kafka_.Committed("again_group", "again", 1)[0]; };
  // Reads, marks done and stores, as the read loop does, until `offset` is
  // committed.
  auto read_until_committed = [&](int64_t offset) {
    return test::WaitUntil(
        [&] {
          std::vector<Fetched> batch;
          EXPECT_NE(ReadBatch(*reader, ctx_, 100ms, 100, &batch, &error), ReadStatus::kFailed) << error;
          for (const Fetched& f : batch) reader->tracker()->Done(f.partition, f.offset, f.generation);
          reader->StoreDone();
          return committed() == offset;
        },
        20s, 0ms);
  };
  ASSERT_TRUE(read_until_committed(5)) << committed();

  const int64_t run = reader->tracker()->Held(0, 1);
  reader->tracker()->Done(0, 1, run);
  EXPECT_TRUE(read_until_committed(2)) << committed();
  reader->Close();
}

// At least once, a client whose fetched messages reach its queue's bounds
// stops fetching until its broker thread next wakes, a second later unless
// the reader wakes it. A topic of forty times the bound is read whole, each
// message once and in order, in far less than the forty seconds the stops
// would cost.
TEST_F(ReaderTest, ATopicFarLargerThanTheQueueBoundsIsReadWithoutStops) {
  ASSERT_EQ(kafka_.CreateTopic("deep", 1), "");
  constexpr int kBound = 10;
  constexpr int kMessages = 40 * kBound;
  for (int k = 0; k < kMessages; k += kBound) {
    ASSERT_EQ(kafka_.Produce("deep", test::Numbered("m" + std::to_string(k / kBound) + "-", kBound), "none"), "");
  }
  ReaderOptions options = FastGroup(settings::Delivery::kAtLeastOnce);
  options.queued_messages = kBound;
  options.queued_kbytes = 1;
  base::Result<std::unique_ptr<Reader>> created = Reader::Create({kafka_.BootstrapServers(), "deep_group", "deep"}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);
  std::vector<std::string> seen;
  std::optional<base::Clock::time_point> first;
  for (auto deadline = base::Clock::now() + 90s; seen.size() < kMessages && base::Clock::now() < deadline;) {
    std::vector<std::string> got = ReadOnce(*reader);
    if (!got.empty() && !first) first = base::Clock::now();
    seen.insert(seen.end(), got.begin(), got.end());
  }
  std::vector<std::string> want;
  for (int k = 0; k < kMessages; k += kBound) {
    std::vector<std::string> part = test::Numbered("m" + std::to_string(k / kBound) + "-", kBound);
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(seen, want);
  ASSERT_TRUE(first);
  EXPECT_LT(base::Clock::now() - *first, 20s) << "the client's fetcher stopped at its bounds";
}

}  // namespace
}  // namespace orvenna::kafka
