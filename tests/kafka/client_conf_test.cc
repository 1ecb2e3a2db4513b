// The reader's client settings (client_conf.cc): every setting of each
// delivery mode, the fetch wait, the metadata interval, the client's silence
// on standard error, and OpenReader with its group check.
#include "kafka/reader.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kafka/reader_fixture.h"
#include "kafka/reads.h"
#include "support/fast_group.h"
#include "support/kafka_mock.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orvenna::kafka {
namespace {

using orvenna::test::ReadBatch;
using orvenna::test::ReadOne;
using orvenna::test::ReadResult;
using orvenna::test::ReadStatus;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using orvenna::test::FastGroup;
using orvenna::test::LogCapture;

std::string NodeName() {
  utsname names{};
  EXPECT_EQ(uname(&names), 0);
  return names.nodename;
}

TEST(ReaderConfTest, MapsEverySetting) {
  base::Result<ConfHandle> made = NewClientConf("a:9092, b:9092,", "web_group", ReaderOptions{});
  ASSERT_TRUE(made.ok()) << made.error();
  ConfHandle conf = std::move(*made);
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"bootstrap.servers", "a:9092, b:9092,"},
      {"group.id", "web_group"},
      {"fetch.min.bytes", "10000"},
      {"fetch.max.bytes", "10000000"},
      {"max.partition.fetch.bytes", "10000000"},
      {"fetch.wait.max.ms", "9000"},
      {"queued.min.messages", "100"},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      {"heartbeat.interval.ms", "3000"},
      {"session.timeout.ms", "30000"},
      {"max.poll.interval.ms", "30000"},
      {"auto.offset.reset", "smallest"},
      {"partition.assignment.strategy", "range,roundrobin"},
      // Partitions added to the topic are seen within five minutes.
      {"topic.metadata.refresh.interval.ms", "60000"},
      {"isolation.level", "read_uncommitted"},
      {"socket.connection.setup.timeout.ms", "10000"},
      {"security.protocol", "plaintext"},
      // The file name this program was started by (its target's name,
      // not the path) and the host's name, taken here from uname.
      {"client.id", "kafka_client_conf_test@" + NodeName() + " (librdkafka)"},
  };
  for (const Case& c : cases) {
    char value[512];
    size_t size = sizeof(value);
    ASSERT_EQ(rd_kafka_conf_get(conf.get(), c.name, value, &size), RD_KAFKA_CONF_OK) << c.name;
    EXPECT_EQ(value, c.want) << c.name;
  }
}

// At least once the client commits by itself and keeps more fetched, in
// small fetches (a compressed batch brings many messages).
TEST(ReaderConfTest, AtLeastOnceFetchesInSmallFetchesAndCommitsByItself) {
  ReaderOptions options = ReaderOptions::For(settings::Delivery::kAtLeastOnce);
  base::Result<ConfHandle> made = NewClientConf("a:9092", "web_group", options);
  ASSERT_TRUE(made.ok()) << made.error();
  const std::pair<const char*, const char*> cases[] = {
      {"enable.auto.commit", "true"},         {"auto.commit.interval.ms", "1000"},
      {"queued.min.messages", "20000"},       {"queued.max.messages.kbytes", "8192"},
      {"fetch.max.bytes", "262144"},          {"max.partition.fetch.bytes", "262144"},
      {"message.max.bytes", "262144"},        {"enable.auto.offset.store", "false"},
      {"fetch.wait.max.ms", "500"},           {"fetch.min.bytes", "1"},
  };
  for (const auto& [name, want] : cases) {
    char value[512];
    size_t size = sizeof(value);
    ASSERT_EQ(rd_kafka_conf_get(made->get(), name, value, &size), RD_KAFKA_CONF_OK) << name;
    EXPECT_STREQ(value, want) << name;
  }
  // The client takes them together.
  char text[512];
  ClientHandle client(rd_kafka_new(RD_KAFKA_CONSUMER, made->release(), text, sizeof(text)));
  EXPECT_TRUE(client) << text;
}

