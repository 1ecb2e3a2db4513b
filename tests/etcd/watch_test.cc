// Watcher against the real etcd server: changes under the prefix in order with
// their revisions, a stream broken by etcd's end and re-established when it is
// back, a connection that dies without a word under a quiet stream, a
// compaction while the stream is down, a login whose tokens expire and are
// lost, and Stop at any moment; a stand-in for etcd's login (FakeLogin) for
// the refusals a real etcd gives only with timing. The watcher's
// updates arrive on its thread; the test thread waits for them.
#include "etcd/watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "etcd/fake_login.h"
#include "etcd/tls.h"
#include "support/etcd_server.h"
#include "support/etcd_suite.h"
#include "support/tcp_relay.h"
#include "support/wait.h"

namespace orvenna::etcd {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr std::string_view kPrefix = "/vendrik/config/";

// The watcher's updates as lines, revisions counted from `base`:
// "PUT <key>=<value> @+n", "DELETE <key> @+n", "lost", "back", and
// "compacted @+n" followed by the answer, "go on from @+n" or "read again
// later"; the test thread adds lines of its own with Note. After HoldWhenLost
// the callback keeps the watcher's thread at "lost" until Release, so that
// the test can change etcd before the watcher tries again.
class Recorder {
 public:
  // `on_compacted` answers kCompacted.
  explicit Recorder(int64_t base, std::function<int64_t(const WatchUpdate&)> on_compacted = {})
      : base_(base), on_compacted_(std::move(on_compacted)) {}

  WatchCallback Callback() {
    return [this](const WatchUpdate& update) { return Record(update); };
  }

  void HoldWhenLost() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }

  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  void Note(const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  }

  // False when `line` was not recorded within `limit`, or not `times` times.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = kWaitLimit, int times = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::count(lines_.begin(), lines_.end(), line) >= times; });
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::string Error() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

 private:
  int64_t Record(const WatchUpdate& update) {
    std::vector<std::string> lines;
    switch (update.kind) {
      case WatchUpdate::Kind::kEvents:
        for (const WatchEvent& event : update.events) lines.push_back(EventLine(event));
        break;
      case WatchUpdate::Kind::kLost: lines.push_back("lost"); break;
      case WatchUpdate::Kind::kBack: lines.push_back("back"); break;
      case WatchUpdate::Kind::kCompacted: lines.push_back("compacted " + Revision(update.compact_revision)); break;
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (update.kind == WatchUpdate::Kind::kLost) error_ = update.error;
      lines_.insert(lines_.end(), lines.begin(), lines.end());
      cv_.notify_all();
      if (update.kind == WatchUpdate::Kind::kLost) cv_.wait_for(lock, kWaitLimit, [this] { return !hold_; });
    }
    if (update.kind != WatchUpdate::Kind::kCompacted) return kReadAgainLater;
    int64_t answer = on_compacted_ ? on_compacted_(update) : kReadAgainLater;
    Note(answer == kReadAgainLater ? "read again later" : "go on from " + Revision(answer));
    return answer;
  }

  std::string EventLine(const WatchEvent& event) const {
    if (event.type == WatchEvent::Type::kDelete) return "DELETE " + event.key + " " + Revision(event.mod_revision);
    return "PUT " + event.key + "=" + event.value + " " + Revision(event.mod_revision);
  }

  std::string Revision(int64_t revision) const { return "@+" + std::to_string(revision - base_); }

  const int64_t base_;
  const std::function<int64_t(const WatchUpdate&)> on_compacted_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::string error_;               // guarded by mu_: the last kLost's
  bool hold_ = false;               // guarded by mu_
};

constexpr WatchOptions kQuickRetry{.min_pause = milliseconds(20), .max_pause = milliseconds(200)};

// A client of `endpoint`; null when it cannot be made.
std::unique_ptr<Client> Created(const std::string& endpoint, const ClientOptions& options = {}) {
  base::Result<std::unique_ptr<Client>> client = Client::Create(endpoint, options);
  EXPECT_TRUE(client.ok()) << client.error();
  return client.ok() ? std::move(*client) : nullptr;
}

std::unique_ptr<Client> Connect(const test::EtcdServer& server) { return Created(server.Endpoint()); }

// The revision of a read of the prefix, as the service's start-up reads it.
int64_t ReadRevision(Client& client) {
  base::Result<KeyValues> read = client.Range(kPrefix, PrefixRangeEnd(kPrefix));
  EXPECT_TRUE(read.ok()) << read.error();
  return read.ok() ? read->revision : 0;
}

