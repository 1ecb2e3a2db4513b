#include "metrics/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <microhttpd.h>

#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "metrics/exposition.h"

namespace orvenna::metrics {

using Clock = std::chrono::steady_clock;

// The deadline of each open connection, and the thread that cuts off those
// past it. libmicrohttpd's own time-out is reset by every byte, so a client
// that trickles them would keep its connection for ever.
class Connections {
 public:
  explicit Connections(std::chrono::milliseconds step) : step_(step), reaper_([this] { Reap(); }) {}
  ~Connections() {
    {
      base::MutexLock lock(&mu_);
      stopping_ = true;
    }
    cv_.SignalAll();
    reaper_.join();
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A connection opened on `fd`, a request that arrived whole, an answer
  // sent: the next step is due within the step time.
  void Stepped(const MHD_Connection* connection, int fd = -1) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    Entry& entry = entries_[connection];
    if (fd >= 0) entry.fd = fd;
    entry.deadline = Clock::now() + step_;
  }
  // libmicrohttpd says so before it closes the socket, so that a socket cut
  // off under mu_ is always still open.
  void Closed(const MHD_Connection* connection) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    entries_.erase(connection);
  }

 private:
  struct Entry {
    int fd = -1;
    Clock::time_point deadline;
    bool cut = false;
  };

  void Reap() EXCLUDES(mu_) {
    const auto period = std::clamp<Clock::duration>(step_ / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    base::MutexLock lock(&mu_);
    while (!cv_.WaitFor(mu_, period, [this]() REQUIRES(mu_) { return stopping_; })) {
      const Clock::time_point now = Clock::now();
      for (auto& [connection, entry] : entries_) {
        if (entry.cut || entry.fd < 0 || now < entry.deadline) continue;
        // Ends the stream, not the descriptor: the connection's thread
        // sees it end and closes the socket itself.
        shutdown(entry.fd, SHUT_RDWR);
        entry.cut = true;
      }
    }
  }

  const std::chrono::milliseconds step_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<const MHD_Connection*, Entry> entries_ GUARDED_BY(mu_);
  std::thread reaper_;  // last: it uses the rest
};

struct MetricsServer::Site {
  Site(Handlers h, const ServerLimits& limits) : handlers(std::move(h)), connections(limits.step_time) {}
  const Handlers handlers;
  Connections connections;
};

namespace {

// The answer to a connection taken when the process is out of descriptors:
// whatever was asked, the service cannot do its work either.
constexpr std::string_view kOutOfDescriptorsBody =
    R"({"status":"unavailable","reasons":["out of file descriptors: )"
    R"(the process holds as many as its open files limit allows"]})";

// How long the answer to such a connection waits for its request, and then
// for the client to close, so that closing with a request unread resets
// nothing the client still has to read.
constexpr int kOutOfDescriptorsWaitMs = 200;
// How long the listener leaves waiting connections alone when it is out of
// descriptors and has no spare one left, instead of spinning on them.
constexpr int kOutOfDescriptorsPauseMs = 100;

uint64_t OpenFilesLimit() {
  rlimit limit{};
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<uint64_t>(limit.rlim_cur) : 0;
}

// Reads and drops what `fd` has, waiting at most `wait_ms` for the first
// bytes; false once the client has closed.
bool Drain(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return true;
  char buffer[4096];
  for (int k = 0; k < 16; ++k) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  return true;
}

// Answers 503 on `fd` and closes it, on the accepting thread.
void AnswerOutOfDescriptors(base::UniqueFd fd) {
  if (!Drain(fd.get(), kOutOfDescriptorsWaitMs)) return;  // gone already
  std::string answer = base::Format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
      "Connection: close\r\n\r\n",
      kOutOfDescriptorsBody.size());
  answer += kOutOfDescriptorsBody;
  send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd.get(), SHUT_WR);
  Drain(fd.get(), kOutOfDescriptorsWaitMs);
}

}  // namespace

