// ReaderTest: the fixture of the reader's tests against librdkafka's mock
// cluster: a mock cluster, a context, readers on it with short timings, and
// reads until a count or a condition. The test's thread alone uses it.
#ifndef ORVENNA_TESTS_KAFKA_READER_FIXTURE_H_
#define ORVENNA_TESTS_KAFKA_READER_FIXTURE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kafka/reader.h"
#include "kafka/reads.h"
#include "support/fast_group.h"
#include "support/kafka_mock.h"

namespace orvenna::kafka {

class ReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Reader> NewReader(const std::string& topic, const std::string& group) {
    base::Result<std::unique_ptr<Reader>> reader =
        Reader::Create({kafka_.BootstrapServers(), group, topic}, test::FastGroup());
    EXPECT_TRUE(reader.ok()) << reader.error();
    return reader.ok() ? std::move(*reader) : nullptr;
  }

  // Reads until `n` messages came or `limit` passed.
  std::vector<std::string> ReadN(Reader& reader, size_t n, base::Clock::duration limit = std::chrono::seconds(30)) {
    std::vector<std::string> values;
    auto deadline = base::Clock::now() + limit;
    while (values.size() < n && base::Clock::now() < deadline) {
      test::ReadResult read = test::ReadOne(reader, ctx_, std::chrono::milliseconds(200));
      EXPECT_NE(read.status, test::ReadStatus::kFailed) << read.error;
      if (read.status == test::ReadStatus::kFailed) break;
      if (read.status == test::ReadStatus::kMessage) values.push_back(read.value);
    }
    return values;
  }

  // One read of up to 200 ms, by Read or, at least once, by ReadBatch; the
  // values it returned. A failed read is a test failure.
  std::vector<std::string> ReadOnce(Reader& reader) {
    std::vector<std::string> values;
    if (!reader.tracker()) {
      test::ReadResult read = test::ReadOne(reader, ctx_, std::chrono::milliseconds(200));
      EXPECT_NE(read.status, test::ReadStatus::kFailed) << read.error;
      if (read.status == test::ReadStatus::kMessage) values.push_back(read.value);
      return values;
    }
    std::vector<Fetched> batch;
    std::string error;
    EXPECT_NE(test::ReadBatch(reader, ctx_, std::chrono::milliseconds(200), 100, &batch, &error), test::ReadStatus::kFailed) << error;
    for (const Fetched& f : batch) values.emplace_back(f.value);
    return values;
  }

  // Reads (and drops what comes) until `done` or `limit`; whether `done`.
  bool ReadUntil(Reader& reader, const std::function<bool()>& done, base::Clock::duration limit = std::chrono::seconds(30)) {
    for (auto deadline = base::Clock::now() + limit; !done();) {
      if (base::Clock::now() >= deadline) return false;
      ReadOnce(reader);
    }
    return true;
  }

  test::KafkaMock kafka_;
  base::Context ctx_;
};

}  // namespace orvenna::kafka

#endif  // ORVENNA_TESTS_KAFKA_READER_FIXTURE_H_
