// TopicWatch against the real etcd server: agents that come, leave or share a
// topic, a burst read once, etcd restarted and its history compacted while the
// watch is down, a connection that dies without a word, reads that fail,
// invalid lists, and a login whose tokens expire between changes. The watch's
// threads log and call back; the test thread waits for both, each wait
// bounded.
#include "agents/topic_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "etcd/tls.h"
#include "kv.grpc.pb.h"
#include "support/etcd_server.h"
#include "support/etcd_suite.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/tcp_relay.h"
#include "support/wait.h"

namespace orvenna::agents {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kWaitLimit = std::chrono::seconds(20);

const TopicWatchOptions kQuick{.debounce = milliseconds(200),
                               .max_delay = milliseconds(5000),
                               .read_timeout = milliseconds(1000),
                               .pauses = {.min_pause = milliseconds(20), .max_pause = milliseconds(200)}};

// Holds the logging thread of the suite's log capture: after HoldAt, the
// thread that logs a line beginning with the given text waits there until
// Release (kWaitLimit at most), so that the test can change etcd meanwhile.
class LogGate {
 public:
  explicit LogGate(test::LogCapture& log) : log_(log) {
    log_.OnEachLine([this](std::string_view line) { Hold(line); });
  }
  ~LogGate() {
    Release();
    log_.OnEachLine({});
  }

  void HoldAt(std::string prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = std::move(prefix);
  }

  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_.clear();
    }
    cv_.notify_all();
  }

 private:
  void Hold(std::string_view line) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!hold_.empty() && line.starts_with(hold_)) cv_.wait_for(lock, kWaitLimit, [this] { return hold_.empty(); });
  }

  test::LogCapture& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string hold_;  // guarded by mu_
};

