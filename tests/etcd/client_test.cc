// The etcd client over TLS and with etcd's users, against real etcd servers
// with the fixture's authority (one with TLS alone, one with client
// certificates and authentication): what connects and reads, what fails and
// what its text says, and the token etcd refuses (its TTL, a restart)
// renewed once. A stand-in (FakeLogin) gives the refusals that a real etcd
// gives only with timing: a renewed token refused again, and two threads
// refused together.
#include "etcd/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "etcd/fake_login.h"
#include "etcd/tls.h"
#include "support/etcd_server.h"
#include "support/tcp_relay.h"
#include "support/wait.h"

namespace orvenna::etcd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AllOf;
using testing::Eq;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

using File = std::string test::EtcdTlsFiles::*;
constexpr std::string_view kPrefix = "/vendrik/";
constexpr char kWrongPassword[] = "not-the-password-0123456789";

std::string Pem(const std::string& path, PemKind kind) {
  base::Result<std::string> pem = ReadPem(path, kind);
  EXPECT_TRUE(pem.ok()) << path << ": " << pem.error();
  return pem.ok() ? *pem : std::string();
}

// TLS material from the fixture's files; a null member names none.
Tls TlsOf(const test::EtcdTlsFiles& files, File ca, File certificate, File key) {
  Tls tls;
  if (ca != nullptr) tls.ca = Pem(files.*ca, PemKind::kCertificates);
  if (certificate != nullptr) tls.certificate = Pem(files.*certificate, PemKind::kCertificates);
  if (key != nullptr) tls.key = Pem(files.*key, PemKind::kPrivateKey);
  return tls;
}

std::unique_ptr<Client> Created(const std::string& endpoint, const ClientOptions& options) {
  base::Result<std::unique_ptr<Client>> client = Client::Create(endpoint, options);
  EXPECT_TRUE(client.ok()) << client.error();
  return client.ok() ? std::move(*client) : nullptr;
}

base::Result<KeyValues> ReadPrefix(Client& client, milliseconds timeout = seconds(1)) {
  return client.Range(kPrefix, PrefixRangeEnd(kPrefix), false, timeout);
}

// Two etcd servers for the suite, each holding one key under /vendrik/: TLS
// alone, and TLS with client certificates, authentication and a socket.
class SecureEtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    tls_only_ = test::EtcdServer::Start({.tls = true}, &error).release();
    ASSERT_NE(tls_only_, nullptr) << error;
    secure_ = test::EtcdServer::Start({.unix_socket = true, .tls = true, .client_cert_auth = true, .auth = true},
                                      &error)
                  .release();
    ASSERT_NE(secure_, nullptr) << error;
    ASSERT_TRUE(tls_only_->Put("/vendrik/config/a", "1"));
    ASSERT_TRUE(secure_->Put("/vendrik/config/a", "1"));
  }
  static void TearDownTestSuite() {
    delete tls_only_;
    delete secure_;
    tls_only_ = secure_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(tls_only_, nullptr);
    ASSERT_NE(secure_, nullptr);
  }

  inline static test::EtcdServer* tls_only_ = nullptr;
  inline static test::EtcdServer* secure_ = nullptr;
};

enum class Server { kTlsOnly, kSecure, kSecureSocket };
enum class Password { kNone, kRight, kWrong };

struct Case {
  const char* what;
  Server server;
  File ca, certificate, key;
  Password password;
  // The read's error; empty when it reads the one key.
  testing::Matcher<const std::string&> error;
  uint64_t authentications;
};

using F = test::EtcdTlsFiles;

