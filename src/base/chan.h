// Chan<T>: a queue between threads with the semantics of a Go channel.
// Capacity 0 is a hand-over: Send returns only once a receiver has taken the
// item. Capacity N buffers up to N items. Close wakes every waiting sender and
// receiver; receivers still drain what is buffered. Select waits on whichever
// of several queues first offers an item.
// Any thread may use either side; the queue owns the items it holds.
#ifndef ORVENNA_BASE_CHAN_H_
#define ORVENNA_BASE_CHAN_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace orvenna::base {

using Clock = std::chrono::steady_clock;

// Woken by any of the queues it is registered with when that queue may have
// become ready. Used by Select only.
class Waiter {
 public:
  void Notify() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    notified_ = true;
    cv_.Signal();
  }
  // False at the deadline without a notification.
  bool WaitUntil(std::optional<Clock::time_point> deadline) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto notified = [this]() REQUIRES(mu_) { return notified_; };
    if (!deadline) {
      cv_.Wait(mu_, notified);
      return true;
    }
    return cv_.WaitUntil(mu_, *deadline, notified);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool notified_ GUARDED_BY(mu_) = false;
};

template <typename T>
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
    auto has_room = [this]() REQUIRES(mu_) { return closed_ || buffer_.size() < capacity_; };
    if (!WaitLocked(send_cv_, deadline, has_room) || closed_) return false;
    while (*next < items.size() && buffer_.size() < capacity_) buffer_.push_back(std::move(items[(*next)++]));
    NotifyReceiversLocked();
    return true;
  }

  // Appends up to `max` items to `out` under one lock, waiting until
  // `deadline` for the first. The number taken: 0 at the deadline, or once
  // the queue is closed and drained.
  size_t RecvSomeUntil(std::vector<T>* out, size_t max, Clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto ready = [this]() REQUIRES(mu_) { return closed_ || !buffer_.empty() || !senders_.empty(); };
    WaitLocked(recv_cv_, std::optional<Clock::time_point>(deadline), ready);
    size_t taken = 0;
    for (; taken < max && !buffer_.empty(); ++taken) {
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

  // Buffers the item if there is room now. Never hands over on capacity 0.
  bool TrySend(T item) {
    MutexLock lock(&mu_);
    if (closed_ || buffer_.size() >= capacity_) return false;
    buffer_.push_back(std::move(item));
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
    NotifyWaitersLocked();
  }

  bool closed() const {
    MutexLock lock(&mu_);
    return closed_;
  }

  // Buffered items (always 0 for a hand-over queue).
  size_t size() const {
    MutexLock lock(&mu_);
    return buffer_.size();
  }

  // Senders offering an item on a hand-over queue at this moment, each
  // waiting for a receiver (always 0 for a buffered queue). Tests watch it
  // to know that an offer is up.
  size_t waiting_senders() const {
    MutexLock lock(&mu_);
    return senders_.size();
  }

  // Select support: state of the queue for a receiver.
  enum class RecvState { kItem, kClosed, kEmpty };

  // Takes an item if one is offered; kClosed once closed and drained.
  RecvState TryRecvForSelect(std::optional<T>* out) {
    MutexLock lock(&mu_);
    *out = TakeLocked();
    if (*out) return RecvState::kItem;
    return closed_ ? RecvState::kClosed : RecvState::kEmpty;
  }

  // Registers `w` unless the queue is ready for a receiver right now;
  // true when registered.
  bool RegisterIfEmpty(Waiter* w) {
    MutexLock lock(&mu_);
    if (closed_ || !buffer_.empty() || !senders_.empty()) return false;
    waiters_.push_back(w);
    return true;
  }

  void Unregister(Waiter* w) {
    MutexLock lock(&mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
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
      auto has_room = [this]() REQUIRES(mu_) { return closed_ || buffer_.size() < capacity_; };
      if (!WaitLocked(send_cv_, deadline, has_room) || closed_) return false;
      buffer_.push_back(std::move(item));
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
      std::optional<T> item(std::move(buffer_.front()));
      buffer_.pop_front();
      send_cv_.Signal();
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
    NotifyWaitersLocked();
  }

  void NotifyWaitersLocked() REQUIRES(mu_) {
    for (Waiter* w : waiters_) w->Notify();
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar recv_cv_;  // an item may be ready
  CondVar send_cv_;  // room, a taken offer, or close
  std::deque<T> buffer_ GUARDED_BY(mu_);
  std::deque<Offer*> senders_ GUARDED_BY(mu_);    // hand-over only
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);  // Select waiters
  bool closed_ GUARDED_BY(mu_) = false;
};

// One case of Select: receive from `chan` and call `on_item` with the item,
// or with nothing when the queue is closed and drained.
template <typename T, typename F>
struct RecvCase {
  Chan<T>& chan;
  F on_item;
};

template <typename T, typename F>
RecvCase<T, F> Recv(Chan<T>& chan, F on_item) {
  return RecvCase<T, F>{chan, std::move(on_item)};
}

namespace internal {

inline size_t RandomStart(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng() % n;
}

template <typename Case>
bool TryCase(Case& c) {
  std::optional<typename std::remove_reference_t<decltype(c.chan)>::value_type> item;
  auto state = c.chan.TryRecvForSelect(&item);
  if (state == std::remove_reference_t<decltype(c.chan)>::RecvState::kEmpty) return false;
  c.on_item(std::move(item));
  return true;
}

}  // namespace internal

// Waits until one of the cases' queues offers an item or is closed, runs
// that case's function and returns its index. When several are ready, the
// one taken is chosen at random, so none starves. Returns -1 at `deadline`.
template <typename... Cases>
int SelectUntil(std::optional<Clock::time_point> deadline, Cases&&... cases) {
  constexpr size_t n = sizeof...(Cases);
  auto tuple = std::forward_as_tuple(cases...);
  for (;;) {
    size_t start = internal::RandomStart(n);
    int taken = -1;
    for (size_t k = 0; k < n && taken < 0; ++k) {
      size_t idx = (start + k) % n;
      [&]<size_t... I>(std::index_sequence<I...>) {
        ((I == idx && internal::TryCase(std::get<I>(tuple)) ? (taken = static_cast<int>(I)) : 0),
         ...);
      }(std::make_index_sequence<n>{});
    }
    if (taken >= 0) return taken;

    Waiter waiter;
    bool all_registered = true;
    std::apply([&](auto&... c) { ((all_registered = all_registered && c.chan.RegisterIfEmpty(&waiter)), ...); },
               tuple);
    bool woken = true;
    if (all_registered) woken = waiter.WaitUntil(deadline);
    std::apply([&](auto&... c) { (c.chan.Unregister(&waiter), ...); }, tuple);
    if (!woken) return -1;
  }
}

template <typename... Cases>
int Select(Cases&&... cases) {
  return SelectUntil(std::nullopt, std::forward<Cases>(cases)...);
}

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_CHAN_H_
