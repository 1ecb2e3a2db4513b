// orvenna-kafka: a small librdkafka client for the local stack's real Kafka
// brokers, used by scripts/stack.sh (readiness) and by tests that need topics,
// messages, and a look at offsets.
//
//   orvenna-kafka [--bootstrap HOST:PORT,...] [--timeout S] [-X key=value ...]
//                 [--password-file F] COMMAND ...
//
//   create-topic NAME --partitions N [--replication R]
//   add-partitions NAME --total N
//   produce NAME [--file F | --count N [--prefix P | --line L]] [--rate R]
//   consume NAME --group G [--count N] [--idle S]
//   metadata [--expect-brokers N]
//   end-offsets NAME
//   committed NAME GROUP
//
// The bootstrap servers default to $KAFKA_BOOTSTRAP (what stack.env sets).
// --timeout bounds every wait on the cluster (default 30 s). -X sets any
// librdkafka property (-X debug=feature shows which protocol features the
// client enables against the brokers). --password-file sets sasl.password to
// what file F holds (one trailing line feed dropped), so that a password
// stays off the command line, which every local user can read. Exit status:
// 0 done, 1 the cluster said no or did not answer in time, 2 a usage error.
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <istream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kafka/handles.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace kafka = orvenna::kafka;

constexpr char kUsage[] =
    "usage: orvenna-kafka [--bootstrap HOST:PORT,...] [--timeout S] [-X key=value ...]\n"
    "                     [--password-file F] COMMAND ...\n"
    "  create-topic NAME --partitions N [--replication R]\n"
    "  add-partitions NAME --total N\n"
    "  produce NAME [--file F | --count N [--prefix P | --line L]] [--rate R]\n"
    "  consume NAME --group G [--count N] [--idle S]\n"
    "  metadata [--expect-brokers N]\n"
    "  end-offsets NAME\n"
    "  committed NAME GROUP\n";

// Ends the process with status 2 through std::exit, which runs no destructors of local objects.
// The commands therefore check their options before they create a client. Being [[noreturn]], it
// can end a branch or a whole function that would otherwise need a return value.
[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "orvenna-kafka: " << problem << "\n" << kUsage;
  std::exit(2);
}

// Prints the text and hands back 1, so a command can write `return Fail(...)` and still have its
// handles destroyed on the way out, unlike with Usage.
int Fail(const std::string& text) {
  std::cerr << "orvenna-kafka: " << text << "\n";
  return 1;
}

// Parses a whole decimal number or ends in Usage. The test for empty text is needed because strtol
// stops at once on "" with *end at the terminator, which would pass as 0. "12x" fails as *end is
// 'x'. A value too large for long comes back clamped to the limit of long and then fails the range
// test, as the callers' ranges are far narrower.
long Number(const std::string& text, const std::string& what, long min, long max) {
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < min || n > max) Usage("bad " + what + ": " + text);
  return n;
}

// The password in `path`: the file's bytes less one trailing line feed (and
// a carriage return before it). A file that cannot be read or holds nothing
// is a usage error; the text names the file, never what it holds.
std::string ReadPassword(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) Usage("cannot read the password file " + path);
  // istream::read, unlike a stream buffer iterator, turns a failed read (a
  // folder) into badbit instead of an exception.
  std::string password;
  char buffer[256];
  while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) password.append(buffer, file.gcount());
  if (file.bad()) Usage("cannot read the password file " + path);
  if (password.ends_with('\n')) password.pop_back();
  if (password.ends_with('\r')) password.pop_back();
  if (password.empty()) Usage("the password file " + path + " is empty");
  return password;
}

// The command line: global options, the command, its positional arguments
// and its own --flags (each takes one value).
struct Args {
  // Taken from KAFKA_BOOTSTRAP, then replaced by --bootstrap if given. Parse does not return while
  // it is empty.
  std::string bootstrap;
  int timeout_s = 30;
  // The -X settings in command-line order. NewClient applies them in that order, after its own.
  std::vector<std::pair<std::string, std::string>> properties;
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;

