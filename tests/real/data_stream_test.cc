// Data streams on the real node, on each kind of search node the tier runs.
// With [es] op_type = create every action is a create and every document
// carries @timestamp, which a data stream (an index template with
// data_stream {} for logs-ds-*) takes. At least once, an instance killed
// (kill -9) while records flow leaves records that the node stored and the
// group did not commit; the next start reads them again, the node answers
// their creates 409 (the id is stored), and they count as delivered and as
// already stored, never as refused: the stream holds every line once and
// the dead-letter file stays empty. With the default op_type the node
// refuses the records, and one line says that the index is a data stream.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "real/real_support.h"

namespace orvenna::test::real {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;

// A service line (its document has created_at) and its time as @timestamp.
constexpr char kServiceLine[] =
    "WARNING: 21-03-15 10:20:30 [w.php:12] errno[0] logId[77] uri[/a] refer[] cookie[k=v] "
    "ua[agent] host[h1] clientIp[c1] optime[0.5] request_params[a=b] errmsg[bad]";
constexpr char kServiceLineTime[] = "2021-03-15T10:20:30.000Z";

constexpr char kDataStreamLine[] =
    "Elasticsearch refuses the records: their index is a data stream, which takes only create actions; "
    "set [es] op_type = create";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Now in UTC as @timestamp writes it, `shift` away.
std::string UtcMillis(std::chrono::seconds shift) {
  std::time_t at = std::time(nullptr) + shift.count();
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

// RFC 3339 in UTC with milliseconds: "2021-03-15T10:20:30.000Z".
bool IsUtcMillis(const std::string& text) {
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kForm.size()) return false;
  for (size_t k = 0; k < text.size(); ++k) {
    if (kForm[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[k])) : text[k] != kForm[k]) return false;
  }
  return true;
}

double Sum(const std::map<std::string, double>& samples, const std::string& name) {
  double sum = 0;
  for (const auto& [key, value] : samples) {
    if (key == name || key.rfind(name + "{", 0) == 0) sum += value;
  }
  return sum;
}

bool DeadLetterEmpty(const std::string& path) {
  std::ifstream in(path);
  return !in || in.peek() == EOF;
}

class RealDataStreamTest : public RealTest {
 protected:
  void SetUp() override {
    RealTest::SetUp();
    if (HasFatalFailure()) return;
    // Every logs-ds-* name the tests write to is a data stream. A single
    // node holds no replicas; Elasticsearch 8's streams have no other
    // source of that setting.
    Json template_body = {
        {"index_patterns", {"logs-ds-*"}},
        {"data_stream", Json::object()},
        {"priority", 200},
        {"template",
         {{"settings", {{"number_of_replicas", 0}}},
          {"mappings", {{"properties", {{"@timestamp", {{"type", "date"}}}}}}}}},
    };
    NodeAnswer put = AskNode(es_, "PUT", "/_index_template/orvenna-real-logs-ds", template_body.dump());
    ASSERT_EQ(put.status, 200) << put.text;
  }

  // The index of the first document `name` holds: a backing index of a
  // data stream is ".ds-<name>-...".
  std::string FirstIndexOf(const std::string& name) {
    NodeAnswer answer = AskNode(es_, "POST", "/" + name + "/_search", R"({"size":1})");
    if (answer.status != 200 || answer.body["hits"]["hits"].empty()) return "";
    return answer.body["hits"]["hits"][0].value("_index", "");
  }
};

