// Records as the real node stores them, on each kind of search node the
// tier runs (the row's node: RealTest). In both delivery modes every message
// produced is a document, none twice; at least once every id
// "<topic>-<partition>-<offset>" is there; the stored sources of a service
// record and of a default record equal, field for field, the documents the
// tests against the stand-ins expect; gzip bodies and a dated index are
// stored as plain ones. A real mapping conflict (the node's date detection)
// refuses records for good: they land in the dead-letter file with the
// node's reason, the records after them are stored, and the committed
// offsets move past them.
#include <ctime>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "real/real_support.h"

namespace orvenna::test::real {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The service line and its document of tests/e2e/e2e_test.cc, with the
// topic of the test.
constexpr char kServiceLine[] =
    "WARNING: 21-03-15 10:20:30 [w.php:12] errno[0] logId[77] uri[/a] refer[] cookie[k=v] "
    "ua[agent] host[h1] clientIp[c1] optime[0.5] request_params[a=b] errmsg[bad]";
Json ServiceDocument(const std::string& topic) {
  return Json::parse(R"({"clientIp":"c1","cookie":"k=v","created_at":"2021-03-15T10:20:30Z","errmsg":"bad",)"
                     R"("errno":"0","host":"h1","level":"WARNING","logId":"77","optime":"0.5",)"
                     R"("project":"zorbel-service","refer":"","request_params":"a=b","source":"orvennas",)"
                     R"("topic":")" + topic + R"(","ua":"agent","uri":"/a"})");
}
Json DefaultDocument(const std::string& topic, const std::string& message) {
  return {{"message", message}, {"source", "orvennas"}, {"topic", topic}};
}

// Today in UTC as a dated index names it.
std::string UtcDay() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof(text), "%Y.%m.%d", &utc);
  return text;
}

using RealDeliveryTest = RealTest;

TEST_F(RealDeliveryTest, EveryRecordIsADocumentAsTheStandInsExpect) {
  struct Case {
    const char* delivery;
    const char* compression;
    bool dated;  // [es] index = <name>-%Y.%m.%d
  } cases[] = {
      {"at-most-once", "none", false},
      {"at-least-once", "gzip", true},
  };
  constexpr int kLines = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivery);
    ClearAgents();
    const std::string service = Fresh("orders-service"), web = Fresh("nginx"), name = Fresh("logs");
    ASSERT_NO_FATAL_FAILURE(CreateTopic(service, 2));
    ASSERT_NO_FATAL_FAILURE(CreateTopic(web, 3));
    ASSERT_NO_FATAL_FAILURE(Agent("a", {service, web}));
    ASSERT_NO_FATAL_FAILURE(Produce(service, {kServiceLine, "no colon here"}));
    ASSERT_NO_FATAL_FAILURE(Produce(web, {"GET /a<b> 200"}));
    ASSERT_NO_FATAL_FAILURE(ProduceCount(web, kLines, web));
    const int64_t produced = kLines + 3;

    Settings s;
    s.delivery = c.delivery;
    s.compression = c.compression;
    s.index = c.dated ? name + "-%Y.%m.%d" : name;
    // The service line of 2021 keeps its own date: a window of a century.
    if (c.dated) s.index_time_window = "-876000h,+24h";
    const std::string pattern = c.dated ? name + "-*" : name;
    const std::string day_before = UtcDay();
    auto p = Start(WriteSettings(s));
    ASSERT_TRUE(WaitForCount(pattern, produced, 180s)) << CountDocuments(es_, pattern) << "\n" << p->Stderr();
    ASSERT_NO_FATAL_FAILURE(StopInOrder(*p));
    const std::string day_after = UtcDay();

    EXPECT_EQ(CountDocuments(es_, pattern), produced);
    EXPECT_THAT(Doubles(es_, pattern), IsEmpty()) << "messages stored twice";
    EXPECT_THAT(Sources(es_, pattern, {{"term", {{"topic.keyword", service}}}}),
                UnorderedElementsAre(ServiceDocument(service), DefaultDocument(service, "no colon here")));
    EXPECT_THAT(Sources(es_, pattern, {{"term", {{"message.keyword", "GET /a<b> 200"}}}}),
                UnorderedElementsAre(DefaultDocument(web, "GET /a<b> 200")));
    EXPECT_THAT(Sources(es_, pattern, {{"term", {{"message.keyword", web + " 1234"}}}}),
                UnorderedElementsAre(DefaultDocument(web, web + " 1234")));
    std::vector<std::string> indices = c.dated ? IndicesOf(es_, name + "-") : std::vector<std::string>{name};
    if (c.dated) {
      // A service record's index has the line's own date; a default
      // record's the time Kafka gave the message.
      EXPECT_THAT(indices, ::testing::AnyOf(
                               ::testing::ElementsAre(name + "-2021.03.15", name + "-" + day_before),
                               ::testing::ElementsAre(name + "-2021.03.15", name + "-" + day_after)));
      EXPECT_THAT(Sources(es_, name + "-2021.03.15", {{"match_all", Json::object()}}),
                  UnorderedElementsAre(ServiceDocument(service)));
    }
    if (std::string(c.delivery) == "at-least-once") {
      std::vector<std::string> ids = IdsOf(service);
      for (const std::string& id : IdsOf(web)) ids.push_back(id);
      ASSERT_EQ(ids.size(), static_cast<size_t>(produced));
      std::set<std::string> twice;
      EXPECT_THAT(MissingIds(es_, indices, ids, &twice), IsEmpty());
      EXPECT_THAT(twice, IsEmpty()) << "ids stored in two indices";
    }
    // Stopped in order: everything read is committed.
    EXPECT_EQ(CommittedTotal(service, service + "_group"), 2);
    EXPECT_EQ(CommittedTotal(web, web + "_group"), kLines + 1);
  }
}

