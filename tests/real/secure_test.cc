// The real binary against the secure stack's three peers at once (the
// fixture secure_stack: `stack.sh start --secure`): Kafka over SASL_SSL, the
// OpenSearch node of the security plugin, etcd over TLS with a client
// certificate and etcd's users. Every instance runs the settings example of
// the README's "Secured clusters" as it stands there, its `${...}` filled
// from stack.env, plus only the keys a row must add or change. Records flow
// at least once through each login to the node and are committed; the watch
// follows the agents across the expiry of etcd's tokens; the node's and
// etcd's refusals stop the start, or hold the records, with their reasons;
// no secret shows in the service's output, /metrics, /health or the
// dead-letter file. The tools use the broker's PLAINTEXT listener, the
// node's admin certificate and etcd's root.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "e2e/e2e_support.h"
#include "real/real_support.h"
#include "support/http_get.h"

namespace orvenna::test::real {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The sentence of the README's "Secured clusters" that the example follows.
constexpr char kExampleMarker[] = "`real_secure_test` runs it with the secure stack's values";

// A settings file as text, edited key by key: a row adds what it must and
// changes what it tests, and the rest stays as the README has it.
class SettingsText {
 public:
  explicit SettingsText(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
  }

  // `key` = `value` in `section`: in place of the key's line, else after
  // the section's last key (a section not there yet is added at the end).
  SettingsText& Set(const std::string& section, const std::string& key, const std::string& value) {
    const std::string line = key + " = " + value;
    size_t at = SectionStart(section);
    if (at == lines_.size()) {
      lines_.push_back("[" + section + "]");
      lines_.push_back(line);
      return *this;
    }
    size_t last_key = at;
    for (size_t k = at + 1; k < lines_.size() && !IsSection(lines_[k]); ++k) {
      if (IsKey(lines_[k], key)) {
        lines_[k] = line;
        return *this;
      }
      if (!lines_[k].empty()) last_key = k;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(last_key + 1), line);
    return *this;
  }

  SettingsText& Erase(const std::string& section, const std::string& key) {
    size_t at = SectionStart(section);
    for (size_t k = at + 1; k < lines_.size() && !IsSection(lines_[k]); ++k) {
      if (IsKey(lines_[k], key)) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
    return *this;
  }

  std::string Text() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

 private:
  static bool IsSection(const std::string& line) { return !line.empty() && line[0] == '['; }
  static bool IsKey(const std::string& line, const std::string& key) {
    if (line.rfind(key, 0) != 0) return false;
    size_t eq = line.find_first_not_of(' ', key.size());
    return eq != std::string::npos && line[eq] == '=';
  }
  size_t SectionStart(const std::string& section) const {
    for (size_t k = 0; k < lines_.size(); ++k) {
      if (lines_[k] == "[" + section + "]") return k;
    }
    return lines_.size();
  }

  std::vector<std::string> lines_;
};

// The lines of standard error from the panic line on (the fatal stop's
// lines after it carry the log prefix, which is dropped).
std::vector<std::string> PanicLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  bool seen = false;
  for (std::string line; std::getline(in, line);) {
    seen = seen || line.rfind("panic: ", 0) == 0;
    if (seen) lines.push_back(HasLogPrefix(line) ? line.substr(kLogPrefixSize) : line);
  }
  return lines;
}

class SecureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    env_ = ReadStackEnv(&error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(env_["STACK_SECURE"], "1") << "the fixture's stack is not the secure one";
    for (const char* key :
         {"KAFKA_BOOTSTRAP", "KAFKA_SASL_SSL", "KAFKA_TOOL", "KAFKA_PASSWORD_FILE", "OPENSEARCH_SECURE_URL",
          "OPENSEARCH_PASSWORD_FILE", "ETCD_TLS_ENDPOINT", "ETCD_USER", "ETCD_PASSWORD_FILE", "ETCD_ROOT_USER",
          "ETCD_ROOT_PASSWORD_FILE", "ETCD_TOKEN_TTL", "STACK_CA_FILE", "STACK_CLIENT_CERT", "STACK_CLIENT_KEY",
          "STACK_GUEST_CERT", "STACK_GUEST_KEY", "STACK_ADMIN_CERT", "STACK_ADMIN_KEY"}) {
      ASSERT_FALSE(env_[key].empty()) << key << " missing from stack.env";
    }
    for (const char* file : {"KAFKA_PASSWORD_FILE", "OPENSEARCH_PASSWORD_FILE", "ETCD_PASSWORD_FILE",
                             "ETCD_ROOT_PASSWORD_FILE"}) {
      std::ifstream in(env_[file]);
      std::string secret;
      std::getline(in, secret);
      ASSERT_FALSE(secret.empty()) << "nothing in " << env_[file];
      passwords_[file] = secret;
      secrets_.push_back(secret);
    }
    dir_ = MakeTempDir("orvenna-secure");
    ASSERT_FALSE(dir_.empty());
    ASSERT_NO_FATAL_FAILURE(ClearAgents());
  }
  void TearDown() override {
    if (!dir_.empty()) {
      ClearAgents();
      RemoveTree(dir_);
    }
  }

