/*
 * Checks how partition offsets are read out of librdkafka's statistics JSON and how a group's lag
 * is worked out from them. ParsePartitionOffsets picks one topic's partitions from the text into a
 * vector, and ConsumerLag takes a partition's high, committed and low offsets as plain numbers.
 * The two share a convention: -1 stands for an offset that is not known. The tests feed them fixed
 * texts and numbers, so neither a client nor a broker takes part.
 */
#include "kafka/stats.h"

#include <gtest/gtest.h>

namespace orvenna::kafka {
namespace {

// librdkafka 2.0.2's statistics of a consumer of "nginx" (two partitions:
// 0 committed and read to its end, 1 read but never committed) and of
// another topic, shortened where nothing is read.
constexpr char kStatistics[] = R"json({
  "name": "orvenna@host (librdkafka)#consumer-2", "client_id": "orvenna@host (librdkafka)",
  "type": "consumer", "ts": 10074461683, "time": 1797422425, "age": 9001467, "replyq": 0,
  "brokers": {"127.0.0.1:36099/1": {"name": "127.0.0.1:36099/1", "nodeid": 1, "state": "UP",
              "toppars": {"nginx-0": {"topic": "nginx", "partition": 0}}}},
  "topics": {
    "nginx": {"topic": "nginx", "age": 9000, "metadata_age": 8000,
      "batchsize": {"min": 0, "max": 0}, "batchcnt": {"min": 0, "max": 0},
      "partitions": {
        "1": {"partition": 1, "broker": 1, "leader": 1, "desired": true, "fetch_state": "active",
              "next_offset": 3, "app_offset": 3, "stored_offset": -1001, "commited_offset": -1001,
              "committed_offset": -1001, "lo_offset": 0, "hi_offset": 3, "ls_offset": 3,
              "consumer_lag": -1, "consumer_lag_stored": -1},
        "0": {"partition": 0, "broker": 1, "leader": 1, "desired": true, "unknown": false, "msgq_cnt": 0,
              "msgq_bytes": 0, "xmit_msgq_cnt": 0, "xmit_msgq_bytes": 0, "fetchq_cnt": 0, "fetchq_size": 0,
              "fetch_state": "active", "query_offset": -2, "next_offset": 4, "app_offset": 4,
              "stored_offset": 4, "commited_offset": 4, "committed_offset": 4, "eof_offset": 4,
              "lo_offset": 0, "hi_offset": 4, "ls_offset": 4, "consumer_lag": 0, "consumer_lag_stored": 0,
              "txmsgs": 0, "txbytes": 0, "rxmsgs": 4, "rxbytes": 4, "msgs": 4, "rx_ver_drops": 0,
              "msgs_inflight": 0, "next_ack_seq": 0, "next_err_seq": 0, "acked_msgid": 0},
        "-1": {"partition": -1, "broker": -1, "leader": -1, "desired": false, "fetch_state": "none",
               "hi_offset": -1001, "committed_offset": -1001, "consumer_lag": -1}}},
    "other": {"topic": "other", "partitions": {
        "0": {"partition": 0, "hi_offset": 100, "committed_offset": 40}}}},
  "cgrp": {"state": "up", "join_state": "steady", "assignment_size": 2}
})json";

// The sample lists partition 1 before 0 and ends with -1, librdkafka's placeholder for messages
// that have no partition yet. The result must come in partition order with the placeholder
// dropped.
TEST(StatsTest, ReadsTheTopicsPartitionsWithoutThePlaceholder) {
  std::vector<PartitionOffsets> offsets;
  ASSERT_TRUE(ParsePartitionOffsets(kStatistics, "nginx", &offsets));
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[0].partition, 0);
  EXPECT_EQ(offsets[0].high, 4);
  EXPECT_EQ(offsets[0].committed, 4);
  EXPECT_EQ(offsets[1].partition, 1);
  EXPECT_EQ(offsets[1].high, 3);
  EXPECT_EQ(offsets[1].committed, -1) << "-1001, no committed offset, reads as unknown";
  EXPECT_EQ(offsets[0].low, 0);
  EXPECT_EQ(offsets[1].low, 0);
  // Partition 0 has a commit: 4 - 4 = 0. Partition 1 has none, so its low watermark stands in: 3 -
  // 0 = 3, where the statistics' own consumer_lag says -1.
  EXPECT_EQ(ConsumerLag(offsets[0].high, offsets[0].committed, offsets[0].low), 0);
  EXPECT_EQ(ConsumerLag(offsets[1].high, offsets[1].committed, offsets[1].low), 3)
      << "read, never committed: all three are behind";

  // The same vector is passed again and must be refilled, not added to: one entry where two were.
  // This topic has no lo_offset, so low is unknown, but the commit is enough: 100 - 40 = 60.
  ASSERT_TRUE(ParsePartitionOffsets(kStatistics, "other", &offsets));
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].low, -1);
  EXPECT_EQ(ConsumerLag(offsets[0].high, offsets[0].committed, offsets[0].low), 60);
}

