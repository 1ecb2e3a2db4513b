#include "transfer/kernel/reading_message.h"

#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace orvenna::kernel {
namespace {

using namespace std::chrono_literals;

// Messages handed on between two looks at `done` in the at-least-once mode.
constexpr size_t kBatch = 1000;

// A topic's reader as the source of its records: told by the sender when a
// record is done.
class TopicSource : public format::RecordSource {
 public:
  TopicSource(std::string topic, std::shared_ptr<kafka::OffsetTracker> tracker)
      : topic_(std::move(topic)), tracker_(std::move(tracker)) {}
  const std::string& Topic() const override { return topic_; }
  void Done(int32_t partition, int64_t offset, int64_t generation) override {
    tracker_->Done(partition, offset, generation);
  }

 private:
  const std::string topic_;
  const std::shared_ptr<kafka::OffsetTracker> tracker_;
};

// Formats a message and runs its record through the chain. Memory running
// out for one record (a message of hundreds of megabytes) costs that record,
// not the process and what it holds.
void HandOn(customer::Customer& c, std::string_view value, format::Origin origin) {
  // The loop keeps the source alive; the record takes its own reference.
  format::RecordSource* source = origin.source.get();
  const auto [partition, offset, generation] = std::tuple(origin.partition, origin.offset, origin.generation);
  try {
    format::Matedate record = c.Format(c.Reader->Topic(), value);
    record.origin = std::move(origin);
    c.HandlePipeline->Enter(std::move(record));
  } catch (const std::bad_alloc&) {
    platform::Logf("Record of topic %s dropped: out of memory for a message of %zu bytes",
                   c.Reader->Topic().c_str(), value.size());
    if (c.dropped) c.dropped->Inc();
    // Nothing downstream holds it: its offset must not hold the others.
    if (source) source->Done(partition, offset, generation);
  }
}

// Logs a read that failed for good and stops the loop through the same
// request the manager would make, waiting for it (or for the manager's).
void StopAfterFailure(customer::Customer& c, const std::string& error) {
  platform::Logf("Read of topic %s failed: %s", c.Reader->Topic().c_str(), error.c_str());
  c.Exit();
  c.done.Recv();
}

// At most once: each message is committed by the read, before it is
// handed on.
void ReadOneByOne(const platform::Context& ctx, customer::Customer& c, const kafka::StopCheck& stop) {
  kafka::Reader& reader = *c.Reader;
  while (!stop()) {
    kafka::ReadResult read = reader.Read(ctx, kStopCheckPeriod, stop);
    if (read.status == kafka::ReadStatus::kNothingYet) continue;
    if (read.status == kafka::ReadStatus::kStopped) return;
    if (read.status == kafka::ReadStatus::kFailed) return StopAfterFailure(c, read.error);
    HandOn(c, read.value, {nullptr, read.partition, read.offset, 0, read.timestamp_ms});
  }
}

// At least once: what the client has fetched is handed on in batches, and
// offsets are stored as their records are done.
void ReadBatches(const platform::Context& ctx, customer::Customer& c, const kafka::StopCheck& stop) {
  kafka::Reader& reader = *c.Reader;
  auto source = std::make_shared<TopicSource>(reader.Topic(), reader.tracker());
  std::vector<kafka::Fetched> batch;
  batch.reserve(kBatch);
  while (!stop()) {
    reader.StoreDone();
    batch.clear();
    std::string error;
    kafka::ReadStatus status = reader.ReadBatch(ctx, kStopCheckPeriod, kBatch, &batch, &error);
    if (status == kafka::ReadStatus::kFailed) return StopAfterFailure(c, error);
    for (kafka::Fetched& f : batch) HandOn(c, f.value, {source, f.partition, f.offset, f.generation, f.timestamp_ms});
  }
}

// The reader stays open, in its group, until the records it handed on are
// done, so that the offsets its close commits cover them; or until the
// service lets it go with records still held.
void AwaitHeldRecords(customer::Customer& c) {
  kafka::Reader& reader = *c.Reader;
  while (reader.tracker()->held() > 0 && !c.released.Done()) {
    reader.KeepInGroup(true);
    reader.StoreDone();
    c.released.SleepFor(kStopCheckPeriod);
  }
}

}  // namespace

void ReadingMessage(const platform::Context& ctx, std::shared_ptr<customer::Customer> c,
                    const std::function<void()>& stopped_reading) {
  kafka::Reader& reader = *c->Reader;
  platform::Logf("Start Customer Group[%s] success!", reader.GroupID().c_str());
  // Once a stop request is taken it stays taken: the reader may ask again
  // while it waits inside a read.
  bool stopping = false;
  kafka::StopCheck stop = [&] { return stopping || (stopping = c->done.TryRecv().has_value()); };
  if (reader.at_least_once()) {
    ReadBatches(ctx, *c, stop);
  } else {
    ReadOneByOne(ctx, *c, stop);
  }
  if (stopped_reading) stopped_reading();
  if (reader.at_least_once()) AwaitHeldRecords(*c);
  platform::Logf("Close customer of Topic : %s", reader.Topic().c_str());
  reader.Close();
  // Requests still waiting, and any that come later, find nobody to take
  // them: they end now instead of waiting for the rest of the process.
  c->CloseDone();
  c->ended.Cancel();
}

}  // namespace orvenna::kernel
