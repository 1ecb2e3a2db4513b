#include "transfer/kernel/reading_message.h"

#include <new>
#include <utility>

#include "platform/log.h"

namespace orvenna::kernel {

namespace {

// Formats the message and runs it through the chain. Memory running out
// for one record (a message of hundreds of megabytes) costs that record, not
// the process and what it holds.
void HandOn(customer::Customer& c, const kafka::ReadResult& read) {
  try {
    format::Matedate record = c.Format(c.Reader->Topic(), read.value);
    record.origin.partition = read.partition;
    record.origin.offset = read.offset;
    record.origin.timestamp_ms = read.timestamp_ms;
    c.HandlePipeline->Enter(std::move(record));
  } catch (const std::bad_alloc&) {
    platform::Logf("Record of topic %s dropped: out of memory for a message of %zu bytes",
                   c.Reader->Topic().c_str(), read.value.size());
  }
}

}  // namespace

void ReadingMessage(const platform::Context& ctx, std::shared_ptr<customer::Customer> c) {
  kafka::Reader& reader = *c->Reader;
  platform::Logf("Start Customer Group[%s] success!", reader.GroupID().c_str());
  // Once a stop request is taken it stays taken: the reader may ask again
  // while it waits inside a read.
  bool stopping = false;
  auto stop = [&] { return stopping || (stopping = c->done.TryRecv().has_value()); };
  for (;;) {
    if (stop()) break;
    kafka::ReadResult read = reader.Read(ctx, kStopCheckPeriod, stop);
    if (read.status == kafka::ReadStatus::kNothingYet) continue;
    if (read.status == kafka::ReadStatus::kStopped) break;
    if (read.status == kafka::ReadStatus::kFailed) {
      platform::Logf("Read of topic %s failed: %s", reader.Topic().c_str(), read.error.c_str());
      // The reader will not recover: stop through the same request the
      // manager would make, and wait for it (or for the manager's).
      c->Exit();
      c->done.Recv();
      break;
    }
    HandOn(*c, read);
  }
  platform::Logf("Close customer of Topic : %s", reader.Topic().c_str());
  reader.Close();
  // Requests still waiting, and any that come later, find nobody to take
  // them: they end now instead of waiting for the rest of the process.
  c->CloseDone();
}

}  // namespace orvenna::kernel
