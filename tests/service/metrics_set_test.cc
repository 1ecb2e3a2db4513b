/*
 * Checks how a snapshot of the service's state becomes the /health and /health/live answers, the
 * periodic summary line and the metrics text. The two health tests are tables: a case copies a
 * good ServiceState, changes it with a small function and compares the status and the whole body.
 * The time is passed in as a fixed value, so ages come out exact and nothing sleeps. The
 * MetricsSet tests count through the handles the set gives out, hand it a state callback with
 * Watch and then search the text of its registry.
 */
#include "service/metrics_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvenna::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The mark is set here, so the time of the last success is what decides whether the node counts as
// live.
elasticsearch::NodeState NodeAnswered(const std::string& address, base::Clock::time_point at) {
  return {address, true, at};
}

TEST(HealthTest, OkOnlyWhenConsumersRunAndANodeAnsweredLately) {
  const base::Clock::time_point now = base::Clock::now();
  // The first two flags are started and stopping. Node b last answered 60 s ago, past the 10 s
  // window, which is why the good state reports one live node out of two. The members left out
  // keep their defaults: no records are held, so the check on stored records stays silent until a
  // case sets them.
  const ServiceState healthy{true, false, {{"nginx", true, false, {}, {}}, {"order-service", true, false, {}, {}}},
                             {NodeAnswered("http://a:9200", now - 2s), NodeAnswered("http://b:9200", now - 60s)}};
  struct Case {
    std::string what;
    std::function<void(ServiceState&)> change;
    int status;
    std::string body;
  } cases[] = {
      {"healthy", [](ServiceState&) {}, 200, R"({"status":"ok","consumers":2,"live_nodes":1})"},
      {"no consumer at all", [](ServiceState& s) { s.consumers.clear(); }, 200,
       R"({"status":"ok","consumers":0,"live_nodes":1})"},
      {"starting", [](ServiceState& s) { s = ServiceState{}; }, 503,
       R"({"status":"unavailable","reasons":["the service is starting"]})"},
      {"stopping", [](ServiceState& s) { s.stopping = true; }, 503,
       R"({"status":"unavailable","reasons":["the service is shutting down"]})"},
      {"a loop ended", [](ServiceState& s) { s.consumers[1].running = false; }, 503,
       R"({"status":"unavailable","reasons":["the consumer of topic order-service is not running"]})"},
      {"a loop ended on a failed read, said why",
       [](ServiceState& s) {
         // A failure text is appended to the reason after a colon; the case above, which leaves it
         // empty, gets the bare sentence.
         s.consumers[0].running = false;
         s.consumers[0].failure = "commit failed: Broker: Offset metadata string too large";
       },
       503,
       R"({"status":"unavailable","reasons":["the consumer of topic nginx is not running: )"
       R"(commit failed: Broker: Offset metadata string too large"]})"},
      {"Kafka away", [](ServiceState& s) { s.consumers[0].unreachable = true; }, 503,
       R"({"status":"unavailable","reasons":["Kafka unreachable for topic nginx"]})"},
      {"Kafka refuses the login",
       [](ServiceState& s) {
         // The cause follows the same pattern as a loop's failure: a colon and the text when there
         // is one, nothing when it is empty.
         s.consumers[0].unreachable = true;
         s.consumers[0].unreachable_cause = "authentication failed for user orvenna with SCRAM-SHA-512";
       },
       503,
       R"({"status":"unavailable","reasons":["Kafka unreachable for topic nginx: )"
       R"(authentication failed for user orvenna with SCRAM-SHA-512"]})"},
      {"last success 11 s ago",
       [&](ServiceState& s) { s.nodes[0].last_success = now - 11s; }, 503,
       R"({"status":"unavailable","reasons":["no Elasticsearch node answered with 2xx in the last 10 s: )"
       R"(http://a:9200, http://b:9200"]})"},
      {"the mark alone does not count",
       [](ServiceState& s) {
         // A default time_point means the node never answered, so the mark being true cannot make
         // it live. The list is replaced, so the reason names this one address.
         s.nodes = {{"http://xxxxx@a:9200", true, base::Clock::time_point{}}};
       },
       503,
       R"({"status":"unavailable","reasons":["no Elasticsearch node answered with 2xx in the last 10 s: )"
       R"(http://xxxxx@a:9200"]})"},
      {"records held and nothing stored for 75 s",
       [&](ServiceState& s) {
         // With both times set, the age runs from the last store: the answer says 75 s, not the
         // 200 s since the start.
         s.held_records = 5;
         s.started_at = now - 200s;
         s.last_stored = now - 75s;
       },
       503, R"({"status":"unavailable","reasons":["no bulk request stored anything for 75 s"]})"},
      {"records held, nothing stored since a start 90 s ago",
       [&](ServiceState& s) {
         // Nothing was ever stored, so the age runs from the start instead: 90 s.
         s.held_records = 5;
         s.started_at = now - 90s;
       },
       503, R"({"status":"unavailable","reasons":["no bulk request stored anything for 90 s"]})"},
      {"records held, stored 30 s ago", [&](ServiceState& s) {
         // Held records alone are normal. The store 30 s ago is recent enough, although the start
         // lies 200 s back.
         s.held_records = 5;
         s.started_at = now - 200s;
         s.last_stored = now - 30s;
       }, 200, R"({"status":"ok","consumers":2,"live_nodes":1})"},
      {"records held since a start 20 s ago", [&](ServiceState& s) {
         // Without the start as a fallback, the default last_stored would make a service that has
         // just begun to hold records look stalled.
         s.held_records = 5;
         s.started_at = now - 20s;
       }, 200, R"({"status":"ok","consumers":2,"live_nodes":1})"},
      {"nothing held, nothing stored for an hour", [&](ServiceState& s) {
         // No records are held, so an idle hour is no reason for a 503.
         s.started_at = now - 2h;
         s.last_stored = now - 1h;
       }, 200, R"({"status":"ok","consumers":2,"live_nodes":1})"},
      {"a dead mark with a recent success counts",
       [&](ServiceState& s) { s.nodes = {{"http://a:9200", false, now - 1s}}; }, 200,
       R"({"status":"ok","consumers":2,"live_nodes":1})"},
      {"several reasons",
       [&](ServiceState& s) {
         // Reasons add up instead of stopping at the first, with the consumers before the nodes.
         // With no node configured, the list after the colon is empty and the sentence ends in a
         // space.
         s.consumers[0].running = false;
         s.consumers[1].unreachable = true;
         s.nodes.clear();
       },
       503,
       R"({"status":"unavailable","reasons":["the consumer of topic nginx is not running",)"
       R"("Kafka unreachable for topic order-service","no Elasticsearch node answered with 2xx in the last 10 s: "]})"},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so a change cannot leak into the next one.
    ServiceState state = healthy;
    c.change(state);
    metrics::HealthAnswer answer = HealthOf(state, now);
    EXPECT_EQ(answer.status, c.status) << c.what;
    // The table leaves out the newline that ends every body.
    EXPECT_EQ(answer.body, c.body + "\n") << c.what;
  }
}

