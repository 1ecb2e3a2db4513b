// DeadLetter: the file that keeps every document Elasticsearch refused for
// good, one JSON line each, so that an operator can mend and replay them.
// Bounded: past its size it is moved to "<path>.1" (one older file kept) and
// begun again. A file that cannot be written costs the line, never the
// delivery: one log line when writing starts to fail and one when it works
// again, and the caller logs what the line would have kept. The service
// owns one and lends it to the sender, whose thread adds to it; any thread
// may add, one line at a time, so that the file has one size and one
// rotation. Check may be called from any thread.
#ifndef ORVENNA_SENDER_DEAD_LETTER_H_
#define ORVENNA_SENDER_DEAD_LETTER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace orvenna::sender {

// Why a document was refused.
struct Refusal {
  int status = 0;
  std::string type;
  std::string reason;
};

class DeadLetter {
 public:
  DeadLetter(std::string path, size_t max_bytes);
  DeadLetter(const DeadLetter&) = delete;
  DeadLetter& operator=(const DeadLetter&) = delete;

  // Whether `path` can be a dead-letter file, failing with why not: its
  // folder must exist and be writable (the file is moved aside there) and
  // the file must open for appending (it is created when missing). Run at
  // start-up, so that refused documents never meet an unusable path.
  static base::Status Check(const std::string& path);

  // Appends the document of `item` (its action line and document line) as
  // {"time":...,"status":...,"type":...,"reason":...,"index":...,"id":...,
  // "document":{...}}, "id" only when the action named one, "time" when the
  // line is written, so that the lines' times follow their order. False
  // when the line could not be written.
  bool Add(const Refusal& refusal, std::string_view item) EXCLUDES(mu_);

 private:
  bool OpenLocked() REQUIRES(mu_);
  void RotateLocked() REQUIRES(mu_);
  void NoteFailureLocked(int error) REQUIRES(mu_);

  const std::string path_;
  const size_t max_bytes_;
  base::Mutex mu_;
  base::UniqueFd fd_ GUARDED_BY(mu_);
  size_t size_ GUARDED_BY(mu_) = 0;       // bytes in the file, as far as we wrote them
  bool failing_ GUARDED_BY(mu_) = false;  // writing failed last time
};

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_DEAD_LETTER_H_
