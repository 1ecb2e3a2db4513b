// Record: one record, a map from field name to a value that is text or,
// for created_at, a timestamp. Fields are kept in ascending byte order of
// their names, which is the order of the record's document form.
// A record has one owner at a time: the consumer that made it, then the
// bulk sender once the chain has handed it over. It is not shared.
#ifndef ORVENNA_RECORD_RECORD_H_
#define ORVENNA_RECORD_RECORD_H_

#include <algorithm>
#include <cstdint>
#include <memory>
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

using Value = std::variant<std::string, Timestamp>;

// Where records come from: one topic's reader. Told, from the sender's
// thread, when a record is done: taken by Elasticsearch, or refused for good
// and logged. Any thread may call it.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual const std::string& Topic() const = 0;
  // The record read at `offset` of `partition` during assignment
  // `generation` is done.
  virtual void Done(int32_t partition, int64_t offset, int64_t generation) = 0;
};

// Where a record came from. Not a field: it is never part of the record's
// document or dump.
struct Origin {
  std::shared_ptr<RecordSource> source;  // none: nobody waits for the record to be done
  int32_t partition = -1;
  int64_t offset = -1;
  int64_t generation = 0;
  int64_t timestamp_ms = -1;  // the message's time in Kafka; -1 when unknown
};

class Record {
 public:
  using Field = std::pair<std::string, Value>;

  // Writes a field; an existing field of that name is replaced.
  void Set(std::string_view name, Value value) {
    // Formatters fill a record in the order it keeps: a name past the last
    // goes at the end without a search.
    if (fields_.empty() || fields_.back().first < name) {
      fields_.emplace_back(std::string(name), std::move(value));
      return;
    }
    auto it = LowerBound(name);
    if (it != fields_.end() && it->first == name) {
      it->second = std::move(value);
    } else {
      fields_.emplace(it, std::string(name), std::move(value));
    }
  }

  const Value* Find(std::string_view name) const {
    auto it = const_cast<Record*>(this)->LowerBound(name);
    return it != fields_.end() && it->first == name ? &it->second : nullptr;
  }

  // The text of a text field; nullptr when absent or not text.
  const std::string* FindText(std::string_view name) const {
    const Value* v = Find(name);
    return v ? std::get_if<std::string>(v) : nullptr;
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
