// TopicWatch: keeps the topic set following the agents' keys under "/vendrik/"
// while the service runs (setting `[etcd] watch`), logging the agents that
// changed. It owns two threads, the watcher's and its own, which alone reads
// etcd and calls the service back; the service starts and stops it.
//
// Design of src/agents: at start-up the main thread reads the agents' keys
// once through its etcd client (topics.h: ReadTopics) and gets the topic set
// and the revision it reflects. With [etcd] watch, a TopicWatch then owns a
// Watcher on that client's connection (its thread only marks that something
// changed) and its own thread, which waits for a burst of changes to end,
// reads the keys again through a client of its own, reduces them
// (ReduceAgents) and calls the service back with what was added and
// removed; the service starts and stops consumers on that thread. Stop,
// from the main thread at shutdown, ends the waits and joins both threads.
#ifndef ORVENNA_AGENTS_TOPIC_WATCH_H_
#define ORVENNA_AGENTS_TOPIC_WATCH_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/topics.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "etcd/client.h"
#include "etcd/watch.h"

namespace orvenna::agents {

// A new topic set and how it differs from the one before.
struct TopicChange {
  Topics topics;   // the set from now on
  Topics added;    // in `topics`, not in the set before
  Topics removed;  // in the set before, no longer in `topics`
};

// Called on the watch's own thread (it must be set), one change at a time,
// only when the set changed. It may take its time (starting and stopping
// consumers): changes made meanwhile are read once it returns. It must not
// throw, nor call Stop.
using OnTopicChange = std::function<void(const TopicChange& change)>;

struct TopicWatchOptions {
  // A burst of changes is read once: `debounce` after its last change, or
  // `max_delay` after its first when it goes on that long.
  std::chrono::milliseconds debounce{1000};
  std::chrono::milliseconds max_delay{10000};
  // The deadline of each read of "/vendrik/"; Stop may wait for one read.
  std::chrono::milliseconds read_timeout{1000};
  // Pauses before the next attempt at a failed read or a broken watch.
  etcd::WatchOptions pauses;
};

class TopicWatch {
 public:
  // Starts following etcd from the state that `startup` (ReadTopics)
  // read: its agents and topics are the set the service consumes, and the
  // watch begins at `startup.revision + 1`, so that every change the start-up
  // may have missed is seen (changes it did see may come again, which is
  // harmless: the set is read again, not patched). `reads` serves the reads of
  // the watch's thread and nothing else, so no other thread shares it; the
  // watch itself goes over `watch_connection`'s connection (the start-up's
  // client will do: the watcher only shares its channel and makes no call through the
  // client), which need not outlive this call. `reads` made with the same
  // options shares that connection, so a keepalive (etcd::ClientOptions)
  // that notices its loss under the watch serves the reads too. Returns at
  // once; an unreachable etcd is logged and retried, never fatal.
  static std::unique_ptr<TopicWatch> Start(std::unique_ptr<etcd::Client> reads, etcd::Client& watch_connection,
                                           StartupTopics startup, OnTopicChange on_change,
                                           TopicWatchOptions options = {});
  // Stops the watch.
  ~TopicWatch();
  TopicWatch(const TopicWatch&) = delete;
  TopicWatch& operator=(const TopicWatch&) = delete;

  // Ends the watch, the waits and the pauses at once, waits for a read under
  // way (its deadline at most) or a call of `on_change` under way, and joins
  // both threads: `on_change` is not called after Stop returns. Safe to call
  // more than once.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  TopicWatch(std::unique_ptr<etcd::Client> reads, StartupTopics startup, OnTopicChange on_change,
             TopicWatchOptions options);

  // The watcher's thread.
  int64_t OnWatchUpdate(const etcd::WatchUpdate& update);
  void MarkChanged(bool read_at_once);

  // The watch's own thread.
  void Run();
  bool WaitForDueRead();
  bool PauseUnlessStopped(std::chrono::milliseconds pause);
  void Reconcile(std::vector<etcd::KeyValue> kvs);
  void Deliver();

  // Constant after construction.
  const std::unique_ptr<etcd::Client> reads_;
  const OnTopicChange on_change_;
  const TopicWatchOptions options_;

  // The watch's own thread alone, once started: the active agents by
  // configuration key, and the set last delivered.
  std::map<std::string, AgentTopics> agents_;
  Topics topics_;

  base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool pending_ GUARDED_BY(mu_) = false;           // a change not yet read
  bool read_at_once_ GUARDED_BY(mu_) = false;      // no debounce for it
  Clock::time_point first_change_ GUARDED_BY(mu_);  // of the pending burst
  Clock::time_point last_change_ GUARDED_BY(mu_);

  // Set by Start, used by Stop: the thread that starts and stops the watch.
  std::unique_ptr<etcd::Watcher> watcher_;
  std::thread thread_;
};

}  // namespace orvenna::agents

#endif  // ORVENNA_AGENTS_TOPIC_WATCH_H_
