// At-least-once delivery through the service, without a child process: the
// committed offset never passes a record the node has not taken, and what
// the node refused for a while is all delivered once it takes records again.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/service.h"
#include "service/service_test_support.h"
#include "support/bulk_endpoint.h"
#include "support/process.h"
#include "support/wait.h"

namespace orvenna::service {
namespace {

using namespace std::chrono_literals;
using test::KafkaMock;
using test::LogCapture;

TEST(AtLeastOnceTest, NothingIsCommittedBeforeTheNodeTakesIt) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  LogCapture log;
  constexpr int kMessages = 300;
  ASSERT_EQ(kafka.CreateTopic("acked", 3), "");
  ASSERT_EQ(kafka.Produce("acked", test::Numbered("m", kMessages)), "");

  ServiceOptions options = test::TestServiceOptions(kafka, es);
  options.sender.period = 200ms;
  options.sender.max_retry_pause = 400ms;
  options.items.document_ids = true;
  options.reader = test::FastGroup(settings::Delivery::kAtLeastOnce);
  Service service(options);
  base::Status opened = service.OpenElasticsearch();
  ASSERT_TRUE(opened.ok()) << opened.error();
  // The node answers 503 to everything, then 401 to everything, for a while.
  std::vector<int> refusals(15, 503);
  refusals.insert(refusals.end(), 15, 401);
  es.ScriptBulkStatuses(refusals);
  service.StartTasks();
  ::testing::internal::CaptureStdout();
  service.StartConsumer("acked");
  // Nothing is committed while the node refuses.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        EXPECT_EQ(kafka.CommittedTotal("acked_group", "acked", 3), 0) << "committed before the node took anything";
        return es.BulkRequests().size() >= refusals.size();
      },
      60s, 100ms));
  ASSERT_TRUE(es.WaitForDocuments(kMessages, 60s));
  // The automatic commit follows within about a second.
  EXPECT_TRUE(
      test::WaitUntil([&] { return kafka.CommittedTotal("acked_group", "acked", 3) >= kMessages; }, 60s, 100ms));
  EXPECT_EQ(kafka.CommittedTotal("acked_group", "acked", 3), kMessages);
  EXPECT_EQ(es.DistinctIds(), static_cast<size_t>(kMessages));
  EXPECT_EQ(service.Shutdown(SIGTERM), 1u);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.CountContaining("Elasticsearch refuses access"), 1);
}

// Several requests under way at once, each on a connection of its own (the
// node holds its answers a while, so they overlap): every record arrives
// once, everything is committed, and the shutdown waits for every answer.
TEST(AtLeastOnceTest, SeveralRequestsAtOnceDeliverEverything) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  LogCapture log;
  constexpr int kMessages = 2000;
  ASSERT_EQ(kafka.CreateTopic("shared", 3), "");
  ASSERT_EQ(kafka.Produce("shared", test::Numbered("m", kMessages)), "");

  ServiceOptions options = test::TestServiceOptions(kafka, es);
  options.sender.workers = 3;
  options.sender.period = 200ms;
  options.sender.send_early = true;
  options.sender.take_while_posting = true;
  options.sender.max_request_bytes = 8 << 10;  // many requests
  options.items.document_ids = true;
  options.reader = test::FastGroup(settings::Delivery::kAtLeastOnce);
  options.dump = false;
  Service service(options);
  base::Status opened = service.OpenElasticsearch();
  ASSERT_TRUE(opened.ok()) << opened.error();
  es.HoldAnswers(100ms);
  service.StartTasks();
  service.StartConsumer("shared");
  ASSERT_TRUE(es.WaitForDistinctIds(kMessages, 60s)) << es.DistinctIds();
  EXPECT_TRUE(
      test::WaitUntil([&] { return kafka.CommittedTotal("shared_group", "shared", 3) >= kMessages; }, 60s, 100ms));
  EXPECT_EQ(service.Shutdown(SIGTERM), 1u);
  EXPECT_EQ(es.DocumentCount(), static_cast<size_t>(kMessages)) << "a record was sent twice";
  std::set<int> connections;
  for (const test::BulkRequest& r : es.BulkRequests()) connections.insert(r.connection);
  EXPECT_GE(connections.size(), 2u) << "the requests all went one at a time";
  EXPECT_EQ(log.CountPrefix("Save Es Error"), 0);
}

