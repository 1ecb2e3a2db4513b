#include "consumer/dump_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "base/log.h"
#include "record/timestamp.h"

namespace orvenna::consumer {
namespace {

// An output that takes every write at once gets pieces of about this size.
constexpr size_t kPieceBytes = 64 * 1024;

// What a pipe holds it keeps in pages.
constexpr size_t kPipePage = 4096;

// Buffers the writer keeps for the consumers to fill again.
constexpr size_t kSpares = 4;

// A consumer whose pipe has no room waits this long for its reader before
// it hands the rest to the writer: a reader that keeps up takes a page in
// much less, and the hand-over costs a wake-up of the writer.
constexpr auto kHandOverAfter = std::chrono::milliseconds(10);

}  // namespace

void AppendDump(const Record& record, std::string* out) {
  for (const auto& [name, value] : record) {
    out->append(name);
    out->append(" : ");
    if (const auto* text = std::get_if<std::string_view>(&value)) {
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

DumpOutput::DumpOutput(DumpOutputOptions options)
    : options_(std::move(options)),
      kind_(KindOf(options_.fd)),
      pipe_bytes_(kind_ == Kind::kPipe ? static_cast<size_t>(std::max(fcntl(options_.fd, F_GETPIPE_SZ), 0)) : 0),
      writer_([this] { Run(); }) {}

DumpOutput::~DumpOutput() {
  {
    base::MutexLock lock(&mu_);
    stopping_ = true;
  }
  work_.SignalAll();
  writer_.join();
}

DumpOutput::Kind DumpOutput::KindOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Kind::kQueue;  // no descriptor: poll() and the write tell
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Kind::kTakesAll;
  if (S_ISCHR(st.st_mode)) return isatty(fd) == 1 ? Kind::kQueue : Kind::kTakesAll;
  return S_ISFIFO(st.st_mode) ? Kind::kPipe : Kind::kQueue;
}

bool DumpOutput::Write(std::string_view dumps, size_t count, const Waiting& waiting) {
  return Queue(dumps, nullptr, count, waiting);
}

bool DumpOutput::Write(std::string&& dumps, size_t count, const Waiting& waiting) {
  return Queue(dumps, &dumps, count, waiting);
}

bool DumpOutput::Queue(std::string_view dumps, std::string* owned, size_t count, const Waiting& waiting) {
  if (dumps.empty()) return true;
  base::Clock::time_point report_at = base::Clock::now() + kLongWait;
  bool waited = false;
  Outcome outcome = Outcome::kNoRoom;
  for (;;) {
    {
      base::MutexLock lock(&mu_);
      outcome = TryQueue(dumps, owned, count, base::Clock::now());
      const base::Clock::time_point until = std::min(offered_since_ + options_.stall, report_at);
      if (outcome == Outcome::kTurn) {
        turn_.WaitUntil(mu_, until, [&]() REQUIRES(mu_) { return writing_ != Writing::kConsumer; });
        outcome = TryQueue(dumps, owned, count, base::Clock::now());
      } else if (outcome == Outcome::kNoRoom) {
        // Until there is room, another consumer has found the output
        // stalled, or this one would.
        changed_.WaitUntil(mu_, until, [&]() REQUIRES(mu_) { return Fits(dumps.size()) || dropping_; });
        outcome = TryQueue(dumps, owned, count, base::Clock::now());
      }
    }
    if (outcome != Outcome::kNoRoom && outcome != Outcome::kTurn) break;
    if (waiting && base::Clock::now() >= report_at) {
      waiting(true);
      waited = true;
      report_at = base::Clock::now() + kWaitSlice;
    }
  }
  if (outcome == Outcome::kWriteHere) WriteHere(dumps, owned);
  // Outside the lock: the writer that wakes takes it at once.
  if (outcome == Outcome::kQueued) work_.Signal();
  if (waited) waiting(false);
  if (outcome == Outcome::kDroppedFirst) {
    base::Log("Standard output takes nothing: record dumps are dropped until it takes them again; "
              "the records still go to Elasticsearch");
  }
  return outcome == Outcome::kQueued || outcome == Outcome::kWriteHere;
}

DumpOutput::Outcome DumpOutput::TryQueue(std::string_view dumps, std::string* owned, size_t count,
                                         base::Clock::time_point now) {
  const size_t size = dumps.size();
  if (Fits(size)) {
    // Another consumer is writing at once: this one waits for its turn, as
    // it waited for that one's blocking write before, unless the output
    // takes nothing.
    if (writing_ == Writing::kConsumer && blocks_.empty() && !Stalled(now)) return Outcome::kTurn;
    // Nothing waits for the output, which may take them at once: the
    // consumer writes them itself, with no hand-over to the writer.
    const bool write_here = blocks_.empty() && writing_ == Writing::kNobody && kind_ != Kind::kQueue;
    if (write_here) {
      writing_ = Writing::kConsumer;
    } else {
      try {
        if (owned != nullptr) {
          blocks_.push_back(std::move(*owned));
          // The consumer fills one the writer is done with.
          *owned = std::string();
          if (!spares_.empty()) {
            owned->swap(spares_.back());
            spares_.pop_back();
          }
        } else {
          blocks_.emplace_back(dumps);
        }
      } catch (const std::bad_alloc&) {
        // The record goes on without its dump, as with a failing output.
        metrics::Add(options_.dropped, count);
        return Outcome::kDropped;
      }
    }
    if (held_ == 0) offered_since_ = now;
    held_ += size;
    queued_ += size;
    return write_here ? Outcome::kWriteHere : Outcome::kQueued;
  }
  if (!dropping_ && !Stalled(now)) return Outcome::kNoRoom;
  const bool first = !dropping_;
  dropping_ = true;
  streak_dropped_ += count;
  metrics::Add(options_.dropped, count);
  return first ? Outcome::kDroppedFirst : Outcome::kDropped;
}

void DumpOutput::WriteHere(std::string_view dumps, std::string* owned) {
  const base::Clock::time_point hand_over_at = base::Clock::now() + kHandOverAfter;
  size_t at = 0;
  while (at < dumps.size()) {
    int64_t held = -1;
    size_t room = RoomNow(&held);
    if (room == 0) {
      // A reader that keeps up frees a page of the pipe within moments.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(hand_over_at - base::Clock::now());
      pollfd p{options_.fd, POLLOUT, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      room = PIPE_BUF;
    }
    const Piece piece = WritePiece(dumps, at, room);
    if (piece == Piece::kFull) break;  // the writer waits for it
    if (piece == Piece::kFailed) at = dumps.size();
  }
  bool queued = false;
  {
    base::MutexLock lock(&mu_);
    writing_ = Writing::kNobody;
    if (at < dumps.size()) {
      try {
        std::string rest = owned != nullptr ? std::move(*owned) : std::string(dumps);
        rest.erase(0, at);
        blocks_.push_front(std::move(rest));
      } catch (const std::bad_alloc&) {
        Done(dumps.size() - at);  // the rest of this piece goes without its dumps
      }
    }
    queued = !blocks_.empty();
  }
  if (queued) work_.Signal();
  turn_.SignalAll();
  changed_.SignalAll();
}

bool DumpOutput::Flush(base::Clock::time_point deadline) {
  base::MutexLock lock(&mu_);
  const uint64_t target = queued_;
  for (;;) {
    if (done_ >= target) return true;
    const base::Clock::time_point now = base::Clock::now();
    if (Stalled(now) || now >= deadline) return false;
    changed_.WaitUntil(mu_, std::min(deadline, offered_since_ + options_.stall),
                       [&]() REQUIRES(mu_) { return done_ >= target; });
  }
}

void DumpOutput::Run() {
  for (;;) {
    std::string writing;
    {
      base::MutexLock lock(&mu_);
      work_.Wait(mu_,
                 [this]() REQUIRES(mu_) { return writing_ == Writing::kNobody && (!blocks_.empty() || stopping_); });
      if (blocks_.empty()) return;
      writing = std::move(blocks_.front());
      blocks_.pop_front();
      writing_ = Writing::kWriter;
    }
    WriteOut(writing);
    writing.clear();
    base::MutexLock lock(&mu_);
    writing_ = Writing::kNobody;
    // A few buffers go back to the consumers; one far larger than a piece
    // (a dump of a huge message) does not keep its memory.
    if (spares_.size() < kSpares && writing.capacity() <= 4 * kPieceBytes) spares_.push_back(std::move(writing));
  }
}

void DumpOutput::WriteOut(std::string& text) {
  // A descriptor someone else made non-blocking is waited for with poll().
  bool nonblocking = false;
  bool waited = false;
  // What the output held when it last could not take more.
  int64_t held_before = -1;
  size_t at = 0;
  while (at < text.size()) {
    int64_t held = -1;
    const size_t room = Room(nonblocking, &held);
    if (room == 0) {
      // A pipe has room again only once its reader has taken a whole page:
      // bytes taken from what it holds show a reader that is slow, not
      // gone.
      if (held >= 0 && held_before >= 0 && held < held_before) Taken(0);
      held_before = held;
      if (StoppedAndStalled()) return GiveUpAll(text.size() - at);
      waited = true;
      continue;
    }
    held_before = -1;
    // After a wait, what came meanwhile goes too, so that a slow output
    // gets full pieces.
    if (waited) TakeQueued(text, at);
    waited = false;
    const Piece piece = WritePiece(text, at, room);
    if (piece == Piece::kFull) nonblocking = true;
    if (piece == Piece::kFailed) return;
  }
}

DumpOutput::Piece DumpOutput::WritePiece(std::string_view text, size_t& at, size_t room) {
  for (;;) {
    const ssize_t n = write(options_.fd, text.data() + at, std::min({text.size() - at, room, kPieceBytes}));
    if (n > 0) {
      at += static_cast<size_t>(n);
      Taken(static_cast<size_t>(n));
      return Piece::kWritten;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Piece::kFull;
    Failed(n < 0 ? errno : EIO, text.size() - at);  // no progress: give up rather than spin
    return Piece::kFailed;
  }
}

void DumpOutput::TakeQueued(std::string& text, size_t& at) {
  if (text.size() - at >= kPieceBytes) return;
  base::MutexLock lock(&mu_);
  text.erase(0, at);
  at = 0;
  while (text.size() < kPieceBytes && !blocks_.empty()) {
    text.append(blocks_.front());
    blocks_.pop_front();
  }
}

size_t DumpOutput::RoomNow(int64_t* held) const {
  if (kind_ == Kind::kTakesAll) return SIZE_MAX;
  if (kind_ != Kind::kPipe || pipe_bytes_ < kPipePage) return 0;
  *held = HeldByOutput();
  if (*held < 0) return 0;
  // A write fills pages of its own from the rest of the last one on, and a
  // page its reader has begun stays until it is read to the end: the bytes
  // a pipe holds take at most two pages for every page of them, and one
  // more. The pages left take a write at once.
  const size_t pages = pipe_bytes_ / kPipePage;
  const size_t held_pages = (static_cast<size_t>(*held) + kPipePage - 1) / kPipePage;
  const size_t used = held_pages == 0 ? 0 : 2 * held_pages + 1;
  return used < pages ? (pages - used) * kPipePage : 0;
}

size_t DumpOutput::Room(bool nonblocking, int64_t* held) const {
  if (!nonblocking) {
    if (const size_t now = RoomNow(held); now > 0) return now;
  } else if (kind_ == Kind::kPipe) {
    *held = HeldByOutput();
  }
  pollfd p{options_.fd, POLLOUT, 0};
  const int ready = poll(&p, 1, static_cast<int>(kWaitSlice.count()));
  // An error of poll() itself is left to the write to tell. After poll()
  // says so, a pipe takes PIPE_BUF bytes without a wait, so the writer sees
  // every piece the output takes.
  return ready > 0 || (ready < 0 && errno != EINTR) ? size_t{PIPE_BUF} : 0;
}

int64_t DumpOutput::HeldByOutput() const {
  int held = 0;
  if (kind_ == Kind::kTakesAll || ioctl(options_.fd, kind_ == Kind::kPipe ? FIONREAD : TIOCOUTQ, &held) != 0) {
    return -1;
  }
  return held;
}

bool DumpOutput::StoppedAndStalled() const {
  base::MutexLock lock(&mu_);
  return stopping_ && Stalled(base::Clock::now());
}

void DumpOutput::Taken(size_t n) {
  bool streak_ended = false;
  uint64_t dropped = 0;
  bool works_again = false;
  {
    base::MutexLock lock(&mu_);
    offered_since_ = base::Clock::now();
    if (dropping_) {
      streak_ended = true;
      dropped = std::exchange(streak_dropped_, 0);
      dropping_ = false;
    }
    if (n > 0) works_again = std::exchange(failing_, false);
    if (!streak_ended && !works_again) Done(n);
  }
  if (!streak_ended && !works_again) return changed_.SignalAll();
  // Logged before the bytes count as out: whoever sees them out (a flush)
  // sees the line too.
  if (works_again) base::Log("Writing records to standard output works again");
  if (streak_ended) {
    base::Logf("Standard output takes record dumps again: %llu dropped while it took nothing",
               static_cast<unsigned long long>(dropped));
  }
  GiveUp(n);
}

void DumpOutput::GiveUp(size_t n) {
  {
    base::MutexLock lock(&mu_);
    Done(n);
  }
  changed_.SignalAll();
}

void DumpOutput::GiveUpAll(size_t n) {
  {
    base::MutexLock lock(&mu_);
    for (const std::string& block : blocks_) n += block.size();
    blocks_.clear();
    Done(n);
  }
  changed_.SignalAll();
}

void DumpOutput::Failed(int error, size_t n) {
  bool first = false;
  {
    base::MutexLock lock(&mu_);
    // A failing output answers at once: it is not one that takes nothing.
    offered_since_ = base::Clock::now();
    first = !std::exchange(failing_, true);
  }
  if (first) {
    base::Logf("Writing records to standard output failed: %s; they still go to Elasticsearch", strerror(error));
  }
  GiveUp(n);
}

}  // namespace orvenna::consumer
