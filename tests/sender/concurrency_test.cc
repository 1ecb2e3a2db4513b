// How many bulk requests may be under way at once: fixed, or following
// the node's answers, without a node: answers and their times passed in.
#include "sender/concurrency.h"

#include <gtest/gtest.h>

namespace orvenna::sender {
namespace {

using std::chrono::milliseconds;
using elasticsearch::BulkResult;

BulkResult Taken() {
  BulkResult result;
  result.status = 200;
  return result;
}

BulkResult WithStatus(int status) {
  BulkResult result;
  result.status = status;
  result.outcome = elasticsearch::SendOutcome::kSendAgain;
  return result;
}

BulkResult ItemsBusy() {
  BulkResult result = Taken();
  result.send_again.push_back({3, 429, "es_rejected_execution_exception", "busy"});
  return result;
}

// Answers of 1,000 documents each, all taken in `took`, each made with the
// whole limit under way, until the limit reaches `limit` (at most `rounds`
// answers); the limit then.
size_t GrowTo(Concurrency& c, size_t limit, milliseconds took, int rounds = 1000) {
  for (int k = 0; k < rounds && c.limit() < limit; ++k) c.OnAnswer(Taken(), 1000, took, c.limit());
  return c.limit();
}

TEST(ConcurrencyTest, AFixedCountStaysWhateverTheNodeAnswers) {
  Concurrency fixed(4, /*adaptive=*/false);
  EXPECT_EQ(fixed.limit(), 4u);
  EXPECT_FALSE(fixed.OnAnswer(WithStatus(429), 1000, milliseconds(100), 4));
  EXPECT_FALSE(fixed.OnAnswer(Taken(), 1000, milliseconds(10000), 4));
  EXPECT_EQ(fixed.limit(), 4u);
}

// Adaptive: from 1, one more per round of good answers (a round: as many
// answers as the limit, after the answers of the last change have come),
// while all the limit was used; never past its most.
TEST(ConcurrencyTest, GrowsByOneARoundWhileAnswersStayGood) {
  Concurrency c(16, /*adaptive=*/true);
  EXPECT_EQ(c.limit(), 1u);
  std::optional<size_t> changed = c.OnAnswer(Taken(), 1000, milliseconds(100), 1);
  EXPECT_EQ(changed, 2u);
  // After a change, a round to settle, then a round to judge.
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(c.OnAnswer(Taken(), 1000, milliseconds(100), 2)) << k;
  EXPECT_EQ(c.OnAnswer(Taken(), 1000, milliseconds(100), 2), 3u);
  EXPECT_EQ(GrowTo(c, 16, milliseconds(100)), 16u);
  EXPECT_EQ(GrowTo(c, 17, milliseconds(100)), 16u) << "past its most";

  // A sender that never had all its allowance under way gains nothing.
  Concurrency idle(16, true);
  for (int k = 0; k < 100; ++k) idle.OnAnswer(Taken(), 1000, milliseconds(100), 0);
  EXPECT_EQ(idle.limit(), 1u);
}

// Half on what says the node is loaded: a 429 or a 503, of the request or
// of a document, a time-out, an answer far slower than the best; an answer
// slower than the margin stops the growth; small bodies are not judged by
// their time.
TEST(ConcurrencyTest, HalvesWhenTheNodeIsLoaded) {
  struct Case {
    const char* what;
    BulkResult result;
    size_t items;
    milliseconds took;
    size_t want;
  };
  BulkResult timed_out = WithStatus(0);
  timed_out.fault = elasticsearch::Fault::kTimedOut;
  BulkResult refused = WithStatus(0);
  refused.fault = elasticsearch::Fault::kUnreachable;
  const Case cases[] = {
      {"429", WithStatus(429), 1000, milliseconds(100), 4},
      {"503", WithStatus(503), 1000, milliseconds(100), 4},
      {"an item 429", ItemsBusy(), 1000, milliseconds(100), 4},
      {"a time-out", timed_out, 1000, milliseconds(30000), 4},
      {"four times the best", Taken(), 1000, milliseconds(400), 4},
      {"no answer, no time-out", refused, 1000, milliseconds(1), 8},
      {"twice the best", Taken(), 1000, milliseconds(200), 8},
      {"a small body, slow", Taken(), 10, milliseconds(5000), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Concurrency concurrency(16, true);
    ASSERT_EQ(GrowTo(concurrency, 8, milliseconds(100)), 8u);
    // The change's round settles first.
    for (int k = 0; k < 8; ++k) concurrency.OnAnswer(Taken(), 1000, milliseconds(100), 4);
    concurrency.OnAnswer(c.result, c.items, c.took, 8);
    EXPECT_EQ(concurrency.limit(), c.want);
  }
  Concurrency slow(16, true);
  ASSERT_EQ(GrowTo(slow, 4, milliseconds(100)), 4u);
  for (int k = 0; k < 100; ++k) slow.OnAnswer(Taken(), 1000, milliseconds(200), 4);
  EXPECT_EQ(slow.limit(), 4u) << "grew while its answers took twice the best";
}

}  // namespace
}  // namespace orvenna::sender