// /health/live looks at the loops alone: a running consumer's or the
// sender's loop that has not beaten for longer than kStuckLoopAfter makes it
// 503, named; Kafka and the nodes being away, the start and the shutdown do
// not, while /health says 503 for them.
TEST(LivenessTest, OkWhileEveryRunningLoopBeatsWhateverKafkaAndTheNodesDo) {
  const base::Clock::time_point now = base::Clock::now();
  const base::Clock::time_point fresh = now - 1s;
  // The last two members are the sender's running flag and its heartbeat. Two consumers and the
  // sender make the three loops of the expected body.
  const ServiceState live{true,
                          false,
                          {{"nginx", true, false, {}, fresh}, {"order-service", true, false, {}, fresh}},
                          {NodeAnswered("http://a:9200", now - 2s)},
                          true,
                          fresh};
  struct Case {
    std::string what;
    std::function<void(ServiceState&)> change;
    int status;
    std::string body;
    int health;  // /health's status for the same state
  } cases[] = {
      {"every loop fresh", [](ServiceState&) {}, 200, R"({"status":"ok","loops":3})", 200},
      {"a beat just within the bound",
       [&](ServiceState& s) {
         // The bound itself still passes: a loop is stuck only when its beat is older than
         // kStuckLoopAfter, not when it is exactly that old.
         s.consumers[0].last_beat = now - kStuckLoopAfter;
         s.sender_last_beat = now - kStuckLoopAfter;
       },
       200, R"({"status":"ok","loops":3})", 200},
      {"a consumer's loop stuck", [&](ServiceState& s) { s.consumers[1].last_beat = now - 31s; }, 503,
       R"({"status":"unavailable","reasons":["the read loop of topic order-service has not turned for 31 s"]})",
       200},
      {"the sender's loop stuck", [&](ServiceState& s) { s.sender_last_beat = now - 45s; }, 503,
       R"({"status":"unavailable","reasons":["the bulk sender's loop has not turned for 45 s"]})", 200},
      {"both stuck",
       [&](ServiceState& s) {
         // Both loops are named, the consumer's before the sender's, each with its own age.
         // /health stays at 200, since it does not look at heartbeats.
         s.consumers[0].last_beat = now - 120s;
         s.sender_last_beat = now - 31s;
       },
       503,
       R"({"status":"unavailable","reasons":["the read loop of topic nginx has not turned for 120 s",)"
       R"("the bulk sender's loop has not turned for 31 s"]})",
       200},
      {"no node answers, the loops beat", [&](ServiceState& s) { s.nodes[0].last_success = now - 60s; }, 200,
       R"({"status":"ok","loops":3})", 503},
      {"Kafka away, the loops beat", [](ServiceState& s) { s.consumers[0].unreachable = true; }, 200,
       R"({"status":"ok","loops":3})", 503},
      {"a consumer that does not run is not looked at",
       [](ServiceState& s) {
         // The cleared beat would be far past the bound if it were read. The loop is skipped
         // instead, which leaves two, while /health objects to the consumer that does not run.
         s.consumers[0].running = false;
         s.consumers[0].last_beat = {};
       },
       200, R"({"status":"ok","loops":2})", 503},
      {"a sender not running is not looked at",
       [](ServiceState& s) {
         // The sender is skipped in the same way, but here /health stays at 200: it does not judge
         // whether the sender runs.
         s.sender_running = false;
         s.sender_last_beat = {};
       },
       200, R"({"status":"ok","loops":2})", 200},
      {"starting", [](ServiceState& s) { s = ServiceState{}; }, 200, R"({"status":"ok","loops":0})", 503},
      {"stopping, the loops beat", [](ServiceState& s) { s.stopping = true; }, 200, R"({"status":"ok","loops":3})",
       503},
      {"stopping with a loop stuck",
       [&](ServiceState& s) {
         // A shutdown does not excuse a stuck loop. The 503 here comes from the sender's beat, the
         // one from /health from the stopping flag.
         s.stopping = true;
         s.sender_last_beat = now - 40s;
       },
       503, R"({"status":"unavailable","reasons":["the bulk sender's loop has not turned for 40 s"]})", 503},
  };
  for (const Case& c : cases) {
    ServiceState state = live;
    c.change(state);
    metrics::HealthAnswer answer = LivenessOf(state, now);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, c.body + "\n") << c.what;
    // The same state goes to both functions, which pins down where the two answers are meant to
    // differ.
    EXPECT_EQ(HealthOf(state, now).status, c.health) << c.what;
  }
}

TEST(SummaryTest, ALineWhileRecordsMoveOrWaitAndNoneWhenAllIsQuiet) {
  // Totals holds read, delivered and dropped as running sums, and the line prints their growth:
  // 2200 - 1000 = 1200 read and 2170 - 990 = 1180 delivered. Held and lag are printed as they are.
  const MetricsSet::Totals before{1000, 990, 2};
  struct Case {
    MetricsSet::Totals now;
    // A lag of -1 means unknown. By itself it brings no line, as a lag of 0 does; in a line that
    // appears for another reason it prints as "unknown".
    int64_t held, lag;
    std::optional<std::string> line;
  } cases[] = {
      {{1000, 990, 2}, 0, 0, std::nullopt},
      {{1000, 990, 2}, 0, -1, std::nullopt},
      {{2200, 2170, 2}, 20, 35,
       "Summary of the last 60 s: read 1200, delivered 1180, dropped 0, held 20, largest lag 35"},
      {{1000, 990, 2}, 5, 0, "Summary of the last 60 s: read 0, delivered 0, dropped 0, held 5, largest lag 0"},
      {{1000, 990, 2}, 0, 7, "Summary of the last 60 s: read 0, delivered 0, dropped 0, held 0, largest lag 7"},
      {{1000, 991, 2}, 0, -1, "Summary of the last 60 s: read 0, delivered 1, dropped 0, held 0, largest lag unknown"},
      {{1000, 990, 3}, 0, 0, "Summary of the last 60 s: read 0, delivered 0, dropped 1, held 0, largest lag 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SummaryLine(before, c.now, c.held, c.lag, 60), c.line) << c.now.read << " " << c.held << " " << c.lag;
  }
  // The maximum runs over all partitions of all topics, and an unknown lag beside known ones is
  // passed over.
  EXPECT_EQ(LargestLag({{"a", true, false, {{0, 3}, {1, -1}}, {}}, {"b", true, false, {{0, 9}}, {}}}), 9);
  EXPECT_EQ(LargestLag({{"a", true, false, {{0, -1}}, {}}}), -1);
  // Without a consumer the result is unknown, not 0, which would claim that everything had been
  // read.
  EXPECT_EQ(LargestLag({}), -1);
}

TEST(MetricsSetTest, UnitsCountIntoOneRegistryAndTheTotalsSumThem) {
  MetricsSet set("9.9.9", 0);
  set.reader().records_read->With({"a"})->Add(3);
  set.reader().records_read->With({"b"})->Add(4);
  // Counting through this local still reaches the set's own counters, as the totals below show.
  consumer::ConsumerMetrics consumers = set.consumers();
  consumers.handed->With({"a"})->Inc();
  consumers.queue_closed->Inc();
  set.sender().delivered->Add(5);
  set.sender().rejected->Add(2);
  consumers.out_of_memory->Inc();
  set.sender().held_records->Set(6);
  MetricsSet::Totals totals = set.totals();
  EXPECT_EQ(totals.read, 7u);
  EXPECT_EQ(totals.delivered, 5u);
  // Dropped sums the reasons: 1 queue_closed, 2 rejected and 1 out_of_memory.
  EXPECT_EQ(totals.dropped, 4u);
  EXPECT_EQ(set.held(), 6);

  const base::Clock::time_point now = base::Clock::now();
  // The quote in the second topic checks that label values are escaped. Node m carries the mark
  // but never answered, so its live gauge is expected to be 0.
  set.Watch([now] {
    return ServiceState{true, false, {{"a", true, false, {{0, 4}, {1, -1}}, {}}, {"b\"x", false, true, {}, {}}},
                        {{"http://xxxxx@n:9200", true, now}, {"http://m:9200", true, {}}}};
  });
  std::string text = set.registry().Text();
  // The newline at the end of each string keeps a value from matching a longer one, such as 3 in
  // 30. Metrics whose values depend on the process are checked by their TYPE line alone.
  for (const char* line : {
           "orvenna_build_info{version=\"9.9.9\"} 1\n",
           "orvenna_kafka_records_read_total{topic=\"a\"} 3\n",
           "orvenna_records_handed_total{topic=\"a\"} 1\n",
           "orvenna_records_dropped_total{reason=\"queue_closed\"} 1\n",
           "orvenna_records_dropped_total{reason=\"out_of_memory\"} 1\n",
           "orvenna_records_dropped_total{reason=\"rejected\"} 2\n",
           "orvenna_records_delivered_total 5\n",
           "orvenna_sender_held_records 6\n",
           "orvenna_kafka_consumer_lag{topic=\"a\",partition=\"0\"} 4\n",
           "orvenna_consumer_running{topic=\"b\\\"x\"} 0\n",
           "orvenna_kafka_unreachable{topic=\"b\\\"x\"} 1\n",
           "orvenna_es_node_live{node=\"http://xxxxx@n:9200\"} 1\n",
           "orvenna_es_node_live{node=\"http://m:9200\"} 0\n",
           "# TYPE orvenna_es_bulk_request_duration_seconds histogram\n",
           "# TYPE orvenna_kafka_commit_duration_seconds histogram\n",
           "orvenna_healthy 0\n",
           "# TYPE process_cpu_seconds_total counter\n",
           "# TYPE process_resident_memory_bytes gauge\n",
           "# TYPE process_open_fds gauge\n",
           "# TYPE orvenna_sender_kept_records gauge\n",
           "# TYPE orvenna_sender_kept_records_limit gauge\n",
           "# TYPE orvenna_sender_held_bytes_limit gauge\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, Not(HasSubstr("partition=\"1\""))) << "an unknown lag is left out";
  // Only the series is checked, because its value depends on when the test runs.
  EXPECT_THAT(text, HasSubstr("orvenna_es_node_last_success_timestamp_seconds{node=\"http://xxxxx@n:9200\"}"));
  EXPECT_THAT(text, Not(HasSubstr("orvenna_es_node_last_success_timestamp_seconds{node=\"http://m:9200\"}")))
      << "a node that never answered has no time";
}

TEST(MetricsSetTest, HealthyFollowsTheHealthAnswerAtEachScrape) {
  MetricsSet set("9.9.9", 0);
  const base::Clock::time_point now = base::Clock::now();
  const ServiceState healthy{true, false, {{"a", true, false, {}, {}}}, {{"http://n:9200", true, now}}};
  struct Case {
    std::string what;
    std::function<void(ServiceState&)> change;
    // The newlines on both sides make the match cover a whole line of the text.
    const char* line;
  } cases[] = {
      {"healthy", [](ServiceState&) {}, "\norvenna_healthy 1\n"},
      {"starting", [](ServiceState& s) { s = ServiceState{}; }, "\norvenna_healthy 0\n"},
      {"Kafka away", [](ServiceState& s) { s.consumers[0].unreachable = true; }, "\norvenna_healthy 0\n"},
      {"no node live", [](ServiceState& s) { s.nodes[0].last_success = {}; }, "\norvenna_healthy 0\n"},
      {"healthy again", [](ServiceState&) {}, "\norvenna_healthy 1\n"},
  };
  ServiceState state;
  // The callback reads the local by reference, so assigning to state before a scrape is enough and
  // Watch is called once. The last case shows the gauge returning to 1 after failures.
  set.Watch([&state] { return state; });
  for (const Case& c : cases) {
    state = healthy;
    c.change(state);
    EXPECT_THAT(set.registry().Text(), HasSubstr(c.line)) << c.what;
  }
}

}  // namespace
}  // namespace orvenna::service
