#include "sender/outbox.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace orvenna::sender {
namespace {

using elasticsearch::ItemFailure;
using elasticsearch::kNoNodeIndex;
using elasticsearch::SendOutcome;

// Lost posts in a row after which a body of one document is refused for
// good, once the node has taken another request since the first of them.
constexpr int kLostPostsOfOne = 3;

// The outbox's metrics with a child of nobody's wherever none was given, so
// that it counts without asking.
SenderMetrics Counting(const SenderMetrics* given) {
  SenderMetrics m = given ? *given : SenderMetrics{};
  for (auto* counter : {&m.delivered, &m.already_stored, &m.rejected, &m.refused, &m.too_large, &m.unreadable, &m.item_error,
                        &m.not_delivered_at_shutdown, &m.dead_letter_write_failures}) {
    if (!*counter) *counter = std::make_shared<metrics::Counter>();
  }
  for (auto* gauge : {&m.held_records, &m.held_bytes, &m.kept_records, &m.kept_records_limit,
                      &m.held_bytes_limit, &m.last_stored_steady_nanos}) {
    if (!*gauge) *gauge = std::make_shared<metrics::IntGauge>();
  }
  if (!m.last_stored_unix_seconds) m.last_stored_unix_seconds = std::make_shared<metrics::Gauge>();
  return m;
}

int64_t UnixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 500, 501, 502, 504 and up: the node failed on the document itself (an
// ingest pipeline, a script). 503 (unavailable shards), 429, 403 and 404
// say how the cluster is, not what the document is.
bool IsItemError(int status) { return status >= 500 && status != 503; }

// The streaks of whole requests the node holds for a reason that may pass:
// what starts one, its first line, its last.
struct StreakKind {
  bool (*on)(const elasticsearch::BulkResult&);
  std::string (*first_line)(const elasticsearch::BulkResult&);
  const char* last_line;
};

std::string AccessRefused(const elasticsearch::BulkResult&) {
  return "Elasticsearch refuses access: the records are kept and sent again until it is granted";
}

std::string RequestsRefused(const elasticsearch::BulkResult& result) {
  const std::string redirect = result.location.empty() ? "" : ", redirected to " + result.location;
  return base::Format("Elasticsearch refuses the bulk requests themselves (status %d%s), not their documents: the "
                      "records are kept and sent again until it takes them",
                      result.status, redirect.c_str());
}

// The node's reason for a missing pipeline: the whole request's, or the
// first document's refused for it.
std::string PipelineReason(const elasticsearch::BulkResult& result) {
  if (elasticsearch::IsMissingPipeline(result.reason)) return result.reason;
  for (const ItemFailure& f : result.send_again) {
    if (elasticsearch::IsMissingPipeline(f.reason)) return f.reason;
  }
  return "the pipeline does not exist";
}

std::string PipelineMissing(const elasticsearch::BulkResult& result) {
  return "Elasticsearch refuses the records for their ingest pipeline (" + PipelineReason(result) +
         "), not for what they hold: they are kept and sent again until it has it";
}

std::string NotBulkAnswers(const elasticsearch::BulkResult& result) {
  return base::Format("Elasticsearch answers bulk requests with status %d but not with a bulk answer: the records "
                      "are kept and sent again until it does",
                      result.status);
}

const StreakKind kStreaks[] = {
    {[](const elasticsearch::BulkResult& r) { return r.access_refused(); }, AccessRefused,
     "Elasticsearch grants access again: the records kept are being sent"},
    {[](const elasticsearch::BulkResult& r) { return r.request_refused(); }, RequestsRefused,
     "Elasticsearch takes the bulk requests again: the records kept are being sent"},
    {[](const elasticsearch::BulkResult& r) { return r.not_bulk_answer(); }, NotBulkAnswers,
     "Elasticsearch gives bulk answers again: the records kept are being sent"},
    {[](const elasticsearch::BulkResult& r) { return r.pipeline_missing; }, PipelineMissing,
     "Elasticsearch has the ingest pipeline again: the records kept are being sent"},
};

// An index action into a data stream, as Elasticsearch and OpenSearch
// refuse it.
bool IsIndexIntoDataStream(const ItemFailure& f) {
  return f.reason.find("only write ops with an op_type of create are allowed in data streams") != std::string::npos;
}

// Where a record came from, as a log line names it; empty when unknown.
std::string From(const record::Origin& origin) {
  if (!origin.source) return "";
  return base::Format("topic %s, partition %d, offset %lld, ", origin.source->Topic().c_str(),
                      static_cast<int>(origin.partition), static_cast<long long>(origin.offset));
}

}  // namespace

Outbox::Held Outbox::Held::Pick(const std::vector<size_t>& positions) const {
  Held out;
  out.body = body.Pick(positions);
  for (size_t k : positions) out.origins.push_back(origins[k]);
  out.sources = sources;
  out.answers = answers;
  out.first_answer = first_answer;
  out.pause = pause;
  return out;
}

Outbox::Outbox(const OutboxOptions& options)
    : options_(options),
      metrics_(Counting(options.metrics)),
      pauses_(options.first_pause, options.max_pause),
      streaks_(std::size(kStreaks), false) {
  // Several senders may share the gauges: each adds its part.
  metrics_.kept_records_limit->Add(static_cast<int64_t>(options.max_kept_records));
  metrics_.held_bytes_limit->Add(static_cast<int64_t>(options.max_held_bytes));
}

// Copies the batch's items into the last body in runs, as many as fit. A
// new body starts when that one is full, under way, or has failed before;
// an item that does not fit goes to the next body, and one larger than a
// request may be goes alone.
void Outbox::Add(const Batch& batch) {
  for (size_t next = 0; next < batch.size();) {
    Held* last = OpenBody();
    if (last == nullptr) last = &NewBody();
    size_t bytes = last->body.bytes();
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
    bytes_ += bytes - last->body.bytes();
    records_ += end - next;
    last->Append(batch, next, end);
    next = end;
  }
  ShowHeld();
}

Outbox::Held* Outbox::OpenBody() {
  if (bodies_.empty()) return nullptr;
  Held& last = bodies_.back();
  if (last.under_way() || last.Kept() || last.body.bytes() >= options_.max_request_bytes) return nullptr;
  return &last;
}

Outbox::Held& Outbox::NewBody() {
  Held& held = bodies_.emplace_back();
  if (spare_.capacity() >= options_.max_request_bytes) {
    held.body.Adopt(std::exchange(spare_, std::string()));
  } else {
    held.body.Reserve(options_.max_request_bytes);
  }
  return held;
}

std::optional<Outbox::Request> Outbox::NextRequest(Clock::time_point now, Which which) {
  if (Pausing(now)) return std::nullopt;
  const Held* open = which == Which::kFullOnly ? OpenBody() : nullptr;
  for (Held& held : bodies_) {
    if (held.under_way() || held.next_attempt > now || &held == open) continue;
    held.request = ++last_request_;
    ++under_way_;
    return Request{held.request, held.body.text(), held.body.items()};
  }
  return std::nullopt;
}

bool Outbox::HasFullBody(Clock::time_point now) const {
  if (Pausing(now) || bodies_.size() < 2) return false;
  // Every body but the last is full, or waits for its own pause.
  for (auto held = bodies_.begin(); std::next(held) != bodies_.end(); ++held) {
    if (!held->under_way() && held->next_attempt <= now) return true;
  }
  return false;
}

bool Outbox::WantsMoreWhilePosting() const {
  if (Full()) return false;
  size_t waiting = 0;  // fresh bodies not under way
  for (const Held& held : bodies_) waiting += !held.under_way() && !held.Kept();
  return waiting == 0 ||
         (waiting == 1 && !bodies_.back().under_way() && !bodies_.back().Kept() &&
          bodies_.back().body.bytes() < options_.max_request_bytes);
}

std::optional<Outbox::Clock::time_point> Outbox::NextAttempt() const {
  if (bodies_.empty()) return std::nullopt;
  Clock::time_point earliest = Clock::time_point::max();
  for (const Held& held : bodies_) earliest = std::min(earliest, held.next_attempt);
  return std::max(earliest, paused_until_);
}

void Outbox::Flushing() {
  flushing_ = true;
  paused_until_ = {};
  for (Held& held : bodies_) held.next_attempt = {};
}

Outbox::Bodies::iterator Outbox::UnderWay(uint64_t id) {
  return std::find_if(bodies_.begin(), bodies_.end(), [id](const Held& held) { return held.request == id; });
}

Outbox::Verdict Outbox::OnAnswer(uint64_t id, const BulkResult& result, Clock::time_point now) {
  auto held = UnderWay(id);
  if (held == bodies_.end() || id == 0) return Verdict::kDone;
  --under_way_;
  held->request = 0;
  if (!result.error.empty()) base::Log("Save Es Error: " + result.error);
  NoteStreaks(result);
  Verdict verdict = Verdict::kRetryLater;
  switch (result.outcome) {
    case SendOutcome::kSent:
      NoteTaken(result.node, now);
      verdict = Sent(held, result, now);
      break;
    case SendOutcome::kDrop:
      // The node blames the content of the request: some documents may
      // be fine, so none is refused before it is alone.
      Succeeded();
      if (held->body.items() > 1) {
        verdict = Split(held);
        break;
      }
      Refused({result.status, result.type, result.reason}, *held, 0);
      metrics_.refused->Inc();
      ++dropped_;
      Done(*held, {});
      Remove(held);
      verdict = Verdict::kDone;
      break;
    case SendOutcome::kTooLarge:
      Succeeded();
      verdict = Split(held);
      break;
    case SendOutcome::kSendAgain:
      if (result.fault == elasticsearch::Fault::kLostPost) {
        verdict = LostPost(held, result.node, now);
        break;
      }
      if (result.fault == elasticsearch::Fault::kTimedOut) held->lost_posts = 0;  // a slow node, not a refused body
      // No status and no time-out: the node could not be reached (or no
      // node was live). Its return, not the pause, decides the next attempt.
      unreachable_ = result.status == 0 && result.fault != elasticsearch::Fault::kTimedOut;
      verdict = Failed(now);
      break;
  }
  Recount();
  return verdict;
}

Outbox::Verdict Outbox::Sent(Bodies::iterator held, const BulkResult& result, Clock::time_point now) {
  Succeeded();
  const size_t items = held->body.items();
  for (const ItemFailure& f : result.rejected) {
    if (f.item < items) Refused({f.status, f.type, f.reason}, *held, f.item);
  }
  metrics_.rejected->Add(result.rejected.size());
  dropped_ += result.rejected.size();
  metrics_.already_stored->Add(result.already_stored);
  NoteDataStream(result);
  const size_t not_taken = result.rejected.size() + result.send_again.size();
  const size_t stored = items > not_taken ? items - not_taken : 0;
  metrics_.delivered->Add(stored);
  if (stored > 0) NoteStored();
  if (result.send_again.empty()) {
    Done(*held, {});
    spare_ = held->body.Release();
    Remove(held);
    return Verdict::kDone;
  }
  // This is the body's answer number `answers`; past the bound, documents
  // the node keeps failing on are given up.
  const int answers = held->answers + 1;
  if (held->answers == 0) held->first_answer = now;
  const bool past_bound =
      answers >= options_.item_error_answers && now - held->first_answer >= options_.item_error_age;
  std::vector<size_t> again;
  for (const ItemFailure& f : result.send_again) {
    if (f.item >= items) continue;
    if (past_bound && IsItemError(f.status)) {
      GaveUp(*held, f, now);
      continue;
    }
    again.push_back(f.item);
  }
  held->answers = answers;
  return Keep(held, again, now);
}

Outbox::Verdict Outbox::Keep(Bodies::iterator held, const std::vector<size_t>& kept,
                             Clock::time_point now) {
  Done(*held, kept);
  if (kept.empty()) {
    Remove(held);
    return Verdict::kDone;
  }
  Held waiting = held->Pick(kept);
  waiting.pause = NextPause(held->pause);
  waiting.next_attempt = now + Jittered(waiting.pause);
  *held = std::move(waiting);
  return Verdict::kRetryLater;
}

Outbox::Verdict Outbox::LostPost(Bodies::iterator held, size_t node, Clock::time_point now) {
  if (held->lost_posts++ == 0 && held->first_lost == Clock::time_point{}) held->first_lost = now;
  if (node != kNoNodeIndex) held->lost_on.push_back(node);
  if (held->body.items() > 1 && held->lost_posts >= 2) return Split(held);
  if (held->body.items() == 1 && held->lost_posts >= kLostPostsOfOne && OthersPassOn(*held)) {
    base::Logf("Save Es Error: a document of %zu bytes got no answer at %d attempts in a row while the node "
               "took other requests: it is too large for Elasticsearch or a proxy before it and is dropped",
               held->body.bytes(), held->lost_posts);
    Refused({0, "", "no answer: the connection closed at each attempt while the node took other requests"},
            *held, 0);
    Done(*held, {});
    ++dropped_;
    metrics_.too_large->Inc();
    Remove(held);
    return Verdict::kDone;
  }
  // The body waits alone and those behind it go meanwhile: the evidence
  // that the node takes other POSTs (a HEAD that passes does not tell: a
  // proxy may pass it and refuse every POST) is another body's 2xx.
  held->pause = NextPause(held->pause);
  held->next_attempt = now + Jittered(held->pause);
  return Verdict::kRetryLater;
}

Outbox::Verdict Outbox::Split(Bodies::iterator held) {
  Held whole = std::move(*held);
  auto at = bodies_.erase(held);
  const size_t items = whole.body.items();
  if (items == 1) {
    base::Logf("Save Es Error: a document of %zu bytes is too large for Elasticsearch and is dropped",
               whole.body.bytes());
    Refused({413, "", "the document alone is larger than the node takes"}, whole, 0);
    Done(whole, {});
    ++dropped_;
    metrics_.too_large->Inc();
    return Verdict::kDone;
  }
  std::vector<size_t> first(items / 2), second(items - items / 2);
  std::iota(first.begin(), first.end(), 0);
  std::iota(second.begin(), second.end(), first.size());
  // The halves go at once, and their pauses are their own. Those of a body
  // whose posts were lost count lost posts again from none, but keep when
  // the first was lost and where: a request the node took since then (a
  // half's) shows that it takes other POSTs.
  Held halves[] = {whole.Pick(first), whole.Pick(second)};
  for (Held& half : halves) {
    half.pause = Clock::duration::zero();
    half.first_lost = whole.first_lost;
    half.lost_on = whole.lost_on;
  }
  at = bodies_.insert(at, std::move(halves[1]));
  bodies_.insert(at, std::move(halves[0]));
  return Verdict::kSplit;
}

void Outbox::Remove(Bodies::iterator held) { bodies_.erase(held); }

bool Outbox::OthersPassOn(const Held& held) const {
  for (size_t node : held.lost_on) {
    if (node < taken_at_.size() && taken_at_[node] > held.first_lost) return true;
  }
  return false;
}

void Outbox::NoteTaken(size_t node, Clock::time_point now) {
  if (node == kNoNodeIndex) return;
  if (taken_at_.size() <= node) taken_at_.resize(node + 1);
  taken_at_[node] = now;
}

void Outbox::NoteStored() {
  metrics_.last_stored_unix_seconds->Set(static_cast<double>(UnixNanosNow()) / 1e9);
  metrics_.last_stored_steady_nanos->Set(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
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
  if (!options_.dead_letter || options_.dead_letter->Add(refusal, held.body.Item(k))) return;
  metrics_.dead_letter_write_failures->Inc();
  base::Logf("Refused document not kept in the dead-letter file: %sstatus %d, reason: %s",
             From(held.origins[k]).c_str(), refusal.status, refusal.reason.c_str());
}

void Outbox::GaveUp(const Held& held, const ItemFailure& failure, Clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - held.first_answer).count();
  base::Logf("Save Es Error: a document the node failed on at %d attempts in %lld s is refused for good: %sstatus "
             "%d, reason: %s",
             held.answers + 1, static_cast<long long>(seconds), From(held.origins[failure.item]).c_str(),
             failure.status, failure.reason.c_str());
  Refused({failure.status, failure.type, failure.reason}, held, failure.item);
  metrics_.item_error->Inc();
  ++dropped_;
}

Outbox::Clock::duration Outbox::Jittered(Clock::duration pause) {
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  return std::chrono::duration_cast<Clock::duration>(pause * jitter(rng_));
}

Outbox::Clock::duration Outbox::NextPause(Clock::duration last) const {
  if (flushing_ || last == Clock::duration::zero()) return options_.first_pause;
  return last > options_.max_pause / 2 ? options_.max_pause : last * 2;
}

Outbox::Verdict Outbox::Failed(Clock::time_point now) {
  failing_ = true;
  const Clock::duration pause = flushing_ ? options_.first_pause : pauses_.Next();
  paused_until_ = now + Jittered(pause);
  return Verdict::kRetryLater;
}

void Outbox::Succeeded() {
  pauses_.Reset();
  paused_until_ = {};
  failing_ = false;
  unreachable_ = false;
}

void Outbox::NoteDataStream(const BulkResult& result) {
  if (data_stream_noted_) return;
  for (const ItemFailure& f : result.rejected) {
    if (!IsIndexIntoDataStream(f)) continue;
    data_stream_noted_ = true;
    base::Log("Elasticsearch refuses the records: their index is a data stream, which takes only create "
              "actions; set [es] op_type = create");
    return;
  }
}

void Outbox::NoteStreaks(const BulkResult& result) {
  for (size_t k = 0; k < std::size(kStreaks); ++k) {
    const bool on = kStreaks[k].on(result);
    if (on && !streaks_[k]) {
      streaks_[k] = true;
      base::Log(kStreaks[k].first_line(result));
    } else if (!on && result.status != 0 && streaks_[k]) {
      streaks_[k] = false;
      base::Log(kStreaks[k].last_line);
    }
  }
}

void Outbox::Recount() {
  records_ = 0;
  bytes_ = 0;
  kept_records_ = 0;
  for (const Held& held : bodies_) {
    records_ += held.body.items();
    bytes_ += held.body.bytes();
    if (held.Kept()) kept_records_ += held.body.items();
  }
  ShowHeld();
}

void Outbox::ShowHeld() {
  Show(metrics_.held_records, records_, &shown_records_);
  Show(metrics_.held_bytes, bytes_, &shown_bytes_);
  Show(metrics_.kept_records, kept(), &shown_kept_);
}

void Outbox::Show(const std::shared_ptr<metrics::IntGauge>& gauge, size_t value, int64_t* shown) {
  gauge->Add(static_cast<int64_t>(value) - *shown);
  *shown = static_cast<int64_t>(value);
}

}  // namespace orvenna::sender
