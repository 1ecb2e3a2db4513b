// The shared test fixtures these tests stand on: the child-process helper and
// the etcd server's writes, as the end-to-end tests use them too.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "etcd/client.h"
#include "support/etcd_server.h"
#include "support/process.h"

namespace orvenna::test {
namespace {

using std::chrono::seconds;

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

}  // namespace
}  // namespace orvenna::test