// Milliseconds that `stop` took.
int64_t MillisecondsOf(const std::function<void()>& stop) {
  auto begin = std::chrono::steady_clock::now();
  stop();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin).count();
}

class WatchTest : public test::EtcdSuite {};

// A change made between the read and the watcher's start comes first; the
// key outside the prefix takes a revision but is not delivered.
TEST_F(WatchTest, ChangesAfterReadArriveInOrderWithRevisions) {
  std::unique_ptr<Client> client = Connect(*server_);
  ASSERT_NE(client, nullptr);
  int64_t read = ReadRevision(*client);
  ASSERT_TRUE(server_->Put("/vendrik/config/a", "1"));

  Recorder recorder(read);
  Watcher watcher(*client, std::string(kPrefix), read + 1, recorder.Callback());
  ASSERT_TRUE(server_->PutAll({{"/vendrik/config/b", "2"}, {"/vendrik/config/a", "3"}}));
  ASSERT_TRUE(server_->Delete("/vendrik/config/a"));
  ASSERT_TRUE(server_->PutAll({{"/vendrik/configs", "outside"}, {"/vendrik/config/", "last"}}));
  ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/=last @+6"));
  EXPECT_THAT(recorder.Lines(), ElementsAre("PUT /vendrik/config/a=1 @+1", "PUT /vendrik/config/b=2 @+2",
                                            "PUT /vendrik/config/a=3 @+3", "DELETE /vendrik/config/a @+4",
                                            "PUT /vendrik/config/=last @+6"));
  // The stream is open and idle: Stop cancels the blocked read.
  EXPECT_LT(MillisecondsOf([&] { watcher.Stop(); }), 1000);
}

// etcd killed and started again on its port and data: "lost", then "back",
// and the changes made before the watcher tried again follow.
TEST_F(WatchTest, StreamBrokenByEtcdIsReestablishedWithoutMissedChanges) {
  std::string error;
  auto server = test::EtcdServer::Start({}, &error);
  ASSERT_NE(server, nullptr) << error;
  std::unique_ptr<Client> client = Connect(*server);
  ASSERT_NE(client, nullptr);
  int64_t read = ReadRevision(*client);
  Recorder recorder(read);
  Watcher watcher(*client, std::string(kPrefix), read + 1, recorder.Callback(), kQuickRetry);
  ASSERT_TRUE(server->Put("/vendrik/config/a", "1"));
  ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/a=1 @+1"));

  recorder.HoldWhenLost();
  server->Stop();
  ASSERT_TRUE(recorder.WaitFor("lost"));
  EXPECT_THAT(recorder.Error(), HasSubstr("rpc error: code = Unavailable"));
  ASSERT_TRUE(server->Restart(&error)) << error;
  ASSERT_TRUE(server->Put("/vendrik/config/b", "2"));
  ASSERT_TRUE(server->Delete("/vendrik/config/a"));
  recorder.Note("written while the watcher waits");
  recorder.Release();

  ASSERT_TRUE(recorder.WaitFor("DELETE /vendrik/config/a @+3"));
  EXPECT_THAT(recorder.Lines(), ElementsAre("PUT /vendrik/config/a=1 @+1", "lost", "written while the watcher waits",
                                            "back", "PUT /vendrik/config/b=2 @+2", "DELETE /vendrik/config/a @+3"));
}

// Pings as often as gRPC sends them while a call is open (one a second at
// most), and a second for each answer; the test's etcd allows them.
constexpr Keepalive kQuickKeepalive{.time = milliseconds(1000), .timeout = milliseconds(1000)};
// An HTTP/2 PING frame: a 9-byte frame header and 8 bytes of payload.
constexpr uint64_t kPingFrameBytes = 17;

