// The offset tracker alone: which offset may be committed as records are
// done out of order, across partitions, gaps and assignments.
#include "kafka/offsets.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/wait.h"

namespace orvenna::kafka {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

MATCHER_P2(StoreOf, partition, offset, "") {
  return arg.partition == partition && arg.offset == offset && !arg.restarted;
}
MATCHER_P2(RestartedStoreOf, partition, offset, "") {
  return arg.partition == partition && arg.offset == offset && arg.restarted;
}

TEST(OffsetTrackerTest, TheCommittedOffsetNeverPassesARecordStillHeld) {
  OffsetTracker t;
  const int64_t g = t.generation();
  for (int64_t o : {10, 11, 12, 15}) t.Held(0, o);  // 13 and 14: a gap (compacted, markers)
  t.Held(1, 7);
  EXPECT_THAT(t.TakeStores(), IsEmpty()) << "nothing is done yet";
  t.Done(0, 11, g);
  EXPECT_THAT(t.TakeStores(), IsEmpty()) << "10 is still held";
  t.Done(0, 10, g);
  EXPECT_THAT(t.TakeStores(), ElementsAre(StoreOf(0, 12)));
  t.Done(0, 15, g);
  t.Done(0, 12, g);
  EXPECT_THAT(t.TakeStores(), ElementsAre(StoreOf(0, 16))) << "the last read + 1 over the gap";
  EXPECT_EQ(t.held(), 1u);
  t.Done(1, 7, g);
  t.Done(1, 7, g);  // twice: harmless
  EXPECT_THAT(t.TakeStores(), ElementsAre(StoreOf(1, 8)));
  EXPECT_EQ(t.held(), 0u);
  EXPECT_THAT(t.TakeStores(), IsEmpty()) << "each offset is stored once";
}

TEST(OffsetTrackerTest, RecordsOfAnEarlierAssignmentStoreNothing) {
  OffsetTracker t;
  const int64_t old = t.generation();
  t.Held(0, 5);
  t.NewGeneration();
  EXPECT_EQ(t.held(), 0u);
  t.Held(0, 5);  // read again after the rebalance
  t.Done(0, 5, old);
  EXPECT_THAT(t.TakeStores(), IsEmpty());
  EXPECT_EQ(t.held(), 1u);
  t.Done(0, 5, t.generation());
  EXPECT_THAT(t.TakeStores(), ElementsAre(StoreOf(0, 6)));
}

// A partition's offsets start again lower within one assignment (its topic
// made again, a leader elected without the latest records): its tracking
// starts again with them. Records of the old run, done later, store nothing
// and mark nothing of the new run done, though their offsets repeat; the new
// run's stores go back below the old ones and never pass a record held.
TEST(OffsetTrackerTest, OffsetsThatGoBackStartThePartitionAgain) {
  OffsetTracker t;
  const int64_t g = t.generation();
  for (int64_t o : {3, 4, 5}) EXPECT_EQ(t.Held(0, o), g);
  t.Held(1, 7);
  t.Done(0, 3, g);
  EXPECT_THAT(t.TakeStores(), ElementsAre(StoreOf(0, 4)));

  const int64_t again = t.Held(0, 0);
  EXPECT_NE(again, g);
  for (int64_t o : {1, 2, 3, 4, 5}) EXPECT_EQ(t.Held(0, o), again);
  EXPECT_EQ(t.held(), 7u) << "the old run's 4 and 5 are forgotten";
  t.Done(0, 4, g);
  t.Done(0, 5, g);
  t.Done(0, 1, again);
  EXPECT_THAT(t.TakeStores(), IsEmpty()) << "0 is held; the old run's 4 and 5 stand for nothing";
  t.Done(0, 0, again);
  t.Done(0, 2, again);
  // Below the old run's store: marked, so that the reader commits it at
  // once.
  EXPECT_THAT(t.TakeStores(), ElementsAre(RestartedStoreOf(0, 3)));
  t.Done(0, 4, again);
  EXPECT_THAT(t.TakeStores(), IsEmpty()) << "3 is held";
  t.Done(0, 3, again);
  t.Done(0, 5, again);
  EXPECT_THAT(t.TakeStores(), ElementsAre(StoreOf(0, 6)));

  // The other partition keeps its run; the same offset read again starts
  // one too.
  t.Done(1, 7, g);
  EXPECT_THAT(t.TakeStores(), ElementsAre(StoreOf(1, 8)));
  const int64_t third = t.Held(0, 5);
  EXPECT_NE(third, again);
  t.Done(0, 5, again);
  EXPECT_THAT(t.TakeStores(), IsEmpty());
  t.Done(0, 5, third);
  EXPECT_THAT(t.TakeStores(), ElementsAre(RestartedStoreOf(0, 6)));
  EXPECT_EQ(t.held(), 0u);
}

// A run of records done at one go counts as each done alone: out of order,
// across partitions, twice, or of an earlier assignment.
TEST(OffsetTrackerTest, ARunDoneAtOneGoIsEachDoneAlone) {
  OffsetTracker t;
  const int64_t old = t.generation();
  t.Held(0, 1);
  t.NewGeneration();
  const int64_t g = t.generation();
  for (int64_t o : {3, 4, 5}) t.Held(0, o);
  t.Held(1, 9);
  const OffsetTracker::Position done[] = {{0, 4, g}, {1, 9, g}, {0, 3, g}, {0, 3, g}, {0, 5, old}};
  t.DoneAll(done);
  EXPECT_THAT(t.TakeStores(), ElementsAre(StoreOf(0, 5), StoreOf(1, 10)));
  EXPECT_EQ(t.held(), 1u) << "5 was done in the earlier assignment only";
}

// The reader holds, the sender marks done and the reader's thread takes the
// stores, all at once: a store never passes what is done, and the last ones
// are past every record.
TEST(OffsetTrackerTest, ReaderAndSenderThreadsAtOnce) {
  OffsetTracker t;
  const int64_t g = t.generation();
  constexpr int64_t kRecords = 20000;
  std::atomic<int64_t> held_up_to{0};  // offsets below it are held
  std::atomic<int64_t> done_up_to{0};  // offsets below it are done
  std::thread reader([&] {
    for (int64_t o = 0; o < kRecords; ++o) {
      t.Held(static_cast<int32_t>(o % 3), o);
      held_up_to.store(o + 1, std::memory_order_release);
    }
  });
  std::thread sender([&] {
    for (int64_t o = 0; o < kRecords; ++o) {
      while (held_up_to.load(std::memory_order_acquire) <= o) std::this_thread::yield();
      t.Done(static_cast<int32_t>(o % 3), o, g);
      done_up_to.store(o + 1, std::memory_order_release);
    }
  });
  int64_t stored[3] = {-1, -1, -1};
  auto take = [&] {
    std::vector<OffsetTracker::Store> stores = t.TakeStores();
    // Read after the stores were taken: the Done that made each had begun.
    const int64_t done = done_up_to.load(std::memory_order_acquire);
    for (const auto& s : stores) {
      // The partition's last offset below the store must be done.
      const int64_t last_below = s.offset - 1 - (s.offset - 1 - s.partition) % 3;
      EXPECT_LE(last_below, done) << "a store passed a record not yet done";
      EXPECT_GT(s.offset, stored[s.partition]) << "stores go forward";
      stored[s.partition] = s.offset;
    }
  };
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        take();
        return done_up_to.load() == kRecords;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(0)));
  reader.join();
  sender.join();
  take();
  EXPECT_EQ(t.held(), 0u);
  EXPECT_THAT(stored, ElementsAre(kRecords - 2 + 1, kRecords - 1 + 1, kRecords - 3 + 1));
}

}  // namespace
}  // namespace orvenna::kafka
