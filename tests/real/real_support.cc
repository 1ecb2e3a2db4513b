/*
 * Turns what a test needs into child processes and HTTP requests, and their text or JSON answers
 * into values a test can compare. SetUp reads the stack's variables from files named by the
 * environment, fills the addresses the fixture's methods use, and clears the agents in etcd; those
 * methods therefore rely on it having passed. Kafka is reached through a command-line tool whose
 * printed lines are parsed, the search node and etcd through HTTP, and the service through a
 * settings file and a spawned process. The helpers report trouble as test failures and mostly
 * return -1, an empty value or a null pointer, so a caller that can't go on has to check.
 */
#include "real/real_support.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

#include "support/http_get.h"
#include "support/wait.h"

namespace orvenna::test::real {
namespace {

// A value as `printf %q` wrote it: '' for empty, backslashes before the
// characters the shell would read otherwise.
std::string Unquote(std::string_view value) {
  if (value == "''") return "";
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

// The first key after every key that begins with `prefix` (etcd's range end).
std::string RangeEnd(std::string prefix) {
  // Raises the last byte by one: "/vendrik/" becomes "/vendrik0", since '0' follows '/' in ASCII.
  // The prefix must not be empty, nor end in byte 0xFF, which would wrap to 0.
  prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

bool EtcdPost(const std::string& endpoint, const std::string& path, const Json& body) {
  HttpAnswer answer = HttpSend("http://" + endpoint + path, "POST", body.dump());
  // Any other outcome, a refusal as well as no answer, gives the same false; the caller's
  // assertion has to say what was being tried.
  return answer.status == 200;
}

std::map<std::string, std::string> ReadEnvFile(const std::string& path, std::string* error) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  if (!in) {
    *error = "no stack: cannot read " + path + " (its fixture's start failed?)";
    // Success leaves `*error` untouched, and callers judge by whether it is empty, so they must
    // pass in an empty string.
    return env;
  }
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Cut at the first '=', so a value may hold more of them: A=b=c gives A the value "b=c". A key
    // that comes twice keeps its last value.
    env[line.substr(0, eq)] = Unquote(std::string_view(line).substr(eq + 1));
  }
  return env;
}

}  // namespace

std::map<std::string, std::string> ReadStackEnv(std::string* error) {
  const char* path = std::getenv("ORVENNA_REAL_STACK_ENV");
  if (path == nullptr || *path == '\0') {
    *error = "ORVENNA_REAL_STACK_ENV is not set: run the tier through ctest (-L real)";
    return {};
  }
  return ReadEnvFile(path, error);
}

std::map<std::string, std::string> ReadSearchEnv(std::string* error) {
  const char* path = std::getenv("ORVENNA_REAL_SEARCH_ENV");
  // Unset and empty both mean that the row has no search node of its own, so this is a fallback
  // and not an error, unlike in ReadStackEnv.
  if (path == nullptr || *path == '\0') return ReadStackEnv(error);
  return ReadEnvFile(path, error);
}

SearchKind KindOf(const std::string& search_kind) {
  static const SearchKind kKinds[] = {
      {"opensearch-2", "mapper_parsing_exception", true},
      {"opensearch-3", "mapper_parsing_exception", true},
      {"elasticsearch-8", "document_parsing_exception", false},
  };
  for (const SearchKind& kind : kKinds) {
    if (kind.name == search_kind) return kind;
  }
  // Not fatal: the caller goes on with a kind that has no mapping error name and no processors,
  // while the test is already marked as failed.
  ADD_FAILURE() << "a search node of an unknown kind: '" << search_kind << "'";
  return {search_kind, "", false};
}

// The code stays -1 when the program could not be started or had to be killed; `err` then tells
// which.
RunResult RunToEnd(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  RunResult result;
  std::string error;
  auto p = Process::Spawn({argv, {}, ""}, &error);
  if (!p) {
    result.err = error;
    return result;
  }
  auto exit = p->WaitFor(limit);
  if (!exit) {
    p->Signal(SIGKILL);
    // Waits again after the kill so that the process can end before its output is read below.
    p->WaitFor(10s);
    result.err = "still running after " + std::to_string(limit.count()) + " s: killed\n";
  } else {
    result.code = exit->code;
  }
  result.out = p->Stdout();
  // Appended, not assigned, so that the note about the kill stays in front of what the program
  // itself wrote.
  result.err += p->Stderr();
  return result;
}

int64_t TotalOf(const std::string& tool_output) {
  std::istringstream in(tool_output);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests for a prefix, and 6 is the length of "total ": "total 20" gives
    // 20. The first such line decides.
    if (line.rfind("total ", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

std::map<int, std::pair<int64_t, int64_t>> PartitionsOf(const std::string& end_offsets) {
  std::map<int, std::pair<int64_t, int64_t>> partitions;
  std::istringstream in(end_offsets);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string partition, low, high;
    int p = 0;
    int64_t l = 0, h = 0;
    // The fixed words are checked along with the numbers, so other lines of the output are passed
    // over. "partition 0 low 5 high 12" becomes 0 -> {5, 12}.
    if (words >> partition >> p >> low >> l >> high >> h && partition == "partition" && low == "low" &&
        high == "high") {
      partitions[p] = {l, h};
    }
  }
  return partitions;
}

std::string Base64(std::string_view data) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, cut into four digits of 6 bits: "Man" is 0x4D616E, digits 19, 22, 5,
  // 46, so "TWFu". The test adds to i rather than subtracting from the size, which would wrap for
  // data shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // The casts to uint8_t keep a byte above 0x7F from being sign-extended, where char is signed,
    // and spilling ones over its neighbours.
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kDigits[(n >> shift) & 63]);
  }
  // One byte left over gives two digits and two '=': "M" becomes "TQ==". Two left over, below,
  // give three and one: "Ma" becomes "TWE=". With nothing left, neither branch runs.
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += {kDigits[(n >> 18) & 63], kDigits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += {kDigits[(n >> 18) & 63], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], '='};
  }
  return out;
}

