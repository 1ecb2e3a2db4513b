// Pauses: the waits between attempts at an etcd call that failed, doubling
// from a least to a most bound, each drawn between half and all of its bound
// so that clients do not retry in step. Used by the watcher and by readers
// that retry; one thread uses an instance.
#ifndef ORVENNA_ETCD_PAUSES_H_
#define ORVENNA_ETCD_PAUSES_H_

#include <algorithm>
#include <chrono>
#include <random>

namespace orvenna::etcd {

class Pauses {
 public:
  Pauses(std::chrono::milliseconds least, std::chrono::milliseconds most)
      : least_(std::max(least, std::chrono::milliseconds(1))),
        most_(std::max(most, least_)),
        bound_(least_),
        random_(std::random_device{}()) {}

  // Back to the least bound, once an attempt has succeeded.
  void Reset() { bound_ = least_; }

  std::chrono::milliseconds Next() {
    std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(bound_.count() / 2, bound_.count());
    std::chrono::milliseconds pause(draw(random_));
    bound_ = std::min(bound_ * 2, most_);
    return pause;
  }

 private:
  const std::chrono::milliseconds least_;
  const std::chrono::milliseconds most_;
  std::chrono::milliseconds bound_;
  std::mt19937_64 random_;
};

}  // namespace orvenna::etcd

#endif  // ORVENNA_ETCD_PAUSES_H_
