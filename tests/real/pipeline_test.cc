// Ingest pipelines on the real node, on each kind of search node the tier
// runs. With [es] pipeline every bulk request names the pipeline: a `set`
// processor's field shows in every stored document (the OpenSearch kinds,
// which carry ingest-common). A pipeline the node does not have stops the
// start with the settings error; one deleted while the service runs has the
// records refused for it kept, with one line for the streak, and stored
// once it is back.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "real/real_support.h"

namespace orvenna::test::real {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kPipelineMissingLine[] = "Elasticsearch refuses the records for their ingest pipeline (";
constexpr char kPipelineBackLine[] = "Elasticsearch has the ingest pipeline again: the records kept are being sent";

Json DefaultDocument(const std::string& topic, const std::string& message) {
  return {{"message", message}, {"source", "orvennas"}, {"topic", topic}};
}

class RealPipelineTest : public RealTest {
 protected:
  // Stores the pipeline `name` that sets the field "pipeline" to `name`
  // (a node without ingest processors gets one without any); false with
  // the node's answer as a failure when it refuses.
  bool PutPipeline(const std::string& name) {
    Json processors = Json::array();
    if (kind_.ingest_processors) processors.push_back({{"set", {{"field", "pipeline"}, {"value", name}}}});
    NodeAnswer put = AskNode(es_, "PUT", "/_ingest/pipeline/" + name, Json{{"processors", processors}}.dump());
    EXPECT_EQ(put.status, 200) << put.text;
    return put.status == 200;
  }

  // The documents of default lines, through the pipeline `name` when the
  // node runs processors.
  Json Document(const std::string& topic, const std::string& message, const std::string& name) {
    Json d = DefaultDocument(topic, message);
    if (kind_.ingest_processors) d["pipeline"] = name;
    return d;
  }
};

TEST_F(RealPipelineTest, EveryStoredDocumentHasTheFieldItsPipelineSets) {
  if (!kind_.ingest_processors) {
    // Checked, so that this row notices a node that gains the module.
    NodeAnswer put = AskNode(es_, "PUT", "/_ingest/pipeline/" + Fresh("set"),
                             R"({"processors":[{"set":{"field":"a","value":"b"}}]})");
    ASSERT_EQ(put.status, 400) << put.text;
    GTEST_SKIP() << kind_.name << " runs no ingest processors: " << put.text;
  }
  const std::string topic = Fresh("piped"), name = Fresh("piped"), pipeline = Fresh("orvenna-set");
  constexpr int kLines = 300;
  ASSERT_TRUE(PutPipeline(pipeline));
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 2));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {topic}));
  ASSERT_NO_FATAL_FAILURE(ProduceCount(topic, kLines, topic));
  Settings s;
  // At most once the last lines wait at the broker for more (up to 9 s).
  s.delivery = "at-least-once";
  s.index = name;
  s.pipeline = pipeline;
  auto p = Start(WriteSettings(s));
  ASSERT_TRUE(WaitForCount(name, kLines, 120s)) << CountDocuments(es_, name) << "\n" << p->Stderr();
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*p));

  EXPECT_EQ(CountDocuments(es_, name), kLines);
  std::vector<Json> sources = Sources(es_, name, {{"match_all", Json::object()}});
  ASSERT_EQ(sources.size(), static_cast<size_t>(kLines));
  EXPECT_THAT(sources, Each(::testing::ResultOf([](const Json& d) { return d.value("pipeline", ""); },
                                                 pipeline)));
  EXPECT_THAT(Sources(es_, name, {{"term", {{"message.keyword", topic + " 17"}}}}),
              ::testing::ElementsAre(Document(topic, topic + " 17", pipeline)));
  // The start-up check found the pipeline: nothing says it was not checked.
  EXPECT_EQ(CountContaining(LogMessages(p->Stderr()), "not checked"), 0) << p->Stderr();
}