  std::string Fresh(const std::string& what) { return FreshName(what); }

  // --- Kafka, on the broker's PLAINTEXT listener ----------------------------

  RunResult Kafka(std::vector<std::string> args) {
    return KafkaTool(env_["KAFKA_TOOL"], env_["KAFKA_BOOTSTRAP"], std::move(args));
  }
  void CreateTopic(const std::string& topic, int partitions) {
    RunResult r = Kafka({"create-topic", topic, "--partitions", std::to_string(partitions)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  void Produce(const std::string& topic, const std::vector<std::string>& lines) {
    static int files = 0;
    const std::string path = dir_ + "/produce-" + std::to_string(++files) + ".txt";
    {
      std::ofstream out(path);
      for (const std::string& line : lines) out << line << "\n";
    }
    RunResult r = Kafka({"produce", topic, "--file", path});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  void ProduceCount(const std::string& topic, int count, const std::string& prefix) {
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

  // --- the node, as its admin (the user may write, not read) ---------------

  NodeAnswer AskNode(const char* method, const std::string& path, const std::string& body = "") {
    HttpPeer admin{env_["STACK_CA_FILE"], env_["STACK_ADMIN_CERT"], env_["STACK_ADMIN_KEY"], {}};
    HttpAnswer answer = HttpSend(env_["OPENSEARCH_SECURE_URL"] + path, method, body, admin, "application/json", 30s);
    NodeAnswer node;
    node.status = answer.status;
    node.text = answer.error.empty() ? answer.body : answer.error;
    node.body = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    return node;
  }
  int64_t Count(const std::string& index) {
    AskNode("POST", "/" + index + "/_refresh");
    NodeAnswer answer = AskNode("GET", "/" + index + "/_count");
    if (answer.status != 200 || !answer.body.contains("count")) return -1;
    return answer.body["count"].get<int64_t>();
  }
  bool WaitForCount(const std::string& index, int64_t n) {
    return WaitUntil([&] { return Count(index) == n; }, 90s, 500ms);
  }
  // The index with `message` mapped as a number: the one line of a row
  // that is no number is refused for good and goes to the dead-letter file,
  // which is then searched for secrets too.
  void NumberIndex(const std::string& index) {
    NodeAnswer made = AskNode("PUT", "/" + index, R"({"mappings":{"properties":{"message":{"type":"long"}}}})");
    ASSERT_EQ(made.status, 200) << made.text;
  }
  // The password of the node's user, set by the admin (the security API).
  void SetNodePassword(const std::string& password) {
    Json patch = Json::array({{{"op", "add"}, {"path", "/password"}, {"value", password}}});
    NodeAnswer set = AskNode("PATCH", "/_plugins/_security/api/internalusers/" + env_["OPENSEARCH_USER"],
                             patch.dump());
    ASSERT_EQ(set.status, 200) << base::ReplaceAll(set.text, password, "xxxxx");
  }

  // --- etcd, through its JSON gateway --------------------------------------

  // The gateway takes client certificates without a common name only (the
  // guest's); a login is by password.
  HttpAnswer Gateway(const std::string& path, const Json& body, const std::string& token = "") {
    HttpPeer guest{env_["STACK_CA_FILE"], env_["STACK_GUEST_CERT"], env_["STACK_GUEST_KEY"], {}};
    if (!token.empty()) guest.headers.push_back("Authorization: " + token);
    return HttpSend(env_["ETCD_TLS_ENDPOINT"] + "/v3/" + path, "POST", body.dump(), guest);
  }
  // A token of `user`; empty when etcd gave none.
  std::string Token(const std::string& user, const std::string& password) {
    HttpAnswer answer = Gateway("auth/authenticate", {{"name", user}, {"password", password}});
    Json body = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    return body.is_object() ? body.value("token", "") : "";
  }
  // As root, which alone may write (a login of its own each time: a token
  // lives only ETCD_TOKEN_TTL seconds unused).
  bool AsRoot(const std::string& path, const Json& body) {
    const std::string token = Token(env_["ETCD_ROOT_USER"], passwords_["ETCD_ROOT_PASSWORD_FILE"]);
    return !token.empty() && Gateway(path, body, token).status == 200;
  }
  bool EtcdPut(const std::string& key, const std::string& value) {
    return AsRoot("kv/put", {{"key", Base64(key)}, {"value", Base64(value)}});
  }
  void ClearAgents() {
    ASSERT_TRUE(AsRoot("kv/deleterange", {{"key", Base64("/vendrik/")}, {"range_end", Base64("/vendrik0")}}))
        << "etcd's root could not clear the agents";
  }
  void Agent(const std::string& id, const std::string& topic) {
    ASSERT_TRUE(EtcdPut("/vendrik/config/" + id, R"([{"topic":")" + topic + R"("}])"));
    ASSERT_TRUE(EtcdPut("/vendrik/active/" + id, "1"));
  }

  // Waits until a token of the service's user given now has expired
  // unused. etcd counts a token's life from its last use, so every token
  // the service last used before now has expired by then too. Each look
  // spends a token of its own that nothing used before (a look with a live
  // token renews it); the tokens are given in a row, and the first refused
  // one was given after all the others' looks began.
  bool WaitForTokensOfNowToExpire() {
    const int ttl = std::atoi(env_["ETCD_TOKEN_TTL"].c_str());
    std::vector<std::string> tokens;
    // Looks every 250 ms for the TTL and etcd's second of granularity, and
    // two seconds more.
    for (int k = 0; k < 4 * (ttl + 3); ++k) {
      tokens.push_back(Token(env_["ETCD_USER"], passwords_["ETCD_PASSWORD_FILE"]));
      if (tokens.back().empty()) return false;
    }
    const Json range = {{"key", Base64("/vendrik/")}, {"range_end", Base64("/vendrik0")}, {"keys_only", true}};
    for (const std::string& token : tokens) {
      if (Gateway("kv/range", range, token).body.find("invalid auth token") != std::string::npos) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  // --- the service -----------------------------------------------------------

  // The README's example with the stack's values.
  SettingsText ReadmeExample() {
    const char* source = std::getenv("ORVENNA_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "ORVENNA_SOURCE_DIR is not set: run the tier through ctest";
    std::ifstream readme(std::string(source ? source : ".") + "/README.md");
    std::string block;
    bool marked = false, inside = false;
    for (std::string line; std::getline(readme, line);) {
      if (!marked) {
        marked = line.find(kExampleMarker) != std::string::npos;
      } else if (!inside) {
        inside = line == "```ini";
      } else if (line == "```") {
        break;
      } else {
        block += line + "\n";
      }
    }
    EXPECT_FALSE(block.empty()) << "no ```ini block after the README's line with: " << kExampleMarker;
    std::string filled;
    for (size_t at = 0; at < block.size();) {
      size_t open = block.find("${", at);
      if (open == std::string::npos) {
        filled += block.substr(at);
        break;
      }
      size_t close = block.find('}', open);
      const std::string name = block.substr(open + 2, close - open - 2);
      EXPECT_FALSE(env_[name].empty()) << "the README's example names ${" << name << "}, which stack.env lacks";
      filled += block.substr(at, open - at) + env_[name];
      at = close + 1;
    }
    return SettingsText(filled);
  }

  // The settings `text` with the keys every instance gets: at least once,
  // `index`, a dead-letter file, no dump, metrics on `port`.
  std::string WriteSettings(const std::string& name, SettingsText text, const std::string& index, int port) {
    text.Set("kafka", "delivery", "at-least-once")
        .Set("es", "index", index)
        .Set("es", "dead_letter", DeadLetter(name))
        .Set("output", "dump", "false")
        .Set("metrics", "address", "127.0.0.1:" + std::to_string(port));
    const std::string path = dir_ + "/" + name + ".conf";
    std::ofstream(path) << text.Text();
    return path;
  }
  std::string DeadLetter(const std::string& name) const { return dir_ + "/" + name + ".refused.ndjson"; }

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

  // A file of mode 0600 in the test's folder.
  std::string SecretFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    chmod(path.c_str(), 0600);
    return path;
  }

  static std::string Health(int port) { return HttpGet(port, "/health").body; }

  // A scrape of /metrics and /health while the service runs.
  static std::string Served(int port) { return HttpGet(port, "/metrics").body + Health(port); }

  // None of the stack's passwords, nor `more`, shows in what the instance
  // printed, in `served` (its scrapes), or in its dead-letter file.
  void ExpectNoSecret(const Process& p, const std::string& served, const std::string& dead_letter,
                      const std::vector<std::string>& more = {}) {
    std::ifstream in(dead_letter);
    std::stringstream refused;
    refused << in.rdbuf();
    std::vector<std::string> secrets = secrets_;
    secrets.insert(secrets.end(), more.begin(), more.end());
    const std::pair<const char*, std::string> seen[] = {
        {"standard error", p.Stderr()}, {"standard output", p.Stdout()}, {"a scrape", served},
        {"the dead-letter file", refused.str()}};
    for (const std::string& secret : secrets) {
      for (const auto& [where, text] : seen) EXPECT_THAT(text, Not(HasSubstr(secret))) << "a secret in " << where;
    }
  }

  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> passwords_;  // by the stack.env key of their file
  std::vector<std::string> secrets_;             // every password of the stack
  std::string dir_;
};

// Records through each login to the node, at least once: every line stored
// but the one that is no number, which is in the dead-letter file; every
// offset committed; /health 200; no secret anywhere. etcd by the README's
// user and password with the service's certificate, and by password with a
// certificate that names no user (so that only the password logs in).
TEST_F(SecureTest, RecordsFlowThroughEachLoginToTheNodeAndAreCommitted) {
  constexpr int kLines = 300;
  const std::string key_password = "key-password-" + std::to_string(std::random_device{}());
  const std::string encrypted_key = dir_ + "/client-encrypted.key";
  const std::string key_password_file = SecretFile("key.password", key_password);
  RunResult encrypted = RunToEnd({Which("openssl"), "pkey", "-in", env_["STACK_CLIENT_KEY"], "-aes256", "-passout",
                                  "file:" + key_password_file, "-out", encrypted_key},
                                 60s);
  ASSERT_EQ(encrypted.code, 0) << encrypted.err;
  struct Row {
    const char* what;
    std::function<void(SettingsText&)> edit;
    std::string line;  // a line the start logs once; empty: none
  } rows[] = {
      {"the README's example: the node by user and password", [](SettingsText&) {}, ""},
      {"the node by client certificate with an encrypted key; etcd by password alone",
       [&](SettingsText& s) {
         s.Erase("es", "username")
             .Erase("es", "password_file")
             .Set("es", "cert_file", env_["STACK_CLIENT_CERT"])
             .Set("es", "key_file", encrypted_key)
             .Set("es", "key_password", key_password)
             .Set("etcd", "cert_file", env_["STACK_GUEST_CERT"])
             .Set("etcd", "key_file", env_["STACK_GUEST_KEY"]);
       },
       ""},
      {"[es] verify = false without the node's authority",
       [](SettingsText& s) { s.Erase("es", "ca_file").Set("es", "verify", "false"); },
       "TLS certificates and host names of the Elasticsearch nodes are not checked ([es] verify = false)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string topic = Fresh("secure"), index = Fresh("secure-index");
    ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 2));
    ASSERT_NO_FATAL_FAILURE(NumberIndex(index));
    std::vector<std::string> lines;
    for (int k = 0; k < kLines; ++k) lines.push_back(std::to_string(k));
    lines.insert(lines.begin() + kLines / 2, "no number here");
    ASSERT_NO_FATAL_FAILURE(Produce(topic, lines));
    ASSERT_NO_FATAL_FAILURE(Agent("a", topic));
    SettingsText settings = ReadmeExample();
    row.edit(settings);
    const int port = FreeLoopbackPort();
    const auto start = Clock::now();
    auto service = Start(WriteSettings(topic, settings, index, port));
    ASSERT_TRUE(service);
    ASSERT_TRUE(WaitForCount(index, kLines)) << Count(index) << " of " << kLines << "\n" << service->Stderr();
    const double stored_s = SecondsSince(start);
    EXPECT_TRUE(WaitForCommitted(topic, kLines + 1)) << "committed " << Committed(topic);
    EXPECT_THAT(Health(port), HasSubstr(R"("status":"ok")"));
    const std::string served = Served(port);
    ASSERT_NO_FATAL_FAILURE(StopInOrder(*service));
    const double row_s = SecondsSince(start);
    EXPECT_EQ(Count(index), kLines);
    std::ifstream dead(DeadLetter(topic));
    std::vector<Json> refused;
    for (std::string line; std::getline(dead, line);) refused.push_back(Json::parse(line, nullptr, false));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["document"]["message"], "no number here");
    EXPECT_EQ(refused[0]["status"], 400);
    const std::vector<std::string> log = LogMessages(service->Stderr());
    // The verify line once where a row asks for it, none elsewhere.
    EXPECT_EQ(CountContaining(log, "not checked"), row.line.empty() ? 0 : 1);
    if (!row.line.empty()) {
      EXPECT_EQ(CountContaining(log, row.line), 1);
    }
    ExpectNoSecret(*service, served, DeadLetter(topic), {key_password});
    std::printf("secure: %s: %d lines stored %.1f s after the start, all committed; the row %.1f s\n", row.what,
                kLines, stored_s, row_s);
    ClearAgents();
  }
}

// The watch follows the agents while etcd's tokens expire between the
// changes: each change is read by a client whose token has expired since
// its last use, which logs in again.
TEST_F(SecureTest, TheWatchFollowsTheAgentsAcrossTokenRenewals) {
  constexpr int kLines = 100;
  const std::string steady = Fresh("steady"), added = Fresh("added"), later = Fresh("later");
  const std::string index = Fresh("watched");
  for (const std::string& topic : {steady, added, later}) ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 1));
  ASSERT_NO_FATAL_FAILURE(ProduceCount(steady, kLines, steady));
  ASSERT_NO_FATAL_FAILURE(Agent("a", steady));
  const int port = FreeLoopbackPort();
  const std::string name = "watch";
  auto service = Start(WriteSettings(name, ReadmeExample().Set("etcd", "watch", "true"), index, port));
  ASSERT_TRUE(service);
  ASSERT_TRUE(WaitForCount(index, kLines)) << service->Stderr();

  // Two token lifetimes, then each change.
  auto two_lifetimes = [&] {
    const auto begin = Clock::now();
    EXPECT_TRUE(WaitForTokensOfNowToExpire() && WaitForTokensOfNowToExpire()) << "a token did not expire";
    return SecondsSince(begin);
  };
  const double first_wait = two_lifetimes();
  auto change_at = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Agent("b", added));
  ASSERT_TRUE(WaitForOutput(*service, "Start Customer Group[" + added + "_group] success!", 60s, true))
      << service->Stderr();
  const double added_s = SecondsSince(change_at);
  ASSERT_NO_FATAL_FAILURE(ProduceCount(added, kLines, added));
  ASSERT_TRUE(WaitForCount(index, 2 * kLines)) << service->Stderr();
  EXPECT_TRUE(WaitForCommitted(added, kLines));

  two_lifetimes();
  change_at = Clock::now();
  ASSERT_TRUE(EtcdPut("/vendrik/active/b", "0"));
  ASSERT_TRUE(WaitForOutput(*service, "Close customer of Topic : " + added, 60s, true)) << service->Stderr();
  const double removed_s = SecondsSince(change_at);
  ASSERT_NO_FATAL_FAILURE(ProduceCount(added, kLines, "late"));

  two_lifetimes();
  change_at = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Agent("c", later));
  ASSERT_TRUE(WaitForOutput(*service, "Start Customer Group[" + later + "_group] success!", 60s, true))
      << service->Stderr();
  const double later_s = SecondsSince(change_at);
  ASSERT_NO_FATAL_FAILURE(ProduceCount(later, kLines, later));
  ASSERT_TRUE(WaitForCount(index, 3 * kLines)) << service->Stderr();
  EXPECT_TRUE(WaitForCommitted(later, kLines));
  const std::string served = Served(port);
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*service));

  // The lines produced to the removed topic wait in Kafka.
  EXPECT_EQ(Count(index), 3 * kLines);
  EXPECT_EQ(Committed(added), kLines);
  EXPECT_EQ(Committed(steady), kLines);
  const std::vector<std::string> log = LogMessages(service->Stderr());
  EXPECT_EQ(CountContaining(log, "Stop customer of Topic : " + added + ": no active agent names it any more"), 1);
  EXPECT_EQ(CountContaining(log, "etcd read failed"), 0);
  EXPECT_EQ(CountContaining(log, "etcd watch lost"), 0);
  ExpectNoSecret(*service, served, DeadLetter(name));
  std::printf("secure: watch: two token lifetimes (%s s TTL) took %.1f s; a topic added was read %.1f s after "
              "the change, one removed stopped %.1f s after it, one more added %.1f s after it\n",
              env_["ETCD_TOKEN_TTL"].c_str(), first_wait, added_s, removed_s, later_s);
}