// The fetch wait: at most once 9 s, at least once 500 ms, unless the
// settings name one (which the service puts over its mode's options), which
// then holds in both modes.
TEST(ReaderConfTest, TheFetchWaitIsTheModesUnlessOneIsSet) {
  struct Case {
    settings::Delivery delivery;
    std::optional<int> fetch_wait_ms;
    const char* want;
  } cases[] = {
      {settings::Delivery::kAtMostOnce, std::nullopt, "9000"},
      {settings::Delivery::kAtLeastOnce, std::nullopt, "500"},
      {settings::Delivery::kAtMostOnce, 250, "250"},
      {settings::Delivery::kAtLeastOnce, 2000, "2000"},
  };
  for (const Case& c : cases) {
    ReaderOptions options = ReaderOptions::For(c.delivery);
    if (c.fetch_wait_ms) options.fetch_wait_ms = *c.fetch_wait_ms;
    base::Result<std::unique_ptr<Reader>> reader = Reader::Create({"127.0.0.1:1", "logs_group", "logs"}, options);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ((*reader)->ClientSetting("fetch.wait.max.ms"), c.want)
        << "at least once " << (c.delivery == settings::Delivery::kAtLeastOnce) << ", set "
        << c.fetch_wait_ms.value_or(0);
  }
}

TEST(ReaderConfTest, TheMetadataIntervalIsAnOption) {
  ReaderOptions options;
  options.metadata_refresh_interval_ms = 1000;
  base::Result<ConfHandle> made = NewClientConf("a:9092", "web_group", options);
  ASSERT_TRUE(made.ok()) << made.error();
  ConfHandle conf = std::move(*made);
  char value[64];
  size_t size = sizeof(value);
  ASSERT_EQ(rd_kafka_conf_get(conf.get(), "topic.metadata.refresh.interval.ms", value, &size), RD_KAFKA_CONF_OK);
  EXPECT_STREQ(value, "1000");
}

// The Metadata requests a client sent, from its statistics: the sum over
// its brokers of the "req" counters.
int64_t MetadataRequests(std::string_view json) {
  const nlohmann::json stats = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  int64_t sent = 0;
  if (!stats.is_object() || !stats.contains("brokers")) return -1;
  for (const auto& [name, broker] : stats["brokers"].items()) {
    if (broker.contains("req") && broker["req"].contains("Metadata")) sent += broker["req"]["Metadata"].get<int64_t>();
  }
  return sent;
}

int OnStatistics(rd_kafka_t*, char* json, size_t json_len, void* opaque) {
  static_cast<std::atomic<int64_t>*>(opaque)->store(MetadataRequests(std::string_view(json, json_len)));
  return 0;
}

// A consumer with the reader's client settings asks for metadata on its own
// every interval, also while its topic is quiet and nothing fails: partitions
// added to the topic are seen within the interval, and the group rebalances
// to read them. (The mock cluster cannot add partitions; a real cluster
// shows the rest.)
TEST_F(ReaderTest, TheClientAsksForMetadataEveryInterval) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer this bare client's close never returned (twice in
  // a row, the rest of the file passing); the test holds no thread of its
  // own, and the AddressSanitizer build runs it.
  GTEST_SKIP() << "a bare librdkafka client's close hangs under ThreadSanitizer";
