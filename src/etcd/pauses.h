// Pauses: the waits between attempts at an etcd call that failed, doubling
// from a least to a most bound (base::Backoff), each drawn between half and
// all of its bound so that clients do not retry in step. Used by the watcher
// and by readers that retry; one thread uses an instance.
#ifndef ORVENNA_ETCD_PAUSES_H_
#define ORVENNA_ETCD_PAUSES_H_

#include <algorithm>
#include <chrono>
#include <random>

#include "base/backoff.h"

namespace orvenna::etcd {

class Pauses {
 public:
  Pauses(std::chrono::milliseconds least, std::chrono::milliseconds most)
      : bounds_(std::max(least, std::chrono::milliseconds(1)),
                std::max(most, std::max(least, std::chrono::milliseconds(1)))),
        random_(std::random_device{}()) {}

  // Back to the least bound, once an attempt has succeeded.
  void Reset() { bounds_.Reset(); }

  std::chrono::milliseconds Next() {
    // Whole milliseconds: the bounds start at a whole number of them and double.
    auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(bounds_.Next());
    std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(bound.count() / 2, bound.count());
    return std::chrono::milliseconds(draw(random_));
  }

 private:
  base::Backoff bounds_;
  std::mt19937_64 random_;
};

}  // namespace orvenna::etcd

#endif  // ORVENNA_ETCD_PAUSES_H_
