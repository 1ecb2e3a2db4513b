// Record: one record, a map from field name to a value that is text or,
// for created_at, a timestamp. Fields are kept in ascending byte order of
// their names, which is the order of the record's document form.
// A record does not own its texts: they are views of the message it was
// made from, of its topic's name or of constant texts, and it must not
// outlive them. Its consumer makes it, writes its dump and its document and
// is done with it before it lets go of the message. One thread uses it.
//
// Design of src/record: plain values and stateless functions. Each topic's
// consumer thread formats its messages (formatters.h) into one Record it
// reuses, writes its dump and its document (document.h) and lets it go;
// records never cross threads. What does cross is a record's Origin: its
// RecordSource (the topic's reader) is kept alive by the batches that hold
// its origins (sender::Batch) and is told by the sender's thread when each
// record is done. The local zone that timestamps are parsed in is read
// once and shared, read-only, by every consumer thread (timestamp.h).
#ifndef ORVENNA_RECORD_RECORD_H_
#define ORVENNA_RECORD_RECORD_H_

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvenna::record {

// A point in time with the zone it was read in.
struct Timestamp {
  int64_t unix_seconds = kZeroUnixSeconds;  // seconds since 1970-01-01 UTC
  int32_t nanos = 0;                        // 0 to 999,999,999
  int32_t offset_seconds = 0;               // the zone's offset east of UTC
  std::string zone = "UTC";                 // the zone's abbreviation

  // 0001-01-01 00:00:00 UTC, the timestamp of a line that has none.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  bool operator==(const Timestamp&) const = default;
};

using Value = std::variant<std::string_view, Timestamp>;

class RecordSource;

// Where a record came from. Not a field: it is never part of the record's
// document or dump. Whoever holds an origin keeps its source alive (see
// sender::Batch).
struct Origin {
  RecordSource* source = nullptr;  // none: nobody waits for the record to be done
  int32_t partition = -1;
  int64_t offset = -1;
  int64_t generation = 0;
  int64_t timestamp_ms = -1;  // the message's time in Kafka; -1 when unknown
};

// Where records come from: one topic's reader. Told, from the sender's
// thread, when a record is done: taken by Elasticsearch, or refused for good
// and logged. Any thread may call it.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual const std::string& Topic() const = 0;
  // The record read at `offset` of `partition` in `generation` (the run of
  // that partition it was read in: its assignment, or a later start of its
  // offsets) is done.
  virtual void Done(int32_t partition, int64_t offset, int64_t generation) = 0;
  // The records of `origins` (all of this source) are done: as Done for
  // each, at one go where the source can.
  virtual void DoneAll(std::span<const Origin> origins) {
    for (const Origin& o : origins) Done(o.partition, o.offset, o.generation);
  }
};

class Record {
 public:
  using Field = std::pair<std::string_view, Value>;

  // Writes a field; an existing field of that name is replaced. The name
  // and the text must outlive the record.
  void Set(std::string_view name, Value value) {
    // Formatters fill a record in the order it keeps: a name past the last
    // goes at the end without a search.
    if (fields_.empty() || fields_.back().first < name) {
      fields_.emplace_back(name, std::move(value));
      return;
    }
    auto it = LowerBound(name);
    if (it != fields_.end() && it->first == name) {
      it->second = std::move(value);
    } else {
      fields_.emplace(it, name, std::move(value));
    }
  }
  void Set(std::string_view name, const char* text) { Set(name, Value(std::string_view(text))); }
  // A text the record would outlive: it keeps views only.
  void Set(std::string_view name, std::string&& text) = delete;

  const Value* Find(std::string_view name) const {
    auto it = const_cast<Record*>(this)->LowerBound(name);
    return it != fields_.end() && it->first == name ? &it->second : nullptr;
  }

  // The text of a text field; nullptr when absent or not text.
  const std::string_view* FindText(std::string_view name) const {
    const Value* v = Find(name);
    return v ? std::get_if<std::string_view>(v) : nullptr;
  }

  // Empties the record, keeping its room for the next one made in it.
  void Clear() {
    fields_.clear();
    origin = Origin{};
  }
  void Reserve(size_t n) { fields_.reserve(n); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

  // Records are equal when their fields are; where they came from does
  // not count.
  bool operator==(const Record& other) const { return fields_ == other.fields_; }

  Origin origin;

 private:
  std::vector<Field>::iterator LowerBound(std::string_view name) {
    return std::lower_bound(fields_.begin(), fields_.end(), name,
                            [](const Field& f, std::string_view n) { return f.first < n; });
  }

  std::vector<Field> fields_;  // sorted by name, names unique
};

}  // namespace orvenna::record

#endif  // ORVENNA_RECORD_RECORD_H_
