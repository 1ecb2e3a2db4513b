// DumpOutput: standard output as the destination of every consumer's record
// dumps. The consumers append whole dumps to a bounded buffer under a short
// lock, and a writer thread of its own writes them out in order, so that an
// output that takes nothing costs dumps, never delivery. Consumers owns one;
// any thread may write to it; its constructor starts the writer thread and
// its destructor joins it.
#ifndef ORVENNA_CONSUMER_DUMP_OUTPUT_H_
#define ORVENNA_CONSUMER_DUMP_OUTPUT_H_

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"  // base::Clock
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metrics/metrics.h"
#include "record/record.h"

namespace orvenna::consumer {

using record::Record;

// Appends the dump of `record` to `out`: one "name : value" line per field
// and a line of twelve hyphens.
void AppendDump(const Record& record, std::string* out);
std::string DumpText(const Record& record);

// What a consumer does while it waits for room, for its batch on the
// sender's queue or for its dumps at the output, on the consumer's thread:
// called with true about every kWaitSlice once the wait has lasted
// kLongWait, then once with false when the wait is over.
using Waiting = std::function<void(bool waiting)>;
// A wait this long means the sender (or the output) is busy or holding
// off; from then on the consumer is told every slice.
inline constexpr std::chrono::seconds kLongWait{2};
inline constexpr std::chrono::milliseconds kWaitSlice{100};

struct DumpOutputOptions {
  int fd = STDOUT_FILENO;
  // Bytes of dumps held for the output at most; a single write larger than
  // that is held alone.
  size_t capacity = size_t{4} << 20;
  // An output that has taken nothing for this long while dumps wait for it
  // takes nothing: dumps that do not fit then are dropped.
  base::Clock::duration stall = std::chrono::seconds(1);
  std::shared_ptr<metrics::Counter> dropped{};  // dumps dropped so; may be null
};

class DumpOutput {
 public:
  explicit DumpOutput(DumpOutputOptions options = {});
  // Writes what it holds, giving up once the output has taken nothing for
  // the stall time, and joins the writer. A write the kernel holds (a
  // stopped terminal) holds the destructor until it returns: the service
  // never destroys its output, it calls Flush and ends the process.
  ~DumpOutput();
  DumpOutput(const DumpOutput&) = delete;
  DumpOutput& operator=(const DumpOutput&) = delete;

  // Queues `dumps`, `count` whole dumps, to go out in one piece, so that
  // dumps of different consumers do not interleave. While they do not fit,
  // waits for room as long as the output takes bytes (calling `waiting`
  // during a long wait); once it has taken nothing for the stall time they
  // are dropped and counted instead, until it takes bytes again. A closed or
  // failing output costs the dumps too: one log line when writing starts to
  // fail and one when it works again. False when dropped at once.
  bool Write(std::string_view dumps, size_t count, const Waiting& waiting = {}) EXCLUDES(mu_);
  bool Write(const Record& record) EXCLUDES(mu_) { return Write(DumpText(record), 1); }

  // Waits until what was queued before the call is out (written, or lost
  // to a failing output), the output has taken nothing for the stall time,
  // or `deadline`. True when it is out.
  bool Flush(base::Clock::time_point deadline) EXCLUDES(mu_);

 private:
  enum class Outcome { kQueued, kDropped, kDroppedFirst, kNoRoom };

  // A consumer's attempt: queued, dropped (the first of a streak or not),
  // or no room yet.
  Outcome TryQueue(std::string_view dumps, size_t count, base::Clock::time_point now) REQUIRES(mu_);
  bool Fits(size_t bytes) const REQUIRES(mu_) { return held_ == 0 || held_ + bytes <= options_.capacity; }
  // Dumps wait and the output has taken none of them for the stall time.
  bool Stalled(base::Clock::time_point now) const REQUIRES(mu_) {
    return held_ > 0 && now - offered_since_ >= options_.stall;
  }

  // The writer thread: takes what is queued and writes it out, until the
  // destructor stops it.
  void Run() EXCLUDES(mu_);
  // Writes `text` out, and what is queued meanwhile when the output was
  // slow.
  void WriteOut(std::string& text) EXCLUDES(mu_);
  // Moves what is queued behind the rest of `text` from `at`, when that
  // rest is short of a full piece.
  void TakeQueued(std::string& text, size_t& at) EXCLUDES(mu_);
  // Waits a slice for the output to take bytes: false when it does not.
  bool AwaitWritable() const;
  // After the output took bytes: `n` of ours (0: its reader took some of
  // what it held), or after `n` bytes were given up (failed, or left at the
  // stop).
  void Taken(size_t n) EXCLUDES(mu_);
  void GiveUp(size_t n) EXCLUDES(mu_);
  void Failed(int error, size_t n) EXCLUDES(mu_);
  void Done(size_t n) REQUIRES(mu_) {
    held_ -= n;
    done_ += n;
  }
  bool StoppedAndStalled() const EXCLUDES(mu_);

  // What the output is: one that takes every write at once (a file,
  // /dev/null), or one that tells poll() when it can take bytes and says
  // how many it still holds: a pipe (FIONREAD), a socket or a terminal
  // (TIOCOUTQ).
  enum class Kind { kTakesAll, kPipe, kQueue };
  static Kind KindOf(int fd);
  // Bytes the output holds that its reader has not taken; -1 when unknown.
  int64_t HeldByOutput() const;

  // Constant after construction.
  const DumpOutputOptions options_;
  const Kind kind_;

  mutable base::Mutex mu_;
  base::CondVar work_;     // the writer waits for dumps or the stop
  base::CondVar changed_;  // the consumers and Flush wait for room or the end of the wait
  std::string pending_ GUARDED_BY(mu_);  // queued, not yet taken by the writer
  size_t held_ GUARDED_BY(mu_) = 0;      // bytes queued and not yet out
  uint64_t queued_ GUARDED_BY(mu_) = 0;  // bytes queued since the start
  uint64_t done_ GUARDED_BY(mu_) = 0;    // of those, bytes out or given up
  // When the output last took bytes, or since when dumps wait for it if it
  // had none to take before.
  base::Clock::time_point offered_since_ GUARDED_BY(mu_);
  bool dropping_ GUARDED_BY(mu_) = false;        // in a streak of dumps dropped
  uint64_t streak_dropped_ GUARDED_BY(mu_) = 0;  // dumps dropped in it
  bool failing_ GUARDED_BY(mu_) = false;         // the last write failed
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread writer_;  // last: it runs on the members above
};

}  // namespace orvenna::consumer

#endif  // ORVENNA_CONSUMER_DUMP_OUTPUT_H_
