// Chan<T>: a queue between threads with the semantics of a Go channel.
// Capacity 0 is a hand-over: Send returns only once a receiver has taken the
// item. Capacity N buffers items that weigh up to N together: each item
// weighs one, unless the Weight given says otherwise (a batch may weigh as
// many as the records it holds); an item heavier than the capacity enters
// an empty queue alone. Close wakes every waiting sender and receiver;
// receivers still drain what is buffered.
// Any thread may use either side; the queue owns the items it holds.
#ifndef ORVENNA_BASE_CHAN_H_
#define ORVENNA_BASE_CHAN_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace orvenna::base {

using Clock = std::chrono::steady_clock;

// The weight of an item that counts as one.
struct WeighOne {
  template <typename T>
  size_t operator()(const T&) const {
    return 1;
  }
};

template <typename T, typename Weight = WeighOne>
class Chan {
 public:
  using value_type = T;

  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t capacity() const { return capacity_; }

  // Waits until a receiver takes the item (capacity 0) or there is room for
  // it. False, with the item dropped, if the queue is closed first.
  bool Send(T item) { return SendImpl(item, std::nullopt); }

  // As Send, but gives up at `deadline` (false, item dropped).
  bool SendUntil(T item, Clock::time_point deadline) { return SendImpl(item, deadline); }

  // As SendUntil, but when it gives up the item stays with the caller, to
  // be offered again.
  bool SendOrKeepUntil(T* item, Clock::time_point deadline) { return SendImpl(*item, deadline); }

  // Sends `items` from `*next` on, in order, under one lock as many as there
  // is room for, waiting until `deadline` for room for the first; a
  // hand-over queue takes them one by one. Advances `*next` past the items
  // taken (moved from). False when nothing was taken: the deadline passed
  // or the queue is closed.
  bool SendSomeUntil(std::vector<T>& items, size_t* next, Clock::time_point deadline) EXCLUDES(mu_) {
    if (*next >= items.size()) return true;
    if (capacity_ == 0) {
      if (!SendImpl(items[*next], deadline)) return false;
      ++*next;
      return true;
    }
    MutexLock lock(&mu_);
    auto has_room = [&]() REQUIRES(mu_) { return closed_ || HasRoomLocked(items[*next]); };
    if (!WaitLocked(send_cv_, deadline, has_room) || closed_) return false;
    while (*next < items.size() && HasRoomLocked(items[*next])) PushLocked(std::move(items[(*next)++]));
    NotifyReceiversLocked();
    return true;
  }

