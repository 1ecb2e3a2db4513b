// Operations: consumers that follow the agents in etcd while the service
// runs ([etcd] watch), an etcd that goes away and comes back meanwhile, a
// connection to etcd that dies without a word, and a service that reads etcd
// once (the default) and the record dump turned off.
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/tcp_relay.h"

namespace orvenna::test {
namespace {

using WatchTest = ServiceTest;

constexpr char kWatch[] = "[etcd]\nwatch = true\n";

size_t MessagesArrived(const BulkEndpoint& es, const std::string& message) {
  size_t n = 0;
  for (const std::string& d : Documents(es)) n += MessageOf(d) == message ? 1 : 0;
  return n;
}

TEST_F(WatchTest, ConsumersFollowTheAgents) {
  ASSERT_EQ(kafka_.CreateTopic("alpha", 1), "");
  ASSERT_EQ(kafka_.CreateTopic("beta", 1), "");
  ASSERT_NO_FATAL_FAILURE(OneAgent({"alpha"}, "a"));
  auto p = Start({"-c", WriteSettings("", kWatch)});
  ASSERT_EQ(kafka_.Produce("alpha", {"a0", "a1"}), "");
  ASSERT_TRUE(es_.WaitForDocuments(2, 60s)) << p->Stderr();

  // An agent added: its topic gets a consumer, as at start-up.
  ASSERT_NO_FATAL_FAILURE(OneAgent({"beta"}, "b"));
  ASSERT_TRUE(WaitForOutput(*p, "Check Customer group of [beta_group] success!", 30s, /*on_stderr=*/true));
  ASSERT_EQ(kafka_.Produce("beta", {"b0"}), "");
  ASSERT_TRUE(es_.WaitForDocuments(3, 60s)) << p->Stderr();

  // A topic named by two agents stays while one still names it.
  ASSERT_NO_FATAL_FAILURE(OneAgent({"beta"}, "c"));
  ASSERT_TRUE(etcd_->Put("/vendrik/active/b", "0"));
  ASSERT_TRUE(WaitForOutput(*p, "config no longer active:/vendrik/config/b", 30s, /*on_stderr=*/true));
  ASSERT_EQ(kafka_.Produce("beta", {"b1"}), "");
  ASSERT_TRUE(es_.WaitForDocuments(4, 60s)) << p->Stderr();

  // An agent turned inactive: its topic's consumer stops in order, after
  // what it read was delivered; what comes later waits in Kafka.
  ASSERT_EQ(kafka_.Produce("alpha", {"a2"}), "");
  ASSERT_TRUE(WaitForOutput(*p, "message : a2\n", 30s));
  ASSERT_TRUE(etcd_->Put("/vendrik/active/a", "0"));
  ASSERT_TRUE(WaitForOutput(*p, "Stop customer of Topic : alpha: no active agent names it any more", 30s,
                            /*on_stderr=*/true));
  ASSERT_TRUE(WaitForOutput(*p, "Close customer of Topic : alpha", 30s, /*on_stderr=*/true));
  ASSERT_TRUE(es_.WaitForDocuments(5, 30s));
  ASSERT_EQ(kafka_.Produce("alpha", {"a3"}), "");

  // The topic comes back: a new consumer reads on from where the old one
  // stopped.
  ASSERT_TRUE(etcd_->Put("/vendrik/active/a", "1"));
  ASSERT_TRUE(es_.WaitForDocuments(6, 60s)) << p->Stderr();
  StopInOrder(*p);
  for (const char* m : {"a0", "a1", "a2", "a3", "b0", "b1"}) EXPECT_EQ(MessagesArrived(es_, m), 1u) << m;
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log, "Stop customer of Topic : beta"), 0);
  EXPECT_EQ(CountContaining(log, "Check Customer group of [alpha_group] success!"), 2);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), " Success unstall 2 Transfer");
}

// etcd goes away while the service runs: the consumers go on, and a change
// made once it is back is picked up.
TEST_F(WatchTest, AnEtcdThatGoesAwayStopsNothing) {
  ASSERT_EQ(kafka_.CreateTopic("steady", 1), "");
  ASSERT_EQ(kafka_.CreateTopic("later", 1), "");
  ASSERT_NO_FATAL_FAILURE(OneAgent({"steady"}, "a"));
  auto p = Start({"-c", WriteSettings("", kWatch)});
  ASSERT_TRUE(WaitForOutput(*p, "Start Customer Group[steady_group] success!", 30s, /*on_stderr=*/true));
  etcd_->Stop();
  ASSERT_TRUE(WaitForOutput(*p, "etcd watch lost, retrying: ", 30s, /*on_stderr=*/true));
  ASSERT_EQ(kafka_.Produce("steady", {"s0"}), "");
  ASSERT_TRUE(es_.WaitForDocuments(1, 60s)) << p->Stderr();
  std::string error;
  ASSERT_TRUE(etcd_->Restart(&error)) << error;
  ASSERT_TRUE(WaitForOutput(*p, "etcd watch is back", 150s, /*on_stderr=*/true)) << p->Stderr();
  ASSERT_NO_FATAL_FAILURE(OneAgent({"later"}, "b"));
  ASSERT_EQ(kafka_.Produce("later", {"l0"}), "");
  ASSERT_TRUE(es_.WaitForDocuments(2, 60s)) << p->Stderr();
  StopInOrder(*p);
}