  bool Has(const std::string& flag) const { return flags.count(flag) > 0; }
  // An absent flag and one given an empty value can look the same here; Has tells them apart.
  std::string Flag(const std::string& flag, const std::string& fallback = "") const {
    auto it = flags.find(flag);
    return it == flags.end() ? fallback : it->second;
  }
  // The range applies to a value the user gave, not to the fallback. That lets a caller use a
  // fallback outside the range to mean "not given": --replication falls back to -1 although its
  // minimum is 1, and --count to 0.
  long NumberFlag(const std::string& flag, long fallback, long min, long max) const {
    return Has(flag) ? Number(Flag(flag), flag, min, max) : fallback;
  }
  std::chrono::milliseconds Timeout() const { return std::chrono::seconds(timeout_s); }
};

Args Parse(int argc, char** argv) {
  Args args;
  if (const char* env = std::getenv("KAFKA_BOOTSTRAP")) args.bootstrap = env;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg.starts_with("-")) {
      if (i + 1 >= argc) Usage("missing value of " + arg);
      std::string value = argv[++i];
      if (arg == "--bootstrap") {
        args.bootstrap = value;
      } else if (arg == "--timeout") {
        args.timeout_s = static_cast<int>(Number(value, "timeout", 1, 3600));
      } else if (arg == "-X") {
        size_t eq = value.find('=');
        if (eq == std::string::npos || eq == 0) Usage("expected -X key=value: " + value);
        args.properties.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      } else if (arg == "--password-file") {
        args.properties.emplace_back("sasl.password", ReadPassword(value));
      } else if (!args.command.empty()) {
        args.flags[arg] = value;
      } else {
        Usage("unknown option " + arg);
      }
    } else if (args.command.empty()) {
      args.command = arg;
    } else {
      args.positional.push_back(arg);
    }
  }
  if (args.command.empty()) Usage("no command");
  if (args.bootstrap.empty()) Usage("no brokers: give --bootstrap or set KAFKA_BOOTSTRAP");
  return args;
}

// Checks the command's shape: the exact number of positional arguments and no flag outside
// `known`. Each command calls it first, since it then indexes args.positional without a test of
// its own. A new flag must be added to the command's list here as well as to kUsage.
void RequireArgs(const Args& args, size_t positional, const std::vector<std::string>& known) {
  if (args.positional.size() != positional) {
    Usage(args.command + " takes " + std::to_string(positional) + " argument(s)");
  }
  for (const auto& [flag, value] : args.flags) {
    if (std::find(known.begin(), known.end(), flag) == known.end()) {
      Usage("unknown option " + flag + " of " + args.command);
    }
  }
}

// Counts the deliveries that failed; the producer's opaque points at it.
struct Deliveries {
  // `failed` is a subset of `done`: a failed delivery raises both. What was sent but is not in
  // `done` has had no report yet.
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> done{0};
};

// librdkafka calls this from rd_kafka_poll and rd_kafka_flush, once per message, with the pointer
// set by rd_kafka_conf_set_opaque. Without those calls in Produce the counters would stay at zero.
void CountDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
  auto* deliveries = static_cast<Deliveries*>(opaque);
  if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // The first few failures say why; the count says how many.
    if (deliveries->failed.fetch_add(1) < 5) {
      std::cerr << "orvenna-kafka: delivery failed: " << rd_kafka_err2str(message->err) << "\n";
    }
  }
  deliveries->done.fetch_add(1);
}