// Refusals at the start, each an instance of its own, all at once: the
// node's (a wrong password, an authority that did not sign its
// certificate) and etcd's (the same two) stop the start with status 2 and
// their reason, and show no secret.
TEST_F(SecureTest, RefusalsAtTheStartStopItWithTheirReason) {
  const std::string wrong = "not-the-password-" + std::to_string(std::random_device{}());
  const std::string wrong_file = SecretFile("wrong.password", wrong);
  const std::string other_ca = OtherAuthority(dir_);
  ASSERT_FALSE(other_ca.empty());
  const std::string node = env_["OPENSEARCH_SECURE_URL"];
  const std::string shown_node = "https://" + env_["OPENSEARCH_USER"] + ":xxxxx@" + node.substr(node.find("://") + 3);
  const std::string etcd = env_["ETCD_TLS_ENDPOINT"];
  const std::string user = "\"" + env_["ETCD_USER"] + "\"";
  struct Row {
    const char* what;
    std::function<void(SettingsText&)> edit;
    std::vector<std::string> lines;  // the panic line and those after it, each its beginning
    std::string out;                 // standard output
  } rows[] = {
      {"a wrong password for the node", [&](SettingsText& s) { s.Set("es", "password_file", wrong_file); },
       {"panic: Error 401 (Unauthorized)"}, "connect es error Error 401 (Unauthorized)\n"},
      {"an authority that did not sign the node's certificate", [&](SettingsText& s) { s.Set("es", "ca_file", other_ca); },
       {"panic: health check timeout: Head \"" + shown_node + "\": SSL certificate problem: "},
       "connect es error health check timeout: Head \"" + shown_node + "\": SSL certificate problem: "},
      {"a wrong password for etcd", [&](SettingsText& s) { s.Set("etcd", "password_file", wrong_file); },
       {"panic: get failed, err:authentication failed for user " + user +
            ": rpc error: code = InvalidArgument desc = etcdserver: authentication failed, invalid user ID or "
            "password ",
        "etcd at " + etcd + " refused the login: check [etcd] username and password"},
       ""},
      {"an authority that did not sign etcd's certificate", [&](SettingsText& s) { s.Set("etcd", "ca_file", other_ca); },
       {"panic: get failed, err:authenticating user " + user +
            ": context deadline exceeded: the TLS handshake failed: the certificate could not be verified (",
        "etcd at " + etcd + " cannot be reached: the TLS handshake failed: the certificate could not be verified ("},
       ""},
  };
  const std::string topic = Fresh("refused");
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 1));
  ASSERT_NO_FATAL_FAILURE(Agent("a", topic));
  std::vector<std::unique_ptr<Process>> started;
  std::vector<std::string> names;
  const auto start = Clock::now();
  for (const Row& row : rows) {
    SettingsText settings = ReadmeExample();
    row.edit(settings);
    names.push_back(Fresh("refusal"));
    started.push_back(Start(WriteSettings(names.back(), settings, Fresh("unused"), FreeLoopbackPort())));
    ASSERT_TRUE(started.back());
  }
  // Each instance's end, as it comes.
  std::vector<std::optional<ExitInfo>> exits(std::size(rows));
  std::vector<double> stopped_s(std::size(rows));
  WaitUntil(
      [&] {
        bool all = true;
        for (size_t i = 0; i < exits.size(); ++i) {
          if (!exits[i] && (exits[i] = started[i]->WaitFor(0ms))) stopped_s[i] = SecondsSince(start);
          all = all && exits[i].has_value();
        }
        return all;
      },
      60s, 50ms);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    Process& p = *started[i];
    ASSERT_TRUE(exits[i]) << "still running 60 s after its start";
    EXPECT_EQ(exits[i]->code, 2) << p.Stderr();
    const std::vector<std::string> lines = PanicLines(p.Stderr());
    ASSERT_EQ(lines.size(), rows[i].lines.size()) << p.Stderr();
    for (size_t k = 0; k < lines.size(); ++k) EXPECT_THAT(lines[k], StartsWith(rows[i].lines[k]));
    if (rows[i].out.empty()) {
      EXPECT_EQ(p.Stdout(), "");
    } else {
      EXPECT_THAT(p.Stdout(), StartsWith(rows[i].out));
    }
    ExpectNoSecret(p, "", DeadLetter(names[i]), {wrong});
    std::printf("secure: %s: stopped with status 2 %.1f s after the start:\n", rows[i].what, stopped_s[i]);
    for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
  }
}