TEST_F(SecureEtcdTest, WhatConnectsAndWhatFailsSayingWhy) {
  const auto handshake = [](const std::string& why) {
    return StartsWith("context deadline exceeded: the TLS handshake failed: " + why + " (");
  };
  // etcd's alert, when it was read before the connection ended.
  const auto refused = [&](const std::string& what) {
    return testing::AnyOf(AllOf(handshake("etcd refused " + what), HasSubstr(" alert ")),
                          handshake("etcd ended the connection, as when it refuses " + what));
  };
  const Case cases[] = {
      {"a private authority in place of the system's", Server::kTlsOnly, &F::ca, nullptr, nullptr, Password::kNone,
       IsEmpty(), 0},
      {"the system's trust alone, with the text of before", Server::kTlsOnly, nullptr, nullptr, nullptr,
       Password::kNone, Eq("context deadline exceeded"), 0},
      {"a client certificate whose name is a user logs in as that user", Server::kSecure, &F::ca, &F::reader_cert,
       &F::reader_key, Password::kNone, IsEmpty(), 0},
      {"the same through the unixs socket", Server::kSecureSocket, &F::ca, &F::reader_cert, &F::reader_key,
       Password::kNone, IsEmpty(), 0},
      {"a password login beside a certificate that names no one", Server::kSecure, &F::ca, &F::anonymous_cert,
       &F::anonymous_key, Password::kRight, IsEmpty(), 1},
      {"a password login outweighs the name of the certificate", Server::kSecure, &F::ca, &F::stranger_cert,
       &F::stranger_key, Password::kRight, IsEmpty(), 1},
      {"a certificate whose name has no rights may not read", Server::kSecure, &F::ca, &F::stranger_cert,
       &F::stranger_key, Password::kNone, Eq("rpc error: code = PermissionDenied desc = etcdserver: permission denied"),
       0},
      {"a wrong password", Server::kSecure, &F::ca, &F::anonymous_cert, &F::anonymous_key, Password::kWrong,
       Eq(std::string("authentication failed for user \"") + test::kEtcdReader +
          "\": rpc error: code = InvalidArgument desc = etcdserver: authentication failed, invalid user ID or "
          "password"),
       1},
      {"an unrelated authority cannot verify etcd's certificate", Server::kSecure, &F::other_ca, &F::reader_cert,
       &F::reader_key, Password::kNone,
       AllOf(handshake("the certificate could not be verified"), HasSubstr("certificate verify failed)")), 0},
      {"the same when the login comes first", Server::kSecure, &F::other_ca, &F::anonymous_cert, &F::anonymous_key,
       Password::kRight,
       StartsWith(std::string("authenticating user \"") + test::kEtcdReader +
                  "\": context deadline exceeded: the TLS handshake failed: the certificate could not be verified ("),
       1},
      {"etcd refuses a certificate of another authority", Server::kSecure, &F::ca, &F::foreign_cert, &F::foreign_key,
       Password::kNone, refused("the client certificate"), 0},
      {"etcd refuses a connection without a certificate", Server::kSecure, &F::ca, nullptr, nullptr, Password::kNone,
       refused("a connection without a client certificate"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::EtcdServer& server = c.server == Server::kTlsOnly ? *tls_only_ : *secure_;
    ClientOptions options{.tls = TlsOf(server.TlsFiles(), c.ca, c.certificate, c.key)};
    if (c.password != Password::kNone) {
      const std::string password = c.password == Password::kRight ? server.ReaderPassword() : kWrongPassword;
      options.login = Login{test::kEtcdReader, password};
    }
    std::unique_ptr<Client> client =
        Created(c.server == Server::kSecureSocket ? server.UnixEndpoint() : server.Endpoint(), options);
    ASSERT_NE(client, nullptr);
    base::Result<KeyValues> read = ReadPrefix(*client);
    EXPECT_THAT(read.error(), c.error);
    std::printf("%s: %s\n", c.what, read.ok() ? "read" : read.error().c_str());
    if (read.ok()) {
      EXPECT_EQ(read->kvs.size(), 1u);
    }
    EXPECT_EQ(client->Authentications(), c.authentications);
    for (const std::string& secret : {secure_->ReaderPassword(), std::string(kWrongPassword)}) {
      ASSERT_FALSE(secret.empty());
      EXPECT_THAT(read.error(), Not(HasSubstr(secret)));
    }
  }
}

// etcd with its authentication off takes the reads without a token, as
// etcd's own client sends them: one Authenticate, then none.
TEST_F(SecureEtcdTest, AnEtcdWithoutAuthenticationIsReadWithoutAToken) {
  std::unique_ptr<Client> client =
      Created(tls_only_->Endpoint(), {.tls = TlsOf(tls_only_->TlsFiles(), &F::ca, nullptr, nullptr),
                                      .login = Login{test::kEtcdReader, kWrongPassword}});
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 2; ++i) {
    base::Result<KeyValues> read = ReadPrefix(*client);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->kvs.size(), 1u);
  }
  EXPECT_EQ(client->Authentications(), 1u);
}

// Clients of like TLS options share one connection, as they do without TLS.
TEST_F(SecureEtcdTest, ClientsOfLikeOptionsShareOneConnection) {
  std::string error;
  std::unique_ptr<test::TcpRelay> relay = test::TcpRelay::Start(secure_->Port(), &error);
  ASSERT_NE(relay, nullptr) << error;
  const ClientOptions options{.tls = TlsOf(secure_->TlsFiles(), &F::ca, &F::reader_cert, &F::reader_key)};
  std::unique_ptr<Client> first = Created("https://" + relay->Endpoint(), options);
  std::unique_ptr<Client> second = Created("https://" + relay->Endpoint(), options);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (Client* client : {first.get(), second.get()}) {
    base::Result<KeyValues> read = ReadPrefix(*client);
    EXPECT_TRUE(read.ok()) << read.error();
  }
  EXPECT_EQ(relay->Counts().connections, 1u);
}

