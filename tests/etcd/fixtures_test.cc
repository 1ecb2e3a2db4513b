// The shared test fixtures these tests stand on: the child-process helper,
// the etcd server's writes (with TLS and users too), as the end-to-end tests
// use them, and the TCP relay that the watch's tests freeze.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "etcd/client.h"
#include "etcd/tls.h"
#include "support/etcd_server.h"
#include "support/process.h"
#include "support/tcp_relay.h"
#include "support/wait.h"

namespace orvenna::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The text of a PEM file, as the service's run reads it.
std::string Pem(const std::string& path) {
  base::Result<std::string> pem = etcd::ReadPem(path, path.ends_with(".key") ? etcd::PemKind::kPrivateKey
                                                                             : etcd::PemKind::kCertificates);
  EXPECT_TRUE(pem.ok()) << path << ": " << pem.error();
  return pem.ok() ? *pem : std::string();
}

TEST(ProcessTest, CapturesOutputWithEnvironmentAndDirectory) {
  std::string dir = MakeTempDir("orvenna-process-test-");
  ASSERT_FALSE(dir.empty());
  // The three braced parts are the argument list, the environment and the working directory. The
  // script uses each: the shell expands GREETING, pwd prints the directory, and one echo goes to
  // stderr to show that the two streams are captured apart.
  auto child = Process::Spawn({{"/bin/sh", "-c", "echo \"$GREETING\"; pwd; echo oops >&2; exit 3"},
                               {{"GREETING", "hello"}},
                               dir});
  ASSERT_NE(child, nullptr);
  std::optional<ExitInfo> exit = child->WaitFor(seconds(10));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited());
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(child->Stdout(), "hello\n" + dir + "\n");
  EXPECT_EQ(child->Stderr(), "oops\n");
  RemoveTree(dir);
}

TEST(ProcessTest, SignalEndsChild) {
  auto child = Process::Spawn({{"/bin/sleep", "30"}, {}, {}});
  ASSERT_NE(child, nullptr);
  // The sleep lasts 30 s, so a 20 ms wait runs out and gives an empty optional. The child stays
  // usable after that: it can still be signalled and waited for again.
  EXPECT_FALSE(child->WaitFor(std::chrono::milliseconds(20)).has_value());
  child->Signal(SIGTERM);
  std::optional<ExitInfo> exit = child->WaitFor(seconds(10));
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->exited());
  EXPECT_EQ(exit->signal, SIGTERM);
}

TEST(ProcessTest, MissingProgramExitsWith127) {
  auto child = Process::Spawn({{"/nonexistent/program"}, {}, {}});
  // Spawn gives a child even though the program does not exist; the failure shows only in the exit
  // code, 127 as in a shell.
  ASSERT_NE(child, nullptr);
  std::optional<ExitInfo> exit = child->WaitFor(seconds(10));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 127);
}

TEST(EtcdServerTest, PutDeleteClearPrefixAndRestart) {
  std::string error;
  auto server = EtcdServer::Start({}, &error);
  ASSERT_NE(server, nullptr) << error;
  // The length 5 is needed because the value starts with a NUL byte: without it the string would
  // end there and be empty.
  ASSERT_TRUE(server->PutAll({{"/p/a", "1"}, {"/p/b", std::string("\x00\xff\"{}", 5)}, {"/q", "3"}}));
  base::Result<std::unique_ptr<etcd::Client>> created = etcd::Client::Create(server->Endpoint());
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<etcd::Client> client = std::move(*created);
  // The range end is exclusive: for "/" it is "0", the next byte value, so keys starting with "/"
  // fall inside.
  base::Result<etcd::KeyValues> all = client->Range("/", etcd::PrefixRangeEnd("/"));
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->kvs.size(), 3u);
  // etcd returns a range in key order, so index 1 is /p/b, between /p/a and /q.
  EXPECT_EQ(all->kvs[1].value, std::string("\x00\xff\"{}", 5));

  ASSERT_TRUE(server->Delete("/q"));
  // With no range end this reads one key; an absent key is a successful, empty result.
  base::Result<etcd::KeyValues> q = client->Range("/q");
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_THAT(q->kvs, testing::IsEmpty());
  ASSERT_TRUE(server->ClearPrefix("/p/"));
  all = client->Range("/", etcd::PrefixRangeEnd("/"));
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_THAT(all->kvs, testing::IsEmpty());

  // A stopped server: the broken connection is retried until the deadline.
  ASSERT_TRUE(server->Put("/kept", "across restarts"));
  server->Stop();
  EXPECT_EQ(client->Range("/q", {}, false, std::chrono::milliseconds(200)).error(), "context deadline exceeded");

  // Started again on the same endpoint, with the same keys.
  ASSERT_TRUE(server->Restart(&error)) << error;
  // The client made before the stop is used again, so it has to reconnect by itself within 10 s.
  base::Result<etcd::KeyValues> kept = client->Range("/kept", {}, false, std::chrono::seconds(10));
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_EQ(kept->kvs.size(), 1u);
  EXPECT_EQ(kept->kvs[0].value, "across restarts");
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// With TLS, client certificates and authentication: the keys and the
// reader's password in files of mode 0600, the TLS port served with the
// fixture's authority, and writes as root that go on once etcd has dropped
// the root's token for the TTL (and, after a restart, when its tokens are
// gone).
TEST(EtcdServerTest, SecureServerWritesAsRootAcrossTokenExpiryAndRestart) {
  std::string error;
  auto server =
      EtcdServer::Start({.tls = true, .client_cert_auth = true, .auth = true, .token_ttl = seconds(1)}, &error);
  ASSERT_NE(server, nullptr) << error;
  const EtcdTlsFiles& files = server->TlsFiles();
  for (const std::string& key : {files.reader_key, files.stranger_key, files.anonymous_key, files.foreign_key,
                                 server->ReaderPasswordFile()}) {
    EXPECT_EQ(ModeOf(key), 0600u) << key;
  }
  EXPECT_EQ(server->ReaderPassword().size(), 32u);
  EXPECT_EQ(server->Endpoint(), "https://127.0.0.1:" + std::to_string(server->Port()));

  ASSERT_TRUE(server->Put("/vendrik/config/a", "1"));
  ASSERT_TRUE(WaitUntil([&] { return server->ExpiredTokens("root") >= 1; }, seconds(10), milliseconds(50)));
  ASSERT_TRUE(server->Put("/vendrik/config/b", "2"));
  ASSERT_TRUE(server->Restart(&error)) << error;
  ASSERT_TRUE(server->Delete("/vendrik/config/a"));

  // What the writes left, read by the reader's certificate.
  base::Result<std::unique_ptr<etcd::Client>> created = etcd::Client::Create(
      server->Endpoint(),
      {.tls = {.ca = Pem(files.ca), .certificate = Pem(files.reader_cert), .key = Pem(files.reader_key)}});
  ASSERT_TRUE(created.ok()) << created.error();
  base::Result<etcd::KeyValues> read =
      (*created)->Range("/vendrik/", etcd::PrefixRangeEnd("/vendrik/"), false, seconds(5));
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->kvs.size(), 1u);
  EXPECT_EQ(read->kvs[0].key, "/vendrik/config/b");
}