// The node's password changed on it while an instance runs and nothing
// comes: the node's health checks are refused first (401), then the bulk
// requests of the records that come. The records are held and kept, not
// stored or committed, with one line for the streak, which says that the
// node refuses access; the password back, every record is stored and
// committed, with one line for that.
TEST_F(SecureTest, ANodePasswordChangedWhileRunningHoldsTheRecordsUntilItIsBack) {
  constexpr int kLines = 200;
  const std::string topic = Fresh("rotated"), index = Fresh("rotated-index");
  ASSERT_NO_FATAL_FAILURE(CreateTopic(topic, 2));
  ASSERT_NO_FATAL_FAILURE(ProduceCount(topic, kLines, "before"));
  ASSERT_NO_FATAL_FAILURE(Agent("a", topic));
  const int port = FreeLoopbackPort();
  auto service = Start(WriteSettings(topic, ReadmeExample(), index, port));
  ASSERT_TRUE(service);
  ASSERT_TRUE(WaitForCount(index, kLines)) << service->Stderr();
  ASSERT_TRUE(WaitForCommitted(topic, kLines));

  const std::string rotated = "Rotated-" + std::to_string(std::random_device{}()) + "-password";
  // The stack's password is set back whatever happens below.
  struct Restore {
    std::function<void()> restore;
    ~Restore() { restore(); }
  } restore{[&] { SetNodePassword(passwords_["OPENSEARCH_PASSWORD_FILE"]); }};
  ASSERT_NO_FATAL_FAILURE(SetNodePassword(rotated));
  const auto changed_at = Clock::now();
  const std::string unanswered = "no Elasticsearch node answered with 2xx";
  ASSERT_TRUE(WaitUntil([&] { return Health(port).find(unanswered) != std::string::npos; }, 60s, 200ms))
      << Health(port);
  const double checks_refused_s = SecondsSince(changed_at);
  ASSERT_NO_FATAL_FAILURE(ProduceCount(topic, kLines, "during"));
  const std::string refused = "Elasticsearch refuses access: the records are kept and sent again until it is granted";
  ASSERT_TRUE(WaitForOutput(*service, refused, 60s, true)) << service->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Scrape(port)["orvenna_sender_kept_records"] == kLines; }, 60s, 200ms))
      << HttpGet(port, "/metrics").body;
  EXPECT_FALSE(WaitUntil([&] { return Count(index) != kLines || Committed(topic) != kLines; }, 5s, 500ms))
      << "stored " << Count(index) << ", committed " << Committed(topic);
  EXPECT_THAT(Health(port), HasSubstr(unanswered));
  EXPECT_EQ(HttpGet(port, "/health/live").status, 200);
  const std::string served_refused = Served(port);

  const auto back_at = Clock::now();
  ASSERT_NO_FATAL_FAILURE(SetNodePassword(passwords_["OPENSEARCH_PASSWORD_FILE"]));
  ASSERT_TRUE(WaitForCount(index, 2 * kLines)) << service->Stderr();
  const double back_s = SecondsSince(back_at);
  EXPECT_TRUE(WaitForCommitted(topic, 2 * kLines)) << "committed " << Committed(topic);
  EXPECT_TRUE(WaitUntil([&] { return Health(port).find(R"("status":"ok")") != std::string::npos; }, 30s, 200ms))
      << Health(port);
  const std::string served = served_refused + Served(port);
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*service));
  const std::vector<std::string> log = LogMessages(service->Stderr());
  EXPECT_EQ(CountContaining(log, refused), 1) << service->Stderr();
  EXPECT_EQ(CountContaining(log, "Elasticsearch grants access again: the records kept are being sent"), 1);
  ExpectNoSecret(*service, served, DeadLetter(topic), {rotated});
  std::printf("secure: the node's password changed: /health 503 %.1f s after the change, %d records kept; the "
              "password back, every record stored %.1f s later\n",
              checks_refused_s, kLines, back_s);
  for (const std::string& line : log) {
    if (line.find("Elasticsearch") != std::string::npos) std::printf("  %s\n", line.c_str());
  }
}

}  // namespace
}  // namespace orvenna::test::real
