// ReadTopics over agents' configurations in the real etcd server: the log
// lines in order, the resulting topic set and the agents kept for a watch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/topics.h"
#include "base/log.h"
#include "support/etcd_suite.h"

namespace orvenna::agents {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class CollectorTest : public test::EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    base::Result<std::unique_ptr<etcd::Client>> created = etcd::Client::Create(server_->Endpoint());
    ASSERT_TRUE(created.ok()) << created.error();
    client_ = std::move(*created);
  }

  // The topics ReadTopics gives; empty when the read failed.
  Topics ReadTopicSet() {
    base::Result<StartupTopics> read = ReadTopics(*client_);
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? read->topics : Topics{};
  }

  // Writes an active agent `id` with collector list `config`.
  void PutAgent(const std::string& id, const std::string& config) {
    ASSERT_TRUE(server_->Put("/vendrik/config/" + id, config));
    ASSERT_TRUE(server_->Put("/vendrik/active/" + id, "1"));
  }

  std::unique_ptr<etcd::Client> client_;
};

TEST_F(CollectorTest, DuplicateTopicsCollapse) {
  PutAgent("a", R"([{"style":"file","path":"/var/log/a","topic":"web"},{"topic":"db"}])");
  PutAgent("b", R"([{"topic":"web"}])");
  EXPECT_THAT(ReadTopicSet(), ElementsAre("db", "web"));
}

TEST_F(CollectorTest, LogLinesInOrder) {
  const std::string b = R"([{"topic":"x"}])";
  const std::string c = R"([{"topic":5}])";
  PutAgent("a", "null");
  PutAgent("b", b);
  PutAgent("c", c);
  PutAgent("d", "[]");
  PutAgent("e", R"({"topic":"y"})");
  ASSERT_TRUE(server_->Put("/vendrik/config/f", R"([{"topic":"inactive"}])"));

  EXPECT_THAT(ReadTopicSet(), ElementsAre("x"));

  // Read in descending key order: each agent's decode fault and its list,
  // then the collector of agent c left out for want of a topic.
  EXPECT_THAT(log_.Lines(), ElementsAre("load config from:/vendrik/config/e ",
                                        "load config from:/vendrik/config/d ",
                                        "load config from:/vendrik/config/c ",
                                        "load config from:/vendrik/config/b ",
                                        "load config from:/vendrik/config/a ",
                                        "json decode config({\"topic\":\"y\"}) err :  err: "
                                        "json: cannot unmarshal object into []Collector",
                                        "Init config:[] ",
                                        "json decode config(" + c + ") err :  err: "
                                        "json: cannot unmarshal number into Collector.topic of type string",
                                        "Init config:" + c + " ",
                                        "Init config:" + b + " ",
                                        "collector without topic left out, config:" + c + " "));
}

TEST_F(CollectorTest, EmptyTopicIsLeftOutWithLogLine) {
  const std::string config = R"([{"path":"/var/log/a"},{"topic":"t"}])";
  PutAgent("a", config);
  EXPECT_THAT(ReadTopicSet(), ElementsAre("t"));
  EXPECT_THAT(log_.Lines(), testing::Contains("collector without topic left out, config:" + config + " "));
}

TEST_F(CollectorTest, NoAgentsGiveEmptySet) {
  EXPECT_THAT(ReadTopicSet(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// The start-up read kept for a watch: each active agent with its key and
// topics (none for a value without a list), and the revision of the first
// read, nothing being written meanwhile; a second read logs the same lines.
TEST_F(CollectorTest, ReadTopicsKeepsAgentsAndRevision) {
  const std::string a = R"([{"topic":"web"},{"path":"/var/log/a"}])";
  PutAgent("a", a);
  PutAgent("b", R"([{"topic":"web"},{"topic":"db"}])");
  PutAgent("c", "null");
  ASSERT_TRUE(server_->Put("/vendrik/config/d", R"([{"topic":"inactive"}])"));
  ReadTopicSet();
  std::vector<std::string> first = log_.Lines();
  base::Result<etcd::KeyValues> all =
      client_->Range(agents::kAgentsPrefix, etcd::PrefixRangeEnd(agents::kAgentsPrefix));
  ASSERT_TRUE(all.ok()) << all.error();
  int64_t store = all->revision;
  log_.Clear();

  base::Result<StartupTopics> read = ReadTopics(*client_);
  ASSERT_TRUE(read.ok()) << read.error();
  const StartupTopics& startup = *read;

  EXPECT_EQ(log_.Lines(), first);
  EXPECT_THAT(startup.topics, ElementsAre("db", "web"));
  EXPECT_EQ(startup.revision, store);
  std::vector<std::string> agents;
  for (const AgentTopics& agent : startup.agents) {
    std::string line = agent.key + " " + agent.config + " ->";
    for (const std::string& topic : agent.topics) line += " " + topic;
    agents.push_back(line);
  }
  EXPECT_THAT(agents, ElementsAre("/vendrik/config/c null ->", R"(/vendrik/config/b [{"topic":"web"},{"topic":"db"}] -> db web)",
                                  "/vendrik/config/a " + a + " -> web"));
}

}  // namespace
}  // namespace orvenna::agents
