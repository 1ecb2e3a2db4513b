// Owning wrappers of librdkafka's C handles. Each handle kind is wrapped here
// once, with a named deleter; no other code calls a destroy function by hand.
// A wrapper is owned by one object and moved, never shared.
#ifndef ORVENNA_KAFKA_HANDLES_H_
#define ORVENNA_KAFKA_HANDLES_H_

#include <memory>

#include <librdkafka/rdkafka.h>

namespace orvenna::kafka {

// Destroying a consumer also closes it if that has not been done, and waits for the client's
// threads, so this can block. Messages, queues and topics taken from the client have to be
// released first.
struct ClientDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
// A successful rd_kafka_new takes the configuration over, so the holder must release() it then, as
// CheckGroup does; after a failure it is still the holder's to destroy.
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
// Frees the elements with the list, so a pointer from rd_kafka_topic_partition_list_add ends here
// too.
struct PartitionListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* list) const {
    rd_kafka_topic_partition_list_destroy(list);
  }
};
// Gives back one reference to the topic, not the topic on the broker.
struct TopicDeleter {
  void operator()(rd_kafka_topic_t* topic) const { rd_kafka_topic_destroy(topic); }
};
struct ErrorDeleter {
  void operator()(rd_kafka_error_t* error) const { rd_kafka_error_destroy(error); }
};
struct QueueDeleter {
  void operator()(rd_kafka_queue_t* queue) const { rd_kafka_queue_destroy(queue); }
};
// What is read out of an event, such as the partition list in CommitOnce, belongs to the event and
// ends with it.
struct EventDeleter {
  void operator()(rd_kafka_event_t* event) const { rd_kafka_event_destroy(event); }
};
// The payload goes with the message, which is why Returned copies it into the result.
struct MessageDeleter {
  void operator()(rd_kafka_message_t* message) const { rd_kafka_message_destroy(message); }
};
// Takes a const pointer because rd_kafka_metadata hands its result out as const.
struct MetadataDeleter {
  void operator()(const rd_kafka_metadata_t* metadata) const { rd_kafka_metadata_destroy(metadata); }
};
struct AdminOptionsDeleter {
  void operator()(rd_kafka_AdminOptions_t* options) const { rd_kafka_AdminOptions_destroy(options); }
};
struct NewTopicDeleter {
  void operator()(rd_kafka_NewTopic_t* topic) const { rd_kafka_NewTopic_destroy(topic); }
};
struct NewPartitionsDeleter {
  void operator()(rd_kafka_NewPartitions_t* partitions) const {
    rd_kafka_NewPartitions_destroy(partitions);
  }
};

using ClientHandle = std::unique_ptr<rd_kafka_t, ClientDeleter>;
using ConfHandle = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using PartitionList = std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListDeleter>;
using TopicHandle = std::unique_ptr<rd_kafka_topic_t, TopicDeleter>;
using ErrorHandle = std::unique_ptr<rd_kafka_error_t, ErrorDeleter>;
using MessageHandle = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;
using QueueHandle = std::unique_ptr<rd_kafka_queue_t, QueueDeleter>;
using EventHandle = std::unique_ptr<rd_kafka_event_t, EventDeleter>;
using MetadataHandle = std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter>;
using AdminOptionsHandle = std::unique_ptr<rd_kafka_AdminOptions_t, AdminOptionsDeleter>;
using NewTopicHandle = std::unique_ptr<rd_kafka_NewTopic_t, NewTopicDeleter>;
using NewPartitionsHandle = std::unique_ptr<rd_kafka_NewPartitions_t, NewPartitionsDeleter>;

}  // namespace orvenna::kafka

#endif  // ORVENNA_KAFKA_HANDLES_H_
