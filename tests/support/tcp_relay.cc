// The relay's thread polls the listener, its wake-up eventfd and both ends of
// every link that is not frozen; a frozen link is simply left out of the
// poll, so its bytes stay where the kernel holds them.
#include "support/tcp_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

namespace orvenna::test {
namespace {

constexpr size_t kChunk = 64 << 10;
constexpr auto kFreezeLimit = std::chrono::seconds(10);

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A non-blocking socket connected to loopback `port`; -1 when refused. The
// connection on loopback is made (or refused) at once.
int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// What to wait for on one end: its bytes while the other end has taken
// everything read before, and room while it has bytes to take.
short EventsOf(const std::string& read_pending, const std::string& write_pending) {
  short events = 0;
  if (read_pending.empty()) events |= POLLIN;
  if (!write_pending.empty()) events |= POLLOUT;
  return events;
}

}  // namespace

// One relayed connection: the accepted end, the target's end (-1 while held
// without one), and the bytes read from one end that the other has not
// taken yet.
struct TcpRelay::Link {
  int client = -1;
  int target = -1;
  std::string to_target;
  std::string to_client;
  bool frozen = false;
  bool closed = false;
};

// The thread's side: the listener and the links, which only the thread
// touches while it runs.
class TcpRelay::Loop {
 public:
  Loop(TcpRelay& relay, int listen_fd, int target_port)
      : relay_(relay), listen_fd_(listen_fd), target_port_(target_port) {}
  ~Loop() {
    for (Link& link : links_) Close(link);
    close(listen_fd_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Run();

 private:
  bool TakeRequests();
  void Accept();
  bool Serve(Link& link, short client_events, short target_events);
  bool Move(int from, int to, std::string& pending, uint64_t RelayCounts::*count);
  bool Flush(int to, std::string& pending, uint64_t RelayCounts::*count);
  void Count(uint64_t RelayCounts::*count, uint64_t n);
  static void Close(Link& link) {
    CloseIfOpen(link.client);
    CloseIfOpen(link.target);
    link.closed = true;
  }

  TcpRelay& relay_;
  const int listen_fd_;
  const int target_port_;
  bool pass_new_ = true;
  std::list<Link> links_;
};

void TcpRelay::Loop::Run() {
  std::vector<pollfd> fds;
  std::vector<Link*> polled;
  while (TakeRequests()) {  // ends by Stop
    fds.assign({{relay_.wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}});
    polled.clear();
    for (Link& link : links_) {
      if (link.frozen) continue;
      polled.push_back(&link);
      fds.push_back({link.client, EventsOf(link.to_target, link.to_client), 0});
      fds.push_back({link.target, EventsOf(link.to_client, link.to_target), 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      // Requests first: a freeze must hold before another byte moves.
      uint64_t wakes = 0;
      [[maybe_unused]] ssize_t n = read(relay_.wake_fd_, &wakes, sizeof(wakes));
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) Accept();
    for (size_t i = 0; i < polled.size(); ++i) {
      if (!Serve(*polled[i], fds[2 + 2 * i].revents, fds[3 + 2 * i].revents)) Close(*polled[i]);
    }
    links_.remove_if([](const Link& link) { return link.closed; });
  }
}

// False on Stop. A freeze asked for marks every link there is.
bool TcpRelay::Loop::TakeRequests() {
  base::MutexLock lock(&relay_.mu_);
  if (relay_.stopping_) return false;
  if (relay_.freezes_applied_ < relay_.freezes_asked_) {
    for (Link& link : links_) link.frozen = true;
    pass_new_ = relay_.pass_new_;
    relay_.freezes_applied_ = relay_.freezes_asked_;
    relay_.cv_.SignalAll();
  }
  return true;
}

void TcpRelay::Loop::Accept() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  {
    base::MutexLock lock(&relay_.mu_);
    ++relay_.counts_.connections;
    relay_.cv_.SignalAll();
  }
  Link link;
  link.client = fd;
  if (pass_new_) {
    link.target = ConnectTo(target_port_);
    if (link.target < 0) {
      close(fd);
      return;
    }
  } else {
    link.frozen = true;
  }
  links_.push_back(std::move(link));
}

// False once the link has to close: an end closed or failed. One end that
// closes closes the other too.
bool TcpRelay::Loop::Serve(Link& link, short client_events, short target_events) {
  if (((client_events | target_events) & (POLLERR | POLLNVAL)) != 0) return false;
  if ((client_events & POLLOUT) != 0 && !Flush(link.client, link.to_client, &RelayCounts::bytes_from_target)) {
    return false;
  }
  if ((target_events & POLLOUT) != 0 && !Flush(link.target, link.to_target, &RelayCounts::bytes_to_target)) {
    return false;
  }
  if ((client_events & (POLLIN | POLLHUP)) != 0 &&
      !Move(link.client, link.target, link.to_target, &RelayCounts::bytes_to_target)) {
    return false;
  }
  if ((target_events & (POLLIN | POLLHUP)) != 0 &&
      !Move(link.target, link.client, link.to_client, &RelayCounts::bytes_from_target)) {
    return false;
  }
  return true;
}

// Reads what `from` has (into `pending`, which is empty) and passes as much
// of it to `to` as `to` takes.
bool TcpRelay::Loop::Move(int from, int to, std::string& pending, uint64_t RelayCounts::*count) {
  char buffer[kChunk];
  ssize_t n = recv(from, buffer, sizeof(buffer), 0);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  pending.assign(buffer, static_cast<size_t>(n));
  return Flush(to, pending, count);
}

bool TcpRelay::Loop::Flush(int to, std::string& pending, uint64_t RelayCounts::*count) {
  ssize_t n = send(to, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  pending.erase(0, static_cast<size_t>(n));
  Count(count, static_cast<uint64_t>(n));
  return true;
}

void TcpRelay::Loop::Count(uint64_t RelayCounts::*count, uint64_t n) {
  base::MutexLock lock(&relay_.mu_);
  relay_.counts_.*count += n;
  relay_.cv_.SignalAll();
}

std::unique_ptr<TcpRelay> TcpRelay::Start(int target_port, std::string* error) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<TcpRelay> {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return nullptr;
  };
  int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return fail("socket");
  sockaddr_in addr = Loopback(0);
  socklen_t size = sizeof(addr);
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd, 64) != 0 ||
      getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    std::unique_ptr<TcpRelay> failed = fail("listen on loopback");
    close(listen_fd);
    return failed;
  }
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    std::unique_ptr<TcpRelay> failed = fail("eventfd");
    close(listen_fd);
    return failed;
  }
  std::unique_ptr<TcpRelay> relay(new TcpRelay());
  relay->port_ = ntohs(addr.sin_port);
  relay->wake_fd_ = wake_fd;
  relay->loop_ = std::make_unique<Loop>(*relay, listen_fd, target_port);
  relay->thread_ = std::thread([loop = relay->loop_.get()] { loop->Run(); });
  return relay;
}

TcpRelay::~TcpRelay() { Stop(); }

std::string TcpRelay::Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

bool TcpRelay::Freeze(bool pass_new_connections) {
  uint64_t asked = 0;
  {
    base::MutexLock lock(&mu_);
    pass_new_ = pass_new_connections;
    asked = ++freezes_asked_;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
  base::MutexLock lock(&mu_);
  return cv_.WaitFor(mu_, kFreezeLimit, [&]() REQUIRES(mu_) { return freezes_applied_ >= asked; });
}

RelayCounts TcpRelay::Counts() const {
  base::MutexLock lock(&mu_);
  return counts_;
}

bool TcpRelay::WaitFor(const std::function<bool(const RelayCounts&)>& done, std::chrono::milliseconds limit) {
  base::MutexLock lock(&mu_);
  return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return done(counts_); });
}

void TcpRelay::Stop() {
  {
    base::MutexLock lock(&mu_);
    stopping_ = true;
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  loop_.reset();
  CloseIfOpen(wake_fd_);
}

}  // namespace orvenna::test