// The connection under a quiet stream dies without a word (the relay frozen:
// no byte passes, nothing is closed). The watcher notices it within the
// pings' time and time-out, "lost", connects again (the relay passes a new
// connection, as a NAT makes a new mapping), "back", and the change made
// after the freeze follows. Several pings pass before the freeze: gRPC on its
// own stops pinging after two without data sent, and a quiet watch sends none.
TEST(WatchKeepaliveTest, ConnectionThatDiesSilentlyIsLostWithinThePingsAndMadeAgain) {
  std::string error;
  auto server = test::EtcdServer::Start({.keepalive_min_time = milliseconds(100)}, &error);
  ASSERT_NE(server, nullptr) << error;
  std::unique_ptr<test::TcpRelay> relay = test::TcpRelay::Start(server->Port(), &error);
  ASSERT_NE(relay, nullptr) << error;
  std::unique_ptr<Client> client = Created(relay->Endpoint(), {.keepalive = kQuickKeepalive});
  ASSERT_NE(client, nullptr);
  int64_t read = ReadRevision(*client);
  Recorder recorder(read);
  Watcher watcher(*client, std::string(kPrefix), read + 1, recorder.Callback(), kQuickRetry);
  ASSERT_TRUE(server->Put("/vendrik/config/a", "1"));
  ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/a=1 @+1"));
  const uint64_t sent = relay->Counts().bytes_to_target;
  auto six_pings = [&](const test::RelayCounts& c) { return c.bytes_to_target >= sent + 6 * kPingFrameBytes; };
  ASSERT_TRUE(relay->WaitFor(six_pings, kWaitLimit)) << "the pings stopped";

  ASSERT_TRUE(relay->Freeze(/*pass_new_connections=*/true));
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Put("/vendrik/config/b", "2"));
  ASSERT_TRUE(recorder.WaitFor("lost"));
  const auto noticed = std::chrono::steady_clock::now() - frozen;
  // The next ping within a second, its time-out a second later; the rest
  // is room for a loaded machine.
  EXPECT_LT(noticed, std::chrono::seconds(6));
  EXPECT_EQ(recorder.Error(), "rpc error: code = Unavailable desc = keepalive watchdog timeout");
  ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/b=2 @+2"));
  EXPECT_THAT(recorder.Lines(),
              ElementsAre("PUT /vendrik/config/a=1 @+1", "lost", "back", "PUT /vendrik/config/b=2 @+2"));
  EXPECT_EQ(relay->Counts().connections, 2u);
  std::printf("loss noticed %lld ms after the freeze: %s\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(noticed).count()),
              recorder.Error().c_str());
}

// The service's pings (after 30 s without a byte, 10 s for the answer)
// against etcd's own policy, which ends a connection pinged more often than
// every 5 s, or while no call is open, with GOAWAY "too_many_pings": a quiet
// watch stays up for three and a half minutes, seven pings (gRPC on its own
// would stop after two), then a freeze is noticed within 40 s. Too long for
// every run, ctest leaves it out; run it with
// --gtest_also_run_disabled_tests --gtest_filter='*ServicePings*'.
TEST(WatchKeepaliveTest, DISABLED_QuietWatchWithTheServicePingsStaysUpAndNoticesAFreeze) {
  std::string error;
  auto server = test::EtcdServer::Start({}, &error);
  ASSERT_NE(server, nullptr) << error;
  std::unique_ptr<test::TcpRelay> relay = test::TcpRelay::Start(server->Port(), &error);
  ASSERT_NE(relay, nullptr) << error;
  const Keepalive service;
  std::unique_ptr<Client> client = Created(relay->Endpoint(), {.keepalive = service});
  ASSERT_NE(client, nullptr);
  int64_t read = ReadRevision(*client);
  Recorder recorder(read);
  Watcher watcher(*client, std::string(kPrefix), read + 1, recorder.Callback());
  ASSERT_TRUE(server->Put("/vendrik/config/a", "1"));
  ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/a=1 @+1"));
  const test::RelayCounts before = relay->Counts();
  EXPECT_FALSE(recorder.WaitFor("lost", 7 * service.time));
  const test::RelayCounts after = relay->Counts();
  // etcd answers each ping with a frame of the same size; other frames of
  // a quiet watch are a few window updates at most.
  EXPECT_GE(after.bytes_from_target - before.bytes_from_target, 6 * kPingFrameBytes) << "the pings stopped";
  std::printf("quiet for %lld s: %llu bytes to etcd, %llu back\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(7 * service.time).count()),
              static_cast<unsigned long long>(after.bytes_to_target - before.bytes_to_target),
              static_cast<unsigned long long>(after.bytes_from_target - before.bytes_from_target));

  ASSERT_TRUE(relay->Freeze(/*pass_new_connections=*/true));
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Put("/vendrik/config/b", "2"));
  ASSERT_TRUE(recorder.WaitFor("lost", service.time + service.timeout + std::chrono::seconds(10)));
  const auto noticed = std::chrono::steady_clock::now() - frozen;
  ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/b=2 @+2"));
  EXPECT_THAT(recorder.Lines(),
              ElementsAre("PUT /vendrik/config/a=1 @+1", "lost", "back", "PUT /vendrik/config/b=2 @+2"));
  EXPECT_EQ(recorder.Error(), "rpc error: code = Unavailable desc = keepalive watchdog timeout");
  EXPECT_EQ(relay->Counts().connections, 2u);
  std::printf("loss noticed %.1f s after the freeze\n", std::chrono::duration<double>(noticed).count());
}

