// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// the annotations of base/thread_annotations.h, so that clang checks that
// every field marked GUARDED_BY is used with its mutex held. libstdc++'s own
// types carry no annotations. Any thread may use them; the owner of a mutex
// owns the condition variables waited on with it.
#ifndef ORVENNA_BASE_MUTEX_H_
#define ORVENNA_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace orvenna::base {

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds the mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable for a Mutex. Each wait is called with `mu` held,
// releases it while waiting and holds it again on return. The predicates
// `done` are called with `mu` held: mark them REQUIRES(mu) so that the
// analysis checks their bodies, e.g. [this]() REQUIRES(mu_) { return n_ == 0; }.
class CondVar {
 public:
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // The predicate forms behave as std::condition_variable's. The analysis
  // does not follow the call of `done` here; `done` is checked on its own.
  template <typename Pred>
  void Wait(Mutex& mu, Pred done) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, std::move(done));
    lock.release();
  }

  // False if `done` is still false at `deadline`.
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Pred done)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool ok = cv_.wait_until(lock, deadline, std::move(done));
    lock.release();
    return ok;
  }

  // False if `done` is still false after `timeout`.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred done) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(timeout),
                     std::move(done));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace orvenna::base

#endif  // ORVENNA_BASE_MUTEX_H_