// The watch's changes as lines: the added topics with "+", the removed ones
// with "-", then "|" and the whole set.
class Changes {
 public:
  OnTopicChange Callback() {
    return [this](const TopicChange& change) { Record(change); };
  }

  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return lines_.size() >= count; });
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  void Record(const TopicChange& change) {
    std::string line;
    for (const std::string& topic : change.added) line += "+" + topic + " ";
    for (const std::string& topic : change.removed) line += "-" + topic + " ";
    line += "|";
    for (const std::string& topic : change.topics) line += " " + topic;
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A KV service in front of a real etcd that counts the reads it forwards.
class CountingKV final : public etcdserverpb::KV::Service {
 public:
  explicit CountingKV(const std::string& etcd_endpoint)
      : stub_(etcdserverpb::KV::NewStub(grpc::CreateChannel(etcd_endpoint, grpc::InsecureChannelCredentials()))) {}

  grpc::Status Range(grpc::ServerContext*, const etcdserverpb::RangeRequest* request,
                     etcdserverpb::RangeResponse* response) override {
    ++reads_;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    return stub_->Range(&context, *request, response);
  }

  int reads() const { return reads_.load(); }

 private:
  const std::unique_ptr<etcdserverpb::KV::Stub> stub_;
  std::atomic<int> reads_{0};
};

// `service` served on loopback `port`.
std::unique_ptr<grpc::Server> Serve(grpc::Service* service, int port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

int64_t MillisecondsOf(const std::function<void()>& call) {
  auto begin = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin).count();
}

std::string Topic(const std::string& name) { return R"([{"topic":")" + name + R"("}])"; }

class TopicWatchTest : public test::EtcdSuite {
 protected:
  // An active agent `id` with collector list `config`: the list first, so
  // that the agent is complete once it is active.
  static void PutAgent(test::EtcdServer& server, const std::string& id, const std::string& config) {
    ASSERT_TRUE(server.Put("/vendrik/config/" + id, config));
    ASSERT_TRUE(server.Put("/vendrik/active/" + id, "1"));
  }

  // The service's start-up read of `server`: a client is connected, then
  // ReadTopics reads through it. The watch goes over its connection.
  StartupTopics ReadAtStartUp(const test::EtcdServer& server) { return ReadAtStartUp(server.Endpoint()); }
  StartupTopics ReadAtStartUp(const std::string& endpoint, const etcd::ClientOptions& client_options = {}) {
    base::Result<std::unique_ptr<etcd::Client>> connected = etcd::Connect(endpoint, client_options);
    EXPECT_TRUE(connected.ok()) << connected.error();
    if (!connected.ok()) return {};
    connection_ = std::move(*connected);
    base::Result<StartupTopics> read = ReadTopics(*connection_);
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? std::move(*read) : StartupTopics{};
  }

  // A watch over the start-up client's connection, reading through a client
  // of its own at `reads_endpoint`. Lines logged before it starts are
  // dropped.
  std::unique_ptr<TopicWatch> StartWatch(StartupTopics startup, const std::string& reads_endpoint,
                                         TopicWatchOptions options = kQuick,
                                         const etcd::ClientOptions& client_options = {}) {
    base::Result<std::unique_ptr<etcd::Client>> reads = etcd::Client::Create(reads_endpoint, client_options);
    EXPECT_TRUE(reads.ok()) << reads.error();
    if (!reads.ok()) return nullptr;
    log_.Clear();
    return TopicWatch::Start(std::move(*reads), *connection_, std::move(startup), changes_.Callback(), options);
  }

  // An etcd of its own with agent a (topic ta), watched; agent b (tb) added
  // and seen; then etcd stopped until the watch is lost, started again, agent
  // c (tc) added and a turned inactive while the watch's retry is held at
  // the gate, which the caller releases.
  void ChangeWhileEtcdIsDown(std::unique_ptr<test::EtcdServer>* server, std::unique_ptr<TopicWatch>* watch) {
    std::string error;
    *server = test::EtcdServer::Start({}, &error);
    ASSERT_NE(*server, nullptr) << error;
    test::EtcdServer& etcd = **server;
    PutAgent(etcd, "a", Topic("ta"));
    *watch = StartWatch(ReadAtStartUp(etcd), etcd.Endpoint());
    PutAgent(etcd, "b", Topic("tb"));
    ASSERT_TRUE(changes_.WaitForCount(1));

    gate_.HoldAt("etcd watch lost");
    etcd.Stop();
    ASSERT_TRUE(log_.WaitForPrefix("etcd watch lost, retrying: ", 1, kWaitLimit));
    ASSERT_TRUE(etcd.Restart(&error)) << error;
    PutAgent(etcd, "c", Topic("tc"));
    ASSERT_TRUE(etcd.Put("/vendrik/active/a", "0"));
  }

  int64_t StoreRevision(const test::EtcdServer& server) {
    base::Result<std::unique_ptr<etcd::Client>> client = etcd::Client::Create(server.Endpoint());
    EXPECT_TRUE(client.ok()) << client.error();
    if (!client.ok()) return 0;
    base::Result<etcd::KeyValues> read =
        (*client)->Range(agents::kAgentsPrefix, etcd::PrefixRangeEnd(agents::kAgentsPrefix));
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? read->revision : 0;
  }

  LogGate gate_{log_};
  Changes changes_;
  std::unique_ptr<etcd::Client> connection_;  // the start-up's client
};

// Only the new agent is logged, with the start-up's lines; the watch then
// stops at once.
TEST_F(TopicWatchTest, AgentAddedBringsItsTopic) {
  PutAgent(*server_, "a", Topic("ta"));
  std::unique_ptr<TopicWatch> watch = StartWatch(ReadAtStartUp(*server_), server_->Endpoint());
  const std::string b = R"([{"topic":"tb"},{"path":"/var/log/b"}])";
  PutAgent(*server_, "b", b);

  ASSERT_TRUE(changes_.WaitForCount(1));
  EXPECT_THAT(changes_.Lines(), ElementsAre("+tb | ta tb"));
  EXPECT_THAT(log_.Lines(), ElementsAre("load config from:/vendrik/config/b ", "Init config:" + b + " ",
                                        "collector without topic left out, config:" + b + " "));
  EXPECT_LT(MillisecondsOf([&] { watch->Stop(); }), 1000);
}

// Every way an agent can stop counting takes its topic along, with one line
// for it and none for the agent that stays.
TEST_F(TopicWatchTest, AgentThatLeavesTakesItsTopicAlong) {
  struct Case {
    std::string name;
    std::function<bool(test::EtcdServer&)> change;
    std::vector<std::string> lines;
  };
  const std::string inactive = "config no longer active:/vendrik/config/a";
  const std::vector<Case> cases = {
      {"flag 0", [](test::EtcdServer& s) { return s.Put("/vendrik/active/a", "0"); }, {inactive}},
      {"flag deleted", [](test::EtcdServer& s) { return s.Delete("/vendrik/active/a"); }, {inactive}},
      {"flag with a line end", [](test::EtcdServer& s) { return s.Put("/vendrik/active/a", "1\n"); }, {inactive}},
      {"list deleted",
       [](test::EtcdServer& s) { return s.Delete("/vendrik/config/a"); },
       {"config removed:/vendrik/config/a"}},
      {"list emptied",
       [](test::EtcdServer& s) { return s.Put("/vendrik/config/a", "[]"); },
       {"load config from:/vendrik/config/a ", "Init config:[] "}},
      // As a fresh start would: a list that does not decode names no topic.
      {"list made invalid",
       [](test::EtcdServer& s) { return s.Put("/vendrik/config/a", "[{"); },
       {"load config from:/vendrik/config/a ",
        "json decode config([{) err :  err: " + DecodeVendrikConfig("[{").error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->ClearPrefix("/vendrik/"));
    PutAgent(*server_, "a", Topic("ta"));
    PutAgent(*server_, "b", Topic("tb"));
    changes_.Clear();
    std::unique_ptr<TopicWatch> watch = StartWatch(ReadAtStartUp(*server_), server_->Endpoint());
    ASSERT_TRUE(c.change(*server_));
    ASSERT_TRUE(changes_.WaitForCount(1));
    EXPECT_THAT(changes_.Lines(), ElementsAre("-ta | tb"));
    EXPECT_EQ(log_.Lines(), c.lines);
  }
}

TEST_F(TopicWatchTest, TopicOfTwoAgentsStaysWhileOneNamesIt) {
  const std::string a = R"([{"topic":"shared"},{"topic":"ta"}])";
  PutAgent(*server_, "a", a);
  PutAgent(*server_, "b", Topic("shared"));
  std::unique_ptr<TopicWatch> watch = StartWatch(ReadAtStartUp(*server_), server_->Endpoint());

  ASSERT_TRUE(server_->Put("/vendrik/active/a", "0"));
  ASSERT_TRUE(changes_.WaitForCount(1));
  ASSERT_TRUE(server_->Put("/vendrik/active/b", "0"));
  ASSERT_TRUE(changes_.WaitForCount(2));
  ASSERT_TRUE(server_->Put("/vendrik/active/a", "1"));
  ASSERT_TRUE(changes_.WaitForCount(3));

  EXPECT_THAT(changes_.Lines(), ElementsAre("-ta | shared", "-shared |", "+shared +ta | shared ta"));
  EXPECT_THAT(log_.Lines(), ElementsAre("config no longer active:/vendrik/config/a",
                                        "config no longer active:/vendrik/config/b",
                                        "load config from:/vendrik/config/a ", "Init config:" + a + " "));
}

// Writes in quick succession are read once, after the last, and give one
// change without the states between; the next change is read on its own.
TEST_F(TopicWatchTest, BurstIsReadOnceAndGivesOneChange) {
  CountingKV kv(server_->Endpoint());
  int port = test::FreeLoopbackPort();
  std::unique_ptr<grpc::Server> reads_server = Serve(&kv, port);
  ASSERT_NE(reads_server, nullptr);
  TopicWatchOptions options = kQuick;
  options.debounce = milliseconds(1000);
  std::unique_ptr<TopicWatch> watch = StartWatch(ReadAtStartUp(*server_), Loopback(port), options);

  for (const char* id : {"1", "2", "3", "4"}) PutAgent(*server_, id, Topic(std::string("t") + id));
  ASSERT_TRUE(server_->Put("/vendrik/active/4", "0"));
  ASSERT_TRUE(changes_.WaitForCount(1));
  EXPECT_EQ(kv.reads(), 1);
  PutAgent(*server_, "s", Topic("ts"));
  ASSERT_TRUE(changes_.WaitForCount(2));

  EXPECT_THAT(changes_.Lines(), ElementsAre("+t1 +t2 +t3 | t1 t2 t3", "+ts | t1 t2 t3 ts"));
  EXPECT_EQ(kv.reads(), 2);
  watch->Stop();
  reads_server->Shutdown();
}

// A change made after the start-up read but before the watch starts is not
// missed: the watch begins just after the read's revision.
TEST_F(TopicWatchTest, ChangeBetweenStartUpReadAndWatchIsSeen) {
  PutAgent(*server_, "a", Topic("ta"));
  StartupTopics startup = ReadAtStartUp(*server_);
  PutAgent(*server_, "b", Topic("tb"));
  std::unique_ptr<TopicWatch> watch = StartWatch(std::move(startup), server_->Endpoint());

  ASSERT_TRUE(changes_.WaitForCount(1));
  EXPECT_THAT(changes_.Lines(), ElementsAre("+tb | ta tb"));
}

// Changes the start-up already saw come again (its first read was older than
// its last): they give no change and no line; the next agent alone does.
TEST_F(TopicWatchTest, ChangeSeenTwiceIsHarmless) {
  PutAgent(*server_, "a", Topic("ta"));
  int64_t before = StoreRevision(*server_);
  PutAgent(*server_, "b", Topic("tb"));
  StartupTopics startup = ReadAtStartUp(*server_);
  ASSERT_THAT(startup.topics, ElementsAre("ta", "tb"));
  startup.revision = before;
  std::unique_ptr<TopicWatch> watch = StartWatch(std::move(startup), server_->Endpoint());
  PutAgent(*server_, "s", Topic("ts"));

  ASSERT_TRUE(changes_.WaitForCount(1));
  EXPECT_THAT(changes_.Lines(), ElementsAre("+ts | ta tb ts"));
  EXPECT_THAT(log_.Lines(), ElementsAre("load config from:/vendrik/config/s ", "Init config:" + Topic("ts") + " "));
}

// A list that does not decode logs its error once and leaves the set as it
// is; a list with one bad element logs its error and adds the good ones.
TEST_F(TopicWatchTest, InvalidListLogsItsErrorAndChangesNothingElse) {
  PutAgent(*server_, "a", Topic("ta"));
  std::unique_ptr<TopicWatch> watch = StartWatch(ReadAtStartUp(*server_), server_->Endpoint());
  const std::string bad = R"([{"topic":)";
  PutAgent(*server_, "bad", bad);
  PutAgent(*server_, "s", Topic("ts"));
  ASSERT_TRUE(changes_.WaitForCount(1));
  const std::string part = R"([{"topic":5},{"topic":"tp"}])";
  PutAgent(*server_, "part", part);
  ASSERT_TRUE(changes_.WaitForCount(2));

  EXPECT_THAT(changes_.Lines(), ElementsAre("+ts | ta ts", "+tp | ta tp ts"));
  std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "load config from:/vendrik/config/bad "), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "json decode config(" + bad + ") err :  err: " + DecodeVendrikConfig(bad).error),
            1);
  EXPECT_THAT(lines, Not(Contains("Init config:" + bad + " ")));
  EXPECT_THAT(log_.WithPrefix("json decode config(" + part + ") err :  err: json: cannot unmarshal number"),
              ElementsAre(HasSubstr("into Collector.topic of type string")));
  EXPECT_THAT(lines, Contains("Init config:" + part + " "));
  EXPECT_THAT(log_.WithPrefix("load config from:/vendrik/config/a "), IsEmpty());
}

