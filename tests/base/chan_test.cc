#include "base/chan.h"

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "support/wait.h"

namespace orvenna::base {
namespace {

using namespace std::chrono_literals;

// Waits until `n` senders are offering on `ch`.
bool OffersUp(const Chan<int>& ch, size_t n) {
  // Polls the queue's own count rather than sleeping a fixed time; false means the senders did not
  // all show up within 10 s.
  return test::WaitUntil([&] { return ch.waiting_senders() == n; }, 10s);
}

TEST(ChanTest, HandOverSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  EXPECT_TRUE(OffersUp(ch, 1));
  EXPECT_FALSE(sent) << "a hand-over completes only when a receiver takes the item";
  EXPECT_EQ(ch.size(), 0u) << "a hand-over buffers nothing";
  EXPECT_EQ(ch.RecvUntil(Clock::now() + 10s), 7);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.waiting_senders(), 0u);
}

TEST(ChanTest, TryRecvOnHandOverTakesOnlyAWaitingOffer) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TryRecv());
  std::thread sender([&] { EXPECT_TRUE(ch.Send(1)); });
  EXPECT_TRUE(OffersUp(ch, 1));
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_FALSE(ch.TryRecv());
  ch.Close();  // a sender whose offer was not taken gives up
  sender.join();
}

TEST(ChanTest, BufferedSendBlocksOnlyWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  // The failed sends must leave no trace: the size stays 2, and the 3 received at the end comes
  // from the later TrySend.
  EXPECT_FALSE(ch.SendUntil(3, Clock::now() + 20ms));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
}

TEST(ChanTest, CloseWakesSendersAndDrainsBuffer) {
  Chan<int> handover(0);
  std::thread blocked([&] { EXPECT_FALSE(handover.Send(1)); });
  std::thread also_blocked([&] { EXPECT_FALSE(handover.Send(2)); });
  // Both senders must be blocked before Close, or the test would only show that Send fails on a
  // queue already closed.
  EXPECT_TRUE(OffersUp(handover, 2));
  handover.Close();
  blocked.join();
  also_blocked.join();
  EXPECT_EQ(handover.waiting_senders(), 0u);
  EXPECT_FALSE(handover.Send(3));
  EXPECT_EQ(handover.Recv(), std::nullopt);

  Chan<int> buffered(3);
  buffered.Send(1);
  buffered.Send(2);
  buffered.Close();
  EXPECT_FALSE(buffered.Send(3));
  EXPECT_EQ(buffered.Recv(), 1);
  EXPECT_EQ(buffered.Recv(), 2);
  EXPECT_EQ(buffered.Recv(), std::nullopt);
}

TEST(ChanTest, SendUntilWithdrawsItsOfferAtTheDeadline) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.SendUntil(1, Clock::now() + 20ms));
  EXPECT_EQ(ch.waiting_senders(), 0u);
  EXPECT_FALSE(ch.TryRecv()) << "a withdrawn offer must not be taken later";
}

// Many senders and receivers on both kinds of queue: every item arrives
// exactly once and the queue never holds more than its capacity.
TEST(ChanTest, ManyThreadsDeliverEveryItemOnce) {
  for (size_t capacity : {0u, 1u, 16u}) {
    Chan<int> ch(capacity);
    constexpr int kSenders = 4, kPerSender = 2000;
    std::vector<std::thread> threads;
    std::vector<std::atomic<int>> seen(kSenders * kPerSender);
    for (int s = 0; s < kSenders; ++s) {
      // `s` is captured by value because the loop changes it while the threads run. Items are
      // numbered without gaps: sender 3 with i = 1999 sends 7999, the last index of `seen`.
      threads.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(ch.Send(s * kPerSender + i));
      });
    }
    std::atomic<int> received{0};
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&] {
        while (auto v = ch.Recv()) {
          ASSERT_LE(ch.size(), capacity);
          seen[*v]++;
          // Only the receiver that counts the 8000th item closes the queue. By then every item has
          // been taken, so no Send can fail, and the other receivers leave their loops.
          if (++received == kSenders * kPerSender) ch.Close();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& n : seen) ASSERT_EQ(n.load(), 1) << "capacity " << capacity;
  }
}

// A batch goes in as far as there is room, the rest stays with the caller;
// a receiver takes at most what it asks for; a closed queue takes nothing
// and hands out what it still holds.
TEST(ChanTest, BatchesGoAsFarAsThereIsRoom) {
  Chan<int> ch(2);
  std::vector<int> items = {1, 2, 3, 4, 5};
  size_t next = 0;
  // True means that something went in, not that all did: `next` moves from 0 to 2 and items 3, 4
  // and 5 are still to send.
  EXPECT_TRUE(ch.SendSomeUntil(items, &next, Clock::now() + 10s));
  EXPECT_EQ(next, 2u);
  EXPECT_FALSE(ch.SendSomeUntil(items, &next, Clock::now() + 20ms)) << "full until the deadline";
  EXPECT_EQ(next, 2u);
  std::vector<int> out;
  EXPECT_EQ(ch.RecvSomeUntil(&out, 1, Clock::now() + 10s), 1u);
  EXPECT_TRUE(ch.SendSomeUntil(items, &next, Clock::now() + 10s));
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(ch.RecvSomeUntil(&out, 10, Clock::now() + 10s), 2u);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ch.RecvSomeUntil(&out, 10, Clock::now() + 20ms), 0u) << "empty until the deadline";
  EXPECT_TRUE(ch.SendSomeUntil(items, &next, Clock::now() + 10s));
  EXPECT_EQ(next, 5u);
  ch.Close();
  std::vector<int> more = {6};
  size_t more_next = 0;
  EXPECT_FALSE(ch.SendSomeUntil(more, &more_next, Clock::now() + 10s));
  EXPECT_EQ(more_next, 0u);
  EXPECT_EQ(ch.RecvSomeUntil(&out, 10, Clock::now() + 10s), 2u);
  EXPECT_EQ(ch.RecvSomeUntil(&out, 10, Clock::now() + 10s), 0u) << "closed and drained";
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5}));
}

