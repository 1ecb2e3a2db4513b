// At-least-once delivery through the service, without a child process: the
// committed offset never passes a record the node has not taken, and what
// the node refused for a while is all delivered once it takes records again.
#include <csignal>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service.h"
#include "service/service_test_support.h"
#include "support/bulk_endpoint.h"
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
  options.reader.at_least_once = true;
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

// Several senders take from the one queue, each with its request under way
// on a connection of its own (the node holds its answers a while, so they
// overlap): every record arrives once, everything is committed, and the
// shutdown waits for each sender's flush.
TEST(AtLeastOnceTest, SeveralSendersShareTheQueueAndDeliverEverything) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  LogCapture log;
  constexpr int kMessages = 2000;
  ASSERT_EQ(kafka.CreateTopic("shared", 3), "");
  ASSERT_EQ(kafka.Produce("shared", test::Numbered("m", kMessages)), "");

  ServiceOptions options = test::TestServiceOptions(kafka, es);
  options.senders = 3;
  options.sender.period = 200ms;
  options.sender.send_early = true;
  options.sender.take_while_posting = true;
  options.sender.max_request_bytes = 8 << 10;  // many requests
  options.items.document_ids = true;
  options.reader.at_least_once = true;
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

}  // namespace
}  // namespace orvenna::service
