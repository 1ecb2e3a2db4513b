// What the files that define the reader share (reader.cc, commit.cc,
// lag.cc, client_conf.cc): the poll slice and the setting of client
// options. Nothing outside src/kafka includes it.
#ifndef ORVENNA_KAFKA_READER_INTERNAL_H_
#define ORVENNA_KAFKA_READER_INTERNAL_H_

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

#include <librdkafka/rdkafka.h>

#include "base/status.h"

namespace orvenna::kafka::internal {

// How long one poll of the client may block, so that the end of the run
// context is noticed soon even while a read waits for a long time.
constexpr std::chrono::milliseconds kPollSlice(100);

// Sets each client option; fails with the client's text at the first
// refused.
base::Status SetAll(rd_kafka_conf_t* conf, std::initializer_list<std::pair<const char*, std::string>> values);

}  // namespace orvenna::kafka::internal

#endif  // ORVENNA_KAFKA_READER_INTERNAL_H_
