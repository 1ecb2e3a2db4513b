// The offset tracker alone: which offset may be committed as records are
// done out of order, across partitions, gaps and assignments.
#include "queue/kafka/offsets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace orvenna::kafka {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Compares one store with the expected partition and next offset to read, so it can be used inside
// ElementsAre.
MATCHER_P2(StoreOf, partition, offset, "") { return arg.partition == partition && arg.offset == offset; }

TEST(OffsetTrackerTest, TheCommittedOffsetNeverPassesARecordStillHeld) {
  OffsetTracker t;
  const int64_t g = t.generation();
  for (int64_t o : {10, 11, 12, 15}) t.Held(0, o);  // 13 and 14: a gap (compacted, markers)
  t.Held(1, 7);
  EXPECT_THAT(t.TakeStores(), IsEmpty()) << "nothing is done yet";
  t.Done(0, 11, g);
  EXPECT_THAT(t.TakeStores(), IsEmpty()) << "10 is still held";
  t.Done(0, 10, g);
  // Offsets 10 and 11 are both done now, so one store covers them: 12, the next offset to read.
  EXPECT_THAT(t.TakeStores(), ElementsAre(StoreOf(0, 12)));
  t.Done(0, 15, g);
  // 15 was done earlier but waited for 12. With nothing held in partition 0, the store is 15 + 1 =
  // 16, not 13.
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
  // Partition and offset equal those of the record held now; only the old generation tells them
  // apart, so the record must stay held.
  t.Done(0, 5, old);
  EXPECT_THAT(t.TakeStores(), IsEmpty());
  EXPECT_EQ(t.held(), 1u);
  t.Done(0, 5, t.generation());
  EXPECT_THAT(t.TakeStores(), ElementsAre(StoreOf(0, 6)));
}

TEST(OffsetTrackerTest, ReaderAndSenderThreadsAtOnce) {
  OffsetTracker t;
  const int64_t g = t.generation();
  constexpr int64_t kRecords = 20000;
  std::thread reader([&] {
    for (int64_t o = 0; o < kRecords; ++o) t.Held(static_cast<int32_t>(o % 3), o);
  });
  // All records are held before the first is done; what overlaps is the sender and the main thread
  // taking stores.
  reader.join();
  std::thread sender([&] {
    // Going downwards, each partition's lowest offset is done last, so nothing can be stored until
    // the very end.
    for (int64_t o = kRecords - 1; o >= 0; --o) t.Done(static_cast<int32_t>(o % 3), o, g);
  });
  int64_t stored[3] = {-1, -1, -1};
  while (t.held() > 0) {
    for (const auto& s : t.TakeStores()) stored[s.partition] = s.offset;
  }
  sender.join();
  // Picks up stores that became ready after the loop's last take but before it saw held() reach 0.
  for (const auto& s : t.TakeStores()) stored[s.partition] = s.offset;
  // The last offset, 19999, is in partition 1 (19999 % 3 = 1), 19998 in partition 0 and 19997 in
  // partition 2, giving 19999, 20000 and 19998.
  EXPECT_THAT(stored, ElementsAre(kRecords - 2 + 1, kRecords - 1 + 1, kRecords - 3 + 1));
}

}  // namespace
}  // namespace orvenna::kafka