// No ping goes while no call is open: etcd ends a connection pinged while
// idle (GOAWAY "too_many_pings"). Three pings' time passes without a byte,
// and the next read goes over the same connection.
TEST(WatchKeepaliveTest, IdleConnectionIsNotPinged) {
  std::string error;
  auto server = test::EtcdServer::Start({.keepalive_min_time = milliseconds(100)}, &error);
  ASSERT_NE(server, nullptr) << error;
  std::unique_ptr<test::TcpRelay> relay = test::TcpRelay::Start(server->Port(), &error);
  ASSERT_NE(relay, nullptr) << error;
  std::unique_ptr<Client> client = Created(relay->Endpoint(), {.keepalive = kQuickKeepalive});
  ASSERT_NE(client, nullptr);
  ReadRevision(*client);
  const uint64_t sent = relay->Counts().bytes_to_target;
  EXPECT_FALSE(relay->WaitFor([&](const test::RelayCounts& c) { return c.bytes_to_target > sent; },
                              3 * kQuickKeepalive.time + milliseconds(500)));
  ReadRevision(*client);
  EXPECT_EQ(relay->Counts().connections, 1u);
}

// The history the watcher needs is compacted while etcd is away: "compacted"
// until the caller has read the prefix again, then the watcher goes on from
// the revision after that read.
TEST_F(WatchTest, CompactionWhileDownAsksForReadAndGoesOnAfterIt) {
  std::string error;
  auto server = test::EtcdServer::Start({}, &error);
  ASSERT_NE(server, nullptr) << error;
  std::unique_ptr<Client> client = Connect(*server);
  std::unique_ptr<Client> reconciler = Connect(*server);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(reconciler, nullptr);
  int64_t read = ReadRevision(*client);
  int answers = 0;  // the watcher's thread alone
  Recorder recorder(read, [&](const WatchUpdate&) -> int64_t {
    // The first time as if etcd could not be read; then as the service would.
    if (++answers == 1) return kReadAgainLater;
    base::Result<KeyValues> again = reconciler->Range(kPrefix, PrefixRangeEnd(kPrefix));
    return again.ok() ? again->revision + 1 : kReadAgainLater;
  });
  Watcher watcher(*client, std::string(kPrefix), read + 1, recorder.Callback(), kQuickRetry);
  ASSERT_TRUE(server->Put("/vendrik/config/a", "1"));
  ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/a=1 @+1"));

  recorder.HoldWhenLost();
  server->Stop();
  ASSERT_TRUE(recorder.WaitFor("lost"));
  ASSERT_TRUE(server->Restart(&error)) << error;
  ASSERT_TRUE(server->Put("/vendrik/config/a", "2"));
  ASSERT_TRUE(server->Put("/vendrik/config/a", "3"));
  ASSERT_TRUE(server->Compact(read + 3));
  recorder.Note("compacted while the watcher waits");
  recorder.Release();
  ASSERT_TRUE(recorder.WaitFor("go on from @+4"));
  ASSERT_TRUE(server->Put("/vendrik/config/b", "4"));

  ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/b=4 @+4"));
  EXPECT_THAT(recorder.Lines(),
              ElementsAre("PUT /vendrik/config/a=1 @+1", "lost", "compacted while the watcher waits", "back",
                          "compacted @+3", "read again later", "compacted @+3", "go on from @+4",
                          "PUT /vendrik/config/b=4 @+4"));
}

std::string Pem(const std::string& path, PemKind kind) {
  base::Result<std::string> pem = ReadPem(path, kind);
  EXPECT_TRUE(pem.ok()) << path << ": " << pem.error();
  return pem.ok() ? *pem : std::string();
}

// A password login beside the certificate without a name, as the service
// would make it from [etcd].
ClientOptions LoginOptions(const test::EtcdServer& server, std::optional<Keepalive> keepalive = {}) {
  const test::EtcdTlsFiles& files = server.TlsFiles();
  return {.keepalive = keepalive,
          .tls = {.ca = Pem(files.ca, PemKind::kCertificates),
                  .certificate = Pem(files.anonymous_cert, PemKind::kCertificates),
                  .key = Pem(files.anonymous_key, PemKind::kPrivateKey)},
          .login = Login{test::kEtcdReader, server.ReaderPassword()}};
}