// etcd killed and started again: one line when the watch is lost, one when
// it is back, and the changes made before the watch tried again are read.
TEST_F(TopicWatchTest, EtcdRestartedWhileRunningIsFollowedAgain) {
  std::unique_ptr<test::EtcdServer> server;
  std::unique_ptr<TopicWatch> watch;
  ASSERT_NO_FATAL_FAILURE(ChangeWhileEtcdIsDown(&server, &watch));
  gate_.Release();
  ASSERT_TRUE(changes_.WaitForCount(2));

  EXPECT_THAT(changes_.Lines(), ElementsAre("+tb | ta tb", "+tc -ta | tb tc"));
  EXPECT_THAT(log_.WithPrefix("etcd watch lost, retrying: "),
              ElementsAre(HasSubstr("etcd watch lost, retrying: rpc error: code = Unavailable")));
  EXPECT_THAT(log_.WithPrefix("etcd watch is back"), ElementsAre("etcd watch is back"));
  std::vector<std::string> lines = log_.Lines();
  auto back = std::find(lines.begin(), lines.end(), "etcd watch is back");
  EXPECT_THAT(std::vector<std::string>(back, lines.end()),
              Contains("config no longer active:/vendrik/config/a"));
  EXPECT_THAT(std::vector<std::string>(back, lines.end()), Contains("load config from:/vendrik/config/c "));
}

