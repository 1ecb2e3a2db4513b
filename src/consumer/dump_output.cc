#include "consumer/dump_output.h"

#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "base/log.h"
#include "record/timestamp.h"

namespace orvenna::consumer {
namespace {

// An output that takes every write at once gets pieces of about this size.
constexpr size_t kPieceBytes = 64 * 1024;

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
    : options_(std::move(options)), kind_(KindOf(options_.fd)), writer_([this] { Run(); }) {}

DumpOutput::Kind DumpOutput::KindOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Kind::kPipe;  // no descriptor: poll() and the write tell
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Kind::kTakesAll;
  if (S_ISCHR(st.st_mode)) return isatty(fd) == 1 ? Kind::kQueue : Kind::kTakesAll;
  return S_ISSOCK(st.st_mode) ? Kind::kQueue : Kind::kPipe;
}

int64_t DumpOutput::HeldByOutput() const {
  int held = 0;
  if (kind_ == Kind::kTakesAll || ioctl(options_.fd, kind_ == Kind::kPipe ? FIONREAD : TIOCOUTQ, &held) != 0) {
    return -1;
  }
  return held;
}

DumpOutput::~DumpOutput() {
  {
    base::MutexLock lock(&mu_);
    stopping_ = true;
  }
  work_.SignalAll();
  writer_.join();
}

bool DumpOutput::Write(std::string_view dumps, size_t count, const Waiting& waiting) {
  if (dumps.empty()) return true;
  base::Clock::time_point report_at = base::Clock::now() + kLongWait;
  bool waited = false;
  Outcome outcome = Outcome::kNoRoom;
  for (;;) {
    {
      base::MutexLock lock(&mu_);
      outcome = TryQueue(dumps, count, base::Clock::now());
      if (outcome == Outcome::kNoRoom) {
        // Until there is room, another consumer has found the output
        // stalled, or this one would.
        const base::Clock::time_point until = std::min(offered_since_ + options_.stall, report_at);
        changed_.WaitUntil(mu_, until, [&]() REQUIRES(mu_) { return Fits(dumps.size()) || dropping_; });
        outcome = TryQueue(dumps, count, base::Clock::now());
      }
    }
    if (outcome != Outcome::kNoRoom) break;
    if (waiting && base::Clock::now() >= report_at) {
      waiting(true);
      waited = true;
      report_at = base::Clock::now() + kWaitSlice;
    }
  }
  if (waited) waiting(false);
  if (outcome == Outcome::kDroppedFirst) {
    base::Log("Standard output takes nothing: record dumps are dropped until it takes them again; "
              "the records still go to Elasticsearch");
  }
  return outcome == Outcome::kQueued;
}

DumpOutput::Outcome DumpOutput::TryQueue(std::string_view dumps, size_t count, base::Clock::time_point now) {
  if (Fits(dumps.size())) {
    try {
      pending_.append(dumps);
    } catch (const std::bad_alloc&) {
      // The record goes on without its dump, as with a failing output.
      if (options_.dropped) options_.dropped->Add(count);
      return Outcome::kDropped;
    }
    if (held_ == 0) offered_since_ = now;
    held_ += dumps.size();
    queued_ += dumps.size();
    work_.Signal();
    return Outcome::kQueued;
  }
  if (!dropping_ && !Stalled(now)) return Outcome::kNoRoom;
  const bool first = !dropping_;
  dropping_ = true;
  streak_dropped_ += count;
  if (options_.dropped) options_.dropped->Add(count);
  return first ? Outcome::kDroppedFirst : Outcome::kDropped;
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
  std::string writing;
  for (;;) {
    {
      base::MutexLock lock(&mu_);
      work_.Wait(mu_, [this]() REQUIRES(mu_) { return !pending_.empty() || stopping_; });
      if (pending_.empty()) return;
      pending_.swap(writing);
    }
    WriteOut(writing);
    writing.clear();
    // A dump far larger than the bound does not keep its memory.
    if (writing.capacity() > options_.capacity) writing = std::string();
  }
}

void DumpOutput::WriteOut(std::string& text) {
  const bool polled = kind_ != Kind::kTakesAll;
  // A descriptor someone else made non-blocking is waited for as a pipe.
  bool poll_first = polled;
  bool waited = false;
  // What the output held when it last could not take more.
  int64_t held_before = -1;
  size_t at = 0;
  while (at < text.size()) {
    if (poll_first && !AwaitWritable()) {
      // A pipe has room again only once its reader has taken a whole page:
      // bytes taken from what it holds show a reader that is slow, not
      // gone.
      const int64_t held = HeldByOutput();
      if (held >= 0 && held_before >= 0 && held < held_before) Taken(0);
      held_before = held;
      if (StoppedAndStalled()) return GiveUp(text.size() - at);
      waited = true;
      continue;
    }
    held_before = -1;
    // After a wait, what came meanwhile goes too, so that a slow output
    // gets full pieces.
    if (waited) TakeQueued(text, at);
    waited = false;
    // After poll(), a pipe takes PIPE_BUF bytes without a wait, so the
    // writer sees every piece the output takes.
    const size_t piece = std::min(text.size() - at, polled ? size_t{PIPE_BUF} : kPieceBytes);
    const ssize_t n = write(options_.fd, text.data() + at, piece);
    if (n > 0) {
      at += static_cast<size_t>(n);
      Taken(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      poll_first = true;
    } else {
      return Failed(n < 0 ? errno : EIO, text.size() - at);  // no progress: give up rather than spin
    }
  }
}

void DumpOutput::TakeQueued(std::string& text, size_t& at) {
  if (text.size() - at >= PIPE_BUF) return;
  base::MutexLock lock(&mu_);
  if (pending_.empty()) return;
  text.erase(0, at);
  at = 0;
  text.append(pending_);
  pending_.clear();
}

bool DumpOutput::AwaitWritable() const {
  pollfd p{options_.fd, POLLOUT, 0};
  const int n = poll(&p, 1, static_cast<int>(kWaitSlice.count()));
  // An error of poll() itself is left to the write to tell.
  return n > 0 || (n < 0 && errno != EINTR);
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
