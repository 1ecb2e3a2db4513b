#include "platform/metrics/server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/metrics/exposition.h"
#include "platform/strings.h"

namespace orvenna::platform::metrics {

struct MetricsServer::Daemon {
  explicit Daemon(MHD_Daemon* d) : daemon(d) {}
  ~Daemon() { MHD_stop_daemon(daemon); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  MHD_Daemon* const daemon;
};

namespace {

constexpr int kBacklog = 64;
constexpr unsigned kConnectionLimit = 64;
constexpr unsigned kIdleSeconds = 10;  // a connection with no request for this long is closed

// A socket descriptor, closed when destroyed unless released.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// getaddrinfo's list, freed when destroyed.
using AddrInfoList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The system's text for an error, starting in lower case as our texts do.
std::string Reason(const char* text) {
  std::string reason = text;
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

struct HostPort {
  std::string host;  // empty: every interface
  std::string port;
};

// Splits "host:port", "[v6 host]:port" or ":port"; the empty string on
// success, else what is wrong.
std::string SplitAddress(std::string_view address, HostPort* out) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return "missing \"]\"";
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return "missing port";
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return "missing port";
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return "too many colons (put an IPv6 host in [])";
    port = address.substr(colon + 1);
  }
  if (port.empty()) return "missing port";
  bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                  return c >= '0' && c <= '9';
                });
  if (!digits || std::stoi(std::string(port)) > 65535) return "invalid port";
  out->host = std::string(host);
  out->port = std::string(port);
  return "";
}

// The addresses to try, in order: those of the host, or for every
// interface IPv6 first (its socket takes IPv4 as well), then IPv4 alone for
// hosts without IPv6. The empty string, or the resolver's failure text.
std::string Resolve(const HostPort& where, std::vector<AddrInfoList>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::vector<std::string> hosts = {where.host};
  if (where.host.empty()) hosts = {"::", "0.0.0.0"};
  for (const std::string& host : hosts) {
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), where.port.c_str(), &hints, &list);
    if (rc != 0) return Reason(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    out->emplace_back(list, freeaddrinfo);
  }
  return "";
}

// Opens a listening socket on `ai`; 0 or the errno of the failure.
int ListenOn(const addrinfo& ai, Socket* out) {
  Socket fd(socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (fd.get() < 0) return errno;
  int on = 1;
  // A restarted service binds again at once, while old connections linger.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (ai.ai_family == AF_INET6) {
    int v6only = 0;  // "::" takes IPv4 connections as well
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  if (bind(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) return errno;
  if (listen(fd.get(), kBacklog) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

// An address family this host lacks, or an address it does not have: the
// next address of the name may do.
bool TryNext(int error) {
  return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

struct ResponseDeleter {
  void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using Response = std::unique_ptr<MHD_Response, ResponseDeleter>;

MHD_Result Reply(MHD_Connection* connection, unsigned status, const char* content_type,
                 std::string_view body, const char* allow = nullptr) {
  Response response(MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY));
  if (!response) return MHD_NO;
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  if (allow != nullptr) MHD_add_response_header(response.get(), MHD_HTTP_HEADER_ALLOW, allow);
  return MHD_queue_response(connection, status, response.get());
}

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// libmicrohttpd's request callback, on its thread; `cls` is the server's
// Handlers. It answers at the first call, before any request body.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload_data*/,
                  size_t* /*upload_data_size*/, void** /*request_state*/) {
  const Handlers& handlers = *static_cast<const Handlers*>(cls);
  const std::string_view path = url;
  const bool metrics = path == "/metrics" && handlers.metrics;
  const bool health = path == "/health" && handlers.health;
  if (!metrics && !health) {
    return Reply(connection, MHD_HTTP_NOT_FOUND, kPlainText, "404 page not found\n");
  }
  const std::string_view verb = method;
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
    return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, kPlainText, "method not allowed\n",
                 "GET, HEAD");
  }
  // An exception must not cross libmicrohttpd's C frames.
  try {
    if (metrics) return Reply(connection, MHD_HTTP_OK, kTextContentType.data(), handlers.metrics());
    HealthAnswer answer = handlers.health();
    return Reply(connection, static_cast<unsigned>(answer.status), "application/json", answer.body);
  } catch (...) {
    return Reply(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, kPlainText, "internal error\n");
  }
}

}  // namespace

std::unique_ptr<MetricsServer> MetricsServer::Start(std::string_view address, Handlers handlers,
                                                    std::string* error) {
  const std::string what = "metrics address " + Quote(address) + ": ";
  HostPort where;
  if (std::string bad = SplitAddress(address, &where); !bad.empty()) {
    *error = what + bad;
    return nullptr;
  }
  std::vector<AddrInfoList> lists;
  if (std::string bad = Resolve(where, &lists); !bad.empty()) {
    *error = what + bad;
    return nullptr;
  }
  std::vector<const addrinfo*> candidates;
  for (const AddrInfoList& list : lists) {
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) candidates.push_back(ai);
  }
  Socket listener(-1);
  int first_error = 0;
  for (const addrinfo* ai : candidates) {
    int failed = ListenOn(*ai, &listener);
    if (failed == 0) break;
    if (first_error == 0) first_error = failed;
    if (!TryNext(failed)) break;
  }
  const std::string listen_on = "listen for metrics on " + std::string(address) + ": ";
  if (listener.get() < 0) {
    *error = listen_on + Reason(std::strerror(first_error));
    return nullptr;
  }

  std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(handlers),
                                                          BoundPort(listener.get())));
  // libmicrohttpd takes the socket whatever the outcome: it closes it when
  // it fails to start.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &Answer,
      const_cast<Handlers*>(&server->handlers_),
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener.release()),
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_END);
  if (daemon == nullptr) {
    *error = listen_on + "the HTTP server did not start";
    return nullptr;
  }
  server->daemon_ = std::make_unique<Daemon>(daemon);
  return server;
}

MetricsServer::MetricsServer(Handlers handlers, uint16_t port)
    : handlers_(std::move(handlers)), port_(port) {}

MetricsServer::~MetricsServer() {
  // Stops and joins the thread that calls the handlers before they go.
  daemon_.reset();
}

}  // namespace orvenna::platform::metrics
