/*
 * Starts a MetricsServer inside the test process, on loopback ports that the kernel picks, and
 * talks to it over real sockets. Well-formed requests go through test::HttpRequest; a head that is
 * unfinished, too large or sent while descriptors are used up goes over a raw connection, where
 * the test decides which bytes leave and sees how the connection ends. Handlers capture the test's
 * registries, flags and futures by reference and run on the server's threads, so that state is
 * declared before the server, which is then destroyed first.
 */
#include "metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "support/http_get.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orvenna::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using test::HttpAnswer;
using namespace std::chrono_literals;

// `host` goes in as written, so an IPv6 literal has to bring its own brackets, as in "[::1]";
// without them its colons would run into the one before the port.
std::string Url(uint16_t port, const std::string& path, const std::string& host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(port) + path;
}

// ASSERT cannot be used in a function that returns a value, so a failed start is recorded by
// EXPECT and comes back as null: callers assert the pointer before they use it. error() has to be
// empty on success too.
std::unique_ptr<MetricsServer> StartOrFail(std::string_view address, Handlers handlers) {
  base::Result<std::unique_ptr<MetricsServer>> server = MetricsServer::Start(address, std::move(handlers));
  EXPECT_TRUE(server.ok()) << server.error();
  EXPECT_EQ(server.error(), "");
  return server.ok() ? std::move(*server) : nullptr;
}

Handlers Fixed(std::string text) {
  Handlers handlers;
  handlers.metrics = [text] { return text; };
  return handlers;
}

bool HaveIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // A socket can often be made where ::1 is not configured, so the bind settles the question. The
  // port is still 0 from the initialiser, so a port in use cannot make it fail.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

