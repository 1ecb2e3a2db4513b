// What the files that define the reader and its message readers share: the
// poll slice, the setting of client options and the making of a Fetched.
// Nothing outside src/kafka includes it.
#ifndef ORVENNA_KAFKA_READER_INTERNAL_H_
#define ORVENNA_KAFKA_READER_INTERNAL_H_

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "base/status.h"
#include "kafka/reader.h"

namespace orvenna::kafka::internal {

// How long one poll of the client may block, so that the end of the run
// context is noticed soon even while a read waits for a long time.
constexpr std::chrono::milliseconds kPollSlice(100);

// Sets each client option; fails with the client's text at the first
// refused.
base::Status SetAll(rd_kafka_conf_t* conf, std::initializer_list<std::pair<const char*, std::string>> values);

// Appends `message` to `batch` as a Fetched of the run `generation`.
inline void AddFetched(MessageHandle message, int64_t generation, std::vector<Fetched>* batch) {
  Fetched& f = batch->emplace_back();
  f.generation = generation;
  f.partition = message->partition;
  f.offset = message->offset;
  f.timestamp_ms = rd_kafka_message_timestamp(message.get(), nullptr);
  if (message->payload) f.value = std::string_view(static_cast<const char*>(message->payload), message->len);
  f.message = std::move(message);
}

}  // namespace orvenna::kafka::internal

#endif  // ORVENNA_KAFKA_READER_INTERNAL_H_
