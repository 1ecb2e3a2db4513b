// The service's metrics listener in-process: /metrics, /health and
// /health/live scraped without pause from another thread while consumers
// start, records flow, a consumer is stopped and the service shuts down, so
// that ThreadSanitizer sees every path the listener's thread shares with the
// service's threads (the loops' heartbeats among them).

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service.h"
#include "service/service_test_support.h"
#include "support/bulk_endpoint.h"
#include "support/http_get.h"
#include "support/wait.h"

namespace orvenna::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using test::KafkaMock;
using test::LogCapture;

TEST(ServiceMetricsTest, ScrapesWhileConsumersStartStopAndTheServiceShutsDown) {
  KafkaMock kafka;
  test::BulkEndpoint es;
  LogCapture log;
  ASSERT_EQ(kafka.CreateTopic("alpha", 2), "");
  ASSERT_EQ(kafka.CreateTopic("beta", 1), "");
  ASSERT_EQ(kafka.Produce("alpha", {"a1", "a2", "a3"}, "none", 0), "");
  ASSERT_EQ(kafka.Produce("alpha", {"a4"}, "none", 1), "");
  ASSERT_EQ(kafka.Produce("beta", {"b1", "b2"}), "");

  ServiceOptions options = test::TestServiceOptions(kafka, es);
  options.dump = false;
  options.sender.period = 200ms;
  options.metrics_address = "127.0.0.1:0";
  options.summary_interval_s = 1;
  options.statistics_interval_ms = 1000;
  Service service(options);
  base::Status served = service.ServeMetrics();
  ASSERT_TRUE(served.ok()) << served.error();
  const uint16_t port = service.MetricsPortForTesting();
  ASSERT_NE(port, 0);
  EXPECT_EQ(test::HttpGet(port, "/health").status, 503) << "starting";
  test::HttpAnswer live = test::HttpGet(port, "/health/live");
  EXPECT_EQ(live.status, 200) << "no loop runs yet";
  EXPECT_EQ(live.body, "{\"status\":\"ok\",\"loops\":0}\n");

  // Scrapes without pause until the end, checking each answer's form.
  std::atomic<bool> scraping{true};
  std::atomic<int> scrapes{0};
  std::thread scraper([&] {
    while (scraping) {
      test::HttpAnswer metrics = test::HttpGet(port, "/metrics");
      EXPECT_EQ(metrics.status, 200);
      EXPECT_THAT(metrics.body, HasSubstr("orvenna_build_info{version=\"1.0.0\"} 1\n"));
      test::HttpAnswer health = test::HttpGet(port, "/health");
      EXPECT_TRUE(health.status == 200 || health.status == 503) << health.status;
      // The loops turn from the start to the end of the shutdown.
      test::HttpAnswer alive = test::HttpGet(port, "/health/live");
      EXPECT_EQ(alive.status, 200) << alive.body;
      ++scrapes;
    }
  });

  base::Status opened = service.OpenElasticsearch();
  ASSERT_TRUE(opened.ok()) << opened.error();
  service.StartTasks();
  service.StartConsumer("alpha");
  service.StartConsumer("beta");
  ASSERT_TRUE(es.WaitForDocuments(6, 30s));
  const MetricsSet& metrics = service.metrics();
  EXPECT_TRUE(test::WaitUntil([&] { return metrics.totals().delivered == 6; }, 10s));
  EXPECT_EQ(metrics.totals().read, 6u);
  // Statistics every second: each partition's lag shows, at zero.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        ServiceState state = service.State();
        size_t known = 0;
        for (const ConsumerState& c : state.consumers) {
          for (const kafka::PartitionLag& p : c.lag) known += p.lag == 0 ? 1 : 0;
        }
        return known == 3;
      },
      20s));
  test::HttpAnswer health = test::HttpGet(port, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"consumers\":2,\"live_nodes\":1}\n");
  live = test::HttpGet(port, "/health/live");
  EXPECT_EQ(live.body, "{\"status\":\"ok\",\"loops\":3}\n") << "two read loops and the sender's";

  // A consumer stopped on purpose is no longer one that should run.
  service.StopConsumer("beta", "no active agent names it any more");
  health = test::HttpGet(port, "/health");
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"consumers\":1,\"live_nodes\":1}\n");
  EXPECT_THAT(test::HttpGet(port, "/metrics").body, Not(HasSubstr("orvenna_consumer_running{topic=\"beta\"}")));

  // Its loop ends on its own (a stop does not wait for it); until then the
  // shutdown would count it too.
  EXPECT_TRUE(test::WaitUntil([&] { return service.ConsumerTopicsForTesting() == std::vector<std::string>{"alpha"}; }, 30s));
  ASSERT_EQ(kafka.Produce("alpha", {"a5", "a6"}), "");
  ASSERT_TRUE(es.WaitForDocuments(8, 30s));
  EXPECT_TRUE(test::WaitUntil([&] { return scrapes > 10; }, 30s));
  service.PrepareShutdown();
  EXPECT_EQ(test::HttpGet(port, "/health").status, 503) << "shutting down";
  EXPECT_EQ(service.Shutdown(SIGTERM), 1u);
  scraping = false;
  scraper.join();
  // Every loop has ended: none is looked at any more.
  live = test::HttpGet(port, "/health/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "{\"status\":\"ok\",\"loops\":0}\n");
  EXPECT_TRUE(test::WaitUntil([&] { return metrics.totals().delivered == 8; }, 1s));
  EXPECT_THAT(log.Lines(), Contains(::testing::StartsWith("Summary of the last 1 s: read ")));
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines().back(), " Success unstall 1 Transfer");
}

}  // namespace
}  // namespace orvenna::service