TEST_F(RealDataStreamTest, AKillAndARestartStoreEveryLineOnceAndTheReplaysCountAsStored) {
  const std::string topic = Fresh("ds-service"), group = topic + "_group", stream = Fresh("logs-ds");
  // Lines come at a pace, for longer than the kill takes to come: the
  // sender sends them at its tick (every 3 s: they never pause long enough
  // for an earlier request), and the kill waits for a request that lands
  // while the lines still come. The restarted instance waits for the killed
  // one's session in the group to run out (30 s) meanwhile.
  constexpr int kLines = 3000, kRate = 150;
  constexpr int64_t kTotal = kLines + 1;
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 3));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {topic}));
  ASSERT_NO_FATAL_FAILURE(Produce(topic, {kServiceLine}));
  const std::string earliest = UtcMillis(-60s);
  Settings s;
  s.delivery = "at-least-once";
  s.op_type = "create";
  s.index = stream;
  s.dead_letter = dir_ + "/refused.ndjson";
  s.metrics_port = FreeLoopbackPort();
  const std::string settings = WriteSettings(s);

  auto first = Start(settings);
  ASSERT_TRUE(first);
  // The service line stored: the instance has its partitions; the lines
  // come from now on.
  ASSERT_TRUE(WaitForCount(stream, 1, 120s)) << first->Stderr();
  auto producer = StartProducer(topic, kLines, topic, kRate);
  ASSERT_TRUE(producer);

  // The kill must come in the middle: some lines committed, some stored
  // and not committed yet (those are the replays), some not stored. The
  // client commits what the node took about a second after each request,
  // so the instance is stopped as soon as its metrics show a request's
  // records delivered. A stopped process sends nothing: once what it had
  // sent has landed, the stream's count and the committed total hold still
  // and tell where it is; if the commit came first, it runs on to its next
  // request.
  ASSERT_TRUE(WaitUntil([&] { return CommittedTotal(topic, group) > 1; }, 60s, 500ms))
      << "no line committed\n" << first->Stderr();
  int64_t stored = -1, committed = -1;
  int looks = 0;
  bool killed = false;
  while (looks < 4 && !killed) {
    ++looks;
    const double delivered = Scrape(s.metrics_port)["orvenna_records_delivered_total"];
    ASSERT_TRUE(WaitUntil([&] { return Scrape(s.metrics_port)["orvenna_records_delivered_total"] > delivered; },
                          30s, 20ms))
        << "no request delivered records for 30 s\n" << first->Stderr();
    first->Signal(SIGSTOP);
    stored = committed = -2;
    const bool settled = WaitUntil(
        [&] {
          const int64_t now_stored = CountDocuments(es_, stream), now_committed = CommittedTotal(topic, group);
          const bool same = now_stored == stored && now_committed == committed;
          stored = now_stored;
          committed = now_committed;
          return same;
        },
        30s, 300ms);
    ASSERT_TRUE(settled) << "the stream's count or the committed offsets of a stopped instance kept moving";
    if (committed < stored && stored < kTotal) {
      first->Signal(SIGKILL);
      killed = true;
    } else {
      first->Signal(SIGCONT);
    }
  }
  ASSERT_TRUE(killed) << "never stopped in the middle (stored " << stored << ", committed " << committed
                      << "): the row would show no replay";
  auto end = first->WaitFor(10s);
  ASSERT_TRUE(end && end->signal == SIGKILL) << "the first instance outlived SIGKILL";
  EXPECT_EQ(FirstIndexOf(stream).rfind(".ds-" + stream + "-", 0), 0u) << stream << " is no data stream";

  const auto restarted = Clock::now();
  auto second = Start(settings);
  ASSERT_TRUE(second);
  const double to_read = static_cast<double>(kTotal - committed);
  // Every record read again is delivered or dropped: the counts below say
  // which.
  auto all_answered = [&] {
    auto now = Scrape(s.metrics_port);
    return now["orvenna_records_delivered_total"] + Sum(now, "orvenna_records_dropped_total") >= to_read;
  };
  ASSERT_TRUE(WaitUntil(all_answered, 180s, 500ms))
      << "delivered " << Scrape(s.metrics_port)["orvenna_records_delivered_total"] << " of " << to_read << "\n"
      << second->Stderr();
  const double took = SecondsSince(restarted);
  auto samples = Scrape(s.metrics_port);
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*second));
  std::printf("real: [%s] killed (look %d) with %lld of %lld records stored, %lld committed; the restart "
              "delivered the other %.0f after %.1f s (%.0f already stored)\n",
              kind_.name.c_str(), looks, static_cast<long long>(stored), static_cast<long long>(kTotal),
              static_cast<long long>(committed), to_read, took, samples["orvenna_records_already_stored_total"]);

  // The second instance read from the committed offsets: the replays are
  // the records stored after the last commit, each answered 409, each
  // counted as delivered and as already stored.
  EXPECT_EQ(samples["orvenna_kafka_records_read_total{topic=\"" + topic + "\"}"], to_read);
  EXPECT_EQ(samples["orvenna_records_delivered_total"], to_read);
  EXPECT_EQ(samples["orvenna_records_already_stored_total"], static_cast<double>(stored - committed));
  EXPECT_EQ(Sum(samples, "orvenna_records_dropped_total"), 0);
  EXPECT_TRUE(DeadLetterEmpty(s.dead_letter)) << "the dead-letter file holds documents";
  EXPECT_EQ(CountContaining(LogMessages(second->Stderr()), "Save Es Error"), 0) << second->Stderr();

  auto produced = producer->WaitFor(60s);
  EXPECT_TRUE(produced && produced->code == 0) << producer->Stderr();
  EXPECT_EQ(EndOffsetTotal(topic), kTotal);
  EXPECT_EQ(CountDocuments(es_, stream), kTotal);
  EXPECT_THAT(Doubles(es_, stream), IsEmpty()) << "lines stored twice";
  EXPECT_EQ(CommittedTotal(topic, group), kTotal);
  // @timestamp: the line's own time, else the message's in Kafka.
  std::vector<Json> service = Sources(es_, stream, {{"term", {{"logId.keyword", "77"}}}});
  ASSERT_THAT(service, SizeIs(1));
  EXPECT_EQ(service[0]["@timestamp"], kServiceLineTime);
  EXPECT_EQ(service[0]["created_at"], "2021-03-15T10:20:30Z");
  std::vector<Json> line = Sources(es_, stream, {{"term", {{"message.keyword", topic + " 1234"}}}});
  ASSERT_THAT(line, SizeIs(1));
  const std::string at = line[0].value("@timestamp", "");
  EXPECT_TRUE(IsUtcMillis(at)) << at;
  EXPECT_GE(at, earliest);
  EXPECT_LE(at, UtcMillis(60s));
  EXPECT_EQ(line[0], Json({{"@timestamp", at}, {"message", topic + " 1234"}, {"source", "orvennas"},
                           {"topic", topic}}));
}

