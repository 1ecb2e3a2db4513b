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
#include "platform/sync.h"

namespace orvenna::platform::es {

// The node's address after normalisation.
struct NodeUrl {
  std::string url;  // scheme://host[:port][/path]: no credentials, query or fragment
  std::string user;
  std::string password;
  bool has_credentials = false;

  // The URL as it may be shown: with the user and the password masked.
  std::string Display() const;
};

struct ParsedAddress {
  std::optional<NodeUrl> node;  // none: empty address or not http/https
  std::string error;            // the address is not a URL
};

// Parses and normalises an address: http and https only, trailing slashes
// of the path, the query and the fragment removed, credentials kept.
ParsedAddress ParseAddress(std::string_view address);

// Replaces the password of `address` (if it carries one) by "xxxxx".
std::string MaskAddress(std::string_view address);

// The client's failure text for an answer with `status`: code, reason
// phrase and, when the JSON body gives them, the error's reason and type.
std::string StatusFailure(int status, std::string_view body);

struct ClientOptions {
  std::string address;
  // The service keeps these values; tests shorten them.
  std::chrono::milliseconds startup_timeout{5000};  // check length and request time-out
  std::chrono::milliseconds startup_pause{1000};
  std::chrono::milliseconds health_interval{60000};
  std::chrono::milliseconds health_timeout{1000};
};

// What becomes of the documents of a bulk request.
enum class SendOutcome {
  kSent,       // the node took the request (see BulkResult::send_again)
  kSendAgain,  // transport failure, 429, 5xx, no node: send them again later
  kDrop,       // 400 or another 4xx, or an answer that cannot be read
};

struct BulkResult {
  SendOutcome outcome = SendOutcome::kSent;
  std::string error;                // empty when every document went in
  std::vector<size_t> send_again;   // with kSent: items (from 0) refused with 429
  size_t rejected = 0;              // with kSent: items refused for good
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

  struct Curl;  // a curl easy handle with its buffers

 private:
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
