// The HTTP listener for Prometheus scrapes and health checks: GET /metrics
// and GET /health, 404 for any other path. Start binds and listens on the
// socket itself, so that a bad or busy address fails there, with our text.
// The server owns libmicrohttpd's thread, which calls the handlers one
// request at a time; the destructor stops and joins it.
#ifndef ORVENNA_PLATFORM_METRICS_SERVER_H_
#define ORVENNA_PLATFORM_METRICS_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvenna::platform::metrics {

struct HealthAnswer {
  int status = 200;  // 200 when healthy, 503 when not
  std::string body;  // JSON
};

// Called on the server's thread; they must stay callable until the server
// is destroyed. A handler left empty makes its path answer 404.
struct Handlers {
  std::function<std::string()> metrics;  // the exposition text, e.g. Registry::Text
  std::function<HealthAnswer()> health;
};

class MetricsServer {
 public:
  // Listens on `address` and serves. Address forms: "127.0.0.1:9464",
  // ":9464" (every interface), "[::1]:9464", "localhost:9464" (the name is
  // resolved; its first address that this host can bind is used). Port 0
  // takes a free port (see port()). On failure returns nullptr with
  // `*error` set, e.g. `metrics address "x": missing port` or
  // `listen for metrics on 127.0.0.1:9464: address already in use`.
  static std::unique_ptr<MetricsServer> Start(std::string_view address, Handlers handlers,
                                              std::string* error);

  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port listened on.
  uint16_t port() const { return port_; }

  struct Daemon;  // libmicrohttpd's daemon, stopped when destroyed

 private:
  MetricsServer(Handlers handlers, uint16_t port);

  const Handlers handlers_;
  const uint16_t port_;
  std::unique_ptr<Daemon> daemon_;  // set once started; its thread calls the handlers
};

}  // namespace orvenna::platform::metrics

#endif  // ORVENNA_PLATFORM_METRICS_SERVER_H_