// A client of `type` with the common settings, the -X properties and
// `extra`; null with `*error` set when the settings are refused.
kafka::ClientHandle NewClient(const Args& args, rd_kafka_type_t type,
                              const std::vector<std::pair<std::string, std::string>>& extra,
                              std::string* error, Deliveries* deliveries = nullptr) {
  kafka::ConfHandle conf(rd_kafka_conf_new());
  std::vector<std::pair<std::string, std::string>> values = {
      {"bootstrap.servers", args.bootstrap},
      // Brokers close idle connections; that is no news to report.
      {"log.connection.close", "false"},
  };
  values.insert(values.end(), extra.begin(), extra.end());
  // The order sets the precedence, as a later rd_kafka_conf_set replaces an earlier value:
  // defaults, then the command's own settings, then the user's. `-X acks=1` thus wins over the
  // "acks=all" that Produce passes in `extra`.
  values.insert(values.end(), args.properties.begin(), args.properties.end());
  char text[512];
  for (const auto& [name, value] : values) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), text, sizeof(text)) !=
        RD_KAFKA_CONF_OK) {
      *error = text;
      return nullptr;
    }
  }
  // The callback belongs to producers that want a report per message. The opaque is a bare
  // pointer, so the Deliveries object must outlive the client.
  if (deliveries != nullptr) {
    rd_kafka_conf_set_dr_msg_cb(conf.get(), CountDelivery);
    rd_kafka_conf_set_opaque(conf.get(), deliveries);
  }
  // rd_kafka_new takes over the configuration only when it succeeds. The handle keeps it until
  // then, so a failure frees it here, and releasing it after success prevents a double free.
  kafka::ClientHandle client(rd_kafka_new(type, conf.get(), text, sizeof(text)));
  if (!client) {
    *error = text;
    return nullptr;
  }
  conf.release();  // the client owns it now
  return client;
}

