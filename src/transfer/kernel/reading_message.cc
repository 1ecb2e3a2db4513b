#include "transfer/kernel/reading_message.h"

#include <utility>

#include "platform/log.h"

namespace orvenna::kernel {

void ReadingMessage(const platform::Context& ctx, std::shared_ptr<customer::Customer> c) {
  kafka::Reader& reader = *c->Reader;
  platform::Logf("Start Customer Group[%s] success!", reader.GroupID().c_str());
  for (;;) {
    if (c->done.TryRecv()) break;
    kafka::ReadResult read = reader.Read(ctx, kStopCheckPeriod);
    if (read.status == kafka::ReadStatus::kNothingYet) continue;
    if (read.status == kafka::ReadStatus::kFailed) {
      platform::Logf("Read of topic %s failed: %s", reader.Topic().c_str(), read.error.c_str());
      // The reader will not recover: stop through the same request the
      // manager would make, and wait for it (or for the manager's).
      c->Exit();
      c->done.Recv();
      break;
    }
    c->HandlePipeline->Enter(c->Format(reader.Topic(), read.value));
  }
  platform::Logf("Close customer of Topic : %s", reader.Topic().c_str());
  reader.Close();
  // Requests still waiting, and any that come later, find nobody to take
  // them: they end now instead of waiting for the rest of the process.
  c->CloseDone();
}

}  // namespace orvenna::kernel
