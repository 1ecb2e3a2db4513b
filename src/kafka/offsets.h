// OffsetTracker: which records of a topic's reader are still held downstream,
// per partition, so that the offset a group commits never passes a record
// Elasticsearch has not taken. The reading thread notes each message it hands
// on and takes the offsets to store; the sender's thread notes each record
// that is done. Any thread may call it.
//
// Records are tracked per run: an assignment starts one for its partitions,
// and so does a partition whose offsets go back within the assignment (a
// topic deleted and made again, a leader elected without the latest
// records). A record done after its run is over stores nothing.
#ifndef ORVENNA_KAFKA_OFFSETS_H_
#define ORVENNA_KAFKA_OFFSETS_H_

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace orvenna::kafka {

class OffsetTracker {
 public:
  struct Store {
    int32_t partition;
    int64_t offset;  // the next offset to read: everything before it is done
    // The first store of a run that went back: it may be below an offset
    // the group committed already.
    bool restarted = false;
  };

  // The newest run; a partition first read after this call gets it.
  int64_t generation() const;
  // A new assignment: what was held belongs to the old one.
  void NewGeneration();

  // The message at `offset` of `partition` was handed on; returns the run it
  // was read in, which its record carries. An offset at or below one read
  // before in this run starts a new run of the partition: what was held of
  // it is forgotten, and the stores start again from the new offsets.
  int64_t Held(int32_t partition, int64_t offset);
  // The record of that message is done (taken, or refused for good).
  void Done(int32_t partition, int64_t offset, int64_t generation);
  // As Done for each of `done`, under one lock.
  struct Position {
    int32_t partition;
    int64_t offset;
    int64_t generation;
  };
  void DoneAll(std::span<const Position> done);

  // For each partition whose first held record moved since the last call:
  // the offset to store, the first offset still held or, when none is, the
  // last offset read + 1.
  std::vector<Store> TakeStores();

  // Records handed on and not done yet.
  size_t held() const;

 private:
  struct Partition {
    std::deque<std::pair<int64_t, bool>> held;  // offset, done; ascending
    int64_t next = -1;                          // last offset read + 1
    int64_t stored = -1;
    int64_t run = 0;  // the run its held records were read in
    bool moved = false;
    bool restarted = false;  // went back; nothing stored since
  };

  void DoneLocked(int32_t partition, int64_t offset, int64_t generation) REQUIRES(mu_);

  mutable base::Mutex mu_;
  int64_t generation_ GUARDED_BY(mu_) = 0;  // the newest run
  std::map<int32_t, Partition> partitions_ GUARDED_BY(mu_);
  size_t held_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvenna::kafka

#endif  // ORVENNA_KAFKA_OFFSETS_H_