// A socket that the relay tests own and close.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A listener on a loopback port of its own; the port is set in `*port`.
int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t size = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return fd;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int ConnectTo(const std::string& endpoint) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

// Whether `fd` becomes readable within `limit`.
bool Readable(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// The next connection the listener takes within `limit`; -1 without one.
int AcceptWithin(int listen_fd, milliseconds limit = seconds(10)) {
  return Readable(listen_fd, limit) ? accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

void Send(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What arrives on `fd` within `limit`, up to `size` bytes; "<end>" follows
// when it closed.
std::string Receive(int fd, size_t size, milliseconds limit = seconds(10)) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < size) {  // each turn waits for bytes until the deadline
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) break;
    char buffer[256];
    ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), size - got.size()), 0);
    if (n <= 0) return got + "<end>";
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Bytes pass both ways; once frozen, a connection that was open passes
// nothing either way and stays open, while a new one is passed; Stop closes
// what it held.
TEST(TcpRelayTest, FrozenConnectionsStayOpenAndPassNothingWhileNewOnesPass) {
  int target_port = 0;
  Socket target(Listen(&target_port));
  std::string error;
  std::unique_ptr<TcpRelay> relay = TcpRelay::Start(target_port, &error);
  ASSERT_NE(relay, nullptr) << error;
  Socket client(ConnectTo(relay->Endpoint()));
  Socket served(AcceptWithin(target.fd()));
  ASSERT_GE(served.fd(), 0);
  ASSERT_NO_FATAL_FAILURE(Send(client.fd(), "hello"));
  EXPECT_EQ(Receive(served.fd(), 5), "hello");
  ASSERT_NO_FATAL_FAILURE(Send(served.fd(), "back"));
  EXPECT_EQ(Receive(client.fd(), 4), "back");

  ASSERT_TRUE(relay->Freeze(/*pass_new_connections=*/true));
  ASSERT_NO_FATAL_FAILURE(Send(client.fd(), "lost"));
  ASSERT_NO_FATAL_FAILURE(Send(served.fd(), "lost too"));
  Socket later(ConnectTo(relay->Endpoint()));
  Socket later_served(AcceptWithin(target.fd()));
  ASSERT_GE(later_served.fd(), 0);
  ASSERT_NO_FATAL_FAILURE(Send(later.fd(), "again"));
  EXPECT_EQ(Receive(later_served.fd(), 5), "again");
  // The frozen ends learn nothing: no byte and no end.
  EXPECT_EQ(Receive(served.fd(), 4, milliseconds(300)), "");
  EXPECT_EQ(Receive(client.fd(), 8, milliseconds(300)), "");
  RelayCounts counts = relay->Counts();
  EXPECT_EQ(counts.connections, 2u);
  EXPECT_EQ(counts.bytes_to_target, 10u);
  EXPECT_EQ(counts.bytes_from_target, 4u);

  relay->Stop();
  EXPECT_EQ(Receive(client.fd(), 8), "<end>");
  EXPECT_EQ(Receive(later.fd(), 8), "<end>");
}

// Frozen without passing new connections: a new one is accepted and held,
// and the target never sees it.
TEST(TcpRelayTest, FrozenWithoutNewConnectionsHoldsThemToo) {
  int target_port = 0;
  Socket target(Listen(&target_port));
  std::unique_ptr<TcpRelay> relay = TcpRelay::Start(target_port);
  ASSERT_NE(relay, nullptr);
  ASSERT_TRUE(relay->Freeze(/*pass_new_connections=*/false));
  Socket client(ConnectTo(relay->Endpoint()));
  ASSERT_TRUE(relay->WaitFor([](const RelayCounts& c) { return c.connections == 1; }, seconds(10)));
  ASSERT_NO_FATAL_FAILURE(Send(client.fd(), "anyone?"));
  EXPECT_EQ(AcceptWithin(target.fd(), milliseconds(300)), -1);
  EXPECT_EQ(Receive(client.fd(), 8, milliseconds(300)), "");
  EXPECT_EQ(relay->Counts().bytes_to_target, 0u);
}

}  // namespace
}  // namespace orvenna::test
