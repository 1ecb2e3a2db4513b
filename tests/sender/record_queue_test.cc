// The queue from the record paths to the senders: its hand-over, its bound
// in records, and its bound in bytes shared with what the senders hold.
#include "sender/record_queue.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace orvenna::sender {
namespace {

using base::Clock;
using namespace std::chrono_literals;

// A batch of `records` records whose documents take about `bytes` bytes.
Batch Weighing(size_t records, size_t bytes) {
  Batch batch;
  for (size_t k = 0; k < records; ++k) {
    std::string* text = batch.body.BeginItem();
    text->append(bytes / records, 'x');
    batch.origins.emplace_back();
  }
  return batch;
}

// What waits and what the senders hold share one byte budget: a batch that
// would pass it waits until a sender frees room (and is woken then, not at
// its deadline), and an empty queue takes a batch of any weight while the
// senders hold less than the budget, so that no record of any size is
// stuck. What a sender takes counts as held at once.
TEST(RecordQueueTest, BytesWaitingAndHeldShareOneBudget) {
  RecordQueue queue(/*capacity=*/100, /*max_bytes=*/3000);
  queue.NoteHeld(2000);
  ASSERT_TRUE(queue.TrySend(Weighing(1, 5000))) << "an empty queue takes any batch";
  EXPECT_FALSE(queue.TrySend(Weighing(1, 10)));
  std::vector<Batch> taken;
  ASSERT_EQ(queue.RecvHeldUntil(&taken, 8, Clock::now(), [] { return false; }), 1u);
  EXPECT_FALSE(queue.TrySend(Weighing(1, 10))) << "the senders hold 7000 of 3000";
  queue.NoteHeld(-5000);
  ASSERT_TRUE(queue.TrySend(Weighing(1, 800)));
  EXPECT_EQ(queue.bytes(), 800u);
  // 800 waiting + 2000 held + 300 > 3000.
  auto sent = std::async(std::launch::async, [&] { return queue.SendUntil(Weighing(3, 300), Clock::now() + 60s); });
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout) << "the batch went in past the budget";
  EXPECT_EQ(queue.records(), 1u);
  queue.NoteHeld(-2000);
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready) << "freed room woke nobody";
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(queue.records(), 4u);
  EXPECT_EQ(queue.bytes(), 1100u);
}

// The bound in records holds as before, and the bytes gauge follows what
// waits.
TEST(RecordQueueTest, RecordsBoundAndBytesShown) {
  auto gauge = std::make_shared<metrics::IntGauge>();
  RecordQueue queue(/*capacity=*/3, RecordQueue::kDefaultMaxBytes, gauge);
  ASSERT_TRUE(queue.TrySend(Weighing(2, 100)));
  EXPECT_FALSE(queue.TrySend(Weighing(2, 100)));
  ASSERT_TRUE(queue.TrySend(Weighing(1, 50)));
  EXPECT_EQ(gauge->Value(), 150);
  std::vector<Batch> taken;
  EXPECT_EQ(queue.RecvSomeUntil(&taken, 8, Clock::now()), 2u);
  EXPECT_EQ(gauge->Value(), 0);
}

// Capacity 0 is a hand-over: a send returns once a receiver took the batch,
// and gives it back to the caller at its deadline.
TEST(RecordQueueTest, CapacityZeroHandsOver) {
  RecordQueue queue(0);
  Batch kept = Weighing(1, 10);
  EXPECT_FALSE(queue.SendOrKeepUntil(&kept, Clock::now() + 20ms));
  EXPECT_EQ(kept.size(), 1u) << "the batch was not given back";
  auto sent = std::async(std::launch::async, [&] { return queue.Send(Weighing(2, 10)); });
  ASSERT_TRUE(test::WaitUntil([&] { return queue.WaitingPathsForTesting() == 1; }, 30s));
  std::optional<Batch> got = queue.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_TRUE(sent.get());
  queue.Close();
  EXPECT_FALSE(queue.Send(Weighing(1, 10)));
  EXPECT_FALSE(queue.Recv());
  EXPECT_TRUE(queue.WaitClosedUntil(Clock::now()));
}

}  // namespace
}  // namespace orvenna::sender
