// The service under the faults operators meet: a node that does not answer,
// a node down for longer than the group's poll interval, several nodes, a
// reader of standard output that goes away or stops reading, signals while
// consumers start, Kafka away and commits failing, a message of tens of
// megabytes, passwords that must not show. Each test counts that every
// record produced arrives (or is counted as not delivered at shutdown), and
// more than once only where a request got no status.
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/http_get.h"

namespace orvenna::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using FaultsTest = ServiceTest;

// How often each message arrived.
std::map<std::string, int> Arrivals(const std::vector<const BulkEndpoint*>& nodes) {
  std::map<std::string, int> seen;
  for (const BulkEndpoint* node : nodes) {
    for (const std::string& d : Documents(*node)) ++seen[MessageOf(d)];
  }
  return seen;
}

// Every message in `values` arrived, and exactly once when `once`.
void ExpectArrived(const std::map<std::string, int>& seen, const std::vector<std::string>& values, bool once) {
  for (const std::string& v : values) {
    auto it = seen.find(v);
    if (it == seen.end()) {
      ADD_FAILURE() << v << " never arrived";
    } else if (once && it->second != 1) {
      ADD_FAILURE() << v << " arrived " << it->second << " times";
    }
  }
}

// A node that takes a request and never answers costs the request time-out;
// the records go again and arrive. At shutdown, a request under way gets
// the rest of the flush's time and no more, and what it held is counted.
TEST_F(FaultsTest, AHungNodeCostsTheTimeOutAndTheShutdownIsBounded) {
  OneAgent({"hung"});
  ASSERT_EQ(kafka_.CreateTopic("hung", 1), "");
  std::vector<std::string> first = Numbered("h", 20);
  ASSERT_EQ(kafka_.Produce("hung", first), "");
  es_.HoldAnswers(30s);
  auto p = Start({"-c", WriteSettings("", "timeout = 2\n")});
  ASSERT_TRUE(es_.WaitForBulkRequests(1, 30s)) << p->Stderr();
  ASSERT_TRUE(WaitForOutput(*p, "timed out", 20s, /*on_stderr=*/true)) << p->Stderr();
  es_.HoldAnswers(0s);
  ASSERT_TRUE(es_.WaitForDocuments(20, 30s)) << p->Stderr();
  // The held request may still be stored when its hold ends: it got no
  // status, so twice is allowed; missing is not.
  ExpectArrived(Arrivals({&es_}), first, /*once=*/false);

  // Now the node hangs while the shutdown flushes.
  es_.HoldAnswers(60s);
  size_t requests = es_.BulkRequests().size();
  ASSERT_EQ(kafka_.Produce("hung", Numbered("late", 5)), "");
  ASSERT_TRUE(WaitForOutput(*p, "message : late4\n", 30s));
  ASSERT_TRUE(es_.WaitForBulkRequests(requests + 2, 30s));  // held from the next tick on
  auto begin = std::chrono::steady_clock::now();
  StopInOrder(*p);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 16s) << "the flush outlived its bound";
  EXPECT_THAT(LogMessages(p->Stderr()), Contains("Save Es Error: 5 records not delivered at shutdown"));
}

// A node down for longer than the group's poll interval (30 s): the
// consumers wait for the sender inside their groups, and records flow again
// within seconds of the node's return, without a rejoin.
TEST_F(FaultsTest, ANodeDownLongerThanThePollIntervalCostsNoRejoin) {
  OneAgent({"outage"});
  ASSERT_EQ(kafka_.CreateTopic("outage", 3), "");
  // More than the sender holds while the node is down (10,000 records):
  // the consumers end up waiting for it.
  std::vector<std::string> values = Numbered("o", 20000);
  ASSERT_EQ(kafka_.Produce("outage", values, "lz4"), "");
  auto p = Start({"-c", WriteSettings("", "[output]\ndump = false\n")}, Output::kNull);
  ASSERT_TRUE(WaitForOutput(*p, "Start Customer Group[outage_group] success!", 30s, /*on_stderr=*/true));
  es_.Refuse();
  std::this_thread::sleep_for(45s);  // the outage
  size_t before = es_.DocumentCount();
  ASSERT_TRUE(es_.Accept());
  auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(es_.WaitForDocuments(before + 1, 60s)) << p->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 10s) << "records were slow to flow again";
  ASSERT_TRUE(es_.WaitForDocuments(values.size(), 180s)) << p->Stderr();
  StopInOrder(*p);
  ExpectArrived(Arrivals({&es_}), values, /*once=*/true);
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log, "Kafka unreachable for topic outage"), 0) << "the consumer left its group";
}

