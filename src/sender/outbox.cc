#include "sender/outbox.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/strings.h"
#include "record/document.h"

namespace orvenna::sender {
namespace {

using elasticsearch::kNoNodeIndex;
using elasticsearch::SendOutcome;

// Lost posts in a row after which a body of one document is refused for
// good, once the node has taken another request since the first of them.
constexpr int kLostPostsOfOne = 3;

// The sender's metrics with a child of nobody's wherever none was given, so
// that the record path counts without asking.
SenderMetrics Counting(const SenderMetrics* given) {
  SenderMetrics m = given ? *given : SenderMetrics{};
  for (auto* counter : {&m.delivered, &m.rejected, &m.refused, &m.too_large, &m.unreadable,
                        &m.not_delivered_at_shutdown, &m.dead_letter_write_failures}) {
    if (!*counter) *counter = std::make_shared<metrics::Counter>();
  }
  for (auto* gauge :
       {&m.held_records, &m.held_bytes, &m.kept_records, &m.kept_records_limit, &m.held_bytes_limit}) {
    if (!*gauge) *gauge = std::make_shared<metrics::IntGauge>();
  }
  return m;
}

int64_t UnixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Outbox::Outbox(const SenderOptions& options, size_t queue_capacity)
    : options_(options),
      metrics_(Counting(options.metrics)),
      max_kept_(KeptRecordsBound(options, queue_capacity)),
      retry_pauses_(options.period, options.max_retry_pause) {
  // Several senders may share the gauges: each adds its part.
  metrics_.kept_records_limit->Add(static_cast<int64_t>(max_kept_));
  metrics_.held_bytes_limit->Add(static_cast<int64_t>(options.max_held_bytes));
  if (!options.dead_letter.empty()) {
    dead_letter_ = std::make_unique<DeadLetter>(options.dead_letter, options.dead_letter_max_bytes);
  }
}

// Copies the batch's items into the last body in runs, as many as fit. A
// new body starts when that one is full, under way, or its posts were lost
// (a body that may be refused for its size does not grow); an item that
// does not fit goes to the next body, and one larger than a request may be
// goes alone.
void Outbox::Add(const Batch& batch) {
  for (size_t next = 0; next < batch.size();) {
    if (bodies_.empty() || bodies_.back().lost_posts > 0 || (posting_ && bodies_.size() == 1) ||
        bodies_.back().body.bytes() >= options_.max_request_bytes) {
      NewBody();
    }
    Held& last = bodies_.back();
    size_t bytes = last.body.bytes();
    size_t end = next;
    for (; end < batch.size(); ++end) {
      const size_t item = batch.body.ItemBytes(end);
      if (bytes > 0 && bytes + item > options_.max_request_bytes) break;
      bytes += item;
    }
    if (end == next) {
      NewBody();
      continue;
    }
    bytes_ += bytes - last.body.bytes();
    records_ += end - next;
    last.Append(batch, next, end);
    next = end;
  }
  ShowHeld();
}

// A new last body, in the buffer of one sent before when there is one.
Held& Outbox::NewBody() {
  Held& held = bodies_.emplace_back();
  if (spare_.capacity() >= options_.max_request_bytes) {
    held.body.Adopt(std::exchange(spare_, std::string()));
  } else {
    held.body.Reserve(options_.max_request_bytes);
  }
  return held;
}

size_t Outbox::SendAll(const Post& post, std::optional<Clock::time_point> deadline, bool full_only) {
  size_t dropped = 0;
  bool must_wait = false;
  while (!bodies_.empty() && !(full_only && bodies_.size() == 1)) {
    Beat();
    if (deadline && Clock::now() >= *deadline) break;
    if (!SendFront(post, deadline, &dropped)) {
      must_wait = true;
      break;
    }
  }
  Recount();
  // Records kept for a retry: after a failed attempt, everything still held
  // has been tried or waits behind what was. Once the bodies went, what is
  // left has not been tried: records taken while the last request was
  // under way may fill a whole body.
  kept_ = must_wait ? records_ : 0;
  Show(metrics_.kept_records, kept_, &shown_kept_);
  return dropped;
}

bool Outbox::SendFront(const Post& post, std::optional<Clock::time_point> deadline, size_t* dropped,
                       bool may_send_ahead) {
  Held& front = bodies_.front();
  const size_t items = front.body.items();
  base::Logf("Send message to Es: %d : \n", static_cast<int>(items));
  // Records added meanwhile go behind it: `front` stays where it is.
  posting_ = true;
  BulkResult result = post(front.body.text(), items, deadline);
  posting_ = false;
  if (!result.error.empty()) base::Log("Save Es Error: " + result.error);
  NoteStreaks(result);
  // No status and no time-out: the node could not be reached (or no node
  // was live). Its return, not the pause, decides the next attempt.
  unreachable_ = result.status == 0 && !result.timed_out && result.outcome == SendOutcome::kSendAgain;
  if (result.outcome == SendOutcome::kSent) NoteTaken(result.node);
  switch (result.outcome) {
    case SendOutcome::kSent:
      return Sent(result, dropped);
    case SendOutcome::kDrop:
      // The node blames the content of the request: some documents may
      // be fine, so none is refused before it is alone.
      if (result.content_refused && items > 1) {
        SplitFront(dropped);
        return true;
      }
      // A 2xx answer that cannot be read: the node most likely took the
      // documents. Any other drop is the node refusing them.
      if (result.status < 200 || result.status > 299) {
        for (size_t k = 0; k < items; ++k) Refused({result.status, result.type, result.reason}, front, k);
        metrics_.refused->Add(items);
      } else {
        metrics_.unreadable->Add(items);
      }
      *dropped += items;
      Done(front, {});
      bodies_.pop_front();
      Succeeded();  // the node answered; what follows goes at once
      return true;
    case SendOutcome::kTooLarge:
      SplitFront(dropped);
      return true;
    case SendOutcome::kSendAgain:
      break;
  }
  if (result.lost_post) return LostPost(post, deadline, dropped, result.node, may_send_ahead);
  if (result.timed_out) front.lost_posts = 0;  // a slow node, not a refused body
  return Failed();
}

bool Outbox::LostPost(const Post& post, std::optional<Clock::time_point> deadline, size_t* dropped, size_t node,
                      bool may_send_ahead) {
  Held& front = bodies_.front();
  if (front.lost_posts++ == 0) {
    front.first_lost = Clock::now();
    front.lost_on.clear();
  }
  if (node != kNoNodeIndex) front.lost_on.push_back(node);
  if (front.body.items() > 1) {
    if (front.lost_posts < 2) return Failed();
    SplitFront(dropped);
    return true;
  }
  const bool others_pass = OthersPassOn(front);
  if (front.lost_posts >= kLostPostsOfOne && others_pass) {
    DropUnanswered(dropped);
    return true;
  }
  // The evidence that the node takes other POSTs (a HEAD that passes does
  // not tell: a proxy may pass it and refuse every POST) is another
  // body's 2xx: the one behind goes once, ahead of the stuck document,
  // which stays first. The order of the records changes by that one body.
  if (!others_pass && may_send_ahead && bodies_.size() > 1) {
    Held stuck = std::move(bodies_.front());
    bodies_.pop_front();
    SendFront(post, deadline, dropped, /*may_send_ahead=*/false);
    bodies_.push_front(std::move(stuck));
    unreachable_ = true;  // the stuck document's node is marked down
  }
  return Failed();
}

bool Outbox::OthersPassOn(const Held& held) const {
  for (size_t node : held.lost_on) {
    if (node < taken_at_.size() && taken_at_[node] > held.first_lost) return true;
  }
  return false;
}

void Outbox::NoteTaken(size_t node) {
  if (node == kNoNodeIndex) return;
  if (taken_at_.size() <= node) taken_at_.resize(node + 1);
  taken_at_[node] = Clock::now();
}

void Outbox::DropUnanswered(size_t* dropped) {
  Held front = std::move(bodies_.front());
  bodies_.pop_front();
  base::Logf("Save Es Error: a document of %zu bytes got no answer at %d attempts in a row while the node "
                 "took other requests: it is too large for Elasticsearch or a proxy before it and is dropped",
                 front.body.bytes(), front.lost_posts);
  Refused({0, "", "no answer: the connection closed at each attempt while the node took other requests"}, front,
          0);
  Done(front, {});
  ++*dropped;
  metrics_.too_large->Inc();
}

bool Outbox::Sent(const BulkResult& result, size_t* dropped) {
  Held& front = bodies_.front();
  *dropped += result.rejected.size();
  metrics_.rejected->Add(result.rejected.size());
  const size_t not_taken = result.rejected.size() + result.send_again.size();
  metrics_.delivered->Add(front.body.items() > not_taken ? front.body.items() - not_taken : 0);
  for (const elasticsearch::ItemFailure& f : result.rejected) {
    if (f.item < front.body.items()) Refused({f.status, f.type, f.reason}, front, f.item);
  }
  Done(front, result.send_again);
  if (!result.send_again.empty()) {
    front = front.Pick(result.send_again);
    return Failed();
  }
  spare_ = front.body.Release();
  bodies_.pop_front();
  Succeeded();
  return true;
}

void Outbox::Done(const Held& held, const std::vector<size_t>& kept) {
  // Told in runs of one source between the items kept: one call per run.
  size_t next_kept = 0;
  for (size_t k = 0; k < held.origins.size();) {
    if (next_kept < kept.size() && kept[next_kept] == k) {
      ++next_kept;
      ++k;
      continue;
    }
    record::RecordSource* source = held.origins[k].source;
    size_t end = k + 1;
    const size_t stop = next_kept < kept.size() ? kept[next_kept] : held.origins.size();
    while (end < stop && held.origins[end].source == source) ++end;
    if (source) source->DoneAll(std::span(held.origins).subspan(k, end - k));
    k = end;
  }
}

void Outbox::Refused(const Refusal& refusal, const Held& held, size_t k) {
  if (!dead_letter_ || dead_letter_->Add(refusal, held.body.Item(k), UnixNanosNow())) return;
  metrics_.dead_letter_write_failures->Inc();
  const record::Origin& origin = held.origins[k];
  std::string from;
  if (origin.source) {
    from = base::Format("topic %s, partition %d, offset %lld, ", origin.source->Topic().c_str(),
                        static_cast<int>(origin.partition), static_cast<long long>(origin.offset));
  }
  base::Logf("Refused document not kept in the dead-letter file: %sstatus %d, reason: %s", from.c_str(),
             refusal.status, refusal.reason.c_str());
}

void Outbox::SplitFront(size_t* dropped) {
  Held front = std::move(bodies_.front());
  bodies_.pop_front();
  const size_t items = front.body.items();
  if (items == 1) {
    base::Logf("Save Es Error: a document of %zu bytes is too large for Elasticsearch and is dropped",
               front.body.bytes());
    Refused({413, "", "the document alone is larger than the node takes"}, front, 0);
    Done(front, {});
    ++*dropped;
    metrics_.too_large->Inc();
    return;
  }
  std::vector<size_t> first(items / 2), second(items - items / 2);
  std::iota(first.begin(), first.end(), 0);
  std::iota(second.begin(), second.end(), first.size());
  bodies_.push_front(front.Pick(second));
  bodies_.push_front(front.Pick(first));
}

bool Outbox::Failed() {
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  next_attempt_ =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(retry_pauses_.Next() * jitter(rng_));
  return false;
}

void Outbox::Succeeded() {
  retry_pauses_.Reset();
  next_attempt_ = {};
}

void Outbox::NoteStreaks(const BulkResult& result) {
  if (result.access_refused && !access_refused_) {
    access_refused_ = true;
    base::Log("Elasticsearch refuses access: the records are kept and sent again until it is granted");
  } else if (!result.access_refused && result.status != 0 && access_refused_) {
    access_refused_ = false;
    base::Log("Elasticsearch grants access again: the records kept are being sent");
  }
  if (result.request_refused && !request_refused_) {
    request_refused_ = true;
    base::Logf("Elasticsearch refuses the bulk requests themselves (status %d), not their documents: the "
                   "records are kept and sent again until it takes them",
                   result.status);
  } else if (!result.request_refused && result.status != 0 && request_refused_) {
    request_refused_ = false;
    base::Log("Elasticsearch takes the bulk requests again: the records kept are being sent");
  }
  if (result.not_bulk_answer && !not_bulk_answer_) {
    not_bulk_answer_ = true;
    base::Logf("Elasticsearch answers bulk requests with status %d but not with a bulk answer: the records "
                   "are kept and sent again until it does",
                   result.status);
  } else if (!result.not_bulk_answer && result.status != 0 && not_bulk_answer_) {
    not_bulk_answer_ = false;
    base::Log("Elasticsearch gives bulk answers again: the records kept are being sent");
  }
}

void Outbox::Recount() {
  records_ = 0;
  bytes_ = 0;
  for (const Held& held : bodies_) {
    records_ += held.body.items();
    bytes_ += held.body.bytes();
  }
  ShowHeld();
}

void Outbox::ShowHeld() {
  Show(metrics_.held_records, records_, &shown_records_);
  Show(metrics_.held_bytes, bytes_, &shown_bytes_);
}

void Outbox::Show(const std::shared_ptr<metrics::IntGauge>& gauge, size_t value, int64_t* shown) {
  gauge->Add(static_cast<int64_t>(value) - *shown);
  *shown = static_cast<int64_t>(value);
}

}  // namespace orvenna::sender
