#include "elasticsearch/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bulk_endpoint.h"
#include "support/wait.h"

namespace orvenna::elasticsearch {
namespace {

// Where each of `failures` stands in its request.
std::vector<size_t> Items(const std::vector<ItemFailure>& failures) {
  std::vector<size_t> items;
  for (const ItemFailure& f : failures) items.push_back(f.item);
  return items;
}

using std::chrono::milliseconds;
using test::BulkEndpoint;
using test::BulkEndpointOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

ClientOptions Fast(std::string address) {
  ClientOptions options;
  options.address = std::move(address);
  options.startup_timeout = milliseconds(400);
  options.startup_pause = milliseconds(50);
  return options;
}

std::string Body(size_t n) {
  std::string body;
  for (size_t k = 0; k < n; ++k) {
    body += "{\"index\":{\"_index\":\"logs\"}}\n{\"message\":\"m" + std::to_string(k) + "\"}\n";
  }
  return body;
}

// A port nobody listens on: bound for a moment, then released.
uint16_t ClosedPort() {
  BulkEndpoint endpoint;
  return endpoint.port();
}

std::string Header(const test::BulkRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

TEST(OpenTest, EmptyAddressFailsAfterTheStartupCheck) {
  auto begin = base::Clock::now();
  auto opened = Client::Open(ClientOptions{.address = ""});
  auto took = base::Clock::now() - begin;
  EXPECT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "health check timeout: no Elasticsearch node available");
  EXPECT_GT(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::milliseconds(7500));
}

TEST(OpenTest, FailureTexts) {
  BulkEndpoint always503;
  always503.ScriptHeadStatuses(std::vector<int>(100, 503));
  BulkEndpoint unauthorized;
  unauthorized.ScriptHeadStatuses({503, 401, 503, 503, 503, 503, 503, 503, 503, 503, 503, 503});
  BulkEndpoint healthDead;
  healthDead.ScriptHeadStatuses({200, 503});
  uint16_t closed = ClosedPort();
  std::string refused = "http://127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string address;
    std::string text;  // exact, or the start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"", "health check timeout: no Elasticsearch node available"},
      {"ftp://127.0.0.1:21", "health check timeout: no Elasticsearch node available"},
      {always503.url(), "health check timeout: no Elasticsearch node available"},
      {unauthorized.url(), "Error 401 (Unauthorized)"},
      {healthDead.url(), "no active connection found: no Elasticsearch node available"},
      {refused, "health check timeout: Head \"" + refused + "\": ", true},
      // What follows the first ':' is no port: it may be what the settings
      // reader left of a password, and is masked.
      {"http://h:port", "parse \"http://h:xxxxx\": ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto opened = Client::Open(Fast(c.address));
    EXPECT_FALSE(opened.ok());
    if (c.prefix) {
      EXPECT_THAT(opened.error(), StartsWith(c.text));
    } else {
      EXPECT_EQ(opened.error(), c.text);
    }
  }
  auto opened = Client::Open(Fast(refused));
  EXPECT_THAT(opened.error(), ::testing::EndsWith(": no Elasticsearch node available"));
}

// What the failure text does not say: addresses that give no node (no
// scheme, another scheme) and nodes that answered the check with a status
// other than 2xx and 401, one line each, passwords masked.
TEST(OpenTest, SaysWhyEachAddressOrNodeWasOfNoUse) {
  BulkEndpoint endpoint;
  endpoint.ScriptHeadStatuses(std::vector<int>(100, 503));
  struct Case {
    std::string address;
    std::vector<std::string> why;
  } cases[] = {
      {"localhost:9200", {R"("localhost:9200" has no scheme: write http://localhost:9200 or https://localhost:9200)"}},
      {"htp://elastic:pw1234@localhost:9200",
       {R"("htp://elastic:xxxxx@localhost:9200": the scheme htp is neither http nor https)"}},
      {"", {"the address is empty: write http://host:9200 or https://host:9200"}},
      {endpoint.url(), {endpoint.url() + " answered the start-up check with Error 503 (Service Unavailable)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::vector<std::string> why;
    EXPECT_FALSE(Client::Open(Fast(c.address), &why).ok());
    EXPECT_EQ(why, c.why);
  }
}

TEST(OpenTest, StartupRequestTimeoutGivesTheHttpClientTextAlone) {
  // A port that takes connections into its backlog but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ClientOptions options = Fast(url);
  options.startup_timeout = milliseconds(200);
  auto opened = Client::Open(options);
  ::close(fd);
  EXPECT_FALSE(opened.ok());
  EXPECT_THAT(opened.error(), StartsWith("Head \"" + url + "\": "));
  EXPECT_THAT(opened.error(), HasSubstr("timed out"));
  EXPECT_THAT(opened.error(), Not(HasSubstr("no Elasticsearch node available")));
}

TEST(OpenTest, SucceedsWhenANodeComesUpWithinTheCheck) {
  BulkEndpoint endpoint;
  endpoint.ScriptHeadStatuses({503, 503, 200});
  ClientOptions options = Fast(endpoint.url());
  options.startup_timeout = milliseconds(2000);
  options.startup_pause = milliseconds(100);
  auto opened = Client::Open(options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE((*opened)->live());
  // Three start-up requests and the initial health check.
  std::vector<test::BulkRequest> requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(Header(requests[0], "accept"), "<none>");
  EXPECT_EQ(Header(requests[0], "user-agent"), "<none>");
  EXPECT_EQ(Header(requests[3], "accept"), "application/json");
  EXPECT_EQ(Header(requests[3], "content-type"), "application/json");
  EXPECT_NE(Header(requests[3], "user-agent"), "<none>");
}

TEST(ClientTest, PathPrefixQueryAndFragment) {
  BulkEndpoint endpoint(BulkEndpointOptions{.path = "/es"});
  auto opened = Client::Open(Fast(endpoint.url() + "/?pretty#frag"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  base::Context ctx;
  std::string body = Body(3);
  BulkResult result = (*opened)->Bulk(body, 3, ctx);
  EXPECT_EQ(result.outcome, SendOutcome::kSent);
  EXPECT_EQ(result.error, "");
  std::vector<test::BulkRequest> requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "HEAD /es");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "HEAD /es");
  EXPECT_EQ(requests[2].method + " " + requests[2].target, "POST /es/_bulk");
  EXPECT_EQ(requests[2].body, body);
  EXPECT_EQ(Header(requests[2], "content-type"), "application/x-ndjson");
  EXPECT_EQ(Header(requests[2], "accept"), "application/json");
  EXPECT_EQ(Header(requests[2], "content-encoding"), "<none>");
  EXPECT_EQ(Header(requests[2], "authorization"), "<none>");
}

TEST(ClientTest, BulkOutcomes) {
  struct Case {
    int status;
    std::map<size_t, int> items;
    SendOutcome outcome;
    std::string error;
    std::vector<size_t> send_again;
    size_t rejected;
  };
  const Case cases[] = {
      {200, {}, SendOutcome::kSent, "", {}, 0},
      {400, {}, SendOutcome::kDrop,
       "Error 400 (Bad Request): scripted status 400 [type=mapper_parsing_exception]", {}, 0},
      {415, {}, SendOutcome::kSendAgain,
       "Error 415 (Unsupported Media Type): scripted status 415 [type=scripted_exception]", {}, 0},
      {413, {}, SendOutcome::kTooLarge,
       "Error 413 (Request Entity Too Large): scripted status 413 [type=scripted_exception]", {}, 0},
      {401, {}, SendOutcome::kSendAgain, "Error 401 (Unauthorized): scripted status 401 [type=scripted_exception]",
       {}, 0},
      {429, {}, SendOutcome::kSendAgain,
       "Error 429 (Too Many Requests): scripted status 429 [type=es_rejected_execution_exception]", {}, 0},
      {503, {}, SendOutcome::kSendAgain,
       "Error 503 (Service Unavailable): scripted status 503 [type=unavailable_shards_exception]", {}, 0},
      {200, {{1, 429}, {2, 400}}, SendOutcome::kSent,
       "2 of 3 documents rejected, 1 kept to send again; first rejection: scripted status 429 "
       "[type=es_rejected_execution_exception]",
       {1}, 1},
  };
  BulkEndpoint endpoint;
  auto opened = Client::Open(Fast(endpoint.url()));
  ASSERT_TRUE(opened.ok()) << opened.error();
  base::Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    endpoint.ScriptBulkStatuses({c.status});
    endpoint.ScriptItemStatuses(c.items);
    BulkResult result = (*opened)->Bulk(Body(3), 3, ctx);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(Items(result.send_again), c.send_again);
    EXPECT_EQ(result.rejected.size(), c.rejected);
    EXPECT_TRUE((*opened)->live());
  }
  // Every request went over the one connection that the client keeps.
  EXPECT_EQ(endpoint.Connections(), 1);
}

TEST(ClientTest, RefusedConnectionMarksTheNodeDeadAndTheNextSendChecksFirst) {
  BulkEndpoint endpoint;
  auto opened = Client::Open(Fast(endpoint.url()));
  ASSERT_TRUE(opened.ok()) << opened.error();
  Client& client = **opened;
  base::Context ctx;
  endpoint.Refuse();

  BulkResult failed = client.Bulk(Body(1), 1, ctx);
  EXPECT_EQ(failed.outcome, SendOutcome::kSendAgain);
  EXPECT_THAT(failed.error, StartsWith("Post \"" + endpoint.url() + "/_bulk\": "));
  EXPECT_EQ(failed.fault, Fault::kUnreachable) << "a refused connection says nothing of the body";
  EXPECT_FALSE(client.live());

  // Dead and still down: the health check fails and no POST is made. The
  // node stays dead: only a check that passes brings it back.
  BulkResult no_node = client.Bulk(Body(1), 1, ctx);
  EXPECT_EQ(no_node.outcome, SendOutcome::kSendAgain);
  EXPECT_EQ(no_node.error, "no available connection: no Elasticsearch node available");
  EXPECT_EQ(no_node.node, kNoNodeIndex);
  EXPECT_EQ(no_node.fault, Fault::kUnreachable);
  EXPECT_FALSE(client.live());
  EXPECT_FALSE(client.Probe());

  // Down again after a transport failure, then up: HEAD first, then POST.
  client.Bulk(Body(1), 1, ctx);
  ASSERT_FALSE(client.live());
  ASSERT_TRUE(endpoint.Accept());
  size_t before = endpoint.Requests().size();
  BulkResult sent = client.Bulk(Body(2), 2, ctx);
  EXPECT_EQ(sent.outcome, SendOutcome::kSent);
  std::vector<test::BulkRequest> requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].method, "HEAD");
  EXPECT_EQ(Header(requests[before], "accept"), "application/json");
  EXPECT_EQ(requests[before + 1].method, "POST");
  EXPECT_EQ(endpoint.DocumentCount(), 2u);
}

// A node that answers its health checks refusing access (its password
// changed, a role taken away) marks no node live, and a bulk request then
// meets the refusal as if its POST had: refused access, named with the
// node and its status, the password masked; no POST goes. A check that
// fails for another reason keeps the text of a node not there.
TEST(ClientTest, ChecksRefusedForTheCredentialsAreARefusedAccess) {
  struct Case {
    int status;
    bool access_refused;
    std::string reason;  // after "no available connection: "
  } cases[] = {
      {401, true, "<node> answered the health check with Error 401 (Unauthorized): "},
      {403, true, "<node> answered the health check with Error 403 (Forbidden): "},
      {503, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    BulkEndpoint endpoint;
    ClientOptions options = Fast(endpoint.url());
    options.username = "orvenna";
    options.password = "s3cr:t-password";
    options.health_interval = milliseconds(20);
    auto opened = Client::Open(options);
    ASSERT_TRUE(opened.ok()) << opened.error();
    Client& client = **opened;
    endpoint.ScriptHeadStatuses(std::vector<int>(10000, c.status));
    ASSERT_TRUE(test::WaitUntil([&] { return !client.live(); }, std::chrono::seconds(5)));
    const size_t posts = endpoint.BulkRequests().size();
    base::Context ctx;
    BulkResult refused = client.Bulk(Body(1), 1, ctx);
    EXPECT_EQ(refused.outcome, SendOutcome::kSendAgain);
    EXPECT_EQ(refused.access_refused(), c.access_refused);
    EXPECT_EQ(refused.status, 0) << "the checks tell when the node takes requests again";
    std::string reason = c.reason;
    if (!reason.empty()) reason.replace(0, 6, "http://orvenna:xxxxx@127.0.0.1:" + std::to_string(endpoint.port()));
    EXPECT_EQ(refused.error, "no available connection: " + reason + "no Elasticsearch node available");
    EXPECT_THAT(refused.error, Not(HasSubstr("s3cr")));
    EXPECT_EQ(endpoint.BulkRequests().size(), posts);
    endpoint.ScriptHeadStatuses({});
    ASSERT_TRUE(test::WaitUntil([&] { return client.live(); }, std::chrono::seconds(5)));
    EXPECT_EQ(client.Bulk(Body(1), 1, ctx).outcome, SendOutcome::kSent);
  }
}

// A connection that closes on the body without an answer (a proxy that
// refuses its size) is a lost post on the node it went to.
TEST(ClientTest, AConnectionResetOnTheBodyIsALostPost) {
  BulkEndpoint endpoint;
  auto opened = Client::Open(Fast(endpoint.url()));
  ASSERT_TRUE(opened.ok()) << opened.error();
  base::Context ctx;
  endpoint.RefuseLargerThan(64 << 10, /*before_reading=*/true);
  std::string large = "{\"index\":{}}\n{\"m\":\"" + std::string(4 << 20, 'x') + "\"}\n";
  BulkResult lost = (*opened)->Bulk(large, 1, ctx);
  EXPECT_EQ(lost.outcome, SendOutcome::kSendAgain);
  EXPECT_EQ(lost.fault, Fault::kLostPost) << lost.error;
  EXPECT_EQ(lost.node, 0u);
  BulkResult taken = (*opened)->Bulk(Body(2), 2, ctx);
  EXPECT_EQ(taken.outcome, SendOutcome::kSent) << taken.error;
  EXPECT_EQ(taken.fault, Fault::kNone);
  EXPECT_EQ(taken.node, 0u);
}

TEST(ClientTest, BasicAuthOnEveryRequestAndThePasswordIsNeverShown) {
  BulkEndpoint endpoint;
  std::string address = "http://elastic:s3cr%3At@127.0.0.1:" + std::to_string(endpoint.port());
  auto opened = Client::Open(Fast(address));
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)->Nodes().at(0).address, "http://elastic:xxxxx@127.0.0.1:" + std::to_string(endpoint.port()));
  base::Context ctx;
  endpoint.ScriptBulkStatuses({401});
  std::string texts = (*opened)->Bulk(Body(1), 1, ctx).error;
  for (const test::BulkRequest& r : endpoint.Requests()) {
    // base64 of "elastic:s3cr:t"
    EXPECT_EQ(Header(r, "authorization"), "Basic ZWxhc3RpYzpzM2NyOnQ=") << r.method;
  }
  endpoint.Refuse();
  texts += (*opened)->Bulk(Body(1), 1, ctx).error;
  texts += Client::Open(Fast(address)).error();
  texts += Client::Open(Fast("http://elastic:s3cr%3At@h:bad")).error();
  EXPECT_THAT(texts, HasSubstr("xxxxx"));
  EXPECT_THAT(texts, Not(HasSubstr("s3cr")));
}

// The credentials of the settings go with every request to the node (the
// start-up check, the health checks, the bulk requests, the pipeline's
// check): an API key as "Authorization: ApiKey <value>", exactly as given,
// or a user and password as basic authentication for every node; a node
// that requires them refuses the client without. Neither is ever shown.
TEST(ClientTest, CredentialsOfTheSettingsGoWithEveryRequest) {
  struct Case {
    std::string api_key, username, password;
    std::string header;
  } cases[] = {
      {"VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==", "", "",
       "ApiKey VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw=="},
      {"", "orvenna", "s3cr:t", "Basic b3J2ZW5uYTpzM2NyOnQ="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    BulkEndpoint endpoint;
    endpoint.RequireAuthorization(c.header);
    endpoint.SetPipelines({"logs pipe"});
    ClientOptions options = Fast(endpoint.url());
    EXPECT_EQ(Client::Open(options).error(), "Error 401 (Unauthorized)");
    options.api_key = c.api_key;
    options.username = c.username;
    options.password = c.password;
    options.pipeline = "logs pipe";
    options.idle_check_interval = milliseconds(20);
    options.health_interval = milliseconds(40);
    auto opened = Client::Open(options);
    ASSERT_TRUE(opened.ok()) << opened.error();
    base::Context ctx;
    EXPECT_EQ((*opened)->Bulk(Body(2), 2, ctx).outcome, SendOutcome::kSent);
    std::string why;
    EXPECT_EQ((*opened)->CheckPipeline("logs pipe", &why), Client::PipelineCheck::kExists);
    EXPECT_EQ((*opened)->CheckPipeline("other", &why), Client::PipelineCheck::kMissing);
    ASSERT_TRUE(test::WaitUntil([&] { return endpoint.Requests().size() >= 8; }, std::chrono::seconds(10)));
    std::set<std::string> methods;
    for (const test::BulkRequest& r : endpoint.Requests()) {
      if (Header(r, "authorization") == "<none>") continue;  // the first Open's
      methods.insert(r.method);
      EXPECT_EQ(Header(r, "authorization"), c.header) << r.method << " " << r.target;
    }
    EXPECT_EQ(methods, (std::set<std::string>{"GET", "HEAD", "POST"}));
    EXPECT_EQ(endpoint.BulkRequests().at(0).target, "/_bulk?pipeline=logs%20pipe");
    endpoint.ScriptBulkStatuses({500});
    std::string texts = (*opened)->Bulk(Body(1), 1, ctx).error;
    endpoint.Refuse();
    texts += (*opened)->Bulk(Body(1), 1, ctx).error;
    EXPECT_THAT(texts, Not(HasSubstr("s3cr")));
    EXPECT_THAT(texts, Not(HasSubstr("VnVhQ2ZHY0")));
  }
}

// A node that does not let the user read pipelines (403), or does not
// answer, is no proof that the pipeline is missing.
TEST(ClientTest, APipelineNotToBeAskedForIsUnknown) {
  BulkEndpoint endpoint;
  auto opened = Client::Open(Fast(endpoint.url()));
  ASSERT_TRUE(opened.ok()) << opened.error();
  endpoint.RequireAuthorization("ApiKey other");
  std::string why;
  EXPECT_EQ((*opened)->CheckPipeline("p", &why), Client::PipelineCheck::kUnknown);
  EXPECT_THAT(why, StartsWith("Error 401 (Unauthorized)"));
}

// Every request is bounded: a node that takes a request and does not
// answer costs the request time-out, and the documents go again. The
// shutdown's cut-off ends a request under way at once.
TEST(ClientTest, ANodeThatDoesNotAnswerCostsTheTimeOutOnly) {
  BulkEndpoint endpoint;
  ClientOptions options = Fast(endpoint.url());
  options.request_timeout = milliseconds(300);
  auto opened = Client::Open(options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  endpoint.HoldAnswers(std::chrono::seconds(30));
  base::Context ctx;
  auto begin = base::Clock::now();
  BulkResult result = (*opened)->Bulk(Body(2), 2, ctx);
  EXPECT_LT(base::Clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(result.outcome, SendOutcome::kSendAgain);
  EXPECT_EQ(result.fault, Fault::kTimedOut);
  EXPECT_THAT(result.error, HasSubstr("timed out"));
  EXPECT_TRUE((*opened)->live()) << "one node: a time-out says nothing of it";

  options.request_timeout = milliseconds(30000);
  auto second = Client::Open(options);
  ASSERT_TRUE(second.ok()) << second.error();
  std::thread cut([&] {
    ASSERT_TRUE(endpoint.WaitForBulkRequests(2, std::chrono::seconds(10)));
    (*second)->CutOffAt(base::Clock::now());
  });
  begin = base::Clock::now();
  result = (*second)->Bulk(Body(2), 2, ctx);
  cut.join();
  EXPECT_LT(base::Clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(result.outcome, SendOutcome::kSendAgain);
  EXPECT_EQ(result.error, "the shutdown's time for the last requests is up");
}

// With two lanes two requests are under way at once, each on a connection
// of its own; a third caller waits for a lane. The node holds its answers,
// so the requests it has seen are the ones under way.
TEST(ClientTest, AsManyRequestsAreUnderWayAsThereAreLanes) {
  BulkEndpoint endpoint;
  ClientOptions options = Fast(endpoint.url());
  options.workers = 2;
  auto opened = Client::Open(options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  endpoint.HoldAnswers(milliseconds(2000));
  base::Context ctx;
  std::vector<std::thread> callers;
  std::atomic<int> sent{0};
  for (int k = 0; k < 3; ++k) {
    callers.emplace_back([&] {
      if ((*opened)->Bulk(Body(1), 1, ctx).outcome == SendOutcome::kSent) ++sent;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(sent.load(), 3);
  std::vector<test::BulkRequest> bulks = endpoint.BulkRequests();
  ASSERT_EQ(bulks.size(), 3u);
  std::sort(bulks.begin(), bulks.end(), [](const auto& a, const auto& b) { return a.received < b.received; });
  // The first two came together; the third only once an answer, held two
  // seconds, freed a lane.
  EXPECT_LT(bulks[1].received - bulks[0].received, milliseconds(1000));
  EXPECT_GE(bulks[2].received - bulks[0].received, milliseconds(1500));
  EXPECT_NE(bulks[0].connection, bulks[1].connection);
}

// A 2xx bulk answer is read as it comes, whatever its length: no item
// counts as taken without its status, also past the bound of what is kept
// of other answers. An answer that is not 2xx is kept up to the bound;
// past it, the request failed whole.
TEST(ClientTest, A2xxAnswerIsReadWholeWhateverItsLength) {
  BulkEndpoint endpoint;
  ClientOptions options = Fast(endpoint.url());
  options.max_answer_bytes = 40;
  auto opened = Client::Open(options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  base::Context ctx;
  endpoint.ScriptItemStatuses({{0, 429}, {1, 400}, {500, 503}});
  BulkResult read = (*opened)->Bulk(Body(1000), 1000, ctx);
  EXPECT_EQ(read.outcome, SendOutcome::kSent);
  EXPECT_EQ(Items(read.send_again), (std::vector<size_t>{0, 500}));
  ASSERT_EQ(read.rejected.size(), 1u);
  EXPECT_EQ(read.rejected[0].item, 1u);
  EXPECT_EQ(read.rejected[0].type, "mapper_parsing_exception");
  endpoint.ScriptBulkStatuses({503});
  BulkResult failed = (*opened)->Bulk(Body(3), 3, ctx);
  EXPECT_EQ(failed.outcome, SendOutcome::kSendAgain);
  EXPECT_THAT(failed.error, HasSubstr("its documents are sent again"));
}

// Bodies go gzip-compressed when asked, and the node reads exactly the body.
TEST(ClientTest, GzipBodiesDecompressToTheBody) {
  BulkEndpoint endpoint;
  ClientOptions options = Fast(endpoint.url());
  options.gzip_level = 1;
  auto opened = Client::Open(options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  base::Context ctx;
  std::string body = Body(500);
  EXPECT_EQ((*opened)->Bulk(body, 500, ctx).outcome, SendOutcome::kSent);
  std::vector<test::BulkRequest> bulks = endpoint.BulkRequests();
  ASSERT_EQ(bulks.size(), 1u);
  EXPECT_EQ(bulks[0].body, body);
  EXPECT_EQ(Header(bulks[0], "content-encoding"), "gzip");
  EXPECT_THAT(Header(bulks[0], "accept-encoding"), HasSubstr("gzip"));
  EXPECT_LT(bulks[0].wire_bytes * 5, body.size());
  EXPECT_EQ(endpoint.DocumentCount(), 500u);
}

// Several nodes: requests take turns over the live ones; a request that
// gets no answer, or a 503, goes to the next node at once; a node that let
// a request time out is left alone until its health check passes.
TEST(ClientTest, SeveralNodesTakeTurnsAndStandInForEachOther) {
  BulkEndpoint a, b, c;
  ClientOptions options = Fast(a.url() + "," + b.url() + ", " + c.url());
  options.request_timeout = milliseconds(300);
  auto opened = Client::Open(options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Client& client = **opened;
  base::Context ctx;
  for (int i = 0; i < 6; ++i) ASSERT_EQ(client.Bulk(Body(1), 1, ctx).outcome, SendOutcome::kSent);
  EXPECT_EQ(a.BulkRequests().size(), 2u);
  EXPECT_EQ(b.BulkRequests().size(), 2u);
  EXPECT_EQ(c.BulkRequests().size(), 2u);

  // a: 503; b: refused. The request goes on to c within the same call.
  a.ScriptBulkStatuses({503});
  b.Refuse();
  BulkResult result = client.Bulk(Body(1), 1, ctx);
  EXPECT_EQ(result.outcome, SendOutcome::kSent) << result.error;
  EXPECT_EQ(c.BulkRequests().size(), 3u);

  // c hangs: its time-out marks it dead; a and c are tried, a takes it.
  ASSERT_TRUE(b.Accept());
  c.HoldAnswers(std::chrono::seconds(30));
  size_t sent_before = a.DocumentCount() + b.DocumentCount();
  for (int i = 0; i < 4; ++i) client.Bulk(Body(1), 1, ctx);
  std::vector<NodeState> nodes = client.Nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_FALSE(nodes[2].live) << "a node that timed out stays out of turn";
  EXPECT_EQ(a.DocumentCount() + b.DocumentCount(), sent_before + 4) << "every request found a live node";
  EXPECT_LE(c.BulkRequests().size(), 4u) << "the hung node got one request, not every third";
}

// With several nodes the start-up failure names each node, passwords
// masked.
TEST(OpenTest, SeveralNodesThatDoNotAnswerAreEachNamed) {
  uint16_t one = ClosedPort(), two = ClosedPort();
  std::string address = "http://u:s3cret@127.0.0.1:" + std::to_string(one) + ",http://127.0.0.1:" + std::to_string(two);
  auto opened = Client::Open(Fast(address));
  EXPECT_FALSE(opened.ok());
  EXPECT_THAT(opened.error(),
              StartsWith("health check timeout: Head \"http://u:xxxxx@127.0.0.1:" + std::to_string(one)));
  EXPECT_THAT(opened.error(), HasSubstr("; Head \"http://127.0.0.1:" + std::to_string(two)));
  EXPECT_THAT(opened.error(), ::testing::EndsWith(": no Elasticsearch node available"));
  EXPECT_THAT(opened.error(), Not(HasSubstr("s3cret")));
}

// Every bulk request is counted by outcome and status class, one that found
// no node as well; each POST's time goes into the histogram.
TEST(ClientTest, CountsEachRequestByOutcomeAndStatusClass) {
  metrics::Registry registry;
  ClientMetrics counted;
  counted.requests = &registry.AddCounter("requests_total", "Requests.", {"outcome", "status_class"});
  counted.request_seconds = registry.AddHistogram("request_seconds", "Request time.", {0.5, 10}).With();
  BulkEndpoint endpoint;
  ClientOptions options = Fast(endpoint.url());
  options.metrics = &counted;
  auto opened = Client::Open(options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  base::Context ctx;
  endpoint.ScriptBulkStatuses({200, 400, 413, 503});
  for (int i = 0; i < 4; ++i) (*opened)->Bulk(Body(2), 2, ctx);
  endpoint.Refuse();
  (*opened)->Bulk(Body(1), 1, ctx);  // a failed POST
  (*opened)->Bulk(Body(1), 1, ctx);  // no node: no POST
  struct Case {
    const char* outcome;
    const char* status_class;
    uint64_t count;
  } cases[] = {{"sent", "2xx", 1},      {"dropped", "4xx", 1},    {"too_large", "4xx", 1},
               {"send_again", "5xx", 1}, {"send_again", "none", 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(counted.requests->With({c.outcome, c.status_class})->Value(), c.count)
        << c.outcome << " " << c.status_class;
  }
  EXPECT_EQ(counted.requests->size(), 5u);
  metrics::Histogram::Counts times = counted.request_seconds->Read();
  EXPECT_EQ(times.buckets[0] + times.buckets[1] + times.buckets[2], 5u);
}

// With idle checks, a node that no request goes to is checked often enough
// that its last success stays recent; the mark follows the checks.
TEST(ClientTest, IdleChecksKeepTheLastSuccessRecent) {
  BulkEndpoint endpoint;
  ClientOptions options = Fast(endpoint.url());
  options.idle_check_interval = milliseconds(200);
  auto opened = Client::Open(options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const size_t after_open = endpoint.Requests().size();
  ASSERT_TRUE(endpoint.WaitForRequests(after_open + 3, milliseconds(5000)));
  EXPECT_EQ(endpoint.Requests().back().method, "HEAD");
  EXPECT_LT(base::Clock::now() - (*opened)->Nodes()[0].last_success, milliseconds(1000));

  endpoint.Refuse();
  EXPECT_TRUE(test::WaitUntil([&] { return !(*opened)->live(); }, std::chrono::seconds(5), milliseconds(10)))
      << "a failed idle check marks the node dead";
}

TEST(ClientTest, HealthThreadKeepsTheMark) {
  BulkEndpoint endpoint;
  ClientOptions options = Fast(endpoint.url());
  options.health_interval = milliseconds(50);
  auto opened = Client::Open(options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  endpoint.ScriptHeadStatuses(std::vector<int>(1000, 503));
  EXPECT_TRUE(test::WaitUntil([&] { return !(*opened)->live(); }, std::chrono::seconds(5)));
  endpoint.ScriptHeadStatuses({});
  EXPECT_TRUE(test::WaitUntil([&] { return (*opened)->live(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace orvenna::elasticsearch
