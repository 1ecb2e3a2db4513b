// How the reader tests look at a read: one message at most with its status
// (ReadOne), or a batch that failed or not (ReadBatch), over Reader::Read.
// Pure helpers; the reading thread calls them.
#ifndef ORVENNA_TESTS_KAFKA_READS_H_
#define ORVENNA_TESTS_KAFKA_READS_H_

#include <string>
#include <vector>

#include "kafka/reader.h"

namespace orvenna::test {

enum class ReadStatus {
  kMessage,     // a message came
  kNothingYet,  // the wait ended first
  kStopped,     // the stop check ended the read (base::Cancelled)
  kFailed,      // `error` says why
};

struct ReadResult {
  ReadStatus status = ReadStatus::kNothingYet;
  std::string value;
  std::string error;
  int32_t partition = -1;
  int64_t offset = -1;
  int64_t timestamp_ms = -1;
};

// One read of one message at most.
inline ReadResult ReadOne(kafka::Reader& reader, const base::Context& ctx, base::Clock::duration wait,
                          const kafka::StopCheck& stop = {}) {
  std::vector<kafka::Fetched> batch;
  const base::Status read = reader.Read(ctx, wait, stop, 1, &batch);
  ReadResult result;
  if (read.code() == base::Code::kCancelled) {
    result.status = ReadStatus::kStopped;
  } else if (!read.ok()) {
    result.status = ReadStatus::kFailed;
    result.error = read.error();
  } else if (!batch.empty()) {
    result.status = ReadStatus::kMessage;
    result.value = std::string(batch[0].value);
    result.partition = batch[0].partition;
    result.offset = batch[0].offset;
    result.timestamp_ms = batch[0].timestamp_ms;
  }
  return result;
}

// A read of up to `max` messages into `batch`: kFailed with `*error`, or
// kMessage or kNothingYet.
inline ReadStatus ReadBatch(kafka::Reader& reader, const base::Context& ctx, base::Clock::duration wait, size_t max,
                            std::vector<kafka::Fetched>* batch, std::string* error) {
  const base::Status read = reader.Read(ctx, wait, {}, max, batch);
  if (!read.ok()) {
    *error = read.error();
    return ReadStatus::kFailed;
  }
  return batch->empty() ? ReadStatus::kNothingYet : ReadStatus::kMessage;
}

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_KAFKA_READS_H_
