// TLS and logins toward Kafka with the real binary, against the secure broker
// of `stack.sh start --secure` (the fixture secure_stack): records flow
// and are committed through SASL_SSL with each mechanism and through SSL
// with a client certificate; a wrong password, an unrelated authority, a
// host name the certificate does not hold and a missing client certificate
// are told in plain words, in the log and in /health, while the consumer
// stays; verify = false says so and takes any certificate; a login the
// brokers refuse later (the password rotated) keeps the consumer, commits
// nothing the node does not hold, and reads on once the login is back. Each
// test has an etcd and a bulk endpoint of its own (the Kafka side is what
// is proved); the broker's PLAINTEXT listener serves the tools. No password
// may show in the service's output, /metrics or /health.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "e2e/e2e_support.h"
#include "kafka/errors.h"
#include "real/real_support.h"
#include "support/http_get.h"

namespace orvenna::test::real {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// How a test instance logs in.
enum class Login { kScram256, kScram512, kPlain, kMutualTls };

const char* NameOf(Login login) {
  switch (login) {
    case Login::kScram256: return "SCRAM-SHA-256";
    case Login::kScram512: return "SCRAM-SHA-512";
    case Login::kPlain: return "PLAIN";
    case Login::kMutualTls: return "mutual TLS";
  }
  return "";
}

bool IsScram(Login login) { return login == Login::kScram256 || login == Login::kScram512; }

// One instance's [kafka] keys beside the address: its login, and what a
// row changes.
struct KafkaKeys {
  Login login = Login::kPlain;
  std::string delivery = "at-least-once";
  std::string address = {};        // empty: the listener of the login
  std::string password_file = {};  // empty: the stack's
  std::string ca_file = {};        // empty: the stack's
  bool client_certificate = true;  // with mutual TLS
  bool verify = true;
};

class SecureKafkaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    env_ = ReadStackEnv(&error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(env_["STACK_SECURE"], "1") << "the fixture's stack is not the secure one";
    for (const char* key : {"KAFKA_SASL_SSL", "KAFKA_SSL", "KAFKA_BOOTSTRAP", "STACK_CA_FILE", "STACK_CLIENT_CERT",
                            "STACK_CLIENT_KEY", "KAFKA_SASL_USER", "KAFKA_PASSWORD_FILE", "KAFKA_TOOL"}) {
      ASSERT_FALSE(env_[key].empty()) << key << " missing from stack.env";
    }
    std::ifstream in(env_["KAFKA_PASSWORD_FILE"]);
    std::getline(in, password_);
    ASSERT_FALSE(password_.empty());
    etcd_ = EtcdServer::Start({}, &error);
    ASSERT_TRUE(etcd_) << error;
    dir_ = MakeTempDir("orvenna-secure-kafka");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) RemoveTree(dir_);
  }

  // Kafka 4 brokers refuse SCRAM logins of a client older than 2.6.1.
  bool ScramWorks() { return env_["KAFKA_SECURE"] != "4" || !kafka::CannotScramToKafka4(rd_kafka_version()); }

  std::string Fresh(const std::string& what) { return FreshName(what); }

  // The Kafka tool on the broker's PLAINTEXT listener.
  RunResult Kafka(std::vector<std::string> args) {
    return KafkaTool(env_["KAFKA_TOOL"], env_["KAFKA_BOOTSTRAP"], std::move(args));
  }
  void CreateTopic(const std::string& topic, int partitions) {
    RunResult r = Kafka({"create-topic", topic, "--partitions", std::to_string(partitions)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  void Produce(const std::string& topic, int count, const std::string& prefix) {
    RunResult r = Kafka({"produce", topic, "--count", std::to_string(count), "--prefix", prefix});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  int64_t Committed(const std::string& topic) {
    RunResult r = Kafka({"committed", topic, topic + "_group"});
    return r.code == 0 ? TotalOf(r.out) : -1;
  }
  bool WaitForCommitted(const std::string& topic, int64_t n) {
    return WaitUntil([&] { return Committed(topic) == n; }, 60s, 500ms);
  }

  // The one active agent of `etcd` (the test's), naming `topic`.
  void Agent(const std::string& topic, EtcdServer& etcd) {
    ASSERT_TRUE(etcd.ClearPrefix("/vendrik/"));
    ASSERT_TRUE(etcd.PutAll({{"/vendrik/config/agent", R"([{"topic":")" + topic + R"("}])"},
                             {"/vendrik/active/agent", "1"}}));
  }
  void Agent(const std::string& topic) { Agent(topic, *etcd_); }

  // A file of mode 0600 in the test's folder.
  std::string SecretFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    chmod(path.c_str(), 0600);
    return path;
  }

  // The settings of an instance reading the stack's secure listeners into
  // `es`, with metrics on `metrics_port`.
  std::string WriteSettings(const std::string& name, const KafkaKeys& k, const BulkEndpoint& es, int metrics_port,
                            const EtcdServer* etcd = nullptr) {
    const bool tls_only = k.login == Login::kMutualTls;
    std::ostringstream text;
    text << "[kafka]\naddress = "
         << (!k.address.empty() ? k.address : tls_only ? env_["KAFKA_SSL"] : env_["KAFKA_SASL_SSL"]) << "\n"
         << "delivery = " << k.delivery << "\n";
    if (tls_only) {
      text << "security_protocol = ssl\n";
      if (k.client_certificate) {
        text << "cert_file = " << env_["STACK_CLIENT_CERT"] << "\nkey_file = " << env_["STACK_CLIENT_KEY"] << "\n";
      }
    } else {
      text << "security_protocol = sasl_ssl\nsasl_mechanism = " << NameOf(k.login) << "\n"
           << "username = " << env_["KAFKA_SASL_USER"] << "\npassword_file = "
           << (k.password_file.empty() ? env_["KAFKA_PASSWORD_FILE"] : k.password_file) << "\n";
    }
    text << "ca_file = " << (k.ca_file.empty() ? env_["STACK_CA_FILE"] : k.ca_file) << "\n";
    if (!k.verify) text << "verify = false\n";
    text << "[etcd]\naddress = " << (etcd ? etcd : etcd_.get())->Endpoint() << "\n[es]\naddress = " << es.url()
         << "\nbulk_size = 1000\n[output]\ndump = false\n[metrics]\naddress = 127.0.0.1:" << metrics_port << "\n";
    const std::string path = dir_ + "/" + name + ".conf";
    std::ofstream(path) << text.str();
    return path;
  }

  std::unique_ptr<Process> Start(const std::string& settings) {
    std::string error;
    auto p = Process::Spawn({{ORVENNA_BINARY, "-c", settings}, {{"TZ", "UTC"}}, dir_}, &error);
    EXPECT_TRUE(p) << error;
    return p;
  }
  void StopInOrder(Process& p) {
    p.Signal(SIGTERM);
    auto exit = p.WaitFor(60s);
    ASSERT_TRUE(exit) << "still running 60 s after SIGTERM";
    EXPECT_EQ(exit->code, 0) << p.Stderr();
  }

  // What the instance said, served and printed holds none of `secrets`.
  void ExpectNoSecret(const Process& p, int metrics_port, const std::vector<std::string>& secrets) {
    const std::string seen[] = {
        p.Stderr(), p.Stdout(), HttpRequest("http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics").body,
        Health(metrics_port)};
    for (const std::string& secret : secrets) {
      for (const std::string& text : seen) EXPECT_THAT(text, Not(HasSubstr(secret))) << "a password shows";
    }
  }

  static std::string Health(int port) {
    return HttpRequest("http://127.0.0.1:" + std::to_string(port) + "/health").body;
  }

  // The lines of the log that begin "Kafka unreachable for topic <topic>".
  static std::vector<std::string> StreakLines(const Process& p, const std::string& topic) {
    std::vector<std::string> lines;
    for (const std::string& line : LogMessages(p.Stderr())) {
      if (line.rfind("Kafka unreachable for topic " + topic + ", retrying: ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Sets the SCRAM-SHA-512 password of the stack's user on the broker
  // (Kafka's own ConfigCommand on the PLAINTEXT listener); the password goes
  // to the JVM in an argument file of mode 0600, not on a command line.
  void SetScramPassword(const std::string& password) {
    const char* source = std::getenv("ORVENNA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream classpath_file(std::string(source) + "/stack/kafka-secure/target/classpath.txt");
    std::string classpath;
    std::getline(classpath_file, classpath);
    ASSERT_FALSE(classpath.empty()) << "no classpath of the secure broker's Kafka";
    const std::string args = SecretFile("scram.args", "kafka.admin.ConfigCommand\n--bootstrap-server\n" +
                                                          env_["KAFKA_BOOTSTRAP"] + "\n--alter\n--add-config\n" +
                                                          "SCRAM-SHA-512=[password=" + password + "]\n" +
                                                          "--entity-type\nusers\n--entity-name\n" +
                                                          env_["KAFKA_SASL_USER"] + "\n");
    const char* java_home = std::getenv("JAVA_HOME");
    const std::string java = java_home && *java_home ? std::string(java_home) + "/bin/java" : Which("java");
    RunResult r = RunToEnd({java, "-cp", classpath, "@" + args}, 120s);
    std::remove(args.c_str());
    ASSERT_EQ(r.code, 0) << base::ReplaceAll(r.out + r.err, password, "xxxxx");
    ASSERT_THAT(r.out, HasSubstr("Completed updating config for user"));
  }

  // The failed logins the broker has logged so far.
  int FailedLogins() {
    std::ifstream log(env_["KAFKA_BROKER_1_LOG"]);
    int failed = 0;
    for (std::string line; std::getline(log, line);) failed += line.find("Failed authentication with") != std::string::npos;
    return failed;
  }

  std::map<std::string, std::string> env_;
  std::string password_;
  std::unique_ptr<EtcdServer> etcd_;
  std::string dir_;
};

TEST_F(SecureKafkaTest, RecordsFlowAndAreCommittedThroughEachLogin) {
  constexpr int kLines = 300;
  struct Row {
    Login login;
    const char* delivery;
  } rows[] = {
      {Login::kScram256, "at-least-once"},
      {Login::kScram512, "at-most-once"},
      {Login::kPlain, "at-least-once"},
      {Login::kMutualTls, "at-most-once"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(NameOf(row.login)) + ", " + row.delivery);
    const std::string topic = Fresh("secure");
    ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 2));
    ASSERT_NO_FATAL_FAILURE(Produce(topic, kLines, topic));
    ASSERT_NO_FATAL_FAILURE(Agent(topic));
    BulkEndpoint es;
    ASSERT_EQ(es.error(), "");
    const int port = FreeLoopbackPort();
    KafkaKeys keys;
    keys.login = row.login;
    keys.delivery = row.delivery;
    const auto start = Clock::now();
    auto service = Start(WriteSettings(topic, keys, es, port));
    ASSERT_TRUE(service);
    if (IsScram(row.login) && !ScramWorks()) {
      // This client against Kafka 4: refused, and said so.
      ASSERT_TRUE(WaitForOutput(*service, "cannot log in with SCRAM to Kafka 4 brokers", 60s, true))
          << service->Stderr();
      EXPECT_EQ(es.DocumentCount(), 0u);
      std::printf("secure: %s on Kafka %s refused, as librdkafka %s is known to be\n", NameOf(row.login),
                  env_["KAFKA_VERSION"].c_str(), rd_kafka_version_str());
    } else {
      ASSERT_TRUE(es.WaitForDocuments(kLines, 90s)) << es.DocumentCount() << " of " << kLines << "\n"
                                                    << service->Stderr();
      const double delivered_s = SecondsSince(start);
      EXPECT_TRUE(WaitForCommitted(topic, kLines)) << "committed " << Committed(topic);
      EXPECT_THAT(StreakLines(*service, topic), ::testing::IsEmpty());
      EXPECT_THAT(Health(port), HasSubstr(R"("status":"ok")"));
      std::printf("secure: %s (%s) on Kafka %s: %d lines delivered %.1f s after the start, all committed\n",
                  NameOf(row.login), row.delivery, env_["KAFKA_VERSION"].c_str(), kLines, delivered_s);
    }
    ExpectNoSecret(*service, port, {password_});
    ASSERT_NO_FATAL_FAILURE(StopInOrder(*service));
    if (!IsScram(row.login) || ScramWorks()) {
      EXPECT_EQ(es.DocumentCount(), static_cast<size_t>(kLines));
    }
  }
}

// The refusals, each an instance of its own, all at once: the cause in
// plain words in the streak's line and in /health, the consumer alive,
// nothing read or committed, no password shown.
TEST_F(SecureKafkaTest, RefusalsAreToldInPlainWordsAndTheConsumerStays) {
  const std::string wrong = SecretFile("wrong.password", "not-the-password-0");
  const std::string other_ca = OtherAuthority(dir_);
  const std::string sasl_port = env_["KAFKA_SASL_SSL"].substr(env_["KAFKA_SASL_SSL"].rfind(':') + 1);
  struct Row {
    const char* what;
    KafkaKeys keys;
    std::string cause;  // its start
  } rows[] = {
      {"a wrong SCRAM password", {.login = Login::kScram512, .password_file = wrong},
       "authentication failed for user " + env_["KAFKA_SASL_USER"] + " with SCRAM-SHA-512"},
      {"a wrong PLAIN password", {.login = Login::kPlain, .delivery = "at-most-once", .password_file = wrong},
       "authentication failed for user " + env_["KAFKA_SASL_USER"] + " with PLAIN"},
      {"an unrelated authority", {.login = Login::kPlain, .ca_file = other_ca},
       "the broker's certificate could not be verified: "},
      // 127.1 is 127.0.0.1 under a name the certificate does not hold.
      {"a host name the certificate does not hold", {.login = Login::kPlain, .address = "127.1:" + sasl_port},
       "the host name 127.1 does not match the broker's certificate"},
      {"no client certificate", {.login = Login::kMutualTls, .client_certificate = false},
       "the broker asks for a client certificate (cert_file and key_file)"},
  };
  // Each instance its own etcd, which names its topic alone.
  struct Running {
    std::string topic;
    int port = 0;
    std::unique_ptr<EtcdServer> etcd;
    std::unique_ptr<BulkEndpoint> es;
    std::unique_ptr<Process> service;
  };
  std::vector<Running> running;
  for (size_t i = 0; i < std::size(rows); ++i) {
    Running& r = running.emplace_back();
    r.topic = Fresh("refused");
    ASSERT_NO_FATAL_FAILURE(CreateTopic(r.topic, 1));
    ASSERT_NO_FATAL_FAILURE(Produce(r.topic, 10, r.topic));
    std::string error;
    r.etcd = EtcdServer::Start({}, &error);
    ASSERT_TRUE(r.etcd) << error;
    ASSERT_NO_FATAL_FAILURE(Agent(r.topic, *r.etcd));
  }
  for (size_t i = 0; i < running.size(); ++i) {
    running[i].es = std::make_unique<BulkEndpoint>();
    running[i].port = FreeLoopbackPort();
    running[i].service = Start(
        WriteSettings(running[i].topic, rows[i].keys, *running[i].es, running[i].port, running[i].etcd.get()));
    ASSERT_TRUE(running[i].service);
  }
  for (size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    Running& r = running[i];
    const std::string reason = "Kafka unreachable for topic " + r.topic + ": " + rows[i].cause;
    ASSERT_TRUE(WaitUntil([&] { return Health(r.port).find(reason) != std::string::npos; }, 60s, 200ms))
        << Health(r.port) << "\n" << r.service->Stderr();
    std::vector<std::string> lines = StreakLines(*r.service, r.topic);
    ASSERT_FALSE(lines.empty()) << r.service->Stderr();
    EXPECT_THAT(lines.back(), HasSubstr("; cause: " + rows[i].cause));
    std::printf("secure: %s: %s\n  /health: %s", rows[i].what, lines.back().c_str(), Health(r.port).c_str());
    const std::map<std::string, double> samples = Scrape(r.port);
    EXPECT_EQ(samples.at("orvenna_consumer_running{topic=\"" + r.topic + "\"}"), 1);
    EXPECT_EQ(samples.at("orvenna_kafka_unreachable{topic=\"" + r.topic + "\"}"), 1);
    const int scram_lines =
        CountContaining(LogMessages(r.service->Stderr()), "cannot log in with SCRAM to Kafka 4 brokers");
    EXPECT_EQ(scram_lines, IsScram(rows[i].keys.login) && kafka::CannotScramToKafka4(rd_kafka_version()) ? 1 : 0);
  }
  for (size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    Running& r = running[i];
    ExpectNoSecret(*r.service, r.port, {password_, "not-the-password-0"});
    ASSERT_NO_FATAL_FAILURE(StopInOrder(*r.service));
    EXPECT_EQ(r.es->DocumentCount(), 0u);
    EXPECT_EQ(Committed(r.topic), 0);
  }
}

TEST_F(SecureKafkaTest, VerifyFalseSaysSoAndTakesAnyCertificateUnderAnyName) {
  constexpr int kLines = 100;
  const std::string topic = Fresh("unchecked");
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 1));
  ASSERT_NO_FATAL_FAILURE(Produce(topic, kLines, topic));
  ASSERT_NO_FATAL_FAILURE(Agent(topic));
  BulkEndpoint es;
  const int port = FreeLoopbackPort();
  KafkaKeys keys;
  keys.login = Login::kPlain;
  keys.address = "127.1:" + env_["KAFKA_SASL_SSL"].substr(env_["KAFKA_SASL_SSL"].rfind(':') + 1);
  keys.ca_file = OtherAuthority(dir_);
  keys.verify = false;
  auto service = Start(WriteSettings(topic, keys, es, port));
  ASSERT_TRUE(service);
  ASSERT_TRUE(es.WaitForDistinctIds(kLines, 90s)) << es.DistinctIds() << "\n" << service->Stderr();
  EXPECT_TRUE(WaitForCommitted(topic, kLines));
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*service));
  EXPECT_EQ(CountContaining(LogMessages(service->Stderr()),
                            "TLS certificates and host names of the Kafka brokers are not checked ([kafka] verify "
                            "= false)"),
            1);
  EXPECT_THAT(StreakLines(*service, topic), ::testing::IsEmpty());
}

// The password rotated on the brokers while an instance reads at least once:
// its next login (after a restart of the broker) is refused; the consumer
// stays in its loop, retrying as the client does, and nothing is committed
// that the node does not hold; the old password back, it reads on and
// every record arrives.
TEST_F(SecureKafkaTest, ALoginRefusedLaterKeepsTheConsumerAndCommitsNothingBeyondTheNode) {
  if (!ScramWorks()) GTEST_SKIP() << "this client cannot log in with SCRAM to Kafka " << env_["KAFKA_VERSION"];
  constexpr int kLines = 200;
  const std::string topic = Fresh("rotated");
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 2));
  ASSERT_NO_FATAL_FAILURE(Produce(topic, kLines, topic + "-before"));
  ASSERT_NO_FATAL_FAILURE(Agent(topic));
  BulkEndpoint es;
  const int port = FreeLoopbackPort();
  KafkaKeys keys;
  keys.login = Login::kScram512;
  auto service = Start(WriteSettings(topic, keys, es, port));
  ASSERT_TRUE(service);
  ASSERT_TRUE(es.WaitForDistinctIds(kLines, 90s)) << service->Stderr();
  ASSERT_TRUE(WaitForCommitted(topic, kLines));

  std::mt19937_64 random(std::random_device{}());
  const std::string rotated = "rotated-" + std::to_string(random());
  ASSERT_NO_FATAL_FAILURE(SetScramPassword(rotated));
  // The broker checks a login when a connection is made: its restart makes
  // the service log in again.
  const int failed_before = FailedLogins();
  const auto refused_from = Clock::now();
  RunResult stopped = RunToEnd({env_["STACK_SCRIPT"], "stop-broker", "1", "--dir", env_["STACK_DIR"]}, 120s);
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  RunResult started = RunToEnd({env_["STACK_SCRIPT"], "start-broker", "1", "--dir", env_["STACK_DIR"]}, 300s);
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  const std::string cause = "authentication failed for user " + env_["KAFKA_SASL_USER"] + " with SCRAM-SHA-512";
  ASSERT_TRUE(WaitUntil([&] { return Health(port).find(cause) != std::string::npos; }, 60s, 200ms))
      << Health(port) << "\n" << service->Stderr();
  const double refused_s = SecondsSince(refused_from);
  ASSERT_NO_FATAL_FAILURE(Produce(topic, kLines, topic + "-during"));
  // While the login is refused nothing more is read, so nothing more is
  // stored or committed; the consumer's loop goes on.
  EXPECT_FALSE(WaitUntil([&] { return Committed(topic) != kLines || es.DistinctIds() != kLines; }, 5s, 500ms))
      << "committed " << Committed(topic) << ", stored " << es.DistinctIds();
  EXPECT_EQ(Scrape(port).at("orvenna_consumer_running{topic=\"" + topic + "\"}"), 1);
  EXPECT_EQ(HttpRequest("http://127.0.0.1:" + std::to_string(port) + "/health/live").status, 200);
  const auto restored_at = Clock::now();
  ASSERT_NO_FATAL_FAILURE(SetScramPassword(password_));
  ASSERT_TRUE(es.WaitForDistinctIds(2 * kLines, 90s)) << es.DistinctIds() << "\n" << service->Stderr();
  const double back_s = SecondsSince(restored_at);
  EXPECT_TRUE(WaitForCommitted(topic, 2 * kLines)) << "committed " << Committed(topic);
  EXPECT_TRUE(WaitUntil([&] { return Health(port).find(R"("status":"ok")") != std::string::npos; }, 30s, 200ms))
      << Health(port);
  ExpectNoSecret(*service, port, {password_, rotated});
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*service));
  const std::vector<std::string> log = LogMessages(service->Stderr());
  EXPECT_EQ(CountContaining(log, "; cause: " + cause), 1) << service->Stderr();
  EXPECT_EQ(CountContaining(log, "Kafka reachable again for topic " + topic), 1);
  std::printf("secure: rotated password: refused %.1f s after the broker's restart began; the old one back, "
              "every record stored %.1f s later; the broker logged %d failed logins meanwhile (the client's "
              "pauses between attempts)\n",
              refused_s, back_s, FailedLogins() - failed_before);
}

}  // namespace
}  // namespace orvenna::test::real