// Two nodes, gzip bodies: requests take turns over the nodes, each body
// decompresses to NDJSON; when a node goes away the other takes everything,
// and nothing is lost or stored twice.
TEST_F(FaultsTest, SeveralNodesTakeTurnsAndStandInWithGzipBodies) {
  BulkEndpoint second;
  ASSERT_EQ(second.error(), "");
  OneAgent({"multi"});
  ASSERT_EQ(kafka_.CreateTopic("multi", 1), "");
  std::string settings =
      WriteSettingsFor(es_.url() + ", " + second.url(), etcd_->Endpoint(), "", "compression = gzip\n");
  auto p = Start({"-c", settings});
  std::vector<std::string> all;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> values = Numbered("r" + std::to_string(round) + "-", 10);
    all.insert(all.end(), values.begin(), values.end());
    ASSERT_EQ(kafka_.Produce("multi", values), "");
    ASSERT_TRUE(WaitUntil([&] { return es_.DocumentCount() + second.DocumentCount() >= all.size(); }, 30s, 50ms))
        << p->Stderr();
  }
  EXPECT_GE(es_.BulkRequests().size(), 1u);
  EXPECT_GE(second.BulkRequests().size(), 1u);
  for (const BulkEndpoint* node : {&es_, &second}) {
    for (const BulkRequest& r : node->BulkRequests()) {
      EXPECT_EQ(r.headers.at("content-encoding"), "gzip");
      EXPECT_LT(r.wire_bytes, r.body.size());
    }
  }
  second.Refuse();
  std::vector<std::string> last = Numbered("last-", 20);
  all.insert(all.end(), last.begin(), last.end());
  ASSERT_EQ(kafka_.Produce("multi", last), "");
  ASSERT_TRUE(WaitUntil([&] { return es_.DocumentCount() + second.DocumentCount() >= all.size(); }, 30s, 50ms))
      << p->Stderr();
  StopInOrder(*p);
  ExpectArrived(Arrivals({&es_, &second}), all, /*once=*/true);
}

// The program that reads standard output goes away: the process goes on,
// says so once, and the records still go to Elasticsearch.
TEST_F(FaultsTest, AReaderOfStandardOutputThatGoesAwayCostsOnlyTheDump) {
  OneAgent({"piped"});
  ASSERT_EQ(kafka_.CreateTopic("piped", 1), "");
  ASSERT_EQ(kafka_.Produce("piped", {"p0", "p1", "p2"}), "");
  auto p = Start({"-c", WriteSettings()}, Output::kPipe);
  std::string out;
  for (int i = 0; i < 60 && out.find("------------") == std::string::npos; ++i) out += p->ReadStdout(500ms);
  ASSERT_THAT(out, HasSubstr("------------"));
  p->CloseStdout();
  ASSERT_EQ(kafka_.Produce("piped", {"p3", "p4", "p5"}), "");
  ASSERT_TRUE(es_.WaitForDocuments(6, 30s)) << p->Stderr();
  EXPECT_FALSE(p->WaitFor(0ms)) << "the process ended";
  StopInOrder(*p);
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log, "Writing records to standard output failed: Broken pipe"), 1);
  ExpectArrived(Arrivals({&es_}), {"p0", "p1", "p2", "p3", "p4", "p5"}, /*once=*/true);
}

