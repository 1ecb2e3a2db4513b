// RecordQueue: the queue from every topic's record path to the bulk senders,
// its only readers. Records go in batches (batch.h). With capacity N, up to N
// records wait; with 0, every hand-over waits for a sender to take the batch.
// Bytes are bounded too: what waits here and what the senders hold together
// stay within a budget (64 MiB by default), so that memory under an outage
// is bounded whatever the messages' sizes. Beside it, the batches the senders
// have emptied wait for a path to write into them again, so that their room
// is not made anew for every batch. The service makes it once, before the
// senders and the consumers start, and owns it for the life of the process;
// the shutdown closes it once the consumers have stopped handing records on.
// Any thread may use it.
#ifndef ORVENNA_SENDER_RECORD_QUEUE_H_
#define ORVENNA_SENDER_RECORD_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metrics/metrics.h"
#include "sender/batch.h"

namespace orvenna::sender {

class RecordQueue {
 public:
  using Clock = base::Clock;

  // `capacity` records; `max_bytes` of bodies here and held by the senders
  // together (see NoteHeld). `bytes`, when given, shows the bytes waiting.
  explicit RecordQueue(size_t capacity, size_t max_bytes = kDefaultMaxBytes,
                       std::shared_ptr<metrics::IntGauge> bytes = nullptr);
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  size_t capacity() const { return capacity_; }
  size_t max_bytes() const { return max_bytes_; }

  // Waits until `*batch` fits (capacity N) or a sender takes it (capacity
  // 0), or `deadline`. True once taken (`*batch` moved from); false, with
  // the batch left to the caller, at the deadline or once closed. A batch
  // of any weight fits into an empty queue while the senders hold less than
  // the budget.
  bool SendOrKeepUntil(Batch* batch, Clock::time_point deadline) EXCLUDES(mu_);
  bool SendUntil(Batch batch, Clock::time_point deadline) { return SendOrKeepUntil(&batch, deadline); }
  bool Send(Batch batch) { return SendOrKeepUntil(&batch, Clock::time_point::max()); }
  // Buffers the batch if it fits now; never a hand-over.
  bool TrySend(Batch batch) EXCLUDES(mu_);

  // Appends up to `max` batches to `out`, waiting until `deadline` for the
  // first, or until `wake` says so (asked with the queue's lock held: at
  // the start and whenever Notify wakes the wait). The number taken: 0 at
  // the deadline, when woken, or once the queue is closed and drained.
  template <typename Wake>
  size_t RecvSomeUntil(std::vector<Batch>* out, size_t max, Clock::time_point deadline, Wake wake)
      EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    recv_cv_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return ReadyLocked() || wake(); });
    return TakeLocked(out, max);
  }
  size_t RecvSomeUntil(std::vector<Batch>* out, size_t max, Clock::time_point deadline) {
    return RecvSomeUntil(out, max, deadline, [] { return false; });
  }
  // As RecvSomeUntil, for a sender: the bytes taken count as held by it
  // from then on, under the same lock, so that no path fills their room
  // before the sender says it holds them (NoteHeld counts what changes
  // after).
  template <typename Wake>
  size_t RecvHeldUntil(std::vector<Batch>* out, size_t max, Clock::time_point deadline, Wake wake)
      EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    recv_cv_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return ReadyLocked() || wake(); });
    const size_t first = out->size();
    const size_t taken = TakeLocked(out, max);
    for (size_t k = first; k < out->size(); ++k) held_ += static_cast<int64_t>((*out)[k].body.bytes());
    return taken;
  }
  // Waits for a batch; nullopt once closed and drained.
  std::optional<Batch> Recv() EXCLUDES(mu_);
  // A batch only if one waits or is offered at this moment; never waits.
  std::optional<Batch> TryRecv() EXCLUDES(mu_);
  // Wakes the receivers waiting in RecvSomeUntil to ask their `wake`
  // again: whatever a `wake` reads was changed before the call.
  void Notify() EXCLUDES(mu_);

  // A sender's held bytes changed by `delta`: they count against the
  // budget with what waits here, and room they free wakes the paths.
  void NoteHeld(int64_t delta) EXCLUDES(mu_);

  // Waiting and later senders fail; receivers get what waits, then nothing.
  void Close() EXCLUDES(mu_);
  bool closed() const EXCLUDES(mu_);
  // Waits until the queue is closed or `deadline`, or until `wake` says so
  // (asked as RecvSomeUntil asks it); true when closed.
  template <typename Wake>
  bool WaitClosedUntil(Clock::time_point deadline, Wake wake) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return recv_cv_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return closed_ || wake(); }) && closed_;
  }
  bool WaitClosedUntil(Clock::time_point deadline) {
    return WaitClosedUntil(deadline, [] { return false; });
  }

  // Batches, records and body bytes waiting (none for a hand-over queue).
  size_t size() const EXCLUDES(mu_);
  size_t records() const EXCLUDES(mu_);
  size_t bytes() const EXCLUDES(mu_);
  // Paths offering a batch on a hand-over queue at this moment (tests
  // watch it to know that an offer is up).
  size_t waiting_senders() const EXCLUDES(mu_);

  // A batch to write into: an emptied one with its room, or a new one.
  Batch Spare() EXCLUDES(spares_mu_) {
    base::MutexLock lock(&spares_mu_);
    if (spares_.empty()) return Batch();
    Batch spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
  }
  // A sender is done with `batch`: it waits, emptied, for Spare, unless
  // enough wait already or its room is past what a batch usually needs.
  void GiveBack(Batch batch) EXCLUDES(spares_mu_) {
    if (batch.body.text().capacity() > kLargestSpareBytes) return;
    batch.Clear();
    base::MutexLock lock(&spares_mu_);
    if (spares_.size() < kSpares) spares_.push_back(std::move(batch));
  }

 private:
  // A path waiting for a receiver on a hand-over queue; lives on its stack.
  struct Offer {
    Batch* batch;
    bool taken = false;
  };

  bool ReadyLocked() const REQUIRES(mu_) { return closed_ || !buffer_.empty() || !offers_.empty(); }
  bool FitsLocked(const Batch& batch) const REQUIRES(mu_);
  void PushLocked(Batch batch) REQUIRES(mu_);
  size_t TakeLocked(std::vector<Batch>* out, size_t max) REQUIRES(mu_);
  void ShowBytesLocked() REQUIRES(mu_);

  static constexpr size_t kSpares = 8;
  static constexpr size_t kLargestSpareBytes = size_t{4} << 20;

  const size_t capacity_;
  const size_t max_bytes_;
  const std::shared_ptr<metrics::IntGauge> bytes_gauge_;  // may be null
  mutable base::Mutex mu_;
  base::CondVar recv_cv_;          // a batch may be ready, or Notify
  base::CondVar send_cv_;          // room, a taken offer, or close
  std::deque<Batch> buffer_ GUARDED_BY(mu_);
  std::deque<Offer*> offers_ GUARDED_BY(mu_);  // hand-over only
  size_t records_ GUARDED_BY(mu_) = 0;  // in buffer_
  size_t bytes_ GUARDED_BY(mu_) = 0;    // in buffer_
  int64_t held_ GUARDED_BY(mu_) = 0;    // by the senders
  int64_t shown_bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  // Apart from mu_: the consumers take spares while the sender waits on
  // the queue.
  base::Mutex spares_mu_;
  std::vector<Batch> spares_ GUARDED_BY(spares_mu_);
};

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_RECORD_QUEUE_H_
