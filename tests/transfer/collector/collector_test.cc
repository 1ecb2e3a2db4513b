// loadCollectors and ChooseTopic over agents' configurations in the real
// etcd server: the log lines in order and the resulting topic set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/log.h"
#include "support/etcd_suite.h"
#include "transfer/collector/collector.h"

namespace orvenna::collector {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Each test writes agents' keys below /vendrik/, calls the collector, and compares its result and
// the lines captured in log_.
class CollectorTest : public test::EtcdSuite {
 protected:
  static void SetUpTestSuite() {
    EtcdSuite::SetUpTestSuite();
    // Without a server there is no endpoint to write, so etcd::Init is not called either.
    if (server_ == nullptr) return;
    std::string path = testing::TempDir() + "collector_test.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Init is given its path.
    std::ofstream(path) << "[etcd]\naddress = " << server_->Endpoint() << "\n";
    etcd::Init(path);
  }

  // Writes an active agent `id` with collector list `config`.
  void PutAgent(const std::string& id, const std::string& config) {
    // The configuration goes in before the active key, so an agent marked active here already has
    // its list. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(server_->Put("/vendrik/config/" + id, config));
    ASSERT_TRUE(server_->Put("/vendrik/active/" + id, "1"));
  }
};

TEST_F(CollectorTest, DuplicateTopicsCollapse) {
  PutAgent("a", R"([{"style":"file","path":"/var/log/a","topic":"web"},{"topic":"db"}])");
  PutAgent("b", R"([{"topic":"web"}])");
  // "web" comes from both agents but appears once, and the result is in sorted order, not in the
  // order of the entries.
  EXPECT_THAT(ChooseTopic(), ElementsAre("db", "web"));
}

TEST_F(CollectorTest, LogLinesInOrder) {
  const std::string b = R"([{"topic":"x"}])";
  // A number as topic fails to decode, yet the entry survives with an empty Topic: agent c gets
  // both an error line and an "Init config" line below.
  const std::string c = R"([{"topic":5}])";
  PutAgent("a", "null");
  PutAgent("b", b);
  PutAgent("c", c);
  PutAgent("d", "[]");
  PutAgent("e", R"({"topic":"y"})");
  // f has a configuration but no active key, so not even a "load config from" line may appear for
  // it.
  ASSERT_TRUE(server_->Put("/vendrik/config/f", R"([{"topic":"inactive"}])"));

  std::vector<Collector> collectors = loadCollectors();

  // Only b and c give a collector: a's null and d's empty list hold none, and e's object is not a
  // list at all.
  ASSERT_EQ(collectors.size(), 2u);
  EXPECT_EQ(collectors[0].Topic, "");  // from agent c: read in descending key order
  EXPECT_EQ(collectors[1].Topic, "x");
  // All keys are loaded before the first value is decoded, so the five load lines come first.
  // After them e logs only its error, d only its Init line, and a's null nothing.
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
                                        "Init config:" + b + " "));
}

TEST_F(CollectorTest, EmptyTopicIsLeftOutWithLogLine) {
  const std::string config = R"([{"path":"/var/log/a"},{"topic":"t"}])";
  PutAgent("a", config);
  EXPECT_THAT(ChooseTopic(), ElementsAre("t"));
  // The line quotes the agent's whole configuration, not just the entry that lacks a topic.
  EXPECT_THAT(log_.Lines(), testing::Contains("collector without topic left out, config:" + config + " "));
}

TEST_F(CollectorTest, NoAgentsGiveEmptySet) {
  EXPECT_THAT(ChooseTopic(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// The start-up read kept for a watch: the same lines as ChooseTopic, each
// active agent with its key and topics (none for a value without a list),
// and the revision of the first read, nothing being written meanwhile.
TEST_F(CollectorTest, ChooseTopicToWatchKeepsAgentsAndRevision) {
  const std::string a = R"([{"topic":"web"},{"path":"/var/log/a"}])";
  PutAgent("a", a);
  PutAgent("b", R"([{"topic":"web"},{"topic":"db"}])");
  PutAgent("c", "null");
  ASSERT_TRUE(server_->Put("/vendrik/config/d", R"([{"topic":"inactive"}])"));
  // This run only supplies the reference lines; the log is cleared below so that the second run
  // can be compared with them alone.
  ChooseTopic();
  std::vector<std::string> chose = log_.Lines();
  // Reads do not advance etcd's revision, so this one, taken after the last Put, is still current
  // when ChooseTopicToWatch reads.
  int64_t store = etcd::cli->Range(etcd::vendrikPath, etcd::PrefixRangeEnd(etcd::vendrikPath)).revision;
  log_.Clear();

  StartupTopics startup = ChooseTopicToWatch();

  EXPECT_EQ(log_.Lines(), chose);
  EXPECT_THAT(startup.topics, ElementsAre("db", "web"));
  EXPECT_EQ(startup.revision, store);
  std::vector<std::string> agents;
  for (const AgentTopics& agent : startup.agents) {
    // Each agent becomes one line of key, value and topics, so that a single matcher checks
    // content and order.
    std::string line = agent.key + " " + agent.config + " ->";
    for (const std::string& topic : agent.topics) line += " " + topic;
    agents.push_back(line);
  }
  // Agents come in descending key order, but topics within one are sorted: b lists web before db
  // and yields "db web". The inactive d is absent.
  EXPECT_THAT(agents, ElementsAre("/vendrik/config/c null ->", R"(/vendrik/config/b [{"topic":"web"},{"topic":"db"}] -> db web)",
                                  "/vendrik/config/a " + a + " -> web"));
}

}  // namespace
}  // namespace orvenna::collector