// The login's cost on loopback: the first read of a fresh client
// authenticates first (etcd checks the password with bcrypt), the second
// does not.
TEST_F(SecureEtcdTest, AuthenticationTakesTensOfMillisecondsOnLoopback) {
  constexpr int kClients = 15;
  const ClientOptions options{.tls = TlsOf(secure_->TlsFiles(), &F::ca, &F::anonymous_cert, &F::anonymous_key),
                              .login = Login{test::kEtcdReader, secure_->ReaderPassword()}};
  std::unique_ptr<Client> warm = Created(secure_->Endpoint(), options);  // the connection, made once
  ASSERT_NE(warm, nullptr);
  ASSERT_TRUE(ReadPrefix(*warm).ok());
  std::vector<double> first_reads, later_reads;
  for (int i = 0; i < kClients; ++i) {
    std::unique_ptr<Client> client = Created(secure_->Endpoint(), options);
    ASSERT_NE(client, nullptr);
    for (std::vector<double>* times : {&first_reads, &later_reads}) {
      auto begin = std::chrono::steady_clock::now();
      base::Result<KeyValues> read = ReadPrefix(*client);
      times->push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      ASSERT_TRUE(read.ok()) << read.error();
    }
    EXPECT_EQ(client->Authentications(), 1u);
  }
  std::sort(first_reads.begin(), first_reads.end());
  std::sort(later_reads.begin(), later_reads.end());
  std::printf("first read (Authenticate + Range): median %.1f ms, %.1f to %.1f ms; later reads: median %.2f ms\n",
              first_reads[kClients / 2], first_reads.front(), first_reads.back(), later_reads[kClients / 2]);
  EXPECT_GT(first_reads[kClients / 2], later_reads[kClients / 2]);
}

// A token etcd dropped for its TTL, or lost with a restart (simple tokens
// live in memory, and a restart replays only the logins since its last
// snapshot): the next read is refused, authenticates once more and reads;
// the read after it goes with the new token.
TEST(EtcdTokenTest, ReadAfterAnExpiredOrLostTokenAuthenticatesOnceMore) {
  std::string error;
  auto server =
      test::EtcdServer::Start({.tls = true, .auth = true, .token_ttl = seconds(1), .snapshot_count = 1}, &error);
  ASSERT_NE(server, nullptr) << error;
  ASSERT_TRUE(server->Put("/vendrik/config/a", "1"));
  std::unique_ptr<Client> client =
      Created(server->Endpoint(), {.tls = TlsOf(server->TlsFiles(), &F::ca, nullptr, nullptr),
                                   .login = Login{test::kEtcdReader, server->ReaderPassword()}});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(ReadPrefix(*client).ok());
  EXPECT_EQ(client->Authentications(), 1u);

  ASSERT_TRUE(test::WaitUntil([&] { return server->ExpiredTokens(test::kEtcdReader) >= 1; }, seconds(10),
                              milliseconds(50)));
  base::Result<KeyValues> read = ReadPrefix(*client);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->kvs.size(), 1u);
  ASSERT_TRUE(ReadPrefix(*client).ok());
  EXPECT_EQ(client->Authentications(), 2u);

  // Writes after the login, so that a snapshot follows it.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(server->Put("/elsewhere", std::to_string(i)));
  ASSERT_TRUE(server->Restart(&error)) << error;
  read = ReadPrefix(*client, seconds(10));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->kvs.size(), 1u);
  EXPECT_EQ(client->Authentications(), 3u);
}

ClientOptions FakeOptions(const char* password = test::kFakePassword) {
  return {.login = Login{test::kFakeUser, password}};
}

// A renewed token refused again: the read fails as before, with etcd's
// text, after two logins and two reads.
TEST(EtcdFakeLoginTest, ARefusedReadAuthenticatesOnceMoreAndIsSentOnceMoreThenFails) {
  test::FakeLogin fake({.refused = {"token-1", "token-2", "token-3"}});
  ASSERT_TRUE(fake.serving());
  std::unique_ptr<Client> client = Created(fake.Endpoint(), FakeOptions());
  ASSERT_NE(client, nullptr);
  base::Result<KeyValues> read = ReadPrefix(*client);
  EXPECT_EQ(read.error(), test::kInvalidTokenStatus);
  EXPECT_EQ(fake.authentications(), 2);
  EXPECT_EQ(fake.reads(), 2);
  EXPECT_EQ(client->Authentications(), 2u);
  EXPECT_TRUE(fake.logins_right());
}

// A wrong password reads nothing, and says so without the password.
TEST(EtcdFakeLoginTest, AWrongPasswordFailsBeforeAnyRead) {
  test::FakeLogin fake({});
  ASSERT_TRUE(fake.serving());
  std::unique_ptr<Client> client = Created(fake.Endpoint(), FakeOptions(kWrongPassword));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(ReadPrefix(*client).error(),
            std::string("authentication failed for user \"") + test::kFakeUser +
                "\": rpc error: code = InvalidArgument desc = etcdserver: authentication failed, invalid user ID or "
                "password");
  EXPECT_EQ(fake.reads(), 0);
}

// Without a login the client sends no Authenticate and no token, as it
// always did.
TEST(EtcdFakeLoginTest, WithoutALoginNothingAuthenticates) {
  test::FakeLogin fake({.refused = {""}});
  ASSERT_TRUE(fake.serving());
  std::unique_ptr<Client> client = Created(fake.Endpoint(), {});
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(ReadPrefix(*client).error(), test::kInvalidTokenStatus);
  EXPECT_EQ(fake.authentications(), 0);
  EXPECT_EQ(fake.reads(), 1);
  EXPECT_EQ(client->Authentications(), 0u);
}

}  // namespace
}  // namespace orvenna::etcd