// A watch with a login across tokens that etcd drops for their TTL (1 s),
// with a reads client beside it as the topic watch has: changes made as
// root, each read through the reads client after the watcher saw it, and
// the next made only once etcd has dropped every token given so far. The
// open stream needs no token and sees each change; each read after a pause
// authenticates once more. Then the connection dies without a word after
// the tokens expired (a relay frozen), and etcd restarts with the tokens
// gone: each time the watcher connects again, has its watch refused for its
// token, authenticates once more and goes on from its next revision. Every
// change is seen once, in order.
TEST(WatchLoginTest, ChangesAcrossTokenExpiriesAFreezeAndARestartAreSeenOnceInOrder) {
  std::string error;
  auto server = test::EtcdServer::Start({.keepalive_min_time = milliseconds(100), .tls = true, .client_cert_auth = true,
                                         .auth = true, .token_ttl = std::chrono::seconds(1), .snapshot_count = 1},
                                        &error);
  ASSERT_NE(server, nullptr) << error;
  std::unique_ptr<test::TcpRelay> relay = test::TcpRelay::Start(server->Port(), &error);
  ASSERT_NE(relay, nullptr) << error;
  const std::string endpoint = "https://" + relay->Endpoint();
  std::unique_ptr<Client> client = Created(endpoint, LoginOptions(*server, kQuickKeepalive));
  std::unique_ptr<Client> reads = Created(endpoint, LoginOptions(*server, kQuickKeepalive));
  ASSERT_NE(client, nullptr);
  ASSERT_NE(reads, nullptr);
  int64_t read = ReadRevision(*client);
  Recorder recorder(read);
  Watcher watcher(*client, std::string(kPrefix), read + 1, recorder.Callback(), kQuickRetry);
  auto every_token_expired = [&] {
    return server->ExpiredTokens(test::kEtcdReader) >=
           static_cast<int>(client->Authentications() + reads->Authentications());
  };

  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string value = std::to_string(round);
    ASSERT_TRUE(server->Put("/vendrik/config/a", value));
    ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/a=" + value + " @+" + value));
    base::Result<KeyValues> seen = reads->Range(kPrefix, PrefixRangeEnd(kPrefix));
    ASSERT_TRUE(seen.ok()) << seen.error();
    ASSERT_EQ(seen->kvs.size(), 1u);
    EXPECT_EQ(seen->kvs[0].value, value);
    ASSERT_TRUE(test::WaitUntil(every_token_expired, std::chrono::seconds(10), milliseconds(50)));
  }
  EXPECT_EQ(reads->Authentications(), static_cast<uint64_t>(kRounds));
  EXPECT_EQ(client->Authentications(), 1u);

  ASSERT_TRUE(relay->Freeze(/*pass_new_connections=*/true));
  ASSERT_TRUE(server->Put("/vendrik/config/a", "4"));
  ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/a=4 @+4"));
  EXPECT_EQ(client->Authentications(), 2u);

  // Writes after the watcher's last login, so that a snapshot follows it
  // and the restart loses its token.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(server->Put("/elsewhere", std::to_string(i)));
  recorder.HoldWhenLost();
  server->Stop();
  ASSERT_TRUE(recorder.WaitFor("lost", kWaitLimit, 2));
  ASSERT_TRUE(server->Restart(&error)) << error;
  ASSERT_TRUE(server->Put("/vendrik/config/a", "5"));
  recorder.Note("written while the watcher waits");
  recorder.Release();
  ASSERT_TRUE(recorder.WaitFor("PUT /vendrik/config/a=5 @+9"));
  EXPECT_EQ(client->Authentications(), 3u);
  base::Result<KeyValues> seen = reads->Range(kPrefix, PrefixRangeEnd(kPrefix), false, std::chrono::seconds(5));
  ASSERT_TRUE(seen.ok()) << seen.error();
  ASSERT_EQ(seen->kvs.size(), 1u);
  EXPECT_EQ(seen->kvs[0].value, "5");

  EXPECT_THAT(recorder.Lines(),
              ElementsAre("PUT /vendrik/config/a=1 @+1", "PUT /vendrik/config/a=2 @+2", "PUT /vendrik/config/a=3 @+3",
                          "lost", "back", "PUT /vendrik/config/a=4 @+4", "lost", "written while the watcher waits",
                          "back", "PUT /vendrik/config/a=5 @+9"));
  std::printf("logins: the watch's client %llu (the first, after the freeze, after the restart), the reads' %llu "
              "(one per read after a pause)\n",
              static_cast<unsigned long long>(client->Authentications()),
              static_cast<unsigned long long>(reads->Authentications()));
}