std::string Which(const std::string& program) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    const std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Found nowhere, the name comes back unchanged, so the result isn't proof that the program
  // exists.
  return program;
}

std::string OtherAuthority(const std::string& dir) {
  const std::string key = dir + "/other-ca.key", pem = dir + "/other-ca.pem";
  // -nodes leaves the key without a passphrase, so openssl doesn't stop to ask for one. The
  // certificate is valid for one day, enough for a test that makes its own.
  RunResult r = RunToEnd({Which("openssl"), "req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-keyout", key, "-days", "1", "-subj",
                          "/O=Elsewhere/CN=another authority", "-out", pem},
                         60s);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.code == 0 ? pem : "";
}

NodeAnswer AskNode(const std::string& url, const char* method, const std::string& path, const std::string& body,
                   std::chrono::seconds limit) {
  HttpAnswer answer = HttpSend(url + path, method, body, "application/json", limit);
  NodeAnswer node;
  node.status = answer.status;
  node.text = answer.error.empty() ? answer.body : answer.error;
  // A body that is no JSON becomes a discarded value instead of an exception. It is neither object
  // nor array, which is why callers test the type before they look inside.
  node.body = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  return node;
}

int64_t CountDocuments(const std::string& url, const std::string& index) {
  // Documents just written are not visible to _count until a refresh. Its answer is ignored: for
  // an unknown index the count below fails as well and gives -1, which keeps a missing index apart
  // from an empty one (0).
  AskNode(url, "POST", "/" + index + "/_refresh");
  NodeAnswer answer = AskNode(url, "GET", "/" + index + "/_count");
  if (answer.status != 200 || !answer.body.is_object() || !answer.body.contains("count")) return -1;
  return answer.body["count"].get<int64_t>();
}

std::vector<std::string> IndicesOf(const std::string& url, const std::string& prefix) {
  std::vector<std::string> names;
  NodeAnswer answer = AskNode(url, "GET", "/_cat/indices/" + prefix + "*?h=index&format=json");
  // An error comes as an object, not an array, and so reads as no indices.
  if (!answer.body.is_array()) return names;
  for (const Json& row : answer.body) names.push_back(row.value("index", ""));
  std::sort(names.begin(), names.end());
  return names;
}

std::set<std::string> MissingIds(const std::string& url, const std::vector<std::string>& indices,
                                 const std::vector<std::string>& ids, std::set<std::string>* twice) {
  // Counts in how many of the indices each id was found. The ids, and the names in `indices`,
  // should be distinct, since a repeated one would be counted again and look like a second copy.
  std::map<std::string, int> found;
  // 2,500 ids go out as batches of 1,000, 1,000 and 500, each asked of every index. No refresh is
  // needed, as _mget reads in real time by default.
  for (size_t begin = 0; begin < ids.size(); begin += 1000) {
    Json batch = Json::array();
    for (size_t k = begin; k < ids.size() && k < begin + 1000; ++k) batch.push_back(ids[k]);
    for (const std::string& index : indices) {
      NodeAnswer answer =
          AskNode(url, "POST", "/" + index + "/_mget?_source=false", Json{{"ids", batch}}.dump(), 60s);
      EXPECT_EQ(answer.status, 200) << "_mget on " << index << ": " << answer.text;
      // The ids of a batch without an answer stay uncounted and may end up as missing, in addition
      // to the failure recorded above.
      if (!answer.body.is_object() || !answer.body.contains("docs")) continue;
      for (const Json& doc : answer.body["docs"]) {
        if (doc.value("found", false)) ++found[doc.value("_id", "")];
      }
    }
  }
  std::set<std::string> missing;
  for (const std::string& id : ids) {
    auto it = found.find(id);
    if (it == found.end()) {
      missing.insert(id);
    } else if (it->second > 1 && twice != nullptr) {
      // Ids are only added; the caller's set is not cleared first. A null `twice` means that the
      // caller doesn't care about copies.
      twice->insert(id);
    }
  }
  return missing;
}

