// The reader against refusals of the mock cluster's brokers (credentials
// rotated, access taken away and given back): it stays in its reads through
// them, in both delivery modes, and reads and commits on once they stop.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kafka/reader.h"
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
using ::testing::Contains;
using test::KafkaMock;
using test::LogCapture;

struct Refusal {
  std::string name;
  int16_t api_key;
  std::vector<rd_kafka_resp_err_t> errors;
  bool before_join;  // answered to the reader's first requests, else once it reads
  bool at_least_once;
};

std::ostream& operator<<(std::ostream& out, const Refusal& r) { return out << r.name; }

class RefusalTest : public ::testing::TestWithParam<Refusal> {
 protected:
  KafkaMock kafka_;
  base::Context ctx_;
};

TEST_P(RefusalTest, TheReaderWaitsItOutAndReadsAndCommitsOn) {
  const Refusal& refusal = GetParam();
  const std::string topic = "refused-" + refusal.name;
  LogCapture log;
  ASSERT_EQ(kafka_.CreateTopic(topic, 1), "");
  ASSERT_EQ(kafka_.Produce(topic, {"m0"}), "");
  metrics::Registry registry;
  ReaderMetrics metrics;
  metrics.commits = &registry.AddCounter("commits_total", "Commits.", {"topic", "outcome"});
  ReaderOptions options = test::FastGroup(refusal.at_least_once ? settings::Delivery::kAtLeastOnce
                                                                : settings::Delivery::kAtMostOnce);
  options.metrics = &metrics;
  if (refusal.before_join) kafka_.FailNextRequests(refusal.api_key, refusal.errors);
  base::Result<std::unique_ptr<Reader>> created =
      Reader::Create({kafka_.BootstrapServers(), topic + "_group", topic}, options);
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<Reader> reader = std::move(*created);

  // Reads as the read loop does: at least once, each message is done at
  // once and stored by the next read. A failed read ends the test.
  std::vector<std::string> seen;
  std::string failure;
  auto read_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return test::WaitUntil(
        [&] {
          if (!refusal.at_least_once) {
            ReadResult read = ReadOne(*reader, ctx_, 100ms);
            if (read.status == ReadStatus::kFailed) failure = read.error;
            if (read.status == ReadStatus::kMessage) seen.push_back(read.value);
          } else {
            reader->StoreDone();
            std::vector<Fetched> batch;
            if (ReadBatch(*reader, ctx_, 100ms, 100, &batch, &failure) == ReadStatus::kFailed) return true;
            for (const Fetched& f : batch) {
              seen.emplace_back(f.value);
              reader->tracker()->Done(f.partition, f.offset, f.generation);
            }
          }
          return !failure.empty() || done();
        },
        limit, 0ms);
  };
  auto committed = [&] { return kafka_.Committed(topic + "_group", topic, 1)[0]; };

  ASSERT_TRUE(read_until([&] { return !seen.empty(); }));
  ASSERT_EQ(failure, "") << "the refusal ended the reads";
  if (!refusal.before_join) kafka_.FailNextRequests(refusal.api_key, refusal.errors);
  // A refused fetch is met before the next message is there to be fetched
  // (a fetch under way might bring it first); a commit is refused once
  // there is one to make. The client hands a partition's refused fetch to
  // the application once until a fetch passes, and on a loaded machine at
  // times not at all (librdkafka 2.0.2, at least once): the refusal is
  // made again, up to three times, until it is told.
  if (refusal.api_key == KafkaMock::kFetch) {
    bool told = read_until([&] { return reader->Unreachable(); }, 10s);
    for (int again = 0; !told && again < 3; ++again) {
      kafka_.FailNextRequests(refusal.api_key, refusal.errors);
      told = read_until([&] { return reader->Unreachable(); }, 10s);
    }
    ASSERT_TRUE(told);
    ASSERT_EQ(failure, "") << "the refusal ended the reads";
  }
  ASSERT_EQ(kafka_.Produce(topic, {"m1"}), "");
  ASSERT_TRUE(read_until([&] { return seen.size() == 2 && committed() == 2; })) << committed();
  ASSERT_EQ(failure, "") << "the refusal ended the reads";
  EXPECT_THAT(seen, ::testing::ElementsAre("m0", "m1"));

  // The refusals were met, and told once.
  if (refusal.api_key == KafkaMock::kOffsetCommit) {
    const char* outcome = refusal.at_least_once ? "failed" : "retried";
    EXPECT_GE(metrics.commits->With({topic, outcome})->Value(), 1u);
  }
  if (refusal.api_key != KafkaMock::kOffsetCommit || !refusal.at_least_once) {
    EXPECT_EQ(log.CountContaining("Kafka unreachable for topic " + topic + ", retrying: "), 1);
    EXPECT_EQ(log.Count("Kafka reachable again for topic " + topic), 1);
  }
  EXPECT_FALSE(reader->Unreachable());
  reader->Close();
}

