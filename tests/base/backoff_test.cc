#include "base/backoff.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "etcd/pauses.h"

namespace orvenna::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Sequence {
  const char* loop;
  Backoff::Duration first;
  Backoff::Duration cap;
  std::vector<milliseconds> pauses;
};

// The pauses of the three loops that retry, with their own first pause and
// cap: the etcd watch and reads (their defaults), the bulk sender (one tick,
// a minute at most), the Kafka commit.
const Sequence kSequences[] = {
    {"etcd", 100ms, 5000ms, {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms}},
    {"sender", 3s, 60s, {3s, 6s, 12s, 24s, 48s, 60s, 60s}},
    {"sender, short tick", 1s, 60s, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
    {"sender, tick past the cap", 90s, 60s, {60s, 60s}},
    {"commit", 100ms, 5s, {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms}},
};

TEST(BackoffTest, DoublesUpToTheCap) {
  for (const Sequence& s : kSequences) {
    Backoff backoff(s.first, s.cap);
    for (size_t k = 0; k < s.pauses.size(); ++k) {
      EXPECT_EQ(backoff.Next(), s.pauses[k]) << s.loop << ", pause " << k;
    }
  }
}

TEST(BackoffTest, ResetStartsFromTheFirstPause) {
  Backoff backoff(100ms, 5s);
  backoff.Next();
  backoff.Next();
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), 100ms);
  EXPECT_EQ(backoff.Next(), 200ms);
}

TEST(BackoffTest, ACapNearTheLargestDurationDoesNotOverflow) {
  Backoff backoff(1s, Backoff::Duration::max());
  Backoff::Duration last{};
  for (int k = 0; k < 80; ++k) {
    Backoff::Duration pause = backoff.Next();
    ASSERT_GE(pause, last) << k;
    last = pause;
  }
  EXPECT_EQ(last, Backoff::Duration::max());
}

// The etcd pauses draw each between half and all of the bound, which
// grows as above from the least (at least 1 ms) to the most.
TEST(BackoffTest, EtcdPausesDrawWithinTheirBounds) {
  etcd::Pauses pauses(100ms, 1000ms);
  for (milliseconds bound : {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms}) {
    milliseconds pause = pauses.Next();
    EXPECT_GE(pause, bound / 2);
    EXPECT_LE(pause, bound);
  }
  pauses.Reset();
  EXPECT_LE(pauses.Next(), 100ms);
  etcd::Pauses zero(0ms, 0ms);
  EXPECT_LE(zero.Next(), 1ms);
}

}  // namespace
}  // namespace orvenna::base
