// The HTTP listener for Prometheus scrapes and health checks: GET /metrics,
// /health and /health/live, 404 for any other path. Start binds and listens
// on the socket itself, so that a bad or busy address fails there, with our
// text. The server owns libmicrohttpd's threads (one per connection, so that
// a slow scrape never holds up a health check), the thread that accepts
// connections and hands them to libmicrohttpd, and a reaper thread that
// ends connections past their time; the destructor stops and joins them.
// A process out of descriptors has each request answered 503 at once, on
// a spare descriptor kept for that.
// A client that trickles bytes cannot hold the listener: connections are
// limited per client address and in all, a request's head is bounded in
// size, and each request must arrive and be answered within a bound.
#ifndef ORVENNA_METRICS_SERVER_H_
#define ORVENNA_METRICS_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvenna::metrics {

struct HealthAnswer {
  int status = 200;  // 200 when healthy, 503 when not
  std::string body;  // JSON
};

// Called on the connections' threads, several at a time; they must stay
// callable until the server is destroyed. A handler left empty makes its
// path answer 404.
struct Handlers {
  std::function<std::string()> metrics;  // the exposition text, e.g. Registry::Text
  std::function<HealthAnswer()> health;  // ready: /health
  std::function<HealthAnswer()> live;    // alive: /health/live
};

// Bounds of the listener against clients that hold connections. The
// service keeps these values; tests shorten them.
struct ServerLimits {
  unsigned connections = 64;              // open connections in all
  unsigned connections_per_address = 8;   // from one client address
  size_t request_bytes = 16 << 10;        // a request's head at most
  // From a connection's start, a request's arrival or an answer's end, the
  // next step must come within this; a trickling client is cut off then.
  std::chrono::milliseconds step_time{10000};
};

class MetricsServer {
 public:
  // Listens on `address` and serves. Address forms: "127.0.0.1:9464",
  // ":9464" (every interface), "[::1]:9464", "localhost:9464" (the name is
  // resolved; its first address that this host can bind is used). Port 0
  // takes a free port (see port()). Fails with e.g.
  // `metrics address "x": missing port` or
  // `listen for metrics on 127.0.0.1:9464: address already in use`.
  static base::Result<std::unique_ptr<MetricsServer>> Start(std::string_view address, Handlers handlers,
                                                            const ServerLimits& limits = {});

  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port listened on.
  uint16_t port() const { return port_; }

  struct Daemon;  // libmicrohttpd's daemon, stopped when destroyed
  struct Site;    // the handlers and the connections' deadlines

 private:
  MetricsServer(std::unique_ptr<Site> site, uint16_t port);

  const std::unique_ptr<Site> site_;
  const uint16_t port_;
  std::unique_ptr<Daemon> daemon_;  // set once started; its threads use site_
};

}  // namespace orvenna::metrics

#endif  // ORVENNA_METRICS_SERVER_H_
