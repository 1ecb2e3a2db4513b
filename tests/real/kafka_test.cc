// Consumer groups on the real broker: a second instance joining a running
// one (both get partitions; how long the newcomer waits for its first record
// is printed), the single broker stopped and started again while records
// flow (at least once nothing is lost, at most once nothing is stored
// twice), and partitions added to a topic that an instance reads.
#include <algorithm>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "real/real_support.h"
#include "support/http_get.h"

namespace orvenna::test::real {
namespace {

using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using RealKafkaTest = RealTest;

TEST_F(RealKafkaTest, ASecondInstanceJoiningGetsPartitionsAndNoIdIsMissing) {
  const std::string topic = Fresh("shared"), name = Fresh("shared");
  constexpr int kLines = 9000;
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 6));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {topic}));
  Settings s;
  s.delivery = "at-least-once";
  s.index = name;
  s.dump = true;  // the newcomer's first record shows on its standard output
  s.metrics_port = FreeLoopbackPort();
  const int first_port = s.metrics_port;
  const std::string first_settings = WriteSettings(s, "first.conf");
  s.metrics_port = FreeLoopbackPort();
  const int second_port = s.metrics_port;
  const std::string second_settings = WriteSettings(s, "second.conf");

  // About 30 s of records: the newcomer joins while they flow.
  auto producer = StartProducer(topic, kLines, topic, 300);
  ASSERT_TRUE(producer);
  auto first = Start(first_settings);
  ASSERT_TRUE(WaitForCount(name, 1, 120s)) << first->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return LaggedPartitions(Scrape(first_port), topic).size() == 6; }, 60s, 200ms))
      << "the first instance does not show all six partitions";

  const auto joined = Clock::now();
  auto second = Start(second_settings);
  // Until the newcomer has read a record and the first reads again: when
  // the newcomer's first record came, and the longest time the first
  // printed nothing (the rebalance's pause: the members give their
  // partitions back and get new ones).
  double first_record_s = -1, longest_pause_s = 0;
  size_t printed = first->Stdout().size();
  auto last_growth = Clock::now();
  bool read_again = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t now_printed = first->Stdout().size();
        if (now_printed != printed) {
          longest_pause_s = std::max(longest_pause_s, SecondsSince(last_growth));
          printed = now_printed;
          last_growth = Clock::now();
          read_again = first_record_s >= 0;
        }
        if (first_record_s < 0 && second->Stdout().find("message : ") != std::string::npos) {
          first_record_s = SecondsSince(joined);
        }
        return read_again;
      },
      120s, 100ms))
      << "newcomer's first record after " << first_record_s << " s\n" << second->Stderr();
  std::set<int> mine, theirs;
  ASSERT_TRUE(WaitUntil(
      [&] {
        mine = LaggedPartitions(Scrape(first_port), topic);
        theirs = LaggedPartitions(Scrape(second_port), topic);
        std::set<int> all = mine;
        all.insert(theirs.begin(), theirs.end());
        return !mine.empty() && !theirs.empty() && all.size() == 6 && mine.size() + theirs.size() == 6;
      },
      60s, 200ms))
      << "first owns " << ::testing::PrintToString(mine) << ", second " << ::testing::PrintToString(theirs);
  std::printf("real: rebalance on Kafka: the second instance read its first record %.1f s after it started; "
              "the first read nothing for %.1f s at most meanwhile; the assignments showed in the metrics "
              "after %.1f s (first %zu partitions, second %zu)\n",
              first_record_s, longest_pause_s, SecondsSince(joined), mine.size(), theirs.size());

  auto produced = producer->WaitFor(180s);
  ASSERT_TRUE(produced && produced->code == 0) << producer->Stderr();
  ASSERT_EQ(EndOffsetTotal(topic), kLines);
  ASSERT_TRUE(WaitForCount(name, kLines, 180s)) << CountDocuments(es_, name) << " of " << kLines;
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*second));
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*first));
  for (Process* p : {first.get(), second.get()}) {
    EXPECT_EQ(CountContaining(LogMessages(p->Stderr()), "Start Customer Group[" + topic + "_group] success!"), 1);
  }
  EXPECT_EQ(CountDocuments(es_, name), kLines);
  std::set<std::string> twice;
  EXPECT_THAT(MissingIds(es_, {name}, IdsOf(topic), &twice), IsEmpty());
  EXPECT_EQ(CommittedTotal(topic, topic + "_group"), kLines);
}