std::string Pem(const std::string& path, etcd::PemKind kind) {
  base::Result<std::string> pem = etcd::ReadPem(path, kind);
  EXPECT_TRUE(pem.ok()) << path << ": " << pem.error();
  return pem.ok() ? *pem : std::string();
}

// With a login (TLS, the certificate without a name, a password), across
// tokens that etcd drops for their TTL (1 s): agents added one by one, each
// only once etcd has dropped every token given so far (its log says so).
// Each is read once and delivered once, in order; the watch's reads log in
// once more within each read after a pause (no read fails), while the
// start-up's client, whose token the open watch no longer needs, logged in
// once.
TEST_F(TopicWatchTest, AgentsAddedAfterTheTokensExpiredAreReadWithANewLoginEach) {
  std::string error;
  auto server = test::EtcdServer::Start(
      {.tls = true, .client_cert_auth = true, .auth = true, .token_ttl = std::chrono::seconds(1)}, &error);
  ASSERT_NE(server, nullptr) << error;
  PutAgent(*server, "a", Topic("ta"));
  const test::EtcdTlsFiles& files = server->TlsFiles();
  const etcd::ClientOptions options{.tls = {.ca = Pem(files.ca, etcd::PemKind::kCertificates),
                                            .certificate = Pem(files.anonymous_cert, etcd::PemKind::kCertificates),
                                            .key = Pem(files.anonymous_key, etcd::PemKind::kPrivateKey)},
                                    .login = etcd::Login{test::kEtcdReader, server->ReaderPassword()}};
  StartupTopics startup = ReadAtStartUp(server->Endpoint(), options);
  ASSERT_THAT(startup.topics, ElementsAre("ta"));
  base::Result<std::unique_ptr<etcd::Client>> reads = etcd::Client::Create(server->Endpoint(), options);
  ASSERT_TRUE(reads.ok()) << reads.error();
  const etcd::Client& watch_reads = **reads;  // owned by the watch, which outlives its use here
  log_.Clear();
  std::unique_ptr<TopicWatch> watch =
      TopicWatch::Start(std::move(*reads), *connection_, std::move(startup), changes_.Callback(), kQuick);
  auto every_token_expired = [&] {
    return server->ExpiredTokens(test::kEtcdReader) >=
           static_cast<int>(connection_->Authentications() + watch_reads.Authentications());
  };
  ASSERT_TRUE(test::WaitUntil(every_token_expired, std::chrono::seconds(10), milliseconds(50)));

  const std::vector<std::string> added = {"b", "c", "d"};
  for (size_t i = 0; i < added.size(); ++i) {
    PutAgent(*server, added[i], Topic("t" + added[i]));
    ASSERT_TRUE(changes_.WaitForCount(i + 1)) << added[i];
    ASSERT_TRUE(test::WaitUntil(every_token_expired, std::chrono::seconds(10), milliseconds(50)));
  }
  watch->Stop();
  EXPECT_THAT(changes_.Lines(), ElementsAre("+tb | ta tb", "+tc | ta tb tc", "+td | ta tb tc td"));
  EXPECT_EQ(watch_reads.Authentications(), added.size());
  EXPECT_EQ(connection_->Authentications(), 1u);
  EXPECT_THAT(log_.WithPrefix("etcd read failed"), IsEmpty());
  EXPECT_THAT(log_.WithPrefix("etcd watch lost"), IsEmpty());
  for (const std::string& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr(server->ReaderPassword())));
}

