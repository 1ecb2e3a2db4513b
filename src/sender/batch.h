// Batch: records written as bulk items, as the sender takes them: for each
// record its action line and document line (BulkBody), where it came from,
// and the sources those origins point at, which the batch keeps alive.
// BatchWriter writes records into a batch. A topic's consumer writes a batch
// and hands it to the sender's queue, which owns it from then on; one thread
// uses a batch or a writer at a time.
#ifndef ORVENNA_SENDER_BATCH_H_
#define ORVENNA_SENDER_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "elasticsearch/index_name.h"
#include "record/record.h"
#include "sender/bulk_body.h"
#include "settings/settings.h"

namespace orvenna::sender {

struct Batch {
  BulkBody body;
  std::vector<record::Origin> origins;  // one per item
  // Every source an origin points at, each once.
  std::vector<std::shared_ptr<record::RecordSource>> sources;

  size_t size() const { return origins.size(); }
  bool empty() const { return origins.empty(); }
  // Keeps `source` alive with the batch.
  void Keep(const std::shared_ptr<record::RecordSource>& source);
  // Appends items [first, last) of `from`, with their origins and sources.
  void Append(const Batch& from, size_t first, size_t last);
  // Empties the batch, keeping its room for the next.
  void Clear();
};

// What each record's action line says besides the document.
struct ItemOptions {
  // At least once every document has its id (a record read again stores
  // no second copy); with create, creates with "@timestamp".
  static ItemOptions For(settings::Delivery delivery, settings::OpType op_type);

  // The index of every record; a dated name is resolved per record from its
  // time in UTC.
  elasticsearch::IndexName index = elasticsearch::IndexName::Parse("logs").value();
  // Each document gets the id "<topic>-<partition>-<offset>" of where its
  // record came from, so that a record sent twice is stored once.
  bool document_ids = false;
  // Each action is a "create" instead of an "index", and each document
  // carries "@timestamp" (RecordTime), so that the index may be a data
  // stream.
  bool create = false;
  // A record whose own time lies outside this window around the time it is
  // written goes into the dated index of the time it is written instead.
  elasticsearch::IndexTimeWindow index_time_window = {};
  // The time now in Unix seconds; null: the system's clock. Tests set it.
  int64_t (*now_seconds)() = nullptr;
};

class BatchWriter {
 public:
  explicit BatchWriter(ItemOptions options = {});

  // Appends the record's action line and document line to `batch`, and its
  // origin (whose source the caller keeps in the batch). When memory runs
  // out, the batch is left as it was and std::bad_alloc goes on.
  void Add(const record::Record& m, Batch* batch);

 private:
  // The document of `m` with "@timestamp" as its first member.
  void AppendStamped(const record::Record& m, std::string* out);
  // The time a dated name is resolved from (RecordUnixSeconds, held to the
  // window around now).
  int64_t IndexSeconds(const record::Record& m) const;

  const ItemOptions options_;
  elasticsearch::IndexName index_;  // resolves dated names; this writer's own
  std::string resolved_;            // the last dated name
};

// The action line of a record bound for `index`, with the document id of its
// origin when `with_id` and the record has a source:
// {"index":{"_index":"logs"}} or {"index":{"_index":"logs","_id":"nginx-0-42"}};
// with `create`, {"create":{...}}.
void AppendAction(std::string_view index, const record::Origin& origin, bool with_id, std::string* out,
                  bool create = false);

// A record's time for "@timestamp": the line's own time for a service
// record that has one (not zero), else the message's time in Kafka, else
// now; seconds since the epoch and the milliseconds past them.
struct RecordTime {
  int64_t unix_seconds = 0;
  int32_t millis = 0;
};
RecordTime TimeOf(const record::Record& m);

// `t` in RFC 3339 in UTC with milliseconds: 2021-03-15T10:20:30.250Z.
void AppendUtcMillis(RecordTime t, std::string* out);

// A record's time for its dated index: the line's own time for a service
// record that has one, else the message's time in Kafka, else now. The
// writer takes the time now instead when it lies outside the window.
int64_t RecordUnixSeconds(const record::Record& m);

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_BATCH_H_