// Asks for all topics of the cluster (the 1) and not just those this client already knows, since a
// fresh client knows none. The handle owns the whole result.
kafka::MetadataHandle Metadata(rd_kafka_t* client, std::chrono::milliseconds timeout,
                               std::string* error) {
  const rd_kafka_metadata_t* metadata = nullptr;
  rd_kafka_resp_err_t err =
      rd_kafka_metadata(client, 1, nullptr, &metadata, static_cast<int>(timeout.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *error = std::string("metadata: ") + rd_kafka_err2str(err);
    return nullptr;
  }
  return kafka::MetadataHandle(metadata);
}

// The pointer returned lies inside `metadata` and is valid only while its handle lives. Null means
// the cluster did not list the topic.
const rd_kafka_metadata_topic_t* FindTopic(const rd_kafka_metadata_t& metadata,
                                           const std::string& name) {
  for (int i = 0; i < metadata.topic_cnt; ++i) {
    if (name == metadata.topics[i].topic) return &metadata.topics[i];
  }
  return nullptr;
}

// The topic's partition count, waiting up to the time-out for the topic to
// exist with `at_least` partitions that all have a leader; -1 with `*error`.
int WaitForPartitions(rd_kafka_t* client, const std::string& topic, int at_least,
                      Clock::time_point deadline, std::string* error) {
  for (;;) {
    // Recomputed on each round and passed on as the time-out of the metadata request, so one slow
    // request cannot run on past the deadline by a full time-out of its own.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // An error text left by a failed metadata request is kept, as it says more than this general
      // one.
      if (error->empty()) *error = "topic " + topic + " did not get its partitions in time";
      return -1;
    }
    kafka::MetadataHandle metadata = Metadata(client, left, error);
    if (metadata) {
      // A topic that is missing, reports an error, has too few partitions or lacks a leader is
      // treated as not ready yet, not as a failure: news of a new topic takes time to reach the
      // brokers. The callers pass an `at_least` of 1 or more, which also keeps all_of from being
      // true over an empty list.
      const rd_kafka_metadata_topic_t* found = FindTopic(*metadata, topic);
      if (found != nullptr && found->err == RD_KAFKA_RESP_ERR_NO_ERROR &&
          found->partition_cnt >= at_least) {
        bool led = std::all_of(found->partitions, found->partitions + found->partition_cnt,
                               [](const rd_kafka_metadata_partition_t& p) { return p.leader >= 0; });
        if (led) return found->partition_cnt;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Waits for the one result event of an admin request on `queue`.
kafka::EventHandle AdminResult(rd_kafka_queue_t* queue, std::chrono::milliseconds timeout,
                               std::string* error) {
  // The time-out is in milliseconds, at most 3,600,000 for the 3600 s that Parse allows, which
  // fits an int.
  kafka::EventHandle event(rd_kafka_queue_poll(queue, static_cast<int>(timeout.count())));
  if (!event) {
    *error = "no answer in time";
    return nullptr;
  }
  // This is the error of the request as a whole. A refusal of a single topic arrives in an event
  // without this error, so the callers must look through the results too. The string belongs to
  // the event and is copied before the event is destroyed.
  if (rd_kafka_event_error(event.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *error = rd_kafka_event_error_string(event.get());
    return nullptr;
  }
  return event;
}

// Ties the options to one kind of request through `op`; CreateTopic and AddPartitions each pass
// their own. Both limits get the same time: 30 s gives 30000 ms.
kafka::AdminOptionsHandle AdminOptions(rd_kafka_t* client, rd_kafka_admin_op_t op,
                                       std::chrono::milliseconds timeout) {
  kafka::AdminOptionsHandle options(rd_kafka_AdminOptions_new(client, op));
  char text[256];
  int ms = static_cast<int>(timeout.count());
  rd_kafka_AdminOptions_set_request_timeout(options.get(), ms, text, sizeof(text));
  // The controller answers once the topic exists on the brokers, not just
  // in its own records.
  rd_kafka_AdminOptions_set_operation_timeout(options.get(), ms, text, sizeof(text));
  return options;
}

// Sends the admin request, reads the verdict for the topic, then waits for leaders, so that a
// script can produce to the topic right after exit status 0. An existing topic counts as success:
// asking for 6 partitions where the topic has 3 prints "exists with 3 partitions" and returns 0.
int CreateTopic(const Args& args) {
  RequireArgs(args, 1, {"--partitions", "--replication"});
  const std::string& name = args.positional[0];
  if (!args.Has("--partitions")) Usage("create-topic needs --partitions N");
  int partitions = static_cast<int>(args.NumberFlag("--partitions", 1, 1, 10000));
  // -1: the brokers' default.replication.factor.
  int replication = static_cast<int>(args.NumberFlag("--replication", -1, 1, 100));
  // The clock starts before the request, so time spent on it shortens the wait for leaders: with
  // 30 s in all, a request that takes 25 s leaves about 5 s.
  Clock::time_point deadline = Clock::now() + args.Timeout();

  std::string error;
  // Admin requests need some client instance, and a producer does without a consumer group.
  // Nothing is produced with it.
  kafka::ClientHandle client = NewClient(args, RD_KAFKA_PRODUCER, {}, &error);
  if (!client) return Fail(error);
  char text[512];
  kafka::NewTopicHandle topic(
      rd_kafka_NewTopic_new(name.c_str(), partitions, replication, text, sizeof(text)));
  if (!topic) return Fail(text);
  kafka::QueueHandle queue(rd_kafka_queue_new(client.get()));
  kafka::AdminOptionsHandle options =
      AdminOptions(client.get(), RD_KAFKA_ADMIN_OP_CREATETOPICS, args.Timeout());
  rd_kafka_NewTopic_t* topics[] = {topic.get()};
  rd_kafka_CreateTopics(client.get(), topics, 1, options.get(), queue.get());
  kafka::EventHandle event = AdminResult(queue.get(), args.Timeout(), &error);
  if (!event) return Fail("create-topic " + name + ": " + error);

  // The results point into `event`, which must stay alive until the loop is done.
  size_t count = 0;
  const rd_kafka_topic_result_t** results =
      rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(event.get()), &count);
  bool existed = false;
  for (size_t i = 0; i < count; ++i) {
    rd_kafka_resp_err_t err = rd_kafka_topic_result_error(results[i]);
    if (err == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
      existed = true;
    } else if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      const char* why = rd_kafka_topic_result_error_string(results[i]);
      return Fail("create-topic " + name + ": " + (why != nullptr ? why : rd_kafka_err2str(err)));
    }
  }
  // An existing topic is fine whatever its partition count; a new one is
  // ready when every partition has a leader.
  int have = WaitForPartitions(client.get(), name, existed ? 1 : partitions, deadline, &error);
  if (have < 0) return Fail(error);
  std::cout << "topic " << name << (existed ? " exists" : " created") << " with " << have
            << " partitions\n";
  return 0;
}

// --total is the count wanted at the end, not the number to add: a topic with 3 partitions and
// --total 6 gains 3. If it already has 6, no request is sent and the command succeeds, so it can
// be repeated. More than the total is an error, as Kafka cannot take partitions away.
int AddPartitions(const Args& args) {
  RequireArgs(args, 1, {"--total"});
  const std::string& name = args.positional[0];
  if (!args.Has("--total")) Usage("add-partitions needs --total N");
  int total = static_cast<int>(args.NumberFlag("--total", 1, 1, 10000));
  Clock::time_point deadline = Clock::now() + args.Timeout();

  std::string error;
  kafka::ClientHandle client = NewClient(args, RD_KAFKA_PRODUCER, {}, &error);
  if (!client) return Fail(error);
  int have = WaitForPartitions(client.get(), name, 1, deadline, &error);
  if (have < 0) return Fail(error);
  if (have > total) {
    return Fail("topic " + name + " has " + std::to_string(have) + " partitions, more than " +
                std::to_string(total));
  }
  if (have < total) {
    char text[512];
    kafka::NewPartitionsHandle request(
        rd_kafka_NewPartitions_new(name.c_str(), static_cast<size_t>(total), text, sizeof(text)));
    if (!request) return Fail(text);
    kafka::QueueHandle queue(rd_kafka_queue_new(client.get()));
    kafka::AdminOptionsHandle options =
        AdminOptions(client.get(), RD_KAFKA_ADMIN_OP_CREATEPARTITIONS, args.Timeout());
    rd_kafka_NewPartitions_t* requests[] = {request.get()};
    rd_kafka_CreatePartitions(client.get(), requests, 1, options.get(), queue.get());
    kafka::EventHandle event = AdminResult(queue.get(), args.Timeout(), &error);
    if (!event) return Fail("add-partitions " + name + ": " + error);
    size_t count = 0;
    const rd_kafka_topic_result_t** results = rd_kafka_CreatePartitions_result_topics(
        rd_kafka_event_CreatePartitions_result(event.get()), &count);
    for (size_t i = 0; i < count; ++i) {
      rd_kafka_resp_err_t err = rd_kafka_topic_result_error(results[i]);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        const char* why = rd_kafka_topic_result_error_string(results[i]);
        return Fail("add-partitions " + name + ": " + (why != nullptr ? why : rd_kafka_err2str(err)));
      }
    }
    // The brokers accept the request before the new partitions are usable everywhere; this waits
    // until metadata shows at least `total` of them, each with a leader.
    have = WaitForPartitions(client.get(), name, total, deadline, &error);
    if (have < 0) return Fail(error);
  }
  std::cout << "topic " << name << " has " << have << " partitions\n";
  return 0;
}

int Produce(const Args& args) {
  RequireArgs(args, 1, {"--file", "--count", "--prefix", "--line", "--rate"});
  const std::string& name = args.positional[0];
  if (args.Has("--file") && args.Has("--count")) Usage("give --file or --count, not both");
  if (args.Has("--prefix") && !args.Has("--count")) Usage("--prefix goes with --count");
  if (args.Has("--line") && (!args.Has("--count") || args.Has("--prefix"))) {
    Usage("--line goes with --count, not with --prefix");
  }
  // --line: message n is the line with n in place of its first "{seq}".
  const std::string line = args.Flag("--line");
  const size_t seq_at = line.find("{seq}");
  if (args.Has("--line") && seq_at == std::string::npos) Usage("--line needs a {seq}");
  long count = args.NumberFlag("--count", 0, 1, 1000000000);
  long rate = args.NumberFlag("--rate", 0, 1, 10000000);  // messages per second; 0: at once
  std::string prefix = args.Flag("--prefix", "message");

  std::ifstream file;
  std::istream* in = &std::cin;
  if (args.Has("--file")) {
    file.open(args.Flag("--file"), std::ios::binary);
    if (!file) return Fail("cannot read " + args.Flag("--file"));
    in = &file;
  }

  Deliveries deliveries;
  std::string error;
  kafka::ClientHandle client = NewClient(
      args, RD_KAFKA_PRODUCER,
      {{"acks", "all"},
       {"linger.ms", "5"},
       // Each message goes to a partition of its own choosing: a sticky
       // partitioner would put a fast run of messages into one or two
       // partitions, and tests want them all used.
       {"sticky.partitioning.linger.ms", "0"},
       // A message not delivered by then counts as failed; the flush below
       // waits a little longer than that.
       {"message.timeout.ms", std::to_string(args.timeout_s * 1000)}},
      &error, &deliveries);
  if (!client) return Fail(error);

  Clock::time_point start = Clock::now();
  int64_t sent = 0;
  std::string value;
  for (;;) {
    if (args.Has("--count")) {
      if (sent == count) break;
      if (args.Has("--line")) {
        value.assign(line, 0, seq_at).append(std::to_string(sent)).append(line, seq_at + 5);
      } else {
        value = prefix + " " + std::to_string(sent);
      }
    } else if (!std::getline(*in, value)) {
      break;
    }
    if (rate > 0) {
      // Message n is due n/rate seconds after the start.
      std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
    }
    for (int tries = 0;; ++tries) {
      rd_kafka_resp_err_t err = rd_kafka_producev(
          client.get(), RD_KAFKA_V_TOPIC(name.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE(value.data(), value.size()), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      // A full queue drains as deliveries come back; for at most ten seconds.
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL || tries == 1000) {
        return Fail("produce to " + name + ": " + rd_kafka_err2str(err));
      }
      rd_kafka_poll(client.get(), 10);
    }
    ++sent;
    rd_kafka_poll(client.get(), 0);
  }
  rd_kafka_resp_err_t err = rd_kafka_flush(client.get(), args.timeout_s * 1000 + 5000);
  int64_t failed = deliveries.failed.load() + (sent - deliveries.done.load());
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR || failed > 0) {
    return Fail("produced " + std::to_string(sent) + " messages to " + name + ", " +
                std::to_string(failed) + " not delivered");
  }
  std::cout << "produced " << sent << " messages to " << name << "\n";
  return 0;
}

// Prints messages until `--count` are read or none has come for `--idle` seconds, then commits and
// leaves the group. Standard output carries just the messages; errors and the summary go to
// standard error, so the output can be compared or piped.
int Consume(const Args& args) {
  RequireArgs(args, 1, {"--group", "--count", "--idle"});
  const std::string& name = args.positional[0];
  if (!args.Has("--group")) Usage("consume needs --group G");
  long count = args.NumberFlag("--count", 0, 1, 1000000000);
  auto idle = std::chrono::seconds(args.NumberFlag("--idle", 10, 1, 3600));

  std::string error;
  kafka::ClientHandle client = NewClient(args, RD_KAFKA_CONSUMER,
                                         {{"group.id", args.Flag("--group")},
                                          {"auto.offset.reset", "earliest"},
                                          // Offsets are stored once a message is printed and
                                          // committed by the client every second and at close.
                                          {"enable.auto.offset.store", "false"},
                                          {"auto.commit.interval.ms", "1000"}},
                                         &error);
  if (!client) return Fail(error);
  // Sends the client's other events to the consumer queue too, so the one rd_kafka_consumer_poll
  // in the loop serves them all.
  rd_kafka_poll_set_consumer(client.get());
  kafka::PartitionList topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), name.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t err = rd_kafka_subscribe(client.get(), topics.get());
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Fail(std::string("subscribe: ") + rd_kafka_err2str(err));

  int64_t read = 0;
  // Set before the first message, so the idle time must also cover joining the group and getting
  // partitions. A very small --idle may end the run before anything arrives.
  Clock::time_point last = Clock::now();
  while ((count == 0 || read < count) && Clock::now() - last < idle) {
    // Returns empty-handed after 200 ms at most, so the idle test above runs about five times a
    // second. Errors do not touch `last`, so a lasting error still ends the loop.
    kafka::MessageHandle message(rd_kafka_consumer_poll(client.get(), 200));
    if (!message) continue;
    if (message->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) continue;
    if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::cerr << "orvenna-kafka: consume: " << rd_kafka_message_errstr(message.get()) << "\n";
      continue;
    }
    // Written by length, since a payload is not null-terminated and may hold zero bytes.
    std::cout.write(static_cast<const char*>(message->payload),
                    static_cast<std::streamsize>(message->len));
    std::cout << "\n";
    // Kafka's committed offset is the next one to read, hence the + 1: after printing offset 41
    // the group's position is 42. Storing it after the print means that a run cut short may print
    // a message again, but does not skip one.
    kafka::PartitionList done(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_list_add(done.get(), rd_kafka_topic_name(message->rkt),
                                      message->partition)
        ->offset = message->offset + 1;
    rd_kafka_offsets_store(client.get(), done.get());
    ++read;
    last = Clock::now();
  }
  std::cout.flush();
  // Commits what was stored, then leaves the group.
  err = rd_kafka_commit(client.get(), nullptr, 0);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR && err != RD_KAFKA_RESP_ERR__NO_OFFSET) {
    std::cerr << "orvenna-kafka: commit: " << rd_kafka_err2str(err) << "\n";
  }
  rd_kafka_consumer_close(client.get());
  std::cerr << "orvenna-kafka: read " << read << " messages from " << name << "\n";
  // Going idle is a failure only when a count was asked for; without one, even zero messages is a
  // success.
  if (count > 0 && read < count) return Fail("expected " + std::to_string(count) + " messages");
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR && err != RD_KAFKA_RESP_ERR__NO_OFFSET) return 1;
  return 0;
}

