/*
 * Writes records into batches of bulk items and works out each record's index, id and time. Add
 * picks the index name first, then writes the action line and the document straight into the
 * body's text, and stores the origin last. Items and origins run in parallel: item k and origin k
 * belong to the same record. Add does not keep the record's source alive; the caller does that
 * with Keep.
 */
#include "sender/batch.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>
#include <variant>

#include "base/json_writer.h"
#include "record/document.h"

namespace orvenna::sender {

void Batch::Keep(const std::shared_ptr<record::RecordSource>& source) {
  if (!source) return;
  for (const auto& kept : sources) {
    if (kept == source) return;
  }
  sources.push_back(source);
}

// Items and origins must be copied over the same range to stay in step. Every source of `from` is
// kept, even when the copied items use only some.
void Batch::Append(const Batch& from, size_t first, size_t last) {
  body.AppendItems(from.body, first, last);
  origins.insert(origins.end(), from.origins.begin() + static_cast<std::ptrdiff_t>(first),
                 from.origins.begin() + static_cast<std::ptrdiff_t>(last));
  for (const auto& source : from.sources) Keep(source);
}

void Batch::Clear() {
  body.Clear();
  origins.clear();
  sources.clear();
}

ItemOptions ItemOptions::For(settings::Delivery delivery, settings::OpType op_type) {
  ItemOptions options;
  options.document_ids = delivery == settings::Delivery::kAtLeastOnce;
  options.create = op_type == settings::OpType::kCreate;
  return options;
}

// index_ is copied from options_, since the parameter has been moved from by then; this relies on
// options_ being declared before index_.
BatchWriter::BatchWriter(ItemOptions options) : options_(std::move(options)), index_(options_.index) {}

namespace {

// The wall clock in seconds, read cheaply: the window is hours wide, and a
// clock tick of a few milliseconds does not matter to it.
int64_t CoarseNowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec);
}

}  // namespace

int64_t BatchWriter::IndexSeconds(const record::Record& m) const {
  const int64_t now = options_.now_seconds ? options_.now_seconds() : CoarseNowSeconds();
  return options_.index_time_window.Choose(RecordUnixSeconds(m), now);
}

void BatchWriter::Add(const record::Record& m, Batch* batch) {
  // A dated name is stored in resolved_ because the view needs a string that outlives this
  // statement. Resolving comes before BeginItem, so a failure there leaves the batch untouched.
  std::string_view index =
      index_.IsFixed() ? std::string_view(index_.Fixed()) : (resolved_ = index_.Resolve(IndexSeconds(m)));
  std::string* text = batch->body.BeginItem();
  const size_t start = text->size();
  try {
    AppendAction(index, m.origin, options_.document_ids, text, options_.create);
    if (options_.create) {
      AppendStamped(m, text);
    } else {
      record::AppendDocument(m, text);
    }
    text->push_back('\n');
    // The origin goes in last: if memory runs out here or earlier, origins has not grown and only
    // the body needs rolling back.
    batch->origins.push_back(m.origin);
  } catch (const std::bad_alloc&) {
    batch->body.DropLastItem(start);
    throw;
  }
}

void BatchWriter::AppendStamped(const record::Record& m, std::string* out) {
  // "@" sorts before every letter: the member goes first, and the rest of
  // the document keeps its order.
  out->append("{\"@timestamp\":\"");
  AppendUtcMillis(TimeOf(m), out);
  out->push_back('"');
  const size_t body = out->size();
  // The document is appended whole, and its opening brace then becomes the comma: {"a":1} turns
  // into ,"a":1} after the time.
  record::AppendDocument(m, out);
  // The document's own "{", or its "{}" when it has no member.
  if (out->compare(body, 2, "{}") == 0) {
    out->resize(body);
    out->push_back('}');
  } else {
    (*out)[body] = ',';
  }
}

void AppendAction(std::string_view index, const record::Origin& origin, bool with_id, std::string* out,
                  bool create) {
  out->append(create ? "{\"create\":{\"_index\":" : "{\"index\":{\"_index\":");
  base::AppendJsonString(index, out);
  if (with_id && origin.source) {
    // "<topic>-<partition>-<offset>" as one JSON string: the numbers and
    // the hyphens need no escape, so the topic's escape is the id's.
    out->append(",\"_id\":");
    base::AppendJsonString(origin.source->Topic(), out);
    // The closing quote goes, so that the partition and offset land inside the same string.
    out->pop_back();
    char digits[24];
    out->push_back('-');
    out->append(digits, std::to_chars(digits, digits + sizeof(digits), origin.partition).ptr);
    out->push_back('-');
    out->append(digits, std::to_chars(digits, digits + sizeof(digits), origin.offset).ptr);
    out->push_back('"');
  }
  out->append("}}\n");
}

RecordTime TimeOf(const record::Record& m) {
  if (const record::Value* v = m.Find("created_at")) {
    if (const auto* t = std::get_if<record::Timestamp>(v); t && !t->IsZero()) {
      return {t->unix_seconds, t->nanos / 1000000};
    }
  }
  int64_t ms = m.origin.timestamp_ms;
  if (ms < 0) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  return {ms / 1000, static_cast<int32_t>(ms % 1000)};
}

void AppendUtcMillis(RecordTime t, std::string* out) {
  const time_t seconds = static_cast<time_t>(t.unix_seconds);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  const int n = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                              utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, t.millis);
  // snprintf returns the length it wanted, which can exceed what it stored, so the count is capped
  // at 63.
  out->append(text, static_cast<size_t>(std::min<int>(n, sizeof(text) - 1)));
}

// Tries the same times in the same order as TimeOf, so that a record's dated index and its
// "@timestamp" start from one time; change the two together.
int64_t RecordUnixSeconds(const record::Record& m) {
  if (const record::Value* v = m.Find("created_at")) {
    if (const auto* t = std::get_if<record::Timestamp>(v); t && !t->IsZero()) return t->unix_seconds;
  }
  if (m.origin.timestamp_ms >= 0) return m.origin.timestamp_ms / 1000;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvenna::sender