// libmicrohttpd's daemon, fed by a thread of ours that accepts: when the
// process is out of descriptors, libmicrohttpd's own accept spins on the
// listening socket and leaves every client waiting until one is free. Ours
// keeps a spare descriptor and gives it up to take such a client and answer
// it 503 at once, then takes the spare back.
struct MetricsServer::Daemon {
  Daemon(MHD_Daemon* d, base::UniqueFd listener, base::UniqueFd wake)
      : daemon(d), listener_(std::move(listener)), wake_(std::move(wake)) {
    TakeSpare();
    accepting_ = std::thread([this] { Accept(); });
  }
  ~Daemon() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof(one));
    accepting_.join();
    MHD_stop_daemon(daemon);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  MHD_Daemon* const daemon;

 private:
  void TakeSpare() {
    if (!spare_.valid()) spare_.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  }

  // Until woken: every connection goes to libmicrohttpd, which closes it
  // when it refuses it (a limit, a thread it cannot start).
  void Accept() {
    bool paused = false;
    for (;;) {
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      const int n = poll(fds, paused ? 1 : 2, paused ? kOutOfDescriptorsPauseMs : -1);
      if (n < 0) {
        // Only short of kernel memory: try again a little later.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kOutOfDescriptorsPauseMs));
        continue;
      }
      if (fds[0].revents != 0) return;
      TakeSpare();
      paused = !AcceptWaiting();
    }
  }

  // Accepts what waits; false when out of descriptors without a spare.
  bool AcceptWaiting() {
    for (int k = 0; k < 64; ++k) {
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      int fd = accept4(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        answered_out_of_descriptors_ = false;
        MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&addr), len);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // Short of kernel memory: a pause may help, an answer would not.
      if (errno == ENOBUFS || errno == ENOMEM) return false;
      if (errno != EMFILE && errno != ENFILE) continue;  // a client gone before its accept
      if (!spare_.valid()) return false;
      spare_.Reset();
      base::UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.valid()) {
        if (!answered_out_of_descriptors_) {
          base::Logf("metrics: out of file descriptors (open files limit %llu): requests are answered 503",
                     static_cast<unsigned long long>(OpenFilesLimit()));
        }
        answered_out_of_descriptors_ = true;
        AnswerOutOfDescriptors(std::move(client));
      }
      TakeSpare();
    }
    return true;
  }

  base::UniqueFd listener_;
  base::UniqueFd wake_;   // written once, by the destructor
  base::UniqueFd spare_;  // /dev/null, while the process has a descriptor to spare
  // Since the last connection taken as usual: logged once a streak.
  bool answered_out_of_descriptors_ = false;
  std::thread accepting_;  // last: it uses the rest
};

namespace {

constexpr int kBacklog = 64;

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

// Splits "host:port", "[v6 host]:port" or ":port"; fails with what is
// wrong.
base::Result<HostPort> SplitAddress(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return base::Fail("missing \"]\"");
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return base::Fail("missing port");
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Fail("missing port");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return base::Fail("too many colons (put an IPv6 host in [])");
    port = address.substr(colon + 1);
  }
  if (port.empty()) return base::Fail("missing port");
  bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                  return c >= '0' && c <= '9';
                });
  if (!digits || std::stoi(std::string(port)) > 65535) return base::Fail("invalid port");
  return HostPort{std::string(host), std::string(port)};
}