// A group that has committed nothing of a partition whose first records are
// gone (retention): its lag is what the partition still holds, also while
// the consumer is stuck at its first record.
TEST(StatsTest, APartitionWithoutACommitLagsByAllItHolds) {
  constexpr char kStuck[] = R"json({"type": "consumer", "topics": {"nginx": {"topic": "nginx", "partitions": {
      "0": {"partition": 0, "fetch_state": "active", "next_offset": 121, "app_offset": 121,
            "stored_offset": -1001, "committed_offset": -1001, "lo_offset": 120, "hi_offset": 150,
            "ls_offset": 150, "consumer_lag": -1, "consumer_lag_stored": -1}}}}})json";
  std::vector<PartitionOffsets> offsets;
  ASSERT_TRUE(ParsePartitionOffsets(kStuck, "nginx", &offsets));
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].low, 120);
  // 150 - 120 = 30. Counting from 0 would include the 120 offsets that are gone, and counting from
  // app_offset would give 29, leaving out a record that was read but not committed.
  EXPECT_EQ(ConsumerLag(offsets[0].high, offsets[0].committed, offsets[0].low), 30);
}

TEST(StatsTest, TextsWithoutTheTopicOrNotJsonAreRefused) {
  // The vector starts with an entry, so finding it empty after the first text shows that a refusal
  // clears it.
  std::vector<PartitionOffsets> offsets{{7, 1, 1}};
  for (const char* text : {"", "not json", "[]", R"({"topics": 3})", R"({"topics": {}})",
                           R"({"topics": {"nginx": {"partitions": []}}})", R"({"topics": {"nginx": 1}})"}) {
    EXPECT_FALSE(ParsePartitionOffsets(text, "nginx", &offsets)) << text;
    EXPECT_TRUE(offsets.empty()) << text;
  }
  // Well-formed statistics that lack the topic are refused just like broken text.
  EXPECT_FALSE(ParsePartitionOffsets(kStatistics, "absent", &offsets));

  // Odd members are skipped or read as unknown, never thrown at the caller.
  ASSERT_TRUE(ParsePartitionOffsets(
      R"({"topics": {"t": {"partitions": {"0": {"partition": "0"}, "1": 5,
          "2": {"partition": 2, "hi_offset": "9", "committed_offset": 1.5}}}}})", "t", &offsets));
  // Partition "0" is dropped because its number is a string, and "1" because it is no object.
  // Partition 2 stays, with the string "9" and the fraction 1.5 both read as -1 instead of being
  // converted.
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].partition, 2);
  EXPECT_EQ(offsets[0].high, -1);
  EXPECT_EQ(offsets[0].committed, -1);
}

// A lag does not go below 0: high 3 with 5 committed gives 0, and so does high 3 with low 5 and no
// commit. Without a high offset, or with neither a commit nor a low one, the lag is -1, unknown. A
// commit below the low watermark still counts in full: 17 - 10 = 7, not 17 - 12 = 5.
TEST(StatsTest, LagIsHighMinusCommittedWhenBothAreKnown) {
  struct Case {
    int64_t high, committed, low, lag;
  } cases[] = {{10, 10, -1, 0}, {17, 10, -1, 7}, {10, -1, -1, -1}, {-1, 5, -1, -1}, {-1, -1, -1, -1},
               {3, 5, -1, 0},
               // Nothing committed: from the low watermark.
               {10, -1, 0, 10}, {10, -1, 4, 6}, {10, -1, 10, 0}, {-1, -1, 0, -1}, {3, -1, 5, 0},
               // A commit counts, whatever the low watermark.
               {17, 10, 12, 7}, {17, 10, 2, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(ConsumerLag(c.high, c.committed, c.low), c.lag) << c.high << " " << c.committed << " " << c.low;
  }
}

}  // namespace
}  // namespace orvenna::kafka
