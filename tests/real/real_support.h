// What the tests of the real tier share: the local stack that the ctest
// fixture started once for the tier (scripts/stack.sh: Kafka in KRaft mode,
// one OpenSearch node, etcd; its stack.env names them), the search node of
// another kind when a row runs on one (a node-only stack of its own fixture,
// named by $ORVENNA_REAL_SEARCH_ENV), the Kafka tool, the node's and etcd's
// HTTP APIs, and the real binary as a child process.
// The stack outlives every test: each test uses topics and indices of its
// own, clears the agents in etcd, and stops by PID what it starts. The
// tests of the tier run one at a time (ctest's RESOURCE_LOCK), so that a
// broker restart or a load on the node meets only the test that caused it.
// One test thread uses a fixture; the free functions on the node may be
// called from any thread.
#ifndef ORVENNA_TESTS_REAL_REAL_SUPPORT_H_
#define ORVENNA_TESTS_REAL_REAL_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace orvenna::test::real {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The stack's variables as stack.env holds them now (a restarted broker
// has a new PID): the file $ORVENNA_REAL_STACK_ENV names. Empty map with
// `*error` set when it cannot be read.
std::map<std::string, std::string> ReadStackEnv(std::string* error);

// The variables of the stack whose search node the test uses: the file
// $ORVENNA_REAL_SEARCH_ENV names (a node-only stack of another kind), else
// the stack's own (ReadStackEnv).
std::map<std::string, std::string> ReadSearchEnv(std::string* error);

// What tells the kinds of search node apart where their answers differ.
struct SearchKind {
  std::string name;  // SEARCH_KIND: opensearch-2, opensearch-3, elasticsearch-8
  // Elasticsearch 8's name for a document its mapping cannot take
  // (document_parsing_exception); OpenSearch says mapper_parsing_exception.
  std::string mapping_error;
  // The node runs ingest processors (the OpenSearch kinds carry
  // ingest-common; the stack's Elasticsearch 8 has none).
  bool ingest_processors = false;
};
// The kind SEARCH_KIND names; an unknown name fails the test.
SearchKind KindOf(const std::string& search_kind);

// What a program run to its end printed.
struct RunResult {
  int code = -1;  // -1: killed, or still running at the limit (then killed)
  std::string out;
  std::string err;
};

// Runs `argv` to its end, at most `limit` (then kills it).
RunResult RunToEnd(const std::vector<std::string>& argv, std::chrono::seconds limit);

// The "total N" line of the Kafka tool's end-offsets and committed; -1
// without one.
int64_t TotalOf(const std::string& tool_output);

// The "partition P low L high H" lines of end-offsets: P -> {L, H}.
std::map<int, std::pair<int64_t, int64_t>> PartitionsOf(const std::string& end_offsets);

// `data` in base64, as etcd's JSON gateway takes keys and values.
std::string Base64(std::string_view data);

// A name no other test of a stack uses: "<what>-<run>-<n>", lower case
// (index names must be).
std::string FreshName(const std::string& what);

// The Kafka tool `tool` with the brokers `bootstrap`; `limit` bounds the run.
RunResult KafkaTool(const std::string& tool, const std::string& bootstrap, std::vector<std::string> args,
                    std::chrono::seconds limit = std::chrono::seconds(120));

// The path of `program` on $PATH (a child is started by its path).
std::string Which(const std::string& program);

// A certificate authority that no peer of the stacks trusts, made with
// openssl in `dir` (other-ca.pem, other-ca.key): its path, empty with a
// test failure when openssl failed.
std::string OtherAuthority(const std::string& dir);

// --- the OpenSearch node ---------------------------------------------------

// An answer of the node: its status (0 without one) and its body parsed
// (discarded when it is no JSON).
struct NodeAnswer {
  long status = 0;
  Json body;
  std::string text;
};
NodeAnswer AskNode(const std::string& url, const char* method, const std::string& path,
                   const std::string& body = "", std::chrono::seconds limit = 30s);

// Documents in `index` (a name or a pattern) after a refresh; -1 when the
// node does not know it.
int64_t CountDocuments(const std::string& url, const std::string& index);

// The indices whose names begin with `prefix`, sorted.
std::vector<std::string> IndicesOf(const std::string& url, const std::string& prefix);

// Of `ids`, those that no index of `indices` holds, asked with _mget in
// batches of 1,000; `*twice` gets those that more than one index holds.
std::set<std::string> MissingIds(const std::string& url, const std::vector<std::string>& indices,
                                 const std::vector<std::string>& ids, std::set<std::string>* twice);