std::string Ids(const int32_t* ids, int count) {
  std::string text;
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) of
  // "," + std::string.
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(ids[i]);
  }
  return text;
}

// Asks once and does not wait for missing brokers, so a script that waits for the cluster has to
// run it repeatedly. The broker count is checked after the listing, which shows who did answer
// when the number is wrong.
int PrintMetadata(const Args& args) {
  RequireArgs(args, 0, {"--expect-brokers"});
  long expect = args.NumberFlag("--expect-brokers", 0, 1, 1000);
  std::string error;
  kafka::ClientHandle client = NewClient(args, RD_KAFKA_PRODUCER, {}, &error);
  if (!client) return Fail(error);
  kafka::MetadataHandle metadata = Metadata(client.get(), args.Timeout(), &error);
  if (!metadata) return Fail(error);
  for (int i = 0; i < metadata->broker_cnt; ++i) {
    const rd_kafka_metadata_broker_t& broker = metadata->brokers[i];
    std::cout << "broker " << broker.id << " " << broker.host << ":" << broker.port << "\n";
  }
  for (int i = 0; i < metadata->topic_cnt; ++i) {
    const rd_kafka_metadata_topic_t& topic = metadata->topics[i];
    std::cout << "topic " << topic.topic << " partitions " << topic.partition_cnt;
    if (topic.err != RD_KAFKA_RESP_ERR_NO_ERROR) std::cout << " error " << rd_kafka_err2str(topic.err);
    std::cout << "\n";
    for (int p = 0; p < topic.partition_cnt; ++p) {
      const rd_kafka_metadata_partition_t& partition = topic.partitions[p];
      std::cout << "  partition " << partition.id << " leader " << partition.leader << " replicas "
                << Ids(partition.replicas, partition.replica_cnt) << " isr "
                << Ids(partition.isrs, partition.isr_cnt) << "\n";
    }
  }
  if (expect > 0 && metadata->broker_cnt != expect) {
    return Fail(std::to_string(metadata->broker_cnt) + " brokers answer, expected " +
                std::to_string(expect));
  }
  return 0;
}