std::vector<Json> Sources(const std::string& url, const std::string& index, const Json& query) {
  std::vector<Json> sources;
  AskNode(url, "POST", "/" + index + "/_refresh");
  // 10,000 is also the default limit of a search's result window, so a larger size would be
  // refused unless the index raises it.
  NodeAnswer answer =
      AskNode(url, "POST", "/" + index + "/_search", Json{{"query", query}, {"size", 10000}}.dump(), 60s);
  EXPECT_EQ(answer.status, 200) << answer.text;
  if (!answer.body.is_object()) return sources;
  // In an error object "hits" is absent; operator[] then inserts null, and looping over null does
  // nothing, so the result is empty.
  for (const Json& hit : answer.body["hits"]["hits"]) sources.push_back(hit["_source"]);
  return sources;
}

std::map<std::string, int64_t> Doubles(const std::string& url, const std::string& index) {
  std::map<std::string, int64_t> doubles;
  AskNode(url, "POST", "/" + index + "/_refresh");
  Json terms = {{"field", "message.keyword"}, {"min_doc_count", 2}, {"size", 1000}};
  // Size 0 leaves out the hits themselves, as only the buckets matter. The terms size above caps
  // the result at 1,000 different messages.
  Json body = {{"size", 0}, {"aggs", {{"doubles", {{"terms", terms}}}}}};
  NodeAnswer answer = AskNode(url, "POST", "/" + index + "/_search", body.dump(), 60s);
  EXPECT_EQ(answer.status, 200) << answer.text;
  if (!answer.body.is_object()) return doubles;
  for (const Json& bucket : answer.body["aggregations"]["doubles"]["buckets"]) {
    doubles[bucket["key"].get<std::string>()] = bucket["doc_count"].get<int64_t>();
  }
  return doubles;
}

std::map<std::string, double> Scrape(int port) { return Scrape("127.0.0.1", port); }