// Options of a service at least once, with `requests` bulk requests under
// way at once, and the pauses of a test.
ServiceOptions AtLeastOnce(const KafkaMock& kafka, const test::BulkEndpoint& es, size_t requests) {
  ServiceOptions options = test::TestServiceOptions(kafka, es);
  options.sender.workers = requests;
  options.sender.period = 100ms;
  options.sender.max_retry_pause = 200ms;
  options.sender.send_early = true;
  options.sender.take_while_posting = true;
  options.items.document_ids = true;
  options.reader = test::FastGroup(settings::Delivery::kAtLeastOnce);
  options.dump = false;
  return options;
}

// Samples `value` every 20 ms for `window` and returns the largest it saw.
int64_t LargestOver(std::chrono::milliseconds window, const std::function<int64_t()>& value) {
  int64_t largest = value();
  for (auto until = base::Clock::now() + window; base::Clock::now() < until;) {
    largest = std::max(largest, value());
    std::this_thread::sleep_for(20ms);  // a sampling period, not a wait for an event
  }
  return largest;
}

// While the node refuses every request, what the consumers read waits in
// the queue and in the senders, and the bytes of both together stay within
// the senders' byte bound (plus one batch of 1 MiB at most), however large
// the messages and however many records the queue may hold: memory under
// an outage is bounded whatever the messages.
TEST(AtLeastOnceTest, AnOutageHoldsNoMoreBytesThanTheBound) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  LogCapture log;
  // 12 MiB over four partitions: the mock cluster keeps about 5 MiB of
  // each partition and drops what is older.
  ASSERT_EQ(kafka.CreateTopic("large", 4), "");
  std::vector<std::string> messages;
  for (int k = 0; k < 240; ++k) messages.push_back(std::to_string(k) + std::string(50 << 10, 'x'));
  for (int32_t p = 0; p < 4; ++p) {
    ASSERT_EQ(kafka.Produce("large", {messages.begin() + 60 * p, messages.begin() + 60 * (p + 1)}, "none", p), "");
  }
  ServiceOptions options = AtLeastOnce(kafka, es, 1);
  options.bulk_size = kMostQueuedRecords;
  options.sender.max_held_bytes = size_t{4} << 20;
  es.ScriptBulkStatuses(std::vector<int>(100000, 503));
  Service service(options);
  ASSERT_TRUE(service.OpenElasticsearch().ok());
  service.StartTasks();
  service.StartConsumer("large");
  const auto held = [&] {
    return service.metrics().sender().held_bytes->Value() + static_cast<int64_t>(service.RecordQueueForTesting().bytes());
  };
  const int64_t bound = (int64_t{4} << 20) + (int64_t{1} << 20) + (int64_t{51} << 10);
  ASSERT_TRUE(test::WaitUntil([&] { return held() >= (int64_t{4} << 20); }, 60s, 20ms)) << held();
  EXPECT_LE(LargestOver(2000ms, held), bound);
  es.ScriptBulkStatuses({});
  ASSERT_TRUE(es.WaitForDistinctIds(messages.size(), 60s)) << es.DistinctIds();
  EXPECT_EQ(service.Shutdown(SIGTERM), 1u);
}

// With several requests under way, the kept-records bound holds: records
// count as kept as soon as they are taken while the node fails, so that
// during an outage the sender keeps the bound (plus the batches of one
// take) and the consumers wait, whatever its last pass counted.
TEST(AtLeastOnceTest, SeveralRequestsAtOnceKeepTheKeptRecordsBound) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  LogCapture log;
  constexpr int kMessages = 30000;
  ASSERT_EQ(kafka.CreateTopic("many", 3), "");
  ASSERT_EQ(kafka.Produce("many", test::Numbered("m", kMessages)), "");
  ServiceOptions options = AtLeastOnce(kafka, es, 4);
  options.bulk_size = 0;  // the bound: 10,000 kept records
  es.ScriptBulkStatuses(std::vector<int>(100000, 503));
  Service service(options);
  ASSERT_TRUE(service.OpenElasticsearch().ok());
  service.StartTasks();
  service.StartConsumer("many");
  const auto kept = [&] { return service.metrics().sender().held_records->Value(); };
  ASSERT_TRUE(test::WaitUntil([&] { return kept() >= 10000; }, 60s, 20ms)) << kept();
  EXPECT_EQ(service.metrics().sender().kept_records_limit->Value(), 10000);
  EXPECT_LE(LargestOver(2000ms, kept), 10000 + 4 * 1000);
  EXPECT_LE(service.metrics().sender().kept_records->Value(), 10000 + 4 * 1000);
  // What was kept is only held, not lost: once the node takes requests,
  // everything arrives, once.
  es.ScriptBulkStatuses({});
  ASSERT_TRUE(es.WaitForDistinctIds(kMessages, 120s)) << es.DistinctIds();
  EXPECT_EQ(service.Shutdown(SIGTERM), 1u);
}

