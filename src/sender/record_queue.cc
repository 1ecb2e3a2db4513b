/*
 * Passes batches from the record paths to the senders, under one lock. With a capacity, batches go
 * through buffer_ and must fit the record limit and a byte budget shared with what the senders
 * hold; with capacity 0, a path puts up an offer and waits until TakeLocked moves its batch out.
 * Receivers wait on recv_cv_ and paths on send_cv_, and closing wakes both.
 */
#include "sender/record_queue.h"

#include <algorithm>
#include <utility>

namespace orvenna::sender {
namespace {

// Waits on `cv` until `done`, or until `deadline` unless it is the end of
// time (a wait that far would overflow the clock's arithmetic).
template <typename Pred>
bool WaitUntil(base::CondVar& cv, base::Mutex& mu, base::Clock::time_point deadline, Pred done) REQUIRES(mu) {
  if (deadline == base::Clock::time_point::max()) {
    cv.Wait(mu, done);
    return true;
  }
  return cv.WaitUntil(mu, deadline, done);
}

}  // namespace

RecordQueue::RecordQueue(size_t capacity, size_t max_bytes, std::shared_ptr<metrics::IntGauge> bytes)
    : capacity_(capacity), max_bytes_(max_bytes), bytes_gauge_(std::move(bytes)) {}

bool RecordQueue::FitsLocked(const Batch& batch) const {
  // An empty queue takes a batch of any weight while the sender holds less
  // than the budget, so that a record heavier than the budget still goes.
  if (buffer_.empty()) return held_ < static_cast<int64_t>(max_bytes_);
  // With a budget of 100 bytes, 60 waiting and 30 held, a batch of 20 makes 110 and must wait,
  // though the queue alone would have room. The empty case above skips the record limit too, so a
  // batch of more than capacity_ records can still pass.
  const int64_t bytes = static_cast<int64_t>(bytes_ + batch.body.bytes()) + held_;
  return records_ + batch.size() <= capacity_ && bytes <= static_cast<int64_t>(max_bytes_);
}

void RecordQueue::PushLocked(Batch batch) {
  records_ += batch.size();
  bytes_ += batch.body.bytes();
  buffer_.push_back(std::move(batch));
  ShowBytesLocked();
  recv_cv_.Signal();
}

// Adds only the change since the last call: with 300 shown and 120 now waiting, it adds -180.
void RecordQueue::ShowBytesLocked() {
  metrics::Add(bytes_gauge_, static_cast<int64_t>(bytes_) - shown_bytes_);
  shown_bytes_ = static_cast<int64_t>(bytes_);
}

bool RecordQueue::SendOrKeepUntil(Batch* batch, Clock::time_point deadline) {
  base::MutexLock lock(&mu_);
  if (capacity_ > 0) {
    auto room = [&]() REQUIRES(mu_) { return closed_ || FitsLocked(*batch); };
    if (!WaitUntil(send_cv_, mu_, deadline, room) || closed_) return false;
    PushLocked(std::move(*batch));
    return true;
  }
  if (closed_) return false;
  // The offer lives on this stack, so its pointer must be out of offers_ before the return:
  // TakeLocked pops it when taking, otherwise the erase below does.
  Offer offer{batch};
  offers_.push_back(&offer);
  recv_cv_.Signal();
  WaitUntil(send_cv_, mu_, deadline, [&]() REQUIRES(mu_) { return offer.taken || closed_; });
  // Asked before anything else, since a batch taken just as the deadline passed or the queue
  // closed is gone from the caller and must count as sent.
  if (offer.taken) return true;
  offers_.erase(std::find(offers_.begin(), offers_.end(), &offer));
  return false;
}

bool RecordQueue::TrySend(Batch batch) {
  base::MutexLock lock(&mu_);
  if (closed_ || capacity_ == 0 || !FitsLocked(batch)) return false;
  PushLocked(std::move(batch));
  return true;
}

size_t RecordQueue::TakeLocked(std::vector<Batch>* out, size_t max) {
  size_t taken = 0;
  for (; taken < max && !buffer_.empty(); ++taken) {
    records_ -= buffer_.front().size();
    bytes_ -= buffer_.front().body.bytes();
    out->push_back(std::move(buffer_.front()));
    buffer_.pop_front();
  }
  if (taken > 0) {
    ShowBytesLocked();
    // Room for every waiting path, not only one: each checks its batch.
    send_cv_.SignalAll();
    return taken;
  }
  // Offers are taken one per call, whatever `max` is.
  if (offers_.empty() || max == 0) return 0;
  Offer* offer = offers_.front();
  offers_.pop_front();
  out->push_back(std::move(*offer->batch));
  offer->taken = true;
  send_cv_.SignalAll();  // several paths share it; each checks its own offer
  return 1;
}

std::optional<Batch> RecordQueue::Recv() {
  base::MutexLock lock(&mu_);
  recv_cv_.Wait(mu_, [this]() REQUIRES(mu_) { return ReadyLocked(); });
  std::vector<Batch> one;
  // The wait has ended, so nothing to take means closed and drained.
  if (TakeLocked(&one, 1) == 0) return std::nullopt;
  return std::move(one.front());
}

std::optional<Batch> RecordQueue::TryRecv() {
  base::MutexLock lock(&mu_);
  std::vector<Batch> one;
  if (TakeLocked(&one, 1) == 0) return std::nullopt;
  return std::move(one.front());
}

void RecordQueue::Notify() {
  base::MutexLock lock(&mu_);
  // Signalled under the lock, so that the wake-up cannot fall between a receiver's check and its
  // sleep.
  recv_cv_.SignalAll();
}

void RecordQueue::NoteHeld(int64_t delta) {
  if (delta == 0) return;
  base::MutexLock lock(&mu_);
  held_ += delta;
  // Only a drop in held bytes can make room; each woken path checks its own batch again.
  if (delta < 0) send_cv_.SignalAll();
}

void RecordQueue::Close() {
  base::MutexLock lock(&mu_);
  if (closed_) return;
  closed_ = true;
  recv_cv_.SignalAll();
  send_cv_.SignalAll();
}

bool RecordQueue::closed() const {
  base::MutexLock lock(&mu_);
  return closed_;
}

size_t RecordQueue::size() const {
  base::MutexLock lock(&mu_);
  // Counts batches, while the capacity counts records: two batches of 50 give 2 here and 100 in
  // records().
  return buffer_.size();
}

size_t RecordQueue::records() const {
  base::MutexLock lock(&mu_);
  return records_;
}

size_t RecordQueue::bytes() const {
  base::MutexLock lock(&mu_);
  return bytes_;
}

size_t RecordQueue::WaitingPathsForTesting() const {
  base::MutexLock lock(&mu_);
  return offers_.size();
}

}  // namespace orvenna::sender