TEST(MetricsServerTest, ServesMetricsAndHealthAndAnswers404Otherwise) {
  Registry registry;
  auto messages = registry.AddCounter("orvenna_messages_total", "Messages read.").With();
  std::atomic<bool> healthy{true};
  auto server = StartOrFail("127.0.0.1:0", {
      .metrics = [&registry] { return registry.Text(); },
      .health = [&healthy] {
        return healthy ? HealthAnswer{200, R"({"status":"ok"})"}
                       : HealthAnswer{503, R"({"status":"unavailable","reason":"no node"})"};
      },
      .live = {},
  });
  ASSERT_TRUE(server);
  ASSERT_NE(server->port(), 0);

  messages->Add(7);
  HttpAnswer scrape = test::HttpRequest(Url(server->port(), "/metrics"));
  EXPECT_EQ(scrape.status, 200) << scrape.error;
  EXPECT_EQ(scrape.content_type, kTextContentType);
  EXPECT_EQ(scrape.body,
            "# HELP orvenna_messages_total Messages read.\n"
            "# TYPE orvenna_messages_total counter\n"
            "orvenna_messages_total 7\n");
  messages->Inc();
  EXPECT_THAT(test::HttpRequest(Url(server->port(), "/metrics?x=1")).body,
              HasSubstr("orvenna_messages_total 8\n"));

  // The rows fix how a request is matched: the path has to be exact, so "/metrics/" and "/healthz"
  // are 404; a known path with the wrong method is 405; HEAD keeps the status and content type of
  // GET without the body.
  struct Case {
    std::string path;
    const char* method;
    bool healthy;
    long status;
    std::string content_type, body;
  } cases[] = {
      {"/health", "GET", true, 200, "application/json", R"({"status":"ok"})"},
      {"/health", "GET", false, 503, "application/json",
       R"({"status":"unavailable","reason":"no node"})"},
      {"/health", "HEAD", true, 200, "application/json", ""},
      {"/", "GET", true, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/metrics/", "GET", true, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/healthz", "GET", true, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/metrics", "POST", true, 405, "text/plain; charset=utf-8", "method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    healthy = c.healthy;
    HttpAnswer answer = test::HttpRequest(Url(server->port(), c.path), c.method);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_EQ(answer.content_type, c.content_type);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST(MetricsServerTest, PathWithoutHandlerAnswers404) {
  auto server = StartOrFail("127.0.0.1:0", Fixed("x 1\n"));
  ASSERT_TRUE(server);
  EXPECT_EQ(test::HttpRequest(Url(server->port(), "/metrics")).status, 200);
  EXPECT_EQ(test::HttpRequest(Url(server->port(), "/health")).status, 404);
}

// 99999 is refused because ports end at 65535. "[::1]9464" has digits but no colon after the
// bracket, which counts as a missing port. "::1:9464" is not split at its last colon, since all of
// it could be one IPv6 address.
TEST(MetricsServerTest, BadAddressesGiveClearTexts) {
  struct Case {
    std::string address, error;
  } cases[] = {
      {"x", R"(metrics address "x": missing port)"},
      {"", R"(metrics address "": missing port)"},
      {"127.0.0.1", R"(metrics address "127.0.0.1": missing port)"},
      {"127.0.0.1:", R"(metrics address "127.0.0.1:": missing port)"},
      {"127.0.0.1:99999", R"(metrics address "127.0.0.1:99999": invalid port)"},
      {"127.0.0.1:123456", R"(metrics address "127.0.0.1:123456": invalid port)"},
      {"127.0.0.1:-1", R"(metrics address "127.0.0.1:-1": invalid port)"},
      {"127.0.0.1:http", R"(metrics address "127.0.0.1:http": invalid port)"},
      {"[::1", R"(metrics address "[::1": missing "]")"},
      {"[::1]", R"(metrics address "[::1]": missing port)"},
      {"[::1]9464", R"(metrics address "[::1]9464": missing port)"},
      {"::1:9464", R"(metrics address "::1:9464": too many colons (put an IPv6 host in []))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    base::Result<std::unique_ptr<MetricsServer>> server = MetricsServer::Start(c.address, {});
    EXPECT_FALSE(server.ok());
    EXPECT_EQ(server.error(), c.error);
  }
}

TEST(MetricsServerTest, BusyPortGivesOurText) {
  auto first = StartOrFail("127.0.0.1:0", {});
  ASSERT_TRUE(first);
  std::string address = "127.0.0.1:" + std::to_string(first->port());
  base::Result<std::unique_ptr<MetricsServer>> second = MetricsServer::Start(address, {});
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "listen for metrics on " + address + ": address already in use");

  // Every interface includes the busy loopback port.
  std::string all = ":" + std::to_string(first->port());
  second = MetricsServer::Start(all, {});
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "listen for metrics on " + all + ": address already in use");
}

TEST(MetricsServerTest, AddressForms) {
  // ":0" is listed twice: the first row asks for IPv4 alone and runs with or without IPv6, the
  // second asks for one server reachable over both families and is skipped where ::1 cannot be
  // bound.
  const bool ipv6 = HaveIpv6Loopback();
  struct Case {
    std::string address;
    std::vector<std::string> hosts;  // reachable through each
    bool needs_ipv6;
  } cases[] = {
      {"127.0.0.1:0", {"127.0.0.1"}, false},
      {"localhost:0", {"localhost"}, false},
      {":0", {"127.0.0.1"}, false},
      {"[::1]:0", {"[::1]"}, true},
      {":0", {"127.0.0.1", "[::1]"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.needs_ipv6 && !ipv6) continue;
    auto server = StartOrFail(c.address, Fixed("up 1\n"));
    ASSERT_TRUE(server);
    for (const std::string& host : c.hosts) {
      HttpAnswer answer = test::HttpRequest(Url(server->port(), "/metrics", host));
      EXPECT_EQ(answer.status, 200) << host << ": " << answer.error;
      EXPECT_EQ(answer.body, "up 1\n") << host;
    }
  }
}

TEST(MetricsServerTest, DestructorClosesThePort) {
  auto server = StartOrFail("127.0.0.1:0", Fixed("up 1\n"));
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  EXPECT_EQ(test::HttpRequest(Url(port, "/metrics")).status, 200);
  server.reset();
  HttpAnswer refused = test::HttpRequest(Url(port, "/metrics"));
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.error, "");
  // And the same port can be listened on again at once.
  auto again = StartOrFail("127.0.0.1:" + std::to_string(port), {});
  EXPECT_TRUE(again);
}

// Scrapes from several clients while workers update what is scraped: the
// server's thread and the workers share the registry.
TEST(MetricsServerTest, ScrapesWhileWorkersUpdate) {
  Registry registry;
  auto& messages = registry.AddCounter("orvenna_messages_total", "Messages.", {"topic"});
  auto& sizes = registry.AddHistogram("orvenna_size_bytes", "Sizes.", {10, 100}, {"topic"});
  std::atomic<int> scrapes{0};
  auto server = StartOrFail("127.0.0.1:0", {
      .metrics = [&registry] { return registry.Text(); },
      .health = [&scrapes] { return HealthAnswer{200, std::to_string(scrapes.load())}; },
      .live = {},
  });
  ASSERT_TRUE(server);

  // Workers go on until the clients are done, so that every scrape meets
  // updates under way.
  constexpr int kMaxRounds = 50'000'000;
  std::atomic<bool> scraped{false};
  std::atomic<int> rounds[2] = {0, 0};
  std::vector<std::thread> threads;
  // Each worker has a topic of its own, t0 or t1, so the final value of a series is exactly the
  // number of rounds of one worker. The cap on rounds ends the loop even if `scraped` is never
  // set.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      auto counter = messages.With({"t" + std::to_string(w)});
      auto histogram = sizes.With({"t" + std::to_string(w)});
      int i = 0;
      for (; i < kMaxRounds && !scraped; ++i) {
        counter->Inc();
        // The values run from 0 to 199 and over again, so they land below 10, between 10 and 100
        // and above 100: every bucket is being updated while it is scraped.
        histogram->Observe(i % 200);
      }
      rounds[w] = i;
    });
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        HttpAnswer answer = test::HttpRequest(Url(server->port(), i % 5 == 0 ? "/health" : "/metrics"));
        if (answer.status != 200) failures.fetch_add(1);
        scrapes.fetch_add(1);
      }
    });
  }
  // The order matters: `scraped` is set when the clients are through, or late scrapes would meet
  // idle workers, and before the workers are joined, or the join would wait for all of kMaxRounds.
  for (auto& t : clients) t.join();
  scraped = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scrapes.load(), 60);
  // With all threads joined the registry stands still, so this scrape has to show the exact
  // totals: a lost update would leave a count below the rounds.
  std::string last = test::HttpRequest(Url(server->port(), "/metrics")).body;
  const int r0 = rounds[0];
  const int r1 = rounds[1];
  EXPECT_THAT(last,
              HasSubstr("orvenna_messages_total{topic=\"t1\"} " + std::to_string(r1) + "\n"));
  EXPECT_THAT(last,
              HasSubstr("orvenna_size_bytes_count{topic=\"t0\"} " + std::to_string(r0) + "\n"));
}