// The node maps the field `message` as a date when the first document of
// an index has an ISO date there; plain text in that field is then refused
// for good (400, under the kind's own name: mapper_parsing_exception on
// OpenSearch, document_parsing_exception on Elasticsearch 8).
TEST_F(RealDeliveryTest, AMappingConflictRefusesRecordsForGoodAndTheRestFlows) {
  const std::string topic = Fresh("dates"), name = Fresh("conflict");
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 1));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {topic}));
  Settings s;
  s.delivery = "at-least-once";
  s.index = name;
  s.dead_letter = dir_ + "/refused.ndjson";
  s.metrics_port = FreeLoopbackPort();
  auto p = Start(WriteSettings(s));

  ASSERT_NO_FATAL_FAILURE(Produce(topic, {"2024-05-01T10:00:00Z"}));
  ASSERT_TRUE(WaitForCount(name, 1, 120s)) << p->Stderr();
  NodeAnswer mapping = AskNode(es_, "GET", "/" + name + "/_mapping");
  ASSERT_EQ(mapping.body[name]["mappings"]["properties"]["message"]["type"], "date")
      << "no conflict to show: " << mapping.text;

  std::vector<std::string> texts, later = {"2024-05-01T10:00:01Z", "2024-05-01T10:00:02Z", "2024-05-01T10:00:03Z"};
  for (int i = 0; i < 10; ++i) texts.push_back("plain text " + std::to_string(i));
  std::vector<std::string> lines = texts;
  lines.insert(lines.end(), later.begin(), later.end());
  ASSERT_NO_FATAL_FAILURE(Produce(topic, lines));
  ASSERT_TRUE(WaitForCount(name, 4, 120s)) << p->Stderr();
  auto dead_lines = [&] {
    std::vector<Json> parsed;
    std::ifstream in(s.dead_letter);
    for (std::string line; std::getline(in, line);) parsed.push_back(Json::parse(line, nullptr, false));
    return parsed;
  };
  ASSERT_TRUE(WaitUntil([&] { return dead_lines().size() >= texts.size(); }, 60s, 200ms)) << p->Stderr();
  // The client commits about every second what the node took or refused.
  EXPECT_TRUE(WaitUntil([&] { return CommittedTotal(topic, topic + "_group") == 14; }, 60s, 500ms))
      << "committed " << CommittedTotal(topic, topic + "_group") << " of 14";
  auto samples = Scrape(s.metrics_port);
  EXPECT_EQ(samples["orvenna_records_dropped_total{reason=\"rejected\"}"], 10);
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*p));

  EXPECT_EQ(CountDocuments(es_, name), 4);
  EXPECT_EQ(EndOffsetTotal(topic), 14);
  EXPECT_EQ(CommittedTotal(topic, topic + "_group"), 14);
  std::vector<Json> dead = dead_lines();
  ASSERT_EQ(dead.size(), texts.size());
  for (size_t k = 0; k < dead.size(); ++k) {
    SCOPED_TRACE(dead[k].dump());
    EXPECT_EQ(dead[k]["status"], 400);
    EXPECT_EQ(dead[k]["type"], kind_.mapping_error);
    EXPECT_THAT(dead[k]["reason"].get<std::string>(), HasSubstr("failed to parse field [message] of type [date]"));
    EXPECT_EQ(dead[k]["index"], name);
    EXPECT_EQ(dead[k]["id"], topic + "-0-" + std::to_string(k + 1));
    EXPECT_EQ(dead[k]["document"], DefaultDocument(topic, texts[k]));
  }
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_GE(CountContaining(log, "[type=" + kind_.mapping_error + "]"), 1);
  EXPECT_THAT(log, Contains(HasSubstr("Save Es Error: ")));
}

}  // namespace
}  // namespace orvenna::test::real
