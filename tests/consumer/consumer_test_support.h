// Helpers of the consumer tests: a recorder that takes what consumers hand
// to their record queue, and consumers built on the mock cluster with short
// group timings (FastGroup). The recorder owns its queue and the thread that
// takes from it; the test's thread reads what it saw.
#ifndef ORVENNA_TESTS_CONSUMER_CONSUMER_TEST_SUPPORT_H_
#define ORVENNA_TESTS_CONSUMER_CONSUMER_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "consumer/consumer.h"
#include "support/batches.h"
#include "support/fast_group.h"
#include "support/kafka_mock.h"
#include "support/log_capture.h"

namespace orvenna::test {

// Takes every batch handed to its queue on a thread of its own and keeps
// (topic, message, origin) of each record in it; `on_record` runs first, on
// that thread, for each. The queue has no capacity: a consumer hands its
// records over one by one, and a hand-over ends when the record is taken
// here.
class Recorder {
 public:
  struct Seen {
    std::string topic;
    std::string message;
    record::Origin origin;
  };
  using OnRecord = std::function<void(const Seen& seen)>;

  explicit Recorder(OnRecord on_record = {}) : on_record_(std::move(on_record)) {
    taker_ = std::thread([this] {
      while (std::optional<sender::Batch> batch = queue_.Recv()) {
        std::vector<nlohmann::json> documents = Documents(*batch);
        for (size_t k = 0; k < documents.size(); ++k) {
          Seen seen{documents[k]["topic"], documents[k]["message"], batch->origins[k]};
          if (on_record_) on_record_(seen);
          {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(std::move(seen));
          }
          cv_.notify_all();
        }
      }
    });
  }
  ~Recorder() {
    queue_.Close();
    taker_.join();
  }

  consumer::RecordQueue& queue() { return queue_; }
  consumer::ConsumerOutput Output() { return {&queue_, {}, nullptr, {}, nullptr}; }

  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const Seen& s : All()) out.push_back(s.message);
    return out;
  }
  // Waits until at least `n` records came, up to `limit`.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }
  // Waits until a record with `message` came, up to `limit`.
  bool WaitForMessage(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const Seen& s : seen_) {
        if (s.message == message) return true;
      }
      return false;
    });
  }

 private:
  const OnRecord on_record_;
  consumer::RecordQueue queue_{0};
  std::mutex mu_;
  std::condition_variable cv_;  // a record came
  std::vector<Seen> seen_;      // guarded by mu_
  std::thread taker_;           // last: it uses the rest
};

inline std::unique_ptr<kafka::Reader> NewReader(const KafkaMock& kafka, const std::string& topic,
                                                const std::string& group,
                                                kafka::ReaderOptions options = FastGroup()) {
  base::Result<std::unique_ptr<kafka::Reader>> reader =
      kafka::Reader::Create({kafka.BootstrapServers(), group, topic}, options);
  EXPECT_TRUE(reader.ok()) << reader.error();
  return reader.ok() ? std::move(*reader) : nullptr;
}

// A consumer of the default layout whose records go to `recorder`.
inline std::unique_ptr<consumer::Consumer> NewConsumer(const KafkaMock& kafka, const std::string& topic,
                                                       const std::string& group, Recorder& recorder,
                                                       kafka::ReaderOptions options = FastGroup()) {
  record::Formatter format = record::FormatDefaultLine;
  return std::make_unique<consumer::Consumer>(NewReader(kafka, topic, group, options), format, recorder.Output());
}

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_CONSUMER_CONSUMER_TEST_SUPPORT_H_