// The connection to etcd dies without a word under the quiet watch (the
// relay frozen: no byte passes, nothing is closed). With the service's
// keepalive, shortened here, the loss is logged within the pings' time and
// time-out, the watch connects again (the relay passes new connections, as a
// NAT makes a new mapping), and an agent added after the freeze brings its
// topic. The start-up's client, the watch and its reads share one
// connection, so the read after the loss goes over the new one at once.
TEST_F(TopicWatchTest, ConnectionThatDiesSilentlyIsNoticedAndAnAgentAddedMeanwhileIsSeen) {
  std::string error;
  auto server = test::EtcdServer::Start({.keepalive_min_time = milliseconds(100)}, &error);
  ASSERT_NE(server, nullptr) << error;
  std::unique_ptr<test::TcpRelay> relay = test::TcpRelay::Start(server->Port(), &error);
  ASSERT_NE(relay, nullptr) << error;
  const etcd::ClientOptions pinged{
      .keepalive = etcd::Keepalive{.time = milliseconds(1000), .timeout = milliseconds(1000)}};
  PutAgent(*server, "a", Topic("ta"));
  std::unique_ptr<TopicWatch> watch =
      StartWatch(ReadAtStartUp(relay->Endpoint(), pinged), relay->Endpoint(), kQuick, pinged);
  PutAgent(*server, "b", Topic("tb"));
  ASSERT_TRUE(changes_.WaitForCount(1));

  ASSERT_TRUE(relay->Freeze(/*pass_new_connections=*/true));
  const auto frozen = std::chrono::steady_clock::now();
  PutAgent(*server, "c", Topic("tc"));
  ASSERT_TRUE(log_.WaitForPrefix("etcd watch lost, retrying: ", 1, kWaitLimit));
  // The next ping within a second, its time-out a second later; the rest
  // is room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - frozen, std::chrono::seconds(6));
  ASSERT_TRUE(changes_.WaitForCount(2));

  EXPECT_THAT(changes_.Lines(), ElementsAre("+tb | ta tb", "+tc | ta tb tc"));
  EXPECT_THAT(log_.WithPrefix("etcd watch lost, retrying: "),
              ElementsAre("etcd watch lost, retrying: rpc error: code = Unavailable desc = keepalive watchdog "
                          "timeout"));
  EXPECT_THAT(log_.WithPrefix("etcd watch is back"), ElementsAre("etcd watch is back"));
  EXPECT_THAT(log_.WithPrefix("etcd read failed"), IsEmpty());
  EXPECT_EQ(relay->Counts().connections, 2u);
}

