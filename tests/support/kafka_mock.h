// A Kafka cluster for tests and local runs: librdkafka's mock cluster (real
// Kafka-protocol brokers on loopback), topics, a real producer, a group's
// committed offsets, brokers taken down. The fixture owns the cluster and its
// client handles; any thread may call it; the cluster runs in its own thread.
#ifndef ORVENNA_TESTS_SUPPORT_KAFKA_MOCK_H_
#define ORVENNA_TESTS_SUPPORT_KAFKA_MOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include "kafka/handles.h"

namespace orvenna::test {

struct MockClusterDeleter {
  void operator()(rd_kafka_mock_cluster_t* cluster) const { rd_kafka_mock_cluster_destroy(cluster); }
};
using MockClusterHandle = std::unique_ptr<rd_kafka_mock_cluster_t, MockClusterDeleter>;

// No committed offset for a partition.
inline constexpr int64_t kNoOffset = RD_KAFKA_OFFSET_INVALID;

class KafkaMock {
 public:
  // Starts `brokers` brokers (ids 1..brokers). Fatal when the cluster
  // cannot be started.
  explicit KafkaMock(int brokers = 1);
  ~KafkaMock();
  KafkaMock(const KafkaMock&) = delete;
  KafkaMock& operator=(const KafkaMock&) = delete;

  // "host:port,host:port" of every broker.
  const std::string& BootstrapServers() const { return bootstrap_; }

  // Empty on success, else the error text.
  std::string CreateTopic(const std::string& topic, int partitions);

  // Produces each value as one message with a real producer using
  // `codec` ("none", "gzip", "snappy", "lz4", "zstd"), to `partition` or,
  // with -1, to the partitioner's choice. Waits until every message is
  // acknowledged; empty on success, else the first error text. One producer
  // per codec is kept for later calls; calls are served one at a time.
  std::string Produce(const std::string& topic, const std::vector<std::string>& values,
                      const std::string& codec = "none", int32_t partition = -1);

  // The committed offsets of `group` for partitions 0..partitions-1 of
  // `topic` (kNoOffset where none). Empty map on failure.
  std::map<int32_t, int64_t> Committed(const std::string& group, const std::string& topic,
                                       int partitions);

  // The sum of those committed offsets, partitions without one counting 0:
  // how many messages the group has committed from offset 0 on.
  int64_t CommittedTotal(const std::string& group, const std::string& topic, int partitions);

  // The next requests of kind `api_key` (any broker) are answered with
  // `errors`, one each, in order.
  void FailNextRequests(int16_t api_key, const std::vector<rd_kafka_resp_err_t>& errors);
  // The Kafka protocol's API keys.
  static constexpr int16_t kFetch = 1;
  static constexpr int16_t kOffsetCommit = 8;
  static constexpr int16_t kJoinGroup = 11;

  // The broker answers its next `count` requests of kind `api_key` (from
  // any client) `delay` late, with `err`; what it answers later on the same
  // connection waits behind them, as behind a coordinator that is slow or
  // away.
  void DelayNextRequests(int32_t broker_id, int16_t api_key, std::chrono::milliseconds delay, size_t count = 1,
                         rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR);

  // Disconnects the broker and refuses new connections until BrokerUp.
  void BrokerDown(int32_t broker_id);
  void BrokerUp(int32_t broker_id);
  int brokers() const { return brokers_; }

 private:
  struct Producer {
    kafka::ClientHandle client;
    std::atomic<int> failures{0};  // failed deliveries, counted by the client's callback
  };
  // Null with `*error` set when the producer cannot be made.
  Producer* ProducerFor(const std::string& codec, std::string* error);

  int brokers_;
  kafka::ClientHandle owner_;   // the handle the cluster lives in; outlives it
  MockClusterHandle cluster_;
  std::string bootstrap_;
  std::mutex produce_mu_;
  std::map<std::string, std::unique_ptr<Producer>> producers_;  // guarded by produce_mu_
};

// Messages "<prefix>0" to "<prefix><n - 1>", to produce and to look for.
inline std::vector<std::string> Numbered(const std::string& prefix, int n) {
  std::vector<std::string> values;
  for (int i = 0; i < n; ++i) values.push_back(prefix + std::to_string(i));
  return values;
}

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_KAFKA_MOCK_H_