TEST_F(RealPipelineTest, APipelineTheNodeDoesNotHaveStopsTheStart) {
  const std::string topic = Fresh("unpiped"), name = Fresh("unpiped"), pipeline = Fresh("orvenna-none");
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 1));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {topic}));
  ASSERT_NO_FATAL_FAILURE(Produce(topic, {"a line"}));
  Settings s;
  s.index = name;
  s.pipeline = pipeline;
  auto p = Start(WriteSettings(s));
  auto end = p->WaitFor(60s);
  ASSERT_TRUE(end) << "still running with a pipeline the node does not have";
  EXPECT_EQ(end->code, 2);
  EXPECT_THAT(p->Stderr(),
              HasSubstr("panic: invalid setting [es] pipeline = \"" + pipeline + "\": the node has no such pipeline\n"));
  EXPECT_EQ(CountDocuments(es_, name), -1) << "the service stored records before it stopped";
}

// The node answers each item of a request whose pipeline is gone 400
// "pipeline with id [...] does not exist": the cluster's state, not the
// record's fault.
TEST_F(RealPipelineTest, RecordsRefusedForADeletedPipelineAreKeptUntilItIsBack) {
  const std::string topic = Fresh("repiped"), name = Fresh("repiped"), pipeline = Fresh("orvenna-again");
  ASSERT_TRUE(PutPipeline(pipeline));
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 1));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {topic}));
  Settings s;
  s.delivery = "at-least-once";
  s.index = name;
  s.pipeline = pipeline;
  s.dead_letter = dir_ + "/refused.ndjson";
  s.metrics_port = FreeLoopbackPort();
  auto p = Start(WriteSettings(s));
  ASSERT_NO_FATAL_FAILURE(ProduceCount(topic, 10, "before"));
  ASSERT_TRUE(WaitForCount(name, 10, 120s)) << p->Stderr();

  NodeAnswer deleted = AskNode(es_, "DELETE", "/_ingest/pipeline/" + pipeline);
  ASSERT_EQ(deleted.status, 200) << deleted.text;
  ASSERT_NO_FATAL_FAILURE(ProduceCount(topic, 10, "during"));
  auto log = [&] { return LogMessages(p->Stderr()); };
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(log(), kPipelineMissingLine) > 0; }, 60s, 200ms))
      << p->Stderr();
  // Refused and kept: held by the sender, none stored, none given up.
  ASSERT_TRUE(WaitUntil([&] { return Scrape(s.metrics_port)["orvenna_sender_kept_records"] == 10; }, 30s, 200ms))
      << "kept " << Scrape(s.metrics_port)["orvenna_sender_kept_records"];
  EXPECT_EQ(CountDocuments(es_, name), 10);

  ASSERT_TRUE(PutPipeline(pipeline));
  ASSERT_TRUE(WaitForCount(name, 20, 120s)) << p->Stderr();
  auto samples = Scrape(s.metrics_port);
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*p));

  std::vector<std::string> lines = log();
  EXPECT_EQ(CountContaining(lines, kPipelineMissingLine), 1) << p->Stderr();
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("pipeline with id [" + pipeline + "] does not exist")));
  EXPECT_EQ(CountContaining(lines, kPipelineBackLine), 1) << p->Stderr();
  EXPECT_EQ(samples["orvenna_records_delivered_total"], 20);
  EXPECT_EQ(samples["orvenna_records_dropped_total{reason=\"rejected\"}"], 0);
  std::ifstream dead(s.dead_letter);
  EXPECT_FALSE(dead && dead.peek() != EOF) << "the dead-letter file holds documents";
  EXPECT_THAT(Sources(es_, name, {{"term", {{"message.keyword", "during 3"}}}}),
              ::testing::ElementsAre(Document(topic, "during 3", pipeline)));
  EXPECT_EQ(CommittedTotal(topic, topic + "_group"), 20);
  EXPECT_THAT(MissingIds(es_, {name}, IdsOf(topic), nullptr), IsEmpty());
}

}  // namespace
}  // namespace orvenna::test::real
