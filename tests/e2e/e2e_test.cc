// Orvenna as its users run it: the built binary as a child process, with a
// real etcd, the Kafka mock cluster (real Kafka protocol on loopback) and the
// local bulk endpoint. What reaches the endpoint, standard output and
// standard error is checked byte for byte where the format is ours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace orvenna::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The line fills the bracketed fields of the service layout, with an empty refer[] among them. The
// [w.php:12] part has no counterpart in kServiceDocument, so the test also pins that it is left
// out.
constexpr char kServiceLine[] =
    "WARNING: 21-03-15 10:20:30 [w.php:12] errno[0] logId[77] uri[/a] refer[] cookie[k=v] "
    "ua[agent] host[h1] clientIp[c1] optime[0.5] request_params[a=b] errmsg[bad]";
// Members stand in alphabetical order and are compared as bytes. The two-digit year becomes 2021,
// and the Z holds because Start runs the child with TZ=UTC. An empty field stays as "refer":""
// instead of being dropped; project and source are not taken from the line.
constexpr char kServiceDocument[] =
    R"({"clientIp":"c1","cookie":"k=v","created_at":"2021-03-15T10:20:30Z","errmsg":"bad",)"
    R"("errno":"0","host":"h1","level":"WARNING","logId":"77","optime":"0.5",)"
    R"("project":"zorbel-service","refer":"","request_params":"a=b","source":"orvennas",)"
    R"("topic":"order-service","ua":"agent","uri":"/a"})";

using OrvennaTest = ServiceTest;