// An index action into a data stream is refused for good, item by item:
// the records go to the dead-letter file, and one line (not one a request)
// names the setting that mends it.
TEST_F(RealDataStreamTest, IndexActionsIntoADataStreamAreRefusedAndOneLineNamesOpType) {
  const std::string topic = Fresh("ds-index"), stream = Fresh("logs-ds");
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 1));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {topic}));
  Settings s;
  // At most once a lone message waits at the broker for more (up to 9 s).
  s.delivery = "at-least-once";
  s.index = stream;
  s.dead_letter = dir_ + "/refused.ndjson";
  auto p = Start(WriteSettings(s));
  auto dead_lines = [&] {
    std::vector<Json> parsed;
    std::ifstream in(s.dead_letter);
    for (std::string text; std::getline(in, text);) parsed.push_back(Json::parse(text, nullptr, false));
    return parsed;
  };
  // Two requests: the line comes with the first refusal and not again.
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_NO_FATAL_FAILURE(Produce(topic, {"line " + std::to_string(n)}));
    ASSERT_TRUE(WaitUntil([&] { return dead_lines().size() >= n; }, 60s, 200ms)) << p->Stderr();
  }
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*p));
  std::vector<Json> dead = dead_lines();
  ASSERT_THAT(dead, SizeIs(2));
  for (const Json& d : dead) {
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d["status"], 400);
    EXPECT_EQ(d["type"], "illegal_argument_exception");
    EXPECT_THAT(d["reason"].get<std::string>(),
                HasSubstr("only write ops with an op_type of create are allowed in data streams"));
  }
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log, kDataStreamLine), 1) << p->Stderr();
  EXPECT_LE(CountDocuments(es_, stream), 0) << "an index action was stored in the data stream";
}

}  // namespace
}  // namespace orvenna::test::real
