/*
 * Runs librdkafka's mock cluster inside an otherwise idle producer handle and reaches it with real
 * clients over its bootstrap addresses. Produce takes a cached producer for the codec, queues the
 * values, flushes, and then reads the failure count that the delivery callback kept. Committed
 * makes a short-lived consumer for each call instead. Faults and delays are pushed into the
 * cluster itself, so they reach whichever client sends the matching request.
 */
#include "support/kafka_mock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvenna::test {
namespace {

void DropClientLog(const rd_kafka_t*, int, const char*, const char*) {}

// For the constructor, which has no error result: a test cannot go on without its cluster.
[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "kafka mock: %s\n", text.c_str());
  std::abort();
}

// Quiet client settings every helper client starts from.
kafka::ConfHandle QuietConf(std::initializer_list<std::pair<const char*, std::string>> values,
                            std::string* error) {
  kafka::ConfHandle conf(rd_kafka_conf_new());
  rd_kafka_conf_set_log_cb(conf.get(), DropClientLog);
  char text[512];
  for (const auto& [name, value] : values) {
    // The first setting librdkafka refuses ends the loop, and its message becomes the caller's
    // error.
    if (rd_kafka_conf_set(conf.get(), name, value.c_str(), text, sizeof(text)) !=
        RD_KAFKA_CONF_OK) {
      *error = text;
      return nullptr;
    }
  }
  return conf;
}

kafka::ClientHandle NewClient(rd_kafka_type_t type, kafka::ConfHandle conf, std::string* error) {
  char text[512];
  // rd_kafka_new takes over the configuration only when it succeeds. On failure `conf` still owns
  // it, which is why the release comes after the check.
  kafka::ClientHandle client(rd_kafka_new(type, conf.get(), text, sizeof(text)));
  if (!client) {
    *error = text;
    return nullptr;
  }
  conf.release();  // the client owns it now
  return client;
}

// Counts failed deliveries; the producer's opaque points at it.
void CountFailure(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
  // librdkafka runs this from rd_kafka_poll or rd_kafka_flush, so here on the thread that is
  // inside Produce.
  if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    static_cast<std::atomic<int>*>(opaque)->fetch_add(1);
  }
}

}  // namespace

KafkaMock::KafkaMock(int brokers) : brokers_(brokers) {
  std::string error;
  kafka::ConfHandle conf = QuietConf({}, &error);
  // This client gets no bootstrap servers: it only hosts the cluster and sends no messages.
  if (conf) owner_ = NewClient(RD_KAFKA_PRODUCER, std::move(conf), &error);
  if (!owner_) Die("no client for the mock cluster: " + error);
  cluster_.reset(rd_kafka_mock_cluster_new(owner_.get(), brokers));
  if (!cluster_) Die("the mock cluster did not start");
  bootstrap_ = rd_kafka_mock_cluster_bootstraps(cluster_.get());
}

KafkaMock::~KafkaMock() {
  // The producers go first, while the brokers they are connected to still exist.
  producers_.clear();
  cluster_.reset();  // before the handle it lives in
  owner_.reset();
}

std::string KafkaMock::CreateTopic(const std::string& topic, int partitions) {
  // The replication factor is 1, so a topic can be created even with a single broker.
  rd_kafka_resp_err_t err =
      rd_kafka_mock_topic_create(cluster_.get(), topic.c_str(), partitions, 1);
  return err == RD_KAFKA_RESP_ERR_NO_ERROR ? std::string() : rd_kafka_err2str(err);
}

KafkaMock::Producer* KafkaMock::ProducerFor(const std::string& codec, std::string* error) {
  // The caller must hold produce_mu_. The lookup inserts an empty slot for a new codec; if making
  // the producer fails, the slot stays empty and the next call tries again.
  std::unique_ptr<Producer>& slot = producers_[codec];
  if (slot) return slot.get();
  auto producer = std::make_unique<Producer>();
  kafka::ConfHandle conf = QuietConf({{"bootstrap.servers", bootstrap_},
                                      {"compression.codec", codec},
                                      {"linger.ms", "5"},
                                      {"acks", "all"},
                                      // Tests send messages of tens of megabytes.
                                      {"message.max.bytes", "100000000"}},
                                     error);
  if (!conf) return nullptr;
  rd_kafka_conf_set_dr_msg_cb(conf.get(), CountFailure);
  // The counter lives in the heap object, so its address stays valid for the callback when the
  // unique_ptr moves into the slot.
  rd_kafka_conf_set_opaque(conf.get(), &producer->failures);
  producer->client = NewClient(RD_KAFKA_PRODUCER, std::move(conf), error);
  if (!producer->client) return nullptr;
  slot = std::move(producer);
  return slot.get();
}