// Two instances started with one instance id: the group takes the newer
// for the member, and the broker fences the older, whose consumer ends with
// a line and a /health reason that say why, and is not made again; the
// newer reads on.
TEST_F(RealKafkaTest, TwoInstancesOfOneInstanceIdFenceTheOlder) {
  const std::string topic = Fresh("twin"), name = Fresh("twin");
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 2));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {topic}));
  Settings s;
  s.delivery = "at-least-once";
  s.index = name;
  s.instance_id = "twin";
  s.metrics_port = FreeLoopbackPort();
  const int older_port = s.metrics_port;
  const std::string older_settings = WriteSettings(s, "older.conf");
  s.metrics_port = FreeLoopbackPort();
  const int newer_port = s.metrics_port;
  const std::string newer_settings = WriteSettings(s, "newer.conf");
  const std::string assigned = "orvenna_kafka_assigned_partitions{topic=\"" + topic + "\"}";
  const std::string running = "orvenna_consumer_running{topic=\"" + topic + "\"}";

  auto older = Start(older_settings);
  ASSERT_TRUE(WaitUntil([&] { return Scrape(older_port)[assigned] == 2; }, 60s, 200ms)) << older->Stderr();
  auto newer = Start(newer_settings);
  const std::string failed = "Read of topic " + topic + " failed: ";
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(LogMessages(older->Stderr()), failed) == 1; }, 90s, 200ms))
      << older->Stderr();
  const std::string cause = "; cause: another instance joined the group with the same instance_id "
                            "(group.instance.id twin-" + topic + "); this one reads the topic no more until it is "
                            "restarted";
  std::string line;
  for (const std::string& l : LogMessages(older->Stderr())) {
    if (l.starts_with(failed)) line = l;
  }
  EXPECT_THAT(line, ::testing::EndsWith(cause));
  std::printf("real: fenced: %s\n", line.c_str());
  const HttpAnswer health = HttpRequest("http://127.0.0.1:" + std::to_string(older_port) + "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_THAT(health.body, ::testing::HasSubstr("the consumer of topic " + topic + " is not running: "));
  EXPECT_THAT(health.body, ::testing::HasSubstr("group.instance.id twin-" + topic));

  // The newer one reads what comes; the older one's consumer stays ended.
  ASSERT_NO_FATAL_FAILURE(ProduceCount(topic, 500, topic));
  ASSERT_TRUE(WaitForCount(name, 500, 120s)) << newer->Stderr();
  EXPECT_EQ(Scrape(older_port)[running], 0);
  EXPECT_EQ(Scrape(older_port)[assigned], 0);
  EXPECT_EQ(Scrape(newer_port)[assigned], 2);
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*newer));
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*older));
  EXPECT_EQ(CountContaining(LogMessages(older->Stderr()), "Start Customer Group[" + topic + "_group] success!"), 1);
  EXPECT_EQ(CountContaining(LogMessages(newer->Stderr()), "Partitions of topic " + topic + " assigned: 0,1"), 1);
  EXPECT_EQ(CommittedTotal(topic, topic + "_group"), 500);
}

