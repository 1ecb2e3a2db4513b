// Helpers of the read loop and manager tests: a chain that records what it
// is handed, the service log of a test, and a consumer built on the mock
// cluster with short group timings (FastGroup). Any thread may use them.
#ifndef ORVENNA_TESTS_TRANSFER_KERNEL_CONSUMER_TEST_SUPPORT_H_
#define ORVENNA_TESTS_TRANSFER_KERNEL_CONSUMER_TEST_SUPPORT_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "support/fast_group.h"
#include "support/kafka_mock.h"
#include "support/log_capture.h"
#include "transfer/customer/customer.h"

namespace orvenna::test {

// Records (topic, message) of each record the chain sees; `before` runs
// first, in the loop's thread.
class Recorder {
 public:
  struct Seen {
    std::string topic;
    std::string message;
  };

  std::shared_ptr<handler::PipeLine> Chain(std::function<void(const Seen&)> before = {}) {
    auto node = std::make_shared<handler::PipeLine>();
    node->Current = [this, before](format::Matedate m) {
      Seen seen{*m.FindText("topic"), *m.FindText("message")};
      if (before) before(seen);
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
      }
      cv_.notify_all();
      return m;
    };
    return node;
  }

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

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // a record came
  std::vector<Seen> seen_;      // guarded by mu_
};

inline std::shared_ptr<customer::Customer> NewCustomer(const KafkaMock& kafka,
                                                       const std::string& topic,
                                                       const std::string& group,
                                                       std::shared_ptr<handler::PipeLine> chain) {
  std::string error;
  std::shared_ptr<kafka::Reader> reader =
      kafka::Reader::Create({kafka.BootstrapServers(), group, topic}, FastGroup(), &error);
  EXPECT_TRUE(reader) << error;
  return std::make_shared<customer::Customer>(reader, std::move(chain), format::DefaultLog);
}

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_TRANSFER_KERNEL_CONSUMER_TEST_SUPPORT_H_