// The program that reads standard output stops reading (a pipe nobody
// reads): the pipe and what the service keeps for it fill, after a second
// the dumps that do not fit are dropped and counted, with one line, and
// every record still goes to Elasticsearch; the loops still turn and the
// shutdown waits for no output.
TEST_F(FaultsTest, AReaderOfStandardOutputThatStopsReadingCostsOnlyDumps) {
  OneAgent({"stalled"});
  // Four partitions: the mock cluster keeps 5 MB of each.
  ASSERT_EQ(kafka_.CreateTopic("stalled", 4), "");
  // Dumps of about 2 KiB each: 12 MB, three times what the pipe and the
  // service's 4 MiB for it hold.
  std::vector<std::string> values;
  for (int partition = 0; partition < 4; ++partition) {
    std::vector<std::string> part = Numbered("s" + std::to_string(partition) + "-", 1500);
    for (std::string& v : part) v += " " + std::string(2000, 'x');
    ASSERT_EQ(kafka_.Produce("stalled", part, "none", partition), "");
    values.insert(values.end(), part.begin(), part.end());
  }
  const int port = FreeLoopbackPort();
  auto p = Start({"-c", WriteSettings("", "[metrics]\naddress = 127.0.0.1:" + std::to_string(port) + "\n")},
                 Output::kPipe);
  ASSERT_TRUE(es_.WaitForDocuments(values.size(), 60s)) << p->Stderr();
  HttpAnswer live = HttpGet(port, "/health/live");
  EXPECT_EQ(live.status, 200) << live.body;
  HttpAnswer scrape = HttpGet(port, "/metrics");
  const size_t at = scrape.body.find("\norvenna_dump_dropped_total ");
  ASSERT_NE(at, std::string::npos) << scrape.body;
  const uint64_t dropped = std::stoull(scrape.body.substr(at + 28));
  EXPECT_GT(dropped, 3000u) << "fewer dumps dropped than the pipe and the buffer could not hold";
  EXPECT_LT(dropped, values.size());
  ASSERT_TRUE(WaitForOutput(*p, "Standard output takes nothing", 10s, /*on_stderr=*/true));
  auto begin = std::chrono::steady_clock::now();
  StopInOrder(*p);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << "the shutdown waited for the output";
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log,
                            "Standard output takes nothing: record dumps are dropped until it takes them again; "
                            "the records still go to Elasticsearch"),
            1);
  EXPECT_EQ(CountContaining(log, "Standard output takes record dumps again"), 0);
  EXPECT_EQ(CountContaining(log, "Writing records to standard output failed"), 0);
  ExpectArrived(Arrivals({&es_}), values, /*once=*/true);
}

// A stop signal while the consumers are still being started: the handlers
// are in place before the first one, and the shutdown follows once all are
// started, with everything they read delivered.
TEST_F(FaultsTest, AStopSignalWhileConsumersStartIsAnOrderlyShutdown) {
  std::vector<std::string> topics;
  for (int i = 0; i < 30; ++i) {
    std::string topic = "t" + std::to_string(i);
    topics.push_back(topic);
    ASSERT_EQ(kafka_.CreateTopic(topic, 1), "");
    ASSERT_EQ(kafka_.Produce(topic, {topic + "-line"}), "");
  }
  OneAgent(topics);
  auto p = Start({"-c", WriteSettings()});
  ASSERT_TRUE(WaitForOutput(*p, "Check Customer group of [", 30s, /*on_stderr=*/true));
  p->Signal(SIGTERM);
  auto exit = p->WaitFor(60s);
  ASSERT_TRUE(exit);
  ASSERT_TRUE(exit->exited()) << "ended by signal " << exit->signal;
  EXPECT_EQ(exit->code, 0);
  std::vector<std::string> log = LogMessages(p->Stderr());
  EXPECT_EQ(CountContaining(log, "Check Customer group of ["), 30);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), " Success unstall 30 Transfer");
  ASSERT_NE(IndexOf(log, "Safe Exit with: terminated"), SIZE_MAX);
  EXPECT_GT(IndexOf(log, "Safe Exit with: terminated"),
            IndexOf(log, "Check Customer group of [" + topics.front() + "_group] success!"));
  // What was dumped was handed on, and the shutdown delivered it.
  std::string out = p->Stdout();
  size_t dumped = 0;
  for (size_t at = out.find("------------"); at != std::string::npos; at = out.find("------------", at + 1)) ++dumped;
  EXPECT_EQ(es_.DocumentCount(), dumped);
}