// Both modes at once: an at-most-once instance on the stack's etcd and an
// at-least-once instance on an etcd of its own, each with its topic, while
// the one broker stops (SIGTERM) and starts again with its data.
TEST_F(RealKafkaTest, ABrokerRestartLosesNothingAtLeastOnceAndDoublesNothingAtMostOnce) {
  std::string error;
  auto own_etcd = EtcdServer::Start({}, &error);
  ASSERT_TRUE(own_etcd) << error;
  constexpr int kLines = 6000;
  struct Side {
    std::string delivery, topic, index, etcd;
    std::unique_ptr<Process> service, producer;
  } sides[] = {
      {"at-most-once", Fresh("restart-amo"), Fresh("restart-amo"), "", nullptr, nullptr},
      {"at-least-once", Fresh("restart-alo"), Fresh("restart-alo"), own_etcd->Endpoint(), nullptr, nullptr},
  };
  for (Side& side : sides) {
    ASSERT_NO_FATAL_FAILURE(CreateTopic(side.topic, 3));
    ASSERT_NO_FATAL_FAILURE(Agent("a", {side.topic}, side.etcd));
    Settings s;
    s.delivery = side.delivery;
    s.etcd = side.etcd;
    s.index = side.index;
    side.service = Start(WriteSettings(s, side.delivery + ".conf"));
    // About 30 s of records each: the restart falls in the middle.
    side.producer = StartProducer(side.topic, kLines, side.topic, 200);
    ASSERT_TRUE(side.producer);
  }
  for (Side& side : sides) {
    ASSERT_TRUE(WaitForCount(side.index, 500, 120s)) << side.service->Stderr();
  }

  const auto stopping = Clock::now();
  RunResult stopped = StackCommand({"stop-broker", "1"});
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  const double stop_s = SecondsSince(stopping);
  const auto starting = Clock::now();
  RunResult started = StackCommand({"start-broker", "1"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  std::printf("real: broker 1 stopped in %.1f s and was back in %.1f s\n", stop_s, SecondsSince(starting));

  for (Side& side : sides) {
    SCOPED_TRACE(side.delivery);
    auto produced = side.producer->WaitFor(240s);
    ASSERT_TRUE(produced && produced->code == 0) << side.producer->Stderr();
    ASSERT_EQ(EndOffsetTotal(side.topic), kLines) << "the idempotent producer stored a line twice or lost one";
  }
  for (Side& side : sides) {
    SCOPED_TRACE(side.delivery);
    EXPECT_TRUE(WaitForCount(side.index, kLines, 240s))
        << CountDocuments(es_, side.index) << " of " << kLines << "\n" << side.service->Stderr();
    ASSERT_NO_FATAL_FAILURE(StopInOrder(*side.service));
    std::vector<std::string> log = LogMessages(side.service->Stderr());
    std::printf("real: %s: %d lines \"Kafka unreachable\", %d \"Kafka reachable again\", %lld documents\n",
                side.delivery.c_str(), CountContaining(log, "Kafka unreachable for topic"),
                CountContaining(log, "Kafka reachable again for topic"),
                static_cast<long long>(CountDocuments(es_, side.index)));
    EXPECT_EQ(CountDocuments(es_, side.index), kLines);
    EXPECT_THAT(Doubles(es_, side.index), IsEmpty()) << "messages stored twice";
    EXPECT_EQ(CommittedTotal(side.topic, side.topic + "_group"), kLines);
  }
  std::set<std::string> twice;
  EXPECT_THAT(MissingIds(es_, {sides[1].index}, IdsOf(sides[1].topic), &twice), IsEmpty());
}

// How long the records of new partitions may take: the reader's period of
// metadata refresh (a minute) and a rebalance.
constexpr auto kNewPartitionsArrive = 150s;

TEST_F(RealKafkaTest, RecordsOfPartitionsAddedToATopicArrive) {
  const std::string topic = Fresh("growing"), name = Fresh("growing");
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 2));
  ASSERT_NO_FATAL_FAILURE(Agent("a", {topic}));
  Settings s;
  s.delivery = "at-least-once";
  s.index = name;
  auto p = Start(WriteSettings(s));
  ASSERT_NO_FATAL_FAILURE(ProduceCount(topic, 100, "before"));
  ASSERT_TRUE(WaitForCount(name, 100, 120s)) << p->Stderr();

  RunResult added = Kafka({"add-partitions", topic, "--total", "4"});
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  ASSERT_NO_FATAL_FAILURE(ProduceCount(topic, 400, "after"));
  RunResult offsets = Kafka({"end-offsets", topic});
  auto partitions = PartitionsOf(offsets.out);
  ASSERT_EQ(partitions.size(), 4u) << offsets.out;
  ASSERT_GT(partitions[2].second + partitions[3].second, 0) << "no line went to the new partitions";

  EXPECT_TRUE(WaitForCount(name, 500, kNewPartitionsArrive))
      << CountDocuments(es_, name) << " of 500: the records of the new partitions did not arrive";
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*p));
  std::set<std::string> twice;
  EXPECT_THAT(MissingIds(es_, {name}, IdsOf(topic), &twice), IsEmpty());
}

}  // namespace
}  // namespace orvenna::test::real
