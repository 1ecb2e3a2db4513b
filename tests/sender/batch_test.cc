#include "sender/batch.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "record/document.h"
#include "sender/sender_test_support.h"

namespace orvenna::sender {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(AppendActionTest, IndexAndIdOfWhereTheRecordCameFrom) {
  auto source = std::make_shared<Acks>("nginx");
  record::Origin from_kafka{source.get(), 2, 42, 1, -1};
  struct Case {
    std::string index;
    record::Origin origin;
    bool with_id;
    std::string line;
  } cases[] = {
      {"logs", {}, false, std::string(kActionLine)},
      {"logs", from_kafka, false, std::string(kActionLine)},
      {"logs", {}, true, std::string(kActionLine)},
      {"logs", from_kafka, true, "{\"index\":{\"_index\":\"logs\",\"_id\":\"nginx-2-42\"}}\n"},
      {"logs-2021.03.15", {}, false, "{\"index\":{\"_index\":\"logs-2021.03.15\"}}\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendAction(c.index, c.origin, c.with_id, &out);
    EXPECT_EQ(out, c.line);
  }
}

// A dated index is resolved per record in UTC: from the line's time for a
// service record, else from the message's time in Kafka.
TEST(BatchWriterTest, ADatedIndexFollowsEachRecordsTime) {
  record::Record before = Record(0), after = Record(1), kafka_time = Record(2), zero = Record(3);
  before.Set("created_at", record::Timestamp{1615852799, 0, 3600, "CET"});  // 2021-03-15T23:59:59Z
  after.Set("created_at", record::Timestamp{1615852800, 0, 0, "UTC"});      // 2021-03-16T00:00:00Z
  kafka_time.origin.timestamp_ms = 1615852799999;
  zero.Set("created_at", record::Timestamp{});
  zero.origin.timestamp_ms = 1615939200000;  // 2021-03-17T00:00:00Z
  BatchWriter writer({.index = elasticsearch::IndexName::Parse("logs-%Y.%m.%d").value(),
                      .now_seconds = [] { return int64_t{1615896000}; }});  // 2021-03-16T12:00:00Z
  Batch batch;
  for (const record::Record* m : {&before, &after, &kafka_time, &zero}) writer.Add(*m, &batch);
  std::vector<std::string> actions;
  for (size_t k = 0; k < batch.size(); ++k) actions.emplace_back(Lines(std::string(batch.body.Item(k)))[0]);
  EXPECT_THAT(actions, ElementsAre(R"({"index":{"_index":"logs-2021.03.15"}})",
                                   R"({"index":{"_index":"logs-2021.03.16"}})",
                                   R"({"index":{"_index":"logs-2021.03.15"}})",
                                   R"({"index":{"_index":"logs-2021.03.17"}})"));
}

// With create, every action is a create and every document carries
// "@timestamp" first, in UTC with milliseconds: the line's own time, else
// the message's time in Kafka, else the time it was read; the rest of the
// document as it is.
TEST(BatchWriterTest, CreatesCarryTheRecordsTime) {
  auto source = std::make_shared<Acks>("nginx");
  record::Record line = Record(0), kafka_time = Record(1), zero = Record(2), now = Record(3);
  line.Set("created_at", record::Timestamp{1615803630, 250123456, 3600, "CET"});  // 2021-03-15T10:20:30.250Z
  line.origin = {source.get(), 1, 7, 1, 1700000000000};
  kafka_time.origin.timestamp_ms = 1615852799999;  // 2021-03-15T23:59:59.999Z
  zero.Set("created_at", record::Timestamp{});
  zero.origin.timestamp_ms = 0;
  BatchWriter writer({.document_ids = true, .create = true});
  Batch batch;
  const auto before = std::chrono::system_clock::now();
  for (const record::Record* m : {&line, &kafka_time, &zero, &now}) writer.Add(*m, &batch);
  std::vector<std::string> first = Lines(std::string(batch.body.Item(0)));
  EXPECT_EQ(first[0], R"({"create":{"_index":"logs","_id":"nginx-1-7"}})");
  EXPECT_EQ(first[1], R"({"@timestamp":"2021-03-15T10:20:30.250Z",)" + record::Document(line).substr(1));
  EXPECT_THAT(Lines(std::string(batch.body.Item(1)))[1], StartsWith(R"({"@timestamp":"2021-03-15T23:59:59.999Z","message":)"));
  EXPECT_THAT(Lines(std::string(batch.body.Item(2)))[1], StartsWith(R"({"@timestamp":"1970-01-01T00:00:00.000Z",)"));
  const std::string stamped = Lines(std::string(batch.body.Item(3)))[1];
  const std::string today = base::Format("%d", 1900 + [&] {
    time_t t = std::chrono::system_clock::to_time_t(before);
    tm utc{};
    gmtime_r(&t, &utc);
    return utc.tm_year;
  }());
  EXPECT_THAT(stamped, StartsWith(R"({"@timestamp":")" + today)) << "the time it was read";
  EXPECT_TRUE(nlohmann::json::accept(stamped));
}

// A record time far from the time read (a producer's clock of year 1 or
// 9999) names no index of its own: the dated index is the one of the time
// read. The window's edges belong to it; documents are as they were.
TEST(BatchWriterTest, ARecordTimeOutsideTheWindowTakesTheTimeRead) {
  constexpr int64_t kNow = 1615896000;  // 2021-03-16T12:00:00Z
  constexpr int64_t kYear = 8760 * 3600;
  constexpr int64_t kDay = 24 * 3600;
  constexpr int64_t kNoLineTime = INT64_MIN;
  const elasticsearch::IndexTimeWindow usual;
  const elasticsearch::IndexTimeWindow none{0, 0};
  struct Case {
    const char* what;
    int64_t created_at;  // the service line's own time; kNoLineTime: none
    int64_t kafka_ms;    // the message's time in Kafka
    elasticsearch::IndexTimeWindow window;
    const char* index;
    const char* name;
  } cases[] = {
      {"within", kNow - 3600, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"a day before", kNow - kDay, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.15"},
      {"the first edge", kNow - kYear, -1, usual, "logs-%Y.%m.%d", "logs-2020.03.16"},
      {"a second before it", kNow - kYear - 1, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"the second edge", kNow + kDay, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.17"},
      {"a second after it", kNow + kDay + 1, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"year 1", -62135596800, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"year 9999", 253402300799, -1, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"year 9999 in Kafka", kNoLineTime, 253402300799000, usual, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"a day before in Kafka", kNoLineTime, (kNow - kDay) * 1000, usual, "logs-%Y.%m.%d", "logs-2021.03.15"},
      {"an hour index", kNow - kYear - 1, -1, usual, "logs-%Y.%m.%d.%H", "logs-2021.03.16.12"},
      {"a narrower window", kNow - kDay, -1, none, "logs-%Y.%m.%d", "logs-2021.03.16"},
      {"a plain index", -62135596800, -1, usual, "logs", "logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record::Record m = Record(0);
    if (c.created_at != kNoLineTime) m.Set("created_at", record::Timestamp{c.created_at, 0, 0, "UTC"});
    m.origin.timestamp_ms = c.kafka_ms;
    BatchWriter writer({.index = elasticsearch::IndexName::Parse(c.index).value(),
                        .index_time_window = c.window,
                        .now_seconds = [] { return kNow; }});
    Batch batch;
    writer.Add(m, &batch);
    std::vector<std::string> lines = Lines(std::string(batch.body.Item(0)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(R"({"index":{"_index":")") + c.name + R"("}})");
    std::string document;
    record::AppendDocument(m, &document);
    EXPECT_EQ(lines[1], document);
  }
}

// Without a clock of the test's, the time read is the system's: a record of
// year 1 goes into today's index.
TEST(BatchWriterTest, TheTimeReadIsTheSystemsClock) {
  auto today = [] {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    return elasticsearch::IndexName::Parse("logs-%Y.%m.%d").value().Resolve(now);
  };
  record::Record m = Record(0);
  m.Set("created_at", record::Timestamp{-62135596800, 0, 0, "UTC"});
  const std::string before = today();
  BatchWriter writer({.index = elasticsearch::IndexName::Parse("logs-%Y.%m.%d").value()});
  Batch batch;
  writer.Add(m, &batch);
  const std::string after = today();
  const std::string action = Lines(std::string(batch.body.Item(0)))[0];
  EXPECT_THAT(action, ::testing::AnyOf(R"({"index":{"_index":")" + before + R"("}})",
                                       R"({"index":{"_index":")" + after + R"("}})"));
}

}  // namespace
}  // namespace orvenna::sender
