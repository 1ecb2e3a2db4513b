// The service's own run, without a child process: consumers started as at
// start-up, then the orderly shutdown, against the Kafka mock cluster and the
// local bulk endpoint.
#include "service/service.h"

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service_test_support.h"
#include "support/bulk_endpoint.h"
#include "support/wait.h"

namespace orvenna::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::KafkaMock;
using test::LogCapture;

// The shutdown stops every consumer one at a time and delivers what the
// sender holds: with a tick far away, only the shutdown's flush can send.
TEST(ServiceTest, ShutdownStopsEveryConsumerAndDeliversWhatIsHeld) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  LogCapture log;
  ASSERT_EQ(kafka.CreateTopic("alpha", 2), "");
  ASSERT_EQ(kafka.CreateTopic("beta_service", 1), "");
  ASSERT_EQ(kafka.Produce("alpha", {"a1", "a2", "a3"}), "");
  ASSERT_EQ(kafka.Produce("beta_service", {"W: 21-03-15 10:20:30 [x] errno[1]"}), "");

  ServiceOptions options = test::TestServiceOptions(kafka, es);
  options.sender.period = 60s;
  {
    Service service(options);
    base::Status opened = service.OpenElasticsearch();
    ASSERT_TRUE(opened.ok()) << opened.error();
    service.StartTasks();
    ::testing::internal::CaptureStdout();
    service.StartConsumer("alpha");
    service.StartConsumer("beta_service");
    // Each message is committed before it is handed on.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          return kafka.CommittedTotal("alpha_group", "alpha", 2) >= 3 &&
                 kafka.CommittedTotal("beta_service_group", "beta_service", 1) >= 1;
        },
        30s, 20ms));
    EXPECT_EQ(es.BulkRequests().size(), 0u) << "the tick came before the shutdown";
    EXPECT_EQ(service.Shutdown(SIGTERM), 2u);
    std::string dumps = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(dumps, HasSubstr("message : a3\n"));
    EXPECT_THAT(dumps, HasSubstr("level : W\n"));
  }
  EXPECT_EQ(es.DocumentCount(), 4u);

  std::vector<std::string> lines = log.Lines();
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_THAT(lines, Contains("Check Customer group of [alpha_group] success!"));
  EXPECT_THAT(lines, Contains("Start Customer Group[beta_service_group] success!"));
  auto safe = at("Safe Exit with: terminated");
  auto done = at(" Success unstall 2 Transfer");
  ASSERT_LT(safe, done);
  EXPECT_EQ(done, static_cast<long>(lines.size()) - 1) << "the count line is the last";
  for (const char* topic : {"alpha", "beta_service"}) {
    auto unstalling = at(std::string(" Customer ") + topic + " unstalling...");
    auto closed = at(std::string("Close customer of Topic : ") + topic);
    EXPECT_LT(safe, unstalling);
    EXPECT_LT(unstalling, done);
    EXPECT_LT(closed, done) << "the read loop ended before the sender's flush";
  }
  EXPECT_LT(at("Send message to Es: 4 : \n"), done);
}

// A bulk_size past the queue's bound is held to it, with a line that says
// so; one within it is taken as it is, silently.
TEST(ServiceTest, TheRecordQueueHoldsAtMostItsBound) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  struct Case {
    size_t bulk_size;
    size_t capacity;
    int lines;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{kMostQueuedRecords, kMostQueuedRecords, 0},
                        Case{kMostQueuedRecords + 1, kMostQueuedRecords, 1}, Case{50000000, kMostQueuedRecords, 1}}) {
    SCOPED_TRACE(c.bulk_size);
    LogCapture log;
    ServiceOptions options = test::TestServiceOptions(kafka, es);
    options.bulk_size = c.bulk_size;
    Service service(options);
    EXPECT_EQ(service.RecordQueueForTesting().capacity(), c.capacity);
    EXPECT_EQ(log.CountPrefix("bulk_size = " + std::to_string(c.bulk_size) +
                              " is more than the record queue may hold: it holds at most 10000 records"),
              c.lines);
  }
}

}  // namespace
}  // namespace orvenna::service