// A raw connection to 127.0.0.1:`port` from the loopback address `from`
// (127.0.0.0/8 is all loopback on Linux): a client of its own address.
base::UniqueFd ConnectFrom(const char* from, uint16_t port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// Whether the server has ended the connection (end of stream or reset)
// within `limit`, reading and dropping whatever it sent first.
bool EndedWithin(int fd, std::chrono::milliseconds limit) {
  return test::WaitUntil(
      [fd] {
        pollfd p{fd, POLLIN, 0};
        // Nothing to read means the connection is still open; without this test recv would return
        // -1 with EAGAIN and pass for an end. After it, 0 is the end of the stream, -1 a reset,
        // and a positive count is data to drop.
        if (poll(&p, 1, 0) <= 0) return false;
        char buffer[4096];
        return recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0;
      },
      limit, 10ms);
}

HealthAnswer Ok() { return {200, R"({"status":"ok"})"}; }

Handlers HealthOnly() {
  Handlers handlers;
  handlers.health = Ok;
  return handlers;
}

// A scrape that takes its time holds no health check up: each connection
// has a thread of its own.
TEST(MetricsServerTest, HealthIsAnsweredWhileAScrapeIsSlow) {
  std::atomic<bool> scraping{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto server = StartOrFail("127.0.0.1:0", {
      .metrics = [&] {
        scraping = true;
        released.wait_for(30s);
        return std::string("up 1\n");
      },
      .health = Ok,
      .live = [] { return HealthAnswer{200, R"({"status":"live"})"}; },
  });
  ASSERT_TRUE(server);
  std::thread scrape([&] { EXPECT_EQ(test::HttpRequest(Url(server->port(), "/metrics")).status, 200); });
  // The health requests may start only when the scrape is inside its handler; before that they
  // could be answered with nothing in their way.
  ASSERT_TRUE(test::WaitUntil([&] { return scraping.load(); }, 10s));
  HttpAnswer health = test::HttpRequest(Url(server->port(), "/health"));
  HttpAnswer live = test::HttpRequest(Url(server->port(), "/health/live"));
  const bool scrape_still_held = released.wait_for(0s) != std::future_status::ready;
  release.set_value();
  scrape.join();
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(live.status, 200) << live.error;
  EXPECT_EQ(live.body, R"({"status":"live"})");
  EXPECT_TRUE(scrape_still_held);
}

// Clients that open connections and trickle a request that never ends take
// neither every connection nor any connection for ever: one address gets a
// few, and each is cut off once its step is overdue, bytes or not.
TEST(MetricsServerTest, TricklingClientsCannotHoldTheListener) {
  ServerLimits limits;
  limits.step_time = 500ms;
  base::Result<std::unique_ptr<MetricsServer>> started = MetricsServer::Start("127.0.0.1:0", HealthOnly(), limits);
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<MetricsServer> server = std::move(*started);
  std::vector<base::UniqueFd> tricklers;
  // As many connections as the server takes in all, from one address: without a bound for each
  // address they would fill every place and leave none for the request below.
  for (unsigned i = 0; i < limits.connections; ++i) {
    base::UniqueFd fd = ConnectFrom("127.0.0.2", server->port());
    ASSERT_TRUE(fd.valid());
    // Stops in the middle of a header name, so the head is never complete.
    base::WriteAll(fd.get(), "GET /health HTTP/1.1\r\nHo");
    tricklers.push_back(std::move(fd));
  }
  // Another address is served at once.
  HttpAnswer health = test::HttpRequest(Url(server->port(), "/health"));
  EXPECT_EQ(health.status, 200) << health.error;
  // The address's connections past its limit were closed straight away;
  // the others go once overdue, although one keeps sending.
  std::atomic<bool> stop{false};
  // One byte every 25 ms is about 20 bytes in a step of 500 ms, so a clock restarted at each byte
  // would never run out. MSG_NOSIGNAL turns a write to the closed connection into an error instead
  // of a SIGPIPE.
  std::thread trickle([&] {
    for (int i = 0; i < 400 && !stop; ++i) {
      send(tricklers[0].get(), "s", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(25ms);
    }
  });
  for (const base::UniqueFd& fd : tricklers) EXPECT_TRUE(EndedWithin(fd.get(), 5s));
  stop = true;
  trickle.join();
}

// A request head larger than the bound is refused, and the server goes on.
TEST(MetricsServerTest, OversizedRequestIsRefused) {
  auto server = StartOrFail("127.0.0.1:0", HealthOnly());
  ASSERT_TRUE(server);
  base::UniqueFd fd = ConnectFrom("127.0.0.1", server->port());
  ASSERT_TRUE(fd.valid());
  std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(64 << 10, 'a') + "\r\n\r\n";
  send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  test::WaitUntil(
      [&] {
        char buffer[4096];
        ssize_t n = recv(fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) answer.append(buffer, static_cast<size_t>(n));
        // A reset ends the wait as well as a normal close, since closing a socket with unread
        // input resets the connection. EAGAIN means nothing has come yet.
        return n == 0 || (n < 0 && errno != EAGAIN);
      },
      10s, 10ms);
  // No answer at all passes too, because a reset can discard the answer before it is read.
  EXPECT_THAT(answer, Not(HasSubstr("200 OK")));
  EXPECT_EQ(test::HttpRequest(Url(server->port(), "/health")).status, 200);
}

// Descriptors opened until the process has none left under a soft limit
// of `soft`; all closed, and the limit set back, when destroyed.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &before_);
    rlimit lower = before_;
    // The soft limit alone is lowered, and never set above the one in force; the hard limit stays,
    // so the destructor can raise the soft one back without privileges.
    lower.rlim_cur = std::min(soft, before_.rlim_cur);
    setrlimit(RLIMIT_NOFILE, &lower);
    // New descriptors are numbered below the soft limit, so this many rounds are enough. With a
    // limit of 256 and descriptors 0 to 9 in use, 246 opens succeed and the next one fails.
    for (rlim_t k = 0; k < lower.rlim_cur; ++k) {
      base::UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        // EMFILE is this process's own limit; any other failure, such as ENFILE for the whole
        // system, leaves used_up() false.
        used_up_ = errno == EMFILE;
        break;
      }
      held_.push_back(std::move(fd));
    }
  }
  ~DescriptorsUsedUp() {
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &before_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  bool used_up() const { return used_up_; }

 private:
  rlimit before_{};
  std::vector<base::UniqueFd> held_;
  bool used_up_ = false;
};

// What the server sent on `fd` until it closed it, waiting at most `limit`.
std::string ReadToEnd(int fd, std::chrono::milliseconds limit) {
  std::string answer;
  test::WaitUntil(
      [&] {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) answer.append(buffer, static_cast<size_t>(n));
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      limit, 10ms);
  return answer;
}

// A process out of descriptors cannot take a connection: the listener
// answers 503 at once instead of leaving the client waiting until some are
// free, and serves as before once they are.
TEST(MetricsServerTest, AProcessOutOfDescriptorsIsAnsweredAtOnce) {
  test::LogCapture log;
  auto server = StartOrFail("127.0.0.1:0", HealthOnly());
  ASSERT_TRUE(server);
  std::string answer;
  {
    // The client's socket comes first: connecting takes no descriptor.
    base::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(server->port());
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // The server runs in this same process, so its accept meets the limit too. The inner scope
    // gives the descriptors back at its end, before the health request below needs a socket.
    DescriptorsUsedUp used_up(256);
    ASSERT_TRUE(used_up.used_up());
    // The kernel completes the handshake from the listen queue, so this succeeds before the server
    // has accepted anything.
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&remote), sizeof(remote)), 0) << strerror(errno);
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    answer = ReadToEnd(client.get(), 5s);
  }
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith(
                          R"({"status":"unavailable","reasons":["out of file descriptors: the process holds as many )"
                          R"(as its open files limit allows"]})"));
  HttpAnswer health = test::HttpRequest(Url(server->port(), "/health"));
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  // One log line for the whole spell, not one for each try to accept. The limit was lowered after
  // the server started, so 256 in the text shows that it is read later than the start.
  EXPECT_EQ(log.Count("metrics: out of file descriptors (open files limit 256): requests are answered 503"), 1);
}

}  // namespace
}  // namespace orvenna::metrics
