/*
 * These tests drive the metrics server through real sockets: each successful start binds port 0,
 * or a port an earlier server got, and HTTP requests then go to the port the server reports. The
 * handlers given at start produce the bodies, so a test changes what is served by changing the
 * state its lambdas capture. Such state is declared before the server and therefore outlives it.
 * Failed starts are judged by a null result and the exact error text.
 */
#include "platform/metrics/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/metrics/exposition.h"
#include "platform/metrics/metrics.h"
#include "support/http_get.h"

namespace orvenna::platform::metrics {
namespace {

using ::testing::HasSubstr;

using test::HttpAnswer;

std::string Url(uint16_t port, const std::string& path, const std::string& host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(port) + path;
}

// Reports a failed start as a test failure but still returns, since a function with a result
// cannot use ASSERT. The pointer may be null, so callers check it before using it. A successful
// start must also leave the error text empty.
std::unique_ptr<MetricsServer> StartOrFail(std::string_view address, Handlers handlers) {
  std::string error;
  auto server = MetricsServer::Start(address, std::move(handlers), &error);
  EXPECT_TRUE(server) << error;
  EXPECT_EQ(error, "");
  return server;
}

// The lambda holds its own copy of the text, because the parameter is gone once this returns. Only
// the metrics handler is set; health stays empty.
Handlers Fixed(std::string text) {
  Handlers handlers;
  handlers.metrics = [text] { return text; };
  return handlers;
}

// Creating a socket is not enough: the kernel may know IPv6 while no interface has ::1, and only
// the bind shows that. The port stays 0 from the zeroed struct, so the probe cannot collide with a
// port in use.
bool HaveIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

TEST(MetricsServerTest, ServesMetricsAndHealthAndAnswers404Otherwise) {
  Registry registry;
  auto messages = registry.AddCounter("orvenna_messages_total", "Messages read.").With();
  // Atomic because the test writes it while the handler reads it on the server's thread.
  std::atomic<bool> healthy{true};
  auto server = StartOrFail("127.0.0.1:0", {
      .metrics = [&registry] { return registry.Text(); },
      .health = [&healthy] {
        return healthy ? HealthAnswer{200, R"({"status":"ok"})"}
                       : HealthAnswer{503, R"({"status":"unavailable","reason":"no node"})"};
      },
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
  // The counter goes from 7 to 8, so the second scrape proves that the text is built per request.
  // The query string must not affect which path is matched.
  messages->Inc();
  EXPECT_THAT(test::HttpRequest(Url(server->port(), "/metrics?x=1")).body,
              HasSubstr("orvenna_messages_total 8\n"));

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
  // The rows share one server. HEAD keeps the status and content type of GET but has no body,
  // "/metrics/" and "/healthz" show that paths match exactly, and POST on a known path gives 405,
  // not 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Set before the request, so that the health handler sees this row's value when it runs.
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

// Each message quotes the address as it was given. A port must be all digits and fit 16 bits, so
// 99999 is refused like "http". After a closing bracket only a colon introduces the port, which is
// why "[::1]9464" counts as having none.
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
    std::string error;
    auto server = MetricsServer::Start(c.address, {}, &error);
    EXPECT_FALSE(server);
    EXPECT_EQ(error, c.error);
  }
}

TEST(MetricsServerTest, BusyPortGivesOurText) {
  // Must stay alive to the end of the test, as it is what keeps the port busy.
  auto first = StartOrFail("127.0.0.1:0", {});
  ASSERT_TRUE(first);
  std::string address = "127.0.0.1:" + std::to_string(first->port());
  std::string error;
  EXPECT_FALSE(MetricsServer::Start(address, {}, &error));
  EXPECT_EQ(error, "listen for metrics on " + address + ": address already in use");

  // Every interface includes the busy loopback port.
  std::string all = ":" + std::to_string(first->port());
  // The error string still holds the text of the previous attempt; the exact comparison below
  // requires Start to replace it, not append to it.
  EXPECT_FALSE(MetricsServer::Start(all, {}, &error));
  EXPECT_EQ(error, "listen for metrics on " + all + ": address already in use");
}

TEST(MetricsServerTest, AddressForms) {
  const bool ipv6 = HaveIpv6Loopback();
  // The form ":0" is listed twice so that its IPv4 side is still tested on a machine without ::1,
  // where the second row is skipped.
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
  // Copied now, because the pointer is null after the reset and the port is needed twice more.
  const uint16_t port = server->port();
  EXPECT_EQ(test::HttpRequest(Url(port, "/metrics")).status, 200);
  server.reset();
  HttpAnswer refused = test::HttpRequest(Url(port, "/metrics"));
  // Status 0 together with an error text means that no HTTP answer came at all, as opposed to an
  // error status from a server still running.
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
  });
  ASSERT_TRUE(server);

  // Workers go on until the clients are done, so that every scrape meets
  // updates under way.
  constexpr int kMaxRounds = 50'000'000;
  std::atomic<bool> scraped{false};
  std::atomic<int> rounds[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // Each worker has its own topic label, so its samples can be compared with its own number of
      // rounds.
      auto counter = messages.With({"t" + std::to_string(w)});
      auto histogram = sizes.With({"t" + std::to_string(w)});
      int i = 0;
      // The cap ends the loop even if the flag is never set, and keeps the int far from overflow.
      for (; i < kMaxRounds && !scraped; ++i) {
        counter->Inc();
        // The values run from 0 to 199 and so fall below, between and above the bounds 10 and 100.
        // With one Inc and one Observe per round, both metrics must end at the round count.
        histogram->Observe(i % 200);
      }
      rounds[w] = i;
    });
  }
  // Client threads only count failures here; the main thread checks the sum after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        // Of 30 requests, those with i = 0, 5, 10, 15, 20 and 25 go to health, the other 24 to
        // metrics.
        HttpAnswer answer = test::HttpRequest(Url(server->port(), i % 5 == 0 ? "/health" : "/metrics"));
        if (answer.status != 200) failures.fetch_add(1);
        scrapes.fetch_add(1);
      }
    });
  }
  // The order matters: clients finish first, then the flag stops the workers, and only after their
  // join are the round counts final and the last scrape comparable with them.
  for (auto& t : clients) t.join();
  scraped = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Two clients with 30 requests each; failed ones are counted too.
  EXPECT_EQ(scrapes.load(), 60);
  std::string last = test::HttpRequest(Url(server->port(), "/metrics")).body;
  const int r0 = rounds[0];
  const int r1 = rounds[1];
  EXPECT_THAT(last,
              HasSubstr("orvenna_messages_total{topic=\"t1\"} " + std::to_string(r1) + "\n"));
  EXPECT_THAT(last,
              HasSubstr("orvenna_size_bytes_count{topic=\"t0\"} " + std::to_string(r0) + "\n"));
}

}  // namespace
}  // namespace orvenna::platform::metrics
