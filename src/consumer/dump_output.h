// DumpOutput: standard output as the destination of every consumer's record
// dumps, which an output that takes nothing must cost, never delivery. A
// consumer whose dumps the output takes at once writes them itself, as it
// always did; otherwise it queues them whole, within a bounded buffer, for
// the output's writer thread, which writes them out in order. Consumers owns
// one; any thread may write to it; its constructor starts the writer thread
// and its destructor joins it.
#ifndef ORVENNA_CONSUMER_DUMP_OUTPUT_H_
#define ORVENNA_CONSUMER_DUMP_OUTPUT_H_

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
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
// called with true every slice once the wait has lasted kLongWait (at the
// output every kWaitSlice; on the queue every second, while the wait itself
// ends as soon as there is room), then once with false when it is over.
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
  // Dumps dropped so, or because memory ran out to hold them; may be null.
  std::shared_ptr<metrics::Counter> dropped{};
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

  // Writes `dumps`, `count` whole dumps, as one piece, so that dumps of
  // different consumers do not interleave: at once when nothing waits for
  // the output and it takes them (a file or /dev/null always does, as a
  // blocking write; a pipe when it has room for them), else queued for the
  // writer. While they do not fit, waits for room as long as the output
  // takes bytes (calling `waiting` during a long wait); once it has taken
  // nothing for the stall time they are dropped and counted instead, until
  // it takes bytes again. A closed or failing output costs the dumps too:
  // one log line when writing starts to fail and one when it works again.
  // False when dropped at once.
  bool Write(std::string_view dumps, size_t count, const Waiting& waiting = {}) EXCLUDES(mu_);
  // The same, queueing the buffer itself instead of a copy; `dumps` is left
  // empty, or with what was written from it.
  bool Write(std::string&& dumps, size_t count, const Waiting& waiting = {}) EXCLUDES(mu_);
  bool Write(const Record& record) EXCLUDES(mu_) { return Write(DumpText(record), 1); }

  // Waits until what was written or queued before the call is out (taken,
  // or lost to a failing output), the output has taken nothing for the
  // stall time, or `deadline`. True when it is out.
  bool Flush(base::Clock::time_point deadline) EXCLUDES(mu_);

 private:
  // What the output is: one that takes every write at once (a file,
  // /dev/null), a pipe, which says what it holds (FIONREAD) and so what it
  // takes at once, or one that only tells poll() when it takes bytes and
  // says what it still holds (TIOCOUTQ: a socket, a terminal).
  enum class Kind { kTakesAll, kPipe, kQueue };
  enum class Outcome { kWriteHere, kTurn, kQueued, kDropped, kDroppedFirst, kNoRoom };
  enum class Writing { kNobody, kConsumer, kWriter };

  // Write's steps: the wait, and each attempt, which claims the output for
  // the consumer to write itself, finds another consumer writing, queues
  // the dumps (taking `owned`, their buffer, when there is one), drops them
  // (the first of a streak or not), or finds no room yet.
  bool Queue(std::string_view dumps, std::string* owned, size_t count, const Waiting& waiting) EXCLUDES(mu_);
  Outcome TryQueue(std::string_view dumps, std::string* owned, size_t count, base::Clock::time_point now)
      REQUIRES(mu_);
  // The consumer's own write, with the output claimed: what the output
  // does not take at once goes to the writer, ahead of what came meanwhile.
  void WriteHere(std::string_view dumps, std::string* owned) EXCLUDES(mu_);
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
  // One write of `text` from `at` on, at most `room` bytes and a piece,
  // made again when a signal cut it short: written (`at` moved on, the
  // bytes counted as taken), the output full (it would block), or failed
  // (the rest given up and counted).
  enum class Piece { kWritten, kFull, kFailed };
  Piece WritePiece(std::string_view text, size_t& at, size_t room) EXCLUDES(mu_);

  // Bytes the output takes now without a wait (SIZE_MAX: all); 0 when it
  // cannot tell or has no room. `held`: what a pipe holds, -1 unknown.
  size_t RoomNow(int64_t* held) const;
  // The writer's room: RoomNow, else PIPE_BUF once poll() says the output
  // takes bytes within a slice; 0 when it does not.
  size_t Room(bool nonblocking, int64_t* held) const;
  // Bytes the output holds that its reader has not taken; -1 when unknown.
  int64_t HeldByOutput() const;

  // After the output took bytes: `n` of ours (0: its reader took some of
  // what it held), or after `n` bytes were given up (failed, or left at the
  // stop).
  void Taken(size_t n) EXCLUDES(mu_);
  void GiveUp(size_t n) EXCLUDES(mu_);
  // At the stop, with an output that takes nothing: `n` and all queued.
  void GiveUpAll(size_t n) EXCLUDES(mu_);
  void Failed(int error, size_t n) EXCLUDES(mu_);
  void Done(size_t n) REQUIRES(mu_) {
    held_ -= n;
    done_ += n;
  }
  bool StoppedAndStalled() const EXCLUDES(mu_);

  static Kind KindOf(int fd);

  // Constant after construction.
  const DumpOutputOptions options_;
  const Kind kind_;
  const size_t pipe_bytes_;  // a pipe's size; 0 when not a pipe or unknown

  mutable base::Mutex mu_;
  base::CondVar work_;     // the writer waits for dumps or the stop
  base::CondVar changed_;  // the consumers and Flush wait for room or the end of the wait
  base::CondVar turn_;     // consumers wait for another's write to end
  // Queued, not yet taken by the writer: each consumer's write as it came.
  std::deque<std::string> blocks_ GUARDED_BY(mu_);
  std::vector<std::string> spares_ GUARDED_BY(mu_);  // buffers the writer is done with
  // Who writes to the output now, a consumer or the writer: one at a time,
  // in the order the dumps came.
  Writing writing_ GUARDED_BY(mu_) = Writing::kNobody;
  size_t held_ GUARDED_BY(mu_) = 0;      // bytes written or queued and not yet out
  uint64_t queued_ GUARDED_BY(mu_) = 0;  // bytes written or queued since the start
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