// Two active agents share "nginx"; an inactive agent's topic is not read.
// Records reach the node byte for byte, the dumps reach standard output,
// ignored signals leave no trace, and SIGTERM right after new lines were
// read delivers them all before the process exits with status 0.
TEST_F(OrvennaTest, ForwardsEveryTopicAndShutsDownWithoutLoss) {
  // The agents must be in etcd before Start. Here nginx is named twice, so the log checks further
  // down can demand a single group check for it and a total of three consumers.
  ASSERT_TRUE(etcd_->PutAll({
      {"/vendrik/config/agent-a", R"([{"style":"svc","path":"/a","topic":"order-service"},)"
                                  R"({"style":"web","path":"/b","topic":"nginx"}])"},
      {"/vendrik/active/agent-a", "1"},
      {"/vendrik/config/agent-b", R"([{"topic":"nginx"},{"topic":"Service_cap"}])"},
      {"/vendrik/active/agent-b", "1"},
      {"/vendrik/config/agent-c", R"([{"topic":"ignored"}])"},
      {"/vendrik/active/agent-c", "0"},
  }));
  for (auto [topic, partitions] : {std::pair{"order-service", 2}, {"nginx", 3},
                                   {"Service_cap", 1}, {"ignored", 1}}) {
    ASSERT_EQ(kafka_.CreateTopic(topic, partitions), "");
  }
  // Only the first of these two lines has the service layout. The second is expected as a plain
  // message document under the same topic.
  ASSERT_EQ(kafka_.Produce("order-service", {kServiceLine, "no colon here"}, "gzip"), "");
  ASSERT_EQ(kafka_.Produce("nginx", {"GET /a<b> 200", "GET /c 404"}, "lz4"), "");
  // A service-shaped line under Service_cap is expected whole in "message", unlike the one under
  // order-service, which is split into fields.
  ASSERT_EQ(kafka_.Produce("Service_cap", {"WARNING: 21-03-15 10:20:30 [x] errno[1]"}), "");
  ASSERT_EQ(kafka_.Produce("ignored", {"never read"}), "");

  auto p = Start({"-c", WriteSettings()});
  // Five is 2 from order-service, 2 from nginx and 1 from Service_cap. The record of the inactive
  // agent's topic is not counted, and its document would break the comparison below.
  ASSERT_TRUE(es_.WaitForDocuments(5, 60s)) << p->Stderr();
  // Documents of different topics and partitions arrive in no fixed order, so order is ignored
  // here. A multiset is used because a plain set would hide a document sent twice.
  std::multiset<std::string> docs;
  for (const auto& d : Documents(es_)) docs.insert(d);
  // The whole action line is compared, so an extra member such as an _id would fail. These
  // settings name no delivery mode, unlike those of the delivery tests, which count documents by
  // id.
  for (const Action& a : Actions(es_)) EXPECT_EQ(a.action, R"({"index":{"_index":"logs"}})");
  EXPECT_EQ(docs, (std::multiset<std::string>{
                      kServiceDocument,
                      R"({"message":"no colon here","source":"orvennas","topic":"order-service"})",
                      R"({"message":"GET /a\u003cb\u003e 200","source":"orvennas","topic":"nginx"})",
                      R"({"message":"GET /c 404","source":"orvennas","topic":"nginx"})",
                      R"({"message":"WARNING: 21-03-15 10:20:30 [x] errno[1]","source":"orvennas",)"
                      R"("topic":"Service_cap"})"}));
  EXPECT_THAT(p->Stdout(), HasSubstr("message : GET /c 404\nsource : orvennas\ntopic : nginx\n"
                                     "------------\n"));
  // The dump prints the same instant differently from the document, which has
  // 2021-03-15T10:20:30Z.
  EXPECT_THAT(p->Stdout(), HasSubstr("created_at : 2021-03-15 10:20:30 +0000 UTC\n"));

  // The default action of the signals sent below would end the process, so they must not arrive
  // before its signal set-up. The wait reads the handlers for hangup, interrupt and terminate and
  // takes them as the sign that this is done.
  ASSERT_TRUE(WaitForSignalHandlers(p->pid()));
  for (int sig : {SIGUSR1, SIGUSR2, SIGQUIT}) p->Signal(sig);
  // An empty result means the child is still running, so a passing test spends the full 500 ms
  // here.
  EXPECT_FALSE(p->WaitFor(500ms)) << "an ignored signal ended the service";

  // Stop as soon as the new lines have been read: the sender holds them
  // until its next tick, so only the shutdown's flush can deliver them.
  ASSERT_EQ(kafka_.Produce("nginx", {"late-1", "late-2", "late-3"}), "");
  ASSERT_TRUE(WaitForOutput(*p, "message : late-3\n", 20s));
  p->Signal(SIGTERM);
  auto exit = p->WaitFor(40s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << p->Stderr();
  // 5 from the start plus the 3 late ones. Counting after the exit means that no further document
  // of this process can be on its way.
  EXPECT_EQ(es_.DocumentCount(), 8u) << "records held at the stop were not delivered";

  // LogMessages fails the test for any line without the log prefix, so this call also checks that
  // nothing else was written to standard error.
  std::vector<std::string> log = LogMessages(p->Stderr());
  size_t succ = IndexOf(log, "connect etcd succ");
  // IndexOf compares whole lines, so the trailing space is part of what is expected.
  size_t load_b = IndexOf(log, "load config from:/vendrik/config/agent-b ");
  size_t load_a = IndexOf(log, "load config from:/vendrik/config/agent-a ");
  size_t init = IndexOf(log, R"(Init config:[{"topic":"nginx"},{"topic":"Service_cap"}] )");
  EXPECT_LT(succ, load_b);
  EXPECT_LT(load_b, load_a) << "configuration keys are read in descending order";
  EXPECT_LT(load_a, init);
  EXPECT_THAT(log, Not(Contains(HasSubstr("agent-c"))));
  EXPECT_EQ(std::count(log.begin(), log.end(), "Check Customer group of [nginx_group] success!"), 1);
  EXPECT_THAT(log, Contains("Check Customer group of [order-service_group] success!"));
  EXPECT_THAT(log, Contains("Start Customer Group[Service_cap_group] success!"));
  size_t safe = IndexOf(log, "Safe Exit with: terminated");
  // Three consumers: nginx counts once although two agents name it, and the inactive agent's topic
  // has none.
  size_t done = IndexOf(log, " Success unstall 3 Transfer");
  ASSERT_LT(safe, done);
  for (const char* topic : {"nginx", "order-service", "Service_cap"}) {
    size_t unstalling = IndexOf(log, std::string(" Customer ") + topic + " unstalling...");
    // Both bounds are needed. For an absent line IndexOf gives SIZE_MAX, which passes this check
    // and fails the next one.
    EXPECT_GT(unstalling, safe);
    EXPECT_LT(unstalling, done);
  }
  EXPECT_EQ(done, log.size() - 1) << "the count line is the last line";

  // Every message handed on is committed: 2 + 5 messages of nginx over its
  // partitions, 2 of order-service.
  EXPECT_EQ(kafka_.CommittedTotal("nginx_group", "nginx", 3), 5);

  // A restart reads on after what was handed on.
  ASSERT_EQ(kafka_.Produce("order-service", {"again"}), "");
  // The second run reuses the settings file, the mock cluster and its committed offsets, and
  // passes the path in the --c= spelling.
  auto second = Start({"--c=" + dir_ + "/orvenna.conf"});
  // The endpoint keeps its count over both runs: 8 from the first and 1 new. Records read again
  // would push it past 9, which the check after the exit would show.
  ASSERT_TRUE(es_.WaitForDocuments(9, 60s)) << second->Stderr();
  EXPECT_EQ(Documents(es_).back(),
            R"({"message":"again","source":"orvennas","topic":"order-service"})");
  ASSERT_TRUE(WaitForSignalHandlers(second->pid()));
  second->Signal(SIGINT);
  auto second_exit = second->WaitFor(40s);
  ASSERT_TRUE(second_exit);
  EXPECT_EQ(second_exit->code, 0);
  EXPECT_THAT(LogMessages(second->Stderr()), Contains("Safe Exit with: interrupt"));
  EXPECT_EQ(es_.DocumentCount(), 9u) << "nothing may be read twice";
}

TEST_F(OrvennaTest, NoTopicsStopsOnHangup) {
  auto p = Start({"-c", WriteSettings()});
  // Without its handler in place a hangup would kill the process, and the exit code 0 and the log
  // lines below could not be reached.
  ASSERT_TRUE(WaitForSignalHandlers(p->pid())) << p->Stderr();
  p->Signal(SIGHUP);
  auto exit = p->WaitFor(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(LogMessages(p->Stderr()),
            (std::vector<std::string>{"connect etcd succ", "Safe Exit with: hangup",
                                      " Success unstall 0 Transfer"}));
  EXPECT_EQ(p->Stdout(), "");
}

TEST_F(OrvennaTest, UnreachableNodeAtStart) {
  int closed_port = FreeLoopbackPort();
  // An active agent with a topic is set up so that the absence of a group check at the end shows
  // the start stopped before the consumers, not that there was nothing to consume.
  ASSERT_TRUE(etcd_->PutAll({{"/vendrik/config/a", R"([{"topic":"nginx"}])"},
                             {"/vendrik/active/a", "1"}}));
  auto p = Start(
      {"-c", WriteSettingsFor("http://127.0.0.1:" + std::to_string(closed_port), etcd_->Endpoint())});
  auto exit = p->WaitFor(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 2);
  EXPECT_THAT(p->Stdout(), ::testing::StartsWith("connect es error health check timeout: "));
  EXPECT_THAT(p->Stdout(), HasSubstr(": no Elasticsearch node available\n"));
  EXPECT_THAT(p->Stderr(), HasSubstr("panic: health check timeout: "));
  EXPECT_THAT(p->Stderr(), Not(HasSubstr("Check Customer group")));
}

TEST_F(OrvennaTest, EtcdDownAtStart) {
  int closed_port = FreeLoopbackPort();
  auto p = Start({"-c", WriteSettingsFor(es_.url(), "127.0.0.1:" + std::to_string(closed_port))});
  auto exit = p->WaitFor(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 2);
  std::string err = p->Stderr();
  // The success line is expected even though nothing listens on the port: it comes before the
  // first read, and it is that read which runs into its deadline.
  EXPECT_THAT(err, HasSubstr("I | connect etcd succ\n"));
  EXPECT_THAT(err, HasSubstr("panic: get failed, err:context deadline exceeded \n"));
}

TEST_F(OrvennaTest, NegativeBulkSizeIsRefused) {
  std::string path = dir_ + "/negative.conf";
  // The file is written by hand because WriteSettings already puts bulk_size = 10 under [es]. The
  // temporary stream closes at the end of the statement, so the content is complete before the
  // child starts.
  std::ofstream(path) << "[etcd]\naddress = " << etcd_->Endpoint() << "\n[es]\naddress = " << es_.url()
                      << "\nbulk_size = -5\n";
  auto p = Start({"-c", path});
  auto exit = p->WaitFor(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 2);
  EXPECT_THAT(p->Stderr(), HasSubstr("panic: invalid setting bulk_size = -5: it must not be negative\n"));
  EXPECT_TRUE(es_.Requests().empty()) << "the node was contacted before the settings were checked";
}

// A dead-letter path the service could not write is found at start-up, not
// at the first refused document: the start stops with the setting's text.
TEST_F(OrvennaTest, AnUnusableDeadLetterPathStopsTheStart) {
  const std::string path = dir_ + "/missing/refused.ndjson";
  // The extra text lands directly after the [es] keys, so dead_letter belongs to that section
  // without a header of its own. The folder "missing" is never created.
  auto p = Start({"-c", WriteSettings("", "dead_letter = " + path + "\n")});
  auto exit = p->WaitFor(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 2);
  EXPECT_THAT(p->Stderr(), HasSubstr("panic: invalid setting [es] dead_letter = \"" + path + "\": its folder " +
                                     dir_ + "/missing cannot be used: No such file or directory\n"));
  EXPECT_TRUE(es_.Requests().empty()) << "the node was contacted before the path was checked";
}

// Settings files with a user's usual mistakes: each either stops the start
// (status 2) or runs on (stopped by SIGTERM, status 0), and either way a
// line names what to fix.
TEST_F(OrvennaTest, MistakenSettingsSayWhatToFix) {
  const std::string closed = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  BulkEndpoint refusing;
  refusing.ScriptHeadStatuses(std::vector<int>(100, 404));
  OneAgent({"nginx"});
  struct Case {
    std::string name;
    std::string es;    // the [es] address
    std::string etcd;  // the [etcd] address
    std::string more;  // keys of [es], then sections of their own
    int code;          // -1: runs until stopped
    std::string line;  // a part of a line on standard error
  } cases[] = {
      {"es without a scheme", closed, etcd_->Endpoint(), "", 2,
       "\"" + closed + "\" has no scheme: write http://" + closed + " or https://" + closed},
      {"es with another scheme", "htp://" + closed, etcd_->Endpoint(), "", 2, "the scheme htp is neither http nor https"},
      {"es answering 404", refusing.url(), etcd_->Endpoint(), "", 2,
       refusing.url() + " answered the start-up check with Error 404"},
      {"etcd on a closed port", es_.url(), closed, "", 2,
       "etcd at " + closed + " cannot be reached: nothing listens there (connection refused)"},
      {"etcd on the node's port", es_.url(), es_.url().substr(7), "", 2,
       "etcd at " + es_.url().substr(7) + " cannot be reached: an HTTP/1 server answers there, not etcd"},
      {"a misspelt key", es_.url(), etcd_->Endpoint(), "adress = http://x:9200\n", -1,
       "unknown setting [es] adress: did you mean address?"},
      {"a misspelt section", es_.url(), etcd_->Endpoint(), "[elastic]\n", -1,
       "unknown setting section [elastic]"},
      {"bulk_size not a number", es_.url(), etcd_->Endpoint(), "bulk_size = lots\n", -1,
       "[es] bulk_size = \"lots\" is not a whole number: 0 is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start({"-c", WriteSettingsFor(c.es, c.etcd, "", c.more)});
    ASSERT_TRUE(p);
    if (c.code == -1) {
      EXPECT_TRUE(WaitUntil([&] { return p->Stderr().find(c.line) != std::string::npos; }, 30s, 20ms))
          << p->Stderr();
      ASSERT_TRUE(WaitForSignalHandlers(p->pid()));
      StopInOrder(*p);
      continue;
    }
    auto exit = p->WaitFor(40s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, c.code);
    EXPECT_THAT(p->Stderr(), HasSubstr(c.line));
  }
}

// With the watch, a start that finds no active agent says that it waits.
TEST_F(OrvennaTest, WatchSaysItWaitsForAnAgent) {
  auto p = Start({"-c", WriteSettingsFor(es_.url(), etcd_->Endpoint(), "", "[etcd]\nwatch = true\n")});
  ASSERT_TRUE(p);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return p->Stderr().find("No active agent in etcd (/vendrik/active/): waiting for one to become active") !=
               std::string::npos;
      },
      30s, 20ms))
      << p->Stderr();
  StopInOrder(*p);
}

