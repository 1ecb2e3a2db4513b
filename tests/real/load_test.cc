// A node too busy to take everything: the stack's node has a write pool of
// one thread and a queue of one (stack.sh --es-small-write-queue), and a
// side loader keeps it full with bulk requests of its own while the service
// sends. Items of the service are refused with 429
// (rejected_execution_exception, OpenSearch's name for Elasticsearch's
// es_rejected_execution_exception), sent again, and none is lost.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "real/real_support.h"
#include "support/http_get.h"

namespace orvenna::test::real {
namespace {

using ::testing::IsEmpty;

// Threads that post bulk requests of 1,000 small documents to `index`, each
// until stopped, `max_requests` were sent or `max_time` has passed. A node
// answers a refused request at once, so on a fast machine a count alone
// ends the load within a second: the time is the bound that matters. The
// loader owns its threads: Stop (or the destructor) ends and joins them.
class SideLoader {
 public:
  SideLoader(const std::string& url, const std::string& index, int threads, int max_requests,
             std::chrono::seconds max_time) {
    std::string body;
    for (int i = 0; i < 1000; ++i) {
      body += R"({"index":{"_index":")" + index + "\"}}\n" + R"({"message":"side )" + std::to_string(i) + "\"}\n";
    }
    for (int t = 0; t < threads; ++t) {
      const auto until = std::chrono::steady_clock::now() + max_time;
      threads_.emplace_back([this, url, body, max_requests, until](std::stop_token stop) {
        for (int n = 0; n < max_requests && !stop.stop_requested() && std::chrono::steady_clock::now() < until;
             ++n) {
          HttpAnswer answer = HttpSend(url + "/_bulk", "POST", body, "application/x-ndjson", std::chrono::seconds(60));
          requests_.fetch_add(1, std::memory_order_relaxed);
          for (size_t at = answer.body.find("\"status\":429"); at != std::string::npos;
               at = answer.body.find("\"status\":429", at + 1)) {
            rejected_.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
  }
  ~SideLoader() { Stop(); }
  SideLoader(const SideLoader&) = delete;
  SideLoader& operator=(const SideLoader&) = delete;

  void Stop() {
    for (std::jthread& t : threads_) t.request_stop();
    threads_.clear();  // joins
  }
  int64_t requests() const { return requests_.load(); }
  int64_t rejected() const { return rejected_.load(); }

 private:
  std::atomic<int64_t> requests_{0};
  std::atomic<int64_t> rejected_{0};
  std::vector<std::jthread> threads_;
};

using RealLoadTest = RealTest;

TEST_F(RealLoadTest, ItemsRefusedWith429AreSentAgainAndNoneIsLost) {
  const std::string topic = Fresh("busy"), name = Fresh("busy"), side = Fresh("side");
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 3));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {topic}));
  Settings s;
  s.delivery = "at-least-once";
  s.index = name;
  s.dead_letter = dir_ + "/refused.ndjson";
  s.metrics_port = FreeLoopbackPort();
  auto p = Start(WriteSettings(s));
  ASSERT_NO_FATAL_FAILURE(ProduceCount(topic, 2000, "r0"));
  int64_t produced = 2000;
  ASSERT_TRUE(WaitForCount(name, 1, 120s)) << p->Stderr();

  // What the service logs when the node refuses items with 429, or a whole
  // request.
  auto refusals = [&] {
    std::vector<std::string> log = LogMessages(p->Stderr());
    return CountContaining(log, "[type=rejected_execution_exception]") + CountContaining(log, "Error 429");
  };
  // Longer than the rounds below: the node stays busy while they run.
  SideLoader loader(es_, side, 4, 1000000, 100s);
  // Records keep coming until the service has met a 429: a bounded number
  // of rounds, each waiting a little longer than one bulk period.
  for (int round = 1; round <= 20 && refusals() == 0; ++round) {
    ASSERT_NO_FATAL_FAILURE(ProduceCount(topic, 2000, "r" + std::to_string(round)));
    produced += 2000;
    WaitUntil([&] { return refusals() > 0; }, 4s, 100ms);
  }
  loader.Stop();
  std::string first_refusal;
  for (const std::string& line : LogMessages(p->Stderr())) {
    if (first_refusal.empty() && (line.find("rejected_execution_exception") != std::string::npos ||
                                  line.find("Error 429") != std::string::npos)) {
      first_refusal = line;
    }
  }
  std::printf("real: the side loader sent %lld requests, %lld of its items refused with 429; "
              "the service logged %d refusals (the first: %s); %lld records produced\n",
              static_cast<long long>(loader.requests()), static_cast<long long>(loader.rejected()), refusals(),
              first_refusal.c_str(), static_cast<long long>(produced));
  ASSERT_GT(refusals(), 0) << "no 429 reached the service although the side loader met " << loader.rejected()
                           << ": this test showed nothing";

  ASSERT_TRUE(WaitForCount(name, produced, 240s)) << CountDocuments(es_, name) << " of " << produced;
  auto samples = Scrape(s.metrics_port);
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*p));
  EXPECT_EQ(CountDocuments(es_, name), produced);
  std::set<std::string> twice;
  EXPECT_THAT(MissingIds(es_, {name}, IdsOf(topic), &twice), IsEmpty());
  EXPECT_EQ(samples["orvenna_records_dropped_total{reason=\"rejected\"}"], 0) << "a 429 is no refusal for good";
  std::ifstream dead(s.dead_letter);
  EXPECT_FALSE(dead && dead.peek() != EOF) << "the dead-letter file holds documents";
  EXPECT_EQ(CommittedTotal(topic, topic + "_group"), produced);
}

}  // namespace
}  // namespace orvenna::test::real
