// Helpers of the sender folder's tests: records of test messages ("r<k>"),
// the lines of a body, a record source that remembers which records were
// done, and the action line of a record into "logs". Each test's threads
// may share them; Acks guards what it remembers.
#ifndef ORVENNA_TESTS_SENDER_SENDER_TEST_SUPPORT_H_
#define ORVENNA_TESTS_SENDER_SENDER_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"

namespace orvenna::sender {

inline constexpr auto kWait = std::chrono::seconds(10);  // upper bound of every wait

// "r<k>", the message of record k.
inline std::string Name(size_t k) { return std::string("r").append(std::to_string(k)); }

// A text that records view, kept for the rest of the run: records keep no
// text of their own.
inline std::string_view Kept(std::string text) {
  static std::mutex mu;
  static auto* kept = new std::deque<std::string>();
  std::lock_guard<std::mutex> lock(mu);
  return kept->emplace_back(std::move(text));
}

inline record::Record Record(size_t k) {
  record::Record m;
  m.Set("message", Kept(Name(k)));
  m.Set("topic", "nginx");
  return m;
}

inline std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A record source that remembers which records were done.
class Acks : public record::RecordSource {
 public:
  explicit Acks(std::string topic) : topic_(std::move(topic)) {}
  const std::string& Topic() const override { return topic_; }
  void Done(int32_t, int64_t offset, int64_t generation) override {
    std::lock_guard<std::mutex> lock(mu_);
    offsets_.push_back(offset);
    generation_ = generation;
    cv_.notify_all();
  }
  std::vector<int64_t> Offsets() {
    std::lock_guard<std::mutex> lock(mu_);
    return offsets_;
  }
  int64_t generation() {
    std::lock_guard<std::mutex> lock(mu_);
    return generation_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return offsets_.size() >= n; });
  }

 private:
  const std::string topic_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> offsets_;  // guarded by mu_
  int64_t generation_ = 0;        // guarded by mu_
};

// The action of a record into "logs", without an id.
inline constexpr std::string_view kActionLine = "{\"index\":{\"_index\":\"logs\"}}\n";

}  // namespace orvenna::sender

#endif  // ORVENNA_TESTS_SENDER_SENDER_TEST_SUPPORT_H_
