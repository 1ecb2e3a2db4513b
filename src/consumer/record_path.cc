#include "consumer/record_path.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/io.h"
#include "base/log.h"
#include "record/timestamp.h"

namespace orvenna::consumer {
namespace {

// A wait for the sender this long means it is busy sending or holding off;
// from then on the consumer is told every slice.
constexpr auto kLongWait = std::chrono::seconds(2);
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

void Count(const std::shared_ptr<metrics::Counter>& counter) {
  if (counter) counter->Inc();
}

}  // namespace

std::string DumpText(const Record& record) {
  std::string out;
  for (const auto& [name, value] : record) {
    out.append(name);
    out.append(" : ");
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.append(*text);
    } else {
      record::AppendDumpForm(std::get<record::Timestamp>(value), &out);
    }
    out.push_back('\n');
  }
  out.append("------------\n");
  return out;
}

void DumpOutput::Write(const Record& record) {
  if (!base::WriteAll(STDOUT_FILENO, DumpText(record))) {
    int error = errno;
    if (!failing_.exchange(true)) {
      base::Logf("Writing records to standard output failed: %s; they still go to Elasticsearch",
                     strerror(error));
    }
  } else if (failing_.load(std::memory_order_relaxed) && failing_.exchange(false)) {
    base::Log("Writing records to standard output works again");
  }
}

void Stamp(Record& record) { record.Set("source", std::string("orvennas")); }

bool HandToSender(Record record, RecordQueue& queue, const Waiting& waiting, const PathCounters& counters) {
  if (!waiting) {
    const bool handed = queue.Send(std::move(record));
    Count(handed ? counters.handed : counters.dropped);
    return handed;
  }
  bool waited = false;
  bool handed = true;
  auto deadline = base::Clock::now() + kLongWait;
  while (!queue.SendOrKeepUntil(&record, deadline)) {
    if (queue.closed()) {
      handed = false;
      break;
    }
    waiting(true);
    waited = true;
    deadline = base::Clock::now() + kWaitSlice;
  }
  Count(handed ? counters.handed : counters.dropped);
  if (waited) waiting(false);
  return handed;
}

bool RecordPath::Take(Record record) {
  Stamp(record);
  if (dump_) dump_->Write(record);
  return HandToSender(std::move(record), queue_, waiting_, counters_);
}

}  // namespace orvenna::consumer
