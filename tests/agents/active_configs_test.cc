// Connect and ReadActiveConfigs against the real etcd server, and against
// fake KV services where a read has to fail or answers at chosen revisions.
#include "agents/active_configs.h"

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kv.grpc.pb.h"
#include "support/etcd_server.h"
#include "support/etcd_suite.h"

namespace orvenna::agents {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A client of `endpoint`, connected as the service's start-up connects it.
std::unique_ptr<etcd::Client> Connected(const std::string& endpoint) {
  base::Result<std::unique_ptr<etcd::Client>> connected = etcd::Connect(endpoint);
  EXPECT_TRUE(connected.ok()) << connected.error();
  return connected.ok() ? std::move(*connected) : nullptr;
}

// A client made by Create alone, which logs nothing; null when it cannot be
// made.
std::unique_ptr<etcd::Client> Created(const std::string& endpoint) {
  base::Result<std::unique_ptr<etcd::Client>> created = etcd::Client::Create(endpoint);
  EXPECT_TRUE(created.ok()) << created.error();
  return created.ok() ? std::move(*created) : nullptr;
}

// The values of the active agents' configurations; empty when the read
// failed.
std::vector<std::string> Values(etcd::Client& client) {
  std::vector<std::string> values;
  base::Result<ActiveConfigs> read = ReadActiveConfigs(client);
  EXPECT_TRUE(read.ok()) << read.error();
  if (read.ok()) {
    for (const etcd::KeyValue& kv : read->configs) values.push_back(kv.value);
  }
  return values;
}

// The failure of a read of the active agents through `client`.
std::string ReadFailure(etcd::Client& client) {
  base::Result<ActiveConfigs> read = ReadActiveConfigs(client);
  EXPECT_FALSE(read.ok());
  return read.error();
}

using EtcdTest = test::EtcdSuite;

TEST_F(EtcdTest, ConnectLogsAndReads) {
  auto client = Connected(server_->Endpoint());
  ASSERT_NE(client, nullptr);
  EXPECT_THAT(log_.Lines(), ElementsAre("connect etcd succ"));
  EXPECT_THAT(Values(*client), IsEmpty());
}

// Agents of every kind: active, with a flag that is not exactly "1", without
// a flag, below a deeper key, and a key beside the prefix.
const std::vector<std::pair<std::string, std::string>> kMixedAgents = {
    {"/vendrik/config/a", "[A]"}, {"/vendrik/active/a", "1"},
    {"/vendrik/config/c", "[C]"}, {"/vendrik/active/c", "1"},
    {"/vendrik/config/b", "[B]"}, {"/vendrik/active/b", "0"},
    {"/vendrik/config/d", "[D]"},  // no active flag
    {"/vendrik/config/e", "[E]"}, {"/vendrik/active/e", "true"},
    {"/vendrik/config/f", "[F]"}, {"/vendrik/active/f", "1 "},
    {"/vendrik/config/g", "[G]"}, {"/vendrik/active/g", "1\n"},
    {"/vendrik/config/x/h", "[H]"}, {"/vendrik/active/h", "1"},  // paired by its last segment
    {"/vendrik/configs", "[not under the prefix]"}, {"/vendrik/active/configs", "1"},
};

std::vector<std::string> KeysOf(const std::vector<etcd::KeyValue>& kvs) {
  std::vector<std::string> keys;
  for (const etcd::KeyValue& kv : kvs) keys.push_back(kv.key + "=" + kv.value);
  return keys;
}

TEST_F(EtcdTest, ReadsActiveAgentsInDescendingKeyOrder) {
  ASSERT_TRUE(server_->PutAll(kMixedAgents));
  auto client = Connected(server_->Endpoint());
  log_.Clear();
  EXPECT_THAT(Values(*client), ElementsAre("[H]", "[C]", "[A]"));
  EXPECT_THAT(log_.Lines(), ElementsAre("load config from:/vendrik/config/x/h ",
                                        "load config from:/vendrik/config/c ",
                                        "load config from:/vendrik/config/a "));
}

// The same agents with their keys, and the revision of the prefix read: the
// store's, as nothing is written meanwhile.
TEST_F(EtcdTest, ActiveConfigsKeepKeysAndRevision) {
  ASSERT_TRUE(server_->PutAll(kMixedAgents));
  auto client = Connected(server_->Endpoint());
  base::Result<etcd::KeyValues> before = client->Range(kConfigPrefix, etcd::PrefixRangeEnd(kConfigPrefix));
  ASSERT_TRUE(before.ok()) << before.error();
  log_.Clear();
  base::Result<ActiveConfigs> read = ReadActiveConfigs(*client);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_THAT(KeysOf(read->configs),
              ElementsAre("/vendrik/config/x/h=[H]", "/vendrik/config/c=[C]", "/vendrik/config/a=[A]"));
  EXPECT_EQ(read->revision, before->revision);
  EXPECT_THAT(log_.Lines(), ElementsAre("load config from:/vendrik/config/x/h ",
                                        "load config from:/vendrik/config/c ",
                                        "load config from:/vendrik/config/a "));
}

// One read of the whole /vendrik/ prefix pairs lists and flags as the
// start-up's reads do, without a log line.
TEST_F(EtcdTest, OneReadOfBothPrefixesPairsAsStartUpDoes) {
  ASSERT_TRUE(server_->PutAll(kMixedAgents));
  ASSERT_TRUE(server_->PutAll({{"/vendrik/config/", "[]"}, {"/vendrik/active/", "1"}}));
  auto client = Connected(server_->Endpoint());
  base::Result<etcd::KeyValues> all = client->Range(kAgentsPrefix, etcd::PrefixRangeEnd(kAgentsPrefix));
  ASSERT_TRUE(all.ok()) << all.error();
  log_.Clear();
  EXPECT_THAT(KeysOf(ActiveConfigsOf(all->kvs)), ElementsAre("/vendrik/config/x/h=[H]", "/vendrik/config/c=[C]",
                                                             "/vendrik/config/a=[A]", "/vendrik/config/=[]"));
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(Values(*client), ElementsAre("[H]", "[C]", "[A]", "[]"));
}

TEST_F(EtcdTest, KeyEqualToPrefixHasEmptyAgentId) {
  ASSERT_TRUE(server_->PutAll({{"/vendrik/config/", "[]"}, {"/vendrik/active/", "1"}}));
  auto client = Connected(server_->Endpoint());
  EXPECT_THAT(Values(*client), ElementsAre("[]"));
}

TEST_F(EtcdTest, NoConfigurationsGiveEmptyListWithoutLogLine) {
  auto client = Connected(server_->Endpoint());
  log_.Clear();
  EXPECT_THAT(Values(*client), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(EtcdTest, ReadsOverUnixSocket) {
  std::string error;
  auto server = test::EtcdServer::Start({.unix_socket = true}, &error);
  ASSERT_NE(server, nullptr) << error;
  ASSERT_TRUE(server->PutAll({{"/vendrik/config/u", "[U]"}, {"/vendrik/active/u", "1"}}));
  auto client = Connected(server->UnixEndpoint());
  EXPECT_THAT(Values(*client), ElementsAre("[U]"));
}

TEST_F(EtcdTest, ReadsOverHttpUrl) {
  ASSERT_TRUE(server_->PutAll({{"/vendrik/config/h", "[H]"}, {"/vendrik/active/h", "1"}}));
  auto client = Connected("http://" + server_->Endpoint());
  EXPECT_THAT(Values(*client), ElementsAre("[H]"));
}

// The answer's revision is the store's: one more after each write, whether
// or not the write touched the range read.
TEST_F(EtcdTest, RangeReportsStoreRevision) {
  auto client = Created(server_->Endpoint());
  ASSERT_NE(client, nullptr);
  base::Result<etcd::KeyValues> before = client->Range(kConfigPrefix, etcd::PrefixRangeEnd(kConfigPrefix));
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_GT(before->revision, 0);
  ASSERT_TRUE(server_->Put("/vendrik/config/a", "[]"));
  ASSERT_TRUE(server_->Put("/vendrik/active/a", "1"));
  base::Result<etcd::KeyValues> after = client->Range(kConfigPrefix, etcd::PrefixRangeEnd(kConfigPrefix));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->revision, before->revision + 2);
  EXPECT_EQ(after->kvs.size(), 1u);
}

// Nothing listens on the port: the client is still made, and the first read
// fails when its deadline passes. gRPC adds nothing to standard error.
TEST(EtcdReadTest, ClusterDownFailsTheFirstRead) {
  test::LogCapture log;
  auto client = Connected("127.0.0.1:" + std::to_string(test::FreeLoopbackPort()));
  ASSERT_NE(client, nullptr);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadFailure(*client), "get failed, err:context deadline exceeded \n");
  // The read waited for its whole deadline before it gave up.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_THAT(log.Lines(), ElementsAre("connect etcd succ"));
}

TEST(EtcdReadTest, UnknownSchemeCannotBeDialled) {
  test::LogCapture log;
  auto client = Connected("ftp://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(ReadFailure(*client), "get failed, err:context deadline exceeded \n");
}

// A plain gRPC server of `service` on a free loopback port.
std::unique_ptr<grpc::Server> Serve(etcdserverpb::KV::Service* service, int* port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), port);
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

// Answers the prefix read with one configuration and fails every other read.
class FailingStatusService final : public etcdserverpb::KV::Service {
  grpc::Status Range(grpc::ServerContext*, const etcdserverpb::RangeRequest* request,
                     etcdserverpb::RangeResponse* response) override {
    if (request->key() != kConfigPrefix) return grpc::Status(grpc::StatusCode::INTERNAL, "status store gone");
    auto* kv = response->add_kvs();
    kv->set_key("/vendrik/config/a");
    kv->set_value("[]");
    return grpc::Status::OK;
  }
};

TEST(EtcdReadTest, AFailedStatusReadFailsTheRead) {
  test::LogCapture log;
  FailingStatusService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server = Serve(&service, &port);
  auto client = Connected("127.0.0.1:" + std::to_string(port));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(ReadFailure(*client), "Get Etcd config failed, err:rpc error: code = Internal desc = status store gone \n");
  server->Shutdown();
}

// The prefix read is answered at revision 7 with two configurations, every
// active-flag read at revision 9 with "1".
class LaterFlagsService final : public etcdserverpb::KV::Service {
  grpc::Status Range(grpc::ServerContext*, const etcdserverpb::RangeRequest* request,
                     etcdserverpb::RangeResponse* response) override {
    if (request->key() != kConfigPrefix) {
      response->mutable_header()->set_revision(9);
      auto* flag = response->add_kvs();
      flag->set_key(request->key());
      flag->set_value("1");
      return grpc::Status::OK;
    }
    response->mutable_header()->set_revision(7);
    for (const char* key : {"/vendrik/config/b", "/vendrik/config/a"}) {
      auto* kv = response->add_kvs();
      kv->set_key(key);
      kv->set_value("[]");
    }
    return grpc::Status::OK;
  }
};

// The revision reported is the prefix read's, the lowest of the start-up's.
TEST(EtcdFakeTest, ActiveConfigsRevisionIsThePrefixReads) {
  LaterFlagsService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server = Serve(&service, &port);
  test::LogCapture log;
  auto client = Connected("127.0.0.1:" + std::to_string(port));
  ASSERT_NE(client, nullptr);
  base::Result<ActiveConfigs> read = ReadActiveConfigs(*client);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_THAT(KeysOf(read->configs), ElementsAre("/vendrik/config/b=[]", "/vendrik/config/a=[]"));
  EXPECT_EQ(read->revision, 7);
  EXPECT_THAT(log.Lines(), ElementsAre("connect etcd succ", "load config from:/vendrik/config/b ",
                                       "load config from:/vendrik/config/a "));
  client.reset();
  server->Shutdown();
}

// Answers every read with no keys.
class EmptyService final : public etcdserverpb::KV::Service {
  grpc::Status Range(grpc::ServerContext*, const etcdserverpb::RangeRequest*,
                     etcdserverpb::RangeResponse*) override {
    return grpc::Status::OK;
  }
};

// A read that met a refused connection leaves the connection waiting about a
// second before its next attempt (longer after each further one); after
// ResetConnectionBackoff the next read connects at once to the server that
// has come up meanwhile.
TEST(EtcdFakeTest, ResetConnectionBackoffLetsTheNextReadConnectAtOnce) {
  int port = test::FreeLoopbackPort();
  auto client = Created("127.0.0.1:" + std::to_string(port));
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Range(kConfigPrefix, {}, false, std::chrono::milliseconds(200)).error(),
            "context deadline exceeded");

  EmptyService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  client->ResetConnectionBackoff();
  auto begin = std::chrono::steady_clock::now();
  base::Result<etcd::KeyValues> read = client->Range(kConfigPrefix, {}, false, std::chrono::milliseconds(2000));
  EXPECT_TRUE(read.ok()) << read.error();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
  server->Shutdown();
}

// An https endpoint speaks TLS: against a plain server no read succeeds (the
// same server read over http answers at once).
TEST(EtcdReadTest, HttpsEndpointUsesTls) {
  test::LogCapture log;
  EmptyService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server = Serve(&service, &port);
  auto http = Connected("http://127.0.0.1:" + std::to_string(port));
  ASSERT_NE(http, nullptr);
  EXPECT_THAT(Values(*http), IsEmpty());
  auto https = Connected("https://127.0.0.1:" + std::to_string(port));
  ASSERT_NE(https, nullptr);
  EXPECT_EQ(ReadFailure(*https), "get failed, err:context deadline exceeded \n");
  http.reset();
  https.reset();
  server->Shutdown();
}

}  // namespace
}  // namespace orvenna::agents
