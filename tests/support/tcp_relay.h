// TcpRelay: a TCP relay for tests from a free loopback port to one port on
// loopback, which can be frozen as a NAT that lost its mapping or a host that
// went away: the connections open then pass no byte either way and stay
// open, so neither end learns anything. The relay owns one thread (poll()),
// which accepts and moves the bytes; Stop or the destructor ends and joins it
// and closes every socket. The test's thread calls the rest.
#ifndef ORVENNA_TESTS_SUPPORT_TCP_RELAY_H_
#define ORVENNA_TESTS_SUPPORT_TCP_RELAY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace orvenna::test {

// What the relay has done since it started.
struct RelayCounts {
  size_t connections = 0;          // accepted
  uint64_t bytes_to_target = 0;    // passed from the connecting ends to the target
  uint64_t bytes_from_target = 0;  // passed back
};

class TcpRelay {
 public:
  // Listens on 127.0.0.1 (a port of its own) and passes each connection to
  // 127.0.0.1:`target_port`; a connection the target refuses is closed.
  // nullptr with `*error` set when the relay cannot listen.
  static std::unique_ptr<TcpRelay> Start(int target_port, std::string* error = nullptr);
  // Stops the relay.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // "127.0.0.1:<port>", where the relay listens.
  std::string Endpoint() const;

  // From its return on, the connections open now pass no byte in either
  // direction and stay open: what their ends send waits in the sockets'
  // buffers. With `pass_new_connections` the connections made later are
  // passed as before (a NAT that lost its mappings gives the next connection
  // a new one); without, they are accepted and held like the others.
  // False when the relay's thread did not take the freeze within 10 s.
  bool Freeze(bool pass_new_connections);

  RelayCounts Counts() const;
  // Waits, at most `limit`, until `done` holds for the counts; false if it
  // does not by then.
  bool WaitFor(const std::function<bool(const RelayCounts&)>& done, std::chrono::milliseconds limit);

  // Closes the listener and every connection and joins the thread. Safe to
  // call more than once.
  void Stop();

 private:
  struct Link;
  class Loop;

  TcpRelay() = default;

  int port_ = 0;
  int wake_fd_ = -1;  // an eventfd: Freeze and Stop wake the thread with it

  mutable base::Mutex mu_;
  base::CondVar cv_;  // the counts changed, or a freeze was applied
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t freezes_asked_ GUARDED_BY(mu_) = 0;
  uint64_t freezes_applied_ GUARDED_BY(mu_) = 0;
  bool pass_new_ GUARDED_BY(mu_) = true;
  RelayCounts counts_ GUARDED_BY(mu_);

  std::unique_ptr<Loop> loop_;  // the thread's own state
  std::thread thread_;
};

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_TCP_RELAY_H_
