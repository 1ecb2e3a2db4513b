// Watcher: follows every change under one key prefix with etcd's Watch stream,
// from a given revision on, over a Client's connection. The watcher owns one
// thread, which alone calls the callback; Stop or the destructor ends and
// joins it. The owner constructs and stops it from one thread, never from the
// callback.
#ifndef ORVENNA_ETCD_WATCH_H_
#define ORVENNA_ETCD_WATCH_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "etcd/client.h"

namespace orvenna::etcd {

// One change of one key: its value after a put (empty after a delete), and
// the store revision of the change.
struct WatchEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  std::string key;
  std::string value;
  int64_t mod_revision = 0;
};

struct WatchUpdate {
  enum class Kind {
    // `events`: the changes of one or more whole revisions, oldest first.
    kEvents,
    // The stream broke (`error` says why); the watcher keeps trying to
    // re-establish it. Reported once per outage.
    kLost,
    // The stream is re-established after kLost; the changes made meanwhile
    // follow as kEvents.
    kBack,
    // The changes from the watcher's next revision on are no longer kept
    // (compacted away before they were delivered); etcd keeps those from
    // `compact_revision` on. The caller has to read the prefix again.
    kCompacted,
  };
  Kind kind = Kind::kEvents;
  std::vector<WatchEvent> events;
  std::string error;
  int64_t compact_revision = 0;
};

// The answer to kCompacted when the prefix could not be read.
inline constexpr int64_t kReadAgainLater = 0;

// Called on the watcher's thread, one update at a time, in the order of the
// store. Its answer counts only for kCompacted: the revision to go on from,
// which is the revision of a fresh Range of the prefix plus one once the
// caller has reconciled its state with that read (`compact_revision` itself
// goes on without a read, and skips the changes compacted away). An answer
// below `compact_revision`, kReadAgainLater included, makes the watcher try
// its old revision again after a pause, which reports kCompacted again. The
// answer to any other kind is ignored.
using WatchCallback = std::function<int64_t(const WatchUpdate&)>;

struct WatchOptions {
  // Pauses before each new attempt at a broken stream: from `min_pause`,
  // doubling up to `max_pause`, each drawn between half and all of its bound
  // so that watchers do not retry in step; back to `min_pause` once a stream
  // is established.
  std::chrono::milliseconds min_pause{100};
  std::chrono::milliseconds max_pause{5000};
};

class Watcher {
 public:
  // Starts watching every key under `prefix` (from `prefix` up to
  // PrefixRangeEnd(prefix)) from `start_revision` on, inclusive: the revision
  // of a Range of the prefix plus one, so that no change after that read is
  // missed (0 watches from the moment etcd first takes the watch). Returns at
  // once; an unreachable etcd is reported as kLost, never as an end, and so
  // is a connection that died without a word when `client` pings it
  // (ClientOptions::keepalive), within the pings' time and time-out. The
  // watcher shares `client`'s connection and its login (ClientOptions::login:
  // one token for both, and a renewal by either serves both) and does not
  // need `client` to outlive it. With a login, a watch that etcd cancels for
  // its token is opened once more at once with a new token, and after a
  // second refusal the stream counts as broken. `callback` must be set.
  Watcher(Client& client, std::string prefix, int64_t start_revision, WatchCallback callback,
          WatchOptions options = {});
  // Stops the watcher.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends the stream and the pauses at once and joins the thread; the
  // callback is not called after Stop returns. Safe to call more than once.
  void Stop();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace orvenna::etcd

#endif  // ORVENNA_ETCD_WATCH_H_
