#include "consumer/consumer.h"

#include <new>
#include <utility>
#include <vector>

#include "base/log.h"

namespace orvenna::consumer {
namespace {

// Messages handed on between two looks at the stop signal, when a read
// brings batches.
constexpr size_t kBatch = 1000;

// A topic's reader as the source of its records: it names their topic, and,
// when its reader holds records until they are done, is told by the sender
// when a record is done (otherwise every record is committed before it is
// handed on: nobody waits).
class TopicSource : public record::RecordSource {
 public:
  TopicSource(std::string topic, std::shared_ptr<kafka::OffsetTracker> tracker)
      : topic_(std::move(topic)), tracker_(std::move(tracker)) {}
  const std::string& Topic() const override { return topic_; }
  void Done(int32_t partition, int64_t offset, int64_t generation) override {
    if (tracker_) tracker_->Done(partition, offset, generation);
  }
  void DoneAll(std::span<const record::Origin> origins) override {
    if (!tracker_) return;
    std::vector<kafka::OffsetTracker::Position> done;
    done.reserve(origins.size());
    for (const record::Origin& o : origins) done.push_back({o.partition, o.offset, o.generation});
    tracker_->DoneAll(done);
  }

 private:
  const std::string topic_;
  const std::shared_ptr<kafka::OffsetTracker> tracker_;
};

// The path options of a consumer's output, its source and its wait.
PathOptions PathOf(ConsumerOutput& output, std::shared_ptr<record::RecordSource> source, Waiting waiting) {
  return {output.items, output.dump, std::move(output.counters), std::move(waiting), std::move(source)};
}

}  // namespace

Consumer::Consumer(std::unique_ptr<kafka::Reader> reader, record::Formatter format, ConsumerOutput output)
    : reader_(std::move(reader)),
      format_(format),
      out_of_memory_(std::move(output.out_of_memory)),
      source_(std::make_shared<TopicSource>(reader_->Topic(), reader_->tracker())),
      // While the sender holds the consumer off, its reader stays in its
      // group.
      path_(*output.queue, PathOf(output, source_,
                                  [this](bool waiting) {
                                    Beat();
                                    reader_->KeepInGroup(waiting);
                                  })),
      beat_ns_(base::SteadyNanos(base::Clock::now())) {}

Consumer::~Consumer() {
  RequestStop();
  Release();
}

void Consumer::Start(const base::Context& run) {
  thread_ = std::jthread([this, &run] { Loop(run); });
}

bool Consumer::WaitStoppedReading(base::Clock::time_point deadline) const {
  return stopped_reading_.WaitUntil(deadline);
}

bool Consumer::WaitEnded(base::Clock::time_point deadline) const {
  return ended_.WaitUntil(deadline);
}

base::Clock::time_point Consumer::LastBeat() const {
  return base::SteadyTime(beat_ns_.load(std::memory_order_relaxed));
}

void Consumer::Beat() { beat_ns_.store(base::SteadyNanos(base::Clock::now()), std::memory_order_relaxed); }

// Formats a message and adds its record to the path. Memory running out
// for one record (a message of hundreds of megabytes) costs that record,
// not the process and what it holds.
void Consumer::AddToPath(std::string_view value, const record::Origin& origin) {
  try {
    format_(reader_->Topic(), value, &record_);
    record_.origin = origin;
    path_.Add(record_);
  } catch (const std::bad_alloc&) {
    base::Logf("Record of topic %s dropped: out of memory for a message of %zu bytes",
               reader_->Topic().c_str(), value.size());
    metrics::Inc(out_of_memory_);
    // Nothing downstream holds it: its offset must not hold the others.
    if (origin.source) origin.source->Done(origin.partition, origin.offset, origin.generation);
  }
}

// What the reader brings is handed on together: their dumps in few writes,
// and one hand-over per read. (Before handing on, a read brings one message,
// committed already; when done, a batch whose offsets the next read stores
// as their records are done.)
void Consumer::ReadAll(const base::Context& run, const kafka::StopCheck& stop) {
  std::vector<kafka::Fetched> batch;
  batch.reserve(kBatch);
  while (!stop()) {
    batch.clear();
    base::Status read = reader_->Read(run, kStopCheckPeriod, stop, kBatch, &batch);
    if (read.code() == base::Code::kCancelled) return;
    if (!read.ok()) {
      ReadFailed(read.error());
      return;
    }
    for (const kafka::Fetched& f : batch) {
      AddToPath(f.value, {source_.get(), f.partition, f.offset, f.generation, f.timestamp_ms});
    }
    path_.HandOver();
  }
}

void Consumer::ReadFailed(const std::string& error) {
  base::Logf("Read of topic %s failed: %s", reader_->Topic().c_str(), error.c_str());
  base::MutexLock lock(&failure_mu_);
  failure_ = error;
}

std::string Consumer::Failure() const {
  base::MutexLock lock(&failure_mu_);
  return failure_;
}

// The reader stays open, in its group, until the records it handed on are
// done, so that the offsets its close commits cover them; or until the
// consumer is released with records still held.
void Consumer::AwaitHeldRecords() {
  const std::shared_ptr<kafka::OffsetTracker>& held = reader_->tracker();
  while (held && held->held() > 0 && !released_.IsSet()) {
    Beat();
    reader_->KeepInGroup(true);
    reader_->StoreDone();
    released_.WaitFor(kStopCheckPeriod);
  }
}

void Consumer::Loop(const base::Context& run) {
  base::Logf("Start Customer Group[%s] success!", reader_->GroupID().c_str());
  kafka::StopCheck stop = [this] {
    Beat();
    return stop_.stop_requested();
  };
  ReadAll(run, stop);
  stopped_reading_.Set();
  AwaitHeldRecords();
  base::Logf("Close customer of Topic : %s", reader_->Topic().c_str());
  reader_->Close();
  ended_.Set();
}

}  // namespace orvenna::consumer
