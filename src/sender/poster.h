// Poster: the thread that makes the sender's bulk requests when the sender
// takes records while a request is under way, so that the node's work on
// one request and the writing of the next go on at the same time. One
// request at a time. The sender's thread alone starts requests and takes
// their results; `ended` runs on the poster's thread once a request has
// ended and Ended() says so, so that a wait of the sender's thread can end
// on it. The client, the context and the body of a request under
// way outlive the request; the poster joins its thread when destroyed.
#ifndef ORVENNA_SENDER_POSTER_H_
#define ORVENNA_SENDER_POSTER_H_

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/heartbeat.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "elasticsearch/client.h"

namespace orvenna::sender {

class Poster {
 public:
  Poster(elasticsearch::Client& client, std::function<void()> ended);
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Starts Client::Bulk of `body` (`items` actions) on the poster's thread;
  // `body` must stay as it is until the result is taken. Not while a
  // request is under way.
  void Start(std::string_view body, size_t items, const base::Context& ctx,
             std::optional<base::Clock::time_point> deadline, base::Heartbeat* beat) EXCLUDES(mu_);

  // The request's result once it has ended; nullopt while it is under way.
  std::optional<elasticsearch::BulkResult> TryTake() EXCLUDES(mu_);
  // Whether a result waits to be taken. Any thread.
  bool Ended() const { return ended_flag_.load(std::memory_order_acquire); }
  // Waits until the request has ended or `until`; true when it has.
  bool WaitUntil(base::Clock::time_point until) EXCLUDES(mu_);

 private:
  struct Request {
    std::string_view body;
    size_t items = 0;
    const base::Context* ctx = nullptr;
    std::optional<base::Clock::time_point> deadline;
    base::Heartbeat* beat = nullptr;
  };

  void Loop() EXCLUDES(mu_);

  elasticsearch::Client& client_;
  const std::function<void()> ended_;
  base::Mutex mu_;
  base::CondVar cv_;  // a request to make, a result to take, or the stop
  std::optional<Request> request_ GUARDED_BY(mu_);
  std::optional<elasticsearch::BulkResult> result_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::atomic<bool> ended_flag_{false};  // result_ holds a result
  std::thread thread_;                   // last: it uses the rest
};

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_POSTER_H_