// Prints the low and high watermarks of each partition. The high one is the offset the next
// message will get, so the total adds up end positions, not messages still held: low 10 and high
// 25 add 25, though at most 15 remain.
int EndOffsets(const Args& args) {
  RequireArgs(args, 1, {});
  const std::string& name = args.positional[0];
  Clock::time_point deadline = Clock::now() + args.Timeout();
  std::string error;
  kafka::ClientHandle client = NewClient(args, RD_KAFKA_PRODUCER, {}, &error);
  if (!client) return Fail(error);
  int partitions = WaitForPartitions(client.get(), name, 1, deadline, &error);
  if (partitions < 0) return Fail(error);
  int64_t total = 0;
  // Kafka numbers partitions from 0 without gaps, so the count is enough to name them all. Each
  // query gets the full time-out; the deadline covers just the wait above.
  for (int32_t p = 0; p < partitions; ++p) {
    int64_t low = 0;
    int64_t high = 0;
    rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(
        client.get(), name.c_str(), p, &low, &high, static_cast<int>(args.Timeout().count()));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Fail("offsets of " + name + " [" + std::to_string(p) + "]: " + rd_kafka_err2str(err));
    }
    std::cout << "partition " << p << " low " << low << " high " << high << "\n";
    total += high;
  }
  std::cout << "total " << total << "\n";
  return 0;
}