std::string KafkaMock::Produce(const std::string& topic, const std::vector<std::string>& values,
                               const std::string& codec, int32_t partition) {
  std::lock_guard<std::mutex> lock(produce_mu_);
  std::string error;
  Producer* producer = ProducerFor(codec, &error);
  if (!producer) return error;
  // The producer is reused between calls, so the count starts again for this one.
  producer->failures = 0;
  rd_kafka_t* client = producer->client.get();
  for (const std::string& value : values) {
    // Only a full local queue is retried. With polls of at most 10 ms, a message gets up to 1000
    // of them, about 10 s, before the error is returned; any other error returns at once.
    for (int tries = 0;; ++tries) {
      // RD_KAFKA_MSG_F_COPY makes librdkafka take its own copy of the value, so the const_cast
      // leads to no write and the caller's strings need not outlive the call. Any negative
      // `partition` leaves the choice to the partitioner.
      rd_kafka_resp_err_t err = rd_kafka_producev(
          client, RD_KAFKA_V_TOPIC(topic.c_str()),
          RD_KAFKA_V_PARTITION(partition < 0 ? RD_KAFKA_PARTITION_UA : partition),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL || tries == 1000) return rd_kafka_err2str(err);
      rd_kafka_poll(client, 10);  // let deliveries make room
    }
  }
  // A flush without error says only that nothing is outstanding: a message that failed for good
  // also leaves the queue. The failure count tells the two apart. The flush runs the remaining
  // delivery callbacks too, so the count is complete afterwards.
  rd_kafka_resp_err_t err = rd_kafka_flush(client, 30000);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return rd_kafka_err2str(err);
  if (producer->failures > 0) return std::to_string(producer->failures.load()) + " messages not delivered";
  return {};
}

std::map<int32_t, int64_t> KafkaMock::Committed(const std::string& group,
                                                const std::string& topic, int partitions) {
  std::string error;
  kafka::ConfHandle conf = QuietConf({{"bootstrap.servers", bootstrap_}, {"group.id", group}},
                                     &error);
  if (!conf) return {};
  // The consumer never subscribes, so it asks for the group's offsets without joining it or
  // causing a rebalance.
  kafka::ClientHandle consumer = NewClient(RD_KAFKA_CONSUMER, std::move(conf), &error);
  if (!consumer) return {};
  kafka::PartitionList list(rd_kafka_topic_partition_list_new(partitions));
  for (int32_t p = 0; p < partitions; ++p) {
    rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), p);
  }
  std::map<int32_t, int64_t> offsets;
  if (rd_kafka_committed(consumer.get(), list.get(), 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    for (int i = 0; i < list->cnt; ++i) offsets[list->elems[i].partition] = list->elems[i].offset;
  }
  rd_kafka_consumer_close(consumer.get());
  return offsets;
}

int64_t KafkaMock::CommittedTotal(const std::string& group, const std::string& topic, int partitions) {
  int64_t total = 0;
  for (auto [partition, offset] : Committed(group, topic, partitions)) {
    // kNoOffset is negative and must not reduce the sum: offsets 3, kNoOffset and 4 give 7. A
    // failed lookup yields an empty map and therefore also 0.
    if (offset > 0) total += offset;
  }
  return total;
}

void KafkaMock::FailNextRequests(int16_t api_key, const std::vector<rd_kafka_resp_err_t>& errors) {
  rd_kafka_mock_push_request_errors_array(cluster_.get(), api_key, errors.size(), errors.data());
}

void KafkaMock::DelayNextRequests(int32_t broker_id, int16_t api_key, std::chrono::milliseconds delay,
                                  size_t count, rd_kafka_resp_err_t err) {
  // The librdkafka call takes its error and delay pairs as variadic arguments, so a count known
  // only at run time needs one call per request. The cast matters for the same reason: the delay
  // is read as an int.
  for (size_t i = 0; i < count; ++i) {
    rd_kafka_mock_broker_push_request_error_rtts(cluster_.get(), broker_id, api_key, 1, err,
                                                 static_cast<int>(delay.count()));
  }
}

void KafkaMock::BrokerDown(int32_t broker_id) {
  rd_kafka_mock_broker_set_down(cluster_.get(), broker_id);
}

void KafkaMock::BrokerUp(int32_t broker_id) {
  rd_kafka_mock_broker_set_up(cluster_.get(), broker_id);
}

}  // namespace orvenna::test