// Requests under way at once share one dead-letter file: one size and one
// rotation, so that the file is moved aside once it passes its bound, and
// every line of the file moved aside is older than every line of the
// current one.
TEST(AtLeastOnceTest, SeveralRequestsAtOnceShareOneDeadLetterFile) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  LogCapture log;
  constexpr int kMessages = 600;
  ASSERT_EQ(kafka.CreateTopic("refused", 3), "");
  ASSERT_EQ(kafka.Produce("refused", test::Numbered("m", kMessages)), "");
  const std::string dir = test::MakeTempDir("orvenna-shared-dead-letter");
  ServiceOptions options = AtLeastOnce(kafka, es, 4);
  options.sender.max_request_bytes = 4 << 10;  // many requests, under way together
  options.dead_letter = dir + "/refused.ndjson";
  options.dead_letter_max_bytes = 20 << 10;
  es.FailItemsContaining("\"message\":\"m", 400);
  es.HoldAnswers(20ms);  // the senders' requests overlap
  Service service(options);
  ASSERT_TRUE(service.OpenElasticsearch().ok());
  service.StartTasks();
  service.StartConsumer("refused");
  ASSERT_TRUE(test::WaitUntil([&] { return service.metrics().totals().dropped >= kMessages; }, 60s, 20ms));
  EXPECT_EQ(service.Shutdown(SIGTERM), 1u);
  // Each file's lines and their times.
  auto read = [&](const std::string& path, std::vector<std::string>* times) {
    std::ifstream in(path);
    size_t bytes = 0;
    for (std::string line; std::getline(in, line);) {
      bytes += line.size() + 1;
      times->push_back(nlohmann::json::parse(line)["time"].get<std::string>());
    }
    return bytes;
  };
  std::vector<std::string> older, current;
  const size_t older_bytes = read(options.dead_letter + ".1", &older);
  const size_t current_bytes = read(options.dead_letter, &current);
  const size_t line = 400;  // more than one dead-letter line of this test
  EXPECT_GE(older_bytes, options.dead_letter_max_bytes);
  EXPECT_LT(older_bytes, options.dead_letter_max_bytes + line) << "each sender counted only its own lines";
  EXPECT_LT(current_bytes, options.dead_letter_max_bytes + line);
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(current.empty());
  EXPECT_TRUE(std::is_sorted(older.begin(), older.end()));
  EXPECT_TRUE(std::is_sorted(current.begin(), current.end()));
  EXPECT_LE(older.back(), current.front()) << "a line went into the file moved aside after the rotation";
  test::RemoveTree(dir);
}

// /health says not ready once records have been held a minute without any
// stored: a node that answers every request and takes nothing (503s here)
// is as good as none. Asked for a moment 75 s ahead rather than waited for.
TEST(AtLeastOnceTest, HealthSaysWhenNothingIsStoredWhileRecordsWait) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  LogCapture log;
  ASSERT_EQ(kafka.CreateTopic("stalled", 1), "");
  ASSERT_EQ(kafka.Produce("stalled", test::Numbered("m", 10)), "");
  ServiceOptions options = AtLeastOnce(kafka, es, 1);
  es.ScriptBulkStatuses(std::vector<int>(100000, 503));
  Service service(options);
  ASSERT_TRUE(service.OpenElasticsearch().ok());
  service.StartTasks();
  service.StartConsumer("stalled");
  ASSERT_TRUE(test::WaitUntil([&] { return service.metrics().held() >= 10; }, 60s, 20ms));
  const metrics::HealthAnswer later = HealthOf(service.State(), base::Clock::now() + 75s);
  EXPECT_EQ(later.status, 503);
  EXPECT_THAT(later.body, ::testing::HasSubstr("no bulk request stored anything for 7"));
  EXPECT_THAT(HealthOf(service.State(), base::Clock::now() + 30s).body,
              ::testing::Not(::testing::HasSubstr("no bulk request stored")))
      << "not ready within the minute";
  es.ScriptBulkStatuses({});
  ASSERT_TRUE(es.WaitForDistinctIds(10, 60s));
  ASSERT_TRUE(test::WaitUntil([&] { return service.metrics().held() == 0; }, 60s, 20ms));
  EXPECT_THAT(HealthOf(service.State(), base::Clock::now() + 75s).body,
              ::testing::Not(::testing::HasSubstr("no bulk request stored")));
  EXPECT_EQ(service.Shutdown(SIGTERM), 1u);
}

}  // namespace
}  // namespace orvenna::service