// The addresses to try, in order: those of the host, or for every
// interface IPv6 first (its socket takes IPv4 as well), then IPv4 alone for
// hosts without IPv6. Fails with the resolver's text.
base::Result<std::vector<AddrInfoList>> Resolve(const HostPort& where) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::vector<std::string> hosts = {where.host};
  if (where.host.empty()) hosts = {"::", "0.0.0.0"};
  std::vector<AddrInfoList> lists;
  for (const std::string& host : hosts) {
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), where.port.c_str(), &hints, &list);
    if (rc != 0) return base::Fail(Reason(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
    lists.emplace_back(list, freeaddrinfo);
  }
  return lists;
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

// The handler of a path; null for none.
const std::function<HealthAnswer()>* HealthHandler(const Handlers& handlers, std::string_view path) {
  if (path == "/health" && handlers.health) return &handlers.health;
  if (path == "/health/live" && handlers.live) return &handlers.live;
  return nullptr;
}

// libmicrohttpd's request callback, on the connection's thread; `cls` is
// the server's Site. It answers at the first call, before any request body.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload_data*/,
                  size_t* /*upload_data_size*/, void** /*request_state*/) {
  auto& site = *static_cast<MetricsServer::Site*>(cls);
  site.connections.Stepped(connection);
  const Handlers& handlers = site.handlers;
  const std::string_view path = url;
  const bool metrics = path == "/metrics" && handlers.metrics;
  const std::function<HealthAnswer()>* health = HealthHandler(handlers, path);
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
    HealthAnswer answer = (*health)();
    return Reply(connection, static_cast<unsigned>(answer.status), "application/json", answer.body);
  } catch (...) {
    return Reply(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, kPlainText, "internal error\n");
  }
}

void OnConnection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                  MHD_ConnectionNotificationCode code) {
  auto& site = *static_cast<MetricsServer::Site*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    site.connections.Stepped(connection, info ? info->connect_fd : -1);
  } else {
    site.connections.Closed(connection);
  }
}

void OnAnswered(void* cls, MHD_Connection* connection, void** /*request_state*/,
                MHD_RequestTerminationCode /*code*/) {
  static_cast<MetricsServer::Site*>(cls)->connections.Stepped(connection);
}

}  // namespace

base::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(std::string_view address, Handlers handlers,
                                                                  const ServerLimits& limits) {
  const std::string what = "metrics address " + base::Quote(address) + ": ";
  base::Result<HostPort> where = SplitAddress(address);
  if (!where.ok()) return base::Fail(what + where.error());
  base::Result<std::vector<AddrInfoList>> lists = Resolve(*where);
  if (!lists.ok()) return base::Fail(what + lists.error());
  std::vector<const addrinfo*> candidates;
  for (const AddrInfoList& list : *lists) {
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
  if (listener.get() < 0) return base::Fail(listen_on + Reason(std::strerror(first_error)));
  // Ends the accepting thread (Daemon).
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return base::Fail(listen_on + Reason(std::strerror(errno)));

  const uint16_t port = BoundPort(listener.get());
  std::unique_ptr<MetricsServer> server(new MetricsServer(std::make_unique<Site>(std::move(handlers), limits), port));
  Site* site = server->site_.get();
  // The idle time-out closes kept-alive connections between scrapes.
  const auto idle = static_cast<unsigned>(std::max<int64_t>(
      1, std::chrono::ceil<std::chrono::seconds>(limits.step_time).count()));
  // The daemon takes the connections our thread accepts (Daemon).
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_NO_LISTEN_SOCKET |
          MHD_USE_ITC,
      0, nullptr, nullptr, &Answer, site,
      MHD_OPTION_CONNECTION_LIMIT, limits.connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.connections_per_address,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.request_bytes,
      MHD_OPTION_CONNECTION_TIMEOUT, idle,
      MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, site,
      MHD_OPTION_NOTIFY_COMPLETED, &OnAnswered, site,
      MHD_OPTION_END);
  if (daemon == nullptr) return base::Fail(listen_on + "the HTTP server did not start");
  server->daemon_ = std::make_unique<Daemon>(daemon, base::UniqueFd(listener.release()), std::move(wake));
  return server;
}

MetricsServer::MetricsServer(std::unique_ptr<Site> site, uint16_t port) : site_(std::move(site)), port_(port) {}

MetricsServer::~MetricsServer() {
  // Stops and joins the thread that calls the handlers before they go.
  daemon_.reset();
}

}  // namespace orvenna::metrics