// Brokers away and commits failing for a while: at most once, every message
// still arrives exactly once.
TEST_F(FaultsTest, KafkaAwayAndFailingCommitsLoseAndRepeatNothing) {
  OneAgent({"flaky"});
  ASSERT_EQ(kafka_.CreateTopic("flaky", 1), "");
  std::vector<std::string> all = Numbered("a", 30);
  ASSERT_EQ(kafka_.Produce("flaky", all), "");
  auto p = Start({"-c", WriteSettings()});
  ASSERT_TRUE(es_.WaitForDocuments(30, 60s)) << p->Stderr();
  std::vector<rd_kafka_resp_err_t> errors(8, RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE);
  errors.insert(errors.end(), 4, RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT);
  kafka_.FailNextRequests(KafkaMock::kOffsetCommit, errors);
  std::vector<std::string> during = Numbered("b", 20);
  ASSERT_EQ(kafka_.Produce("flaky", during), "");
  kafka_.BrokerDown(1);
  std::this_thread::sleep_for(3s);  // the outage
  kafka_.BrokerUp(1);
  std::vector<std::string> after = Numbered("c", 20);
  // The producer may need a moment to find the broker again: a topic of its
  // own tells when it has, so that no message of the test is sent twice.
  ASSERT_EQ(kafka_.CreateTopic("probe", 1), "");
  std::string probed = "not tried";
  for (int attempt = 0; attempt < 5 && !probed.empty(); ++attempt) probed = kafka_.Produce("probe", {"probe"});
  ASSERT_EQ(probed, "");
  ASSERT_EQ(kafka_.Produce("flaky", after), "");
  all.insert(all.end(), during.begin(), during.end());
  all.insert(all.end(), after.begin(), after.end());
  ASSERT_TRUE(es_.WaitForDocuments(all.size(), 90s)) << p->Stderr();
  StopInOrder(*p);
  ExpectArrived(Arrivals({&es_}), all, /*once=*/true);
  EXPECT_EQ(es_.DocumentCount(), all.size());
  EXPECT_EQ(kafka_.Committed("flaky_group", "flaky", 1)[0], static_cast<int64_t>(all.size()));
}

// A message of 4 MB of NUL bytes, whose document is 24 MB of escapes, more
// than a request may carry with others (the mock cluster keeps about 5 MB
// per partition, so the message cannot be larger here): it goes alone, the
// node refuses it (413), it is dropped with its size logged, and the
// messages after it arrive.
TEST_F(FaultsTest, AHugeMessageIsDroppedAloneAndTheRestFlows) {
  OneAgent({"huge"});
  ASSERT_EQ(kafka_.CreateTopic("huge", 1), "");
  ASSERT_EQ(kafka_.Produce("huge", {std::string(4 << 20, '\0'), "after-0", "after-1"}, "none", 0), "");
  es_.RefuseLargerThan(size_t{16} << 20);
  auto p = Start({"-c", WriteSettings("", "[output]\ndump = false\n")}, Output::kNull);
  ASSERT_TRUE(es_.WaitForDocuments(2, 120s)) << p->Stderr();
  ASSERT_TRUE(WaitForOutput(*p, "is too large for Elasticsearch and is dropped", 30s, /*on_stderr=*/true));
  long peak_mib = StatusKiB(p->pid(), "VmHWM") / 1024;
  StopInOrder(*p);
  ExpectArrived(Arrivals({&es_}), {"after-0", "after-1"}, /*once=*/true);
  EXPECT_THAT(p->Stderr(), HasSubstr("Save Es Error: a document of 25165"));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak_mib, 150) << "a small multiple of the message's size";
#else
  (void)peak_mib;  // the sanitizer's own bookkeeping makes this figure meaningless
