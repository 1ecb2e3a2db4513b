// The one rule for the client's errors: which end reading, which mean a
// rebalance, and that everything else is waited out.
#include "kafka/errors.h"

#include <gtest/gtest.h>

namespace orvenna::kafka {
namespace {

TEST(ErrorKindTest, OnlyAnUnusableClientOrTheReadersOwnFaultsEndReading) {
  struct Case {
    rd_kafka_resp_err_t err;
    ErrorKind kind;
  } cases[] = {
      // The client is unusable, or refuses what the reader gives it.
      {RD_KAFKA_RESP_ERR__FATAL, ErrorKind::kEndsReading},
      {RD_KAFKA_RESP_ERR__INVALID_ARG, ErrorKind::kEndsReading},
      // The brokers refuse the reader's own settings or requests, each time
      // the same way.
      {RD_KAFKA_RESP_ERR_INVALID_GROUP_ID, ErrorKind::kEndsReading},
      {RD_KAFKA_RESP_ERR_INVALID_SESSION_TIMEOUT, ErrorKind::kEndsReading},
      {RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE, ErrorKind::kEndsReading},
      {RD_KAFKA_RESP_ERR_INVALID_COMMIT_OFFSET_SIZE, ErrorKind::kEndsReading},
      // The generation is over or being formed.
      {RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS, ErrorKind::kRebalance},
      {RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION, ErrorKind::kRebalance},
      {RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID, ErrorKind::kRebalance},
      {RD_KAFKA_RESP_ERR_FENCED_INSTANCE_ID, ErrorKind::kRebalance},
      {RD_KAFKA_RESP_ERR__ASSIGNMENT_LOST, ErrorKind::kRebalance},
      {RD_KAFKA_RESP_ERR__STATE, ErrorKind::kRebalance},
      // Refused access is the operator's to mend while the service runs:
      // credentials rotated on the brokers, an ACL changed.
      {RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__AUTHENTICATION, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__SSL, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED, ErrorKind::kTransient},
      // Brokers upgraded one by one answer old and new versions for a while.
      {RD_KAFKA_RESP_ERR_UNSUPPORTED_VERSION, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE, ErrorKind::kTransient},
      // Brokers, leaders and coordinators away or moved.
      {RD_KAFKA_RESP_ERR__TRANSPORT, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__TIMED_OUT, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__MAX_POLL_EXCEEDED, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_NOT_COORDINATOR, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART, ErrorKind::kTransient},
      // Whatever else the client reports, it tries again by itself.
      {RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR__BAD_MSG, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_INCONSISTENT_GROUP_PROTOCOL, ErrorKind::kTransient},
      {RD_KAFKA_RESP_ERR_UNKNOWN, ErrorKind::kTransient},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.err), c.kind) << rd_kafka_err2name(c.err);
}

}  // namespace
}  // namespace orvenna::kafka
