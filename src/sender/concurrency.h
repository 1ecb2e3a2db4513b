// Concurrency: how many bulk requests the sender may have under way at
// once: a fixed count, or one that follows the node's answers (additive
// increase, multiplicative decrease). Adaptive, it starts at 1 and moves
// between 1 and its most: one more once a round of answers (as many as
// were allowed) came within a margin of the best time seen, without a 429
// or a 503, while the sender used all it was allowed; half on a 429 or a
// 503 (whole or for an item) or an answer much slower than the best. The
// sender's thread alone uses it.
#ifndef ORVENNA_SENDER_CONCURRENCY_H_
#define ORVENNA_SENDER_CONCURRENCY_H_

#include <cstddef>
#include <optional>

#include "base/clock.h"
#include "elasticsearch/bulk_answer.h"

namespace orvenna::sender {

class Concurrency {
 public:
  using Clock = base::Clock;

  // `fixed` requests at once; or, with `adaptive`, from 1 up to `fixed`.
  Concurrency(size_t fixed, bool adaptive);

  size_t limit() const { return limit_; }
  bool adaptive() const { return adaptive_; }

  // A request of `items` documents, made with `in_flight` requests under
  // way (itself included), ended after `took` with `result`. Returns the
  // new limit when it changed.
  std::optional<size_t> OnAnswer(const elasticsearch::BulkResult& result, size_t items, Clock::duration took,
                                 size_t in_flight);

  // Times are judged per document: a node takes longer for a larger body.
  // Answers within kMargin times the best time count as good; one slower
  // than kJump times the best halves the limit. Bodies of fewer than
  // kLeastItemsJudged documents (records that came slowly) are not judged
  // by their time: the request's own cost outweighs their documents'.
  static constexpr double kMargin = 1.5;
  static constexpr double kJump = 3.0;
  static constexpr size_t kLeastItemsJudged = 64;
  static constexpr size_t kBestKeptFor = 256;

 private:
  std::optional<size_t> Halve();

  const size_t most_;
  const bool adaptive_;
  size_t limit_;
  // The best time of the recent answers.
  std::optional<double> best_;  // seconds per document
  size_t best_age_ = 0;          // answers since best_ was set
  size_t good_ = 0;       // answers of this round so far, all good
  bool used_all_ = false;  // the round had `limit_` requests under way
  size_t settle_ = 0;     // answers to wait after a change before judging
};

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_CONCURRENCY_H_
