/*
 * Builds a record's chain of handlers and runs it on the calling thread. NewChain links the nodes
 * from last to first, Enter moves the record from one handler to the next, and SaveES, which gives
 * the record away and returns an empty one, has to stay last. The only state shared between
 * threads here is a pair of atomics, the drop count and the dump failure flag.
 */
#include "transfer/handler/handler.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/io.h"
#include "platform/log.h"
#include "transfer/format/timestamp.h"

namespace orvenna::handler {
namespace {

std::atomic<uint64_t> dropped_records{0};
// Whether the last dump failed: one line when writing starts to fail, one
// when it works again, whichever consumer meets it.
std::atomic<bool> dump_failing{false};

// A wait for the sender this long means it is busy sending or holding off;
// from then on the consumer is told every slice.
constexpr auto kLongWait = std::chrono::seconds(2);
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

}  // namespace

Matedate PipeLine::Enter(Matedate m) const {
  for (const PipeLine* node = this;; node = node->Next.get()) {
    // A node without a handler ends the walk even if it has a Next; the record comes back as the
    // previous handler left it.
    if (!node->Current) return m;
    m = node->Current(std::move(m));
    if (!node->Next) return m;
  }
}

Matedate Edit(Matedate m) {
  m.Set("source", std::string("orvennas"));
  return m;
}

std::string DumpText(const Matedate& m) {
  std::string out;
  for (const auto& [name, value] : m) {
    out.append(name);
    out.append(" : ");
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.append(*text);
    } else {
      format::AppendDumpForm(std::get<format::Timestamp>(value), &out);
    }
    out.push_back('\n');
  }
  out.append("------------\n");
  return out;
}

Matedate Dump(Matedate m) {
  // A closed or full output loses the dump, not the record.
  if (!platform::WriteAll(STDOUT_FILENO, DumpText(m))) {
    // Copied at once, since later calls may overwrite errno.
    int error = errno;
    // exchange returns the old value, so of several consumers failing together only the one that
    // turns the flag from false to true logs.
    if (!dump_failing.exchange(true)) {
      platform::Logf("Writing records to standard output failed: %s; they still go to Elasticsearch",
                     strerror(error));
    }
  } else if (dump_failing.load(std::memory_order_relaxed) && dump_failing.exchange(false)) {
    // The load ahead of the exchange spares the usual successful dump a write to the shared flag.
    platform::Log("Writing records to standard output works again");
  }
  return m;
}

namespace {

void CountDropped(const ChainCounters& counters) {
  dropped_records.fetch_add(1, std::memory_order_relaxed);
  if (counters.dropped) counters.dropped->Inc();
}

void CountHanded(const ChainCounters& counters) {
  if (counters.handed) counters.handed->Inc();
}

}  // namespace

Matedate SaveES(Matedate m, RecordQueue& queue, const Waiting& waiting, const ChainCounters& counters) {
  if (!waiting) {
    if (queue.Send(std::move(m))) {
      CountHanded(counters);
    } else {
      CountDropped(counters);
    }
    return Matedate{};
  }
  bool waited = false;
  auto deadline = platform::Clock::now() + kLongWait;
  bool handed = true;
  // The record stays in m when the wait times out, so the next round can offer it again. With a
  // callback that returns at once and room after 2.25 s, waiting(true) comes at about 2.0, 2.1 and
  // 2.2 s, then waiting(false).
  while (!queue.SendOrKeepUntil(&m, deadline)) {
    // A failed offer means either a time-out or a closed queue; only the closed queue ends the
    // loop.
    if (queue.closed()) {
      CountDropped(counters);
      handed = false;
      break;
    }
    waiting(true);
    waited = true;
    deadline = platform::Clock::now() + kWaitSlice;
  }
  if (handed) CountHanded(counters);
  // Also runs after a drop, so a consumer told true is told false in the end; a wait under two
  // seconds calls neither.
  if (waited) waiting(false);
  return Matedate{};
}

uint64_t DroppedRecords() { return dropped_records.load(std::memory_order_relaxed); }

std::shared_ptr<PipeLine> NewChain(RecordQueue& queue, Waiting waiting, bool dump, ChainCounters counters) {
  auto save = std::make_shared<PipeLine>(
      PipeLine{nullptr, [&queue, waiting = std::move(waiting), counters = std::move(counters)](Matedate m) {
                 return SaveES(std::move(m), queue, waiting, counters);
               }});
  // Without dump, Edit links straight to the saving node.
  std::shared_ptr<PipeLine> after_edit = save;
  if (dump) after_edit = std::make_shared<PipeLine>(PipeLine{save, Dump});
  return std::make_shared<PipeLine>(PipeLine{after_edit, Edit});
}

}  // namespace orvenna::handler