#endif
  ASSERT_EQ(kafka_.CreateTopic("refreshed", 1), "");
  ReaderOptions options = FastGroup();
  options.metadata_refresh_interval_ms = 1000;
  base::Result<ConfHandle> made = NewClientConf(kafka_.BootstrapServers(), "refreshed_group", options);
  ASSERT_TRUE(made.ok()) << made.error();
  ConfHandle conf = std::move(*made);
  std::atomic<int64_t> requests{-1};
  char text[512];
  ASSERT_EQ(rd_kafka_conf_set(conf.get(), "statistics.interval.ms", "100", text, sizeof(text)), RD_KAFKA_CONF_OK);
  rd_kafka_conf_set_stats_cb(conf.get(), OnStatistics);
  rd_kafka_conf_set_opaque(conf.get(), &requests);
  ClientHandle client(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), text, sizeof(text)));
  ASSERT_TRUE(client) << text;
  conf.release();  // the client owns it now
  rd_kafka_poll_set_consumer(client.get());
  PartitionList topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), "refreshed", RD_KAFKA_PARTITION_UA);
  ASSERT_EQ(rd_kafka_subscribe(client.get(), topics.get()), RD_KAFKA_RESP_ERR_NO_ERROR);
  auto poll_until = [&](const std::function<bool()>& done, base::Clock::duration limit) {
    for (auto deadline = base::Clock::now() + limit; !done();) {
      if (base::Clock::now() >= deadline) return false;
      MessageHandle ignored(rd_kafka_consumer_poll(client.get(), 100));
    }
    return true;
  };
  // Joined: from now on the topic is quiet and nothing fails.
  ASSERT_TRUE(poll_until(
      [&] {
        rd_kafka_topic_partition_list_t* raw = nullptr;
        if (rd_kafka_assignment(client.get(), &raw) != RD_KAFKA_RESP_ERR_NO_ERROR) return false;
        PartitionList assignment(raw);
        return assignment->cnt == 1;
      },
      30s));
  const int64_t joined = requests.load();
  ASSERT_GE(joined, 0);
  EXPECT_TRUE(poll_until([&] { return requests.load() >= joined + 3; }, 10s))
      << "Metadata requests: " << joined << " after the join, " << requests.load() << " later";
  rd_kafka_consumer_close(client.get());
}

TEST(ReaderOutputTest, TheClientWritesNothingToStandardError) {
  // A reader aimed at a port where nothing listens fails to connect again
  // and again; none of that may reach standard error. (The service log
  // goes to the capture.)
  LogCapture log;
  char path[] = "/tmp/orvenna-stderr-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  int saved = dup(2);
  dup2(file, 2);
  {
    base::Result<std::unique_ptr<Reader>> reader = Reader::Create({"127.0.0.1:1", "quiet_group", "quiet"}, FastGroup());
    base::Context ctx;
    for (int i = 0; reader.ok() && i < 10; ++i) ReadOne(**reader, ctx, 100ms);
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  off_t size = lseek(file, 0, SEEK_END);
  close(file);
  unlink(path);
  EXPECT_EQ(size, 0);
}

TEST(OpenReaderTest, UsesTheGivenBrokersAndChecksTheGroup) {
  test::KafkaMock kafka;
  LogCapture log;
  ASSERT_EQ(kafka.CreateTopic("init", 1), "");
  ASSERT_EQ(kafka.Produce("init", {"hello"}), "");
  base::Result<std::unique_ptr<Reader>> opened =
      OpenReader(kafka.BootstrapServers(), "init", "init_group", FastGroup());
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::unique_ptr<Reader> reader = std::move(*opened);
  EXPECT_EQ(reader->Settings().Brokers, kafka.BootstrapServers());
  base::Context ctx;
  ReadResult read;
  auto deadline = base::Clock::now() + 30s;
  while (read.status == ReadStatus::kNothingYet && base::Clock::now() < deadline) {
    read = ReadOne(*reader, ctx, 200ms);
  }
  EXPECT_EQ(read.value, "hello") << read.error;
  EXPECT_EQ(log.CountContaining("create CustomerGroup error:"), 0);
  reader->Close();
}

TEST(OpenReaderTest, AnEmptyTopicHasNoReader) {
  LogCapture log;
  base::Result<std::unique_ptr<Reader>> opened = OpenReader("127.0.0.1:1", "", "_group", FastGroup());
  EXPECT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().empty());
  EXPECT_THAT(log.Lines(), ElementsAre(HasSubstr("create CustomerGroup error: ")));
}

}  // namespace
}  // namespace orvenna::kafka