#endif
}

// A proxy before the node closes the connection on bodies above 64 KiB
// without an answer, while the node's checks and smaller bodies pass: one
// record of 100 KiB among small ones of two topics is dropped with its log
// line and kept in the dead-letter file; every other record arrives.
TEST_F(FaultsTest, ADocumentAProxyNeverLetsThroughIsDroppedAndTheRestFlows) {
  OneAgent({"large", "small"});
  ASSERT_EQ(kafka_.CreateTopic("large", 1), "");
  ASSERT_EQ(kafka_.CreateTopic("small", 1), "");
  const std::string big = "big-" + std::string(100 << 10, 'x');
  ASSERT_EQ(kafka_.Produce("large", {"before", big, "after"}), "");
  ASSERT_EQ(kafka_.Produce("small", Numbered("s", 5)), "");
  es_.RefuseLargerThan(64 << 10, /*before_reading=*/true);
  const std::string dead_letter = dir_ + "/refused.ndjson";
  auto p = Start({"-c", WriteSettings("", "dead_letter = " + dead_letter + "\n[output]\ndump = false\n")},
                 Output::kNull);
  ASSERT_TRUE(WaitForOutput(*p, " got no answer at 3 attempts in a row while the node took other requests", 120s,
                            /*on_stderr=*/true))
      << p->Stderr();
  ASSERT_EQ(kafka_.Produce("small", {"later"}), "");
  ASSERT_TRUE(es_.WaitForDocuments(8, 60s)) << p->Stderr();
  StopInOrder(*p);
  std::vector<std::string> expected = Numbered("s", 5);
  expected.insert(expected.end(), {"before", "after", "later"});
  ExpectArrived(Arrivals({&es_}), expected, /*once=*/true);
  EXPECT_EQ(Arrivals({&es_}).count(big), 0u);
  EXPECT_THAT(p->Stderr(), HasSubstr("Save Es Error: a document of 1024"));
  std::ifstream in(dead_letter);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "nothing in the dead-letter file";
  EXPECT_THAT(line, HasSubstr("\"message\":\"" + big + "\""));
  EXPECT_FALSE(std::getline(in, line)) << "more than the large record was refused";
}

// No text on standard output or standard error holds any piece of the
// password, whatever the outcome: unparseable addresses, addresses refused
// because a password would be read wrongly, a node that cannot be reached.
TEST_F(FaultsTest, PasswordsNeverShow) {
  uint16_t closed = static_cast<uint16_t>(FreeLoopbackPort());
  std::string port = std::to_string(closed);
  struct Case {
    std::string address;
    std::vector<std::string> pieces;  // the password and its parts
  } cases[] = {
      {"http://elastic:p#ss@127.0.0.1:" + port, {"p#ss", "ss@"}},
      {"http://elastic:12/ab@127.0.0.1:" + port, {"12/ab", "/ab", "ab@"}},
      {"http://elastic:pa?wd9@127.0.0.1:" + port, {"pa?wd9", "wd9"}},
      {"http://elastic:s3cr%40t@127.0.0.1:" + port, {"s3cr", "s3cr%40t", "s3cr@t"}},
      {"http://elastic:x@y@127.0.0.1:" + port, {"x@y", "y@127"}},
      // The settings reader ends an unquoted value at a raw '#' or ';': the
      // client gets "http://elastic:Pw7q", with no '@' to mask up to.
      {"http://elastic:Pw7q#Zk9@127.0.0.1:" + port, {"Pw7q", "Zk9"}},
      {"http://elastic:Pw7q;Zk9@127.0.0.1:" + port, {"Pw7q", "Zk9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto p = Start({"-c", WriteSettingsFor(c.address, etcd_->Endpoint())});
    auto exit = p->WaitFor(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 2);
    std::string out = p->Stdout() + p->Stderr();
    EXPECT_THAT(out, HasSubstr("connect es error "));
    for (const std::string& piece : c.pieces) EXPECT_THAT(out, Not(HasSubstr(piece)));
  }
}

}  // namespace
}  // namespace orvenna::test