// The connection to etcd dies without a word (a relay before etcd frozen:
// no byte passes, nothing is closed, a new connection passes, as a NAT that
// lost its mapping does). The service's pings with the watch on (after 30 s
// without a byte from etcd, 10 s for the answer) notice it within 40 s, the
// watch connects again, and an agent added after the freeze gets its consumer.
TEST_F(WatchTest, AConnectionThatDiesSilentlyIsNoticedAndMadeAgain) {
  ASSERT_EQ(kafka_.CreateTopic("first", 1), "");
  ASSERT_EQ(kafka_.CreateTopic("second", 1), "");
  ASSERT_EQ(kafka_.CreateTopic("added", 1), "");
  std::string error;
  std::unique_ptr<TcpRelay> relay = TcpRelay::Start(etcd_->Port(), &error);
  ASSERT_NE(relay, nullptr) << error;
  ASSERT_NO_FATAL_FAILURE(OneAgent({"first"}, "a"));
  auto p = Start({"-c", WriteSettingsFor(es_.url(), relay->Endpoint(), "", kWatch)});
  ASSERT_TRUE(WaitForOutput(*p, "Start Customer Group[first_group] success!", 30s, /*on_stderr=*/true));
  // A change followed: the watch is open.
  ASSERT_NO_FATAL_FAILURE(OneAgent({"second"}, "b"));
  ASSERT_TRUE(WaitForOutput(*p, "Check Customer group of [second_group] success!", 30s, /*on_stderr=*/true));

  ASSERT_TRUE(relay->Freeze(/*pass_new_connections=*/true));
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(OneAgent({"added"}, "c"));
  ASSERT_TRUE(WaitForOutput(*p, "etcd watch lost, retrying: ", 50s, /*on_stderr=*/true)) << p->Stderr();
  const auto noticed = std::chrono::steady_clock::now() - frozen;
  EXPECT_LT(noticed, 45s);
  ASSERT_TRUE(WaitForOutput(*p, "Check Customer group of [added_group] success!", 30s, /*on_stderr=*/true))
      << p->Stderr();
  StopInOrder(*p);
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_THAT(log, ::testing::Contains("etcd watch lost, retrying: rpc error: code = Unavailable desc = keepalive "
                                       "watchdog timeout"));
  EXPECT_EQ(CountContaining(log, "etcd watch lost"), 1);
  EXPECT_LT(IndexOf(log, "etcd watch is back"), IndexOf(log, "load config from:/vendrik/config/c "));
  // The start-up's read, the watch and its reads share one connection: one
  // before the freeze, one after.
  EXPECT_EQ(relay->Counts().connections, 2u);
  std::printf("loss noticed %.1f s after the freeze\n", std::chrono::duration<double>(noticed).count());
}

// Read once (the default): an agent added after start-up changes nothing.
// With the dump off, standard output stays empty and records still go.
TEST_F(WatchTest, WithoutTheWatchAChangeChangesNothing) {
  ASSERT_EQ(kafka_.CreateTopic("once", 1), "");
  ASSERT_EQ(kafka_.CreateTopic("ignored", 1), "");
  ASSERT_NO_FATAL_FAILURE(OneAgent({"once"}, "a"));
  auto p = Start({"-c", WriteSettings("", "[output]\ndump = off\n")});
  ASSERT_EQ(kafka_.Produce("once", {"o0"}), "");
  ASSERT_TRUE(es_.WaitForDocuments(1, 60s)) << p->Stderr();
  ASSERT_NO_FATAL_FAILURE(OneAgent({"ignored"}, "b"));
  ASSERT_EQ(kafka_.Produce("ignored", {"i0"}), "");
  EXPECT_FALSE(WaitForOutput(*p, "ignored_group", 5s, /*on_stderr=*/true));
  StopInOrder(*p);
  EXPECT_EQ(p->Stdout(), "");
  EXPECT_EQ(es_.DocumentCount(), 1u);
}

}  // namespace
}  // namespace orvenna::test