std::map<std::string, double> Scrape(const std::string& host, int port) {
  std::map<std::string, double> samples;
  std::istringstream in(HttpRequest("http://" + host + ":" + std::to_string(port) + "/metrics").body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Split at the last blank, because label values may contain blanks: name{reason="a b"} 3 gives
    // the key name{reason="a b"} and the value 3. This relies on no timestamp following the value.
    size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    samples[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
  }
  return samples;
}

std::set<int> LaggedPartitions(const std::map<std::string, double>& samples, const std::string& topic) {
  // Ends right before the partition's number, so atoi below starts on it and stops at the closing
  // quote. The quote after the topic keeps "a" from matching "ab". The labels must come in this
  // order, topic before partition.
  const std::string head = "orvenna_kafka_consumer_lag{topic=\"" + topic + "\",partition=\"";
  std::set<int> partitions;
  for (const auto& entry : samples) {
    if (entry.first.rfind(head, 0) == 0) partitions.insert(std::atoi(entry.first.c_str() + head.size()));
  }
  return partitions;
}

void RealTest::SetUp() {
  std::string error;
  auto env = ReadStackEnv(&error);
  ASSERT_TRUE(error.empty()) << error;
  bootstrap_ = env["KAFKA_BOOTSTRAP"];
  etcd_ = env["ETCD_ENDPOINT"];
  // Only the node's address and kind come from here; Kafka and etcd stay those of the main stack,
  // even when the row brings its own search node.
  auto node = ReadSearchEnv(&error);
  ASSERT_TRUE(error.empty()) << error;
  es_ = node["OPENSEARCH_URL"];
  // operator[] gave an empty string for each variable that was absent, so this one check catches
  // them all before an address is used.
  ASSERT_FALSE(es_.empty() || bootstrap_.empty() || etcd_.empty()) << "the stack lacks a peer";
  kind_ = KindOf(node["SEARCH_KIND"]);
  dir_ = MakeTempDir("orvenna-real");
  ASSERT_FALSE(dir_.empty());
  // A fatal failure inside a helper returns from that helper only; the wrapper makes it end SetUp
  // too.
  ASSERT_NO_FATAL_FAILURE(ClearAgents());
}

void RealTest::TearDown() {
  // GoogleTest calls TearDown even after a fatal failure in SetUp, so either member may still be
  // empty here.
  if (!etcd_.empty()) ClearAgents();
  if (!dir_.empty()) RemoveTree(dir_);
}

void RealTest::ClearAgents() {
  // The range runs from the key up to, but not including, its end, and so takes in both the config
  // and the active keys that Agent writes.
  ASSERT_TRUE(EtcdPost(etcd_, "/v3/kv/deleterange",
                       {{"key", Base64("/vendrik/")}, {"range_end", Base64(RangeEnd("/vendrik/"))}}))
      << "etcd at " << etcd_ << " did not clear the agents";
}

std::string FreshName(const std::string& what) {
  // The counter separates names within a process; process id and time separate processes. "piped"
  // may become "piped-4242x71234-1". Only `what` can bring in upper case, so callers must pass
  // lower case for index names.
  static std::atomic<int> next{0};
  static const std::string run = std::to_string(getpid()) + "x" + std::to_string(std::time(nullptr) % 100000);
  return what + "-" + run + "-" + std::to_string(++next);
}

RunResult KafkaTool(const std::string& tool, const std::string& bootstrap, std::vector<std::string> args,
                    std::chrono::seconds limit) {
  // The common options go in front, so `args` has to begin with the tool's subcommand.
  args.insert(args.begin(), {tool, "--bootstrap", bootstrap, "-X", "log_level=0"});
  return RunToEnd(args, limit);
}

std::string RealTest::Env(const std::string& key) {
  std::string error;
  auto env = ReadStackEnv(&error);
  EXPECT_TRUE(error.empty()) << error;
  // A variable the file lacks gives an empty string without a failure.
  return env[key];
}

RunResult RealTest::Kafka(std::vector<std::string> args, std::chrono::seconds limit) {
  return KafkaTool(Env("KAFKA_TOOL"), bootstrap_, std::move(args), limit);
}

void RealTest::CreateTopic(const std::string& topic, int partitions) {
  RunResult r = Kafka({"create-topic", topic, "--partitions", std::to_string(partitions)});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
}

void RealTest::Produce(const std::string& topic, const std::vector<std::string>& lines) {
  // Shared by all calls in the process, so a second Produce in one test writes a new file rather
  // than reusing the first.
  static int files = 0;
  std::string path = dir_ + "/produce-" + std::to_string(++files) + ".txt";
  {
    // The block ends the stream's life, which flushes and closes the file before the tool opens
    // it.
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << "\n";
  }
  RunResult r = Kafka({"produce", topic, "--file", path});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
}

void RealTest::ProduceCount(const std::string& topic, int count, const std::string& prefix) {
  RunResult r = Kafka({"produce", topic, "--count", std::to_string(count), "--prefix", prefix});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
}

std::unique_ptr<Process> RealTest::StartProducer(const std::string& topic, int count, const std::string& prefix,
                                                 int rate) {
  std::string error;
  // Spawned directly, as Kafka() would wait for the end. A failed start is not fatal and returns
  // null, so the caller must check before using it.
  auto p = Process::Spawn({{Env("KAFKA_TOOL"), "--bootstrap", bootstrap_, "--timeout", "180", "-X", "log_level=0",
                            "-X", "enable.idempotence=true", "produce", topic, "--count", std::to_string(count),
                            "--prefix", prefix, "--rate", std::to_string(rate)},
                           {},
                           dir_},
                          &error);
  EXPECT_TRUE(p) << error;
  return p;
}

int64_t RealTest::EndOffsetTotal(const std::string& topic) {
  RunResult r = Kafka({"end-offsets", topic});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // -1 also comes from TotalOf when the tool succeeded but printed no total, so it can't be
  // mistaken for an empty topic's 0.
  return r.code == 0 ? TotalOf(r.out) : -1;
}

int64_t RealTest::CommittedTotal(const std::string& topic, const std::string& group) {
  RunResult r = Kafka({"committed", topic, group});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  return r.code == 0 ? TotalOf(r.out) : -1;
}

std::vector<std::string> RealTest::IdsOf(const std::string& topic) {
  RunResult r = Kafka({"end-offsets", topic});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::vector<std::string> ids;
  for (const auto& [partition, range] : PartitionsOf(r.out)) {
    // The high end is the next offset to be written and is left out: partition 0 with low 0 and
    // high 3 gives "<topic>-0-0" to "<topic>-0-2". If the tool failed, the list may be empty, and
    // a check for missing ids would then pass; the failure above is what marks the test.
    for (int64_t offset = range.first; offset < range.second; ++offset) {
      ids.push_back(topic + "-" + std::to_string(partition) + "-" + std::to_string(offset));
    }
  }
  return ids;
}

RunResult RealTest::StackCommand(std::vector<std::string> args) {
  args.insert(args.begin(), Env("STACK_SCRIPT"));
  args.push_back("--dir");
  args.push_back(Env("STACK_DIR"));
  return RunToEnd(args, 300s);
}

void RealTest::Agent(const std::string& id, const std::vector<std::string>& topics, const std::string& etcd) {
  Json list = Json::array();
  for (const std::string& t : topics) list.push_back({{"topic", t}});
  // The topics are stored before the agent is marked active, so whoever sees it active can already
  // find its list, such as [{"topic":"a"}].
  ASSERT_TRUE(EtcdPut("/vendrik/config/" + id, list.dump(), etcd));
  ASSERT_TRUE(EtcdPut("/vendrik/active/" + id, "1", etcd));
}

bool RealTest::EtcdPut(const std::string& key, const std::string& value, const std::string& etcd) {
  return EtcdPost(etcd.empty() ? etcd_ : etcd, "/v3/kv/put", {{"key", Base64(key)}, {"value", Base64(value)}});
}

std::string RealTest::WriteSettings(const Settings& s, const std::string& name) {
  std::ostringstream text;
  // Each key must be written under its own section heading, so a new setting belongs between the
  // right two headings. Optional keys are left out when empty, while bulk_size and dump are always
  // written.
  text << "[kafka]\naddress = " << bootstrap_ << "\n";
  if (!s.delivery.empty()) text << "delivery = " << s.delivery << "\n";
  if (!s.instance_id.empty()) text << "instance_id = " << s.instance_id << "\n";
  text << "[etcd]\naddress = " << (s.etcd.empty() ? etcd_ : s.etcd) << "\n";
  if (s.watch) text << "watch = true\n";
  text << "[es]\naddress = " << es_ << "\nbulk_size = " << s.bulk_size << "\n";
  if (!s.index.empty()) text << "index = " << s.index << "\n";
  if (!s.compression.empty()) text << "compression = " << s.compression << "\n";
  if (!s.dead_letter.empty()) text << "dead_letter = " << s.dead_letter << "\n";
  if (!s.index_time_window.empty()) text << "index_time_window = " << s.index_time_window << "\n";
  if (!s.op_type.empty()) text << "op_type = " << s.op_type << "\n";
  if (!s.pipeline.empty()) text << "pipeline = " << s.pipeline << "\n";
  text << "[output]\ndump = " << (s.dump ? "true" : "false") << "\n";
  if (s.metrics_port != 0) text << "[metrics]\naddress = " << s.metrics_host << ":" << s.metrics_port << "\n";
  std::string path = dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // path is returned. The same name again overwrites it; a second instance with other settings
  // needs another name.
  std::ofstream(path) << text.str();
  return path;
}

std::unique_ptr<Process> RealTest::Start(const std::string& settings, const std::vector<std::string>& launcher) {
  ProcessOptions options{launcher, {{"TZ", "UTC"}}, dir_};
  // The launcher's words, if any, stay in front and the binary follows as its arguments; with no
  // launcher the binary comes first and is started itself.
  options.argv.insert(options.argv.end(), {ORVENNA_BINARY, "-c", settings});
  std::string error;
  auto p = Process::Spawn(options, &error);
  EXPECT_TRUE(p) << error;
  return p;
}

void RealTest::StopInOrder(Process& p, std::chrono::seconds limit) {
  p.Signal(SIGTERM);
  auto exit = p.WaitFor(limit);
  // Fatal, because there is no exit status to look at below. A wrong status is not fatal, so the
  // caller can still examine what was stored.
  ASSERT_TRUE(exit) << "still running " << limit.count() << " s after SIGTERM";
  EXPECT_EQ(exit->code, 0) << p.Stderr();
}

bool RealTest::WaitForCount(const std::string& index, int64_t n, std::chrono::seconds limit) {
  // An index not yet created counts -1 and is simply waited for. More than `n` also ends the wait,
  // so a test that must rule out extra documents has to compare the exact count afterwards.
  return WaitUntil([&] { return CountDocuments(es_, index) >= n; }, limit, 500ms);
}

}  // namespace orvenna::test::real