// Reads a group's offsets without subscribing, so it does not disturb running members with a
// rebalance. The group.id setting is what tells librdkafka whose offsets to fetch, and the result
// is written into the list passed in.
int Committed(const Args& args) {
  RequireArgs(args, 2, {});
  const std::string& name = args.positional[0];
  const std::string& group = args.positional[1];
  Clock::time_point deadline = Clock::now() + args.Timeout();
  std::string error;
  kafka::ClientHandle client = NewClient(args, RD_KAFKA_CONSUMER, {{"group.id", group}}, &error);
  if (!client) return Fail(error);
  int partitions = WaitForPartitions(client.get(), name, 1, deadline, &error);
  if (partitions < 0) return Fail(error);
  kafka::PartitionList list(rd_kafka_topic_partition_list_new(partitions));
  for (int32_t p = 0; p < partitions; ++p) {
    rd_kafka_topic_partition_list_add(list.get(), name.c_str(), p);
  }
  rd_kafka_resp_err_t err =
      rd_kafka_committed(client.get(), list.get(), static_cast<int>(args.Timeout().count()));
  // No group membership was taken: closing only releases the handle.
  rd_kafka_consumer_close(client.get());
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Fail("committed offsets of " + group + ": " + rd_kafka_err2str(err));
  }
  int64_t total = 0;
  for (int i = 0; i < list->cnt; ++i) {
    const rd_kafka_topic_partition_t& partition = list->elems[i];
    std::cout << "partition " << partition.partition << " committed ";
    // A partition without a commit comes back with a negative marker in place of an offset. It
    // prints as "none" and stays out of the total: 42, none and 8 give 50. These are next-to-read
    // positions, so a group that has caught up shows the same number as the high of end-offsets.
    if (partition.offset >= 0) {
      std::cout << partition.offset << "\n";
      total += partition.offset;
    } else {
      std::cout << "none\n";
    }
  }
  std::cout << "total " << total << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = Parse(argc, argv);
  if (args.command == "create-topic") return CreateTopic(args);
  if (args.command == "add-partitions") return AddPartitions(args);
  if (args.command == "produce") return Produce(args);
  if (args.command == "consume") return Consume(args);
  if (args.command == "metadata") return PrintMetadata(args);
  if (args.command == "end-offsets") return EndOffsets(args);
  if (args.command == "committed") return Committed(args);
  // Usage does not return, so main needs no return statement after it.
  Usage("unknown command " + args.command);
}