// The history the watch needs is compacted while it is down: the whole
// prefix is read again, and the watch goes on with later changes.
TEST_F(TopicWatchTest, CompactionWhileDownIsReconciledByReadingAgain) {
  std::unique_ptr<test::EtcdServer> server;
  std::unique_ptr<TopicWatch> watch;
  ASSERT_NO_FATAL_FAILURE(ChangeWhileEtcdIsDown(&server, &watch));
  // The revision kept is that of a key beside the agents': the watch alone,
  // going on from it, would see nothing of the changes above.
  ASSERT_TRUE(server->Put("/vendrik/elsewhere", "x"));
  int64_t compacted = StoreRevision(*server);
  ASSERT_TRUE(server->Compact(compacted));
  gate_.Release();
  ASSERT_TRUE(changes_.WaitForCount(2));
  PutAgent(*server, "d", Topic("td"));
  ASSERT_TRUE(changes_.WaitForCount(3));

  EXPECT_THAT(changes_.Lines(), ElementsAre("+tb | ta tb", "+tc -ta | tb tc", "+td | tb tc td"));
  EXPECT_THAT(log_.WithPrefix("etcd watch compacted"),
              ElementsAre("etcd watch compacted at revision " + std::to_string(compacted) +
                          ", reading /vendrik/ again"));
  EXPECT_THAT(log_.Lines(), Contains("config no longer active:/vendrik/config/a"));
}

