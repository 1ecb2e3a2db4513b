/*
 * Takes formatted records from a consumer's thread, stamps them, prints them if dumps are on and
 * queues them for the sender, singly or as a batch. While the queue has no room the thread stays
 * here, calling the waiting callback if there is one, until room comes or the queue is closed;
 * records left over then are counted as dropped.
 */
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

// A batch's dumps go out in writes of about this size.
constexpr size_t kDumpWriteBytes = 64 * 1024;

}  // namespace

// Text goes out as it is, so a value with a newline spans several lines; the dashed line ends the
// dump.
void AppendDump(const Record& record, std::string* out) {
  for (const auto& [name, value] : record) {
    out->append(name);
    out->append(" : ");
    if (const auto* text = std::get_if<std::string>(&value)) {
      out->append(*text);
    } else {
      record::AppendDumpForm(std::get<record::Timestamp>(value), out);
    }
    out->push_back('\n');
  }
  out->append("------------\n");
}

std::string DumpText(const Record& record) {
  std::string out;
  AppendDump(record, &out);
  return out;
}

void DumpOutput::Write(const Record& record) {
  // Built before the lock is taken, so that topics wait only for each other's writes.
  std::string text = DumpText(record);
  base::MutexLock lock(&mu_);
  WriteText(text);
}

void DumpOutput::WriteAll(const std::vector<Record>& records) {
  std::string text;
  text.reserve(kDumpWriteBytes + 4096);
  for (size_t k = 0; k < records.size(); ++k) {
    AppendDump(records[k], &text);
    // The last record flushes what is left; an empty batch writes nothing.
    if (text.size() >= kDumpWriteBytes || k + 1 == records.size()) {
      // Whole dumps only: another topic's may come between two writes,
      // never inside one.
      base::MutexLock lock(&mu_);
      WriteText(text);
      text.clear();
    }
  }
}

void DumpOutput::WriteText(const std::string& text) {
  if (!base::WriteAll(STDOUT_FILENO, text)) {
    int error = errno;
    // The exchange lets one failure per streak be logged, whichever topic meets it.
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
  // False means that time ran out or the queue closed; the record is kept for the next try. If
  // room comes after 2.25 seconds, waiting(true) is called at about 2.0, 2.1 and 2.2, then
  // waiting(false) once.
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

size_t HandAllToSender(std::vector<Record>& records, RecordQueue& queue, const Waiting& waiting,
                       const PathCounters& counters) {
  size_t next = 0;
  bool waited = false;
  auto deadline = base::Clock::now() + kLongWait;
  while (next < records.size()) {
    // Progress moves next forward and starts a fresh two-second wait, so a sender that takes some
    // records within each such wait triggers no callback.
    if (queue.SendSomeUntil(records, &next, deadline)) {
      if (waited) waiting(false);
      waited = false;
      deadline = base::Clock::now() + kLongWait;
      continue;
    }
    if (queue.closed()) break;
    deadline = base::Clock::now() + kWaitSlice;
    if (!waiting) continue;
    waiting(true);
    waited = true;
  }
  if (waited) waiting(false);
  // If the queue closes after 600 of 1000 records, 600 count as handed and 400 as dropped.
  if (counters.handed && next > 0) counters.handed->Add(next);
  if (counters.dropped && next < records.size()) counters.dropped->Add(records.size() - next);
  return next;
}

size_t RecordPath::TakeAll(std::vector<Record>& records) {
  for (Record& record : records) Stamp(record);
  if (dump_) dump_->WriteAll(records);
  size_t handed = HandAllToSender(records, queue_, waiting_, counters_);
  // The caller fills the same vector again, so it must come back empty, with undelivered records
  // gone too.
  records.clear();
  return handed;
}

bool RecordPath::Take(Record record) {
  Stamp(record);
  if (dump_) dump_->Write(record);
  return HandToSender(std::move(record), queue_, waiting_, counters_);
}

}  // namespace orvenna::consumer