// A commit refused in a way no wait mends ends the reads in both modes: at
// most once the read whose commit it was, at least once the next read after
// the client's automatic commit was refused.
TEST(EndingErrorTest, ACommitNoWaitMendsEndsTheReadsInBothModes) {
  for (bool at_least_once : {false, true}) {
    SCOPED_TRACE(at_least_once ? "at least once" : "at most once");
    KafkaMock kafka;
    ASSERT_EQ(kafka.CreateTopic("spoiled", 1), "");
    ASSERT_EQ(kafka.Produce("spoiled", {"s0"}), "");
    ReaderOptions options = test::FastGroup((at_least_once ? settings::Delivery::kAtLeastOnce : settings::Delivery::kAtMostOnce));
    base::Result<std::unique_ptr<Reader>> created =
        Reader::Create({kafka.BootstrapServers(), "spoiled_group", "spoiled"}, options);
    ASSERT_TRUE(created.ok()) << created.error();
    std::unique_ptr<Reader> reader = std::move(*created);
    kafka.FailNextRequests(KafkaMock::kOffsetCommit, {RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE});
    base::Context ctx;
    std::string failure;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          if (!at_least_once) {
            ReadResult read = ReadOne(*reader, ctx, 100ms);
            EXPECT_NE(read.status, ReadStatus::kMessage) << "handed on without its commit";
            failure = read.error;
            return read.status == ReadStatus::kFailed;
          }
          reader->StoreDone();
          std::vector<Fetched> batch;
          ReadStatus status = ReadBatch(*reader, ctx, 100ms, 100, &batch, &failure);
          for (const Fetched& f : batch) reader->tracker()->Done(f.partition, f.offset, f.generation);
          return status == ReadStatus::kFailed;
        },
        30s, 0ms));
    EXPECT_EQ(failure, "commit failed: Broker: Offset metadata string too large");
    reader->Close();
  }
}

// The client tries a refused fetch again after half a second, one refused
// for want of authorization after five (and reports it once); a refused join
// after two or three.
std::vector<Refusal> Refusals() {
  const std::vector<rd_kafka_resp_err_t> authentication(3, RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED);
  const std::vector<rd_kafka_resp_err_t> authorization = {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED};
  const std::vector<rd_kafka_resp_err_t> commits = {RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED,
                                                    RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED,
                                                    RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED};
  const std::vector<rd_kafka_resp_err_t> join(2, RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  std::vector<Refusal> all;
  for (bool at_least_once : {false, true}) {
    const std::string mode = at_least_once ? "batches" : "messages";
    all.push_back({"fetch-authentication-" + mode, KafkaMock::kFetch, authentication, false, at_least_once});
    all.push_back({"fetch-authorization-" + mode, KafkaMock::kFetch, authorization, false, at_least_once});
    all.push_back({"commit-" + mode, KafkaMock::kOffsetCommit, commits, false, at_least_once});
    all.push_back({"join-" + mode, KafkaMock::kJoinGroup, join, true, at_least_once});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(Refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace orvenna::kafka