// Reads that fail are logged and tried again after growing pauses, never an
// end; once etcd answers, the change is read.
TEST_F(TopicWatchTest, FailedReadsAreRetriedWithGrowingPauses) {
  PutAgent(*server_, "a", Topic("ta"));
  int port = test::FreeLoopbackPort();  // nothing listens yet
  TopicWatchOptions options = kQuick;
  options.read_timeout = milliseconds(300);
  std::unique_ptr<TopicWatch> watch = StartWatch(ReadAtStartUp(*server_), Loopback(port), options);
  PutAgent(*server_, "b", Topic("tb"));
  ASSERT_TRUE(log_.WaitForPrefix("etcd read failed", 3, kWaitLimit));

  CountingKV kv(server_->Endpoint());
  std::unique_ptr<grpc::Server> reads_server = Serve(&kv, port);
  ASSERT_NE(reads_server, nullptr);
  ASSERT_TRUE(changes_.WaitForCount(1));

  EXPECT_THAT(changes_.Lines(), ElementsAre("+tb | ta tb"));
  std::vector<int> pauses;
  for (const std::string& line : log_.WithPrefix("etcd read failed")) {
    EXPECT_THAT(line, ::testing::MatchesRegex("etcd read failed, retrying in [0-9]+ms: context deadline exceeded"));
    pauses.push_back(std::stoi(line.substr(line.find(" in ") + 4)));
  }
  ASSERT_GE(pauses.size(), 3u);
  EXPECT_TRUE(std::is_sorted(pauses.begin(), pauses.end()));
  EXPECT_GT(pauses[2], pauses[0]);
  watch->Stop();
  reads_server->Shutdown();
}

// Stop ends the pause after a failed read at once, however long it is.
TEST_F(TopicWatchTest, StopEndsAPauseAtOnce) {
  TopicWatchOptions options = kQuick;
  options.read_timeout = milliseconds(200);
  options.pauses = {.min_pause = milliseconds(20000), .max_pause = milliseconds(20000)};
  std::unique_ptr<TopicWatch> watch =
      StartWatch(ReadAtStartUp(*server_), Loopback(test::FreeLoopbackPort()), options);
  PutAgent(*server_, "b", Topic("tb"));
  ASSERT_TRUE(log_.WaitForPrefix("etcd read failed, retrying in ", 1, kWaitLimit));

  EXPECT_LT(MillisecondsOf([&] { watch->Stop(); }), 1000);
  EXPECT_THAT(changes_.Lines(), IsEmpty());
}

}  // namespace
}  // namespace orvenna::agents