// The _source of every document in `index` that `query` matches (at most
// 10,000).
std::vector<Json> Sources(const std::string& url, const std::string& index, const Json& query);

// The messages stored more than once in `index` (a terms aggregation on
// message.keyword with min_doc_count 2), with how often each is stored.
std::map<std::string, int64_t> Doubles(const std::string& url, const std::string& index);

// --- Orvenna's metrics -------------------------------------------------------

// The samples of one scrape of http://127.0.0.1:<port>/metrics (or of
// `host`): "name{labels}" -> value; empty when nothing answered.
std::map<std::string, double> Scrape(int port);
std::map<std::string, double> Scrape(const std::string& host, int port);

// The partitions a scrape shows a consumer lag for, of `topic`.
std::set<int> LaggedPartitions(const std::map<std::string, double>& samples, const std::string& topic);

// --- the fixture -------------------------------------------------------------

// The settings of one instance of the service; what is left empty keeps its
// default.
struct Settings {
  std::string delivery;     // [kafka] delivery
  std::string instance_id;  // [kafka] instance_id
  std::string etcd;         // [etcd] address; empty: the stack's etcd
  bool watch = false;       // [etcd] watch
  std::string index;        // [es] index
  std::string compression;  // [es] compression
  std::string dead_letter;  // [es] dead_letter
  std::string index_time_window;  // [es] index_time_window
  std::string op_type;      // [es] op_type
  std::string pipeline;     // [es] pipeline
  int bulk_size = 1000;     // [es] bulk_size
  bool dump = false;        // [output] dump
  int metrics_port = 0;     // [metrics] address <metrics_host>:<port>; 0: none
  std::string metrics_host = "127.0.0.1";
};

class RealTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Fresh(const std::string& what) { return FreshName(what); }

  // The stack's variables, read again (PIDs change on restarts).
  std::string Env(const std::string& key);

  // The Kafka tool with the stack's brokers; `limit` bounds the run.
  RunResult Kafka(std::vector<std::string> args, std::chrono::seconds limit = 120s);
  // Fatal failures when the tool fails.
  void CreateTopic(const std::string& topic, int partitions);
  void Produce(const std::string& topic, const std::vector<std::string>& lines);
  void ProduceCount(const std::string& topic, int count, const std::string& prefix);
  // The tool producing `count` lines "<prefix> <n>" at `rate` per second in
  // the background, idempotent (a retry after a broker restart stores no
  // second copy); stopped by PID when the Process goes.
  std::unique_ptr<Process> StartProducer(const std::string& topic, int count, const std::string& prefix,
                                         int rate);
  // end-offsets: the sum of the high watermarks (-1 on failure).
  int64_t EndOffsetTotal(const std::string& topic);
  // committed: the group's total (-1 on failure).
  int64_t CommittedTotal(const std::string& topic, const std::string& group);
  // The ids "<topic>-<partition>-<offset>" of every message in `topic`.
  std::vector<std::string> IdsOf(const std::string& topic);

  // scripts/stack.sh COMMAND... on the tier's stack; its output on failure.
  RunResult StackCommand(std::vector<std::string> args);

  // Removes every agent from the stack's etcd: the agents of an earlier
  // test (or case) would start consumers of their topics.
  void ClearAgents();
  // One active agent `id` listing `topics` in the stack's etcd (or `etcd`).
  void Agent(const std::string& id, const std::vector<std::string>& topics, const std::string& etcd = "");
  bool EtcdPut(const std::string& key, const std::string& value, const std::string& etcd = "");

  // The settings file `name` in the test's folder.
  std::string WriteSettings(const Settings& s, const std::string& name = "orvenna.conf");
  // The binary with `-c settings`, in the test's folder, TZ=UTC; with
  // `launcher`, as the last argument of that command (`ip netns exec NAME`).
  std::unique_ptr<Process> Start(const std::string& settings, const std::vector<std::string>& launcher = {});
  // SIGTERM, then the exit status 0 within `limit`.
  void StopInOrder(Process& p, std::chrono::seconds limit = 60s);

  // Waits until `index` counts `n` documents, at most `limit`.
  bool WaitForCount(const std::string& index, int64_t n, std::chrono::seconds limit);

  std::string es_;         // OPENSEARCH_URL of the node the test uses
  SearchKind kind_;        // its kind
  std::string bootstrap_;  // KAFKA_BOOTSTRAP
  std::string etcd_;       // ETCD_ENDPOINT
  std::string dir_;        // the test's folder
};

}  // namespace orvenna::test::real

#endif  // ORVENNA_TESTS_REAL_REAL_SUPPORT_H_