// Batches between threads on both kinds of queue: every item arrives once,
// each sender's in its order, and no receive takes more than it asked for.
TEST(ChanTest, BatchesBetweenThreadsKeepEachSendersOrder) {
  for (size_t capacity : {0u, 1u, 16u}) {
    Chan<int> ch(capacity);
    constexpr int kSenders = 3, kPerSender = 3000, kBatch = 50;
    constexpr size_t kMost = 7;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int from = 0; from < kPerSender; from += kBatch) {
          std::vector<int> batch(kBatch);
          std::iota(batch.begin(), batch.end(), s * kPerSender + from);
          // One call may move only part of the batch, so it is repeated from `next` until all 50
          // are in.
          for (size_t next = 0; next < batch.size();) ASSERT_TRUE(ch.SendSomeUntil(batch, &next, Clock::now() + 10s));
        }
      });
    }
    // Starts below the smallest item, 0, so that the first item of sender 0 passes the strict
    // comparison.
    std::vector<int> last(kSenders, -1);
    int received = 0;
    std::vector<int> out;
    while (received < kSenders * kPerSender) {
      out.clear();
      size_t taken = ch.RecvSomeUntil(&out, kMost, Clock::now() + 10s);
      ASSERT_GT(taken, 0u) << "capacity " << capacity;
      ASSERT_LE(taken, kMost);
      for (int v : out) {
        // The division gives the sender back: 6500 / 3000 is sender 2, whose items run from 6000
        // to 8999.
        ASSERT_GT(v, last[v / kPerSender]) << "out of order, capacity " << capacity;
        last[v / kPerSender] = v;
      }
      received += static_cast<int>(taken);
    }
    for (auto& t : senders) t.join();
    // Strictly rising values, 9000 items in all and 3000 possible values per sender leave no room
    // for a gap or a repeat.
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(last[s], (s + 1) * kPerSender - 1);
  }
}

// Items that weigh what they hold fill the capacity by weight; one heavier
// than the whole capacity enters an empty queue alone.
TEST(ChanTest, WeighedItemsFillTheCapacityByWeight) {
  struct SizeOf {
    size_t operator()(const std::vector<int>& v) const { return v.size(); }
  };
  Chan<std::vector<int>, SizeOf> ch(5);
  EXPECT_TRUE(ch.TrySend({1, 2, 3}));
  EXPECT_TRUE(ch.TrySend({4, 5}));
  EXPECT_FALSE(ch.TrySend({6})) << "5 of 5 taken";
  EXPECT_EQ(ch.weight(), 5u);
  EXPECT_EQ(ch.Recv()->size(), 3u);
  EXPECT_TRUE(ch.TrySend({6}));
  EXPECT_FALSE(ch.TrySend({7, 8, 9})) << "3 of 5 taken";
  EXPECT_EQ(ch.Recv()->size(), 2u);
  EXPECT_EQ(ch.Recv()->size(), 1u);
  EXPECT_TRUE(ch.TrySend(std::vector<int>(8, 0))) << "alone in an empty queue";
  EXPECT_FALSE(ch.TrySend({1}));
  EXPECT_EQ(ch.Recv()->size(), 8u);
  EXPECT_EQ(ch.weight(), 0u);
}

// A receiver's wait ends when its `wake` says so after a Notify, with
// nothing taken; without a Notify it waits for an item.
TEST(ChanTest, NotifyEndsAWaitWhoseWakeSaysSo) {
  Chan<int> ch(2);
  std::atomic<bool> ended{false};
  std::thread notifier([&] {
    ended = true;
    ch.Notify();
  });
  std::vector<int> out;
  EXPECT_EQ(ch.RecvSomeUntil(&out, 2, Clock::now() + 30s, [&] { return ended.load(); }), 0u);
  notifier.join();
  EXPECT_TRUE(out.empty());
  std::thread sender([&] { EXPECT_TRUE(ch.Send(4)); });
  EXPECT_EQ(ch.RecvSomeUntil(&out, 2, Clock::now() + 30s, [] { return false; }), 1u);
  sender.join();
  EXPECT_EQ(out, std::vector<int>{4});
}

TEST(ContextTest, CancelEndsSleep) {
  Context ctx;
  EXPECT_EQ(ctx.Err(), "");
  std::thread t([&] { std::this_thread::sleep_for(20ms); ctx.Cancel(); });
  EXPECT_FALSE(ctx.SleepFor(10s));
  t.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), "context canceled");
}

}  // namespace
}  // namespace orvenna::base