TEST_F(OrvennaTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err_start;
  } cases[] = {
      {{"-v"}, 0, "Zorbel Orvenna \nversion:  1.0.0\n", ""},
      {{"-v", "-c", "other.conf"}, 0, "Zorbel Orvenna \nversion:  1.0.0\n", ""},
      {{"-help"}, 0, "", "Usage of "},
      {{"-x"}, 2, "", "flag provided but not defined: -x\nUsage of "},
      {{"-c"}, 2, "", "flag needs an argument: -c\nUsage of "},
      {{"-v=yes"}, 2, "", "invalid boolean value \"yes\" for -v: parse error\nUsage of "},
  };
  // Each child runs in the fixture's temp dir, where no settings file has been written. So -v with
  // -c other.conf shows that the version is printed without needing the file.
  for (const auto& c : cases) {
    auto p = Start(c.args);
    auto exit = p->WaitFor(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, c.code) << c.args[0];
    EXPECT_EQ(p->Stdout(), c.out) << c.args[0];
    EXPECT_THAT(p->Stderr(), ::testing::StartsWith(c.err_start)) << c.args[0];
    // Only the start and the end of the usage text are compared; what follows "Usage of " up to
    // the colon is left open.
    if (!c.err_start.empty()) {
      EXPECT_THAT(p->Stderr(), ::testing::EndsWith(
                                   ":\n  -c string\n    \t使用配置文件启动 (default "
                                   "\"./orvenna.conf\")\n  -v\t查看当前程序版本\n"));
    }
  }
  // -v=false starts the service with ./orvenna.conf of the working directory.
  auto p = Start({"-v=false"});
  auto exit = p->WaitFor(10s);
  ASSERT_TRUE(exit);
  // With no orvenna.conf in the temp dir the start must fail, and the path in the error proves
  // that -v=false went on to load the default file instead of printing the version.
  EXPECT_EQ(exit->code, 2);
  EXPECT_THAT(p->Stderr(), HasSubstr("load ini file error:  open ./orvenna.conf"));
}

}  // namespace
}  // namespace orvenna::test