ClientOptions FakeLoginOptions() { return {.login = Login{test::kFakeUser, test::kFakePassword}}; }

// The reads' thread and the watcher's share one client, and both meet its
// first token refused: one new login serves both.
TEST(WatchLoginTest, TheReadsAndAWatcherOfOneClientRenewItsTokenOnce) {
  test::FakeLogin fake({.refused = {"token-1"}, .refusals_together = 2});
  ASSERT_TRUE(fake.serving());
  std::unique_ptr<Client> client = Created(fake.Endpoint(), FakeLoginOptions());
  ASSERT_NE(client, nullptr);
  Recorder recorder(0);
  Watcher watcher(*client, std::string(kPrefix), 1, recorder.Callback(), kQuickRetry);
  base::Result<KeyValues> read = client->Range(kPrefix, PrefixRangeEnd(kPrefix), false, std::chrono::seconds(15));
  EXPECT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(test::WaitUntil([&] { return fake.watches_taken() == 1; }, kWaitLimit));
  EXPECT_EQ(fake.authentications(), 2);
  EXPECT_EQ(client->Authentications(), 2u);
  EXPECT_EQ(fake.reads(), 2);
  EXPECT_EQ(fake.watches(), 2);
  watcher.Stop();
  EXPECT_THAT(recorder.Lines(), testing::IsEmpty());
}

// A watch refused again after a new login counts as broken, as before:
// "lost" with etcd's reason, after two logins and two watches.
TEST(WatchLoginTest, AWatchRefusedAfterANewLoginIsLost) {
  test::FakeLogin fake({.refused = {"token-1", "token-2", "token-3", "token-4", "token-5", "token-6"}});
  ASSERT_TRUE(fake.serving());
  std::unique_ptr<Client> client = Created(fake.Endpoint(), FakeLoginOptions());
  ASSERT_NE(client, nullptr);
  Recorder recorder(0);
  recorder.HoldWhenLost();
  Watcher watcher(*client, std::string(kPrefix), 1, recorder.Callback(), kQuickRetry);
  ASSERT_TRUE(recorder.WaitFor("lost"));
  EXPECT_EQ(recorder.Error(), std::string("etcd canceled the watch: ") + test::kInvalidTokenStatus);
  EXPECT_EQ(fake.authentications(), 2);
  EXPECT_EQ(fake.watches(), 2);
  recorder.Release();
  watcher.Stop();
}

// Stop ends a login under way at once, and it is no loss.
TEST(WatchLoginTest, StopEndsALoginUnderWay) {
  test::FakeLogin fake({.hang_authenticate = true});
  ASSERT_TRUE(fake.serving());
  std::unique_ptr<Client> client = Created(fake.Endpoint(), FakeLoginOptions());
  ASSERT_NE(client, nullptr);
  Recorder recorder(0);
  Watcher watcher(*client, std::string(kPrefix), 1, recorder.Callback(), kQuickRetry);
  ASSERT_TRUE(test::WaitUntil([&] { return fake.authentications() == 1; }, kWaitLimit));
  EXPECT_LT(MillisecondsOf([&] { watcher.Stop(); }), 1000);
  EXPECT_THAT(recorder.Lines(), testing::IsEmpty());
}

// Nothing listens: "lost" with the error, never an end; Stop ends the pause
// before the next attempt (10 s at least) at once.
TEST(WatchStopTest, UnreachableEtcdIsLostAndStopEndsThePause) {
  std::unique_ptr<Client> client = Created("127.0.0.1:" + std::to_string(test::FreeLoopbackPort()));
  ASSERT_NE(client, nullptr);
  Recorder recorder(0);
  Watcher watcher(*client, std::string(kPrefix), 1, recorder.Callback(),
                  {.min_pause = milliseconds(20000), .max_pause = milliseconds(20000)});
  ASSERT_TRUE(recorder.WaitFor("lost"));
  EXPECT_THAT(recorder.Error(), HasSubstr("rpc error: code = Unavailable"));
  EXPECT_LT(MillisecondsOf([&] { watcher.Stop(); }), 1000);
  EXPECT_THAT(recorder.Lines(), ElementsAre("lost"));
}

}  // namespace
}  // namespace orvenna::etcd
