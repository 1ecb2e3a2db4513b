/*
 * Turns records finished in any order into offsets that are safe to commit. Held queues each
 * offset and returns its run, Done marks it and drops the finished front of the queue, and
 * TakeStores reports the partitions whose front moved. With 5, 6 and 7 held, finishing 6 moves
 * nothing; finishing 5 then drops both and gives 7, and finishing 7 gives 8. One mutex guards it
 * all.
 */
#include "kafka/offsets.h"

#include <algorithm>
#include <utility>

namespace orvenna::kafka {

int64_t OffsetTracker::generation() const {
  base::MutexLock lock(&mu_);
  return generation_;
}

void OffsetTracker::NewGeneration() {
  base::MutexLock lock(&mu_);
  ++generation_;
  partitions_.clear();
  held_ = 0;
}

int64_t OffsetTracker::Held(int32_t partition, int64_t offset) {
  base::MutexLock lock(&mu_);
  auto [it, fresh] = partitions_.try_emplace(partition);
  Partition& p = it->second;
  if (fresh) {
    p.run = generation_;
  } else if (offset < p.next) {
    // The partition's log is not the one read so far. Its held records
    // would hold the new ones back for good (or be taken for them, offset
    // for offset), and a store below the last one would never be made.
    held_ -= p.held.size();
    p = Partition{};
    // The new number makes late Done calls for the old records fail the run check; other
    // partitions keep their own runs.
    p.run = ++generation_;
    p.restarted = true;
  }
  p.held.emplace_back(offset, false);
  p.next = offset + 1;
  ++held_;
  return p.run;
}

void OffsetTracker::Done(int32_t partition, int64_t offset, int64_t generation) {
  base::MutexLock lock(&mu_);
  DoneLocked(partition, offset, generation);
}

void OffsetTracker::DoneAll(std::span<const Position> done) {
  base::MutexLock lock(&mu_);
  for (const Position& p : done) DoneLocked(p.partition, p.offset, p.generation);
}

void OffsetTracker::DoneLocked(int32_t partition, int64_t offset, int64_t generation) {
  auto it = partitions_.find(partition);
  if (it == partitions_.end() || it->second.run != generation) return;
  Partition& p = it->second;
  // The binary search relies on ascending offsets, which Held ensures by emptying the queue when
  // they go back.
  auto at = std::lower_bound(p.held.begin(), p.held.end(), std::make_pair(offset, false),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  if (at == p.held.end() || at->first != offset || at->second) return;
  at->second = true;
  while (!p.held.empty() && p.held.front().second) {
    p.held.pop_front();
    --held_;
    p.moved = true;
  }
}

std::vector<OffsetTracker::Store> OffsetTracker::TakeStores() {
  base::MutexLock lock(&mu_);
  std::vector<Store> stores;
  for (auto& [number, p] : partitions_) {
    if (!p.moved) continue;
    p.moved = false;
    int64_t offset = p.held.empty() ? p.next : p.held.front().first;
    if (offset > p.stored) {
      p.stored = offset;
      // The exchange clears the flag, so only the first store after a restart carries it.
      stores.push_back({number, offset, std::exchange(p.restarted, false)});
    }
  }
  return stores;
}

size_t OffsetTracker::held() const {
  base::MutexLock lock(&mu_);
  return held_;
}

}  // namespace orvenna::kafka
