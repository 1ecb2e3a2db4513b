// The Elasticsearch client: one node URL with a live/dead mark, the start-up
// check, a health-check thread, and bulk requests over libcurl.
// The client owns two curl handles: one for Bulk (one thread at a time; its
// connection is kept alive and reused) and one for its own health-check
// thread, which it joins when destroyed. The mark is shared by both threads.
#ifndef ORVENNA_PLATFORM_ES_ES_CLIENT_H_
#define ORVENNA_PLATFORM_ES_ES_CLIENT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/chan.h"
#include "platform/es/address.h"
#include "platform/es/bulk_answer.h"
#include "platform/sync.h"

namespace orvenna::platform::es {

struct ClientOptions {
  std::string address;
  // The service keeps these values; tests shorten them.
  std::chrono::milliseconds startup_timeout{5000};  // check length and request time-out
  std::chrono::milliseconds startup_pause{1000};
  std::chrono::milliseconds health_interval{60000};
  std::chrono::milliseconds health_timeout{1000};
};

class Client;

struct OpenResult {
  std::unique_ptr<Client> client;  // set on success
  std::string error;               // the failure text otherwise
};

class Client {
 public:
  // Parses the address, runs the start-up check and the initial health
  // check and starts the health-check thread. Blocks for up to the
  // start-up time-out (and a little more).
  static OpenResult Open(const ClientOptions& options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs the NDJSON `body` (`items` actions) to <node>/_bulk. Ends with the
  // answer, a failed connection, `ctx` being cancelled or `deadline`.
  // One caller at a time (others wait).
  BulkResult Bulk(std::string_view body, size_t items, const Context& ctx,
                  std::optional<Clock::time_point> deadline = std::nullopt);

  bool live() const { return live_; }
  std::string node() const { return node_.Display(); }

 private:
  struct Curl;  // a curl easy handle with its buffers

  Client(const ClientOptions& options, NodeUrl node, std::unique_ptr<Curl> send);
  // HEAD with the client's headers; sets the mark.
  void HealthCheck(Curl* curl, std::chrono::milliseconds timeout);
  void HealthLoop();
  std::string Mask(std::string text) const;

  const ClientOptions options_;
  const NodeUrl node_;
  std::atomic<bool> live_{true};

  std::mutex send_mu_;
  std::unique_ptr<Curl> send_;  // guarded by send_mu_

  std::mutex health_mu_;
  std::condition_variable health_cv_;
  bool stop_ = false;  // guarded by health_mu_
  std::unique_ptr<Curl> health_;  // the health thread's own
  std::thread health_thread_;
};

}  // namespace orvenna::platform::es

#endif  // ORVENNA_PLATFORM_ES_ES_CLIENT_H_
