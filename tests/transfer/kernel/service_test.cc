// The service's own run, without a child process: consumers started as at
// start-up, then the orderly shutdown, against the Kafka mock cluster and the
// local bulk endpoint.
#include "transfer/kernel/service.h"

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conf/setting/setting.h"
#include "support/bulk_endpoint.h"
#include "support/wait.h"
#include "transfer/kernel/consumer_test_support.h"

namespace orvenna::kernel {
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
  setting::APPConfig.Kafka.Address = kafka.BootstrapServers();

  ServiceOptions options;
  options.bulk_size = 10;
  options.es.address = es.url();
  options.es.startup_timeout = 500ms;
  options.es.startup_pause = 50ms;
  options.sender.period = 60s;
  options.reader = test::FastGroup();
  {
    Service service(options);
    ASSERT_EQ(service.OpenElasticsearch(), "");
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

// At least once, the readers of the start-up topics share the fetch budget
// (16 MiB, 4 MiB each at least); a reader added while running (the topic
// watch) gets the least part, so that the whole grows by 4 MiB per added
// topic instead of by a start-up share. At most once every client keeps
// 1 MiB.
TEST(ServiceTest, ReadersAddedAfterTheStartGetTheLeastFetchShare) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  setting::APPConfig.Kafka.Address = kafka.BootstrapServers();
  struct Case {
    bool at_least_once;
    size_t at_start;  // topics at start-up, then added while running
    size_t added;
    std::vector<std::string> kbytes;  // each reader's queued.max.messages.kbytes, in start order
  } cases[] = {
      {true, 1, 1, {"16384", "4096"}},
      {true, 2, 2, {"8192", "8192", "4096", "4096"}},
      {true, 5, 1, {"4096", "4096", "4096", "4096", "4096", "4096"}},
      {true, 0, 2, {"4096", "4096"}},
      {false, 1, 1, {"1024", "1024"}},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.at_start << " at start-up, " << c.added << " added");
    ServiceOptions options;
    options.dump = false;
    options.es.address = es.url();
    options.es.startup_timeout = 500ms;
    options.es.startup_pause = 50ms;
    options.reader = test::FastGroup();
    options.reader.at_least_once = c.at_least_once;
    Service service(options);
    ASSERT_EQ(service.OpenElasticsearch(), "");
    service.StartTasks();
    service.ShareFetchMemory(c.at_start);
    std::vector<std::string> topics;
    std::vector<std::string> kbytes;
    for (size_t i = 0; i < c.at_start + c.added; ++i) {
      topics.push_back("share" + std::to_string(next++));
      service.StartConsumer(topics.back());
      auto [consumer, ok] = customer::getCustomer(topics.back());
      kbytes.push_back(ok ? consumer->Reader->ClientSetting("queued.max.messages.kbytes") : "no consumer");
    }
    EXPECT_EQ(kbytes, c.kbytes);
    for (const std::string& topic : topics) service.StopConsumer(topic, "the case is over");
  }
  setting::APPConfig.Kafka.Address.clear();
}

TEST(ServiceTest, TheFetchShareIsTheBudgetsPartAndNeverBelowTheLeast) {
  struct Case {
    int budget;
    size_t topics;
    int share;
  } cases[] = {{16384, 0, 16384}, {16384, 1, 16384}, {16384, 2, 8192},      {16384, 3, 5461},
               {16384, 4, 4096},  {16384, 5, 4096},  {16384, 1000, 4096}, {2048, 1, 4096}};
  for (const Case& c : cases) EXPECT_EQ(FetchShareKbytes(c.budget, c.topics), c.share) << c.budget << " " << c.topics;
}

}  // namespace
}  // namespace orvenna::kernel