  // Appends up to `max` items to `out` under one lock, waiting until
  // `deadline` for the first, or until `wake` says so (asked with the
  // queue's lock held: at the start and whenever Notify wakes the wait).
  // The number taken: 0 at the deadline, when woken, or once the queue is
  // closed and drained.
  template <typename Wake>
  size_t RecvSomeUntil(std::vector<T>* out, size_t max, Clock::time_point deadline, Wake wake) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto ready = [&]() REQUIRES(mu_) { return closed_ || !buffer_.empty() || !senders_.empty() || wake(); };
    WaitLocked(recv_cv_, std::optional<Clock::time_point>(deadline), ready);
    size_t taken = 0;
    for (; taken < max && !buffer_.empty(); ++taken) {
      weight_ -= weight_of_(buffer_.front());
      out->push_back(std::move(buffer_.front()));
      buffer_.pop_front();
    }
    if (taken > 0) {
      // Room for every waiting sender, not only one.
      send_cv_.SignalAll();
      return taken;
    }
    if (std::optional<T> item = TakeLocked()) {
      out->push_back(std::move(*item));
      return 1;
    }
    return 0;
  }
  size_t RecvSomeUntil(std::vector<T>* out, size_t max, Clock::time_point deadline) EXCLUDES(mu_) {
    return RecvSomeUntil(out, max, deadline, [] { return false; });
  }

  // Wakes the receivers waiting in RecvSomeUntil to ask their `wake` again:
  // whatever a `wake` reads was changed before the call.
  void Notify() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    recv_cv_.SignalAll();
  }

  // Buffers the item if there is room now. Never hands over on capacity 0.
  bool TrySend(T item) {
    MutexLock lock(&mu_);
    if (closed_ || capacity_ == 0 || !HasRoomLocked(item)) return false;
    PushLocked(std::move(item));
    NotifyReceiversLocked();
    return true;
  }

  // Waits for an item. Empty once the queue is closed and drained.
  std::optional<T> Recv() { return RecvImpl(std::nullopt); }

  // As Recv, but also empty at `deadline`.
  std::optional<T> RecvUntil(Clock::time_point deadline) { return RecvImpl(deadline); }

  // Takes an item only if one is buffered or a sender is offering one at
  // this moment; never waits.
  std::optional<T> TryRecv() {
    MutexLock lock(&mu_);
    return TakeLocked();
  }

  // Ends the queue: waiting and later senders fail, receivers get what is
  // buffered and then nothing. Closing twice is harmless.
  void Close() {
    MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    recv_cv_.SignalAll();
    send_cv_.SignalAll();
  }

  bool closed() const {
    MutexLock lock(&mu_);
    return closed_;
  }

  // Buffered items (always 0 for a hand-over queue), and their weight.
  size_t size() const {
    MutexLock lock(&mu_);
    return buffer_.size();
  }
  size_t weight() const {
    MutexLock lock(&mu_);
    return weight_;
  }

  // Senders offering an item on a hand-over queue at this moment, each
  // waiting for a receiver (always 0 for a buffered queue). Tests watch it
  // to know that an offer is up.
  size_t waiting_senders() const {
    MutexLock lock(&mu_);
    return senders_.size();
  }

 private:
  // A sender waiting for a receiver on a hand-over queue. Lives on the
  // sender's stack; guarded by mu_.
  struct Offer {
    T* item;
    bool taken = false;
  };

  // Moves from `item` only when it is taken or buffered.
  bool SendImpl(T& item, std::optional<Clock::time_point> deadline) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (capacity_ > 0) {
      auto has_room = [&]() REQUIRES(mu_) { return closed_ || HasRoomLocked(item); };
      if (!WaitLocked(send_cv_, deadline, has_room) || closed_) return false;
      PushLocked(std::move(item));
      NotifyReceiversLocked();
      return true;
    }
    if (closed_) return false;
    Offer offer{&item};
    senders_.push_back(&offer);
    NotifyReceiversLocked();
    auto done = [&]() REQUIRES(mu_) { return offer.taken || closed_; };
    WaitLocked(send_cv_, deadline, done);
    if (offer.taken) return true;
    senders_.erase(std::find(senders_.begin(), senders_.end(), &offer));
    return false;
  }

  std::optional<T> RecvImpl(std::optional<Clock::time_point> deadline) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto ready = [this]() REQUIRES(mu_) { return closed_ || !buffer_.empty() || !senders_.empty(); };
    WaitLocked(recv_cv_, deadline, ready);
    return TakeLocked();
  }

  std::optional<T> TakeLocked() REQUIRES(mu_) {
    if (!buffer_.empty()) {
      weight_ -= weight_of_(buffer_.front());
      std::optional<T> item(std::move(buffer_.front()));
      buffer_.pop_front();
      // The room may fit a waiting sender's item, or not: each checks.
      send_cv_.SignalAll();
      return item;
    }
    if (!senders_.empty()) {
      Offer* offer = senders_.front();
      senders_.pop_front();
      std::optional<T> item(std::move(*offer->item));
      offer->taken = true;
      // Several senders share send_cv_; each checks its own offer.
      send_cv_.SignalAll();
      return item;
    }
    return std::nullopt;
  }

  template <typename Pred>
  bool WaitLocked(CondVar& cv, std::optional<Clock::time_point> deadline, Pred pred)
      REQUIRES(mu_) {
    if (!deadline) {
      cv.Wait(mu_, pred);
      return true;
    }
    return cv.WaitUntil(mu_, *deadline, pred);
  }

  void NotifyReceiversLocked() REQUIRES(mu_) {
    recv_cv_.Signal();
  }

  // Whether `item` fits into the buffer now.
  bool HasRoomLocked(const T& item) const REQUIRES(mu_) {
    return buffer_.empty() || weight_ + weight_of_(item) <= capacity_;
  }

  void PushLocked(T item) REQUIRES(mu_) {
    weight_ += weight_of_(item);
    buffer_.push_back(std::move(item));
  }

  const size_t capacity_;
  [[no_unique_address]] const Weight weight_of_{};
  mutable Mutex mu_;
  CondVar recv_cv_;  // an item may be ready
  CondVar send_cv_;  // room, a taken offer, or close
  std::deque<T> buffer_ GUARDED_BY(mu_);
  size_t weight_ GUARDED_BY(mu_) = 0;  // of what buffer_ holds
  std::deque<Offer*> senders_ GUARDED_BY(mu_);    // hand-over only
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_CHAN_H_
